// A stream that goes on: one keyword said by fifteen held-out speakers, 2 s of quiet noise
// between them, through the real encoder and search. The keyword ends in the token that begins three
// other keywords, so after each clip a path sits halfway into one of them through the silence; the
// engine must still hear every clip it finds when the clip runs alone. In the stream the encoder
// comes to a clip warm from the noise before it, so the model may hear another of the keywords at
// the clip's start; that detection restarts the search and takes the clip, which the
// evaluation's warm-stream figures measure. What is a fault here is a clip that raises nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "include/orvel_zelkor.h"

namespace {

constexpr int kClipSamples = 16000;
constexpr int kClips = 15;
constexpr float kThreshold = 0.3f;
// "yes" ends in s; "stop", "six" and "seven" begin with it.
constexpr char kKeywords[] = "j ɛ s @yes\ns t ɑː p @stop\ns ɪ k s @six\ns ɛ v ə n @seven\n";

std::string Data(const char* name) { return std::string(ZELKOR_TEST_DATA) + "/engine/" + name; }
std::string Shipped(const char* path) { return std::string(ZELKOR_SOURCE_DIR) + "/" + path; }

// The samples of a 16 kHz mono PCM16 WAV file: those of its "data" chunk.
std::vector<int16_t> ReadWav(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size;
    std::memcpy(&size, &bytes[at + 4], sizeof(size));
    if (std::memcmp(&bytes[at], "data", 4) == 0) {
      const size_t end = std::min(bytes.size(), at + 8 + size);
      for (size_t i = at + 8; i + 1 < end; i += 2) {
        samples.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
      }
      break;
    }
    at += 8 + size + (size & 1u);
  }
  return samples;
}

struct Heard {
  int64_t frame = 0;  // the frame being fed
  std::vector<std::pair<int64_t, std::string>> detections;  // (frame, keyword)
};

void Collect(void* user_data, DetectionRecord* record) {
  auto* heard = static_cast<Heard*>(user_data);
  heard->detections.emplace_back(heard->frame, record->keyword);
}

// The frames at which "yes" was detected, or with `any` those of every detection.
std::vector<int64_t> SpotYes(const std::vector<int16_t>& samples, const std::string& keywords_path, bool any = false) {
  testing::internal::CaptureStdout();
  ZelkorHandle* handle = orvel_zelkor_create(Shipped("model/tokens.txt").c_str(), keywords_path.c_str());
  Heard heard;
  std::vector<int64_t> frames;
  if (handle != nullptr && orvel_zelkor_callbacks(handle, "zelkor", Collect, &heard) == 0 &&
      orvel_zelkor_set_threshold(handle, kThreshold) == 0) {
    for (size_t at = 0; at + ORVEL_ZELKOR_FRAME_SAMPLES <= samples.size(); at += ORVEL_ZELKOR_FRAME_SAMPLES) {
      EXPECT_EQ(orvel_zelkor_process(handle, &samples[at], ORVEL_ZELKOR_FRAME_SAMPLES, 160), 0);
      ++heard.frame;
    }
  }
  testing::internal::GetCapturedStdout();
  EXPECT_NE(handle, nullptr);
  if (handle != nullptr) orvel_zelkor_destroy(handle);
  for (const auto& d : heard.detections) {
    if (any || d.second == "yes") frames.push_back(d.first);
  }
  return frames;
}

TEST(StreamAfterSilence, FindsEveryClipItFindsAlone) {
  const std::vector<int16_t> clips = ReadWav(Data("yes_clips.wav"));
  const std::vector<int16_t> gap = ReadWav(Data("pink_gap.wav"));
  ASSERT_EQ(clips.size(), static_cast<size_t>(kClips * kClipSamples));
  ASSERT_EQ(gap.size(), 32000u);
  // Named by the process, so test trees running side by side do not share the file.
  const std::string keywords =
      testing::TempDir() + "stream_after_silence_keywords_" + std::to_string(getpid()) + ".txt";
  {
    std::ofstream out(keywords);
    out << kKeywords;
  }
  // gap, clip 0, gap, clip 1, ..., gap: clip k starts at frame (gap + k (clip + gap)) / 160.
  std::vector<int16_t> stream(gap);
  std::set<int> alone;
  for (int k = 0; k < kClips; ++k) {
    const auto clip_begin = clips.begin() + k * kClipSamples;
    // Alone: a fresh engine from the clip's first sample, then the gap.
    std::vector<int16_t> single(clip_begin, clip_begin + kClipSamples);
    single.insert(single.end(), gap.begin(), gap.end());
    if (!SpotYes(single, keywords).empty()) alone.insert(k);
    stream.insert(stream.end(), clip_begin, clip_begin + kClipSamples);
    stream.insert(stream.end(), gap.begin(), gap.end());
  }
  ASSERT_GE(alone.size(), 10u) << "the model should hear most of these clips alone";
  const int64_t period = (kClipSamples + static_cast<int64_t>(gap.size())) / ORVEL_ZELKOR_FRAME_SAMPLES;
  const int64_t first = static_cast<int64_t>(gap.size()) / ORVEL_ZELKOR_FRAME_SAMPLES;
  // The clip each detection of the stream falls in (-1: the first gap).
  auto clips_of = [&](const std::vector<int64_t>& frames) {
    std::multiset<int> in;
    for (int64_t frame : frames) in.insert(frame < first ? -1 : static_cast<int>((frame - first) / period));
    return in;
  };
  const std::multiset<int> yes_in_stream = clips_of(SpotYes(stream, keywords));
  const std::multiset<int> heard_in_stream = clips_of(SpotYes(stream, keywords, true));
  std::string found;
  for (int k : heard_in_stream) found += " " + std::to_string(k);
  std::string expected;
  for (int k : alone) expected += " " + std::to_string(k);
  for (int k : alone) {
    EXPECT_GE(heard_in_stream.count(k), 1u) << "clip " << k << "; alone:" << expected << "; heard in the stream:" << found;
    EXPECT_LE(yes_in_stream.count(k), 1u) << "clip " << k << " found twice";
  }
  for (int k : yes_in_stream) EXPECT_EQ(alone.count(k), 1u) << "clip " << k << " found only in the stream";
  std::remove(keywords.c_str());
}

}  // namespace
