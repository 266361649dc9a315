// The per-frame step end to end over the stand-in encoder with scripted search results: chunk
// timing, the trailing-blank reset, the encoder run, detection reports and the host callback.
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/detection_report.h"
#include "engine/encoder_state_arena.h"
#include "engine_test_support.h"
#include "search/hypotheses.h"
#include "search/online_stream.h"
#include "search/search_test_util.h"

namespace {

// Indices into kEncoderInputSlots. The caches are the run from 1 to 18, which both the blank reset
// and a detection clear; embed_states at 19 and processed_lens at 20 lie outside it and survive
// both.
constexpr int kCacheInput = 1;   // cached_key_0
constexpr int kLastCache = 18;   // cached_conv2_2
constexpr int kEmbedStates = 19;

// Everything the callback saw.
struct Received {
  std::vector<DetectionRecord> records;
  std::vector<void*> user_data;
  // Needed by the re-entry test, because the callback itself is given the user data and the record
  // but no handle.
  ZelkorHandle* handle = nullptr;
  bool reenter = false;
  std::vector<int64_t> reentry_statuses;
};

void Record(void* user_data, DetectionRecord* record) {
  auto* received = static_cast<Received*>(user_data);
  // Stored as a copy, because the engine clears the record's detected flag once the callback has
  // returned.
  received->records.push_back(*record);
  received->user_data.push_back(user_data);
  if (received->reenter) {
    int16_t frame[ORVEL_ZELKOR_FRAME_SAMPLES] = {};
    // Tries the two calls that are refused during a callback, feeding first and destroying second.
    // The test relies on this order for the statuses and for the printed lines.
    received->reentry_statuses.push_back(orvel_zelkor_process(received->handle, frame, 160, 160));
    received->reentry_statuses.push_back(orvel_zelkor_destroy(received->handle));
  }
}

// Adds a live engine whose callback writes into received_. A test that destroys the handle and
// creates another has no callback registered on the new one.
class StepTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_NE(Create(), nullptr);
    received_.handle = handle_;
    ASSERT_EQ(orvel_zelkor_callbacks(handle_, "zelkor", Record, &received_), 0);
  }
  // Feeds until the n-th chunk has been searched (streaming framing).
  void FeedChunks(int n) { Feed(static_cast<int>(46 + 32 * (n - 1) - g_host_call)); }
  // Script: on chunk `chunk`, a detection of the given tokens, frames and phrase.
  void DetectOn(int chunk, std::vector<int64_t> tokens, std::vector<int32_t> frames, std::string phrase) {
    // Captures by value, since the script runs during a later Feed, when the parameters of this
    // method are gone.
    search_.script = [=](int n, TransducerResult& r) {
      if (n == chunk) ScriptDetection(r, tokens, frames, phrase.c_str(), -1.5f);
    };
  }
  const DetectionRecord& Only() {
    EXPECT_EQ(received_.records.size(), 1u);
    // Gives callers a valid object to refer to when nothing was reported, so the test fails on its
    // checks and not on a missing element.
    static DetectionRecord none{};
    return received_.records.empty() ? none : received_.records.front();
  }
  Received received_;
};

// One encoder frame stands for four 10 ms steps, or 0.04 s, so frame 10 is 0.4 s. The tests
// compare these floats for equality, and grouping the product differently could round differently.
float Seconds(int32_t frame) { return static_cast<float>(frame) * ((10.0f / 1000.0f) * 4.0f); }

TEST_F(StepTest, ChunksComeOnCalls46And78And110WithTheStreamingFraming) {
  Feed(110);
  EXPECT_EQ(search_.calls, (std::vector<int64_t>{46, 78, 110}));
  EXPECT_EQ(engine()->frame_count, 110);
  EXPECT_EQ(ProcessedLens(), 3) << "each run carries the encoder's new_processed_lens into the arena";
  EXPECT_EQ(ArenaFloat(kCacheInput), 3.0f);
  EXPECT_EQ(ArenaFloat(kEmbedStates), 3.0f);
}

// Feeding 400 samples a call brings the first chunk one call forward, to 45, while the distance of
// 32 stays.
TEST_F(StepTest, ChunksComeOnCalls45And77WithTheDirectFraming) {
  Feed(77, 400);
  EXPECT_EQ(search_.calls, (std::vector<int64_t>{45, 77}));
}

// Compares with x as it lies at the start of the arena after the step, which works because the
// encoder run does not write to x.
TEST_F(StepTest, TheSearchReadsTheEncoderOutput) {
  Feed(46);
  ASSERT_EQ(search_.last_encoder_out.size(), 1280u);
  const float* x = reinterpret_cast<const float*>(arena());
  for (size_t i = 0; i < 1280; ++i) ASSERT_EQ(search_.last_encoder_out[i], 2.0f * x[i]) << i;
}

struct TrailingCase {
  int32_t blanks;
  bool resets;
};

// At 0.04 s a frame, 37 blanks are 1.48 s and keep the state, while 38 are 1.52 s and reset it.
// INT32_MAX checks that turning a count into a time does not overflow and make a long silence look
// short.
TEST_F(StepTest, TrailingBlankResetFromMoreThanOneAndAHalfSecondsRestartsEncoderAndSearch) {
  const TrailingCase cases[] = {{37, false}, {38, true}, {INT32_MAX, true}, {0, false}};
  for (const TrailingCase& c : cases) {
    SCOPED_TRACE(c.blanks);
    // Every case starts from a new engine, and the call counter goes back to 0 because FeedChunks
    // works out from it how many calls are left.
    if (handle_ != nullptr) orvel_zelkor_destroy(handle_);
    ASSERT_NE(Create(), nullptr);
    search_.calls.clear();
    g_host_call = 0;
    // The first chunk leaves a silent best path deep in a keyword: four paths, one token emitted.
    search_.script = [&](int n, TransducerResult& r) {
      if (n != 1) return;
      // Sets the count in the result and in each path of the beam, so the silence reads the same
      // wherever it is looked up.
      r.num_trailing_blanks = c.blanks;
      for (int p = 0; p < r.beam.count; ++p) r.beam.data[p].num_trailing_blanks = c.blanks;
      ASSERT_TRUE(ZelkorHypothesisAppendToken(&r.beam.data[0], 5));
    };
    FeedChunks(2);
    // The reset falls between the first search and the second encoder run. Cleared caches read 0 +
    // 1 = 1 after that run, untouched ones 2.
    EXPECT_EQ(ArenaFloat(kCacheInput), c.resets ? 1.0f : 2.0f);
    EXPECT_EQ(ArenaFloat(kLastCache), c.resets ? 1.0f : 2.0f);
    EXPECT_EQ(ArenaFloat(kEmbedStates), 2.0f) << "embed_states is never reset";
    EXPECT_EQ(ProcessedLens(), 2) << "processed_lens is never reset";
    const TransducerResult& r = results0();
    // Two chunks of 8 frames each, counted on through the reset.
    EXPECT_EQ(r.num_frames_decoded, 16) << "token times keep their origin";
    if (c.resets) {
      EXPECT_EQ(r.num_trailing_blanks, 0);
      ExpectFreshRootBeam(r.beam, ContextGraphGetRoot(OnlineStreamGetContextGraph(transducer()->streams[0])));
    } else {
      EXPECT_EQ(r.num_trailing_blanks, c.blanks);
      EXPECT_EQ(r.beam.data[0].ys_len, 3);
    }
    FeedChunks(4);  // once per silence: the caches count on from the reset
    // Four runs with one reset after the first leave 3. A reset repeated on each chunk would leave
    // 1.
    EXPECT_EQ(ArenaFloat(kCacheInput), c.resets ? 3.0f : 4.0f);
  }
}

// The script gives five timestamps for three tokens: the last two entries belong to no keyword
// token and are left out of token_count. The detection is made on chunk 1 and three chunks are
// fed, so a repeated report would show up as a second record.
TEST_F(StepTest, ReportsADetectionOnceWithTheUserData) {
  DetectOn(1, {3, 4, 5}, {10, 12, 15, 17, 17}, "hello");
  FeedChunks(3);
  const DetectionRecord& r = Only();
  EXPECT_EQ(received_.user_data.front(), &received_);
  EXPECT_EQ(r.detected, 1);
  // Whole seconds are cut, not rounded: the last token at frame 15 is 0.6 s and still gives 0.
  EXPECT_EQ(r.begin_time, 0);
  EXPECT_EQ(r.end_time, 0);
  EXPECT_EQ(r.token_count, 3);
  EXPECT_EQ(r.timestamps[0], Seconds(10));
  EXPECT_EQ(r.timestamps[1], Seconds(12));
  EXPECT_EQ(r.timestamps[2], Seconds(15));
  EXPECT_NEAR(r.timestamps[0], 0.4f, 1e-6f);
  EXPECT_NEAR(r.timestamps[1], 0.48f, 1e-6f);
  EXPECT_NEAR(r.timestamps[2], 0.6f, 1e-6f);
  for (int i = 3; i < 100; ++i) ASSERT_EQ(r.timestamps[i], 0.0f) << i;
  EXPECT_EQ(r.score, -1.5f);
  uint32_t bits;
  // The field holds a NaN, which compares unequal even to itself, so its bit pattern is checked.
  std::memcpy(&bits, &r.reserved, sizeof(bits));
  EXPECT_EQ(bits, 0x7fc00000u);
  EXPECT_STREQ(r.keyword, "hello");
  for (size_t i = 5; i < sizeof(r.keyword); ++i) ASSERT_EQ(r.keyword[i], '\0') << i;

  EXPECT_EQ(engine()->record.detected, 0) << "cleared after the callback";
  EXPECT_STREQ(engine()->record.keyword, "hello") << "the other fields keep their values";
  EXPECT_EQ(engine()->record.token_count, 3);
}

// Frame 1250 is 50.0 s and frame 1260 is 50.4 s, so both ends give 50 once the fraction is
// dropped.
TEST_F(StepTest, LateFramesGiveWholeSeconds) {
  DetectOn(1, {3, 4, 5}, {1250, 1251, 1260, 0, 0}, "hello");
  FeedChunks(1);
  const DetectionRecord& r = Only();
  EXPECT_EQ(r.begin_time, 50);
  EXPECT_EQ(r.end_time, 50);
}

// The detection comes on the second chunk, so the state is no longer zero by itself. Caches,
// stream result and frame count start again, while embed_states and processed_lens keep the 2 they
// reached after two runs.
TEST_F(StepTest, ADetectionClearsCachesStreamAndResults) {
  DetectOn(2, {3, 4, 5}, {10, 12, 15, 0, 0}, "hello");
  FeedChunks(2);
  ASSERT_EQ(received_.records.size(), 1u);
  for (int k = kCacheInput; k <= kLastCache; ++k) {
    const EncoderTensorSlot& slot = kEncoderInputSlots[k];
    for (int64_t i = 0; i < slot.bytes; ++i) ASSERT_EQ(arena()[slot.offset + i], 0) << slot.name;
  }
  EXPECT_EQ(ArenaFloat(kEmbedStates), 2.0f);
  EXPECT_EQ(ProcessedLens(), 2);
  const TransducerResult& r = results0();
  EXPECT_EQ(r.num_frames_decoded, 0);
  EXPECT_EQ(r.num_tokens, 0);
  EXPECT_EQ(r.num_timestamps, 0);
  EXPECT_EQ(r.phrase[0], '\0');
  EXPECT_EQ(r.num_trailing_blanks, 2) << "the search's own count stays";
  const OnlineStream* stream = transducer()->streams[0];
  EXPECT_EQ(stream->current_result.num_tokens, 0);
  EXPECT_EQ(stream->current_result.num_timestamps, 0);
}

// Resetting the frame count moves the origin of time, so timestamps still waiting in a path are
// shifted by the 16 frames searched: 17 becomes 1, 20 becomes 4, and 3 would be -13 and is held at
// 0.
TEST_F(StepTest, ADetectionRebasesThePendingTimestampsOfTheBeam) {
  search_.script = [](int n, TransducerResult& r) {
    if (n != 2) return;
    ScriptDetection(r, {3, 4, 5}, {10, 12, 15, 0, 0}, "hello", -1.5f);
    ZelkorHypothesis& path = r.beam.data[0];
    for (int32_t frame : {3, 17, 20}) {
      ZelkorHypothesisAppendToken(&path, 4);
      ZelkorHypothesisAppendTimestamp(&path, frame);
      ZelkorHypothesisAppendProb(&path, 0.5f);
    }
  };
  FeedChunks(2);  // 16 frames searched when the detection is reported
  const ZelkorHypothesis& path = results0().beam.data[0];
  ASSERT_EQ(path.timestamps_len, 3);
  EXPECT_EQ(path.timestamps[0], 0) << "never below 0";
  EXPECT_EQ(path.timestamps[1], 1);
  EXPECT_EQ(path.timestamps[2], 4);
}

// The second detection has an empty phrase, so its keyword is spelled from tokens 4 and 5. It
// begins at frame 2, no later than frame 3 where the first one ended, and is still reported
// because a detection restarts the stream.
TEST_F(StepTest, TwoDetectionsTwoCallbacks) {
  search_.script = [](int n, TransducerResult& r) {
    if (n == 1) ScriptDetection(r, {3, 4, 5}, {1, 2, 3, 0, 0}, "hello", -1.0f);
    if (n == 3) ScriptDetection(r, {4, 5}, {2, 6, 0, 0}, "", -2.0f);
  };
  FeedChunks(4);
  ASSERT_EQ(received_.records.size(), 2u);
  EXPECT_STREQ(received_.records[0].keyword, "hello");
  EXPECT_STREQ(received_.records[1].keyword, "bc");
  EXPECT_EQ(received_.records[1].token_count, 2);
  EXPECT_EQ(received_.records[1].score, -2.0f);
}

struct SpellingCase {
  const char* name;
  std::vector<int64_t> tokens;
  std::string phrase;
  std::string keyword;  // as the host receives it
};

// The keyword field has room for 29 bytes and a terminator. The accented text is 2 + 2 * 20 bytes,
// and a cut at 29 would split a two-byte letter, so it ends at 28. Symbol 7 takes 12 bytes, and
// eleven of them are likewise cut to 28. A token without a symbol adds nothing, so 3, 99, 5 spells
// "ac".
TEST_F(StepTest, KeywordTextTable) {
  std::string privet;  // "привет" ten times: 120 bytes
  for (int i = 0; i < 10; ++i) privet += "привет";
  const std::string e_acute_20 = [] {
    std::string s = "ab";
    for (int i = 0; i < 20; ++i) s += "é";
    return s;
  }();
  const SpellingCase cases[] = {
      {"phrase", {3, 4}, "hello", "hello"},
      {"own tokens, not token 0", {3, 4, 5}, "", "abc"},
      {"multi-byte symbol", {6, 3}, "", "xyza"},
      {"token without symbol", {3, 99, 5}, "", "ac"},
      {"40-byte phrase cut to 29", {3}, std::string(40, 'p'), std::string(29, 'p')},
      {"cut before a split character", {3}, e_acute_20, e_acute_20.substr(0, 28)},
      {"spelled text cut at a character", std::vector<int64_t>(11, 7), "", privet.substr(0, 28)},
  };
  Feed(14);  // from here every 32 calls end in a chunk
  for (const SpellingCase& c : cases) {
    SCOPED_TRACE(c.name);
    received_.records.clear();
    // Two entries more than tokens, the layout a search result has.
    std::vector<int32_t> frames(c.tokens.size() + 2, 1);
    // The script counts chunks from the start of the test, so the next chunk is one more than the
    // searches made so far.
    DetectOn(static_cast<int>(search_.calls.size()) + 1, c.tokens, frames, c.phrase);
    Feed(32);
    ASSERT_EQ(received_.records.size(), 1u);
    EXPECT_EQ(std::string(received_.records[0].keyword), c.keyword);
    EXPECT_EQ(received_.records[0].keyword[29], '\0');
  }
}

struct PrefixCase {
  std::string text;
  int32_t limit;
  int32_t length;
};

// The emoji text has character boundaries at 1, 5 and so on up to 29 and 33, so limits 30 and 32
// both fall back to 29, and 33 takes it whole. A text of nothing but continuation bytes has no
// boundary to go back to and is cut at the limit. A null text counts as empty.
TEST(Utf8PrefixLength, CutsOnlyAtCharacterBoundaries) {
  std::string emoji = "a";
  for (int i = 0; i < 8; ++i) emoji += "\xF0\x9F\x98\x80";  // 33 bytes
  const PrefixCase cases[] = {
      {"hello", 29, 5},
      {"", 29, 0},
      {std::string(40, 'p'), 29, 29},
      {emoji, 29, 29},  // the cut falls between two characters
      {emoji, 30, 29},
      {emoji, 32, 29},
      {emoji, 33, 33},
      {std::string(40, '\x80'), 29, 29},  // not UTF-8 at all: cut where asked
      {"abc", 0, 0},
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(Utf8PrefixLength(c.text.c_str(), c.limit), c.length);
  }
  EXPECT_EQ(Utf8PrefixLength(nullptr, 29), 0);
}

// Fourteen symbols of 12 bytes would need 168. Ten fill 120, and an eleventh would reach 132, past
// the 127 that fit. The 16 times are the 14 tokens' and the two extra entries. The result owns its
// text and times, and freeing it clears both pointers.
TEST_F(StepTest, SpelledTextIsBoundedByItsBuffer) {
  TransducerResult r{};
  ScriptDetection(r, std::vector<int64_t>(14, 7), std::vector<int32_t>(16, 1), "", 0.0f);
  KeywordResult k = BuildKeywordResult(transducer(), &r, 4, 0, 10.0f);
  EXPECT_EQ(k.text_len, 120) << "whole symbols only, while they fit in 127 bytes";
  EXPECT_EQ(std::strlen(k.text), 120u);
  EXPECT_EQ(k.num_times, 16);
  EXPECT_EQ(k.start_time, 0.0f);
  KeywordResultFree(&k);
  EXPECT_EQ(k.text, nullptr);
  EXPECT_EQ(k.times, nullptr);
}

// 17 timestamps would give 15 keyword tokens, but at most 14 are reported. The last one filled is
// index 13, and the slot after it stays 0.
TEST_F(StepTest, AFifteenTokenKeywordReportsFourteenTimes) {
  std::vector<int32_t> frames;
  for (int32_t i = 0; i < 17; ++i) frames.push_back(i);
  DetectOn(1, std::vector<int64_t>(15, 3), frames, "long");
  FeedChunks(1);
  const DetectionRecord& r = Only();
  EXPECT_EQ(r.token_count, 14);
  EXPECT_EQ(r.timestamps[13], Seconds(13));
  EXPECT_EQ(r.timestamps[14], 0.0f);
}

struct CountCase {
  int32_t num_timestamps;
  int64_t token_count;
};

// The token count is num_timestamps minus 2, held between 0 and 14: 2, 1, 0 and -5 give 0, and 40
// gives 14 and not 38. With no tokens the begin and end times are 0, so no timestamp is taken from
// an empty range.
TEST_F(StepTest, CountsOutsideTheResultAreGuarded) {
  const CountCase cases[] = {{2, 0}, {1, 0}, {0, 0}, {-5, 0}, {40, 14}};
  Feed(14);
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.num_timestamps);
    received_.records.clear();
    const int chunk = static_cast<int>(search_.calls.size()) + 1;
    search_.script = [&](int n, TransducerResult& r) {
      if (n != chunk) return;
      ScriptDetection(r, std::vector<int64_t>(14, 3), std::vector<int32_t>(16, 60), "kw", -1.0f);
      // Overwrites the count after the script has filled a valid result, so the count alone
      // disagrees with the data.
      r.num_timestamps = c.num_timestamps;
    };
    Feed(32);
    ASSERT_EQ(received_.records.size(), 1u);
    EXPECT_EQ(received_.records[0].token_count, c.token_count);
    EXPECT_EQ(received_.records[0].begin_time, c.token_count > 0 ? 2 : 0);  // frame 60 is 2.4 s
    EXPECT_EQ(received_.records[0].end_time, c.token_count > 0 ? 2 : 0);
  }
}

// Neither token has a symbol and the phrase is empty, so there is no text to report. The reset
// that follows a report is skipped too: the frame count runs on to 3 * 8 = 24, and num_tokens
// stays at 4, two tokens and two extra entries.
TEST_F(StepTest, AnEmptyKeywordTextIsNeitherReportedNorCleared) {
  search_.script = [](int n, TransducerResult& r) {
    if (n == 1) ScriptDetection(r, {99, 98}, {5, 6, 7, 7}, "", -1.0f);
  };
  FeedChunks(3);
  EXPECT_TRUE(received_.records.empty());
  EXPECT_EQ(results0().num_tokens, 4) << "the detection stays in the search result";
  EXPECT_EQ(results0().num_frames_decoded, 24);
}

struct TakeCase {
  const char* name;
  std::vector<int32_t> taken;    // taken_result timestamps
  std::vector<int32_t> current;  // current_result timestamps
  bool suppressed;
};

// Writes the count and that many entries; older values beyond the count stay in the array, so the
// count decides what is valid.
void SetTimestamps(TransducerResult& r, const std::vector<int32_t>& t) {
  r.num_timestamps = static_cast<int32_t>(t.size());
  for (size_t i = 0; i < t.size(); ++i) r.timestamps[i] = t[i];
}

// A result is held back when its first timestamp is not later than the last keyword time of the
// one taken before, the third entry from the end. With 10, 12, 15, 0, 0 taken, a start at 15 is
// suppressed and a start at 16 passes. Two taken entries hold no keyword time, so nothing is
// compared.
TEST_F(StepTest, TakingTheResultSuppressesTheOneTakenBefore) {
  const TakeCase cases[] = {
      {"nothing taken yet", {}, {4, 5, 6, 6}, false},
      {"same detection", {10, 12, 15, 0, 0}, {15, 16, 17, 0, 0}, true},
      {"later detection", {10, 12, 15, 0, 0}, {16, 17, 18, 0, 0}, false},
      {"taken result without keyword times", {30, 31}, {4, 5, 6}, false},
      {"current result without timestamps", {10, 12, 15, 0, 0}, {}, false},
  };
  OnlineStream* stream = transducer()->streams[0];
  for (const TakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetTimestamps(stream->taken_result, c.taken);
    SetTimestamps(stream->current_result, c.current);
    const TransducerResult peek = OnlineStreamGetResult(stream, false);
    EXPECT_EQ(peek.num_timestamps, static_cast<int32_t>(c.current.size()));
    EXPECT_EQ(stream->taken_result.num_timestamps, static_cast<int32_t>(c.taken.size())) << "peeking takes nothing";
    const TransducerResult got = OnlineStreamGetResult(stream, true);
    if (c.suppressed) {
      EXPECT_EQ(got.num_timestamps, 0);
      // The suppressed result points to the beam of the stream's own empty result, so that storage
      // belongs to the stream and not to the caller.
      EXPECT_EQ(got.beam.data, stream->empty_result.beam.data);
      EXPECT_EQ(stream->taken_result.num_timestamps, static_cast<int32_t>(c.taken.size()));
    } else {
      EXPECT_EQ(got.num_timestamps, static_cast<int32_t>(c.current.size()));
      EXPECT_EQ(stream->taken_result.num_timestamps, static_cast<int32_t>(c.current.size()));
    }
  }
  SetTimestamps(stream->taken_result, {});
  SetTimestamps(stream->current_result, {});
  EXPECT_EQ(OnlineStreamGetStartFrame(stream), 0);
}

// Both calls would change the engine while its step is still running, so they are refused with
// -1002, each printing one line. The engine finishes the step and takes frames again afterwards.
TEST_F(StepTest, TheCallbackCannotFeedOrDestroyItsOwnHandle) {
  received_.reenter = true;
  DetectOn(1, {3, 4, 5}, {10, 12, 15, 0, 0}, "hello");
  testing::internal::CaptureStdout();
  FeedChunks(1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(received_.reentry_statuses, (std::vector<int64_t>{-1002, -1002}));
  EXPECT_EQ(out,
            "[ORVEL_ZELKOR]zelkor_process: refused inside the detection callback\n"
            "[ORVEL_ZELKOR]zelkor_release: refused inside the detection callback\n");
  EXPECT_EQ(engine()->frame_count, 46) << "the refused call counted no frame";
  received_.reenter = false;
  Feed(32);  // the handle still works
  EXPECT_EQ(search_.calls.size(), 2u);
}

TEST_F(StepTest, ADetectionWithoutACallbackIsFilledAndCleared) {
  if (handle_ != nullptr) orvel_zelkor_destroy(handle_);
  ASSERT_NE(Create(), nullptr);  // no callback registered
  DetectOn(1, {3, 4, 5}, {10, 12, 15, 0, 0}, "hello");
  FeedChunks(1);
  EXPECT_EQ(engine()->record.detected, 0);
  EXPECT_STREQ(engine()->record.keyword, "hello");
  EXPECT_EQ(results0().num_tokens, 0) << "reported and reset as usual";
}

class FailingEncoderTest : public StepTest {
 protected:
  void SetUp() override {
    // Has to be chosen before the base SetUp, which creates the engine on this graph.
    variant_ = StandInVariant::kIntegerConvOutput;  // get_output of new_cached_conv1_0 fails
    StepTest::SetUp();
  }
  void TearDown() override {
    StepTest::TearDown();
    variant_ = StandInVariant::kExact;
  }
};

// The run fails at output 5, after earlier outputs were already fetched. The step returns -1003,
// prints the runner's status, and leaves state and encoder_out as they were.
TEST_F(FailingEncoderTest, AFailedRunIsReportedAndLeavesTheStateWhole) {
  ASSERT_NE(handle_, nullptr);
  Feed(45);
  // Marks the buffer so that even a partial copy into it would show.
  std::memset(transducer()->encoder_out_buffer, 0x11, 5120);
  // Begins at slot 1, because x is the front end's to fill and may change with the frame about to
  // be fed.
  const std::vector<uint8_t> state(arena() + kEncoderInputSlots[1].offset, arena() + kEncoderStateArenaBytes);
  testing::internal::CaptureStdout();
  const int64_t status = FeedOne();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, -1003);
  EXPECT_EQ(out.rfind("[ORVEL_ZELKOR]encoder run fail: -7", 0), 0u) << out;
  EXPECT_TRUE(search_.calls.empty()) << "the chunk is not searched";
  EXPECT_EQ(std::vector<uint8_t>(arena() + kEncoderInputSlots[1].offset, arena() + kEncoderStateArenaBytes), state);
  const auto* out_bytes = reinterpret_cast<const uint8_t*>(transducer()->encoder_out_buffer);
  for (int i = 0; i < 5120; ++i) ASSERT_EQ(out_bytes[i], 0x11) << i;
  EXPECT_EQ(engine()->frame_count, 46) << "the front end took the frame";
}

}  // namespace

namespace {

TEST_F(StepTest, TheBeamSearchRunsOverTheEncoderOutput) {
  // A null search takes the scripted one out, so search_.calls stays empty from here on.
  EngineSetChunkSearch(nullptr);  // the real search, on the stand-in encoder's output
  FeedChunks(3);
  EXPECT_TRUE(search_.calls.empty());
  // 8 frames per chunk, counted from the last detection if the placeholder model made one.
  const int32_t frames = results0().num_frames_decoded;
  EXPECT_EQ(frames % 8, 0);
  // Compares two truth values: the count is the full 24 exactly when no detection has restarted
  // it.
  EXPECT_EQ(frames == 24, received_.records.empty()) << frames;
  EXPECT_GE(results0().beam.count, 1);
  EXPECT_EQ(engine()->frame_count, 110);
}

}  // namespace

namespace {

// A non-finite value in the new state would be fed back for good: the engine starts the encoder
// and the stream afresh, skips the chunk and goes on.
TEST_F(StepTest, ANonFiniteEncoderResultResetsTheStateAndSkipsTheChunk) {
  FeedChunks(1);
  ASSERT_EQ(search_.calls.size(), 1u);
  const struct {
    int input;
    float value;
  } poisons[] = {{kCacheInput, NAN}, {kEmbedStates, INFINITY}, {kLastCache, -INFINITY}};
  int chunk = 1;
  OnlineStream* stream = transducer()->streams[0];
  for (const auto& poison : poisons) {
    SCOPED_TRACE(poison.input);
    // Each round feeds two chunks: the first is poisoned and skipped, the second is searched, so
    // the number of searches grows by one per round.
    const size_t searched = search_.calls.size();
    float* place = reinterpret_cast<float*>(arena() + kEncoderInputSlots[poison.input].offset);
    place[3] = poison.value;  // the stand-in adds 1: the new state keeps the value
    // A value no chunk would leave here, so the 0 checked below can only come from the reset.
    stream->current_result.num_frames_decoded = 99;
    testing::internal::CaptureStdout();
    FeedChunks(++chunk);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[ORVEL_ZELKOR]encoder output not finite: encoder state and stream reset, chunk skipped\n");
    EXPECT_EQ(search_.calls.size(), searched) << "the chunk is not searched";
    // Starts at 1 and runs to the end, so embed_states and processed_lens must be cleared too. The
    // blank reset and a detection leave those two alone, but here any of the state may carry the
    // bad value.
    for (int k = 1; k < kEncoderNumInputs; ++k) {
      const uint8_t* bytes = arena() + kEncoderInputSlots[k].offset;
      for (int64_t b = 0; b < kEncoderInputSlots[k].bytes; ++b) ASSERT_EQ(bytes[b], 0) << kEncoderInputSlots[k].name;
    }
    EXPECT_EQ(stream->current_result.num_frames_decoded, 0) << "the stream result starts again";
    // The next chunk runs on the fresh state.
    FeedChunks(++chunk);
    EXPECT_EQ(search_.calls.size(), searched + 1);
    // The cleared state plus 1 from a single run; a poisoned value left in place would still be
    // NaN or infinite.
    EXPECT_EQ(ArenaFloat(poison.input), 1.0f);
    EXPECT_EQ(ProcessedLens(), 1);
  }
}

}  // namespace
