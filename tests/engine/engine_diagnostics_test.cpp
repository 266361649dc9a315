// The tensor statistics kept for debugging the engine by hand.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine_diagnostics.h"

namespace {

// Skipping names that start with a dot also drops the "." and ".." entries. A directory that
// cannot be opened gives an empty list.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

// The name is padded to 30 characters but a longer one is not cut, so the path used below still
// appears whole.
std::string StatsLine(const char* name, int count, const char* sums, const void* ptr) {
  char line[256];
  std::snprintf(line, sizeof(line), "\tname: %-30s\tlen:%5d\t(%s)\tptr: %p\n", name, count, sums, ptr);
  return line;
}

TEST(EngineDiagnostics, DumpFloatTensorPrintsAndWritesTheValues) {
  // A writable array, because mkdtemp replaces the X characters in place. A directory of its own
  // lets the test find the file without knowing the middle part of its name.
  char pattern[] = "/tmp/zelkor_dump_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string name = dir + "/probe";
  const float values[] = {1.0f, 2.0f, 3.0f, 4.0f};
  testing::internal::CaptureStdout();
  EXPECT_EQ(DumpFloatTensor(values, 4, name.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            StatsLine(name.c_str(), 4, "sum:10.000000 mean:2.500000", values));
  const std::vector<std::string> files = FilesIn(dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind("probe_", 0), 0u);
  EXPECT_EQ(files[0].substr(files[0].size() - 9), "_data.raw");
  const std::string path = dir + "/" + files[0];
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Room for five values where four are expected: reading exactly four shows that no further value
  // follows.
  float back[5] = {};
  EXPECT_EQ(std::fread(back, sizeof(float), 5, f), 4u);
  std::fclose(f);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(back[i], values[i]);
  std::remove(path.c_str());
  rmdir(dir.c_str());
}

TEST(EngineDiagnostics, DumpFloatTensorFailsWithoutEndingTheProcess) {
  const float value = 1.0f;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(DumpFloatTensor(&value, 1, "/no/such/dir/probe"), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  // Ends the capture and drops the text; only the error output matters here.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(err.rfind("writing file [/no/such/dir/probe_", 0), 0u) << err;
  // The tail is 18 characters long, counting the line feed.
  EXPECT_EQ(err.substr(err.size() - 18), "_data.raw] error.\n");
}

TEST(EngineDiagnostics, PrintInt16StatsPrintsTheSameLine) {
  // The sum is -2 + 4 + 7 = 9 and the mean 9 / 3 = 3.
  const int16_t values[] = {-2, 4, 7};
  testing::internal::CaptureStdout();
  PrintInt16Stats(values, 3, "pcm");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), StatsLine("pcm", 3, "sum:9.000000 mean:3.000000", values));
}

}  // namespace
