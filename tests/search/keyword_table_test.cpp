// The keyword table printed at stream creation and the verified-keyword-set warning.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "search/context_graph.h"
#include "search/keyword_table.h"
#include "search/token_map.h"
#include "search_test_util.h"

namespace {

// Checks the printed keyword table, its token id sum and the warning that depends on that sum.
// Fixture files pass through LoadTokenMap and LoadKeywords into a KeywordList that
// PrintKeywordTable prints under Capture, while other tests build the list from local arrays to
// set exact ids and lengths. The table is expected on standard output and the warning on standard
// error, so each is compared on its own. One test feeds the loaded lists to ContextGraphCreate and
// walks a keyword token by token.
const char kUnverifiedWarning[] = "[ZELKOR_W]：警告，若包含未经验证的唤醒词，识别效果可能受到影响!\n";

// The fixture keyword files, read with the fixture token table.
struct FixtureKeywords {
  KeywordList list{};
  float* scores = nullptr;
  float* thresholds = nullptr;

  explicit FixtureKeywords(const std::string& keywords) {
    static TokenMap map{};
    // Keeps the loaders' messages out of the test output. GoogleTest allows one capture of a
    // stream at a time, so a FixtureKeywords must be built outside any other Capture block.
    Capture([&] {
      EXPECT_EQ(LoadTokenMap(DataPath("tokens_small.txt").c_str(), map.entries, &map.count), 0);
      LoadKeywords(DataPath(keywords).c_str(), &list.token_ids, &list.phrase_token_lens, &list.phrases, &scores,
                   &thresholds, &list.num_phrases, map.entries, map.count);
    });
  }
  // The object owns the raw arrays filled by the loader, so it must not be copied: both copies
  // would free them.
  ~FixtureKeywords() {
    KeywordListFreeAll(list.token_ids, list.phrase_token_lens, list.phrases, scores, thresholds, list.num_phrases);
  }
};

// The warning expected for a set with this sum, whatever the verified sums currently are.
std::string WarningFor(int32_t sum) { return IsVerifiedKeywordSet(sum) ? "" : kUnverifiedWarning; }

TEST(KeywordTable, PrintsTheFixtureByteForByte) {
  FixtureKeywords k("keywords_small.txt");
  ASSERT_EQ(k.list.num_phrases, 3u);
  Captured out = Capture([&] { PrintKeywordTable(&k.list, k.scores, k.thresholds); });
  EXPECT_EQ(out.out, ReadWholeFile(DataPath("keyword_table_small.expected")));
  EXPECT_EQ(out.err, WarningFor(67));
}

TEST(KeywordTable, PrintsTheIdSumOfEachFixture) {
  struct Case {
    const char* file;
    int32_t sum;
  } cases[] = {{"keywords_small.txt", 67}, {"keywords_alt.txt", 11}, {"keywords_unverified.txt", 7}};
  for (const Case& c : cases) {
    FixtureKeywords k(c.file);
    EXPECT_EQ(KeywordTokenIdSum(&k.list), c.sum) << c.file;
    Captured out = Capture([&] { PrintKeywordTable(&k.list, k.scores, k.thresholds); });
    // The colon before the number and the newline after it pin the whole value, so 7 is not found
    // in a line that ends in 67.
    EXPECT_NE(out.out.find("\t[ZELKOR_I]：是否支持此唤醒词:" + std::to_string(c.sum) + "\n"), std::string::npos);
    EXPECT_EQ(out.err, WarningFor(c.sum)) << c.file;
  }
}

TEST(KeywordTable, WarnsOnlyWhenTheSumIsNotAVerifiedOne) {
  // Derived from the verified sums so that it moves with them; the assertion below stops the test
  // if the result is itself verified.
  int32_t unverified = kVerifiedKeywordIdSums[0] + kVerifiedKeywordIdSums[1] + 1;
  ASSERT_FALSE(IsVerifiedKeywordSet(unverified));
  for (int32_t sum : {kVerifiedKeywordIdSums[0], kVerifiedKeywordIdSums[1], unverified}) {
    int32_t ids0[] = {sum - 1, 1};
    int32_t* ids[] = {ids0};
    uint64_t lens[] = {2};
    char phrase[] = "p";
    char* phrases[] = {phrase};
    KeywordList list{ids, lens, phrases, 1};
    Captured out = Capture([&] { PrintKeywordTable(&list, nullptr, nullptr); });
    EXPECT_EQ(out.err, sum == unverified ? kUnverifiedWarning : "") << sum;
  }
}

TEST(KeywordTable, FixtureKeywordsBuildTheGraph) {
  FixtureKeywords k("keywords_small.txt");
  ContextGraph* graph = nullptr;
  Capture([&] {
    graph = ContextGraphCreate(k.list.token_ids, k.list.num_phrases, k.list.phrase_token_lens, k.scores,
                               k.list.phrases, k.thresholds, kDefaultKeywordScore, kDefaultKeywordThreshold);
  });
  ASSERT_NE(graph, nullptr);
  ContextState* state = graph->root_;
  float score = 0.0f;
  for (int32_t token : {3, 4, 5, 6}) {
    ContextStep step = ContextGraphForwardOneStep(graph, state, token, true);
    score += step.score;
    state = step.next_state;
  }
  ContextMatch match = ContextGraphIsMatched(graph, state);
  ASSERT_TRUE(match.matched);
  EXPECT_STREQ(match.state->phrase, "你好小智");
  EXPECT_EQ(match.state->level, 4);
  EXPECT_EQ(match.state->ac_threshold, 0.3f);
  // Four steps at 2.0 plus 8.0 make 16.0 over the whole path.
  EXPECT_EQ(score, 2.0f * 4 + 8.0f);
  ContextGraphDestroy(graph);
}

TEST(KeywordTable, RowsWithoutScoresPhraseOrTokens) {
  // 5 + -3 = 2 is the sum expected below; the second row has length 0 and a null id pointer and
  // adds nothing.
  int32_t ids0[] = {5, -3};
  int32_t* ids[] = {ids0, nullptr};
  uint64_t lens[] = {2, 0};
  char empty[] = "";
  char phrase[] = "hi";
  char* phrases[] = {phrase, empty};
  KeywordList list{ids, lens, phrases, 2};
  Captured out = Capture([&] { PrintKeywordTable(&list, nullptr, nullptr); });
  // Phrases are padded to 25 columns: "hi" takes 2, so 23 spaces follow. Null score and threshold
  // arrays print as dashes.
  std::string rows = "\t[ 1]：@hi" + std::string(23, ' ') + "\t-\t\t-\t\t TokenID：[5, -3]\n" +
                     "\t[ 2]：@" + std::string(25, ' ') + "\t-\t\t-\t\t TokenID：[]\n";
  EXPECT_NE(out.out.find(rows), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("是否支持此唤醒词:2\n"), std::string::npos);
  EXPECT_EQ(out.err, kUnverifiedWarning);
}

TEST(KeywordTable, IdSumWrapsToThirtyTwoBits) {
  // INT32_MAX + 1 wraps to INT32_MIN, the next INT32_MIN brings the total to 0, and the last one
  // back to INT32_MIN.
  int32_t ids0[] = {INT32_MAX, 1, INT32_MIN, INT32_MIN};
  int32_t* ids[] = {ids0};
  uint64_t lens[] = {4};
  char phrase[] = "";
  char* phrases[] = {phrase};
  KeywordList list{ids, lens, phrases, 1};
  EXPECT_EQ(KeywordTokenIdSum(&list), INT32_MIN);
  EXPECT_EQ(KeywordTokenIdSum(nullptr), 0);
}

}  // namespace
