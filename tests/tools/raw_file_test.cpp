// Raw tensor files: reads and writes of exact byte counts, with short reads and writes reported.
#include "tools/raw_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ops/captured_output.h"
#include "tools_test_util.h"

namespace {

// Writes and reads files through save_raw_file, load_raw_file and get_file_size, and checks both
// the return values and the exact messages. A transfer must move the full count asked for, or it
// returns -1. The load and save messages are looked for on stdout, the one from get_file_size on
// stderr. Each test works in its own scratch directory, and kBytes is the shared content.
const std::string kBytes = [] {
  std::string bytes(1000, '\0');
  // The cast keeps the low eight bits, so index 36 gives 255 and index 37 wraps to 6. As 7 is odd,
  // each byte value turns up within 256 steps, including zero bytes and line ends that text
  // handling would spoil.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}();

TEST(RawFile, SaveThenLoadRoundTrip) {
  ScratchDir dir;
  const std::string path = dir.Path("t.raw");
  ASSERT_EQ(save_raw_file(kBytes.data(), static_cast<int32_t>(kBytes.size()), path.c_str()), 0);
  EXPECT_EQ(ReadWholeFile(path), kBytes);
  EXPECT_EQ(get_file_size(path.c_str()), 1000);
  // The loader fills memory the caller provides, so the string gets its full length first.
  std::string back(kBytes.size(), '\0');
  ASSERT_EQ(load_raw_file(&back[0], static_cast<int32_t>(back.size()), path.c_str()), 0);
  EXPECT_EQ(back, kBytes);
  // A count below the file's size reads that many bytes.
  std::string head(10, '\0');
  ASSERT_EQ(load_raw_file(&head[0], 10, path.c_str()), 0);
  EXPECT_EQ(head, kBytes.substr(0, 10));
}

TEST(RawFile, EmptyFiles) {
  ScratchDir dir;
  const std::string path = dir.Path("empty.raw");
  // Null data are accepted when the count is 0, and the file is still created. With a count of 4,
  // null is refused in the last test.
  ASSERT_EQ(save_raw_file(nullptr, 0, path.c_str()), 0);
  EXPECT_EQ(get_file_size(path.c_str()), 0);
  EXPECT_EQ(load_raw_file(nullptr, 0, path.c_str()), 0);
}

TEST(RawFile, ShortReadOfATruncatedFileIsReported) {
  ScratchDir dir;
  const std::string path = dir.Path("short.raw");
  WriteWholeFile(path, kBytes.substr(0, 10));
  // The buffer has room for the 16 bytes asked for, so the ten-byte file is the one thing that
  // falls short.
  std::string buffer(16, 'z');
  int32_t status = 0;
  const CapturedOutput output = capture_output([&] { status = load_raw_file(&buffer[0], 16, path.c_str()); });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(output.out, "Error reading file " + path + ": 10 of 16 bytes\n");
}

TEST(RawFile, FailedWritesAreReported) {
  int32_t status = 0;
  // On Linux /dev/full opens normally and fails writes with "no space left". With buffered output
  // such an error can first show at the flush or close, so these must count towards the result
  // too.
  CapturedOutput output = capture_output([&] { status = save_raw_file(kBytes.data(), 1000, "/dev/full"); });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(output.out, "Error writing file /dev/full: No space left on device\n");
  ScratchDir dir;
  // The parent folders don't exist and are not created, so this fails at opening, with a different
  // message.
  const std::string path = dir.Path("no/such/folder.raw");
  output = capture_output([&] { status = save_raw_file(kBytes.data(), 4, path.c_str()); });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(output.out, "Error opening file " + path + "\n");
}

TEST(RawFile, MissingFileIsReported) {
  ScratchDir dir;
  const std::string path = dir.Path("absent.raw");
  std::string buffer(4, '\0');
  int32_t status = 0;
  CapturedOutput output = capture_output([&] { status = load_raw_file(&buffer[0], 4, path.c_str()); });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(output.out, "Error opening file " + path + "\n");
  int64_t size = 0;
  output = capture_output([&] { size = get_file_size(path.c_str()); });
  // A size of -1 keeps a missing file apart from an empty one, which gives 0.
  EXPECT_EQ(size, -1);
  EXPECT_EQ(output.err, "fopen failed: No such file or directory\n");
}

TEST(RawFile, NegativeByteCountsAreRefused) {
  ScratchDir dir;
  const std::string path = dir.Path("t.raw");
  std::string buffer(4, '\0');
  int32_t status = 0;
  CapturedOutput output = capture_output([&] { status = save_raw_file(buffer.data(), -4, path.c_str()); });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(output.out, "Invalid byte count -4 for file " + path + "\n");
  // The count must be checked before the file is opened, or a refused save would leave an empty
  // file or cut an existing one.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  // The file now exists with content, so the refusal below is due to the count and not to a
  // missing file.
  WriteWholeFile(path, kBytes);
  // A count that overflowed int32 in the caller arrives negative.
  output = capture_output([&] { status = load_raw_file(&buffer[0], INT32_MIN, path.c_str()); });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(output.out, "Invalid byte count -2147483648 for file " + path + "\n");
  // Each remaining call has one null pointer and is otherwise usable, and each must return -1.
  EXPECT_EQ(load_raw_file(nullptr, 4, path.c_str()), -1);
  EXPECT_EQ(load_raw_file(&buffer[0], 4, nullptr), -1);
  EXPECT_EQ(save_raw_file(nullptr, 4, path.c_str()), -1);
  EXPECT_EQ(get_file_size(nullptr), -1);
}

}  // namespace
