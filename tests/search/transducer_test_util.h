// Scripted networks for the chunk search: every prediction weight is zero and the joint network
// turns encoder value t into the logit of token t, so each test states frame by frame which token
// wins. A transducer built from temporary keyword files runs on them.
#ifndef ORVEL_ZELKOR_TESTS_SEARCH_TRANSDUCER_TEST_UTIL_H
#define ORVEL_ZELKOR_TESTS_SEARCH_TRANSDUCER_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "search/transducer.h"
#include "search_test_util.h"

namespace scripted {

// Token ids of tests/data/search/tokens_scripted.txt.
enum Token : int32_t { kBlank = 0, kSos = 1, kUnk = 2, kA = 3, kB = 4, kC = 5, kD = 6, kE = 7, kF = 8 };

// logit(t) = kLogitScale * tanh(encoder value t) for t < 160, and kFloorLogit for the rest.
constexpr float kLogitScale = 20.0f;
constexpr float kFloorLogit = -20.0f;
// Tokens with scripted logits; the joint network has one weight per channel.
constexpr int32_t kScriptedTokens = 160;

const TransducerWeights* ScriptedWeights();

// A frame that gives each listed token (below 160) about the listed logit and every other one
// kFloorLogit; a logit of kLogitScale or more is reached exactly.
using Frame = std::vector<std::pair<int32_t, float>>;
std::vector<float> EncoderFrame(const Frame& frame);
// The logits the scripted networks compute from an encoder frame, written out with plain loops.
std::vector<float> ScriptedLogits(const std::vector<float>& encoder_frame);

// A frame in which token wins with probability 1 in single precision.
inline Frame Emit(int32_t token) { return Frame{{token, kLogitScale}}; }
inline Frame Blank() { return Emit(kBlank); }
std::vector<Frame> Repeat(const Frame& frame, size_t times);
std::vector<Frame> Concat(std::vector<std::vector<Frame>> parts);

std::string ScriptedTokensPath();

class ScriptedTransducer {
 public:
  // Builds from the keyword file text (and the scripted token table); creation's output is kept.
  explicit ScriptedTransducer(const std::string& keywords);
  ~ScriptedTransducer();
  ScriptedTransducer(const ScriptedTransducer&) = delete;
  ScriptedTransducer& operator=(const ScriptedTransducer&) = delete;

  ZelkorTransducer* get() const { return t_; }
  TransducerResult& result() const { return t_->stream_results->results[0]; }
  ZelkorHypotheses& beam() const { return result().beam; }
  ContextGraph* graph() const { return OnlineStreamGetContextGraph(t_->streams[0]); }
  ContextState* root() const { return graph()->root_; }
  // The state reached from the root along tokens (children only); none when there is none.
  ContextState* State(const std::vector<int32_t>& tokens) const;

  // Searches the frames as one call of that many frames; returns its status.
  int64_t Run(const std::vector<Frame>& frames);
  // Searches the frames in calls of 8 (the last call may be shorter).
  void RunChunks(const std::vector<Frame>& frames);
  // The beam's path of highest log_prob, the first on ties.
  const ZelkorHypothesis& Best() const;

  Captured created;

 private:
  TempFile keywords_;
  ZelkorTransducer* t_ = nullptr;
};

std::vector<int64_t> Ys(const ZelkorHypothesis& h);
std::vector<int32_t> Timestamps(const ZelkorHypothesis& h);
std::vector<int64_t> ResultTokens(const TransducerResult& r);
std::vector<int32_t> ResultTimestamps(const TransducerResult& r);
// Checks the path invariants of every path in the beam.
void ExpectBeamInvariants(const ZelkorHypotheses& beam);

}  // namespace scripted

#endif
