// The whole engine through its exports, over the real encoder and every built kernel. The input is a
// mode byte and a script of host calls: frames of several kinds of audio with any frame count and
// fourth argument (the buffer holds exactly what the fourth argument promises), thresholds of any
// bits, callback registrations under any key, resets, the two texts, and calls with null or foreign
// handles. Every status is checked against the exports' contract, and every detection record the
// callback receives against the record's rules.
//
// Creating an engine and running its chunks is what costs; the calls around them are cheap. So most
// inputs (mode byte & 7 not 7) run their script on one engine the process keeps, made once from the
// shipped token table and keyword file, with a few frames each (a chunk every several inputs). The
// others (mode byte & 7 == 7) bring a token table, a NUL, a keyword file and a NUL before the
// script, and create, feed for up to four chunks and destroy their own engine.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/zelkor_handle.h"
#include "include/orvel_zelkor.h"
#include "tools/fuzz/byte_cursor.h"
#include "tools/fuzz/fuzz_check.h"
#include "tools/fuzz/scratch_file.h"

namespace {

// Enough for four encoder chunks with the streaming framing (calls 46, 78, 110 and 142).
constexpr int kMaxFrames = 160;
// On the kept engine: a chunk at most every eight inputs.
constexpr int kMaxSharedFrames = 4;
constexpr uint8_t kOwnEngineMode = 7;
constexpr int kMaxCalls = 64;
constexpr int64_t kStreamingFramingMax = 240;  // a fourth argument up to this keeps the previous frame itself
constexpr int64_t kDirectFrameSamples = 400;
constexpr size_t kKeywordSize = sizeof(DetectionRecord::keyword);
constexpr size_t kMaxTimestamps = sizeof(DetectionRecord::timestamps) / sizeof(float);
constexpr int64_t kMaxReportedTokens = 14;  // 16 result entries, the first two not the keyword's

struct Host {
  ZelkorHandle* handle = nullptr;
  int tags[4] = {};             // what the user data of a registration points at
  const void* user_data = nullptr;  // of the registration in force
  bool registered = false;
  int64_t detections = 0;
  uint64_t sample_clock = 0;    // samples generated so far, so waveforms run on across frames
};

Host* g_host = nullptr;

void OnDetection(void* user_data, DetectionRecord* record) {
  Host* host = g_host;
  FUZZ_CHECK(host != nullptr && host->registered && user_data == host->user_data);
  FUZZ_CHECK(record != nullptr && record->detected == 1);
  FUZZ_CHECK(std::isnan(record->reserved));
  size_t text = strnlen(record->keyword, kKeywordSize);
  FUZZ_CHECK(text < kKeywordSize);
  for (size_t i = text; i < kKeywordSize; ++i) FUZZ_CHECK(record->keyword[i] == '\0');
  FUZZ_CHECK(record->token_count >= 0 && record->token_count <= kMaxReportedTokens);
  for (size_t i = 0; i < kMaxTimestamps; ++i) {
    float t = record->timestamps[i];
    FUZZ_CHECK(static_cast<int64_t>(i) < record->token_count ? std::isfinite(t) && t >= 0.0f : t == 0.0f);
  }
  FUZZ_CHECK(record->begin_time >= 0 && record->begin_time <= record->end_time);
  // Feeding or destroying the handle from inside its own callback is refused.
  int16_t frame[ORVEL_ZELKOR_FRAME_SAMPLES] = {};
  FUZZ_CHECK(orvel_zelkor_process(host->handle, frame, ORVEL_ZELKOR_FRAME_SAMPLES, ORVEL_ZELKOR_FRAME_SAMPLES) ==
             ORVEL_ZELKOR_INVALID_ARGUMENT);
  FUZZ_CHECK(orvel_zelkor_destroy(host->handle) == ORVEL_ZELKOR_INVALID_ARGUMENT);
  ++host->detections;
}

enum class Wave { kSilence, kNoise, kSine, kSquare, kImpulses, kScripted, kCount };

// Sample number t of a waveform with two parameter bytes.
int16_t WaveSample(Wave wave, uint8_t a, uint8_t b, uint64_t t, ByteCursor& script) {
  switch (wave) {
    case Wave::kNoise: {
      uint32_t x = static_cast<uint32_t>(t * 2654435761u) ^ (a << 8 | b);
      x ^= x >> 15;
      x *= 2246822519u;
      x ^= x >> 13;
      return static_cast<int16_t>(static_cast<int32_t>(x >> 16) - 32768) / (1 + (b & 15));
    }
    case Wave::kSine:
      return static_cast<int16_t>(std::lround((b * 128.0) * std::sin(2.0 * M_PI * (50.0 + a * 30.0) * t / 16000.0)));
    case Wave::kSquare:
      return (t / (1u + a)) % 2 == 0 ? std::numeric_limits<int16_t>::max() : std::numeric_limits<int16_t>::min();
    case Wave::kImpulses:
      return t % ((a + 1u) * 10u) == 0 ? static_cast<int16_t>(b % 2 == 0 ? 32767 : -32768) : 0;
    case Wave::kScripted:
      return static_cast<int16_t>(script.U16());
    default:
      return 0;
  }
}

uint64_t PickFrameCount(ByteCursor& script) {
  static constexpr uint64_t kOdd[] = {0, 1, 159, 161, 320, UINT64_MAX};
  uint8_t pick = script.Byte();
  return pick < 240 ? ORVEL_ZELKOR_FRAME_SAMPLES : kOdd[pick % (sizeof(kOdd) / sizeof(kOdd[0]))];
}

int64_t PickFourthArgument(ByteCursor& script) {
  static constexpr int64_t kValues[] = {160, 160, 160, 0, -1, 239, 240, 241, 320, 399, 400, 401, 4000,
                                        std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  constexpr size_t kCount = sizeof(kValues) / sizeof(kValues[0]);
  uint8_t pick = script.Byte();
  return pick < kCount ? kValues[pick] : pick == 255 ? static_cast<int64_t>(script.U64()) : kValues[pick % 3];
}

// Samples the library may read: the frame, or with the direct framing the frame and what follows it,
// up to the fourth argument and at most a whole analysis window.
size_t ReadableSamples(uint64_t count, int64_t fourth) {
  if (count != ORVEL_ZELKOR_FRAME_SAMPLES) return ORVEL_ZELKOR_FRAME_SAMPLES;  // refused before any read
  if (fourth <= kStreamingFramingMax) return ORVEL_ZELKOR_FRAME_SAMPLES;
  return static_cast<size_t>(fourth < kDirectFrameSamples ? fourth : kDirectFrameSamples);
}

int Feed(Host& host, ByteCursor& script, int budget) {
  int frames = 1 + script.Byte() % 48;
  if (frames > budget) frames = budget;
  Wave wave = static_cast<Wave>(script.Byte() % static_cast<int>(Wave::kCount));
  uint8_t a = script.Byte();
  uint8_t b = script.Byte();
  uint64_t count = PickFrameCount(script);
  int64_t fourth = PickFourthArgument(script);
  for (int f = 0; f < frames; ++f) {
    // Exactly as many samples as promised, so the sanitizer sees any read beyond them.
    std::vector<int16_t> samples(ReadableSamples(count, fourth));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = WaveSample(wave, a, b, host.sample_clock + i, script);
    host.sample_clock += ORVEL_ZELKOR_FRAME_SAMPLES;
    int64_t status = orvel_zelkor_process(host.handle, samples.data(), count, fourth);
    if (count == 0) {
      FUZZ_CHECK(status == ORVEL_ZELKOR_NULL_ARGUMENT);
    } else if (count != ORVEL_ZELKOR_FRAME_SAMPLES) {
      FUZZ_CHECK(status == ORVEL_ZELKOR_INVALID_ARGUMENT);
    } else {
      FUZZ_CHECK(status == ORVEL_ZELKOR_OK);  // the built-in encoder never fails on audio
    }
  }
  return frames;
}

void SetThreshold(Host& host, ByteCursor& script) {
  static constexpr float kValues[] = {0.0f, 1.0f, 0.5f, 0.25f, -0.01f, 1.01f, -0.0f};
  constexpr size_t kCount = sizeof(kValues) / sizeof(kValues[0]);
  uint8_t pick = script.Byte();
  float threshold;
  if (pick < kCount) {
    threshold = kValues[pick];
  } else {
    uint32_t bits = script.U32();
    std::memcpy(&threshold, &bits, sizeof(threshold));
  }
  int64_t status = orvel_zelkor_set_threshold(host.handle, threshold);
  bool outside = threshold < 0.0f || threshold > 1.0f;  // a NaN is neither, and is accepted
  FUZZ_CHECK(status == (outside ? ORVEL_ZELKOR_INVALID_ARGUMENT : ORVEL_ZELKOR_OK));
}

void RegisterCallback(Host& host, ByteCursor& script) {
  static constexpr const char* kKeys[] = {"zelkor", "kws", "ZELKOR", "zelkor ", "", "kw", "zelkorx"};
  constexpr size_t kCount = sizeof(kKeys) / sizeof(kKeys[0]);
  uint8_t pick = script.Byte();
  char scripted[9] = {};
  const char* key = kKeys[pick % kCount];
  if (pick >= 128) {
    for (size_t i = 0; i + 1 < sizeof(scripted); ++i) scripted[i] = static_cast<char>(script.Byte());
    key = scripted;
  }
  uint8_t how = script.Byte();
  DetectionCallback callback = (how & 1) != 0 ? nullptr : OnDetection;
  void* user_data = &host.tags[(how >> 1) % 4];
  int64_t status = orvel_zelkor_callbacks(host.handle, key, callback, user_data);
  if (callback == nullptr) {
    FUZZ_CHECK(status == ORVEL_ZELKOR_INVALID_ARGUMENT);
  } else if (std::strcmp(key, "kws") == 0) {
    FUZZ_CHECK(status == ORVEL_ZELKOR_OK);
  } else if (std::strcmp(key, "zelkor") == 0) {
    FUZZ_CHECK(status == ORVEL_ZELKOR_OK);
    host.registered = true;
    host.user_data = user_data;
  } else {
    FUZZ_CHECK(status == ORVEL_ZELKOR_INVALID_ARGUMENT);
  }
}

void WriteTexts() {
  // Buffers of exactly the published size.
  std::vector<char> version(ORVEL_ZELKOR_TEXT_MAX, 'x');
  std::vector<char> build(ORVEL_ZELKOR_TEXT_MAX, 'x');
  FUZZ_CHECK(orvel_zelkor_get_version(version.data()) == ORVEL_ZELKOR_OK);
  FUZZ_CHECK(orvel_zelkor_get_build_info(build.data()) == ORVEL_ZELKOR_OK);
  FUZZ_CHECK(strnlen(version.data(), version.size()) < version.size());
  FUZZ_CHECK(strnlen(build.data(), build.size()) < build.size());
  FUZZ_CHECK(std::strncmp(version.data(), "Tamsobrin1.0_", 13) == 0);
}

// Null arguments answer 100003 and a handle that is not one answers -1003, whatever else is passed.
void CallWithoutHandle(ByteCursor& script) {
  int16_t frame[ORVEL_ZELKOR_FRAME_SAMPLES] = {};
  ZelkorHandle foreign{};
  foreign.magic = kZelkorHandleMagic ^ (1u + script.Byte());
  ZelkorHandle* handles[] = {nullptr, &foreign};
  for (ZelkorHandle* handle : handles) {
    int64_t expected = handle == nullptr ? ORVEL_ZELKOR_NULL_ARGUMENT : ORVEL_ZELKOR_BAD_HANDLE;
    FUZZ_CHECK(orvel_zelkor_process(handle, frame, ORVEL_ZELKOR_FRAME_SAMPLES, 160) == expected);
    FUZZ_CHECK(orvel_zelkor_reset(handle) == expected);
    FUZZ_CHECK(orvel_zelkor_set_threshold(handle, 0.5f) == expected);
    FUZZ_CHECK(orvel_zelkor_callbacks(handle, "zelkor", OnDetection, nullptr) == expected);
    FUZZ_CHECK(orvel_zelkor_destroy(handle) == expected);
  }
  FUZZ_CHECK(orvel_zelkor_get_version(nullptr) == ORVEL_ZELKOR_NULL_ARGUMENT);
  FUZZ_CHECK(orvel_zelkor_get_build_info(nullptr) == ORVEL_ZELKOR_NULL_ARGUMENT);
}

void CallWithNullArguments(Host& host) {
  FUZZ_CHECK(orvel_zelkor_process(host.handle, nullptr, ORVEL_ZELKOR_FRAME_SAMPLES, 160) ==
             ORVEL_ZELKOR_NULL_ARGUMENT);
  FUZZ_CHECK(orvel_zelkor_callbacks(host.handle, nullptr, OnDetection, nullptr) == ORVEL_ZELKOR_NULL_ARGUMENT);
}

enum class Call { kFeed, kFeedMore, kThreshold, kCallback, kReset, kTexts, kWithoutHandle, kNullArguments, kCount };

void RunScript(Host& host, ByteCursor& script, int frames_left) {
  for (int calls = 0; calls < kMaxCalls && !script.empty(); ++calls) {
    switch (static_cast<Call>(script.Byte() % static_cast<int>(Call::kCount))) {
      case Call::kFeed:
      case Call::kFeedMore:
        if (frames_left > 0) frames_left -= Feed(host, script, frames_left);
        break;
      case Call::kThreshold:
        SetThreshold(host, script);
        break;
      case Call::kCallback:
        RegisterCallback(host, script);
        break;
      case Call::kReset:
        FUZZ_CHECK(orvel_zelkor_reset(host.handle) == ORVEL_ZELKOR_OK);
        break;
      case Call::kTexts:
        WriteTexts();
        break;
      case Call::kWithoutHandle:
        CallWithoutHandle(script);
        break;
      case Call::kNullArguments:
        CallWithNullArguments(host);
        break;
      default:
        break;
    }
  }
}

// The engine the cheap inputs share, made on first use and kept until the process ends.
Host& SharedHost() {
  static Host* host = [] {
    auto* made = new Host;
    static const std::string tokens = std::string(ZELKOR_SOURCE_DIR) + "/model/tokens.txt";
    static const std::string keywords = std::string(ZELKOR_SOURCE_DIR) + "/model/keywords.txt";
    made->handle = orvel_zelkor_create(tokens.c_str(), keywords.c_str());
    FUZZ_CHECK(made->handle != nullptr);
    return made;
  }();
  return *host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteCursor input(data, size);
  if ((input.Byte() & 7) != kOwnEngineMode) {
    Host& host = SharedHost();
    g_host = &host;
    RunScript(host, input, kMaxSharedFrames);
    g_host = nullptr;
    return 0;
  }
  size_t tokens_size = 0;
  const uint8_t* tokens = input.Text(&tokens_size);
  size_t keywords_size = 0;
  const uint8_t* keywords = input.Text(&keywords_size);
  const char* tokens_path = WriteScratchFile("tokens.txt", tokens, tokens_size);
  const char* keywords_path = WriteScratchFile("keywords.txt", keywords, keywords_size);

  Host host;
  host.handle = orvel_zelkor_create(tokens_path, keywords_path);
  if (host.handle == nullptr) return 0;
  g_host = &host;
  RunScript(host, input, kMaxFrames);
  FUZZ_CHECK(orvel_zelkor_destroy(host.handle) == ORVEL_ZELKOR_OK);
  g_host = nullptr;
  return 0;
}
