// The engine over the real encoder graph and every built kernel: created from the shipped files,
// fed audio through the exports, its chunks timed and its carried state deterministic.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "encoder/network/encoder_graph.h"
#include "engine/encoder_runner.h"
#include "engine/encoder_state_arena.h"
#include "engine/zelkor_engine.h"
#include "engine/zelkor_handle.h"
#include "include/orvel_zelkor.h"
#include "search/transducer.h"

namespace {

std::string Shipped(const char* path) { return std::string(ZELKOR_SOURCE_DIR) + "/" + path; }

// Ten seconds: the bundled recording (16 kHz mono PCM16, a 44-byte header), then low noise.
std::vector<int16_t> TenSeconds() {
  std::ifstream file(Shipped("examples/audio/sample.wav"), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    samples.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }
  uint32_t state = 12345;
  while (samples.size() < 160000) {
    state = state * 1664525u + 1013904223u;
    samples.push_back(static_cast<int16_t>(static_cast<int32_t>(state >> 24) - 128));
  }
  samples.resize(160000);
  return samples;
}

// Every encoder output the engine hands its search, in order.
std::vector<std::vector<float>>* g_outputs = nullptr;

int64_t Capture(ZelkorTransducer*, const float* encoder_out) {
  g_outputs->emplace_back(encoder_out, encoder_out + kEncoderOutSlot.bytes / 4);
  return 0;
}

ZelkorHandle* CreateShipped() {
  testing::internal::CaptureStdout();
  ZelkorHandle* handle =
      orvel_zelkor_create(Shipped("model/tokens.txt").c_str(), Shipped("model/keywords.txt").c_str());
  testing::internal::GetCapturedStdout();
  return handle;
}

// Feeds the samples frame by frame; returns the encoder outputs and fails on any non-zero status.
std::vector<std::vector<float>> FeedEngine(const std::vector<int16_t>& samples, std::string* printed) {
  std::vector<std::vector<float>> outputs;
  g_outputs = &outputs;
  EngineSetChunkSearch(Capture);
  ZelkorHandle* handle = CreateShipped();
  EXPECT_NE(handle, nullptr);
  if (handle != nullptr) {
    testing::internal::CaptureStdout();
    int64_t failed = 0;
    for (size_t at = 0; at + ORVEL_ZELKOR_FRAME_SAMPLES <= samples.size(); at += ORVEL_ZELKOR_FRAME_SAMPLES) {
      if (orvel_zelkor_process(handle, &samples[at], ORVEL_ZELKOR_FRAME_SAMPLES, 160) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0);
    *printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(orvel_zelkor_destroy(handle), 0);
  }
  EngineSetChunkSearch(nullptr);
  g_outputs = nullptr;
  return outputs;
}

TEST(RealEncoder, TheExecutorIsCreatedOverTheBuiltInGraph) {
  EncoderRunnerSetGraphText(nullptr);
  EXPECT_EQ(EncoderRunnerGraphText(), encoder_graph_json);
  EncoderExecutor* executor = EncoderExecutorCreate();
  EXPECT_NE(executor, nullptr) << TVMGetLastError();
  EncoderExecutorDestroy(executor);
}

// Whether the page holding `address` is mapped in this process (/proc/self/pagemap, bit 63).
bool PagePresent(const void* address) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const int fd = open("/proc/self/pagemap", O_RDONLY);
  if (fd < 0) return false;
  uint64_t entry = 0;
  const auto at = static_cast<off_t>(reinterpret_cast<uintptr_t>(address) / page * sizeof entry);
  const bool read_all = pread(fd, &entry, sizeof entry, at) == static_cast<ssize_t>(sizeof entry);
  close(fd);
  return read_all && (entry >> 63) != 0;
}

// The graph text is read only at creation: afterwards its pages are no longer resident.
TEST(RealEncoder, TheGraphTextsPagesAreGivenBackAfterCreation) {
  if (std::string(ZELKOR_TARGET_RUNNER).size() > 0) GTEST_SKIP() << "the emulator's page map is its host's";
  EncoderRunnerSetGraphText(nullptr);
  const char* middle = encoder_graph_json + std::strlen(encoder_graph_json) / 2;
  EXPECT_NE(*reinterpret_cast<const volatile char*>(middle), '\0');
  ASSERT_TRUE(PagePresent(middle));
  EncoderExecutor* executor = EncoderExecutorCreate();
  ASSERT_NE(executor, nullptr) << TVMGetLastError();
  EXPECT_FALSE(PagePresent(middle));
  EncoderExecutorDestroy(executor);
  EncoderExecutor* again = EncoderExecutorCreate();  // reads the text from the file again
  EXPECT_NE(again, nullptr) << TVMGetLastError();
  EncoderExecutorDestroy(again);
}

TEST(RealEncoder, TenSecondsThroughTheExports) {
  std::string printed;
  const std::vector<std::vector<float>> outputs = FeedEngine(TenSeconds(), &printed);
  // 1000 frames: the first chunk at frame 46, then one every 32 frames.
  EXPECT_EQ(outputs.size(), 30u);
  EXPECT_EQ(printed.find("not finite"), std::string::npos) << printed;
  for (const std::vector<float>& out : outputs) {
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
  }
  // The carried state makes chunks differ even where the audio is silence-like noise.
  EXPECT_NE(outputs[28], outputs[29]);

  // The same audio through a new handle gives the same outputs, bit for bit.
  std::string again;
  EXPECT_EQ(FeedEngine(TenSeconds(), &again), outputs);
}

TEST(RealEncoder, TheCarriedStateShapesTheNextChunk) {
  std::vector<int16_t> samples = TenSeconds();
  std::string printed;
  const std::vector<std::vector<float>> outputs = FeedEngine(samples, &printed);
  // The same last chunks after a different past give different outputs.
  for (size_t i = 0; i < 80000; ++i) samples[i] = static_cast<int16_t>(samples[i] / 2);
  const std::vector<std::vector<float>> other = FeedEngine(samples, &printed);
  ASSERT_EQ(other.size(), outputs.size());
  EXPECT_NE(other.back(), outputs.back());
}

thread_local std::vector<std::vector<float>>* t_outputs = nullptr;

int64_t CaptureOnThisThread(ZelkorTransducer*, const float* encoder_out) {
  t_outputs->emplace_back(encoder_out, encoder_out + kEncoderOutSlot.bytes / 4);
  return 0;
}

// Handles created and fed on several threads at once, so that runs overlap and each takes a scratch
// pool and a run area of its own, give every encoder output one handle gives alone, bit for bit.
TEST(RealEncoder, HandlesOnSeveralThreadsAtOnceMatchOneAlone) {
  const std::vector<int16_t> samples = TenSeconds();
  std::string printed;
  const std::vector<std::vector<float>> alone = FeedEngine(samples, &printed);
  ASSERT_EQ(alone.size(), 30u);
  constexpr int kThreads = 3;
  std::vector<std::vector<std::vector<float>>> seen(kThreads);
  std::vector<int64_t> failed(kThreads, 0);
  EngineSetChunkSearch(CaptureOnThisThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      t_outputs = &seen[t];
      ZelkorHandle* handle =
          orvel_zelkor_create(Shipped("model/tokens.txt").c_str(), Shipped("model/keywords.txt").c_str());
      if (handle == nullptr) {
        failed[t] = -1;
        return;
      }
      for (size_t at = 0; at + ORVEL_ZELKOR_FRAME_SAMPLES <= samples.size(); at += ORVEL_ZELKOR_FRAME_SAMPLES) {
        if (orvel_zelkor_process(handle, &samples[at], ORVEL_ZELKOR_FRAME_SAMPLES, 160) != 0) ++failed[t];
      }
      orvel_zelkor_destroy(handle);
    });
  }
  for (std::thread& th : threads) th.join();
  EngineSetChunkSearch(nullptr);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failed[t], 0) << "thread " << t;
    EXPECT_TRUE(seen[t] == alone) << "thread " << t << ": " << seen[t].size() << " outputs";
  }
}

}  // namespace
