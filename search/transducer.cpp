/*
 * Builds the search object in stages, restarts it and takes it apart. The object starts zeroed and
 * each stage reports failure by returning false, so one destroy routine can clear a complete or a
 * half-built object. A restart puts its fresh paths into the per-stream results block;
 * zelkor_transducer_update_streams is the step that copies that block's results into the streams.
 * The restarted paths point at the root of the first stream's context graph, so that graph has to
 * live as long as they are searched.
 */
#include "search/transducer.h"

#include <cstdio>
#include <cstdlib>

#include "search/search_alloc.h"

namespace {

constexpr char kOutOfMemory[] = "Error: memory allocation failed\n";
constexpr int32_t kSymbolTableCapacity = 1024;
constexpr OnlineStreamConfig kStreamConfig = {16000, 80, {1, 0, 0, 0}};

// Runs before the other stages, since the first paths are built from initial_ys.
void SetSearchConstants(ZelkorTransducer* t) {
  t->magic = kTransducerMagic;
  t->chunk_frames = kTransducerChunkFrames;
  t->vocab_size = kTransducerVocabSize;
  t->context_size = kTransducerContextSize;
  t->initial_ys[0] = -1;
  t->initial_ys[1] = 0;
  t->extra_blank_id = kTransducerExtraBlankId;
  t->top_k = kTransducerTopK;
  t->min_trailing_blanks = kTransducerMinTrailingBlanks;
  t->spare_score = 1.0f;
  t->threshold_override = -1.0f;
  t->weights = TransducerBuiltinWeights();
}

// The results block with one result in use, whose beam is one path with ys -1, 0.
bool CreateStreamResults(ZelkorTransducer* t) {
  t->stream_results = static_cast<StreamResults*>(SearchCalloc(1, sizeof(StreamResults)));
  if (t->stream_results == nullptr) return false;
  t->stream_results->num_streams = kTransducerNumStreams;
  for (int32_t i = 0; i < kTransducerNumStreams; ++i) {
    // No graph exists yet, so the path gets no context state here; CreateStream fills it in.
    if (!ZelkorHypothesesStartOnePath(&t->stream_results->results[i].beam, t->initial_ys, nullptr)) return false;
  }
  return true;
}

// The stream, with the results' first paths at the root of its graph and the root's output link
// cleared. Failures are reported here.
bool CreateStream(ZelkorTransducer* t) {
  // Zeroed, so that a stream that was never created is a null slot, which OnlineStreamDestroy
  // accepts.
  t->streams = static_cast<OnlineStream**>(SearchCalloc(kTransducerNumStreams, sizeof(OnlineStream*)));
  if (t->streams == nullptr) {
    std::fprintf(stderr, "Malloc failed for OnlineStream** array\n");
    return false;
  }
  t->streams[0] = OnlineStreamCreate(&kStreamConfig, nullptr, t);
  if (t->streams[0] == nullptr) {
    std::fprintf(stderr, "Failed to create OnlineStream for stream %d\n", 0);
    return false;
  }
  ContextState* root = ContextGraphGetRoot(OnlineStreamGetContextGraph(t->streams[0]));
  // data[0] exists because CreateStreamResults has already started a path there.
  t->stream_results->results[0].beam.data[0].context_state = root;
  root->output = nullptr;
  return true;
}

// The blank template, copied into the stream's current result.
bool CreateBlankResult(ZelkorTransducer* t) {
  if (!TransducerResultInitBlank(&t->blank_result)) {
    std::fputs(kOutOfMemory, stderr);
    return false;
  }
  TransducerResult* current = &t->streams[0]->current_result;
  TransducerResultCopy(current, &t->blank_result);
  // TransducerResultCopy returns nothing, so a failed beam copy is looked for in the path count:
  // the template has 1.
  if (current->beam.count != t->blank_result.beam.count) {
    std::fputs(kOutOfMemory, stderr);
    return false;
  }
  return true;
}

// Reads the token table a second time, into token2id and id2token.
bool LoadSymbolTables(ZelkorTransducer* t) {
  FILE* file = std::fopen(t->tokens_path, "r");
  if (file == nullptr) {
    std::printf("Error: %s %d: open tokens.txt failed\n", "zelkor_transducer_create", 233);
    return false;
  }
  SymbolTable* token2id = SymbolTableCreate(kSymbolTableCapacity);
  SymbolTable* id2token = SymbolTableCreate(kSymbolTableCapacity);
  bool ok = token2id != nullptr && id2token != nullptr;
  if (!ok) {
    std::fputs(kOutOfMemory, stderr);
  } else if (LoadSymbolTable(file, token2id, id2token) != 0) {
    std::fprintf(stderr, "Error: failed to read tokens\n");
    ok = false;
  }
  std::fclose(file);
  if (!ok) {
    // Either table may be missing here. The transducer's own fields are still unset, so
    // zelkor_transducer_destroy does not release the tables a second time.
    SymbolTableDestroy(token2id);
    SymbolTableDestroy(id2token);
    return false;
  }
  t->token2id = token2id;
  t->id2token = id2token;
  return true;
}

// Empties the list after releasing it. A list with one of its arrays missing, including one never
// filled, goes to plain free calls, where a null pointer does nothing.
void ReleaseKeywordList(KeywordList* k) {
  if (k->token_ids != nullptr && k->phrase_token_lens != nullptr && k->phrases != nullptr) {
    KeywordListFree(k->token_ids, k->phrase_token_lens, k->phrases, k->num_phrases);
  } else {
    std::free(k->token_ids);
    std::free(k->phrase_token_lens);
    std::free(k->phrases);
  }
  *k = KeywordList{};
}

}  // namespace

ZelkorTransducer* zelkor_transducer_create(const char* tokens_path, const char* keywords_path) {
  if (tokens_path == nullptr || keywords_path == nullptr) return nullptr;
  ZelkorTransducer* t = static_cast<ZelkorTransducer*>(SearchCalloc(1, sizeof(ZelkorTransducer)));
  if (t == nullptr) return nullptr;
  SetSearchConstants(t);
  t->tokens_path = tokens_path;
  t->keywords_path = keywords_path;
  t->encoder_out_buffer = static_cast<float*>(SearchCalloc(kEncoderOutBufferFloats, sizeof(float)));
  // The order matters: CreateStream writes into the results block, and CreateBlankResult copies
  // into the stream. The first failure skips the remaining stages, whose fields stay zero for
  // destroy.
  bool ok = t->encoder_out_buffer != nullptr && CreateStreamResults(t) && CreateStream(t) &&
            CreateBlankResult(t) && LoadSymbolTables(t);
  if (!ok) {
    zelkor_transducer_destroy(t);
    return nullptr;
  }
  return t;
}

void zelkor_transducer_restart_search(ZelkorTransducer* transducer) {
  StreamResults* block = transducer->stream_results;
  if (block == nullptr || transducer->streams == nullptr) return;
  ContextState* root = ContextGraphGetRoot(OnlineStreamGetContextGraph(transducer->streams[0]));
  const int32_t in_use = block->num_streams < kStreamResultSlots ? block->num_streams : kStreamResultSlots;
  for (int32_t s = 0; s < in_use; ++s) {
    TransducerResult& result = block->results[s];
    ZelkorHypothesesStartOnePath(&result.beam, transducer->initial_ys, root);
    // These resets happen even when the beam could not be restarted. Old tokens and timestamps
    // stay in their arrays; the zero counts keep TransducerResultCopy from copying them.
    result.num_trailing_blanks = 0;
    result.num_tokens = 0;
    result.num_timestamps = 0;
    result.phrase[0] = '\0';
  }
}

int32_t zelkor_transducer_destroy(ZelkorTransducer* transducer) {
  if (transducer == nullptr) return 0;
  ZelkorTransducer* t = transducer;
  std::free(t->encoder_out_buffer);
  SymbolTableDestroy(t->token2id);
  SymbolTableDestroy(t->id2token);
  ZelkorHypothesesFree(&t->blank_result.beam);
  if (t->streams != nullptr) {
    for (int32_t i = 0; i < kTransducerNumStreams; ++i) OnlineStreamDestroy(t->streams[i]);
    std::free(t->streams);
  }
  if (t->stream_results != nullptr) {
    for (TransducerResult& result : t->stream_results->results) ZelkorHypothesesFree(&result.beam);
    std::free(t->stream_results);
    t->stream_results = nullptr;
  }
  // The graph built from these arrays was destroyed with its stream above, so it does not outlive
  // them.
  ReleaseKeywordList(&t->keyword_list);
  std::free(t->encoder_inputs);
  std::free(t->encoder_outputs);
  std::free(t);
  return 0;
}

int32_t zelkor_transducer_update_streams(ZelkorTransducer* transducer, uint32_t n, const void* /*unused*/) {
  if (transducer == nullptr || transducer->stream_results == nullptr || transducer->streams == nullptr) return 0;
  // With n = 5 and one stream, only results[0] is copied. The copy is deep, so later changes to
  // the block leave the stream's result alone until the next call.
  for (uint32_t i = 0; i < n && i < static_cast<uint32_t>(kTransducerNumStreams); ++i) {
    OnlineStreamSetResult(transducer->streams[i], &transducer->stream_results->results[i]);
  }
  return 0;
}

int32_t ZelkorTransducerModuleInit() { return 0; }

int32_t ZelkorTransducerModuleRelease() { return 0; }

int32_t ZelkorTransducerModuleUnsupported() { return -1001; }
