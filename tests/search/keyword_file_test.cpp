// Keyword file: one line into token ids, score, threshold and phrase; whole-file behaviour.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "search/keyword_line.h"
#include "search/keyword_list.h"
#include "search/uncalled_operations.h"
#include "search_test_util.h"

namespace {

// Ids start at 10 so that none collides with 2, the id given to unknown symbols. The last name has
// 15 bytes, the longest the cases below expect to match.
TokenMap TestTokenMap() {
  TokenMap map{};
  const struct {
    const char* name;
    int32_t id;
  } entries[] = {{"a", 10}, {"b", 11}, {"c", 12}, {"abcdefghijklmno", 20}};
  for (const auto& e : entries) {
    // The name is copied with its terminator, so the field must hold at least 16 bytes for the
    // longest entry.
    std::strcpy(map.entries[map.count].name, e.name);
    map.entries[map.count++].id = e.id;
  }
  return map;
}

// Everything LoadKeywords hands back, released on destruction.
struct Loaded {
  // The arrays run in parallel: index k in each belongs to the same keyword, and lens[k] is the
  // length of token_ids[k].
  int32_t** token_ids = nullptr;
  uint64_t* lens = nullptr;
  char** phrases = nullptr;
  float* scores = nullptr;
  float* thresholds = nullptr;
  // Starts away from 0, so a load that never sets the count cannot pass for an empty result.
  uint64_t num = 99;
  Captured messages;

  Loaded(const char* path, const TokenMap& map) {
    // Loading happens inside the capture, which keeps the messages of this load apart from those
    // of others.
    messages = Capture([&] {
      LoadKeywords(path, &token_ids, &lens, &phrases, &scores, &thresholds, &num, map.entries, map.count);
    });
  }
  ~Loaded() { KeywordListFreeAll(token_ids, lens, phrases, scores, thresholds, num); }
  std::vector<int32_t> Ids(uint64_t k) const { return std::vector<int32_t>(token_ids[k], token_ids[k] + lens[k]); }
  // A load without keywords must give null arrays as well as a zero count, so that the caller has
  // nothing to release.
  bool Empty() const {
    return num == 0 && token_ids == nullptr && lens == nullptr && phrases == nullptr && scores == nullptr &&
           thresholds == nullptr;
  }
};

// The exact warning for a symbol missing from the token map. Lines count from 1, and the symbol is
// quoted in full.
std::string UnknownWarning(int line, const std::string& symbol) {
  return "[ZELKOR_W]：关键词文件第 " + std::to_string(line) + " 行的token \"" + symbol + "\" 不在token表中，记为 2\n";
}

struct KeywordCase {
  const char* name;
  // Written without its newline, which the test adds.
  std::string line;
  // Holds 2 in the place of each unknown symbol, so positions are kept.
  std::vector<int32_t> ids;
  // 1.0 when the line gives no score; the threshold below is then 0.25 by the same rule.
  float score;
  float threshold;
  std::string phrase;
  std::vector<std::string> unknown;  // symbols warned about, in order
};

// A marker counts only at the start of the line or after a blank, so "b#0.3" is one unknown token.
// The last threshold is the one used: in "a #0.1 b #0.3" the earlier "#0.1" becomes an unknown
// token, giving 10, 2, 11. A score behind the threshold, and text between score and threshold,
// vanish without a warning. After "@" the rest of the line is phrase, markers included. A marker
// without a number is an ordinary token.
const KeywordCase kKeywordCases[] = {
    {"AllParts", "a b :2.0 #0.3 @hello world", {10, 11}, 2.0f, 0.3f, "hello world", {}},
    {"ScoreAfterThresholdIsDropped", "a b #0.3 :2.0", {10, 11}, 1.0f, 0.3f, "", {}},
    {"MarkerAfterTokenCharIsToken", "a b#0.3", {10, 2}, 1.0f, 0.25f, "", {"b#0.3"}},
    {"LastThresholdWins", "a #0.1 b #0.3", {10, 2, 11}, 1.0f, 0.3f, "", {"#0.1"}},
    {"ThresholdWithoutNumber", "a b #x", {10, 11, 2}, 1.0f, 0.25f, "", {"#x"}},
    {"BlankBeforeNumber", "a b : 2.0", {10, 11}, 2.0f, 0.25f, "", {}},
    {"Defaults", "a b", {10, 11}, 1.0f, 0.25f, "", {}},
    {"BlanksOnly", "   ", {}, 1.0f, 0.25f, "", {}},
    {"PhraseOnly", "@only phrase", {}, 1.0f, 0.25f, "only phrase", {}},
    {"ThresholdOnly", "#0.5", {}, 1.0f, 0.5f, "", {}},
    {"ScoreAtLineStart", ":3", {}, 3.0f, 0.25f, "", {}},
    {"CarriageReturnTrimmed", "a b\r", {10, 11}, 1.0f, 0.25f, "", {}},
    {"CarriageReturnEndsThePhrase", "a @hi\r", {10}, 1.0f, 0.25f, "hi", {}},
    {"UnknownSymbol", "a zz", {10, 2}, 1.0f, 0.25f, "", {"zz"}},
    {"MarkersInsidePhrase", "a @x :2.0 #0.3", {10}, 1.0f, 0.25f, "x :2.0 #0.3", {}},
    {"ThresholdAfterPhraseIsPhrase", "a :2.0 @p #0.3", {10}, 2.0f, 0.25f, "p #0.3", {}},
    {"ColonAfterTokenChar", "a:2.0", {2}, 1.0f, 0.25f, "", {"a:2.0"}},
    {"TextBetweenScoreAndThreshold", "a :2.0 junk #0.3", {10}, 2.0f, 0.3f, "", {}},
    {"ScoreWithoutNumber", "a :x", {10, 2}, 1.0f, 0.25f, "", {":x"}},
    {"ZeroAndNegativeKept", "a :-1.5 #0", {10}, -1.5f, 0.0f, "", {}},
    {"TabIsNoSeparator", "a\tb", {2}, 1.0f, 0.25f, "", {"a\tb"}},
    {"RunsOfBlanks", "  a   b  ", {10, 11}, 1.0f, 0.25f, "", {}},
    {"FifteenByteName", "abcdefghijklmno", {20}, 1.0f, 0.25f, "", {}},
    {"SixteenByteSymbolMatchesNothing", "abcdefghijklmnop", {2}, 1.0f, 0.25f, "", {"abcdefghijklmnop"}},
    {"FourteenTokens", "a b c a b c a b c a b c a b", {10, 11, 12, 10, 11, 12, 10, 11, 12, 10, 11, 12, 10, 11},
     1.0f, 0.25f, "", {}},
};

// GoogleTest finds this by argument type and prints the case name in place of the raw bytes of the
// struct.
void PrintTo(const KeywordCase& c, std::ostream* os) { *os << c.name; }

class KeywordLine : public testing::TestWithParam<KeywordCase> {};

TEST_P(KeywordLine, ParsesIntoOneKeyword) {
  const KeywordCase& c = GetParam();
  TempFile file(c.line + "\n");
  Loaded k(file.path(), TestTokenMap());
  // Stops the test here on a wrong count, since the lines below index the first keyword.
  ASSERT_EQ(k.num, 1u);
  EXPECT_EQ(k.Ids(0), c.ids);
  EXPECT_EQ(k.scores[0], c.score);
  EXPECT_EQ(k.thresholds[0], c.threshold);
  EXPECT_EQ(k.phrases[0], c.phrase);
  std::string warnings;
  // Joined in order and compared as a whole, so a missing, extra or misplaced warning fails the
  // case.
  for (const std::string& s : c.unknown) warnings += UnknownWarning(1, s);
  EXPECT_EQ(k.messages.err, warnings);
  EXPECT_EQ(k.messages.out, "");
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique,
// which limits what a case may be called.
INSTANTIATE_TEST_SUITE_P(Cases, KeywordLine, testing::ValuesIn(kKeywordCases),
                         [](const testing::TestParamInfo<KeywordCase>& info) { return info.param.name; });

TEST(KeywordFile, EmptyLinesAreNoKeywordsButCountAsLines) {
  TempFile file("a\n\n\nzz b\nc");
  Loaded k(file.path(), TestTokenMap());
  ASSERT_EQ(k.num, 3u);
  EXPECT_EQ(k.Ids(1), (std::vector<int32_t>{2, 11}));
  EXPECT_EQ(k.Ids(2), (std::vector<int32_t>{12}));
  EXPECT_EQ(k.messages.err, UnknownWarning(4, "zz"));
}

TEST(KeywordFile, EmptyTokenMapGivesTwoForEveryToken) {
  TempFile file("a b\n");
  TokenMap empty{};
  Loaded k(file.path(), empty);
  ASSERT_EQ(k.num, 1u);
  // With nothing to look up in, each token gets 2 and its own warning; the load itself succeeds.
  EXPECT_EQ(k.Ids(0), (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(k.messages.err, UnknownWarning(1, "a") + UnknownWarning(1, "b"));
}

TEST(KeywordFile, KnownSymbolsGiveNoWarning) {
  Loaded k(DataPath("keywords_small.txt").c_str(), TestTokenMap());
  TempFile file("a b c\n");
  Loaded known(file.path(), TestTokenMap());
  EXPECT_EQ(known.messages.err, "");
}

TEST(KeywordFile, LongLineIsOneKeyword) {
  std::string long_token(190, 'x');
  std::string phrase(300, 'p');
  // The first line has 4 + 190 + 2 + 300 = 496 characters. Were it read in shorter pieces, its
  // tail would turn up as further keywords.
  TempFile file("a b " + long_token + " @" + phrase + "\nc\n");
  Loaded k(file.path(), TestTokenMap());
  ASSERT_EQ(k.num, 2u);
  EXPECT_EQ(k.Ids(0), (std::vector<int32_t>{10, 11, 2}));
  EXPECT_EQ(k.phrases[0], phrase);
  EXPECT_EQ(k.Ids(1), (std::vector<int32_t>{12}));
  EXPECT_EQ(k.messages.err, UnknownWarning(1, long_token));
}

TEST(KeywordFile, KeywordOfMoreThan14TokensIsRefused) {
  TempFile file("a\na b c a b c a b c a b c a b c\nb zz\n");
  Loaded k(file.path(), TestTokenMap());
  ASSERT_EQ(k.num, 2u);
  EXPECT_EQ(k.Ids(0), (std::vector<int32_t>{10}));
  EXPECT_EQ(k.Ids(1), (std::vector<int32_t>{11, 2}));
  EXPECT_EQ(k.messages.err,
            "[ZELKOR_W]：关键词文件第 2 行有 15 个token，超过上限 14 个，已跳过\n" + UnknownWarning(3, "zz"));

  TempFile only_long("a b c a b c a b c a b c a b c zz\n");
  Loaded none(only_long.path(), TestTokenMap());
  EXPECT_TRUE(none.Empty());
  // The unknown "zz" brings no warning of its own, because a refused line is reported only for its
  // length.
  EXPECT_EQ(none.messages.err, "[ZELKOR_W]：关键词文件第 1 行有 16 个token，超过上限 14 个，已跳过\n");
}

TEST(KeywordFile, NoKeywordsLeaveEverythingEmpty) {
  Loaded missing("/nonexistent/keywords.txt", TestTokenMap());
  EXPECT_TRUE(missing.Empty());
  // Failures to open or read go to standard output, whereas warnings about lines go to standard
  // error.
  EXPECT_EQ(missing.messages.out, "错误：无法打开关键词文件 /nonexistent/keywords.txt\n");

  TempFile blank("\n\n");
  Loaded empty(blank.path(), TestTokenMap());
  EXPECT_TRUE(empty.Empty());
  // A file of empty lines is no error, so nothing is printed.
  EXPECT_EQ(empty.messages.out, "");

  // A directory can be opened for reading, but reading from it fails, which reaches the read error
  // and not the open error.
  std::string dir = testing::TempDir();
  Loaded unreadable(dir.c_str(), TestTokenMap());
  EXPECT_TRUE(unreadable.Empty());
  EXPECT_EQ(unreadable.messages.out, "错误：读取关键词文件失败 " + dir + "\n");
}

TEST(KeywordFile, ReservationFailuresLeaveNoKeywords) {
  AllocationFailureGuard guard;
  TempFile file("a\nb\n");
  // Requests 1 to 5 are the five arrays; 6 to 9 the two keywords' ids and phrases.
  for (int n = 1; n <= 9; ++n) {
    // Armed just before the load so that the count starts with its own requests. At n = 9 the
    // first keyword is already complete and must be given up with the rest.
    SearchFailNthAllocation(n);
    Loaded k(file.path(), TestTokenMap());
    // Disarmed before the checks, so a failure that is still pending cannot hit later allocations.
    SearchFailNthAllocation(0);
    EXPECT_TRUE(k.Empty()) << n;
    EXPECT_EQ(k.messages.out, "错误：内存分配失败\n") << n;
  }
}

// Serves different contents to successive openings of a FIFO, one per opening.
constexpr int kCloseWaitMs = 5000;
// The keyword loader opens its file twice, first to count lines and then to parse them. This class
// lets the two passes see different text.
class ChangingFile {
 public:
  explicit ChangingFile(std::vector<std::string> contents) {
    // The process id keeps test processes that run side by side from sharing one FIFO.
    path_ = testing::TempDir() + "zelkor_search_fifo_" + std::to_string(getpid());
    // A FIFO left by an aborted run under the same name would make mkfifo fail.
    unlink(path_.c_str());
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
    // The reader's close is the signal for the next content, so two contents never run together.
    notify_ = inotify_init();
    // Reports the close of a descriptor that was not open for writing, so the writer's own close
    // does not count. The watch is in place before the thread starts, and no reader can close
    // unnoticed.
    EXPECT_GE(inotify_add_watch(notify_, path_.c_str(), IN_CLOSE_NOWRITE), 0);
    // The contents are captured by value, because the thread outlives the constructor and its
    // argument.
    writer_ = std::thread([this, contents] {
      for (const std::string& content : contents) {
        // Opening a FIFO for writing blocks until a reader opens it, which pairs each content with
        // one opening.
        int fd = open(path_.c_str(), O_WRONLY);
        if (fd < 0) return;
        // Checked after the open returns, since the opening that released it may be the
        // destructor's and not that of a real reader.
        if (done_) {
          close(fd);
          return;
        }
        ssize_t written = write(fd, content.data(), content.size());
        (void)written;
        // Closing the only write end gives the reader its end of file.
        close(fd);
        // Waits for the reader's close, but not forever: under heavy load the event has been seen to
        // go missing while the reader already waited in its next open, which this writer then serves.
        pollfd ready = {notify_, POLLIN, 0};
        if (poll(&ready, 1, kCloseWaitMs) > 0) {
          // Room for one event with the longest possible name, aligned as the event struct
          // requires.
          alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
          // Takes the event off the queue; otherwise the next wait would end at once on this old
          // close.
          if (read(notify_, event, sizeof(event)) <= 0) return;
        }
      }
    });
  }
  ~ChangingFile() {
    // A reader that opens and closes releases a writer still waiting for one, whatever it waits on.
    done_ = true;
    // Without O_NONBLOCK this open would itself wait for a writer, and hang if the thread had
    // already finished.
    int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    // The thread still uses the notification descriptor, so it has to end before that is closed.
    writer_.join();
    close(notify_);
    unlink(path_.c_str());
  }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
  int notify_ = -1;
  // Atomic because the destructor sets it while the writer thread may be reading it.
  std::atomic<bool> done_{false};
  std::thread writer_;
};

TEST(KeywordFile, FileChangedBetweenPassesGivesWhatWasParsed) {
  {
    // The first pass counts three lines and the second finds one. The result must report the one
    // keyword parsed, not the three that were reserved for.
    ChangingFile file({"a\nb\nc\n", "b zz\n"});
    Loaded k(file.path(), TestTokenMap());
    ASSERT_EQ(k.num, 1u);
    EXPECT_EQ(k.Ids(0), (std::vector<int32_t>{11, 2}));
  }
  {
    // The opposite case: room was made for one keyword and the second pass finds three lines. Only
    // the first is stored, and no warning or entry may run beyond the reservation.
    ChangingFile file({"a\n", "b\nc\nzz\n"});
    Loaded k(file.path(), TestTokenMap());
    ASSERT_EQ(k.num, 1u);
    EXPECT_EQ(k.Ids(0), (std::vector<int32_t>{11}));
  }
}

TEST(KeywordFile, PlainReaderKnowsNoMarkers) {
  TempFile file("a b :2.0 #0.3 @p\na b\r\n");
  TokenMap map = TestTokenMap();
  int32_t** ids = nullptr;
  uint64_t* lens = nullptr;
  char** phrases = nullptr;
  uint64_t num = 0;
  Captured out = Capture([&] { LoadKeywordsPlain(file.path(), &ids, &lens, &phrases, &num, map.entries, map.count); });
  ASSERT_EQ(num, 2u);
  // Score and threshold markers are plain unknown tokens to this reader and become 2 each, but "@"
  // still starts the phrase.
  EXPECT_EQ(std::vector<int32_t>(ids[0], ids[0] + lens[0]), (std::vector<int32_t>{10, 11, 2, 2}));
  EXPECT_STREQ(phrases[0], "p");
  EXPECT_EQ(std::vector<int32_t>(ids[1], ids[1] + lens[1]), (std::vector<int32_t>{10, 11}));
  EXPECT_STREQ(phrases[1], "");
  EXPECT_EQ(out.err, UnknownWarning(1, ":2.0") + UnknownWarning(1, "#0.3"));
  // This reader makes no score or threshold arrays, so the shorter release call is enough.
  KeywordListFree(ids, lens, phrases, num);
}

// What a reader hands back for one file, to compare files that differ only in their line ends.
struct KeywordSnapshot {
  // Owned copies, so a snapshot outlives the arrays the reader returned.
  std::vector<std::vector<int32_t>> ids;
  std::vector<std::string> phrases;
  std::vector<float> scores;
  std::vector<float> thresholds;
  std::string out;
  std::string err;
  bool operator==(const KeywordSnapshot& o) const {
    return ids == o.ids && phrases == o.phrases && scores == o.scores && thresholds == o.thresholds &&
           out == o.out && err == o.err;
  }
};

// Used by GoogleTest when two snapshots differ. The strings are printed escaped, which makes a
// stray carriage return visible.
void PrintTo(const KeywordSnapshot& s, std::ostream* os) {
  *os << s.ids.size() << " keywords, phrases";
  for (const std::string& p : s.phrases) *os << " " << testing::PrintToString(p);
  *os << ", standard error " << testing::PrintToString(s.err);
}

KeywordSnapshot ReadWithMarkers(const std::string& content) {
  TempFile file(content);
  Loaded k(file.path(), TestTokenMap());
  KeywordSnapshot s{{}, {}, {}, {}, k.messages.out, k.messages.err};
  for (uint64_t i = 0; i < k.num; ++i) {
    s.ids.push_back(k.Ids(i));
    s.phrases.push_back(k.phrases[i]);
    s.scores.push_back(k.scores[i]);
    s.thresholds.push_back(k.thresholds[i]);
  }
  return s;
}

// Has the same signature as ReadWithMarkers so that one loop can run both. Scores and thresholds
// stay empty, as this reader has none.
KeywordSnapshot ReadPlain(const std::string& content) {
  TempFile file(content);
  TokenMap map = TestTokenMap();
  int32_t** ids = nullptr;
  uint64_t* lens = nullptr;
  char** phrases = nullptr;
  uint64_t num = 0;
  KeywordSnapshot s;
  Captured out = Capture([&] { LoadKeywordsPlain(file.path(), &ids, &lens, &phrases, &num, map.entries, map.count); });
  s.out = out.out;
  s.err = out.err;
  for (uint64_t i = 0; i < num; ++i) {
    s.ids.emplace_back(ids[i], ids[i] + lens[i]);
    s.phrases.push_back(phrases[i]);
  }
  // The strings and ids have been copied out by now, so the reader's arrays can go.
  KeywordListFree(ids, lens, phrases, num);
  return s;
}

// Files saved with carriage returns, alone or before newlines, give the same keywords, phrases and
// warnings (line numbers included) as the same file saved with newlines, in both readers.
TEST(KeywordFile, EveryLineEndReadsLikeANewline) {
  const std::string text = ReadWholeFile(DataPath("keywords_small.txt")) +
                           "\na zz :2.0 #0.3 @alexa\n   \n@only\nb c\n";
  // The first three come from the data file and the other four from the lines appended to it. The
  // line of blanks is a keyword with an empty phrase; an empty line is none.
  const std::vector<std::string> phrases = {"你好小智", "小智", "", "alexa", "", "only", ""};
  for (KeywordSnapshot (*read)(const std::string&) : {ReadWithMarkers, ReadPlain}) {
    const KeywordSnapshot lf = read(text);
    ASSERT_EQ(lf.phrases, phrases);
    // Index 3 is the line "a zz :2.0 #0.3 @alexa": the plain reader counts the two markers as
    // tokens, the other does not.
    EXPECT_EQ(lf.ids[3].size(), read == ReadPlain ? 4u : 2u);
    for (const std::string& end : OtherLineEnds()) {
      EXPECT_EQ(read(WithLineEnds(text, end)), lf) << testing::PrintToString(end);
    }
  }
  // Line ends of all three kinds in one file.
  EXPECT_EQ(ReadWithMarkers("a @x\r\nb @y\rc @z\n"), ReadWithMarkers("a @x\nb @y\nc @z\n"));
}

TEST(KeywordLineHelpers, SplitParseAndLookUp) {
  char* words[2] = {nullptr, nullptr};
  // At most two words are stored, so "three" is left out. Each word is allocated separately and
  // belongs to the caller.
  ASSERT_EQ(SplitWords("  one  two three", words, 2), 2u);
  EXPECT_STREQ(words[0], "one");
  EXPECT_STREQ(words[1], "two");
  std::free(words[0]);
  std::free(words[1]);
  EXPECT_EQ(SplitWords("   ", words, 2), 0u);

  struct Case {
    const char* text;
    // Each parser accepts only its own marker, followed by a number. Blanks may stand between
    // them, and text after the number is ignored, so "#1e-1x" gives 0.1.
    int score_result, threshold_result;
    float value;
  } cases[] = {
      {":2.5", 1, 0, 2.5f}, {"#0.3", 0, 1, 0.3f}, {": 3", 1, 0, 3.0f}, {":", 0, 0, 0.0f},
      {"x:1", 0, 0, 0.0f},  {"#1e-1x", 0, 1, 0.1f},
  };
  for (const Case& c : cases) {
    // A preset that no case parses to, which shows that a failed parse leaves the output as it
    // was.
    float score = -7.0f, threshold = -7.0f;
    EXPECT_EQ(ParseScoreText(c.text, &score), c.score_result) << c.text;
    EXPECT_EQ(ParseThresholdText(c.text, &threshold), c.threshold_result) << c.text;
    EXPECT_EQ(score, c.score_result ? c.value : -7.0f) << c.text;
    EXPECT_EQ(threshold, c.threshold_result ? c.value : -7.0f) << c.text;
  }

  TokenMap map = TestTokenMap();
  EXPECT_EQ(TokenMapFindId(map.entries, map.count, "b"), 11);
  // Names must match in full; "bb" does not find "b".
  EXPECT_EQ(TokenMapFindId(map.entries, map.count, "bb"), kUnknownTokenId);
  EXPECT_EQ(TokenMapFindId(nullptr, 0, "b"), kUnknownTokenId);
}

TEST(KeywordLineHelpers, CountsNonEmptyLines) {
  TempFile file("a\n\n \nb");
  // The line holding one blank counts, the empty one does not: "a", " " and "b" make three.
  EXPECT_EQ(CountKeywordLines(file.path()), 3u);
  // A carriage return with a newline must not count as two ends, and a lone carriage return must
  // not join lines together.
  for (const std::string& end : OtherLineEnds()) {
    TempFile other(WithLineEnds("a\n\n \nb\n", end));
    EXPECT_EQ(CountKeywordLines(other.path()), 3u) << testing::PrintToString(end);
  }
  Captured out = Capture([] { EXPECT_EQ(CountKeywordLines("/nonexistent/k.txt"), 0u); });
  EXPECT_EQ(out.out, "错误：无法打开关键词文件 /nonexistent/k.txt\n");
}

// Bytes the C library's allocator has handed out and not had back (0 under a sanitizer's allocator,
// where its leak check takes over).
size_t BytesInUse() { return mallinfo2().uordblks; }

// Freeing releases every array a load made, and what is given when the lists are missing.
TEST(KeywordList, FreeReleasesEverythingAndIgnoresMissingArrays) {
  TokenMap map = TestTokenMap();
  TempFile file("a b :2.0 #0.3 @first\nb c\n");
  { Loaded warm_up(file.path(), map); }  // first-use allocations of output capture and stdio
  // Measured after one complete load, so that memory which capture and stdio keep from their first
  // use is not taken for a leak.
  size_t before = BytesInUse();
  {
    // The inner scope ends before the next measurement, so the destructor has released the load by
    // then.
    Loaded loaded(file.path(), map);
    ASSERT_EQ(loaded.num, 2u);
  }
  EXPECT_EQ(BytesInUse(), before) << "a load freed leaves nothing behind";
  before = BytesInUse();
  auto* scores = static_cast<float*>(std::malloc(3 * sizeof(float)));
  auto* thresholds = static_cast<float*>(std::malloc(3 * sizeof(float)));
  // A count of 3 with no arrays must not lead to any indexing.
  KeywordListFree(nullptr, nullptr, nullptr, 3);
  KeywordListFreeAll(nullptr, nullptr, nullptr, scores, thresholds, 3);
  EXPECT_EQ(BytesInUse(), before) << "scores and thresholds go even without the lists";
}

}  // namespace
