// NPY header records: the dtype table, the dictionary parser and the printer.
#include "tools/npy_header.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ops/captured_output.h"
#include "tools/npy_dtype.h"
#include "tools_test_util.h"

namespace {

// Drives the NPY header functions with tables of inputs and compares their records, return values
// and captured output with expected ones. Header texts go through Parsed, which calls
// npy_parse_header with stderr captured and owns the resulting shape array. GoodHeader rows must
// fill the record silently, while BadHeader rows must give one exact message and leave the record
// as it was. The rest checks the size arithmetic of NpyTensorSize, with its overflow limits, and
// the text that npy_print_header writes to stdout.
TEST(NpyDtype, DescrTextsAndSizesInCodeOrder) {
  // The position in both arrays is the dtype code, so the rows must stay in code order. The quotes
  // belong to the text, as npy_dtype_descr returns the descr already quoted.
  const char* descr[] = {"'<f4'", "'<f8'", "'<i1'", "'<i2'", "'<i4'", "'<i8'",
                         "'<u1'", "'<u2'", "'<u4'", "'<u8'", "'|b1'", "'<c8'"};
  const uint64_t size[] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 1, 8};
  // The bound comes from the dtype table, not from the arrays. A new code needs an entry in both
  // arrays, or the loop reads past their ends.
  for (int32_t code = 0; code < kNpyDtypeCount; ++code) {
    EXPECT_STREQ(npy_dtype_descr(code), descr[code]) << code;
    EXPECT_EQ(NpyDtypeInfoFor(code)->size, size[code]) << code;
  }
  // The codes just outside the range at either end fall back to a printable word. The info lookup
  // answers null instead, so a caller with an unchecked code has to test the pointer.
  EXPECT_STREQ(npy_dtype_descr(-1), "unknown");
  EXPECT_STREQ(npy_dtype_descr(kNpyDtypeCount), "unknown");
  EXPECT_EQ(NpyDtypeInfoFor(-1), nullptr);
}

// A record as the parser fills it.
struct Parsed {
  int32_t status = -1;
  // Zeroed so that shape is null until a parse succeeds. After a refused header the destructor
  // then calls free on null, which does nothing.
  NpyHeader header = {};
  std::string err;
  // The destructor frees header.shape, so a copy would free the same array twice.
  Parsed(const Parsed&) = delete;
  // The parser runs inside the capture, so its messages land in err instead of the test log. The
  // status is carried out of the lambda by reference.
  explicit Parsed(const std::string& text) {
    header.dtype = 99;  // to see that a failure leaves the record untouched
    err = capture_output([&] { status = npy_parse_header(text.c_str(), &header); }).err;
  }
  ~Parsed() { std::free(header.shape); }
  // Copies the first ndim extents into a vector that gtest can compare and print. With ndim 0 the
  // range is empty, which gives the {} expected for a scalar.
  std::vector<uint64_t> Shape() const { return std::vector<uint64_t>(header.shape, header.shape + header.ndim); }
};

// One accepted text with the record it must give. The element size is not listed, because the test
// takes it from the dtype table by code.
struct GoodHeader {
  const char* name;
  int32_t dtype;
  std::vector<uint64_t> shape;
  uint64_t total_elements;
  int32_t fortran_order;
  std::string text;
};

class NpyParseGood : public testing::TestWithParam<GoodHeader> {};

TEST_P(NpyParseGood, ReadsTheRecord) {
  const GoodHeader& c = GetParam();
  Parsed parsed(c.text);
  // Stops here on a refusal, since the checks below would compare a record that was never filled.
  // The captured message is shown with the failure.
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  // An accepted header must print nothing to stderr.
  EXPECT_EQ(parsed.err, "");
  EXPECT_EQ(parsed.header.dtype, c.dtype);
  EXPECT_EQ(parsed.Shape(), c.shape);
  EXPECT_EQ(parsed.header.ndim, static_cast<int32_t>(c.shape.size()));
  EXPECT_EQ(parsed.header.total_elements, c.total_elements);
  EXPECT_EQ(parsed.header.element_size, NpyDtypeInfoFor(c.dtype)->size);
  EXPECT_EQ(parsed.header.fortran_order, c.fortran_order);
}

// Gives "(1,1,...,1,)" with 32 extents, the largest number a shape may have. The comma after the
// last extent is allowed in a tuple.
const std::string k32Ones = [] {
  std::string s = "(";
  for (int i = 0; i < 32; ++i) s += "1,";
  return s + ")";
}();
// Ends just before the shape value, so a row adds its own tuple and the closing brace. The tuple
// then starts at offset 50.
const std::string kDescrF4 = "{'descr': '<f4', 'fortran_order': False, 'shape': ";

// The rows cover the spellings that must be accepted: either quote character, any key order,
// padding, tight spacing and an absent 'fortran_order', which reads as 0. A zero extent makes the
// count 0 even beside UINT64_MAX, so {0, UINT64_MAX} is no overflow. The largest row holds 2^62 -
// 1 floats, and times 4 that is 2^64 - 4 bytes, which still fits. gtest accepts only letters,
// digits and underscores in the generated names, and they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Headers, NpyParseGood,
    testing::Values(
        GoodHeader{"as_written", kNpyFloat32, {3, 4}, 12, 0, kDescrF4 + "(3,4,), }          \n"},
        GoodHeader{
            "numpy_style", kNpyInt64, {2, 3}, 6, 0, "{'descr': '<i8', 'fortran_order': False, 'shape': (2, 3), }\n"},
        GoodHeader{"scalar", kNpyFloat64, {}, 1, 0, "{'descr': '<f8', 'fortran_order': False, 'shape': (), }"},
        GoodHeader{"one_extent", kNpyUint16, {5}, 5, 0, "{'descr': '<u2', 'fortran_order': False, 'shape': (5,), }"},
        GoodHeader{"empty_extent",
                   kNpyInt32,
                   {0, UINT64_MAX},
                   0,
                   0,
                   "{'descr': '<i4', 'fortran_order': False, 'shape': (0, 18446744073709551615), }"},
        GoodHeader{"numpy_single_byte_marks",
                   kNpyInt8,
                   {1},
                   1,
                   0,
                   "{'descr': '|i1', 'fortran_order': False, 'shape': (1,), }"},
        GoodHeader{"uint8_bar", kNpyUint8, {1}, 1, 0, "{'descr': '|u1', 'fortran_order': False, 'shape': (1,), }"},
        GoodHeader{"bool", kNpyBool, {2}, 2, 0, "{'descr': '|b1', 'fortran_order': False, 'shape': (2,), }"},
        GoodHeader{"complex", kNpyComplex64, {2}, 2, 0, "{'descr': '<c8', 'fortran_order': False, 'shape': (2,), }"},
        GoodHeader{"keys_in_any_order_double_quotes",
                   kNpyUint64,
                   {7},
                   7,
                   0,
                   "{\"shape\": (7,), \"descr\": \"<u8\", \"fortran_order\": False}"},
        GoodHeader{"fortran_flag_recorded",
                   kNpyFloat32,
                   {2, 3},
                   6,
                   1,
                   "{'descr': '<f4', 'fortran_order': True, 'shape': (2, 3), }"},
        GoodHeader{"fortran_key_missing", kNpyFloat32, {2}, 2, 0, "{'descr': '<f4', 'shape': (2,)}"},
        GoodHeader{"tight_spacing", kNpyInt16, {4, 1}, 4, 0, "{'descr':'<i2','fortran_order':False,'shape':(4,1)}\n"},
        GoodHeader{"thirty_two_extents", kNpyUint32, std::vector<uint64_t>(32, 1), 1, 0,
                   "{'descr': '<u4', 'fortran_order': False, 'shape': " + k32Ones + "}"},
        GoodHeader{"largest_byte_size",
                   kNpyFloat32,
                   {4611686018427387903ull},
                   4611686018427387903ull,
                   0,
                   kDescrF4 + "(4611686018427387903,), }"}),
    [](const testing::TestParamInfo<GoodHeader>& info) { return std::string(info.param.name); });

// One refused text. The reason is the part of the message between the fixed "[!] Bad NPY header: "
// and the newline.
struct BadHeader {
  const char* name;
  std::string text;
  const char* reason;  // what the message says
};

class NpyParseBad : public testing::TestWithParam<BadHeader> {};

TEST_P(NpyParseBad, RefusedWithItsReason) {
  const BadHeader& c = GetParam();
  Parsed parsed(c.text);
  EXPECT_EQ(parsed.status, -1);
  // Comparing the whole of stderr also shows that a refusal prints a single message, for the first
  // problem met.
  EXPECT_EQ(parsed.err, std::string("[!] Bad NPY header: ") + c.reason + "\n");
  // The marker 99 and the null shape must both survive, so a refused parse leaves nothing
  // half-filled and nothing to free.
  EXPECT_EQ(parsed.header.dtype, 99);
  EXPECT_EQ(parsed.header.shape, nullptr);
}

// Swaps the opening "(" for "(1,", which puts one extent in front of the 32 and so goes one over
// the limit. It reads k32Ones while being initialised, so it must stay below it in this file.
const std::string k33Ones = "(1," + k32Ones.substr(1);

// Offsets count from 0 at the opening brace. With the usual keys in front, the shape value begins
// at 50 and its first extent at 51, so "(2.5,)" fails at 52, on the point. The overflow rows sit
// exactly on the limit: 4294967296 squared is 2^64, and 4611686018427387904 floats take 2^64
// bytes. In the unclosed_string row the next quote ends the descr, so its text is "<f4, " and it
// is refused before the parser reads on.
INSTANTIATE_TEST_SUITE_P(
    Headers, NpyParseBad,
    testing::Values(
        BadHeader{"empty", "", "expected '{' at the start of the header at offset 0"},
        BadHeader{"missing_descr", "{'fortran_order': False, 'shape': (3,), }", "missing key 'descr'"},
        BadHeader{"missing_shape", "{'descr': '<f4', 'fortran_order': False, }", "missing key 'shape'"},
        BadHeader{"unknown_descr", "{'descr': '<U4', 'fortran_order': False, 'shape': (3,), }",
                  "unsupported descr '<U4'"},
        BadHeader{"half_float", "{'descr': '<f2', 'fortran_order': False, 'shape': (3,), }", "unsupported descr '<f2'"},
        BadHeader{"mismatched_longer_code", "{'descr': '<i16', 'fortran_order': False, 'shape': (3,), }",
                  "unsupported descr '<i16'"},
        BadHeader{"no_byte_order", "{'descr': 'f4', 'fortran_order': False, 'shape': (3,), }",
                  "unsupported descr 'f4'"},
        BadHeader{"native_order_multibyte", "{'descr': '|f4', 'fortran_order': False, 'shape': (3,), }",
                  "unsupported byte order in descr '|f4'"},
        BadHeader{"big_endian", "{'descr': '>i4', 'fortran_order': False, 'shape': (3,), }",
                  "big-endian data (descr '>i4') are not supported"},
        BadHeader{"long_descr_cut_in_message",
                  "{'descr': '<f4xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx', 'shape': (3,)}",
                  "unsupported descr '<f4xxxxxxxxxxxxxxxxxxxxxxxxxxxx'"},
        BadHeader{"record_descr", "{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (3,), }",
                  "'descr' holds a nested type; only plain numeric types are read"},
        BadHeader{"nested_shape", "{'descr': '<f4', 'fortran_order': False, 'shape': ((2, 3),), }",
                  "expected a non-negative whole extent in 'shape' at offset 51"},
        BadHeader{"nested_dictionary", "{'descr': '<f4', 'fortran_order': False, 'shape': (3,), 'x': {'y': 1}}",
                  "unknown key 'x'"},
        BadHeader{"shape_list", "{'descr': '<f4', 'fortran_order': False, 'shape': [3], }",
                  "'shape' must be a tuple (offset 50)"},
        BadHeader{"shape_not_tuple", "{'descr': '<f4', 'fortran_order': False, 'shape': (3), }",
                  "'shape' (n) is not a tuple; one extent is written (n,)"},
        BadHeader{"negative_extent", "{'descr': '<f4', 'fortran_order': False, 'shape': (-1,), }",
                  "expected a non-negative whole extent in 'shape' at offset 51"},
        BadHeader{"fractional_extent", "{'descr': '<f4', 'fortran_order': False, 'shape': (2.5,), }",
                  "expected ',' or ')' in 'shape' at offset 52"},
        BadHeader{"leading_zero", "{'descr': '<f4', 'fortran_order': False, 'shape': (03,), }",
                  "extent with a leading zero at offset 51"},
        BadHeader{"extent_overflow", "{'descr': '<f4', 'fortran_order': False, 'shape': (18446744073709551616,), }",
                  "extent at offset 51 does not fit in 64 bits"},
        BadHeader{"count_overflow", "{'descr': '<i1', 'fortran_order': False, 'shape': (4294967296, 4294967296), }",
                  "the element count or byte size of 'shape' overflows 64 bits"},
        BadHeader{"byte_size_overflow", "{'descr': '<f4', 'fortran_order': False, 'shape': (4611686018427387904,), }",
                  "the element count or byte size of 'shape' overflows 64 bits"},
        BadHeader{"too_many_extents", "{'descr': '<f4', 'fortran_order': False, 'shape': " + k33Ones + "}",
                  "'shape' has more than 32 extents"},
        BadHeader{"fortran_not_bool", "{'descr': '<f4', 'fortran_order': Truer, 'shape': (3,), }",
                  "'fortran_order' must be True or False (offset 34)"},
        BadHeader{"true_elsewhere_only", "{'descr': '<f4', 'fortran_order': 'True', 'shape': (3,), }",
                  "'fortran_order' must be True or False (offset 34)"},
        BadHeader{"unknown_key", "{'descr': '<f4', 'fortran_order': False, 'shape': (3,), 'extra': 1}",
                  "unknown key 'extra'"},
        BadHeader{"duplicate_key", "{'descr': '<f4', 'descr': '<f8', 'shape': (3,)}", "key 'descr' appears twice"},
        BadHeader{"unclosed_dictionary", "{'descr': '<f4', 'fortran_order': False, 'shape': (3,), ",
                  "expected a quoted string at offset 56"},
        BadHeader{"unclosed_string", "{'descr': '<f4, 'shape': (3,)}", "unsupported descr '<f4, '"},
        BadHeader{"unterminated_string", "{'descr': '<f4", "unterminated string at offset 10"},
        BadHeader{"escape", "{'de\\x73cr': '<f4', 'shape': (3,)}", "escape sequence in a string at offset 4"},
        BadHeader{"missing_colon", "{'descr' '<f4', 'shape': (3,)}", "expected ':' after a key at offset 9"},
        BadHeader{"missing_comma", "{'descr': '<f4' 'shape': (3,)}", "expected ',' or '}' at offset 16"},
        BadHeader{"text_after_dictionary", "{'descr': '<f4', 'shape': (3,)} x",
                  "unexpected text after the dictionary at offset 32"}),
    [](const testing::TestParamInfo<BadHeader>& info) { return std::string(info.param.name); });

// Each call has one null argument and is otherwise valid, so the -1 can come from that argument
// alone.
TEST(NpyParse, MissingArgumentsAreRefused) {
  NpyHeader header = {};
  EXPECT_EQ(npy_parse_header(nullptr, &header), -1);
  EXPECT_EQ(npy_parse_header("{'descr': '<f4', 'shape': (3,)}", nullptr), -1);
}

TEST(NpyTensorSize, CountsAndOverflow) {
  const uint64_t extents[] = {3, 4, 5};
  uint64_t total = 0;
  uint64_t bytes = 0;
  // 3 * 4 * 5 gives 60 elements, and 8 bytes for each gives 480.
  ASSERT_TRUE(NpyTensorSize(extents, 3, 8, &total, &bytes));
  EXPECT_EQ(total, 60u);
  EXPECT_EQ(bytes, 480u);
  // A scalar has no extents, so its count is the empty product 1 and its size is one element. A
  // null array is accepted here because nothing is read from it.
  ASSERT_TRUE(NpyTensorSize(nullptr, 0, 4, &total, &bytes));
  EXPECT_EQ(total, 1u);
  EXPECT_EQ(bytes, 4u);
  const uint64_t huge[] = {UINT64_MAX, 2};
  // The first call overflows the element count. The second takes one extent, whose count still
  // fits, and overflows when it is multiplied by the element size 2.
  EXPECT_FALSE(NpyTensorSize(huge, 2, 1, &total, &bytes));
  EXPECT_FALSE(NpyTensorSize(huge, 1, 2, &total, &bytes));
  // The array holds three extents, so the limit on the number of dimensions has to be tested
  // before any extent is read.
  EXPECT_FALSE(NpyTensorSize(extents, kNpyMaxDims + 1, 1, &total, &bytes));
  EXPECT_FALSE(NpyTensorSize(nullptr, 1, 1, &total, &bytes));
}

// Takes stdout, where the printer writes, while the parser's messages are taken from stderr.
std::string Printed(const NpyHeader* header) {
  return capture_output([&] { npy_print_header(header); }).out;
}

TEST(NpyPrintHeader, EveryField) {
  // A consistent record: 2 * 3 elements of 2 bytes give the data size of 12.
  NpyRecord shaped = MakeNpyRecord(kNpyInt16, {2, 3});
  NpyRecord odd = MakeNpyRecord(kNpyInt16, {});
  // The fields are overwritten by hand so that they disagree with each other. The printer must
  // show them as they are: the unknown dtype has no quotes, and 6 elements of 0 bytes give a data
  // size of 0.
  odd->dtype = -1;
  odd->element_size = 0;
  odd->total_elements = 6;
  odd->fortran_order = 1;
  const struct {
    const NpyHeader* header;
    const char* text;
  } cases[] = {
      {shaped.get(),
       "[NPY Header]\n  dtype: '<i2'\n  ndim: 2\n  shape: (2, 3)\n  total_elements: 6\n  element_size: 2 bytes\n"
       "  data_size: 12 bytes\n  fortran_order: False\n"},
      {odd.get(),
       "[NPY Header]\n  dtype: unknown\n  ndim: 0\n  shape: ()\n  total_elements: 6\n  element_size: 0 bytes\n"
       "  data_size: 0 bytes\n  fortran_order: True\n"},
      {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Printed(c.header), c.text);
  // A hand-made record claiming more extents than the array holds prints the array only.
  shaped->ndim = 40;
  // The claimed 40 is still printed as ndim. The zeros after 2 and 3 come from the slots behind
  // the real extents, so the test relies on those being zero.
  EXPECT_NE(Printed(shaped.get()).find("  ndim: 40\n  shape: (2, 3, 0, 0, "), std::string::npos);
  // Freeing null must do nothing. The Loaded helper in the numpy tests depends on this after a
  // failed load.
  npy_header_free(nullptr);
}

}  // namespace
