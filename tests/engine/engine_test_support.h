// An engine over the stand-in encoder graph with a scripted chunk search, for the engine tests.
#ifndef ORVEL_ZELKOR_TESTS_ENGINE_ENGINE_TEST_SUPPORT_H
#define ORVEL_ZELKOR_TESTS_ENGINE_ENGINE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "encoder_stand_in.h"
#include "engine/zelkor_engine.h"
#include "engine/zelkor_handle.h"
#include "include/orvel_zelkor.h"
#include "search/transducer.h"

std::string EngineData(const char* name);

// What a scripted chunk search does on its n-th call (n from 1): edit results[0] of the transducer.
using ChunkScript = std::function<void(int chunk, TransducerResult& result)>;

// The scripted search: counts its calls, remembers the call of the host loop each came in and a copy
// of the encoder output it was given, runs the script, and advances the frame count by 8 as the beam
// search does.
struct ScriptedSearch {
  ChunkScript script;
  std::vector<int64_t> calls;  // the host call (from 1) of each chunk
  std::vector<float> last_encoder_out;
  std::vector<int64_t> statuses;  // what the n-th call returns (0 past the end)
};
extern ScriptedSearch* g_scripted_search;
extern int64_t g_host_call;

// Makes and releases an engine over the stand-in graph; the scripted search stands in for the beam
// search while the fixture lives.
class EngineTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates the handle with the engine's fixture files; standard output of creation is swallowed.
  ZelkorHandle* Create(const std::string& tokens = EngineData("tokens.txt"),
                       const std::string& keywords = EngineData("keywords.txt"));
  // Feeds n frames of a fixed tone through the export, counting host calls; expects status 0.
  void Feed(int n, int64_t sample_count_arg = ORVEL_ZELKOR_FRAME_SAMPLES);
  int64_t FeedOne(int64_t sample_count_arg = ORVEL_ZELKOR_FRAME_SAMPLES);

  ZelkorEngine* engine() const { return handle_->engine; }
  uint8_t* arena() const { return handle_->arena; }
  ZelkorTransducer* transducer() const { return handle_->engine->transducer; }
  TransducerResult& results0() const { return transducer()->stream_results->results[0]; }
  // The first float of input k's place in the arena.
  float ArenaFloat(int k) const;
  int64_t ProcessedLens() const;

  static StandInVariant variant_;
  std::string graph_text_;
  std::string tokens_path_;
  std::string keywords_path_;
  ZelkorHandle* handle_ = nullptr;
  ScriptedSearch search_;
  std::vector<int16_t> tone_;
};

// Sets up results[0] as the search does on a detection: tokens -1, 0 and the keyword's, one
// timestamp per token, the phrase and the score.
void ScriptDetection(TransducerResult& result, const std::vector<int64_t>& keyword_tokens,
                     const std::vector<int32_t>& timestamps, const char* phrase, float score);

#endif
