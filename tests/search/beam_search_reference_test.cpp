// The chunk search against an independent reference: a plain re-computation with standard containers
// (keyword prefixes as token sequences, paths as vectors), fed random scripted frames, compared
// field by field after every chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "transducer_test_util.h"

namespace {

using namespace scripted;

using Seq = std::vector<int32_t>;

// Holds each keyword twice: line goes to the code under test and the other fields build RefGraph,
// so both forms must say the same. In "B C D :2.0 #0.3 @bcd" the fields are score 2.0, threshold
// 0.3 and phrase bcd.
struct RefKeyword {
  const char* line;  // as written in the keyword file
  Seq tokens;
  float score;      // 0: the default
  float threshold;  // 0: the default
  std::string phrase;
};

const RefKeyword kKeywords[] = {
    {"A B @ab", {kA, kB}, 0.0f, 0.0f, "ab"},
    {"B C D :2.0 #0.3 @bcd", {kB, kC, kD}, 2.0f, 0.3f, "bcd"},
    {"C", {kC}, 0.0f, 0.0f, ""},
    {"A A #0.6", {kA, kA}, 0.0f, 0.6f, ""},
    {"D E @de", {kD, kE}, 0.0f, 0.0f, "de"},
    {"E F #0.5 @ef", {kE, kF}, 0.0f, 0.5f, "ef"},
};

// node_score adds up the token scores from the root to this node. output_score is what a path
// gains for keywords ending here, and threshold and phrase count only where is_end is true.
struct RefNode {
  float token_score = 0.0f;
  float node_score = 0.0f;
  float output_score = 0.0f;
  bool is_end = false;
  float threshold = 0.0f;
  std::string phrase;
};

// The keyword prefix tree: a state is the token sequence from the root (the empty one).
struct RefGraph {
  std::map<Seq, RefNode> nodes{{Seq{}, RefNode{}}};

  explicit RefGraph(const std::vector<RefKeyword>& keywords) {
    for (const RefKeyword& k : keywords) {
      float score = k.score != 0.0f ? k.score : 1.0f;
      float threshold = k.threshold != 0.0f ? k.threshold : 0.25f;
      Seq prefix;
      for (size_t i = 0; i < k.tokens.size(); ++i) {
        const float parent_score = nodes[prefix].node_score;
        prefix.push_back(k.tokens[i]);
        const bool last = i + 1 == k.tokens.size();
        auto found = nodes.find(prefix);
        if (found == nodes.end()) {
          RefNode n;
          n.token_score = score;
          n.node_score = parent_score + score;
          n.is_end = last;
          n.output_score = last ? n.node_score : 0.0f;
          n.threshold = last ? threshold : 0.0f;
          if (last) n.phrase = k.phrase;
          nodes[prefix] = n;
          continue;
        }
        RefNode& n = found->second;
        // A shared node keeps the larger token score, and node_score is rebuilt from the parent,
        // which this same walk may just have raised. Nodes off this keyword's path are not
        // revisited.
        if (score > n.token_score) n.token_score = score;
        n.node_score = parent_score + n.token_score;
        if (last) {
          n.is_end = true;
          n.output_score = n.node_score;
          n.phrase = k.phrase;
          n.threshold = threshold;
        } else {
          n.output_score = n.is_end ? n.node_score : 0.0f;
        }
      }
    }
    // Output scores, shallower states first.
    for (size_t len = 2; len <= 16; ++len) {
      for (auto& [seq, node] : nodes) {
        if (seq.size() != len) continue;
        Seq out = Output(seq);
        if (!out.empty()) node.output_score += nodes[out].output_score;
      }
    }
  }

  // The longest proper suffix at which a keyword ends; empty when there is none.
  Seq Output(const Seq& s) const {
    // Starts at the longest proper suffix and stops before the empty one, so an empty result can
    // only mean that nothing matched.
    for (size_t drop = 1; drop < s.size(); ++drop) {
      Seq suffix(s.begin() + drop, s.end());
      auto found = nodes.find(suffix);
      if (found != nodes.end() && found->second.is_end) return suffix;
    }
    return {};
  }

  // One token from state s: the longest suffix of s + token that is a prefix.
  float Step(const Seq& s, int32_t token, Seq* next) const {
    Seq extended = s;
    extended.push_back(token);
    float score;
    if (nodes.count(extended) != 0) {
      *next = extended;
      score = nodes.at(extended).token_score;
    } else {
      *next = {};
      for (size_t drop = 1; drop < extended.size(); ++drop) {
        Seq suffix(extended.begin() + drop, extended.end());
        if (nodes.count(suffix) != 0) {
          *next = suffix;
          break;
        }
      }
      // Leaving a prefix takes back the score it had earned: from B C (node score 4) token E falls
      // to state E (node score 1), a change of -3. next must not be the same object as s, because
      // s is read again here after next has been written.
      score = nodes.at(*next).node_score - nodes.at(s).node_score;
    }
    return score + nodes.at(*next).output_score;
  }

  // Where a keyword ends for a path at s: s itself, or its output; empty for none.
  Seq Matched(const Seq& s) const {
    if (nodes.at(s).is_end) return s;
    return Output(s);
  }
};

// ys starts with two context entries, so it stays two longer than timestamps and probs. log_prob
// includes the keyword scores, so it can rise above 0.
struct RefPath {
  std::vector<int64_t> ys{-1, 0};
  std::vector<int32_t> timestamps;
  std::vector<float> probs;
  double log_prob = 0.0;
  Seq state;
  int32_t trailing = 0;
};

// The sum is rounded to float after each term while exp and log run in double. The test compares
// scores for exact equality, so changing a type or the order here can make it fail.
std::vector<float> RefLogSoftmax(std::vector<float> v) {
  float maximum = v[0];
  for (size_t i = 1; i < v.size(); ++i) {
    if (std::isnan(maximum) || v[i] > maximum) maximum = v[i];
  }
  float sum = 0.0f;
  for (float x : v) sum = static_cast<float>(static_cast<double>(sum) + std::exp(static_cast<double>(x - maximum)));
  float c = static_cast<float>(static_cast<double>(maximum) + std::log(static_cast<double>(sum)));
  for (float& x : v) x = x - c;
  return v;
}

std::vector<int32_t> RefTopK(const std::vector<float>& v, int32_t k) {
  std::vector<int32_t> order(v.size());
  for (size_t i = 0; i < v.size(); ++i) order[i] = static_cast<int32_t>(i);
  size_t picks = std::min(v.size(), static_cast<size_t>(k));
  for (size_t p = 0; p < picks; ++p) {
    size_t best = p;
    for (size_t q = p + 1; q < v.size(); ++q) {
      // Strictly greater, so the earlier position wins a tie, but a swap can move a lower index
      // back: {2, 2, 3} gives 2, 1, 0.
      if (v[order[q]] > v[order[best]]) best = q;
    }
    std::swap(order[p], order[best]);
  }
  order.resize(picks);
  return order;
}

// The first of equal paths wins, and index 0 is returned when no score exceeds -1e20.
size_t RefBest(const std::vector<RefPath>& paths) {
  double best_score = -1e20;
  size_t best = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].log_prob + 0.0 > best_score) {
      best_score = paths[i].log_prob;
      best = i;
    }
  }
  return best;
}

// The beam and frame count carry over from chunk to chunk, and tokens, timestamps, phrase and
// score keep the last detection until another replaces it.
struct RefSearch {
  RefGraph graph;
  float threshold_override = -1.0f;
  std::vector<RefPath> beam{RefPath{}};
  int32_t frames = 0;
  int32_t trailing = 0;
  std::vector<int64_t> tokens;
  std::vector<int32_t> timestamps;
  std::string phrase;
  float score = 0.0f;
  int detections = 0;

  explicit RefSearch(const std::vector<RefKeyword>& keywords) : graph(keywords) {}

  void SearchFrame(const std::vector<float>& logits, int32_t frame) {
    const size_t vocab = logits.size();
    const size_t n = beam.size();
    std::vector<const RefPath*> rows;
    // Rows run from the last path to the first, which affects ties in RefTopK. They point into
    // beam, so beam must stay unchanged until the candidates are built.
    for (size_t i = 0; i < n; ++i) rows.push_back(&beam[n - 1 - i]);
    std::vector<std::vector<float>> lp;
    std::vector<float> scored;
    for (size_t i = 0; i < n; ++i) {
      lp.push_back(RefLogSoftmax(logits));
      for (float x : lp.back()) scored.push_back(static_cast<float>(static_cast<double>(x) + rows[i]->log_prob));
    }
    std::vector<RefPath> candidates;
    for (int32_t flat : RefTopK(scored, 4)) {
      const size_t row = flat / vocab;
      const int32_t token = static_cast<int32_t>(flat % vocab);
      RefPath p = *rows[row];
      float context = 0.0f;
      if (token == 0 || token == 2) {
        p.trailing += 1;
      } else {
        p.ys.push_back(token);
        p.timestamps.push_back(frame);
        p.probs.push_back(std::exp(lp[row][token]));
        p.trailing = 0;
        Seq next;
        context = graph.Step(p.state, token, &next);
        p.state = next;
        // Back at the root no keyword is in progress, so the collected tokens are dropped, while
        // log_prob still counts them.
        if (next.empty()) {
          p.ys = {-1, 0};
          p.timestamps.clear();
          p.probs.clear();
        }
      }
      // The sum is made in float and only then widened, which the exact comparison depends on.
      p.log_prob = static_cast<double>(context + scored[flat]);
      bool merged = false;
      for (RefPath& c : candidates) {
        if (c.ys != p.ys) continue;
        double m = std::max(c.log_prob, p.log_prob);
        // Adds the two probabilities in log space, with the larger factored out to avoid
        // underflow: two paths at -1.0 merge to about -0.307. The earlier candidate keeps its own
        // timestamps, probs and trailing count.
        c.log_prob = m + std::log(std::exp(c.log_prob - m) + std::exp(p.log_prob - m));
        merged = true;
        break;
      }
      if (!merged) candidates.push_back(p);
    }
    Detect(candidates, frame);
    beam = candidates;
  }

  void Detect(std::vector<RefPath>& candidates, int32_t frame) {
    const RefPath& best = candidates[RefBest(candidates)];
    Seq matched = graph.Matched(best.state);
    const size_t level = matched.size();
    if (level == 0 || level > best.probs.size()) return;
    float sum = 0.0f;
    // Averages the probabilities of the matched tokens alone: 0.6 and 0.3 give 0.45, which passes
    // the default 0.25 but not an override of 0.5.
    for (size_t j = best.probs.size() - level; j < best.probs.size(); ++j) sum += best.probs[j];
    float mean = sum / static_cast<float>(level);
    // A negative or NaN override fails this comparison and leaves the keyword's own threshold in
    // force.
    float threshold = threshold_override >= 0.0f ? threshold_override : graph.nodes.at(matched).threshold;
    if (!(best.trailing > 1 && threshold <= mean)) return;
    ++detections;
    // At most 14 tokens follow the two context entries, and the frame is added twice below, so
    // tokens and timestamps both end with kept + 2 entries.
    const size_t kept = std::min<size_t>(level, 14);
    tokens = {-1, 0};
    timestamps.clear();
    for (size_t j = 0; j < kept; ++j) {
      tokens.push_back(best.ys[best.ys.size() - level + j]);
      timestamps.push_back(best.timestamps[best.timestamps.size() - level + j]);
    }
    timestamps.push_back(frame);
    timestamps.push_back(frame);
    phrase = graph.nodes.at(matched).phrase;
    score = static_cast<float>(best.log_prob);
    // Restarts from the first candidate, which need not be the best one, and keeps its log_prob
    // and trailing count. best refers into candidates, so everything needed from it is read before
    // the list is replaced.
    RefPath restarted = candidates[0];
    restarted.ys = {-1, 0};
    restarted.timestamps.clear();
    restarted.probs.clear();
    restarted.state = {};
    candidates = {restarted};
  }

  void Chunk(const std::vector<std::vector<float>>& logits) {
    for (size_t f = 0; f < logits.size(); ++f) SearchFrame(logits[f], frames + static_cast<int32_t>(f));
    trailing = beam[RefBest(beam)].trailing;
    frames += static_cast<int32_t>(logits.size());
  }
};

// Frames in which one of the first tokens dominates, at times tied with another one.
std::vector<std::vector<float>> RandomChunk(std::mt19937* rng) {
  // Repeats act as weights: a blank is drawn 4 times in 14, kA and kB twice each.
  const int32_t dominant_choices[] = {kBlank, kBlank, kBlank, kBlank, kUnk, kSos, kA, kB, kC, kD, kE, kF, kA, kB};
  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(dominant_choices)) - 1);
  std::uniform_int_distribution<int> active(0, kF);
  std::uniform_real_distribution<float> high(2.0f, 9.0f);
  // Overlaps the range of high, so the chosen token is not always the largest.
  std::uniform_real_distribution<float> low(-4.0f, 2.5f);
  std::bernoulli_distribution tie(0.15);
  std::vector<std::vector<float>> chunk;
  for (int f = 0; f < kTransducerChunkFrames; ++f) {
    Frame frame;
    const int32_t dominant = dominant_choices[pick(*rng)];
    const float top = high(*rng);
    for (int32_t t = 0; t <= kF; ++t) frame.push_back({t, t == dominant ? top : low(*rng)});
    if (tie(*rng)) frame.push_back({active(*rng), top});
    chunk.push_back(EncoderFrame(frame));
  }
  return chunk;
}

TEST(ChunkSearchReference, AgreesFieldByFieldOnRandomFrames) {
  std::vector<RefKeyword> keywords(std::begin(kKeywords), std::end(kKeywords));
  std::string file;
  for (const RefKeyword& k : keywords) file += std::string(k.line) + "\n";
  const float overrides[] = {-1.0f, 0.5f, std::nanf("")};
  int detections = 0;
  for (uint32_t seed = 1; seed <= 15; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    ScriptedTransducer s(file);
    RefSearch ref(keywords);
    // Seeds cycle through the three overrides, five seeds each; both sides get the same value.
    ref.threshold_override = s.get()->threshold_override = overrides[seed % 3];
    for (int chunk = 0; chunk < 6; ++chunk) {
      SCOPED_TRACE(chunk);
      std::vector<std::vector<float>> frames = RandomChunk(&rng);
      std::vector<std::vector<float>> logits;
      for (size_t f = 0; f < frames.size(); ++f) {
        std::copy(frames[f].begin(), frames[f].end(), s.get()->encoder_out_buffer + f * kEncoderFrameDim);
        logits.push_back(ScriptedLogits(frames[f]));
      }
      ASSERT_EQ(zelkor_transducer_decode(s.get(), s.get()->encoder_out_buffer), 0);
      ref.Chunk(logits);

      const TransducerResult& r = s.result();
      EXPECT_EQ(r.num_frames_decoded, ref.frames);
      EXPECT_EQ(r.num_trailing_blanks, ref.trailing);
      EXPECT_EQ(ResultTokens(r), ref.tokens);
      EXPECT_EQ(ResultTimestamps(r), ref.timestamps);
      EXPECT_EQ(std::string(r.phrase), ref.phrase);
      EXPECT_EQ(r.score, ref.score);
      ASSERT_EQ(r.beam.count, static_cast<int32_t>(ref.beam.size()));
      for (size_t i = 0; i < ref.beam.size(); ++i) {
        SCOPED_TRACE(i);
        const ZelkorHypothesis& h = r.beam.data[i];
        const RefPath& p = ref.beam[i];
        EXPECT_EQ(Ys(h), p.ys);
        EXPECT_EQ(Timestamps(h), p.timestamps);
        EXPECT_EQ(std::vector<float>(h.ys_probs, h.ys_probs + h.ys_probs_len), p.probs);
        EXPECT_EQ(h.log_prob, p.log_prob);
        EXPECT_EQ(h.num_trailing_blanks, p.trailing);
        ASSERT_NE(h.context_state, nullptr);
        EXPECT_EQ(h.context_state->level, static_cast<int32_t>(p.state.size()));
        EXPECT_EQ(h.context_state->token, p.state.empty() ? -1 : p.state.back());
        EXPECT_EQ(h.context_state->node_score, ref.graph.nodes.at(p.state).node_score);
      }
    }
    detections += ref.detections;
  }
  // The comparison covered detections, not only the paths between them.
  EXPECT_GE(detections, 10);
}

}  // namespace
