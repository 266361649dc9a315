// Separate handles used from separate threads at once give the detections one handle gives alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orvel_zelkor.h"

namespace {

// The samples of the bundled recording (a plain 44-byte WAV header, 16 kHz mono 16-bit).
std::vector<int16_t> SampleRecording() {
  std::vector<int16_t> samples;
  FILE* file = std::fopen(ZELKOR_SOURCE_DIR "/examples/audio/sample.wav", "rb");
  if (file == nullptr) return samples;
  unsigned char bytes[2];
  std::fseek(file, 44, SEEK_SET);
  while (std::fread(bytes, 1, 2, file) == 2) samples.push_back(static_cast<int16_t>(bytes[0] | (bytes[1] << 8)));
  std::fclose(file);
  return samples;
}

void Collect(void* user_data, DetectionRecord* record) {
  std::string& text = *static_cast<std::string*>(user_data);
  char line[256];
  std::snprintf(line, sizeof(line), "%s %.6f %lld:", record->keyword, record->score,
                static_cast<long long>(record->token_count));
  text += line;
  for (int64_t i = 0; i < record->token_count && i < 100; ++i) text += " " + std::to_string(record->timestamps[i]);
  text += "\n";
}

// Every detection of one handle over the recording (and 0.8 s of silence after it), as text; the
// handle is created and destroyed on the calling thread.
std::string Spot(const std::vector<int16_t>& samples, int* failures) {
  std::string found;
  ZelkorHandle* handle = orvel_zelkor_create(ZELKOR_SOURCE_DIR "/model/tokens.txt", ZELKOR_SOURCE_DIR "/model/keywords.txt");
  if (handle == nullptr || orvel_zelkor_callbacks(handle, "zelkor", Collect, &found) != ORVEL_ZELKOR_OK) {
    *failures += 1;
    if (handle != nullptr) orvel_zelkor_destroy(handle);
    return found;
  }
  std::vector<int16_t> padded = samples;
  padded.resize((samples.size() / ORVEL_ZELKOR_FRAME_SAMPLES + 80) * ORVEL_ZELKOR_FRAME_SAMPLES, 0);
  for (size_t at = 0; at + ORVEL_ZELKOR_FRAME_SAMPLES <= padded.size(); at += ORVEL_ZELKOR_FRAME_SAMPLES) {
    if (orvel_zelkor_process(handle, padded.data() + at, ORVEL_ZELKOR_FRAME_SAMPLES, ORVEL_ZELKOR_FRAME_SAMPLES) != 0) {
      *failures += 1;
    }
  }
  if (orvel_zelkor_destroy(handle) != ORVEL_ZELKOR_OK) *failures += 1;
  return found;
}

TEST(Threads, SeparateHandlesOnSeparateThreadsAgreeWithOne) {
  const std::vector<int16_t> samples = SampleRecording();
  ASSERT_GT(samples.size(), 16000u);
  int failures = 0;
  const std::string alone = Spot(samples, &failures);
  ASSERT_EQ(failures, 0);
  ASSERT_NE(alone.find("jarvis"), std::string::npos) << alone;

  constexpr int kThreads = 3;
  std::vector<std::string> found(kThreads);
  std::vector<int> thread_failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { found[t] = Spot(samples, &thread_failures[t]); });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(thread_failures[t], 0) << "thread " << t;
    EXPECT_EQ(found[t], alone) << "thread " << t;
  }
}

}  // namespace
