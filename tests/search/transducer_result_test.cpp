// Results, the stream built around a given graph, the detection rule on single paths, and the single
// steps of the chunk search.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "search/beam_search_detection.h"
#include "search/beam_search_steps.h"
#include "search/online_stream.h"
#include "search_test_util.h"

namespace {

// A path with ys -1, 0 and the given emitted tokens (frames 10, 11, ..., probability p each).
void MakePath(ZelkorHypothesis* h, const std::vector<int64_t>& tokens, float p = 0.5f) {
  // Starts from scratch without releasing anything, so a path that already owns storage has to be
  // freed before it is passed in again.
  ZelkorHypothesisInit(h);
  ZelkorHypothesisAppendToken(h, -1);
  ZelkorHypothesisAppendToken(h, 0);
  // The two leading entries get no timestamp and no probability. Tokens {5, 6} give ys -1, 0, 5, 6
  // but only the timestamps 10, 11 and two probabilities.
  for (size_t i = 0; i < tokens.size(); ++i) {
    ZelkorHypothesisAppendToken(h, tokens[i]);
    ZelkorHypothesisAppendTimestamp(h, static_cast<int32_t>(10 + i));
    ZelkorHypothesisAppendProb(h, p);
  }
}

// Owns the beam of one result and frees it at scope end, also when an ASSERT leaves the test
// early. Copying is deleted because a member-wise copy would share the beam and free it twice.
struct Result {
  TransducerResult r;
  Result() { TransducerResultInitBlank(&r); }
  ~Result() { ZelkorHypothesesFree(&r.beam); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
};

TEST(TransducerResult, BlankHoldsOnePathWithoutContextState) {
  // A bare record without the Result wrapper, so the test itself has to free the beam at the end.
  TransducerResult r = TransducerResultBlank();
  EXPECT_EQ(r.num_frames_decoded, 0);
  EXPECT_EQ(r.num_tokens, 0);
  EXPECT_EQ(r.num_timestamps, 0);
  EXPECT_EQ(r.score, 0.0f);
  EXPECT_EQ(r.phrase[0], '\0');
  // An assertion that stops the test, because the lines below index data[0].
  ASSERT_EQ(r.beam.count, 1);
  EXPECT_EQ(r.beam.capacity, 16);
  ASSERT_EQ(r.beam.data[0].ys_len, 2);
  EXPECT_EQ(r.beam.data[0].ys[0], -1);
  EXPECT_EQ(r.beam.data[0].ys[1], 0);
  EXPECT_EQ(r.beam.data[0].log_prob, 0.0);
  EXPECT_EQ(r.beam.data[0].context_state, nullptr);
  ZelkorHypothesesFree(&r.beam);
}

TEST(TransducerResult, CopyLimitsTheCountsToTheEntriesAResultHolds) {
  Result source, destination;
  // The destination starts with values the source does not contain, so an entry the copy skipped
  // would show.
  for (int i = 0; i < 16; ++i) {
    source.r.tokens[i] = 100 + i;
    source.r.timestamps[i] = 200 + i;
    destination.r.tokens[i] = -5;
    destination.r.timestamps[i] = -6;
  }
  // Both counts exceed the 16 entries of the arrays; the copy must clamp them, or it would read
  // and write past the arrays into the fields checked below.
  source.r.num_tokens = 20;
  source.r.num_timestamps = 20;
  source.r.score = -3.5f;
  source.r.num_frames_decoded = 40;
  source.r.num_trailing_blanks = 9;
  std::memset(source.r.phrase, 'x', sizeof(source.r.phrase));  // no NUL at all
  TransducerResultCopy(&destination.r, &source.r);
  EXPECT_EQ(destination.r.num_tokens, 16);
  EXPECT_EQ(destination.r.num_timestamps, 16);
  EXPECT_EQ(destination.r.tokens[15], 115);
  EXPECT_EQ(destination.r.timestamps[15], 215);
  // Nothing after the arrays was overwritten.
  EXPECT_EQ(destination.r.score, -3.5f);
  EXPECT_EQ(destination.r.num_frames_decoded, 40);
  EXPECT_EQ(destination.r.num_trailing_blanks, 9);
  // The copy has to end the phrase itself: 127 characters remain and the terminator takes the last
  // byte.
  EXPECT_EQ(std::strlen(destination.r.phrase), 127u);
  ASSERT_EQ(destination.r.beam.count, 1);

  // A negative count is kept and copies nothing; later entries keep their values.
  source.r.num_tokens = -2;
  // Three timestamps replace entries 0 to 2 (200, 201, 202), so the 55 put into entry 5 must
  // survive.
  source.r.num_timestamps = 3;
  destination.r.tokens[0] = 77;
  destination.r.timestamps[5] = 55;
  TransducerResultCopy(&destination.r, &source.r);
  EXPECT_EQ(destination.r.num_tokens, -2);
  EXPECT_EQ(destination.r.tokens[0], 77);
  EXPECT_EQ(destination.r.num_timestamps, 3);
  EXPECT_EQ(destination.r.timestamps[2], 202);
  EXPECT_EQ(destination.r.timestamps[5], 55);
}

TEST(TransducerResult, CopyIsDeepAndReleasesTheDestinationsBeam) {
  Result source, destination;
  ZelkorHypothesis extra;
  MakePath(&extra, {5, 6});
  // The beam must take its own copy of the path, since extra is freed right away and the path is
  // still read below.
  ZelkorHypothesesAdd(&source.r.beam, &extra);
  ZelkorHypothesisFree(&extra);
  TransducerResultCopy(&destination.r, &source.r);
  ASSERT_EQ(destination.r.beam.count, 2);
  // The copy reserves its own storage: two paths get room for 8, not the 16 of a blank beam.
  EXPECT_EQ(destination.r.beam.capacity, 8);
  EXPECT_NE(destination.r.beam.data[1].ys, source.r.beam.data[1].ys);
  // Writing through the source shows that the token arrays are separate too: the destination still
  // reads 5.
  source.r.beam.data[1].ys[2] = 99;
  EXPECT_EQ(destination.r.beam.data[1].ys[2], 5);
  // Copying an empty beam leaves the destination without storage.
  ZelkorHypothesesFree(&source.r.beam);
  ZelkorHypothesesInit(&source.r.beam);
  // The destination still holds two paths here, which the copy has to release before it becomes
  // empty.
  TransducerResultCopy(&destination.r, &source.r);
  EXPECT_EQ(destination.r.beam.data, nullptr);
  EXPECT_EQ(destination.r.beam.count, 0);
  // A plain copy of the destination shares its beam: copying it back keeps the beam.
  TransducerResultCopy(&destination.r, &source.r);
  ZelkorHypothesesFree(&destination.r.beam);
  TransducerResultInitBlank(&destination.r);
  // Both records now point to the same beam data. If the copy released the destination's beam
  // first, it would lose its source as well. plain is not freed, because destination owns that
  // storage.
  TransducerResult plain = destination.r;
  plain.num_frames_decoded = 12;
  TransducerResultCopy(&destination.r, &plain);
  EXPECT_EQ(destination.r.num_frames_decoded, 12);
  ASSERT_EQ(destination.r.beam.count, 1);
  EXPECT_EQ(destination.r.beam.data[0].ys_len, 2);
  // A null on either side and a copy onto itself must simply return; afterwards the two
  // destructors still free one beam each.
  TransducerResultCopy(nullptr, &source.r);
  TransducerResultCopy(&destination.r, nullptr);
  TransducerResultCopy(&destination.r, &destination.r);
}

// A graph of the keywords 3 4 (threshold 0.25, phrase "ab") and 5.
struct SmallGraph {
  // Owned by this struct until a test hands the graph to a stream and sets the pointer to null,
  // which leaves the destructor nothing to release.
  ContextGraph* graph = nullptr;
  SmallGraph() {
    const int32_t ab[] = {3, 4};
    const int32_t c[] = {5};
    const int32_t* ids[] = {ab, c};
    const uint64_t lens[] = {2, 1};
    const char* phrases[] = {"ab", ""};
    // The keywords share no first token, so the root has two branches: 3 then 4, and 5. The
    // lengths 2 and 1 tell where each id array ends.
    Capture([&] { graph = ContextGraphCreate(ids, 2, lens, nullptr, phrases, nullptr, 1.0f, 0.25f); });
  }
  ~SmallGraph() { ContextGraphDestroy(graph); }
  SmallGraph(const SmallGraph&) = delete;
  SmallGraph& operator=(const SmallGraph&) = delete;
  // Walks down from the root by child lookup; an empty list gives the root. The tokens must spell
  // a path that exists in the graph, because the index found is used unchecked.
  ContextState* At(std::vector<int32_t> tokens) const {
    ContextState* s = graph->root_;
    for (int32_t t : tokens) s = s->next[ContextStateFindChild(s->next_tokens, s->next_size, t)];
    return s;
  }
};

// One path and the verdict expected for it. All its tokens get the same probability, so the mean
// the rule compares equals that value.
struct RuleCase {
  const char* name;
  std::vector<int64_t> tokens;
  std::vector<int32_t> state;  // the path's context state, from the root
  float probability;
  int32_t trailing_blanks;
  float override_value;
  bool detects;
};

TEST(DetectionRule, NeedsTwoTrailingBlanksAndAMeanThatReachesTheThreshold) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The override -1 falls back on the graph's threshold 0.25, as NaN does, while 0 counts as a
  // real threshold that 0.001 reaches. 0.25 is exact in binary, so the equal case does not depend
  // on rounding. In the last case the state stands for two matched tokens but the path has emitted
  // one.
  const RuleCase cases[] = {
      {"detected", {3, 4}, {3, 4}, 0.5f, 2, -1.0f, true},
      {"one trailing blank", {3, 4}, {3, 4}, 0.5f, 1, -1.0f, false},
      {"mean equal to the threshold", {3, 4}, {3, 4}, 0.25f, 2, -1.0f, true},
      {"mean below the threshold", {3, 4}, {3, 4}, 0.2f, 2, -1.0f, false},
      {"override 0 with a tiny mean", {3, 4}, {3, 4}, 0.001f, 5, 0.0f, true},
      {"NaN mean never detects", {3, 4}, {3, 4}, nan, 5, 0.0f, false},
      {"NaN override takes the own threshold", {3, 4}, {3, 4}, 0.3f, 2, nan, true},
      {"no keyword ends at the state", {3}, {3}, 1.0f, 5, -1.0f, false},
      {"state deeper than the path", {4}, {3, 4}, 1.0f, 5, -1.0f, false},
  };
  SmallGraph g;
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    ZelkorHypothesis h;
    MakePath(&h, c.tokens, c.probability);
    // The state is set by hand, since MakePath does not walk the graph; this lets a case pair a
    // path with a state that does not fit it.
    h.context_state = g.At(c.state);
    h.num_trailing_blanks = c.trailing_blanks;
    KeywordDetection d = EvaluateKeywordDetection(g.graph, &h, c.override_value, 1);
    EXPECT_EQ(d.detected, c.detects);
    ZelkorHypothesisFree(&h);
  }
}

TEST(DetectionRule, StoresTheKeywordsOwnTokensAndTheDetectionFrame) {
  SmallGraph g;
  ZelkorHypothesis h;
  // Only the last two of the four emitted tokens belong to the keyword 3 4. Their frames are 12
  // and 13, because the path counts from 10.
  MakePath(&h, {5, 3, 3, 4}, 0.9f);
  h.context_state = g.At({3, 4});
  h.num_trailing_blanks = 2;
  h.log_prob = -1.25;
  KeywordDetection d = EvaluateKeywordDetection(g.graph, &h, -1.0f, 1);
  ASSERT_TRUE(d.detected);
  EXPECT_EQ(d.level, 2);
  Result stored;
  // The old phrase and the 99s are longer than what gets stored, so leftovers of an earlier
  // detection would be seen.
  std::strcpy(stored.r.phrase, "old phrase that is long");
  for (int i = 0; i < 16; ++i) stored.r.tokens[i] = stored.r.timestamps[i] = 99;
  StoreKeywordDetection(&stored.r, &h, d, 31);
  // Two leading entries plus level 2 make four tokens. The timestamps are the keyword's two frames
  // followed by the detection frame 31 twice, which keeps both counts equal.
  EXPECT_EQ(stored.r.num_tokens, 4);
  EXPECT_EQ(stored.r.num_timestamps, 4);
  EXPECT_EQ(std::vector<int64_t>(stored.r.tokens, stored.r.tokens + 16),
            (std::vector<int64_t>{-1, 0, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<int32_t>(stored.r.timestamps, stored.r.timestamps + 16),
            (std::vector<int32_t>{12, 13, 31, 31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(stored.r.score, -1.25f);
  EXPECT_STREQ(stored.r.phrase, "ab");
  // STREQ stops at the terminator in byte 2; the loop checks that the old text behind it was
  // cleared as well.
  for (int i = 3; i < kTransducerResultPhraseBytes; ++i) ASSERT_EQ(stored.r.phrase[i], '\0');

  // A keyword without phrase leaves the phrase empty.
  ZelkorHypothesisFree(&h);
  MakePath(&h, {5}, 0.9f);
  h.context_state = g.At({5});
  h.num_trailing_blanks = 2;
  d = EvaluateKeywordDetection(g.graph, &h, -1.0f, 1);
  ASSERT_TRUE(d.detected);
  StoreKeywordDetection(&stored.r, &h, d, 40);
  // The phrase "ab" from the first detection must be gone.
  EXPECT_STREQ(stored.r.phrase, "");
  EXPECT_EQ(stored.r.num_tokens, 3);
  ZelkorHypothesisFree(&h);
}

TEST(DetectionRule, AResultHoldsAtMostFourteenKeywordTokens) {
  std::vector<int32_t> keyword;
  // Fifteen tokens, 20 to 34, are one more than fits beside the two leading entries in 16 slots.
  for (int32_t t = 0; t < 15; ++t) keyword.push_back(20 + t);
  const int32_t* ids[] = {keyword.data()};
  const uint64_t lens[] = {keyword.size()};
  ContextGraph* graph = nullptr;
  Capture([&] { graph = ContextGraphCreate(ids, 1, lens, nullptr, nullptr, nullptr, 1.0f, 0.25f); });
  ContextState* s = graph->root_;
  // With a single keyword each state on the way has one child, so index 0 leads to the keyword's
  // end.
  for (size_t i = 0; i < keyword.size(); ++i) s = s->next[0];
  ZelkorHypothesis h;
  MakePath(&h, std::vector<int64_t>(keyword.begin(), keyword.end()), 0.9f);
  h.context_state = s;
  h.num_trailing_blanks = 2;
  KeywordDetection d = EvaluateKeywordDetection(graph, &h, -1.0f, 1);
  ASSERT_TRUE(d.detected);
  Result stored;
  StoreKeywordDetection(&stored.r, &h, d, 50);
  EXPECT_EQ(stored.r.num_tokens, 16);
  // Slots 2 to 15 hold the first 14 keyword tokens, so the last one is 20 + 13 = 33 and 34 is
  // dropped.
  EXPECT_EQ(stored.r.tokens[15], 33);  // the last keyword token is cut off
  // Fourteen frames, 10 to 23, fill slots 0 to 13, which leaves the final two slots for the
  // detection frame 50.
  EXPECT_EQ(stored.r.timestamps[13], 23);
  EXPECT_EQ(stored.r.timestamps[14], 50);
  EXPECT_EQ(stored.r.timestamps[15], 50);
  ZelkorHypothesisFree(&h);
  ContextGraphDestroy(graph);
}

TEST(OnlineStream, AdoptsAGivenGraphWithoutReadingFiles) {
  SmallGraph g;
  ContextGraph* graph = g.graph;
  OnlineStream* stream = nullptr;
  const OnlineStreamConfig config = {16000, 80, {1, 0, 0, 0}};
  Captured out = Capture([&] { stream = OnlineStreamCreate(&config, graph, nullptr); });
  ASSERT_NE(stream, nullptr);
  // Done only after the stream is known to exist; had creation failed, SmallGraph would still own
  // the graph and free it.
  g.graph = nullptr;  // the stream releases it
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(OnlineStreamGetContextGraph(stream), graph);
  EXPECT_EQ(stream->config.sample_rate, 16000);
  // The current and empty results start with reserved room but no path, unlike a blank result,
  // which holds one.
  EXPECT_EQ(stream->current_result.beam.count, 0);
  EXPECT_EQ(stream->current_result.beam.capacity, 16);
  EXPECT_EQ(stream->empty_result.beam.capacity, 16);
  EXPECT_EQ(stream->taken_result.beam.data, nullptr);
  EXPECT_EQ(stream->start_frame, 0);
  OnlineStreamDestroy(stream);

  // Without a configuration the record is zero.
  SmallGraph h;
  stream = OnlineStreamCreate(nullptr, h.graph, nullptr);
  ASSERT_NE(stream, nullptr);
  h.graph = nullptr;
  EXPECT_EQ(stream->config.sample_rate, 0);
  EXPECT_EQ(stream->config.config_flags[0], 0);
  OnlineStreamDestroy(stream);
  OnlineStreamDestroy(nullptr);
}

TEST(OnlineStream, ReportsAStreamThatCannotBeReserved) {
  SmallGraph g;
  AllocationFailureGuard guard;
  OnlineStream* stream = nullptr;
  Captured out = Capture([&] {
    // Set directly before the call, so that the allocation that fails is the stream record itself,
    // as the message confirms. The graph stays with SmallGraph, which frees it.
    SearchFailNthAllocation(1);
    stream = OnlineStreamCreate(nullptr, g.graph, nullptr);
  });
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(out.err, "Malloc failed for OnlineStream\n");
  // Neither a graph nor a transducer to read files for.
  EXPECT_EQ(OnlineStreamCreate(nullptr, nullptr, nullptr), nullptr);
}

TEST(OnlineStream, MissingStreamHasNoGraphAndSetsNothing) {
  Captured out = Capture([&] {
    EXPECT_EQ(OnlineStreamGetContextGraph(nullptr), nullptr);
    EXPECT_EQ(OnlineStreamSetResult(nullptr, nullptr), 0);
  });
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "");
}

TEST(OnlineStream, SetResultMakesTheCurrentResultADeepCopy) {
  SmallGraph g;
  OnlineStream* stream = OnlineStreamCreate(nullptr, g.graph, nullptr);
  ASSERT_NE(stream, nullptr);
  g.graph = nullptr;
  Result blank;
  blank.r.num_frames_decoded = 8;
  EXPECT_EQ(OnlineStreamSetResult(stream, &blank.r), 0);
  EXPECT_EQ(stream->current_result.num_frames_decoded, 8);
  ASSERT_EQ(stream->current_result.beam.count, 1);
  // Separate storage matters because blank and the stream each free their own beam.
  EXPECT_NE(stream->current_result.beam.data, blank.r.beam.data);
  // Resetting from the empty result leaves an empty beam.
  EXPECT_EQ(OnlineStreamSetResult(stream, &stream->empty_result), 0);
  EXPECT_EQ(stream->current_result.beam.count, 0);
  EXPECT_EQ(stream->current_result.num_frames_decoded, 0);
  OnlineStreamDestroy(stream);
}

TEST(OnlineStream, CopiesTokenRecordsInAndOut) {
  SmallGraph g;
  OnlineStream* stream = OnlineStreamCreate(nullptr, g.graph, nullptr);
  ASSERT_NE(stream, nullptr);
  g.graph = nullptr;
  int32_t tokens[] = {4, 5, 6};
  StreamTokenRecord in = {3, tokens, 0.5f};
  OnlineStreamSetSpareTokens(stream, &in);
  // Changing the caller's array after the call shows that the stream kept its own copy: 4 comes
  // back, not 40.
  tokens[0] = 40;
  // The target must hold null or memory from malloc, because the old array is freed. Its 8 bytes
  // could not take three tokens, which need 12.
  StreamTokenRecord out = {0, static_cast<int32_t*>(std::malloc(8)), 0.0f};  // released by the copy
  OnlineStreamGetSpareTokens(stream, &out);
  ASSERT_EQ(out.count, 3);
  EXPECT_EQ(std::vector<int32_t>(out.tokens, out.tokens + 3), (std::vector<int32_t>{4, 5, 6}));
  EXPECT_EQ(out.score, 0.5f);

  // A count without tokens copies the score only.
  StreamTokenRecord hollow = {5, nullptr, 2.0f};
  OnlineStreamSetSpareTokens(stream, &hollow);
  // Releases the three tokens received earlier and leaves null, so out needs no free at the end.
  OnlineStreamGetSpareTokens(stream, &out);
  EXPECT_EQ(out.count, 0);
  EXPECT_EQ(out.tokens, nullptr);
  EXPECT_EQ(out.score, 2.0f);

  AllocationFailureGuard guard;
  Captured messages = Capture([&] {
    SearchFailNthAllocation(1);
    OnlineStreamSetSpareTokens(stream, &in);
  });
  EXPECT_EQ(messages.err, "Malloc failed for transducer result tokens\n");
  // After a failed allocation the count drops to 0 together with the pointer, so the record does
  // not announce tokens it lacks.
  EXPECT_EQ(stream->spare_tokens.count, 0);
  EXPECT_EQ(stream->spare_tokens.tokens, nullptr);
  OnlineStreamSetSpareTokens(nullptr, &in);
  OnlineStreamGetSpareTokens(stream, nullptr);
  // Setting works again after the failure, and the stream is destroyed while it holds tokens.
  OnlineStreamSetSpareTokens(stream, &in);
  OnlineStreamDestroy(stream);
}

TEST(SearchSteps, DecoderInputHoldsTheLastTwoTokensOfEachPath) {
  ZelkorHypothesis paths[3];
  MakePath(&paths[0], {7, 9});
  MakePath(&paths[1], {});
  ZelkorHypothesisInit(&paths[2]);
  ZelkorHypothesisAppendToken(&paths[2], 4);  // shorter than a context
  int64_t size = -1;
  int64_t* input = BuildDecoderInput(paths, 3, &size);
  ASSERT_NE(input, nullptr);
  // The size is in bytes: 3 paths of 2 tokens at 8 bytes each. The one-token path is padded in
  // front with -1, giving -1, 4.
  EXPECT_EQ(size, 48);
  EXPECT_EQ(std::vector<int64_t>(input, input + 6), (std::vector<int64_t>{7, 9, -1, 0, -1, 4}));
  std::free(input);
  EXPECT_EQ(BuildDecoderInput(paths, 0, &size), nullptr);
  EXPECT_EQ(size, 0);
  int64_t pair[2];
  ZelkorHypothesisContext(&paths[0], 123, pair);
  EXPECT_EQ(pair[0], 7);
  EXPECT_EQ(pair[1], 9);
  for (ZelkorHypothesis& h : paths) ZelkorHypothesisFree(&h);
}

TEST(SearchSteps, CopiesAndReplicatesEncoderFrames) {
  // Each value equals its index, so frame 2 must run from 2 * 160 = 320 to 479.
  std::vector<float> encoder_out(3 * 160);
  for (size_t i = 0; i < encoder_out.size(); ++i) encoder_out[i] = static_cast<float>(i);
  std::vector<float> frame(160, -1.0f);
  CopyEncoderFrame(frame.data(), encoder_out.data(), 2);
  EXPECT_EQ(frame[0], 320.0f);
  EXPECT_EQ(frame[159], 479.0f);
  std::vector<float> rows(4 * 160, -2.0f);
  // The range gives the number of rows, 4 - 1 = 3, and not their place: writing starts at row 0,
  // and row 3 keeps its -2.
  const int32_t range[2] = {1, 4};
  ReplicateEncoderFrame(frame.data(), rows.data(), range);
  EXPECT_EQ(rows[0], 320.0f);
  EXPECT_EQ(rows[2 * 160 + 159], 479.0f);
  EXPECT_EQ(rows[3 * 160], -2.0f);  // three rows written
}

}  // namespace
