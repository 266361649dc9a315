/*
 * Keeps one memfd per name in a process-wide map and rewrites it in place, so a reader opening the
 * returned path sees the newest bytes.
 */
#include "tools/fuzz/scratch_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <string>

#include "tools/fuzz/fuzz_check.h"

namespace {

struct ScratchFile {
  int fd;
  std::string path;
};

std::map<std::string, ScratchFile>& Files() {
  // Never freed, and map nodes do not move, so path pointers handed out earlier stay valid.
  static auto* files = new std::map<std::string, ScratchFile>();
  return *files;
}

}  // namespace

const char* WriteScratchFile(const char* name, const uint8_t* data, size_t size) {
  auto found = Files().find(name);
  if (found == Files().end()) {
    int fd = memfd_create(name, MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    found = Files().emplace(name, ScratchFile{fd, "/proc/self/fd/" + std::to_string(fd)}).first;
  }
  const ScratchFile& file = found->second;
  // Truncating first drops the tail of a longer earlier input.
  FUZZ_CHECK(ftruncate(file.fd, 0) == 0);
  for (size_t written = 0; written < size;) {
    ssize_t n = pwrite(file.fd, data + written, size - written, static_cast<off_t>(written));
    FUZZ_CHECK(n > 0);
    written += static_cast<size_t>(n);
  }
  return file.path.c_str();
}
