// Helpers shared by the diagnostics tests: a scratch folder, whole-file reads and writes, NPY files
// put together byte by byte, and running commands.
#ifndef ORVEL_ZELKOR_TESTS_TOOLS_TOOLS_TEST_UTIL_H
#define ORVEL_ZELKOR_TESTS_TOOLS_TOOLS_TEST_UTIL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/npy_header.h"

// A fresh folder that is removed, with everything in it, when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteWholeFile(const std::string& path, const std::string& bytes);
std::string ReadWholeFile(const std::string& path);

// An NPY file: magic, version, header length in the field of the major version (2 bytes for 1,
// 4 otherwise), the header text and the data.
std::string NpyFileBytes(int major, int minor, const std::string& header_text, const std::string& data = "");
// The same with the header length field given as is.
std::string NpyFileBytesWithLength(int major, int minor, uint64_t header_length, const std::string& header_text,
                                   const std::string& data = "");
// A header text padded as the writer pads it: the dictionary, spaces and a newline.
std::string PaddedHeader(const std::string& dictionary);

using NpyRecord = std::unique_ptr<NpyHeader, void (*)(NpyHeader*)>;
// A record of one tensor of the dtype with these extents, as the readers fill it.
NpyRecord MakeNpyRecord(int32_t dtype, const std::vector<uint64_t>& extents);
size_t NpyDataBytes(const NpyHeader& header);
// Expects the record to describe exactly that tensor, in C order.
void ExpectNpyRecord(const NpyHeader& got, int32_t dtype, const std::vector<uint64_t>& extents);

struct CommandResult {
  int exit_status = -1;  // -1 when the command did not exit normally
  std::string out;
  std::string err;
};
// Runs a shell command line with its standard output and error kept apart.
CommandResult RunCommand(const std::string& command_line);

constexpr const char kPython[] = "/usr/bin/python3";
constexpr int kSkipStatus = 77;  // what a helper script returns when numpy is missing

#endif
