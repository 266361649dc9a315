#pragma once
// Runs a call with standard output and standard error captured.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

struct CapturedOutput {
  std::string out;
  std::string err;
};

template <typename Call>
CapturedOutput capture_output(Call&& call) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::forward<Call>(call)();
  CapturedOutput captured;
  captured.err = testing::internal::GetCapturedStderr();
  captured.out = testing::internal::GetCapturedStdout();
  return captured;
}

// Standard error without the sanitizer runtime's own lines ("==pid==WARNING: ..."), which an
// allocation refused under the address sanitizer adds.
inline std::string without_sanitizer_lines(const std::string& text) {
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(start, 2, "==") != 0) kept.append(text, start, end - start);
    start = end;
  }
  return kept;
}

// The invalid-pointer line as the operators print it.
inline std::string invalid_ptr_line(const char* op, int check) {
  char line[128];
  std::snprintf(line, sizeof line, "Error: %s:%d, invalid ptr: %p.\n", op, check,
                static_cast<void*>(nullptr));
  return line;
}

inline bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A fill that no operator result produces, to see that nothing was written.
constexpr unsigned kSentinelBits = 0x7fc0beefu;
inline float sentinel() {
  float f;
  std::memcpy(&f, &kSentinelBits, sizeof f);
  return f;
}
