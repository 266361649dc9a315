// NPY files: the writer's exact layout, round trips of every dtype through both major versions, and
// the readers' refusal of bad files.
#include "tools/npy_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ops/captured_output.h"
#include "tools/npy_dtype.h"
#include "tools_test_util.h"

namespace {

// Every byte value in turn, so float NaN payloads and bool bytes other than 0 and 1 come through too.
std::string PatternBytes(size_t count) {
  std::string bytes(count, '\0');
  // 37 is odd, so 256 consecutive indexes give each byte value once, starting 11, 48, 85. The same
  // count gives the same bytes, so a test can compare against them after a load.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 37 + 11) & 0xff);
  return bytes;
}

std::string Replace(std::string text, const std::string& path) {
  // The search restarts at the front after each replacement, so path must not contain the marker
  // itself or the loop would not end. 6 is the marker's length.
  for (size_t at; (at = text.find("{path}")) != std::string::npos;) text.replace(at, 6, path);
  return text;
}

TEST(NpySave, FloatThreeByFourLayout) {
  ScratchDir dir;
  const NpyRecord record = MakeNpyRecord(kNpyFloat32, {3, 4});
  const std::string data = PatternBytes(NpyDataBytes(*record));
  const std::string path = dir.Path("t.npy");
  ASSERT_EQ(npy_save(path.c_str(), data.data(), record.get()), 0);
  // The length field is 0x46 = 70: 59 characters of dictionary, 10 spaces and a newline. With the
  // 10 bytes before it the header ends at 80, a multiple of 16, where the data start.
  const std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (3,4,), }";
  ASSERT_EQ(dict.size(), 59u);
  // The length 10 is passed explicitly because the prefix holds NUL bytes; without it the string
  // would end at the first one.
  const std::string expected = std::string("\x93NUMPY\x01\x00\x46\x00", 10) + dict + std::string(10, ' ') + "\n" + data;
  EXPECT_EQ(ReadWholeFile(path), expected);
  EXPECT_EQ(expected.find(data, 10), 80u);
}

// dict_length runs from the opening to the closing brace; header_length is the value of the length
// field, which also counts the padding spaces and the newline.
struct PaddingCase {
  std::vector<uint64_t> extents;
  size_t dict_length;
  size_t header_length;
};

TEST(NpySave, HeaderLengthEndsOnSixteenBytes) {
  // 10 + dictionary + spaces + newline must be a multiple of 16. A dictionary of 57 takes 12
  // spaces: 10 + 57 + 12 + 1 = 80. One of 69 takes none, and one of 70 needs 15 more and grows the
  // header to 86, ending at 96.
  const PaddingCase cases[] = {{{1}, 57, 70},
                               {{}, 55, 70},
                               {{1, 1, 1, 1, 1, 1, 1}, 69, 70},  // no space before the newline
                               {{1, 1, 1, 1, 1, 1, 10}, 70, 86}};
  ScratchDir dir;
  for (const PaddingCase& c : cases) {
    const NpyRecord record = MakeNpyRecord(kNpyFloat32, c.extents);
    const std::string data = PatternBytes(NpyDataBytes(*record));
    const std::string path = dir.Path("p.npy");
    ASSERT_EQ(npy_save(path.c_str(), data.data(), record.get()), 0);
    const std::string file = ReadWholeFile(path);
    // The length is stored low byte first. The casts matter because char may be signed: a byte of
    // 0x80 or more would be sign-extended and set the upper bits of the result.
    const size_t header_length = static_cast<unsigned char>(file[8]) | (static_cast<unsigned char>(file[9]) << 8);
    EXPECT_EQ(header_length, c.header_length) << c.dict_length;
    EXPECT_EQ(file.find('}') + 1 - 10, c.dict_length);  // "}" closes the dictionary
    EXPECT_EQ(file[10 + header_length - 1], '\n');
    EXPECT_EQ(file.size(), 10 + header_length + data.size());
  }
}

// The same file as major version 2: a 32-bit length field before the same header text.
std::string AsVersion2(const std::string& v1) {
  const size_t header_length = static_cast<unsigned char>(v1[8]) | (static_cast<unsigned char>(v1[9]) << 8);
  // The header text is not padded again, so with the 12-byte prefix of version 2 the data start at
  // 82 for a 70-byte header. Readers must find the data through the length field and not by
  // alignment.
  return NpyFileBytes(2, 0, v1.substr(10, header_length), v1.substr(10 + header_length));
}

// The parameter is a dtype number, from 0 up to but not including kNpyDtypeCount.
class NpyRoundTrip : public testing::TestWithParam<int32_t> {};

TEST_P(NpyRoundTrip, EveryShapeThroughBothVersions) {
  // These include a scalar, with no extents, and {0, 4}, which has no data at all. Even then the
  // readers must return a non-null pointer, because null means failure.
  const std::vector<std::vector<uint64_t>> shapes = {{}, {5}, {3, 4}, {2, 1, 3}, {0, 4}, {1, 45, 80}};
  ScratchDir dir;
  for (const std::vector<uint64_t>& shape : shapes) {
    const NpyRecord record = MakeNpyRecord(GetParam(), shape);
    const std::string data = PatternBytes(NpyDataBytes(*record));
    const std::string v1 = dir.Path("v1.npy");
    const std::string v2 = dir.Path("v2.npy");
    ASSERT_EQ(npy_save(v1.c_str(), data.data(), record.get()), 0);
    WriteWholeFile(v2, AsVersion2(ReadWholeFile(v1)));
    for (const std::string& path : {v1, v2}) {
      SCOPED_TRACE(path + " ndim " + std::to_string(shape.size()));
      NpyHeader* loaded = nullptr;
      CapturedOutput output;
      void* got = nullptr;
      // On success the caller owns two things: the data, released with std::free, and the header
      // stored through the second argument, released with npy_header_free.
      output = capture_output([&] { got = npy_load(path.c_str(), &loaded); });
      ASSERT_NE(got, nullptr) << output.err;
      ExpectNpyRecord(*loaded, GetParam(), shape);
      EXPECT_EQ(std::string(static_cast<char*>(got), data.size()), data);
      std::free(got);

      // The same file read in two steps: the header first, then the data with that header as the
      // record to match. The result has to equal what npy_load gave in one call.
      NpyHeader* header = npy_read_header(path.c_str());
      ASSERT_NE(header, nullptr);
      ExpectNpyRecord(*header, GetParam(), shape);
      void* again = npy_read_data(path.c_str(), header);
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(std::string(static_cast<char*>(again), data.size()), data);
      std::free(again);
      npy_header_free(header);
      npy_header_free(loaded);
    }
  }
}

// Range leaves out its end value, so the count itself is not tested, while a dtype added to the
// table is covered without a change here.
INSTANTIATE_TEST_SUITE_P(Dtypes, NpyRoundTrip, testing::Range(0, static_cast<int32_t>(kNpyDtypeCount)),
                         [](const testing::TestParamInfo<int32_t>& info) {
                           // The table's name becomes part of the test name, so GoogleTest needs
                           // it to be unique and made of letters, digits and underscores.
                           return std::string(NpyDtypeInfoFor(info.param)->name);
                         });

// A sound header for 3 * 4 floats, 48 bytes of data. Rows that use it spoil something else: the
// version, the length field or the data.
const std::string kGoodDict = "{'descr': '<f4', 'fortran_order': False, 'shape': (3,4,), }";

struct BadFile {
  const char* name;
  std::string bytes;
  std::string header_err;  // what npy_read_header prints; empty when the header itself is sound
  std::string load_err;    // what npy_load (and npy_read_data) print
};

// The rows write {path} in their messages because the file's path is known only once the test
// runs; the test fills it in with Replace.
std::vector<BadFile> BadFiles() {
  const std::string parse_failed = "[!] Failed to parse header\n";
  const std::string not_npy = "[!] Not a valid NPY file: {path}\n";
  // Two rows differ in kind although both have huge extents. 4294967296 * 4294967297 is 2^64 +
  // 2^32, which would wrap to 2^32, so the header is refused. 1099511627776 * 1024 * 8 is 2^53 and
  // fits, so the header is sound and only the comparison with the 8 bytes present stops the load.
  std::vector<BadFile> files = {
      {"empty", "", not_npy, ""},
      {"bad_magic", std::string("\x93NUMPX\x01\x00\x10\x00", 10), not_npy, ""},
      {"magic_cut", "\x93NUM", not_npy, ""},
      {"version_cut", "\x93NUMPY\x01", "[!] Failed to read version\n", ""},
      {"version_3", NpyFileBytes(3, 0, PaddedHeader(kGoodDict), std::string(48, 'x')),
       "[!] Unsupported NPY version: 3.0\n", ""},
      {"version_0", NpyFileBytes(0, 9, PaddedHeader(kGoodDict)), "[!] Unsupported NPY version: 0.9\n", ""},
      {"v1_length_cut", std::string("\x93NUMPY\x01\x00\x10", 9), "[!] Failed to read header length (v1.0)\n", ""},
      {"v2_length_cut", std::string("\x93NUMPY\x02\x00\x10\x00\x00", 11), "[!] Failed to read header length (v2.0+)\n",
       ""},
      {"v1_header_past_end", NpyFileBytesWithLength(1, 0, 200, std::string(50, ' ')),
       "[!] Header length 200 runs past the end of the file (50 bytes left): {path}\n", ""},
      {"v2_header_length_overflow", NpyFileBytesWithLength(2, 0, 0xffffffffu, PaddedHeader(kGoodDict)),
       "[!] Header length 4294967295 runs past the end of the file (70 bytes left): {path}\n", ""},
      {"nul_in_header", NpyFileBytes(1, 0, std::string("{'descr': '<f4',\0 'shape': (3,)}", 33)),
       "[!] Header dict holds a NUL byte: {path}\n", ""},
      {"missing_shape", NpyFileBytes(1, 0, PaddedHeader("{'descr': '<f4', 'fortran_order': False, }")),
       "[!] Bad NPY header: missing key 'shape'\n" + parse_failed, ""},
      {"nested_descr",
       NpyFileBytes(1, 0, PaddedHeader("{'descr': [('x', '<f4')], 'fortran_order': False, 'shape': (3,), }")),
       "[!] Bad NPY header: 'descr' holds a nested type; only plain numeric types are read\n" + parse_failed, ""},
      {"unknown_descr", NpyFileBytes(1, 0, PaddedHeader("{'descr': '<U4', 'fortran_order': False, 'shape': (3,), }")),
       "[!] Bad NPY header: unsupported descr '<U4'\n" + parse_failed, ""},
      {"big_endian", NpyFileBytes(1, 0, PaddedHeader("{'descr': '>f8', 'fortran_order': False, 'shape': (3,), }")),
       "[!] Bad NPY header: big-endian data (descr '>f8') are not supported\n" + parse_failed, ""},
      {"fortran_order",
       NpyFileBytes(1, 0, PaddedHeader("{'descr': '<f4', 'fortran_order': True, 'shape': (3, 4), }"),
                    std::string(48, 'x')),
       "[!] Fortran-order data are not supported: {path}\n", ""},
      {"count_overflow",
       NpyFileBytes(1, 0,
                    PaddedHeader("{'descr': '<u1', 'fortran_order': False, 'shape': (4294967296, 4294967297), }")),
       "[!] Bad NPY header: the element count or byte size of 'shape' overflows 64 bits\n" + parse_failed, ""},
      {"malformed_text", NpyFileBytes(1, 0, PaddedHeader("{'descr': '<f4', 'fortran_order': False, 'shape': (3,4,), ")),
       "[!] Bad NPY header: expected a quoted string at offset 70\n" + parse_failed, ""},
      {"data_short", NpyFileBytes(1, 0, PaddedHeader(kGoodDict), std::string(47, 'x')), "",
       "[!] Data section holds 47 bytes, the shape needs 48: {path}\n"},
      {"data_missing_v2", NpyFileBytes(2, 0, PaddedHeader(kGoodDict)), "",
       "[!] Data section holds 0 bytes, the shape needs 48: {path}\n"},
      {"data_huge",
       NpyFileBytes(1, 0, PaddedHeader("{'descr': '<f8', 'fortran_order': False, 'shape': (1099511627776, 1024), }"),
                    "12345678"),
       "", "[!] Data section holds 8 bytes, the shape needs 9007199254740992: {path}\n"},
  };
  // A header fault makes npy_load print the same text as npy_read_header, so those rows leave
  // load_err empty and get it copied here. Rows with bad data do the reverse: header_err stays
  // empty to mark the header as sound.
  for (BadFile& f : files) {
    if (f.load_err.empty()) f.load_err = f.header_err;
  }
  return files;
}

class NpyBadFile : public testing::TestWithParam<BadFile> {};

TEST_P(NpyBadFile, RefusedWithAClearMessage) {
  const BadFile& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.Path("bad.npy");
  WriteWholeFile(path, c.bytes);

  NpyHeader* header = nullptr;
  const CapturedOutput header_output = capture_output([&] { header = npy_read_header(path.c_str()); });
  EXPECT_EQ(header_output.err, Replace(c.header_err, path));
  // A header must come back exactly when no header message is expected.
  EXPECT_EQ(header == nullptr, !c.header_err.empty());

  // Only a recognisable address, never read through. It shows that a failed npy_load leaves the
  // caller's header pointer as it was.
  NpyHeader* const untouched = reinterpret_cast<NpyHeader*>(&dir);
  NpyHeader* loaded = untouched;
  // Starts non-null so that the null checked below must come from the call.
  void* data = reinterpret_cast<void*>(1);
  const CapturedOutput load_output = capture_output([&] { data = npy_load(path.c_str(), &loaded); });
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(loaded, untouched);
  EXPECT_EQ(load_output.err, Replace(c.load_err, path));
  EXPECT_EQ(load_output.out, "");

  // The data reader checks the file's own header, whatever record it is handed.
  const NpyRecord given = MakeNpyRecord(kNpyFloat32, {3, 4});
  // Where the header is sound, its own record is passed, so that the call gets past the match with
  // the file and fails on the data. Otherwise a valid 3 by 4 record is used, and only the null
  // result is checked.
  const NpyHeader* record = header != nullptr ? header : given.get();
  const CapturedOutput data_output = capture_output([&] { data = npy_read_data(path.c_str(), record); });
  EXPECT_EQ(data, nullptr);
  if (header != nullptr) {
    EXPECT_EQ(data_output.err, Replace(c.load_err, path));
  }
  // Also reached with null, for the rows whose header was refused, so npy_header_free has to
  // accept null.
  npy_header_free(header);
}

INSTANTIATE_TEST_SUITE_P(Files, NpyBadFile, testing::ValuesIn(BadFiles()),
                         [](const testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

TEST(NpyRead, MissingFileAndArguments) {
  ScratchDir dir;
  const std::string path = dir.Path("absent.npy");
  NpyHeader* header = nullptr;
  EXPECT_EQ(capture_output([&] { header = npy_read_header(path.c_str()); }).err,
            "[!] Cannot open file: " + path + "\n");
  EXPECT_EQ(header, nullptr);
  void* data = nullptr;
  EXPECT_EQ(capture_output([&] { data = npy_load(path.c_str(), &header); }).err,
            "[!] Cannot open file: " + path + "\n");
  EXPECT_EQ(data, nullptr);
  const NpyRecord record = MakeNpyRecord(kNpyInt8, {2});
  // Unlike the other two readers, npy_read_data prints nothing when the file cannot be opened;
  // null is the only sign.
  EXPECT_EQ(capture_output([&] { data = npy_read_data(path.c_str(), record.get()); }).err, "");
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(npy_read_header(nullptr), nullptr);
  EXPECT_EQ(npy_load(nullptr, &header), nullptr);
  EXPECT_EQ(npy_load(path.c_str(), nullptr), nullptr);
  EXPECT_EQ(npy_read_data(path.c_str(), nullptr), nullptr);
  EXPECT_EQ(npy_read_data(nullptr, record.get()), nullptr);
}

TEST(NpyReadData, RecordOfAnotherTensorIsRefused) {
  ScratchDir dir;
  const std::string path = dir.Path("t.npy");
  const NpyRecord written = MakeNpyRecord(kNpyInt16, {3, 4});
  const std::string data = PatternBytes(NpyDataBytes(*written));
  ASSERT_EQ(npy_save(path.c_str(), data.data(), written.get()), 0);
  // Each of these two differs from the file in one respect that byte counts cannot show: {4, 3}
  // has as many elements as {3, 4}, and uint16 elements are as wide as int16 ones.
  const NpyRecord other_shape = MakeNpyRecord(kNpyInt16, {4, 3});
  const NpyRecord other_dtype = MakeNpyRecord(kNpyUint16, {3, 4});
  const NpyRecord larger_count = MakeNpyRecord(kNpyInt16, {3, 4});
  // The file holds 24 bytes, but 2^30 elements of two bytes would be 2 GiB. The count must be
  // compared with the file before it sizes anything.
  larger_count->total_elements = 1u << 30;  // a record that disagrees with its own extents
  for (const NpyHeader* record : {other_shape.get(), other_dtype.get(), larger_count.get()}) {
    void* got = nullptr;
    const CapturedOutput output = capture_output([&] { got = npy_read_data(path.c_str(), record); });
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(output.err, "[!] Header does not match the file: " + path + "\n");
  }
}

TEST(NpySave, RefusesRecordsThatAreNotOneTensor) {
  ScratchDir dir;
  const std::string path = dir.Path("t.npy");
  const std::string data = PatternBytes(64);
  // Each edit spoils one property of a valid 2 by 3 float record, so a refusal can be traced to
  // that property. apply is a plain function pointer, so the lambdas cannot capture.
  struct Edit {
    const char* what;
    void (*apply)(NpyHeader*);
  };
  // The record has room for two extents only, so a wrong ndim has to be caught before the extents
  // are read. The count 5 is checked against 2 * 3 = 6, and the element size 8 against the 4 of a
  // float.
  const Edit edits[] = {
      {"unknown dtype", [](NpyHeader* h) { h->dtype = -1; }},
      {"dtype past the table", [](NpyHeader* h) { h->dtype = kNpyDtypeCount; }},
      {"element size of another type", [](NpyHeader* h) { h->element_size = 8; }},
      {"count that disagrees with the extents", [](NpyHeader* h) { h->total_elements = 5; }},
      {"too many extents", [](NpyHeader* h) { h->ndim = kNpyMaxDims + 1; }},
      {"negative extent count", [](NpyHeader* h) { h->ndim = -1; }},
      {"extents missing",
       [](NpyHeader* h) {
         std::free(h->shape);
         // Cleared after the free so that npy_save sees a null pointer and not a dangling one,
         // while ndim still says 2.
         h->shape = nullptr;
       }},
  };
  for (const Edit& edit : edits) {
    const NpyRecord record = MakeNpyRecord(kNpyFloat32, {2, 3});
    edit.apply(record.get());
    EXPECT_EQ(npy_save(path.c_str(), data.data(), record.get()), -1) << edit.what;
    // The record is checked before the file is opened, so a refused save cannot create or truncate
    // anything. All edits share this path, so a file left by one would fail the ones after it.
    EXPECT_NE(access(path.c_str(), F_OK), 0) << edit.what << ": nothing is opened";
  }
  const NpyRecord record = MakeNpyRecord(kNpyFloat32, {2, 3});
  EXPECT_EQ(npy_save(nullptr, data.data(), record.get()), -1);
  EXPECT_EQ(npy_save(path.c_str(), nullptr, record.get()), -1);
  EXPECT_EQ(npy_save(path.c_str(), data.data(), nullptr), -1);
}

TEST(NpySave, FailedOpenOrWriteIsReported) {
  const NpyRecord record = MakeNpyRecord(kNpyFloat64, {1000});
  const std::string data = PatternBytes(NpyDataBytes(*record));
  ScratchDir dir;
  EXPECT_EQ(npy_save(dir.Path("no/such/folder.npy").c_str(), data.data(), record.get()), -1);
  // Writes to the full device only fail when the buffer is flushed, at the latest at the close.
  EXPECT_EQ(npy_save("/dev/full", data.data(), record.get()), -1);
  // A header and a single data byte fit in the stdio buffer, so the individual writes may all
  // succeed; the error is found only if the flush or close is checked too.
  const NpyRecord small = MakeNpyRecord(kNpyInt8, {1});
  EXPECT_EQ(npy_save("/dev/full", "x", small.get()), -1);
}

TEST(NpySave, FortranOrderIsWrittenAsRecorded) {
  ScratchDir dir;
  const std::string path = dir.Path("f.npy");
  const NpyRecord record = MakeNpyRecord(kNpyFloat32, {2, 3});
  // Writer and readers differ here: npy_save records the flag and succeeds, but npy_read_header
  // refuses the result, so such a file cannot be read back with these functions.
  record->fortran_order = 1;
  const std::string data = PatternBytes(NpyDataBytes(*record));
  ASSERT_EQ(npy_save(path.c_str(), data.data(), record.get()), 0);
  EXPECT_NE(ReadWholeFile(path).find("'fortran_order': True, 'shape': (2,3,), }"), std::string::npos);
  NpyHeader* header = nullptr;
  EXPECT_EQ(capture_output([&] { header = npy_read_header(path.c_str()); }).err,
            "[!] Fortran-order data are not supported: " + path + "\n");
  EXPECT_EQ(header, nullptr);
}

}  // namespace
