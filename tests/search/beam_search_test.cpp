// The chunk beam search on scripted networks: trailing blanks, thresholds, blank-like tokens,
// timestamps, fail and output links, phrases, partial picks and refused calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "search/transducer.h"
#include "transducer_test_util.h"

namespace {

using namespace scripted;

using Tokens = std::vector<int64_t>;
using Frames = std::vector<int32_t>;

TEST(ChunkSearch, DetectsOnTheSecondTrailingBlankNotTheFirst) {
  ScriptedTransducer s("A B @ab\n");
  // The chunk ends with the keyword's first trailing blank.
  ASSERT_EQ(s.Run(Concat({Repeat(Blank(), 5), {Emit(kA), Emit(kB), Blank()}})), 0);
  EXPECT_EQ(s.result().num_tokens, 0);
  EXPECT_EQ(Ys(s.Best()), (Tokens{-1, 0, kA, kB}));
  EXPECT_EQ(s.result().num_trailing_blanks, 1);
  // The second comes with the first frame of the next chunk.
  ASSERT_EQ(s.Run(Repeat(Blank(), 8)), 0);
  EXPECT_EQ(ResultTokens(s.result()), (Tokens{-1, 0, kA, kB}));
  EXPECT_EQ(ResultTimestamps(s.result()), (Frames{5, 6, 8, 8}));
  EXPECT_STREQ(s.result().phrase, "ab");
  EXPECT_EQ(s.result().num_frames_decoded, 16);
}

TEST(ChunkSearch, RestartsTheBeamAsOnePathAtTheRootAfterADetection) {
  ScriptedTransducer s("A B @ab\n");
  ASSERT_EQ(s.Run(Concat({Repeat(Blank(), 4), {Emit(kA), Emit(kB), Blank(), Blank()}})), 0);
  const TransducerResult& r = s.result();
  EXPECT_EQ(ResultTokens(r), (Tokens{-1, 0, kA, kB}));
  EXPECT_EQ(ResultTimestamps(r), (Frames{4, 5, 7, 7}));
  ASSERT_EQ(s.beam().count, 1);
  const ZelkorHypothesis& path = s.beam().data[0];
  EXPECT_EQ(Ys(path), (Tokens{-1, 0}));
  EXPECT_EQ(path.timestamps_len, 0);
  EXPECT_EQ(path.ys_probs_len, 0);
  EXPECT_EQ(path.context_state, s.root());
  // The restarted path keeps the detecting path's score and trailing blanks.
  EXPECT_EQ(path.num_trailing_blanks, 2);
  EXPECT_EQ(r.num_trailing_blanks, 2);
  EXPECT_EQ(r.score, static_cast<float>(path.log_prob));
}

// Threshold against the mean probability of the keyword "A B", whose tokens each take about 0.525.
struct ThresholdCase {
  const char* name;
  const char* own_threshold;  // the keyword file's threshold marker, or ""
  enum { kValue, kMean, kJustAboveMean } override_kind;
  float override_value;
  bool detects;
};

TEST(ChunkSearch, HoldsTheMeanAgainstTheThresholdOrTheOverride) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const ThresholdCase cases[] = {
      {"default threshold", "", ThresholdCase::kValue, -1.0f, true},
      {"own threshold above the mean", " #0.99", ThresholdCase::kValue, -1.0f, false},
      {"override 0 replaces it", " #0.99", ThresholdCase::kValue, 0.0f, true},
      {"NaN override falls back (high)", " #0.99", ThresholdCase::kValue, nan, false},
      {"NaN override falls back (low)", " #0.1", ThresholdCase::kValue, nan, true},
      {"override 1 replaces a low one", " #0.1", ThresholdCase::kValue, 1.0f, false},
      {"mean exactly equal to the override", " #0.99", ThresholdCase::kMean, 0.0f, true},
      {"mean just below the override", " #0.1", ThresholdCase::kJustAboveMean, 0.0f, false},
  };
  for (const ThresholdCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransducer s(std::string("A B") + c.own_threshold + "\n");
    const Frame a = {{kA, 0.1f}, {kBlank, 0.0f}};
    const Frame b = {{kB, 0.1f}, {kBlank, 0.0f}};
    ASSERT_EQ(s.Run(Concat({Repeat(Blank(), 6), {a, b}})), 0);
    const ZelkorHypothesis& best = s.Best();
    ASSERT_EQ(Ys(best), (Tokens{-1, 0, kA, kB}));
    float mean = (0.0f + best.ys_probs[0] + best.ys_probs[1]) / 2.0f;
    EXPECT_NEAR(mean, 0.525f, 0.001f);
    float override_value = c.override_value;
    if (c.override_kind == ThresholdCase::kMean) override_value = mean;
    if (c.override_kind == ThresholdCase::kJustAboveMean) override_value = std::nextafter(mean, 1.0f);
    s.get()->threshold_override = override_value;
    ASSERT_EQ(s.Run(Repeat(Blank(), 8)), 0);
    if (c.detects) {
      EXPECT_EQ(ResultTokens(s.result()), (Tokens{-1, 0, kA, kB}));
      EXPECT_EQ(ResultTimestamps(s.result()), (Frames{6, 7, 9, 9}));
    } else {
      EXPECT_EQ(s.result().num_tokens, 0);
      EXPECT_EQ(s.result().num_timestamps, 0);
    }
  }
}

TEST(ChunkSearch, NeverPutsToken2IntoAPath) {
  // Z is not in the token table, so the keyword's middle token is 2: it can never be reached.
  ScriptedTransducer s("A Z B\n");
  ASSERT_EQ(s.Run({Emit(kA), Emit(kUnk), Emit(kB), Blank(), Blank(), Emit(kUnk), Emit(kUnk), Emit(kUnk)}), 0);
  EXPECT_EQ(s.result().num_tokens, 0);
  ExpectBeamInvariants(s.beam());
  for (int32_t i = 0; i < s.beam().count; ++i) {
    for (int64_t y : Ys(s.beam().data[i])) EXPECT_NE(y, kUnk) << "path " << i;
  }
  // B fell back to the root; token 2 then counts as a trailing blank like 0 does.
  EXPECT_EQ(Ys(s.Best()), (Tokens{-1, 0}));
  EXPECT_EQ(s.Best().num_trailing_blanks, 5);
  EXPECT_EQ(s.result().num_trailing_blanks, 5);
}

TEST(ChunkSearch, MergesABlankAndAToken2OfTheSamePath) {
  ScriptedTransducer s("A B\n");
  ASSERT_EQ(s.Run({Emit(kA)}), 0);
  ASSERT_EQ(Ys(s.Best()), (Tokens{-1, 0, kA}));
  const double before = s.Best().log_prob;
  // Blank and token 2 share the frame's probability; apart, each path would hold about half of it.
  ASSERT_EQ(s.Run({{{kBlank, 10.0f}, {kUnk, 10.0f}}}), 0);
  int32_t found = 0;
  for (int32_t i = 0; i < s.beam().count; ++i) {
    const ZelkorHypothesis& h = s.beam().data[i];
    if (Ys(h) != Tokens{-1, 0, kA}) continue;
    ++found;
    EXPECT_NEAR(h.log_prob, before, 1e-5);
    EXPECT_EQ(h.num_trailing_blanks, 1);
  }
  EXPECT_EQ(found, 1);
}

TEST(ChunkSearch, RestartsAPathThatFallsBackToTheRoot) {
  ScriptedTransducer s("A B\n");
  ASSERT_EQ(s.Run({Emit(kA), Emit(kC)}), 0);
  const ZelkorHypothesis& best = s.Best();
  EXPECT_EQ(Ys(best), (Tokens{-1, 0}));
  EXPECT_EQ(best.timestamps_len, 0);
  EXPECT_EQ(best.context_state, s.root());
  // The arc into A scored +1 and falling back from A scores -1; both tokens had probability 1.
  EXPECT_DOUBLE_EQ(best.log_prob, 0.0);
}

TEST(ChunkSearch, CountsTimestampsFromTheLastClearing) {
  ScriptedTransducer s("A B C\n");
  s.RunChunks(Concat({Repeat(Blank(), 16), {Emit(kA)}, Repeat(Blank(), 6), {Emit(kB)}}));
  EXPECT_EQ(s.result().num_frames_decoded, 24);
  EXPECT_EQ(Ys(s.Best()), (Tokens{-1, 0, kA, kB}));
  EXPECT_EQ(Timestamps(s.Best()), (Frames{16, 23}));
}

TEST(ChunkSearch, TimestampsRestartFromZeroWhenTheEngineClearsTheCount) {
  ScriptedTransducer s("A B\n");
  ASSERT_EQ(s.Run(Concat({Repeat(Blank(), 4), {Emit(kA), Emit(kB), Blank(), Blank()}})), 0);
  ASSERT_EQ(ResultTimestamps(s.result()), (Frames{4, 5, 7, 7}));
  // What the engine clears after reporting a detection.
  TransducerResult& r = s.result();
  r.num_frames_decoded = 0;
  r.num_tokens = 0;
  r.num_timestamps = 0;
  r.phrase[0] = '\0';
  ASSERT_EQ(s.Run(Concat({{Blank(), Emit(kA), Emit(kB), Blank(), Blank()}, Repeat(Blank(), 3)})), 0);
  EXPECT_EQ(ResultTokens(r), (Tokens{-1, 0, kA, kB}));
  EXPECT_EQ(ResultTimestamps(r), (Frames{1, 2, 4, 4}));
  EXPECT_EQ(r.num_frames_decoded, 8);
}

// The keyword reported is the one ending at the best path's state, with its own tokens: the last
// `level` of the path.
struct LinkCase {
  const char* name;
  const char* keywords;
  std::vector<Frame> frames;  // up to the keyword's last token
  Tokens best_ys;             // the best path then
  Tokens tokens;              // the result after two trailing blanks
  Frames timestamps;
  const char* phrase;
};

TEST(ChunkSearch, ReportsTheKeywordsOwnTokensThroughFailAndOutputLinks) {
  const LinkCase cases[] = {
      // The first A is less probable (0.6) than the second and B (0.95 each): the mean over the
      // keyword's own tokens passes 0.8, the mean over the path's first two entries would not.
      {"fail link", "A B #0.8 @ab\n",
       {{{kA, 1.0f}, {kBlank, 0.6f}}, {{kA, 5.0f}, {kBlank, 2.0f}}, {{kB, 5.0f}, {kBlank, 2.0f}}},
       {-1, 0, kA, kA, kB}, {-1, 0, kA, kB}, {1, 2, 4, 4}, "ab"},
      {"keyword ending where another's output is", "B C @bc\nC @c\n", {Emit(kB), Emit(kC)},
       {-1, 0, kB, kC}, {-1, 0, kB, kC}, {0, 1, 3, 3}, "bc"},
      {"output link to a shorter keyword", "A B C @abc\nB @b\n", {Emit(kA), Emit(kB)},
       {-1, 0, kA, kB}, {-1, 0, kB}, {1, 3, 3}, "b"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransducer s(c.keywords);
    ASSERT_EQ(s.Run(c.frames), 0);
    EXPECT_EQ(Ys(s.Best()), c.best_ys);
    ASSERT_EQ(s.Run({Blank(), Blank()}), 0);
    EXPECT_EQ(ResultTokens(s.result()), c.tokens);
    EXPECT_EQ(ResultTimestamps(s.result()), c.timestamps);
    EXPECT_STREQ(s.result().phrase, c.phrase);
  }
}

TEST(ChunkSearch, AKeywordWithoutPhraseClearsThePreviousPhrase) {
  ScriptedTransducer s("A B @ab\nC D\n");
  ASSERT_EQ(s.Run({Emit(kA), Emit(kB), Blank(), Blank()}), 0);
  EXPECT_STREQ(s.result().phrase, "ab");
  ASSERT_EQ(s.Run({Emit(kC), Emit(kD), Blank(), Blank()}), 0);
  EXPECT_EQ(ResultTokens(s.result()), (Tokens{-1, 0, kC, kD}));
  EXPECT_STREQ(s.result().phrase, "");
}

TEST(ChunkSearch, UsesOnlyThePicksTopKReturned) {
  ScriptedTransducer s("A B\n");
  // Three tokens and one path give three picks for four asked; all of them end as ys -1, 0.
  s.get()->vocab_size = 3;
  ASSERT_EQ(s.Run({{{kBlank, 1.0f}, {kSos, 0.0f}, {kUnk, 0.5f}}}), 0);
  ASSERT_EQ(s.beam().count, 1);
  EXPECT_EQ(Ys(s.beam().data[0]), (Tokens{-1, 0}));
  EXPECT_NEAR(s.beam().data[0].log_prob, 0.0, 1e-6);
  EXPECT_EQ(s.beam().data[0].num_trailing_blanks, 1);
}

TEST(ChunkSearch, KeepsTheBeamWhenThereIsNoPick) {
  ScriptedTransducer s("A B\n");
  ASSERT_EQ(s.Run({Emit(kA), Emit(kC), Blank()}), 0);
  const int32_t count = s.beam().count;
  std::vector<Tokens> ys;
  std::vector<double> scores;
  for (int32_t i = 0; i < count; ++i) {
    ys.push_back(Ys(s.beam().data[i]));
    scores.push_back(s.beam().data[i].log_prob);
  }
  s.get()->top_k = 0;
  ASSERT_EQ(s.Run({Emit(kA), Emit(kB)}), 0);
  ASSERT_EQ(s.beam().count, count);
  for (int32_t i = 0; i < count; ++i) {
    EXPECT_EQ(Ys(s.beam().data[i]), ys[i]);
    EXPECT_EQ(s.beam().data[i].log_prob, scores[i]);
  }
  EXPECT_EQ(s.result().num_frames_decoded, 5);
}

TEST(ChunkSearch, StartsAgainFromTheRootWhenTheBeamHasNoPath) {
  ScriptedTransducer s("A B\n");
  ZelkorHypothesesFree(&s.beam());
  ASSERT_EQ(s.Run({Emit(kA)}), 0);
  EXPECT_EQ(Ys(s.Best()), (Tokens{-1, 0, kA}));
  EXPECT_EQ(s.Best().context_state, s.State({kA}));
  ExpectBeamInvariants(s.beam());
}

struct RefusedCase {
  const char* name;
  std::function<void(ZelkorTransducer*)> change;
  int64_t status;
};

TEST(ChunkSearch, RefusesUnsupportedCallsWithoutChangingAnything) {
  const RefusedCase cases[] = {
      {"no chunk frames", [](ZelkorTransducer* t) { t->chunk_frames = 0; }, 0},
      {"negative chunk frames", [](ZelkorTransducer* t) { t->chunk_frames = -3; }, 0},
      {"no stream result in use", [](ZelkorTransducer* t) { t->stream_results->num_streams = 0; }, 0},
      {"more frames than the buffer holds", [](ZelkorTransducer* t) { t->chunk_frames = 17; }, -1002},
      {"more tokens than the networks score", [](ZelkorTransducer* t) { t->vocab_size = 198; }, -1002},
      {"no tokens", [](ZelkorTransducer* t) { t->vocab_size = 0; }, -1002},
      {"another context size", [](ZelkorTransducer* t) { t->context_size = 3; }, -1002},
      {"more picks than rows", [](ZelkorTransducer* t) { t->top_k = 17; }, -1002},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransducer s("A B\n");
    c.change(s.get());
    EXPECT_EQ(zelkor_transducer_decode(s.get(), s.get()->encoder_out_buffer), c.status);
    EXPECT_EQ(s.result().num_frames_decoded, 0);
    ASSERT_EQ(s.beam().count, 1);
    EXPECT_EQ(Ys(s.beam().data[0]), (Tokens{-1, 0}));
  }
  ScriptedTransducer s("A B\n");
  EXPECT_EQ(zelkor_transducer_decode(s.get(), nullptr), -1002);
  EXPECT_EQ(zelkor_transducer_decode(nullptr, s.get()->encoder_out_buffer), -1002);
  StreamResults* block = s.get()->stream_results;
  s.get()->stream_results = nullptr;
  EXPECT_EQ(zelkor_transducer_decode(s.get(), s.get()->encoder_out_buffer), -1002);
  s.get()->stream_results = block;
  EXPECT_EQ(s.result().num_frames_decoded, 0);
}

// The first failing frame ends the chunk's search with the failure; the caller starts afresh.
TEST(ChunkSearch, ReturnsTheJointNetworksStatusAndStops) {
  ScriptedTransducer s("A B\n");
  TransducerWeights without_bias = *ScriptedWeights();
  without_bias.joiner_output_bias = nullptr;
  s.get()->weights = &without_bias;
  int64_t status = 0;
  Captured out = Capture([&] { status = s.Run({Emit(kA), Blank()}); });
  EXPECT_EQ(status, -1001);
  EXPECT_NE(out.out.find("joiner"), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("joiner", out.out.find("joiner") + 1), std::string::npos) << "one frame tried";
  EXPECT_EQ(s.result().num_frames_decoded, 0);
  ExpectBeamInvariants(s.beam());
}

TEST(ChunkSearch, StaysSoundWhenMemoryRunsShort) {
  const std::vector<Frame> frames = {Emit(kA), Emit(kB), Blank(), Blank()};
  int failed_calls = 0;
  // Each request of the search fails once in turn, until the search makes fewer than n requests.
  for (int64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 100000);
    ScriptedTransducer s("A B @ab\n");
    AllocationFailureGuard guard;
    int64_t status = 0;
    bool reached = false;
    Capture([&] {
      SearchFailNthAllocation(n);
      status = s.Run(frames);
      void* probe = SearchMalloc(1);
      SearchFailNthAllocation(0);
      reached = probe != nullptr;
      std::free(probe);
    });
    ASSERT_TRUE(status == 0 || status == kSearchOutOfMemory) << status;
    if (status == kSearchOutOfMemory) {
      ++failed_calls;
      EXPECT_EQ(s.result().num_frames_decoded, 0);
    } else {
      EXPECT_EQ(s.result().num_frames_decoded, 4);
    }
    ExpectBeamInvariants(s.beam());
    if (s.result().num_tokens != 0) {
      EXPECT_EQ(ResultTokens(s.result()), (Tokens{-1, 0, kA, kB}));
    }
    if (!reached) {
      EXPECT_EQ(ResultTokens(s.result()), (Tokens{-1, 0, kA, kB}));
      break;
    }
  }
  EXPECT_GE(failed_calls, 1);
}

}  // namespace
