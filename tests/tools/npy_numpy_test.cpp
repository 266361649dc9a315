// NPY files written by numpy itself read back exactly, and numpy reads the files the writer makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ops/captured_output.h"
#include "tools/npy_dtype.h"
#include "tools/npy_file.h"
#include "tools_test_util.h"

namespace {

// Checks the NPY reader and writer against numpy through a helper script that has two commands.
// With "write" the script fills a scratch directory once for the suite, and the tests load those
// files and compare them with the raw bytes beside them. With "check" it reads the files that
// npy_save has put in the same directory. The dtype names on its command line come from the
// project's own table, so both sides cover the same types. Without numpy the tests are skipped.
const std::string kScript = std::string(ZELKOR_SOURCE_DIR) + "/tests/tools/numpy_npy_files.py";

// Puts a space before each name, so the list can be appended straight after the quoted directory
// on the command line.
std::string TypeNames() {
  std::string names;
  for (int32_t code = 0; code < kNpyDtypeCount; ++code) names += std::string(" ") + NpyDtypeInfoFor(code)->name;
  return names;
}

// Runs the helper script; false (after skipping the test) when numpy is not there.
bool RunScript(const std::string& command, const ScratchDir& dir, CommandResult* result) {
  // Without an interpreter nothing is run and the result stays as it was.
  if (access(kPython, X_OK) != 0) return false;
  *result =
      RunCommand(std::string(kPython) + " '" + kScript + "' " + command + " '" + dir.Path("") + "'" + TypeNames());
  // True does not mean success: a script that failed for another reason also gives true, so
  // callers must still look at the exit status.
  return result->exit_status != kSkipStatus;
}

// Holds one npy_load call with its captured messages, and owns both the data and the header it
// hands back.
struct Loaded {
  NpyHeader* header = nullptr;
  void* data = nullptr;
  std::string err;
  explicit Loaded(const std::string& path) {
    err = capture_output([&] { data = npy_load(path.c_str(), &header); }).err;
  }
  // The two come from different allocations: the data are released with free, the header with its
  // own function. Both pointers are still null if the load gave nothing.
  ~Loaded() {
    std::free(data);
    npy_header_free(header);
  }
  // A copy would release the same data and header a second time.
  Loaded(const Loaded&) = delete;
  // Reads the header for the length, so it may be called only after a successful load.
  std::string Bytes() const { return std::string(static_cast<const char*>(data), NpyDataBytes(*header)); }
};

// numpy writes the files once for the whole suite.
class NumpyFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    // Keeps the outcome instead of judging it here, so that SetUp can skip or fail each test with
    // its reason.
    have_numpy_ = RunScript("write", *dir_, &written_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // Comes before the status check, because written_ holds no result when the interpreter was not
    // found. A skip or a fatal failure in SetUp keeps the test body from running.
    if (!have_numpy_) GTEST_SKIP() << "numpy is not installed for " << kPython;
    ASSERT_EQ(written_.exit_status, 0) << written_.out << written_.err;
  }
  // A pointer, so that the directory exists just from SetUpTestSuite to TearDownTestSuite and not
  // for the whole life of the program.
  static ScratchDir* dir_;
  static bool have_numpy_;
  static CommandResult written_;
};
ScratchDir* NumpyFiles::dir_ = nullptr;
bool NumpyFiles::have_numpy_ = false;
CommandResult NumpyFiles::written_;

TEST_F(NumpyFiles, EveryDtypeOfBothVersionsReadsBackExactly) {
  for (int32_t code = 0; code < kNpyDtypeCount; ++code) {
    const std::string name = NpyDtypeInfoFor(code)->name;
    // One raw file serves both versions, since the format version changes the header and not the
    // array bytes.
    const std::string raw = ReadWholeFile(dir_->Path(name + ".raw"));
    for (const char* version : {"_v1.npy", "_v2.npy"}) {
      SCOPED_TRACE(name + version);
      Loaded loaded(dir_->Path(name + version));
      ASSERT_NE(loaded.data, nullptr) << loaded.err;
      ExpectNpyRecord(*loaded.header, code, {2, 3});
      EXPECT_EQ(loaded.Bytes(), raw);
    }
  }
}

TEST_F(NumpyFiles, ScalarAndEmptyArrays) {
  Loaded scalar(dir_->Path("scalar.npy"));
  ASSERT_NE(scalar.data, nullptr) << scalar.err;
  ExpectNpyRecord(*scalar.header, kNpyFloat64, {});
  // The buffer is untyped, so the value is copied out rather than read through a cast pointer.
  double value = 0;
  std::memcpy(&value, scalar.data, sizeof(value));
  EXPECT_EQ(value, -2.25);

  Loaded empty(dir_->Path("empty.npy"));
  // A null result means failure, so an array with no bytes must still come back as a non-null
  // pointer.
  ASSERT_NE(empty.data, nullptr) << empty.err;
  ExpectNpyRecord(*empty.header, kNpyInt32, {0, 4});
}

TEST_F(NumpyFiles, LayoutsTheReaderCannotHonourAreRefused) {
  // Where the header itself is refused there are two lines, the parser's reason and then the
  // loader's. The Fortran flag parses without error and is turned down by the loader, which names
  // the file.
  const struct {
    const char* file;
    std::string err;
  } cases[] = {
      {"fortran.npy", "[!] Fortran-order data are not supported: {path}\n"},
      {"big_endian.npy",
       "[!] Bad NPY header: big-endian data (descr '>i4') are not supported\n[!] Failed to parse header\n"},
      {"record.npy",
       "[!] Bad NPY header: 'descr' holds a nested type; only plain numeric types are read\n[!] Failed to parse "
       "header\n"},
      {"v3.npy", "[!] Unsupported NPY version: 3.0\n"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_->Path(c.file);
    Loaded loaded(path);
    EXPECT_EQ(loaded.data, nullptr) << c.file;
    std::string err = c.err;
    // The scratch path is known only at run time, so the table holds a six-character mark that is
    // replaced here. Rows without the mark stay unchanged.
    const size_t at = err.find("{path}");
    if (at != std::string::npos) err.replace(at, 6, path);
    EXPECT_EQ(loaded.err, err);
  }
}

TEST_F(NumpyFiles, NumpyReadsWhatTheWriterWrites) {
  for (int32_t code = 0; code < kNpyDtypeCount; ++code) {
    const std::string name = NpyDtypeInfoFor(code)->name;
    const std::string raw = ReadWholeFile(dir_->Path(name + ".raw"));
    const NpyRecord header = MakeNpyRecord(code, {2, 3});
    // The prefix keeps these files apart from those numpy wrote. All of them must be saved before
    // the script is run to check them.
    ASSERT_EQ(npy_save(dir_->Path("ours_" + name + ".npy").c_str(), raw.data(), header.get()), 0) << name;
  }
  CommandResult result;
  ASSERT_TRUE(RunScript("check", *dir_, &result));
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
}

}  // namespace
