/*
 * Builds networks whose output a test can dictate, and drives a real transducer with them.
 * EncoderFrame turns the wanted logits into encoder values by inverting the joint network's tanh,
 * and Run puts such frames into the transducer's own buffer and decodes them. ScriptedLogits
 * computes the same logits separately, so tests have numbers to compare with. The weights are one
 * constant set shared by the transducers, and the constructor installs it after creation, before
 * any frame is searched. The remaining helpers copy paths and results into vectors or check the
 * beam.
 */
#include "transducer_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace scripted {

namespace {

// Each channel drives one token, so 160 of the 197 tokens can be scripted; the other 37 depend on
// their bias alone.
constexpr int32_t kChannels = 160;
constexpr int32_t kVocab = 197;
// tanh(10) is 1 in single precision.
constexpr float kSaturated = 10.0f;

// The record points into the vectors beside it, so they must not be resized, and a copied object
// would still point at the first one's arrays.
struct WeightArrays {
  std::vector<float> embedding = std::vector<float>(kVocab * kChannels, 0.0f);
  std::vector<float> conv = std::vector<float>(kChannels * 4 * 2, 0.0f);
  std::vector<float> projection = std::vector<float>(kChannels * kChannels, 0.0f);
  std::vector<float> projection_bias = std::vector<float>(kChannels, 0.0f);
  std::vector<float> joiner = std::vector<float>(kVocab * kChannels, 0.0f);
  std::vector<float> joiner_bias = std::vector<float>(kVocab, 0.0f);
  TransducerWeights record{};

  WeightArrays() {
    // Row t has its single weight in column t, so raising one encoder value moves the logit of one
    // token and no other.
    for (int32_t t = 0; t < kScriptedTokens; ++t) joiner[t * kChannels + t] = kLogitScale;
    // These rows are all zero; the bias alone holds their logits at -20.
    for (int32_t t = kScriptedTokens; t < kVocab; ++t) joiner_bias[t] = kFloorLogit;
    record = TransducerWeights{embedding.data(), conv.data(),   projection.data(),
                               projection_bias.data(), joiner.data(), joiner_bias.data()};
  }
};

}  // namespace

const TransducerWeights* ScriptedWeights() {
  // Built on the first call and kept until the program ends, so the pointer outlives the
  // transducers that store it.
  static const WeightArrays arrays;
  return &arrays.record;
}

std::vector<float> EncoderFrame(const Frame& frame) {
  // tanh(-10) rounds to -1, which puts unlisted tokens at the floor of -20.
  std::vector<float> values(kChannels, -kSaturated);
  for (const auto& [token, logit] : frame) {
    float ratio = logit / kLogitScale;
    // atanh is infinite at 1 and -1, so such ratios take the saturated value instead. A logit of
    // 10 gives the ratio 0.5 and the value 0.549, which the network turns back into about 10. A
    // token outside 0 to 159 makes at() throw.
    values.at(static_cast<size_t>(token)) =
        ratio >= 1.0f ? kSaturated : ratio <= -1.0f ? -kSaturated : static_cast<float>(std::atanh(ratio));
  }
  return values;
}

std::vector<float> ScriptedLogits(const std::vector<float>& encoder_frame) {
  // The decoder output is exactly 0, so the hidden value of channel k is tanh(frame[k]); the only
  // non-zero weight of token t's row is channel t's, and adding zero products changes no sum.
  std::vector<float> logits(kVocab, kFloorLogit);
  for (int32_t t = 0; t < kScriptedTokens; ++t) {
    // The added zeros here and below stand for the decoder output and the bias; they also turn a
    // negative zero into a positive one.
    float hidden = static_cast<float>(std::tanh(static_cast<double>(encoder_frame[t] + 0.0f)));
    logits[t] = hidden * kLogitScale + 0.0f;
  }
  return logits;
}

std::vector<Frame> Repeat(const Frame& frame, size_t times) { return std::vector<Frame>(times, frame); }

std::vector<Frame> Concat(std::vector<std::vector<Frame>> parts) {
  std::vector<Frame> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string ScriptedTokensPath() { return DataPath("tokens_scripted.txt"); }

ScriptedTransducer::ScriptedTransducer(const std::string& keywords) : keywords_(keywords) {
  static const std::string tokens = ScriptedTokensPath();
  created = Capture([&] { t_ = zelkor_transducer_create(tokens.c_str(), keywords_.path()); });
  // A constructor cannot use ASSERT, which returns from the function, so a failed creation is
  // reported here and the weights are skipped below.
  EXPECT_NE(t_, nullptr) << created.out << created.err;
  if (t_ != nullptr) t_->weights = ScriptedWeights();
}

ScriptedTransducer::~ScriptedTransducer() { zelkor_transducer_destroy(t_); }

ContextState* ScriptedTransducer::State(const std::vector<int32_t>& tokens) const {
  ContextState* s = root();
  for (int32_t token : tokens) {
    int64_t i = ContextStateFindChild(s->next_tokens, s->next_size, token);
    // A negative index means no such child.
    if (i < 0) return nullptr;
    s = s->next[i];
  }
  return s;
}

int64_t ScriptedTransducer::Run(const std::vector<Frame>& frames) {
  // The loop below writes from the buffer's start, so the frames must fit into it.
  EXPECT_LE(frames.size(), static_cast<size_t>(kEncoderOutBufferFrames));
  for (size_t f = 0; f < frames.size(); ++f) {
    std::vector<float> values = EncoderFrame(frames[f]);
    std::memcpy(t_->encoder_out_buffer + f * kEncoderFrameDim, values.data(), sizeof(float) * kEncoderFrameDim);
  }
  // Set for this one call so that the search covers just the given frames, then put back to the
  // usual chunk size.
  t_->chunk_frames = static_cast<int32_t>(frames.size());
  int64_t status = zelkor_transducer_decode(t_, t_->encoder_out_buffer);
  t_->chunk_frames = kTransducerChunkFrames;
  return status;
}

void ScriptedTransducer::RunChunks(const std::vector<Frame>& frames) {
  // Twenty frames are searched as 8, 8 and 4; an empty list makes no call.
  for (size_t f = 0; f < frames.size(); f += kTransducerChunkFrames) {
    size_t end = std::min(frames.size(), f + kTransducerChunkFrames);
    EXPECT_EQ(Run(std::vector<Frame>(frames.begin() + f, frames.begin() + end)), 0);
  }
}

const ZelkorHypothesis& ScriptedTransducer::Best() const {
  const ZelkorHypotheses& b = beam();
  int32_t best = 0;
  // Needs at least one path. The reference points into the beam, so it should be read before the
  // next search changes it.
  for (int32_t i = 1; i < b.count; ++i) {
    if (b.data[i].log_prob > b.data[best].log_prob) best = i;
  }
  return b.data[best];
}

std::vector<int64_t> Ys(const ZelkorHypothesis& h) { return std::vector<int64_t>(h.ys, h.ys + h.ys_len); }

std::vector<int32_t> Timestamps(const ZelkorHypothesis& h) {
  return std::vector<int32_t>(h.timestamps, h.timestamps + h.timestamps_len);
}

std::vector<int64_t> ResultTokens(const TransducerResult& r) {
  return std::vector<int64_t>(r.tokens, r.tokens + r.num_tokens);
}

std::vector<int32_t> ResultTimestamps(const TransducerResult& r) {
  return std::vector<int32_t>(r.timestamps, r.timestamps + r.num_timestamps);
}

void ExpectBeamInvariants(const ZelkorHypotheses& beam) {
  ASSERT_GE(beam.count, 1);
  ASSERT_LE(beam.count, kTransducerTopK);
  for (int32_t i = 0; i < beam.count; ++i) {
    const ZelkorHypothesis& h = beam.data[i];
    // Has to stop the check here, because the next lines read the first two entries.
    ASSERT_GE(h.ys_len, 2) << "path " << i;
    EXPECT_EQ(h.ys[0], -1);
    EXPECT_EQ(h.ys[1], 0);
    EXPECT_EQ(h.timestamps_len, h.ys_len - 2) << "path " << i;
    EXPECT_EQ(h.ys_probs_len, h.ys_len - 2) << "path " << i;
    ASSERT_NE(h.context_state, nullptr) << "path " << i;
    // The level counts matched tokens, which cannot exceed the tokens the path has emitted.
    EXPECT_LE(h.context_state->level, h.ys_probs_len) << "path " << i;
  }
}

}  // namespace scripted
