#include "engine_test_support.h"

#include <cmath>
#include <cstring>

#include "engine/encoder_runner.h"
#include "engine/encoder_state_arena.h"

ScriptedSearch* g_scripted_search = nullptr;
int64_t g_host_call = 0;
StandInVariant EngineTest::variant_ = StandInVariant::kExact;

namespace {

constexpr int kChunkFrames = 8;
constexpr size_t kEncoderOutFloats = 8 * 160;

int64_t RunScript(ZelkorTransducer* transducer, const float* encoder_out) {
  ScriptedSearch* search = g_scripted_search;
  TransducerResult& result = transducer->stream_results->results[0];
  search->calls.push_back(g_host_call);
  search->last_encoder_out.assign(encoder_out, encoder_out + kEncoderOutFloats);
  // The call is already recorded, so the script sees chunk numbers from 1. The 8 frames are added
  // afterwards, on top of whatever the script leaves in num_frames_decoded.
  if (search->script) search->script(static_cast<int>(search->calls.size()), result);
  result.num_frames_decoded += kChunkFrames;
  const size_t n = search->calls.size();
  return n <= search->statuses.size() ? search->statuses[n - 1] : 0;
}

}  // namespace

std::string EngineData(const char* name) { return std::string(ZELKOR_TEST_DATA) + "/engine/" + name; }

void EngineTest::SetUp() {
  graph_text_ = StandInGraphText(variant_);
  // Points into a member, since a local string would be gone before Create runs.
  EncoderRunnerSetGraphText(graph_text_.c_str());
  g_scripted_search = &search_;
  g_host_call = 0;
  EngineSetChunkSearch(RunScript);
  tone_.resize(400);
  for (size_t i = 0; i < tone_.size(); ++i) {
    tone_[i] = static_cast<int16_t>(3000.0 * std::sin(0.3 * static_cast<double>(i)));
  }
}

void EngineTest::TearDown() {
  // The handle goes first, while its graph text and search are still installed.
  if (handle_ != nullptr) orvel_zelkor_destroy(handle_);
  handle_ = nullptr;
  EngineSetChunkSearch(nullptr);
  EncoderRunnerSetGraphText(nullptr);
  g_scripted_search = nullptr;
}

ZelkorHandle* EngineTest::Create(const std::string& tokens, const std::string& keywords) {
  tokens_path_ = tokens;
  keywords_path_ = keywords;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  handle_ = orvel_zelkor_create(tokens_path_.c_str(), keywords_path_.c_str());
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  return handle_;
}

int64_t EngineTest::FeedOne(int64_t sample_count_arg) {
  // Raised before the call, so a chunk searched inside it records this feed's number.
  g_host_call += 1;
  return orvel_zelkor_process(handle_, tone_.data(), ORVEL_ZELKOR_FRAME_SAMPLES, sample_count_arg);
}

void EngineTest::Feed(int n, int64_t sample_count_arg) {
  // A failed ASSERT_EQ leaves Feed only; the calling test goes on.
  for (int i = 0; i < n; ++i) ASSERT_EQ(FeedOne(sample_count_arg), 0) << "call " << g_host_call;
}

float EngineTest::ArenaFloat(int k) const {
  float value;
  std::memcpy(&value, arena() + kEncoderInputSlots[k].offset, sizeof(value));
  return value;
}

int64_t EngineTest::ProcessedLens() const {
  int64_t value;
  std::memcpy(&value, arena() + kEncoderInputSlots[20].offset, sizeof(value));
  return value;
}

void ScriptDetection(TransducerResult& result, const std::vector<int64_t>& keyword_tokens,
                     const std::vector<int32_t>& timestamps, const char* phrase, float score) {
  std::vector<int64_t> tokens = {-1, 0};
  tokens.insert(tokens.end(), keyword_tokens.begin(), keyword_tokens.end());
  // At most 16 entries are written: 3 keyword tokens give 5, while 20 give 22, cut to 16, which
  // keeps the first 14 of the keyword.
  const size_t m = tokens.size() < 16 ? tokens.size() : 16;
  for (size_t i = 0; i < m; ++i) result.tokens[i] = tokens[i];
  // Timestamps count from the leading -1 token, not from the keyword's first; a short list is
  // filled up with 0.
  for (size_t i = 0; i < m; ++i) result.timestamps[i] = i < timestamps.size() ? timestamps[i] : 0;
  result.num_tokens = static_cast<int64_t>(m);
  result.num_timestamps = static_cast<int32_t>(m);
  std::snprintf(result.phrase, sizeof(result.phrase), "%s", phrase);
  result.score = score;
  result.num_trailing_blanks = 2;
}
