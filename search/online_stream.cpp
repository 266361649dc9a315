/*
 * Holds the state of one stream from creation to release and passes search results through it.
 * Creation either adopts a ready graph or loads the token map, then the keywords, and builds one,
 * undoing what it made itself when a step fails. Results come in as deep copies and go out as
 * plain struct copies that share the stream's beam. A taking read also remembers what it handed
 * out, so that the same detection is not handed out again on the next one.
 */
#include "search/online_stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "search/keyword_table.h"
#include "search/search_alloc.h"

namespace {

constexpr char kStreamMallocFailed[] = "Malloc failed for OnlineStream\n";
constexpr float kStreamContextScore = 1.0f;
constexpr float kStreamAcThreshold = 0.25f;

// Reads both files into the sources' map and list and builds the graph from the keywords; none on
// failure (after the messages of the readers and the builder). The keyword storage stays with the
// caller.
ContextGraph* BuildGraphFromFiles(const OnlineStreamSources& sources) {
  TokenMap& map = *sources.token_map;
  std::printf("[ZELKOR_I]：加载token映射文件: %s\t", sources.tokens_path);
  // The map comes first because LoadKeywords works from its entries and count.
  if (LoadTokenMap(sources.tokens_path, map.entries, &map.count) != 0) return nullptr;

  std::printf("[ZELKOR_I]：加载测试关键词文件: %s\t", sources.keywords_path);
  KeywordList& k = *sources.keyword_list;
  float* scores = nullptr;
  float* ac_thresholds = nullptr;
  // The keyword arrays land directly in the caller's list, so they outlive a failure further down;
  // only scores and ac_thresholds belong to this function. Success is judged by the arrays and the
  // count, not by a return value.
  LoadKeywords(sources.keywords_path, &k.token_ids, &k.phrase_token_lens, &k.phrases, &scores, &ac_thresholds,
               &k.num_phrases, map.entries, map.count);
  ContextGraph* graph = nullptr;
  if (k.num_phrases == 0 || k.token_ids == nullptr || k.phrases == nullptr) {
    std::printf("无有效记录\n");
  } else {
    PrintKeywordTable(&k, scores, ac_thresholds);
    // Missing scores or thresholds take the graph's defaults, as arrays of 0 would.
    graph = ContextGraphCreate(k.token_ids, k.num_phrases, k.phrase_token_lens, scores, k.phrases, ac_thresholds,
                               kStreamContextScore, kStreamAcThreshold);
  }
  std::free(scores);
  std::free(ac_thresholds);
  return graph;
}

// Replaces destination with a copy of source; the count always describes the array.
void CopyTokenRecord(StreamTokenRecord* destination, const StreamTokenRecord* source) {
  // Copying a record onto itself would otherwise free the very tokens about to be copied.
  if (destination == source) return;
  std::free(destination->tokens);
  // The record is made empty before anything can fail, so an empty source or a failed allocation
  // leaves count 0 with no tokens, though with the new score.
  destination->tokens = nullptr;
  destination->count = 0;
  destination->score = source->score;
  if (source->count <= 0 || source->tokens == nullptr) return;
  size_t bytes = sizeof(int32_t) * static_cast<size_t>(source->count);
  destination->tokens = static_cast<int32_t*>(SearchMalloc(bytes));
  if (destination->tokens == nullptr) {
    std::fprintf(stderr, "Malloc failed for transducer result tokens\n");
    return;
  }
  std::memcpy(destination->tokens, source->tokens, bytes);
  destination->count = source->count;
}

}  // namespace

OnlineStream* OnlineStreamCreate(const OnlineStreamConfig* config, ContextGraph* graph,
                                 const OnlineStreamSources* sources) {
  if (graph == nullptr && (sources == nullptr || sources->tokens_path == nullptr ||
                           sources->keywords_path == nullptr || sources->token_map == nullptr ||
                           sources->keyword_list == nullptr)) {
    return nullptr;
  }
  OnlineStream* stream = static_cast<OnlineStream*>(SearchCalloc(1, sizeof(OnlineStream)));
  if (stream == nullptr) {
    std::fputs(kStreamMallocFailed, stderr);
    return nullptr;
  }
  if (config != nullptr) stream->config = *config;
  // From here built is either the caller's graph or a new one; graph stays the test for which, and
  // so for who releases it on failure.
  ContextGraph* built = graph != nullptr ? graph : BuildGraphFromFiles(*sources);
  if (built == nullptr) {
    std::free(stream);
    return nullptr;
  }
  ZelkorHypothesesInit(&stream->current_result.beam);
  ZelkorHypothesesInit(&stream->empty_result.beam);
  if (stream->current_result.beam.data == nullptr || stream->empty_result.beam.data == nullptr) {
    std::fputs(kStreamMallocFailed, stderr);
    ZelkorHypothesesFree(&stream->current_result.beam);
    ZelkorHypothesesFree(&stream->empty_result.beam);
    if (graph == nullptr) ContextGraphDestroy(built);
    std::free(stream);
    return nullptr;
  }
  stream->context_graph = built;
  return stream;
}

void OnlineStreamDestroy(OnlineStream* stream) {
  if (stream == nullptr) return;
  std::free(stream->spare_tokens.tokens);
  ZelkorHypothesesFree(&stream->current_result.beam);
  ZelkorHypothesesFree(&stream->empty_result.beam);
  ContextGraphDestroy(stream->context_graph);
  std::free(stream);
}

ContextGraph* OnlineStreamGetContextGraph(const OnlineStream* stream) {
  return stream == nullptr ? nullptr : stream->context_graph;
}

int32_t OnlineStreamSetResult(OnlineStream* stream, const TransducerResult* result) {
  if (stream != nullptr) TransducerResultCopy(&stream->current_result, result);
  return 0;
}

TransducerResult OnlineStreamGetResult(OnlineStream* stream, bool take) {
  const TransducerResult& current = stream->current_result;
  if (!take) return current;
  const TransducerResult& taken = stream->taken_result;
  // For a taken result with times 10, 12, 15, 18, 18 the last two are skipped and 15 is the last
  // keyword time. A current result starting at 12 counts as the same detection and gives the empty
  // result; one starting at 16 is new. With nothing taken yet taken_times is 0 and the current
  // result passes.
  const int32_t taken_times = TransducerResultKeywordTimes(taken.num_timestamps);
  if (taken_times > 0 && TransducerResultEntries(current.num_timestamps) > 0 &&
      taken.timestamps[taken_times - 1] >= current.timestamps[0]) {
    return stream->empty_result;
  }
  // Reached only when the result passes, so a suppressed one leaves the earlier taken times in
  // force for the next call.
  stream->taken_result = current;
  return current;
}

int32_t OnlineStreamGetStartFrame(const OnlineStream* stream) { return stream == nullptr ? 0 : stream->start_frame; }

void OnlineStreamSetSpareTokens(OnlineStream* stream, const StreamTokenRecord* record) {
  if (stream == nullptr || record == nullptr) return;
  CopyTokenRecord(&stream->spare_tokens, record);
}

void OnlineStreamGetSpareTokens(const OnlineStream* stream, StreamTokenRecord* record) {
  if (stream == nullptr || record == nullptr) return;
  CopyTokenRecord(record, &stream->spare_tokens);
}
