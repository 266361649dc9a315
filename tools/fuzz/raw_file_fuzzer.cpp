// The raw-file functions and the reference comparison over any file and any element count: they
// read no byte past the count they were given or the file holds, and report a short file.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tools/compare_report.h"
#include "tools/fuzz/fuzz_check.h"
#include "tools/fuzz/scratch_file.h"
#include "tools/raw_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // The first two bytes choose the element count and the third the element type.
  const int32_t count = static_cast<int32_t>(data[0] | (data[1] << 8)) - 64;
  const char* types[] = {"float", "int8", "int64", "double"};
  const char* type = types[data[2] % 4];
  const char* path = WriteScratchFile("reference.raw", data + 3, size - 3);
  FUZZ_CHECK(get_file_size(path) == static_cast<int64_t>(size - 3));

  std::vector<uint8_t> buffer(static_cast<size_t>(count > 0 ? count : 0));
  const int32_t loaded = load_raw_file(buffer.data(), count, path);
  FUZZ_CHECK(loaded == 0 ? count >= 0 && static_cast<size_t>(count) <= size - 3 : loaded == -1);

  std::vector<int64_t> computed(static_cast<size_t>(count > 0 ? count : 0), 0);
  // The report prints to standard output; keep it out of the fuzzer's log.
  static const bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  const int32_t result = compare_with_raw_file(path, computed.data(), type, count, "fuzz");
  FUZZ_CHECK(result >= kCompareFailed && result <= kCompareDiverged);
  return 0;
}
