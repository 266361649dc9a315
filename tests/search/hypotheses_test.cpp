// Paths and path lists: keys, merging, growth, best path, copies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "search/hypotheses.h"
#include "search_test_util.h"

namespace {

// An initialised path released on destruction.
struct Hyp {
  ZelkorHypothesis h;
  // Leaving out the argument gives tokens -1 and 0, so a path without tokens needs an explicit
  // empty vector. The score is set after the appends, straight into the field.
  explicit Hyp(const std::vector<int64_t>& ys = {-1, 0}, double log_prob = 0.0) {
    ZelkorHypothesisInit(&h);
    for (int64_t y : ys) ZelkorHypothesisAppendToken(&h, y);
    h.log_prob = log_prob;
  }
  ~Hyp() { ZelkorHypothesisFree(&h); }
  // A member-wise copy would share the arrays with the original, and both destructors would then
  // free them.
  Hyp(const Hyp&) = delete;
  Hyp& operator=(const Hyp&) = delete;
  // Lets a temporary path be passed where a pointer is wanted. The pointer is good until the end
  // of the full expression, which is enough for adding to a list because the list stores its own
  // copy.
  ZelkorHypothesis* get() { return &h; }
};

struct List {
  ZelkorHypotheses l;
  List() { ZelkorHypothesesInit(&l); }
  // Runs even when a test has already freed, reset or cleared the list, so those calls have to
  // leave it in a state that can be freed again.
  ~List() { ZelkorHypothesesFree(&l); }
  List(const List&) = delete;
  List& operator=(const List&) = delete;
};

// Takes only the ys_len tokens in use, so comparisons ignore spare capacity.
std::vector<int64_t> Ys(const ZelkorHypothesis& h) { return std::vector<int64_t>(h.ys, h.ys + h.ys_len); }

// Holds at most 1023 characters and the terminator. A longer key comes back cut, so two long paths
// can give the same text here.
std::string Key(const ZelkorHypothesis& h) {
  char buffer[1024];
  ZelkorHypothesisKey(&h, buffer, sizeof(buffer));
  return buffer;
}

TEST(Hypothesis, InitReservesSixteen) {
  Hyp p(std::vector<int64_t>{});
  EXPECT_EQ(p.h.ys_len, 0);
  EXPECT_EQ(p.h.ys_capacity, 16);
  EXPECT_NE(p.h.ys, nullptr);
  EXPECT_NE(p.h.timestamps, nullptr);
  EXPECT_NE(p.h.ys_probs, nullptr);
  // The capacity reads 16 although no array exists yet, so code that appends must look at the
  // pointer and not at the capacity alone.
  EXPECT_EQ(p.h.lm_probs, nullptr);
  EXPECT_EQ(p.h.lm_probs_capacity, 16);
  EXPECT_EQ(p.h.context_scores_capacity, 16);
  EXPECT_EQ(p.h.nn_lm_states_capacity, 16);
  EXPECT_EQ(p.h.lm_rescore_min_chunk, 2);
  EXPECT_EQ(p.h.context_state, nullptr);
}

TEST(Hypothesis, AppendsDoubleWhenFull) {
  Hyp p(std::vector<int64_t>{});
  // Sixteen elements fill the first reservation, and the seventeenth, with i = 16, forces the step
  // to 32 in each of the three arrays.
  for (int i = 0; i < 17; ++i) {
    ASSERT_TRUE(ZelkorHypothesisAppendToken(&p.h, i));
    ASSERT_TRUE(ZelkorHypothesisAppendTimestamp(&p.h, i));
    ASSERT_TRUE(ZelkorHypothesisAppendProb(&p.h, 0.5f));
  }
  EXPECT_EQ(p.h.ys_capacity, 32);
  EXPECT_EQ(p.h.timestamps_capacity, 32);
  EXPECT_EQ(p.h.ys_probs_capacity, 32);
  // The element that caused the growth must itself be stored, at index 16.
  EXPECT_EQ(p.h.ys[16], 16);
  EXPECT_FALSE(ZelkorHypothesisAppendToken(nullptr, 1));
}

TEST(Hypothesis, KeysJoinTheTokensWithHyphens) {
  EXPECT_EQ(Key(Hyp({-1, 0, 17, 5}).h), "-1-0-17-5");
  EXPECT_EQ(Key(Hyp({-1, 0}).h), "-1-0");
  EXPECT_EQ(Key(Hyp(std::vector<int64_t>{}).h), "");
  // The text form is bounded by its buffer.
  std::vector<int64_t> ys(400, 1000000);
  Hyp long_path(ys);
  // The full text would be 400 * 7 digits plus 399 hyphens, 3199 characters. The buffer keeps the
  // first 1023.
  EXPECT_EQ(Key(long_path.h).size(), 1023u);
  char small[6];
  // Six bytes leave room for five characters and the terminator, so "-1-0-17" is cut in front of
  // its last token.
  ZelkorHypothesisKey(Hyp({-1, 0, 17}).get(), small, sizeof(small));
  EXPECT_STREQ(small, "-1-0-");
  // The checked form writes nothing for a null path or a zero size, so the text from the call
  // before is still in the buffer.
  ZelkorHypothesisKeyChecked(nullptr, small, sizeof(small));
  ZelkorHypothesisKeyChecked(&long_path.h, small, 0);
  EXPECT_STREQ(small, "-1-0-");
}

TEST(Hypothesis, CopyIsDeepAndDoublesFromSixteen) {
  Hyp source({-1, 0});
  // Brings the source to 22 tokens but only 20 timestamps and probabilities, so a copy that used
  // one length for the three arrays would show.
  for (int i = 0; i < 20; ++i) {
    ZelkorHypothesisAppendToken(&source.h, 100 + i);
    ZelkorHypothesisAppendTimestamp(&source.h, i);
    ZelkorHypothesisAppendProb(&source.h, 0.25f);
  }
  source.h.log_prob = -3.5;
  source.h.num_trailing_blanks = 4;
  // A stack array lent to the source, to see whether the copy makes its own. It must be taken out
  // of the source again before the source is destroyed.
  float scores[] = {1.0f, 2.0f};
  source.h.nn_lm_scores.data = scores;
  source.h.nn_lm_scores.length = 2;
  Hyp copy({7});
  ZelkorHypothesisCopy(&copy.h, &source.h);
  // Detaches the stack array right after the copy, so that freeing the source never meets it.
  source.h.nn_lm_scores = LmScoreVector{};
  EXPECT_EQ(Ys(copy.h), Ys(source.h));
  // The destination had room for 16, and 22 tokens need one doubling.
  EXPECT_EQ(copy.h.ys_capacity, 32);
  EXPECT_EQ(copy.h.timestamps_len, 20);
  EXPECT_EQ(copy.h.ys_probs[19], 0.25f);
  EXPECT_EQ(copy.h.log_prob, -3.5);
  EXPECT_EQ(copy.h.num_trailing_blanks, 4);
  EXPECT_NE(copy.h.ys, source.h.ys);
  ASSERT_NE(copy.h.nn_lm_scores.data, nullptr);
  EXPECT_NE(copy.h.nn_lm_scores.data, scores);
  EXPECT_EQ(copy.h.nn_lm_scores.data[1], 2.0f);
  // The score vector is sized to its length, 2, unlike the token arrays, which grow by doubling
  // from 16.
  EXPECT_EQ(copy.h.nn_lm_scores.capacity, 2);
  EXPECT_EQ(copy.h.lm_probs, nullptr);
  // A null on either side makes the checked copy do nothing, so the copy still has its 2 + 20
  // tokens.
  ZelkorHypothesisCopyChecked(nullptr, &source.h);
  ZelkorHypothesisCopyChecked(&copy.h, nullptr);
  EXPECT_EQ(copy.h.ys_len, 22);
}

// The search copies paths into the same slots every frame, so a copy keeps the destination's token
// arrays; what it holds afterwards must be the source alone, whatever the destination held before.
TEST(Hypothesis, CopyIntoAUsedPathReusesItsArraysAndHoldsOnlyTheSource) {
  Hyp source({-1, 0, 5});
  ZelkorHypothesisAppendTimestamp(&source.h, 3);
  source.h.log_prob = -1.25;
  Hyp used({-1, 0});
  // Takes the destination to 42 tokens, and so from 16 through 32 to a capacity of 64, well above
  // what the source needs.
  for (int i = 0; i < 40; ++i) {
    ZelkorHypothesisAppendToken(&used.h, 200 + i);
    ZelkorHypothesisAppendTimestamp(&used.h, i);
    ZelkorHypothesisAppendProb(&used.h, 0.5f);
  }
  used.h.num_trailing_blanks = 9;
  used.h.lm_log_prob = 2.0;
  used.h.cur_scored_pos = 4;
  // Taken after the appends, because growing may move the array to another address.
  const int64_t* kept = used.h.ys;
  ZelkorHypothesisCopy(&used.h, &source.h);
  EXPECT_EQ(used.h.ys, kept);
  // Three tokens would fit in 16, but a copy does not shrink the destination.
  EXPECT_EQ(used.h.ys_capacity, 64);
  EXPECT_EQ(Ys(used.h), Ys(source.h));
  EXPECT_EQ(used.h.timestamps_len, 1);
  EXPECT_EQ(used.h.timestamps[0], 3);
  // The source has no probabilities, so the 40 old ones must no longer count even though their
  // storage stays.
  EXPECT_EQ(used.h.ys_probs_len, 0);
  EXPECT_EQ(used.h.log_prob, -1.25);
  EXPECT_EQ(used.h.lm_log_prob, source.h.lm_log_prob);
  EXPECT_EQ(used.h.cur_scored_pos, source.h.cur_scored_pos);
  // The old 9 has to go as well; a stale count would carry one path's blanks into another.
  EXPECT_EQ(used.h.num_trailing_blanks, 0);
  EXPECT_EQ(used.h.lm_rescore_min_chunk, 2);
}

TEST(Hypothesis, ResetEmptiesInPlace) {
  Hyp p({-1, 0, 9});
  ZelkorHypothesisAppendProb(&p.h, 0.5f);
  p.h.log_prob = -2.0;
  p.h.num_trailing_blanks = 3;
  // Remembered so that the test can look at the storage behind the length after the reset.
  int64_t* ys = p.h.ys;
  ZelkorHypothesisReset(&p.h);
  EXPECT_EQ(p.h.ys, ys);
  EXPECT_EQ(p.h.ys_len, 0);
  EXPECT_EQ(p.h.ys_probs_len, 0);
  // Index 2 lies beyond the new length but within the 16 reserved elements. The token 9 that stood
  // there has been zeroed, not just left out of the count.
  EXPECT_EQ(ys[2], 0);
  EXPECT_EQ(p.h.log_prob, 0.0);
  // The reset leaves the trailing blank count alone, so a caller that reuses the path and wants it
  // at zero must set it.
  EXPECT_EQ(p.h.num_trailing_blanks, 3);
  EXPECT_EQ(ZelkorHypothesisTotalScore(&p.h), 0.0);
  // A null path scores 0.0, which cannot be told from the score of an empty path.
  EXPECT_EQ(ZelkorHypothesisTotalScore(nullptr), 0.0);
}

TEST(Hypothesis, ClearZeroesWithoutReleasing) {
  Hyp p({-1, 0});
  // The clear drops the pointers without freeing them, so the test keeps the three reserved arrays
  // and frees them by hand. The destructor afterwards finds only nulls.
  int64_t* ys = p.h.ys;
  int32_t* timestamps = p.h.timestamps;
  float* probs = p.h.ys_probs;
  ZelkorHypothesisClear(&p.h);
  EXPECT_EQ(p.h.ys, nullptr);
  EXPECT_EQ(p.h.ys_capacity, 0);
  std::free(ys);
  std::free(timestamps);
  std::free(probs);
  Captured out = Capture([] { ZelkorHypothesisClear(nullptr); });
  // The "(nil)" is how glibc prints a null pointer with %p.
  EXPECT_EQ(out.err, "ZelkorHypothesisClear: hyp pointer is :(nil) NULL\n");
}

TEST(Hypotheses, MergeOfEqualPathsLogAddsAndKeepsTheFirst) {
  List list;
  Hyp first({-1, 0, 5}, -1.0);
  ZelkorHypothesisAppendTimestamp(&first.h, 3);
  ZelkorHypothesisAppendProb(&first.h, 0.9f);
  first.h.num_trailing_blanks = 1;
  // A NaN in the stored path must not spoil the merge: the sum of NaN and -4.0 is expected to be
  // -4.0.
  first.h.lm_log_prob = NAN;
  ContextState state{};
  // The context state is held by pointer and not duplicated, so the stored path points to this
  // same object.
  first.h.context_state = &state;
  Hyp second({-1, 0, 5}, -1.0);
  ZelkorHypothesisAppendTimestamp(&second.h, 7);
  ZelkorHypothesisAppendProb(&second.h, 0.1f);
  second.h.num_trailing_blanks = 5;
  second.h.lm_log_prob = -4.0;
  ZelkorHypothesesAdd(&list.l, &first.h);
  ZelkorHypothesesAdd(&list.l, &second.h);
  ASSERT_EQ(list.l.count, 1);
  const ZelkorHypothesis& kept = list.l.data[0];
  // Adding two probabilities of e^-1 in the log domain gives log(2 * e^-1) = -1 + log 2, about
  // -0.307.
  EXPECT_DOUBLE_EQ(kept.log_prob, -1.0 + std::log(2.0));
  EXPECT_EQ(kept.lm_log_prob, -4.0);
  // The merge adds scores only. Timestamps, token probabilities and the blank count stay those of
  // the path added first, here 3 and not 7.
  EXPECT_EQ(kept.timestamps[0], 3);
  EXPECT_EQ(kept.ys_probs[0], 0.9f);
  EXPECT_EQ(kept.num_trailing_blanks, 1);
  EXPECT_EQ(kept.context_state, &state);
  // The stored copy is independent of what was added.
  EXPECT_NE(kept.ys, first.h.ys);
}

TEST(Hypotheses, LongPathsMergeOnlyWhenWhollyEqual) {
  // Keys of 400 seven-digit tokens agree far beyond 1023 characters.
  std::vector<int64_t> ys(400, 1000000);
  std::vector<int64_t> other = ys;
  // Only the last of the 400 tokens differs. The first 1023 characters reach no further than token
  // 128, so a comparison of cut keys would take the two paths for one.
  other.back() = 2000000;
  Hyp a(ys, -1.0), b(other, -1.0), c(ys, -1.0);
  List list;
  ZelkorHypothesesAdd(&list.l, &a.h);
  ZelkorHypothesesAdd(&list.l, &b.h);
  EXPECT_EQ(list.l.count, 2);
  // Equal to the first path in full, so it merges into entry 0 and the count stays 2.
  ZelkorHypothesesAdd(&list.l, &c.h);
  EXPECT_EQ(list.l.count, 2);
  EXPECT_DOUBLE_EQ(list.l.data[0].log_prob, -1.0 + std::log(2.0));

  std::string key_b;
  // Builds the whole key by hand, as the Key helper would cut it at 1023 characters.
  for (size_t i = 0; i < other.size(); ++i) key_b += (i ? "-" : "") + std::to_string(other[i]);
  EXPECT_EQ(ZelkorHypothesesIndexOf(&list.l, key_b.c_str()), 1);
  // A text that is only the beginning of a stored key is no match.
  EXPECT_EQ(ZelkorHypothesesIndexOf(&list.l, key_b.substr(0, 1023).c_str()), -1);
  EXPECT_EQ(ZelkorHypothesesIndexOf(&list.l, nullptr), -1);
}

TEST(Hypotheses, GrowsPastSixteenAndRestartsAfterFree) {
  List list;
  // The last token differs each time, so no two paths merge and the seventeenth needs a second
  // reservation.
  for (int i = 0; i < 17; ++i) ZelkorHypothesesAdd(&list.l, Hyp({-1, 0, i}).get());
  EXPECT_EQ(list.l.count, 17);
  EXPECT_EQ(list.l.capacity, 32);
  EXPECT_EQ(Ys(list.l.data[16]), (std::vector<int64_t>{-1, 0, 16}));
  // Freeing returns the list to its empty state, and the next add reserves 16 again instead of
  // doubling from zero.
  ZelkorHypothesesFree(&list.l);
  EXPECT_EQ(list.l.data, nullptr);
  EXPECT_EQ(list.l.capacity, 0);
  ZelkorHypothesesAdd(&list.l, Hyp({-1, 0}).get());
  EXPECT_EQ(list.l.capacity, 16);
  EXPECT_EQ(list.l.count, 1);
  // A path of the list itself can be added while the list grows.
  for (int i = 0; i < 15; ++i) ZelkorHypothesesAdd(&list.l, Hyp({i}).get());
  // The argument points into the list's own array. It equals entry 0 and merges there, so the
  // count stays at 1 + 15 = 16.
  ZelkorHypothesesAdd(&list.l, &list.l.data[0]);
  EXPECT_EQ(list.l.count, 16);
  Hyp extra({99});
  // A seventeenth distinct path, which needs the larger capacity.
  ZelkorHypothesesAdd(&list.l, &extra.h);
  EXPECT_EQ(list.l.capacity, 32);
}

TEST(Hypotheses, FailedGrowthKeepsTheList) {
  AllocationFailureGuard guard;
  List list;
  for (int i = 0; i < 16; ++i) ZelkorHypothesesAdd(&list.l, Hyp({i}).get());
  Hyp extra({99});
  // Armed only after the full list and the extra path exist, so the first request to fail is the
  // one that would enlarge the list.
  SearchFailNthAllocation(1);
  Captured out = Capture([&] { ZelkorHypothesesAdd(&list.l, &extra.h); });
  // The message names the capacity asked for, 32, while the list keeps its 16 entries and its old
  // capacity.
  EXPECT_EQ(out.err, "ZelkorHypothesesAdd: realloc failed, capacity=32\n");
  EXPECT_EQ(list.l.count, 16);
  EXPECT_EQ(list.l.capacity, 16);
}

TEST(Hypotheses, MostProbableTakesTheFirstOfEqualScores) {
  struct Case {
    const char* name;
    std::vector<double> log_probs;
    std::vector<std::vector<int64_t>> ys;
    // With normalising, scores are compared per token: -6.0 over three tokens is -2.0 and beats
    // -2.5 over one. Without it, -2.5 beats -6.0.
    bool normalise;
    // Index into ys. The paths of a case differ, so nothing merges and this is also the position
    // in the list.
    size_t best;
  } cases[] = {
      {"Tie", {-2.0, -1.0, -1.0}, {{1}, {2}, {3}}, false, 1},
      {"AllAtTheFloor", {-1e20, -1e21}, {{1}, {2}}, false, 0},
      {"AllNan", {NAN, NAN}, {{1}, {2}}, false, 0},
      {"Normalised", {-2.5, -6.0}, {{1}, {1, 2, 3}}, true, 1},
      {"NotNormalised", {-2.5, -6.0}, {{1}, {1, 2, 3}}, false, 0},
  };
  for (const Case& c : cases) {
    List list;
    for (size_t i = 0; i < c.ys.size(); ++i) ZelkorHypothesesAdd(&list.l, Hyp(c.ys[i], c.log_probs[i]).get());
    // Starts with a token that no case uses, so a call that writes nothing would be noticed. Very
    // low and NaN scores must still yield the first path, although NaN compares false with
    // everything.
    Hyp out({42});
    ZelkorHypothesesGetMostProbable(&list.l, c.normalise, &out.h);
    EXPECT_EQ(Ys(out.h), c.ys[c.best]) << c.name;
  }
  List empty;
  Hyp untouched({42});
  // An empty list has no best path, and the output keeps what it held.
  ZelkorHypothesesGetMostProbable(&empty.l, false, &untouched.h);
  EXPECT_EQ(Ys(untouched.h), (std::vector<int64_t>{42}));
}

TEST(Hypotheses, ListCopyCapacities) {
  struct Case {
    int n;
    // The copy picks its own capacity: 3 paths get 8 and 20 get exactly 20, where the sources have
    // 16 and 32. No paths give no array at all.
    int32_t capacity;
  } cases[] = {{3, 8}, {20, 20}, {0, 0}};
  for (const Case& c : cases) {
    List source;
    for (int i = 0; i < c.n; ++i) ZelkorHypothesesAdd(&source.l, Hyp({-1, 0, i}, -i).get());
    List copy;
    // The destination already holds a path, which the copy must replace and not extend.
    ZelkorHypothesesAdd(&copy.l, Hyp({5}).get());
    ZelkorHypothesesCopy(&copy.l, &source.l);
    EXPECT_EQ(copy.l.count, c.n);
    EXPECT_EQ(copy.l.capacity, c.capacity);
    EXPECT_EQ(copy.l.data == nullptr, c.n == 0);
    for (int i = 0; i < c.n; ++i) {
      EXPECT_EQ(Ys(copy.l.data[i]), Ys(source.l.data[i]));
      // Each path gets its own tokens, so the two lists can be freed independently.
      EXPECT_NE(copy.l.data[i].ys, source.l.data[i].ys);
    }
  }
  ZelkorHypothesesCopyChecked(nullptr, nullptr);
}

TEST(Hypotheses, ClearZeroesAtMostSixteenInUse) {
  List list;
  for (int i = 0; i < 17; ++i) ZelkorHypothesesAdd(&list.l, Hyp({i}).get());
  ZelkorHypothesesClear(&list.l);
  EXPECT_EQ(list.l.count, 0);
  // With 17 paths in use the clear only sets the count to 0. The entries behind it keep their
  // contents, as the length of 1 shows.
  EXPECT_EQ(list.l.data[0].ys_len, 1);

  List small;
  ZelkorHypothesesAdd(&small.l, Hyp({1}).get());
  // A plain struct copy that keeps the array pointers. The clear zeroes the stored entry without
  // freeing it, so this copy becomes the only way to release them.
  ZelkorHypothesis saved = small.l.data[0];
  ZelkorHypothesesClear(&small.l);
  EXPECT_EQ(small.l.count, 0);
  EXPECT_EQ(small.l.data[0].ys, nullptr);
  // The list's own array stays reserved, ready for new paths.
  EXPECT_EQ(small.l.capacity, 16);
  ZelkorHypothesisFree(&saved);

  // A count of 2 without an array. The path clear reports the null address once, not twice, and
  // the count still ends at 0.
  ZelkorHypotheses dangling{nullptr, 2, 0};
  Captured out = Capture([&] {
    ZelkorHypothesesClear(&dangling);
    ZelkorHypothesesClear(nullptr);
    ZelkorHypothesesReset(nullptr);
  });
  EXPECT_EQ(dangling.count, 0);
  EXPECT_EQ(out.err,
            "ZelkorHypothesisClear: hyp pointer is :(nil) NULL\n"
            "ZelkorHypothesesClear: hyps pointer is NULL\n"
            "ZelkorHypothesesReset: hs pointer is :(nil) NULL\n");
}

TEST(Hypotheses, ResetCopyOutAndRowRange) {
  List list;
  ZelkorHypothesesAdd(&list.l, Hyp({1}).get());
  ZelkorHypothesesAdd(&list.l, Hyp({2}).get());
  int32_t range[2] = {-1, -1};
  // The result is the number of paths, and the range runs from 0 to that number. The 123 does not
  // show in either.
  EXPECT_EQ(ZelkorHypothesesRowRange(range, 123, &list.l), 2);
  EXPECT_EQ(range[0], 0);
  EXPECT_EQ(range[1], 2);

  // Zeroed slots, so the copies start from paths without arrays.
  ZelkorHypothesis out[2] = {};
  int32_t count = 0;
  ZelkorHypothesesCopyOut(&list.l, out, &count);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Ys(out[1]), (std::vector<int64_t>{2}));
  // The copies own their arrays and have to be released separately from the list.
  ZelkorHypothesisFree(&out[0]);
  ZelkorHypothesisFree(&out[1]);

  // The reset forgets the array without freeing it, so the old struct value is kept to release it
  // afterwards.
  ZelkorHypotheses forgotten = list.l;
  ZelkorHypothesesReset(&list.l);
  EXPECT_EQ(list.l.data, nullptr);
  EXPECT_EQ(list.l.capacity, 0);
  ZelkorHypothesesFree(&forgotten);
}

TEST(HypothesisPrint, WritesEveryField) {
  Hyp p({-1, 0, 7});
  ZelkorHypothesisAppendTimestamp(&p.h, 3);
  ZelkorHypothesisAppendProb(&p.h, 0.5f);
  p.h.log_prob = -1.5;
  Captured out = Capture([&] { ZelkorHypothesisPrint(&p.h); });
  char tail[512];
  // This part of the output contains the address of a member, which is known only at run time, so
  // the expected text has to be printed and cannot be a literal.
  std::snprintf(tail, sizeof(tail),
                "nn_lm_scores: @%p cur_scored_pos = 0 nn_lm_states : @(nil) nn_lm_states_len : 0 "
                "nn_lm_states_capacity : 16\n lodr_state: @(nil) context_state: @(nil) lm_rescore_min_chunk=2 "
                "num_trailing_blanks=0\nContextState is NULL\n}\n",
                static_cast<void*>(&p.h.nn_lm_scores));
  // Each element is followed by a comma and a blank, the last one too. An array that was never
  // reserved prints as empty brackets with its capacity of 16.
  EXPECT_EQ(out.out, std::string("ZelkorHypothesis:{ys_len=3 ys_capacity=16 ys=[-1, 0, 7, ]\n"
                                 "timestamps_len:1 timestamps_capacity=16 timestamps=[3, ]\n"
                                 "ys_probs_len:1 ys_probs_capacity=16 ys_probs=[0.500000, ]\n"
                                 "lm_probs_len:0 lm_probs_capacity=16 lm_probs=[]\n"
                                 "context_scores_len:0 context_scores_capacity=16 context_scores=[]\n"
                                 "log_prob=-1.500000 lm_log_prob=0.000000\n") +
                         tail);

  // Left zeroed apart from three fields, so the pointers print as "(nil)" and the flag is_end as
  // 1.
  ContextState state{};
  state.token = 4;
  state.level = 1;
  state.is_end = true;
  out = Capture([&] { ContextStatePrint(&state); });
  EXPECT_EQ(out.out,
            "\tContextState{token:4 token_score:0.000000 node_score:0.000000 output_score:0.000000 level:1 "
            "ac_threshold:0.000000 is_end:1 next:(nil) next_size:0 next_tokens: (nil) fail:(nil) output:(nil)}\n");
}

}  // namespace
