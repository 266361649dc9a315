// The memory report: its line from statm values and page sizes, failures, and the real process.
#include "tools/process_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ops/captured_output.h"
#include "tools_test_util.h"

namespace {

// Checks how PrintMemoryReport turns the first two statm numbers, counted in pages, into a line of
// kilobytes on stdout, and which message goes to stderr when it can't. Report feeds it made-up
// text from a scratch file, so those results don't depend on the running process, and ReportLine
// builds the expected line. The last test runs print_process_memory on the real process and
// compares it with a separate reading of /proc/self/statm.
std::string ReportLine(int64_t virtual_kb, int64_t resident_kb) {
  return "进程内存：虚拟内存 = " + std::to_string(virtual_kb) + " KB, 物理内存 = " + std::to_string(resident_kb) +
         " KB\n";
}

// The scratch directory lives until the function returns, so the file is still there while the
// report reads it.
CapturedOutput Report(const std::string& statm_text, long page_size) {
  ScratchDir dir;
  const std::string path = dir.Path("statm");
  WriteWholeFile(path, statm_text);
  return capture_output([&] { PrintMemoryReport(path.c_str(), page_size); });
}

TEST(MemoryReport, KilobytesFromPagesAndPageSize) {
  // Pages are multiplied by the page size before dividing by 1024: 1000 * 4096 / 1024 is 4000. The
  // row with page size 1000 shows why the order matters, as 3 * 1000 / 1024 is 2, while dividing
  // first would give 0.
  const struct {
    const char* statm;
    long page_size;
    int64_t virtual_kb, resident_kb;
  } cases[] = {
      {"1000 250 120 3 0 200 0\n", 4096, 4000, 1000},
      {"1000 250 120 3 0 200 0\n", -1, 4000, 1000},  // a failed page-size query stands for 4096
      {"1000 250\n", 16384, 16000, 4000},
      {"3 1", 1000, 2, 0},  // the division truncates
      {"0 0 0", 4096, 0, 0},
  };
  for (const auto& c : cases) {
    const CapturedOutput output = Report(c.statm, c.page_size);
    EXPECT_EQ(output.out, ReportLine(c.virtual_kb, c.resident_kb)) << c.statm;
    EXPECT_EQ(output.err, "");
  }
}

TEST(MemoryReport, UnreadableValuesPrintAndReturn) {
  // Both numbers must be read and be non-negative. "12a 3" fails at the second number, because
  // reading the first stops at the letter.
  for (const char* statm : {"", "abc 1", "1000", "1000 x", "-5 3", "99999999999999999999 1", "12a 3"}) {
    const CapturedOutput output = Report(statm, 4096);
    EXPECT_EQ(output.out, "") << statm;
    EXPECT_EQ(output.err, "fscanf failed\n") << statm;
  }
  // This is the largest int64 value, so it reads correctly, but multiplying it by 4096 does not
  // fit. It therefore gets its own message.
  const CapturedOutput output = Report("9223372036854775807 1", 4096);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "memory sizes out of range\n");
}

TEST(MemoryReport, MissingFile) {
  ScratchDir dir;
  const std::string path = dir.Path("absent");
  const CapturedOutput output = capture_output([&] { PrintMemoryReport(path.c_str(), 4096); });
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "fopen " + path + " failed: No such file or directory\n");
}

int64_t OwnVirtualKb() {
  long long pages = 0;
  FILE* file = std::fopen("/proc/self/statm", "r");
  EXPECT_NE(file, nullptr);
  // A fatal gtest assertion can't be used in a function that returns a value, so the null case is
  // left by hand.
  if (file == nullptr) return 0;
  EXPECT_EQ(std::fscanf(file, "%lld", &pages), 1);
  std::fclose(file);
  return pages * sysconf(_SC_PAGESIZE) / 1024;
}

TEST(MemoryReport, ThisProcess) {
  // Taken before the report, so the two may differ slightly. The tolerance below is a tenth plus
  // 4096 KB: for 100000 KB a difference of 14096 passes, while a result wrong by a factor of 4
  // does not.
  const int64_t expected = OwnVirtualKb();
  const CapturedOutput output = capture_output([] { print_process_memory(); });
  long long virtual_kb = -1;
  long long resident_kb = -1;
  ASSERT_EQ(
      std::sscanf(output.out.c_str(), "进程内存：虚拟内存 = %lld KB, 物理内存 = %lld KB\n", &virtual_kb, &resident_kb),
      2)
      << output.out;
  // sscanf does not tell whether the text after the last number matched, so the line is rebuilt
  // from the parsed numbers and compared whole.
  EXPECT_EQ(output.out, ReportLine(virtual_kb, resident_kb));
  EXPECT_GT(resident_kb, 0);
  EXPECT_LE(resident_kb, virtual_kb);
  // The process's size moves a little while the output is captured; the scale must be right.
  EXPECT_NEAR(static_cast<double>(virtual_kb), static_cast<double>(expected), expected / 10.0 + 4096);
}

}  // namespace
