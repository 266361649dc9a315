// A long run through one handle: the heap in use stays flat once the engine has warmed up, and
// (in the sanitizer build) nothing leaks. ZELKOR_SOAK_SECONDS sets the audio length (default 30;
// 600 for the ten-minute soak).
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "include/orvel_zelkor.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

// Bytes the program holds on the heap now (the sanitizer's count excludes its quarantine).
size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

int64_t SoakSeconds() {
  const char* text = std::getenv("ZELKOR_SOAK_SECONDS");
  const long long seconds = text != nullptr ? std::atoll(text) : 0;
  return seconds > 0 ? seconds : 30;
}

TEST(Soak, OneHandleKeepsItsHeapFlat) {
  const std::string model = std::string(ZELKOR_SOURCE_DIR) + "/model/";
  testing::internal::CaptureStdout();
  ZelkorHandle* handle = orvel_zelkor_create((model + "tokens.txt").c_str(), (model + "keywords.txt").c_str());
  ASSERT_NE(handle, nullptr);
  const int64_t frames = SoakSeconds() * 100;
  const int64_t warm = 1000;  // ten seconds
  std::vector<int16_t> frame(ORVEL_ZELKOR_FRAME_SAMPLES);
  uint32_t noise = 7;
  size_t warm_bytes = 0;
  size_t most = 0;
  int64_t failed = 0;
  for (int64_t f = 0; f < frames; ++f) {
    for (size_t i = 0; i < frame.size(); ++i) {
      noise = noise * 1664525u + 1013904223u;
      const int32_t tone = (f / 50) % 2 == 0 ? static_cast<int32_t>(((f * 160 + static_cast<int64_t>(i)) % 40) * 150) : 0;
      frame[i] = static_cast<int16_t>(tone + static_cast<int32_t>(noise >> 22) - 512);
    }
    if (orvel_zelkor_process(handle, frame.data(), ORVEL_ZELKOR_FRAME_SAMPLES, 160) != 0) ++failed;
    if (f == warm) warm_bytes = LiveHeapBytes();
    if (f > warm && f % 100 == 0) most = std::max(most, LiveHeapBytes());
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(failed, 0);
  EXPECT_LE(most, warm_bytes + 64 * 1024) << "heap after warm-up " << warm_bytes << ", largest later " << most;
  EXPECT_EQ(orvel_zelkor_destroy(handle), 0);
}

}  // namespace
