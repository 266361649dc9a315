// Comparison reports: their exact printout, the tolerance, NaN, divergence as a failure status, and
// comparisons with raw reference files.
#include "tools/compare_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ops/captured_output.h"
#include "tools/raw_file.h"
#include "tools_test_util.h"

namespace {

// The status a comparison returned, with the text it printed to stdout, so that a test can check
// both from one run.
struct Report {
  int32_t result;
  std::string out;
};

// Heap arrays of exactly count elements, so that a read past them is caught under the sanitizer.
Report FloatReport(const std::vector<float>& a, const std::vector<float>& b, const char* label = "x") {
  Report report{};
  const std::vector<float> left(a), right(b);
  report.out = capture_output([&] {
                 // The count comes from a alone, so b needs at least as many elements or the
                 // comparison reads past its end.
                 report.result = compare_float_arrays(left.data(), right.data(), static_cast<int32_t>(a.size()), label);
               }).out;
  return report;
}

// NaN is unequal even to itself and makes every ordered comparison false, so a plain "difference >
// tolerance" test would let it pass as a match.
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(CompareFloat, EqualArraysPrintOnlyTheSummary) {
  // Six elements enter the average, 21 / 6 = 3.5, but the list stops at five. The maximum starts
  // at -1 with index -1, as the empty arrays below show, so the zero difference at index 0 already
  // replaces it.
  const Report r = FloatReport({1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(r.result, kCompareEqual);
  EXPECT_EQ(r.out,
            "x summary: avg_a = 3.500000, avg_b = 3.500000, max_diff = 0.000000(radio:0.000000) at index 0 "
            "First 5:[1.000000,2.000000,3.000000,4.000000,5.000000]-[1.000000,2.000000,3.000000,4.000000,5.000000] \n");
}

TEST(CompareFloat, ToleranceIsStrict) {
  // 0.00001f still matches and 0.00002f no longer does. The second is a mismatch without
  // divergence, since divergence needs a far larger difference.
  Report r = FloatReport({0.00001f, 0, 0, 0, 0}, {0, 0, 0, 0, 0});
  EXPECT_EQ(r.result, kCompareEqual);
  EXPECT_EQ(r.out.find("Mismatch"), std::string::npos);
  r = FloatReport({0.00002f, 0, 0, 0, 0}, {0, 0, 0, 0, 0});
  EXPECT_EQ(r.result, kCompareMismatch);
  // A mismatch adds the "first diff" part and a blank line after the summary. The average is
  // 0.00002 / 5 = 0.000004, and the ratio prints as zero because the reference element is zero.
  EXPECT_EQ(r.out,
            "Mismatch in x at index 0: 0.000020 != 0.000000 (diff=0.000020)\n"
            "x summary: avg_a = 0.000004, avg_b = 0.000000, max_diff = 0.000020(radio:0.000000) at index 0 "
            "First 5:[0.000020,0.000000,0.000000,0.000000,0.000000]-[0.000000,0.000000,0.000000,0.000000,0.000000] "
            "first diff at 0 [0.000020,0.000000]\n\n");
}

TEST(CompareFloat, DivergenceIsAFailureNotAnExit) {
  // The comparison goes on past the diverging element: index 3 is still reported and the summary
  // covers all five, 16 / 5 = 3.2 against 14 / 5 = 2.8. Only the returned status tells the caller
  // to stop.
  const Report r = FloatReport({1, 2.5f, 3, 4.5f, 5}, {1, 1, 3, 4, 5}, "step");
  EXPECT_EQ(r.result, kCompareDiverged);
  EXPECT_EQ(r.out,
            "Mismatch in step at index 1: 2.500000 != 1.000000 (diff=1.500000)\n"
            "Mismatch in step at index 3: 4.500000 != 4.000000 (diff=0.500000)\n"
            "step summary: avg_a = 3.200000, avg_b = 2.800000, max_diff = 1.500000(radio:1.500000) at index 1 "
            "First 5:[1.000000,2.500000,3.000000,4.500000,5.000000]-[1.000000,1.000000,3.000000,4.000000,5.000000] "
            "first diff at 1 [2.500000,1.000000]\n\n");
}

TEST(CompareFloat, FirstOfEqualMaximaAndZeroReferenceRatio) {
  // 0.5 occurs at indexes 1 and 3; a later equal difference must not replace the first. The
  // reference there is zero, so the ratio is printed as 0 instead of being divided.
  Report r = FloatReport({0, 0.5f, 0, 0.5f, 0}, {0, 0, 0, 0, 0});
  EXPECT_EQ(r.result, kCompareMismatch);
  EXPECT_NE(r.out.find("max_diff = 0.500000(radio:0.000000) at index 1 "), std::string::npos) << r.out;
  // The ratio divides by the element of the second array: 1 / 2 = 0.5, not 1 / 3.
  r = FloatReport({0, 0, 3, 0, 0}, {0, 0, 2, 0, 0});
  EXPECT_NE(r.out.find("max_diff = 1.000000(radio:0.500000) at index 2 "), std::string::npos) << r.out;
  EXPECT_EQ(r.result, kCompareMismatch);  // 1.0 itself does not diverge
}

TEST(CompareFloat, NaNOnEitherSideIsAMismatchAndDiverges) {
  struct Case {
    float a, b;
  };
  // The last case has NaN on both sides: two NaNs count as a mismatch too, unlike two equal
  // infinities.
  for (const Case c : {Case{kNan, 1}, Case{1, kNan}, Case{kNan, kNan}}) {
    const Report r = FloatReport({0, c.a, 0, 0, 0}, {0, c.b, 0, 0, 0});
    EXPECT_EQ(r.result, kCompareDiverged) << r.out;
    EXPECT_NE(r.out.find("Mismatch in x at index 1: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(diff=nan)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("first diff at 1 "), std::string::npos) << r.out;
    // The NaN difference never becomes the maximum.
    EXPECT_NE(r.out.find("max_diff = 0.000000(radio:0.000000) at index 0 "), std::string::npos) << r.out;
  }
}

TEST(CompareFloat, EqualInfinitiesMatch) {
  // inf - inf is NaN, so equality has to be tested apart from the difference, or these pairs would
  // take the NaN path and diverge. The averages are left unchecked: the sum of inf and -inf is
  // NaN.
  Report r = FloatReport({kInf, -kInf, 1, 1, 1}, {kInf, -kInf, 1, 1, 1});
  EXPECT_EQ(r.result, kCompareEqual) << r.out;
  r = FloatReport({kInf, 1, 1, 1, 1}, {1, 1, 1, 1, 1});
  EXPECT_EQ(r.result, kCompareDiverged) << r.out;
  EXPECT_NE(r.out.find("max_diff = inf"), std::string::npos) << r.out;
}

TEST(CompareFloat, ShortArraysPrintOnlyWhatWasCompared) {
  Report r = FloatReport({1, 2}, {1, 3});
  EXPECT_EQ(r.out,
            "Mismatch in x at index 1: 2.000000 != 3.000000 (diff=1.000000)\n"
            "x summary: avg_a = 1.500000, avg_b = 2.000000, max_diff = 1.000000(radio:0.333333) at index 1 "
            "First 2:[1.000000,2.000000]-[1.000000,3.000000] first diff at 1 [2.000000,3.000000]\n\n");
  // With no elements the averages are 0 instead of 0 / 0, and the maximum and its index keep their
  // starting values of -1. Nothing differs, so the result is equal.
  r = FloatReport({}, {});
  EXPECT_EQ(r.result, kCompareEqual);
  EXPECT_EQ(r.out,
            "x summary: avg_a = 0.000000, avg_b = 0.000000, max_diff = -1.000000(radio:0.000000) at index -1 "
            "First 0:[]-[] \n");
}

TEST(CompareReports, InvalidArgumentsAreRefused) {
  const float f[1] = {0};
  const int8_t i8[1] = {0};
  const int64_t i64[1] = {0};
  int32_t results[4] = {};
  const CapturedOutput output = capture_output([&] {
    results[0] = compare_float_arrays(f, f, -1, "neg");
    results[1] = compare_float_arrays(nullptr, f, 1, "null");
    results[2] = compare_int8_arrays(i8, nullptr, 1, "null");
    // A null label prints as empty text, which leaves the message starting with the colon.
    results[3] = compare_int64_arrays(i64, i64, -5, nullptr);
  });
  for (int32_t result : results) EXPECT_EQ(result, kCompareFailed);
  EXPECT_EQ(output.out,
            "neg: invalid comparison arguments (count -1)\n"
            "null: invalid comparison arguments (count 1)\n"
            "null: invalid comparison arguments (count 1)\n"
            ": invalid comparison arguments (count -5)\n");
}

TEST(CompareInt, Int8WorkedValues) {
  // Integers have no tolerance and no divergence: a difference of 2, which would diverge for
  // floats, is a plain mismatch. The line has no "diff" part and the summary no list of first
  // elements.
  const std::vector<int8_t> a = {1, -1}, b = {1, 1};
  int32_t result = 0;
  const std::string out = capture_output([&] { result = compare_int8_arrays(a.data(), b.data(), 2, "codes"); }).out;
  EXPECT_EQ(result, kCompareMismatch);
  EXPECT_EQ(out,
            "Mismatch in codes at index 1: -1 != 1\n"
            "codes summary: avg_a = 0.000000, avg_b = 1.000000, max_diff = 2 at index 1\n");
}

TEST(CompareInt, Int64ExtremesAndEquality) {
  // INT64_MAX - INT64_MIN is 2^64 - 1, too large for a signed 64-bit difference. The sum of a is
  // 6, average 2, but a sum kept in a double would lose the 7 beside 2^63 and give 0.
  const std::vector<int64_t> a = {INT64_MIN, 7, INT64_MAX}, b = {INT64_MAX, 7, INT64_MAX};
  int32_t result = 0;
  std::string out = capture_output([&] { result = compare_int64_arrays(a.data(), b.data(), 3, "lens"); }).out;
  EXPECT_EQ(result, kCompareMismatch);
  EXPECT_EQ(out,
            "Mismatch in lens at index 0: -9223372036854775808 != 9223372036854775807\n"
            "lens summary: avg_a = 2.000000, avg_b = 6148914874488455168.000000, max_diff = 18446744073709551615 at "
            "index 0\n");
  out = capture_output([&] { result = compare_int64_arrays(b.data(), b.data(), 3, "lens"); }).out;
  EXPECT_EQ(result, kCompareEqual);
  // The sum 2^64 + 5 exceeds even an unsigned 64-bit integer. Its third is 6148914691236517207;
  // the printed value is that number rounded to a float, whose neighbours lie 2^39 apart at this
  // size.
  EXPECT_EQ(out,
            "lens summary: avg_a = 6148914874488455168.000000, avg_b = 6148914874488455168.000000, max_diff = 0 at "
            "index 0\n");
  // Null arrays are accepted when the count is 0; with a count of 1 they are refused above. The
  // printed maximum thus has to cover both -1 and 2^64 - 1.
  out = capture_output([&] { result = compare_int64_arrays(nullptr, nullptr, 0, "none"); }).out;
  EXPECT_EQ(result, kCompareEqual);
  EXPECT_EQ(out, "none summary: avg_a = 0.000000, avg_b = 0.000000, max_diff = -1 at index -1\n");
}

// Reference writes the file and Run compares computed values with it. GoogleTest builds a new
// fixture object for each test, so no test sees another's files.
class CompareRawFile : public testing::Test {
 protected:
  template <typename T>
  std::string Reference(const std::string& name, const std::vector<T>& values) {
    const std::string path = dir_.Path(name);
    // The file is the elements' memory image with no type or count in it, so both must come from
    // the caller.
    WriteWholeFile(path, std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T)));
    return path;
  }
  // computed is untyped: it must point to at least count elements of the type that the string
  // names. Only stdout is kept; a test that needs stderr has to capture the call itself.
  Report Run(const std::string& path, const void* computed, const char* type, int32_t count) {
    Report report{};
    report.out =
        capture_output([&] { report.result = compare_with_raw_file(path.c_str(), computed, type, count, "ref"); }).out;
    return report;
  }
  ScratchDir dir_;
};

TEST_F(CompareRawFile, EachTypeRunsItsReport) {
  const std::vector<float> floats = {1, 2, 3, 4, 5};
  const std::vector<int8_t> bytes = {1, -1, 3};
  const std::vector<int64_t> longs = {10, 20};
  Report r = Run(Reference("f.raw", floats), floats.data(), "float", 5);
  EXPECT_EQ(r.result, kCompareEqual);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.out.rfind("ref summary: avg_a = 3.000000", 0), 0u) << r.out;
  const std::vector<int8_t> other_bytes = {1, 1, 3};
  // The computed values are the left side of the report and the reference the right: "1 != -1",
  // with averages 5 / 3 and 3 / 3.
  r = Run(Reference("i8.raw", bytes), other_bytes.data(), "int8", 3);
  EXPECT_EQ(r.result, kCompareMismatch);
  EXPECT_EQ(r.out,
            "Mismatch in ref at index 1: 1 != -1\nref summary: avg_a = 1.666667, avg_b = 1.000000, max_diff = 2 at "
            "index 1\n");
  r = Run(Reference("i64.raw", longs), longs.data(), "int64", 2);
  EXPECT_EQ(r.result, kCompareEqual);
  // A longer reference is compared over the count.
  r = Run(Reference("long.raw", floats), floats.data(), "float", 3);
  EXPECT_EQ(r.result, kCompareEqual);
  // A diverging step is a failure.
  const std::vector<float> diverged = {1, 2, 30, 4, 5};
  EXPECT_EQ(Run(Reference("d.raw", floats), diverged.data(), "float", 5).result, kCompareDiverged);
}

TEST_F(CompareRawFile, UnreadableReferencesAreFailures) {
  const std::vector<float> floats = {1, 2, 3};
  const std::string path = Reference("f.raw", std::vector<float>{1, 2});
  // The file is also too short for three doubles, yet the message names the type: the type is
  // checked before the size.
  Report r = Run(path, floats.data(), "double", 3);
  EXPECT_EQ(r.result, kCompareFailed);
  EXPECT_EQ(r.out, "Unsupported data type double\n");
  // 3 * 4 = 12 bytes are needed and 8 are there. A short reference is refused whole, not compared
  // over the two elements it holds.
  r = Run(path, floats.data(), "float", 3);
  EXPECT_EQ(r.result, kCompareFailed);
  EXPECT_EQ(r.out, "Reference file " + path + " holds 8 bytes, 3 float elements need 12\n");
  const std::string absent = dir_.Path("absent.raw");
  // Captured here and not through Run, because this failure prints to both streams and Run drops
  // stderr.
  CapturedOutput output =
      capture_output([&] { r.result = compare_with_raw_file(absent.c_str(), floats.data(), "float", 3, "ref"); });
  EXPECT_EQ(r.result, kCompareFailed);
  EXPECT_EQ(output.out, "Error getting file " + absent + " size\n");
  EXPECT_EQ(output.err, "fopen failed: No such file or directory\n");
  r = Run(path, floats.data(), "float", -1);
  EXPECT_EQ(r.result, kCompareFailed);
  EXPECT_EQ(r.out, "Invalid arguments for comparing with a raw file\n");
}

}  // namespace
