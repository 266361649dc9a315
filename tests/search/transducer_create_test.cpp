// Transducer creation and teardown: what creation prints, the fields of a new transducer, the
// failures that return none, and the copy of the search results into the stream.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "search/transducer.h"
#include "search_test_util.h"

namespace {

// Creates transducers from token and keyword files and checks what creation prints, what it builds
// and that a failure returns null without leaving descriptors open. Many tests go through Created,
// which keeps the paths, captures both output streams during creation and destroys the transducer
// at scope end. Failures are provoked by bad files and by SearchFailNthAllocation, which makes one
// chosen request fail. The remaining tests cover teardown, the copy of search results into the
// stream's own result, and the module entry points.
const char kTokenLine[] = "[ZELKOR_I]：加载token映射文件: ";
const char kKeywordLine[] = "[ZELKOR_I]：加载测试关键词文件: ";
const char kStreamFailed[] = "Failed to create OnlineStream for stream 0\n";

// Open file descriptors of this process.
int OpenFiles() {
  // The count includes the two dot entries and the descriptor opendir itself holds. They are there
  // on each call, so two counts can be compared with each other but are not exact totals.
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// Owns the transducer, so copying is deleted: two copies would destroy it twice. After a failed
// creation t stays null, which the destroy call accepts.
struct Created {
  ZelkorTransducer* t = nullptr;
  Captured out;
  Created(const std::string& tokens, const std::string& keywords)
      : tokens_path(tokens), keywords_path(keywords) {
    // Runs in the constructor body because the path members are declared after t and out and are
    // initialized only by then.
    out = Capture([&] { t = zelkor_transducer_create(tokens_path.c_str(), keywords_path.c_str()); });
  }
  ~Created() { zelkor_transducer_destroy(t); }
  Created(const Created&) = delete;
  Created& operator=(const Created&) = delete;
  std::string tokens_path;
  std::string keywords_path;
};

TEST(TransducerCreate, PrintsTheFileLinesAndTheKeywordTableInOrder) {
  Created c(DataPath("tokens_small.txt"), DataPath("keywords_small.txt"));
  ASSERT_NE(c.t, nullptr);
  // The expected file holds just the text after the keyword path and its tab, since the paths
  // depend on where the data lies.
  EXPECT_EQ(c.out.out, std::string(kTokenLine) + c.tokens_path + "\t成功加载 12 个token映射\n" + kKeywordLine +
                           c.keywords_path + "\t" + ReadWholeFile(DataPath("keyword_table_small.expected")));
  EXPECT_EQ(c.out.err, "");
}

TEST(TransducerCreate, BuildsTheSearchConstantsStreamResultsAndTables) {
  Created c(DataPath("tokens_small.txt"), DataPath("keywords_small.txt"));
  ZelkorTransducer* t = c.t;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->magic, 0x12ff8e5u);
  EXPECT_EQ(t->chunk_frames, 8);
  EXPECT_EQ(t->vocab_size, 197);
  EXPECT_EQ(t->context_size, 2);
  EXPECT_EQ(t->initial_ys[0], -1);
  EXPECT_EQ(t->initial_ys[1], 0);
  EXPECT_EQ(t->extra_blank_id, 2);
  EXPECT_EQ(t->top_k, 4);
  EXPECT_EQ(t->min_trailing_blanks, 1);
  EXPECT_EQ(t->spare_score, 1.0f);
  EXPECT_EQ(t->threshold_override, -1.0f);
  EXPECT_EQ(t->weights, TransducerBuiltinWeights());
  // On C string pointers EXPECT_EQ compares addresses, so this holds only if the transducer refers
  // to the caller's text rather than to a copy. The strings must therefore outlive it, which
  // Created ensures by destroying it before its members go.
  EXPECT_EQ(t->tokens_path, c.tokens_path.c_str());
  EXPECT_EQ(t->keywords_path, c.keywords_path.c_str());
  EXPECT_EQ(t->encoder_inputs, nullptr);
  EXPECT_EQ(t->encoder_outputs, nullptr);
  EXPECT_EQ(t->executor, nullptr);
  ASSERT_NE(t->encoder_out_buffer, nullptr);
  for (int32_t i = 0; i < kEncoderOutBufferFloats; ++i) ASSERT_EQ(t->encoder_out_buffer[i], 0.0f) << i;

  // The search starts from one path at the root; the root reports no match of its own.
  ASSERT_NE(t->stream_results, nullptr);
  EXPECT_EQ(t->stream_results->num_streams, 1);
  const TransducerResult& r = t->stream_results->results[0];
  EXPECT_EQ(r.num_frames_decoded, 0);
  EXPECT_EQ(r.num_tokens, 0);
  EXPECT_EQ(r.phrase[0], '\0');
  ContextGraph* graph = OnlineStreamGetContextGraph(t->streams[0]);
  ASSERT_NE(graph, nullptr);
  ExpectFreshRootBeam(r.beam, graph->root_);
  EXPECT_EQ(graph->root_->output, nullptr);

  // The blank template and the stream's copy of it have a path without a context state.
  ASSERT_EQ(t->blank_result.beam.count, 1);
  EXPECT_EQ(t->blank_result.beam.data[0].context_state, nullptr);
  const OnlineStream* stream = t->streams[0];
  ASSERT_EQ(stream->current_result.beam.count, 1);
  EXPECT_EQ(stream->current_result.beam.data[0].ys_len, 2);
  EXPECT_EQ(stream->current_result.beam.data[0].context_state, nullptr);
  // This result has room for 16 paths but holds none, while taken_result has no path storage at
  // all.
  EXPECT_EQ(stream->empty_result.beam.count, 0);
  EXPECT_EQ(stream->empty_result.beam.capacity, 16);
  EXPECT_EQ(stream->taken_result.beam.data, nullptr);
  EXPECT_EQ(stream->start_frame, 0);
  EXPECT_EQ(stream->config.sample_rate, 16000);
  EXPECT_EQ(stream->config.num_bins, 80);
  EXPECT_EQ(std::vector<int>(stream->config.config_flags, stream->config.config_flags + 4),
            (std::vector<int>{1, 0, 0, 0}));

  // The token table went into the map and both symbol tables; the keyword file into the list.
  EXPECT_EQ(t->token_map.count, 12u);
  ASSERT_NE(t->token2id, nullptr);
  ASSERT_NE(t->id2token, nullptr);
  ASSERT_EQ(t->token2id->count, 12);
  ASSERT_EQ(t->id2token->count, 12);
  // Equal entries at equal positions show that both tables were filled in the same order.
  for (int32_t i = 0; i < 12; ++i) {
    EXPECT_STREQ(t->token2id->entries[i].symbol, t->id2token->entries[i].symbol);
    EXPECT_EQ(t->token2id->entries[i].id, t->id2token->entries[i].id);
  }
  EXPECT_STREQ(SymbolTableFindById(t->id2token, 11)->symbol, "好");
  EXPECT_EQ(t->keyword_list.num_phrases, 3u);
}

// A missing optional and an empty string differ: the first gives a path with no file behind it,
// the second a file of zero bytes. A null out leaves standard output unchecked.
struct FailureCase {
  const char* name;
  std::optional<std::string> tokens;    // file content; none: the file does not exist
  std::optional<std::string> keywords;
  // What creation prints after the file announcements; $T and $K stand for the two paths.
  const char* out;
  // Only the end is compared, so earlier warnings do not matter.
  const char* err;  // the end of what creation writes to standard error
};

std::string Expand(std::string text, const std::string& tokens, const std::string& keywords) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"$T", tokens}, {"$K", keywords}}) {
    // Each pass searches from the start again, so the loop ends only if the path does not contain
    // its own key. A key may occur twice, as $T does in the message for a missing token table.
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

TEST(TransducerCreate, ReturnsNoneAfterItsMessageForEveryFailure) {
  const std::string tokens = "<blk> 0\nA 3\nB 4\n";
  // Each A is in the token table, so the line is turned down for its length and not for an unknown
  // token.
  const std::string too_long = "A A A A A A A A A A A A A A A\n";
  const FailureCase cases[] = {
      {"token table missing", std::nullopt, "A B\n", "$T\t错误：无法打开token文件 $T\n", kStreamFailed},
      {"token table empty", "", "A B\n", "$T\t错误：token文件 $T 中没有有效的token\n", kStreamFailed},
      {"keyword file missing", tokens, std::nullopt,
       "$T\t成功加载 3 个token映射\n[ZELKOR_I]：加载测试关键词文件: $K\t错误：无法打开关键词文件 $K\n无有效记录\n",
       kStreamFailed},
      {"keyword file of empty lines", tokens, "\n\n\n",
       "$T\t成功加载 3 个token映射\n[ZELKOR_I]：加载测试关键词文件: $K\t无有效记录\n", kStreamFailed},
      {"no keyword short enough", tokens, too_long,
       "$T\t成功加载 3 个token映射\n[ZELKOR_I]：加载测试关键词文件: $K\t无有效记录\n", kStreamFailed},
      {"token table unreadable as symbols", "<blk> 0\nA 3\nB 99999999999\n", "A\n", nullptr,
       "Error: B 99999999999\nError: failed to read tokens\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty until a case supplies content; emplace builds the file in place because TempFile
    // cannot be copied. Both files last until the iteration ends, so they exist throughout
    // creation.
    std::optional<TempFile> token_file, keyword_file;
    if (c.tokens) token_file.emplace(*c.tokens);
    if (c.keywords) keyword_file.emplace(*c.keywords);
    std::string tokens_path = token_file ? token_file->path() : testing::TempDir() + "zelkor_missing_tokens.txt";
    std::string keywords_path =
        keyword_file ? keyword_file->path() : testing::TempDir() + "zelkor_missing_keywords.txt";
    // Counted after the temporary files were written and closed, so a difference can come only
    // from creation.
    const int open_files = OpenFiles();
    Created created(tokens_path, keywords_path);
    EXPECT_EQ(created.t, nullptr);
    EXPECT_EQ(OpenFiles(), open_files);
    // Skipped for the id 99999999999, which is above the 32-bit maximum of 2147483647; that case
    // is judged by its error text alone.
    if (c.out != nullptr) {
      EXPECT_EQ(created.out.out, kTokenLine + Expand(c.out, tokens_path, keywords_path));
    }
    const std::string& err = created.out.err;
    const size_t len = std::strlen(c.err);
    // The size is tested first because the unsigned subtraction would wrap around for a text
    // shorter than the expected end.
    EXPECT_TRUE(err.size() >= len && err.compare(err.size() - len, len, c.err) == 0) << err;
  }
}

TEST(TransducerCreate, AKeywordFileOfTokenlessLinesStillCreatesAGraphOfOnlyTheRoot) {
  TempFile keywords("@only a phrase\n");
  Created c(DataPath("tokens_small.txt"), keywords.path());
  ASSERT_NE(c.t, nullptr);
  // A line with a phrase but no tokens counts as a record, unlike the empty lines above that make
  // creation fail; it just adds no child to the root.
  EXPECT_EQ(OnlineStreamGetContextGraph(c.t->streams[0])->root_->next_size, 0u);
  EXPECT_NE(c.out.err.find("Warning: phrase 0 has 0 token, skip\n"), std::string::npos) << c.out.err;
}

TEST(TransducerCreate, ReturnsNoneWithoutLeaksWhenAnyAllocationFails) {
  int failures = 0;
  const int open_files = OpenFiles();
  // Each request fails once in turn, until creation makes fewer than n requests.
  for (int64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    // Stops the loop if creation never gets by without meeting the armed failure.
    ASSERT_LT(n, 100000);
    // Disarms the hook at the end of each iteration, also when an ASSERT leaves the test early.
    AllocationFailureGuard guard;
    ZelkorTransducer* t = nullptr;
    bool reached = false;
    Capture([&] {
      SearchFailNthAllocation(n);
      t = zelkor_transducer_create(DataPath("tokens_small.txt").c_str(), DataPath("keywords_small.txt").c_str());
      // Tells whether creation used up the armed failure. If a full creation makes 3 requests, n =
      // 1 to 3 can fail inside it and the probe succeeds; at n = 4 the probe is itself the fourth
      // request and gets null, which ends the loop.
      void* probe = SearchMalloc(1);
      SearchFailNthAllocation(0);
      reached = probe != nullptr;
      std::free(probe);
    });
    if (t == nullptr) {
      ++failures;
      // A null transducer is acceptable only when the armed failure struck; otherwise creation
      // failed for another reason.
      ASSERT_TRUE(reached);
      ASSERT_EQ(OpenFiles(), open_files);
      continue;
    }
    // A transducer that was returned is whole.
    ASSERT_NE(t->streams[0], nullptr);
    ASSERT_EQ(t->stream_results->results[0].beam.count, 1);
    EXPECT_EQ(t->stream_results->results[0].beam.data[0].ys_len, 2);
    EXPECT_EQ(t->stream_results->results[0].beam.data[0].context_state,
              OnlineStreamGetContextGraph(t->streams[0])->root_);
    EXPECT_EQ(t->streams[0]->current_result.beam.count, 1);
    EXPECT_EQ(t->id2token->count, 12);
    EXPECT_EQ(t->keyword_list.num_phrases, 3u);
    zelkor_transducer_destroy(t);
    // A transducer can be returned although a request failed, if creation copes with that failure;
    // the loop then goes on to the next n.
    if (!reached) break;
  }
  // Guards against a hook that hardly ever fires, with which the loop would pass without testing
  // much.
  EXPECT_GT(failures, 20);
}

TEST(TransducerDestroy, ReleasesTheEncoderListsAndAcceptsNone) {
  EXPECT_EQ(zelkor_transducer_destroy(nullptr), 0);
  Created c(DataPath("tokens_small.txt"), DataPath("keywords_small.txt"));
  ASSERT_NE(c.t, nullptr);
  // The engine's binding reserves both lists with calloc; the sanitizer build finds any leak.
  c.t->encoder_inputs = static_cast<EncoderBuffer*>(std::calloc(21, 16));
  c.t->encoder_outputs = static_cast<EncoderBuffer*>(std::calloc(21, 16));
  c.t->num_encoder_inputs = 21;
  c.t->num_encoder_outputs = 21;
  EXPECT_EQ(zelkor_transducer_destroy(c.t), 0);
  // Already destroyed above; null keeps the destructor of Created from doing it again.
  c.t = nullptr;
}

TEST(TransducerUpdateStreams, CopiesTheSearchResultsIntoTheStreams) {
  Created c(DataPath("tokens_small.txt"), DataPath("keywords_small.txt"));
  ASSERT_NE(c.t, nullptr);
  // Written to directly, in place of a search, so the values to look for are known.
  TransducerResult& searched = c.t->stream_results->results[0];
  searched.num_frames_decoded = 24;
  searched.num_tokens = 3;
  searched.tokens[2] = 7;
  std::strcpy(searched.phrase, "hi");
  // A reference to the stream's own result, so the checks below see each update without fetching
  // it again.
  const TransducerResult& current = c.t->streams[0]->current_result;

  // Zero streams copies nothing: the frame count stays 0 and the path keeps the null state it got
  // from the blank template.
  EXPECT_EQ(zelkor_transducer_update_streams(c.t, 0, nullptr), 0);
  EXPECT_EQ(current.num_frames_decoded, 0);
  EXPECT_EQ(current.beam.data[0].context_state, nullptr);

  // More streams than exist are not looked for.
  EXPECT_EQ(zelkor_transducer_update_streams(c.t, 5, nullptr), 0);
  EXPECT_EQ(current.num_frames_decoded, 24);
  EXPECT_EQ(current.num_tokens, 3);
  EXPECT_EQ(current.tokens[2], 7);
  EXPECT_STREQ(current.phrase, "hi");
  ASSERT_EQ(current.beam.count, 1);
  // The path array and its ys get storage of their own, so changing one result leaves the other
  // alone. The context state is the same pointer in both, as it refers to a node of the stream's
  // graph.
  EXPECT_NE(current.beam.data, searched.beam.data);
  EXPECT_NE(current.beam.data[0].ys, searched.beam.data[0].ys);
  EXPECT_EQ(current.beam.data[0].context_state, searched.beam.data[0].context_state);
  EXPECT_EQ(zelkor_transducer_update_streams(nullptr, 1, nullptr), 0);
}

// These run without any transducer; the unsupported entry answers with its own negative status
// instead of 0.
TEST(TransducerModule, EntryPointsWithoutWork) {
  EXPECT_EQ(ZelkorTransducerModuleInit(), 0);
  EXPECT_EQ(ZelkorTransducerModuleRelease(), 0);
  EXPECT_EQ(ZelkorTransducerModuleUnsupported(), -1001);
}

}  // namespace
