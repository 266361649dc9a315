// The tensor-info program: header and summary of NPY and raw files, and its errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tools/npy_dtype.h"
#include "tools/npy_file.h"
#include "tools_test_util.h"

#ifndef ZELKOR_TENSOR_INFO
#error "the build names the tensor-info program"
#endif

namespace {

// Runs the tensor-info program as a separate process on files made for each test, and compares its
// exit status, stdout and stderr with expected text. SaveNpy and SaveRaw put typed values into the
// scratch directory, Run starts the program on them, and Summary cuts out the part of the output
// after the header. The tests go from a full report through special values and raw files to the
// errors, where no summary may appear.
class TensorInfo : public testing::Test {
 protected:
  // The arguments go into the command as they stand, so callers must quote paths themselves. The
  // runner text is joined without a space and has to end in one if it is not empty.
  CommandResult Run(const std::string& arguments) {
    return RunCommand(std::string(ZELKOR_TARGET_RUNNER) + "'" + ZELKOR_TENSOR_INFO + "' " + arguments);
  }

  // T is the stored type and need not match one element: complex64 takes two floats for each
  // element, and bool takes bytes. The size check catches a shape that does not fit the values.
  template <typename T>
  std::string SaveNpy(const std::string& name, int32_t dtype, const std::vector<uint64_t>& shape,
                      const std::vector<T>& values) {
    const NpyRecord header = MakeNpyRecord(dtype, shape);
    EXPECT_EQ(NpyDataBytes(*header), values.size() * sizeof(T));
    const std::string path = dir_.Path(name);
    EXPECT_EQ(npy_save(path.c_str(), values.data(), header.get()), 0);
    // Returned in quotes, ready for Run. SaveRaw returns the bare path, because its callers also
    // need it inside expected messages.
    return "'" + path + "'";
  }
  template <typename T>
  std::string SaveRaw(const std::string& name, const std::vector<T>& values) {
    const std::string path = dir_.Path(name);
    WriteWholeFile(path, std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T)));
    return path;
  }
  // A member of the fixture, so each test has a fresh directory and file names may repeat between
  // tests.
  ScratchDir dir_;
};

// Gives 0 to n - 1, which makes the expected figures easy to work out: for n = 12 the sum is 66
// and the mean 5.5.
std::vector<float> Iota(int n) {
  std::vector<float> values;
  for (int i = 0; i < n; ++i) values.push_back(static_cast<float>(i));
  return values;
}

TEST_F(TensorInfo, NpyHeaderAndSummary) {
  const CommandResult r = Run(SaveNpy("a.npy", kNpyFloat32, {3, 4}, Iota(12)));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Compares all of stdout, header block and summary together. The last line stops after eight of
  // the twelve values.
  EXPECT_EQ(r.out,
            "[NPY Header]\n"
            "  dtype: '<f4'\n"
            "  ndim: 2\n"
            "  shape: (3, 4)\n"
            "  total_elements: 12\n"
            "  element_size: 4 bytes\n"
            "  data_size: 48 bytes\n"
            "  fortran_order: False\n"
            "[Summary]\n"
            "  dtype: float32\n"
            "  shape: (3, 4)\n"
            "  count: 12\n"
            "  min: 0\n"
            "  max: 11\n"
            "  mean: 5.5\n"
            "  nan: 0\n"
            "  inf: 0\n"
            "  first: 0, 1, 2, 3, 4, 5, 6, 7\n");
}

// The summary part of the output.
std::string Summary(const CommandResult& r) {
  const size_t at = r.out.find("[Summary]\n");
  // The 10 is the length of the marker with its newline. Without a marker the result is empty, so
  // a comparison with expected text fails plainly.
  return at == std::string::npos ? "" : r.out.substr(at + 10);
}

TEST_F(TensorInfo, NonFiniteValuesAreCountedAndLeftOutOfTheRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The range and mean use the finite values 1 and -2, so the mean is -1 / 2 = -0.5. The count
  // still covers all five, and both signs of infinity go into one number.
  const CommandResult r = Run(SaveNpy("n.npy", kNpyFloat32, {5}, std::vector<float>{1, nan, inf, -inf, -2}));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(Summary(r),
            "  dtype: float32\n  shape: (5,)\n  count: 5\n  min: -2\n  max: 1\n  mean: -0.5\n"
            "  nan: 1\n  inf: 2\n  first: 1, nan, inf, -inf, -2\n");
  // With no finite value there is nothing to take a minimum or mean of, so the fields read n/a and
  // not a number.
  const CommandResult all_nan = Run(SaveNpy("all.npy", kNpyFloat64, {2}, std::vector<double>{NAN, NAN}));
  EXPECT_EQ(Summary(all_nan),
            "  dtype: float64\n  shape: (2,)\n  count: 2\n  min: n/a\n  max: n/a\n  mean: n/a\n"
            "  nan: 2\n  inf: 0\n  first: nan, nan\n");
}

TEST_F(TensorInfo, IntegerBoolAndComplexValuesExactly) {
  // The extremes must not pass through a double, which would round INT64_MAX up to
  // 9223372036854775808. The three values add up to 0, so the mean is 0.
  CommandResult r = Run(SaveNpy("i.npy", kNpyInt64, {3}, std::vector<int64_t>{INT64_MIN, INT64_MAX, 1}));
  EXPECT_EQ(Summary(r),
            "  dtype: int64\n  shape: (3,)\n  count: 3\n  min: -9223372036854775808\n  max: 9223372036854775807\n"
            "  mean: 0\n  nan: 0\n  inf: 0\n  first: -9223372036854775808, 9223372036854775807, 1\n");
  r = Run(SaveNpy("u.npy", kNpyUint64, {1}, std::vector<uint64_t>{UINT64_MAX}));
  EXPECT_NE(Summary(r).find("  max: 18446744073709551615\n"), std::string::npos) << r.out;
  // Any non-zero byte counts as true: the stored 2 is shown as 1, and the mean is 2 / 4 = 0.5.
  r = Run(SaveNpy("b.npy", kNpyBool, {4}, std::vector<uint8_t>{1, 0, 2, 0}));
  EXPECT_EQ(Summary(r),
            "  dtype: bool\n  shape: (4,)\n  count: 4\n  min: 0\n  max: 1\n  mean: 0.5\n"
            "  nan: 0\n  inf: 0\n  first: 1, 0, 1, 0\n");
  // Real and imaginary parts are summarised separately, so the minimum "1, -4" pairs parts of two
  // different elements. The means are (1 + 3) / 2 = 2 and (2 - 4) / 2 = -1.
  r = Run(SaveNpy("c.npy", kNpyComplex64, {2}, std::vector<float>{1, 2, 3, -4}));
  EXPECT_EQ(Summary(r),
            "  dtype: complex64\n  shape: (2,)\n  count: 2\n  min: 1, -4 (real, imag)\n"
            "  max: 3, 2 (real, imag)\n  mean: 2, -1 (real, imag)\n  nan: 0\n  inf: 0\n  first: (1, 2), (3, -4)\n");
}

TEST_F(TensorInfo, RawFileWithTypeAndShape) {
  const std::string path = SaveRaw("r.raw", std::vector<int16_t>{0, 1, 2, 3, -4, 5});
  // The values add up to 7, and 7 / 6 is printed with nine significant digits.
  const std::string expected_summary =
      "  dtype: int16\n  shape: (2, 3)\n  count: 6\n  min: -4\n  max: 5\n  mean: 1.16666667\n"
      "  nan: 0\n  inf: 0\n  first: 0, 1, 2, 3, -4, 5\n";
  // The name, the short code and the full descr must all select the same type. The quotes around
  // the last are for the shell, which would otherwise take "<" as a redirection.
  for (const char* type : {"int16", "i2", "'<i2'"}) {
    const CommandResult r = Run(std::string("--dtype ") + type + " --shape 2,3 '" + path + "'");
    EXPECT_EQ(r.exit_status, 0) << type << r.err;
    EXPECT_EQ(r.out, "[Raw File]\n  path: " + path + "\n  file_size: 12 bytes\n[Summary]\n" + expected_summary) << type;
  }
  const std::string scalar = SaveRaw("s.raw", std::vector<double>{2.5});
  // An empty shape argument means a scalar with one element. The options stand after the file name
  // here, so both orders are covered.
  const CommandResult r = Run("'" + scalar + "' --shape '' --dtype float64");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(Summary(r),
            "  dtype: float64\n  shape: ()\n  count: 1\n  min: 2.5\n  max: 2.5\n  mean: 2.5\n"
            "  nan: 0\n  inf: 0\n  first: 2.5\n");
}

TEST_F(TensorInfo, ErrorsAreClear) {
  const std::string raw = SaveRaw("r.raw", std::vector<float>{1, 2, 3});
  const std::string absent = dir_.Path("absent.npy");
  const std::string truncated = dir_.Path("t.npy");
  const std::string usage = "usage: tensor-info FILE.npy\n";
  // The header is valid and asks for 3 * 4 floats, or 48 bytes, but three bytes follow it. This
  // gets past the parser and fails on the data.
  WriteWholeFile(
      truncated,
      NpyFileBytes(1, 0, PaddedHeader("{'descr': '<f4', 'fortran_order': False, 'shape': (3,4,), }"), "abc"));
  // Status 2 stands for a wrong command line, including a bad type or shape, and status 1 for a
  // file that can't be used. A raw file must match the shape exactly: 12 bytes are refused for
  // four floats, which need 16, and also for two, which need 8. The trailing comma that a tuple in
  // an NPY header allows is refused in --shape.
  const struct {
    std::string arguments;
    int exit_status;
    std::string err_start;
  } cases[] = {
      {"", 2, usage},
      {"a.npy b.npy", 2, usage},
      {"--dtype float32 '" + raw + "'", 2, usage},
      {"--shape 3 '" + raw + "'", 2, usage},
      {"--dtype float32 --dtype int8 --shape 3 '" + raw + "'", 2, usage},
      {"--bogus '" + raw + "'", 2, usage},
      {"'" + absent + "'", 1, "[!] Cannot open file: " + absent + "\n"},
      {"'" + raw + "'", 1, "[!] Not a valid NPY file: " + raw + "\n"},
      {"'" + truncated + "'", 1, "[!] Data section holds 3 bytes, the shape needs 48: " + truncated + "\n"},
      {"--dtype float32 --shape 4 '" + raw + "'", 1,
       "tensor-info: " + raw + " holds 12 bytes; float32 of that shape needs 16\n"},
      {"--dtype float32 --shape 2 '" + raw + "'", 1,
       "tensor-info: " + raw + " holds 12 bytes; float32 of that shape needs 8\n"},
      {"--dtype float16 --shape 3 '" + raw + "'", 2, "tensor-info: unknown or unsupported type float16\n"},
      {"--dtype '>f4' --shape 3 '" + raw + "'", 2, "tensor-info: unknown or unsupported type >f4\n"},
      {"--dtype float32 --shape 3,-1 '" + raw + "'", 2,
       "tensor-info: bad shape \"3,-1\" (at most 32 extents, e.g. 3,4)\n"},
      {"--dtype float32 --shape 3, '" + raw + "'", 2, "tensor-info: bad shape \"3,\" (at most 32 extents, e.g. 3,4)\n"},
      {"--dtype float32 --shape 99999999999999999999 '" + raw + "'", 2, "tensor-info: bad shape"},
      {"--dtype int8 --shape 4294967296,4294967296 '" + raw + "'", 2,
       "tensor-info: the shape's element count or byte size overflows 64 bits\n"},
      {"--dtype float32 --shape 3 '" + absent + "'", 1, "fopen failed: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const CommandResult r = Run(c.arguments);
    EXPECT_EQ(r.exit_status, c.exit_status) << c.arguments << "\n" << r.err;
    // Searching backwards from position 0 can match only at the very start, so this tests a
    // prefix. The usage text and some messages may go on after the part listed.
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << c.arguments << "\n" << r.err;
    EXPECT_EQ(r.out.find("[Summary]"), std::string::npos) << c.arguments;
  }
  // The header of a file whose data are short is still shown.
  EXPECT_EQ(Run("'" + truncated + "'").out.rfind("[NPY Header]\n  dtype: '<f4'\n", 0), 0u);
}

}  // namespace
