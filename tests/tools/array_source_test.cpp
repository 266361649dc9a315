// Source-text array dumps: the exact text, appends in call order, raw float files, and failures.
#include "tools/array_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/captured_output.h"
#include "tools_test_util.h"

namespace {

// One call and its result: text is the whole file that the call must leave, compared byte for
// byte, including the blank line that ends each array.
struct DumpCase {
  std::vector<float> values;
  const char* name;
  // A flag, not a mode number: the rows with 1 and 7 expect the same text.
  int32_t hexadecimal;
  const char* text;
};

TEST(DumpArraySource, ExactText) {
  // 1.5f is 0x3fc00000: sign 0, exponent 0x7f, top fraction bit set. Decimal output has six
  // places, so 1e-7f prints as 0.000000 while the hexadecimal form keeps its bits; -0.0f keeps its
  // sign in both forms.
  const DumpCase cases[] = {
      {{1.5f, -2.0f}, "w", 0, "const float w[2] = {1.500000, -2.000000};\n\n"},
      {{1.5f, -2.0f}, "w", 1, "const uint32_t w[2] = {0x3fc00000, 0xc0000000};\n\n"},
      {{1.5f, -2.0f}, "w", 7, "const uint32_t w[2] = {0x3fc00000, 0xc0000000};\n\n"},
      {{}, "e", 0, "const float e[0] = {};\n\n"},
      {{}, "e", 1, "const uint32_t e[0] = {};\n\n"},
      {{0.1234565f}, "one", 0, "const float one[1] = {0.123457};\n\n"},
      {{-0.0f, 1e-7f}, "small", 1, "const uint32_t small[2] = {0x80000000, 0x33d6bf95};\n\n"},
      {{-0.0f, 1e-7f}, "small", 0, "const float small[2] = {-0.000000, 0.000000};\n\n"},
  };
  for (const DumpCase& c : cases) {
    // Made anew for each row because dumps append: in a shared file the earlier rows' text would
    // come before this one's.
    ScratchDir dir;
    const std::string path = dir.Path("arrays.h");
    const std::vector<float> values(c.values);
    // For the empty rows data() may be null, and with count 0 the call must still succeed.
    ASSERT_EQ(
        dump_array_source(path.c_str(), values.data(), static_cast<int32_t>(values.size()), c.name, c.hexadecimal), 0);
    EXPECT_EQ(ReadWholeFile(path), c.text);
  }
}

TEST(DumpArraySource, DumpsAppendInCallOrder) {
  ScratchDir dir;
  const std::string path = dir.Path("arrays.h");
  // Text already in the file has to survive, so the dump may not truncate the file when it opens
  // it.
  WriteWholeFile(path, "// kept\n");
  const float first[] = {1.0f};
  const float second[] = {2.0f, 3.0f};
  ASSERT_EQ(dump_array_source(path.c_str(), first, 1, "a", 0), 0);
  ASSERT_EQ(dump_array_source(path.c_str(), second, 2, "b", 1), 0);
  EXPECT_EQ(ReadWholeFile(path),
            "// kept\nconst float a[1] = {1.000000};\n\nconst uint32_t b[2] = {0x40000000, 0x40400000};\n\n");
}

TEST(DumpArraySource, FailuresAreReportedNotFatal) {
  const float values[] = {1.0f};
  ScratchDir dir;
  int32_t status = 0;
  CapturedOutput output =
      capture_output([&] { status = dump_array_source(dir.Path("no/such/a.h").c_str(), values, 1, "a", 0); });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(output.out, "open file failed\n");
  // /dev/full opens normally and fails writes with ENOSPC. An array this short fits a stdio
  // buffer, so the error may appear only at the flush or close.
  output = capture_output([&] { status = dump_array_source("/dev/full", values, 1, "a", 0); });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(output.out, "write file failed\n");
  const std::string path = dir.Path("a.h");
  output = capture_output([&] {
    EXPECT_EQ(dump_array_source(path.c_str(), values, -1, "a", 0), -1);
    EXPECT_EQ(dump_array_source(path.c_str(), nullptr, 1, "a", 0), -1);
    EXPECT_EQ(dump_array_source(path.c_str(), values, 1, nullptr, 0), -1);
    EXPECT_EQ(dump_array_source(nullptr, values, 1, "a", 0), -1);
  });
  std::string four_refusals;
  for (int i = 0; i < 4; ++i) four_refusals += "invalid array to dump\n";
  EXPECT_EQ(output.out, four_refusals);
}

TEST(RawFileToArraySource, WholeValuesOfTheFile) {
  ScratchDir dir;
  const float values[] = {1.5f, -2.0f};
  // The raw format is the floats' memory image without a header, so the count follows from the
  // file size alone: 10 / 4 = 2.
  std::string bytes(reinterpret_cast<const char*>(values), sizeof(values));
  const std::string input = dir.Path("in.raw");
  WriteWholeFile(input, bytes + "xy");  // 10 bytes: two values and two ignored bytes
  const std::string output_path = dir.Path("out.h");
  ASSERT_EQ(raw_file_to_array_source(output_path.c_str(), input.c_str(), "w", 0), 0);
  ASSERT_EQ(raw_file_to_array_source(output_path.c_str(), input.c_str(), "h", 1), 0);
  EXPECT_EQ(ReadWholeFile(output_path),
            "const float w[2] = {1.500000, -2.000000};\n\nconst uint32_t h[2] = {0x3fc00000, 0xc0000000};\n\n");
  // Three bytes hold no whole float: 3 / 4 = 0 gives an empty array and status 0, not a failure.
  // The text is searched for because the file still holds the two earlier dumps.
  WriteWholeFile(input, "abc");
  ASSERT_EQ(raw_file_to_array_source(output_path.c_str(), input.c_str(), "z", 0), 0);
  EXPECT_NE(ReadWholeFile(output_path).find("const float z[0] = {};\n\n"), std::string::npos);
}

TEST(RawFileToArraySource, MissingInputIsReportedNotFatal) {
  ScratchDir dir;
  int32_t status = 0;
  const CapturedOutput output = capture_output(
      [&] { status = raw_file_to_array_source(dir.Path("out.h").c_str(), dir.Path("absent.raw").c_str(), "w", 0); });
  EXPECT_EQ(status, -1);
  // The form perror gives a prefix that ends in a newline: the colon opens the second line.
  EXPECT_EQ(output.err, "open file failed\n: No such file or directory\n");
  EXPECT_EQ(raw_file_to_array_source(dir.Path("out.h").c_str(), nullptr, "w", 0), -1);
}

}  // namespace
