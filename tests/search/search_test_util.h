// Helpers shared by the search tests: temporary files and captured output.
#ifndef ORVEL_ZELKOR_TESTS_SEARCH_SEARCH_TEST_UTIL_H
#define ORVEL_ZELKOR_TESTS_SEARCH_SEARCH_TEST_UTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "search/context_graph.h"
#include "search/hypotheses.h"
#include "search/search_alloc.h"

// A file with the given bytes that is removed when the object goes away.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    std::string pattern = testing::TempDir() + "zelkor_search_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    EXPECT_GE(fd, 0);
    path_ = name.data();
    FILE* file = fdopen(fd, "wb");
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
  }
  ~TempFile() { unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// The text with every newline replaced by line_end, as a file saved on another system holds it.
inline std::string WithLineEnds(const std::string& text, const std::string& line_end) {
  std::string converted;
  for (char c : text) {
    if (c == '\n') {
      converted += line_end;
    } else {
      converted += c;
    }
  }
  return converted;
}

// The line ends other than the newline that every reader takes as one.
inline const std::vector<std::string>& OtherLineEnds() {
  static const std::vector<std::string> ends = {"\r\n", "\r"};
  return ends;
}

// The beam holds exactly the path a fresh stream starts with: ys -1, 0, score 0, no trailing blanks,
// at the graph's root.
inline void ExpectFreshRootBeam(const ZelkorHypotheses& beam, const ContextState* root) {
  ASSERT_EQ(beam.count, 1);
  const ZelkorHypothesis& first = beam.data[0];
  ASSERT_EQ(first.ys_len, 2);
  EXPECT_EQ(first.ys[0], -1);
  EXPECT_EQ(first.ys[1], 0);
  EXPECT_EQ(first.log_prob, 0.0);
  EXPECT_EQ(first.num_trailing_blanks, 0);
  EXPECT_EQ(first.context_state, root);
}

inline std::string DataPath(const std::string& name) { return std::string(ZELKOR_TEST_DATA) + "/search/" + name; }

inline std::string ReadWholeFile(const std::string& path) {
  std::string text;
  FILE* file = std::fopen(path.c_str(), "rb");
  EXPECT_NE(file, nullptr) << path;
  if (file == nullptr) return text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// Standard output and standard error of a block of code.
struct Captured {
  std::string out;
  std::string err;
};

template <typename F>
Captured Capture(F&& body) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  body();
  std::fflush(stdout);
  Captured c;
  c.out = testing::internal::GetCapturedStdout();
  c.err = testing::internal::GetCapturedStderr();
  return c;
}

// Disarms the allocation-failure hook when a test leaves scope.
struct AllocationFailureGuard {
  ~AllocationFailureGuard() { SearchFailNthAllocation(0); }
};

#endif
