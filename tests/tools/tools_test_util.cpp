/*
 * Prepares inputs for the tool tests, runs commands and checks results, reporting trouble through
 * googletest assertions. RunCommand ties the file helpers together: it sends both output streams
 * into a ScratchDir and reads them back before that folder is removed on return. NPY bytes are
 * assembled by hand, so tests can also give a header length that disagrees with the header text.
 * ExpectNpyRecord checks against a record built by MakeNpyRecord, so both share one idea of a
 * tensor.
 */
#include "tools_test_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <vector>

#include "tools/npy_dtype.h"

ScratchDir::ScratchDir() {
  std::string pattern = testing::TempDir() + "zelkor_tools_XXXXXX";
  // mkdtemp rewrites the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const char* made = mkdtemp(name.data());
  // EXPECT rather than ASSERT: a fatal assertion returns from its function, which a constructor
  // does not allow.
  EXPECT_NE(made, nullptr) << pattern;
  path_ = made != nullptr ? made : pattern;
}

ScratchDir::~ScratchDir() {
  const std::string command = "rm -rf '" + path_ + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  ASSERT_EQ(std::fclose(file), 0);
}

std::string ReadWholeFile(const std::string& path) {
  std::string bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  EXPECT_NE(file, nullptr) << path;
  if (file == nullptr) return bytes;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.append(buffer, n);
  std::fclose(file);
  return bytes;
}

std::string NpyFileBytesWithLength(int major, int minor, uint64_t header_length, const std::string& header_text,
                                   const std::string& data) {
  // The hex escape ends at N, which is no hex digit.
  std::string bytes = "\x93NUMPY";
  bytes += static_cast<char>(major);
  bytes += static_cast<char>(minor);
  const int field = major == 1 ? 2 : 4;
  // Lowest byte first: a length of 118 becomes 76 00 in hexadecimal for major version 1.
  for (int i = 0; i < field; ++i) bytes += static_cast<char>((header_length >> (8 * i)) & 0xff);
  return bytes + header_text + data;
}

std::string NpyFileBytes(int major, int minor, const std::string& header_text, const std::string& data) {
  return NpyFileBytesWithLength(major, minor, header_text.size(), header_text, data);
}

std::string PaddedHeader(const std::string& dictionary) {
  // The 10 counts magic (6), version (2) and a two-byte length. A 60-character dictionary gets 9
  // spaces, so 10 + 69 + 1 = 80, a multiple of 16.
  std::string text = dictionary;
  while ((10 + text.size() + 1) % 16 != 0) text += ' ';
  return text + "\n";
}

CommandResult RunCommand(const std::string& command_line) {
  ScratchDir dir;
  const std::string out_path = dir.Path("out");
  const std::string err_path = dir.Path("err");
  const std::string full = command_line + " >'" + out_path + "' 2>'" + err_path + "'";
  CommandResult result;
  const int status = std::system(full.c_str());
  if (status != -1 && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  result.out = ReadWholeFile(out_path);
  result.err = ReadWholeFile(err_path);
  return result;
}

NpyRecord MakeNpyRecord(int32_t dtype, const std::vector<uint64_t>& extents) {
  NpyRecord record(NpyHeaderCreate(), npy_header_free);
  record->dtype = dtype;
  record->ndim = static_cast<int32_t>(extents.size());
  // Starting at 1 gives a tensor without extents one element.
  record->total_elements = 1;
  for (size_t i = 0; i < extents.size(); ++i) {
    record->shape[i] = extents[i];
    record->total_elements *= extents[i];
  }
  record->element_size = NpyDtypeInfoFor(dtype)->size;
  return record;
}

size_t NpyDataBytes(const NpyHeader& header) {
  return static_cast<size_t>(header.total_elements * header.element_size);
}

void ExpectNpyRecord(const NpyHeader& got, int32_t dtype, const std::vector<uint64_t>& extents) {
  const NpyRecord want = MakeNpyRecord(dtype, extents);
  EXPECT_EQ(got.dtype, want->dtype);
  // Fatal, because the loop below indexes both shapes by this rank.
  ASSERT_EQ(got.ndim, want->ndim);
  for (int32_t i = 0; i < want->ndim; ++i) EXPECT_EQ(got.shape[i], want->shape[i]) << i;
  EXPECT_EQ(got.total_elements, want->total_elements);
  EXPECT_EQ(got.element_size, want->element_size);
  EXPECT_EQ(got.fortran_order, 0);
}
