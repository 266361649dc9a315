// The chunk beam search: a modified beam search over the encoder frames of one chunk, steered by the
// keyword context graph, with the detection rule after every frame.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ops/joint_network.h"
#include "ops/prediction_network.h"
#include "search/beam_search_detection.h"
#include "search/beam_search_steps.h"
#include "search/hypotheses.h"
#include "search/log_softmax.h"
#include "search/search_alloc.h"
#include "search/top_k_indices.h"
#include "search/transducer.h"

namespace {

constexpr int32_t kMaxRows = 16;  // the beam never holds more than top_k paths
constexpr int32_t kLogitScratchFloats = 5120;
constexpr int32_t kEncoderRowCapacity = 32;
constexpr int32_t kDecoderTableRows = 197;
static_assert(kMaxRows * kTransducerVocabSize <= kLogitScratchFloats, "logit scratch too small");
static_assert(kMaxRows <= kEncoderRowCapacity, "encoder rows too small");

// Fixed working areas of one chunk; nothing in a frame is sized from the input.
struct FrameScratch {
  float frame[kEncoderFrameDim];
  int64_t decoder_input[kMaxRows * 2];
  float decoder_output[kMaxRows * kEncoderFrameDim];
  float encoder_rows[kEncoderRowCapacity * kEncoderFrameDim];
  float logits[kLogitScratchFloats];  // token log-probabilities plus each row's path score
  float token_log_probs[kMaxRows * kTransducerVocabSize];
  int32_t picks[kMaxRows];
};

struct ChunkSearch {
  const ZelkorTransducer* t;
  const TransducerWeights* weights;
  ContextGraph* graph;
  ContextState* root;
  TransducerResult* result;
  FrameScratch* scratch;
  int32_t rows;  // paths of the beam searched in the current frame
  // The list the previous frame's beam lived in, emptied for this frame's candidates, so each frame
  // after the first of a chunk reuses its slots and their token arrays.
  ZelkorHypotheses spare;
  // Working paths reused by every pick and every frame of the chunk (a copy resets them whole).
  ZelkorHypothesis path;
  ZelkorHypothesis best;
};

// Releases what the chunk's search holds.
void EndChunk(ChunkSearch& s) {
  ZelkorHypothesesFree(&s.spare);
  ZelkorHypothesisFree(&s.path);
  ZelkorHypothesisFree(&s.best);
  std::free(s.scratch);
  s.scratch = nullptr;
}

bool ConstantsSupported(const ZelkorTransducer* t) {
  return t->chunk_frames <= kEncoderOutBufferFrames && t->vocab_size >= 1 &&
         t->vocab_size <= kTransducerVocabSize && t->context_size == kTransducerContextSize && t->top_k >= 0 &&
         t->top_k <= kMaxRows;
}

int32_t SaturatingAdd(int32_t a, int32_t b) {
  int64_t sum = static_cast<int64_t>(a) + b;
  return sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : static_cast<int32_t>(sum);
}

// Row i of the frame's matrices is the beam's path rows - 1 - i.
const ZelkorHypothesis* RowPath(const ChunkSearch& s, int32_t row) {
  return &s.result->beam.data[s.rows - 1 - row];
}

bool IsBlankLike(const ZelkorTransducer* t, int64_t token) { return token == 0 || token == t->extra_blank_id; }

// A deep copy of source in path (initialised); false when memory ran short on the way.
bool CopyPath(ZelkorHypothesis* path, const ZelkorHypothesis* source) {
  ZelkorHypothesisCopy(path, source);
  return path->ys_len == source->ys_len && path->timestamps_len == source->timestamps_len &&
         path->ys_probs_len == source->ys_probs_len;
}

// Token log-probabilities of every row into token_log_probs; logits then hold them plus each row's
// path score. Returns the first failure of the prediction and joint networks, or 0.
int64_t ScoreRows(const ChunkSearch& s) {
  const ZelkorTransducer* t = s.t;
  const TransducerWeights* w = s.weights;
  FrameScratch* x = s.scratch;
  const int32_t n = s.rows;
  const int32_t vocab = t->vocab_size;
  FillDecoderInput(n, [&s](int32_t i) { return RowPath(s, i); }, x->decoder_input);
  std::memset(x->decoder_output, 0, sizeof(float) * static_cast<size_t>(n) * kEncoderFrameDim);
  const int64_t merged = decoder_merge_layers(x->decoder_input, "int64", n, t->context_size, n, t->context_size, kEncoderFrameDim,
                       w->decoder_embedding_weight, kDecoderTableRows, kEncoderFrameDim, w->decoder_conv_weight,
                       w->decoder_projection_weight, w->decoder_projection_bias, x->decoder_output, n,
                       kEncoderFrameDim);
  if (merged != 0) return merged;
  const int32_t range[2] = {0, n};
  ReplicateEncoderFrame(x->frame, x->encoder_rows, range);
  std::memset(x->logits, 0, sizeof(x->logits));
  int64_t status = joiner(x->encoder_rows, n, kEncoderFrameDim, x->decoder_output, n, kEncoderFrameDim, x->logits, n,
                          vocab, w->joiner_output_weight, vocab, kEncoderFrameDim, w->joiner_output_bias, vocab, 1.0f,
                          1.0f, 1);
  if (status != 0) return status;
  LogSoftmaxRows(x->logits, vocab, static_cast<uint32_t>(n));
  const size_t values = static_cast<size_t>(n) * static_cast<size_t>(vocab);
  std::memcpy(x->token_log_probs, x->logits, sizeof(float) * values);
  for (int32_t i = 0; i < n; ++i) {
    const double path_score = RowPath(s, i)->log_prob;
    float* row = x->logits + static_cast<size_t>(i) * static_cast<size_t>(vocab);
    for (int32_t v = 0; v < vocab; ++v) row[v] = static_cast<float>(static_cast<double>(row[v]) + path_score);
  }
  return status;
}

bool Holds(const ZelkorHypotheses* list, const ZelkorHypothesis* path) {
  for (int32_t i = 0; list->data != nullptr && i < list->count; ++i) {
    if (ZelkorHypothesisSamePath(&list->data[i], path)) return true;
  }
  return false;
}

// The path of one pick (flat index into the rows' scores), added to the candidates; false when memory
// ran short on the way.
bool ExtendPath(ChunkSearch& s, int32_t flat, int32_t frame, ZelkorHypotheses* candidates) {
  const ZelkorTransducer* t = s.t;
  const int32_t row = flat / t->vocab_size;
  const int64_t token = flat % t->vocab_size;
  ZelkorHypothesis& path = s.path;
  bool ok = CopyPath(&path, RowPath(s, row));
  float context_score = 0.0f;
  if (ok && IsBlankLike(t, token)) {
    path.num_trailing_blanks = SaturatingAdd(path.num_trailing_blanks, 1);
  } else if (ok) {
    const float prob = std::exp(s.scratch->token_log_probs[flat]);
    ok = ZelkorHypothesisAppendToken(&path, token) && ZelkorHypothesisAppendTimestamp(&path, frame) &&
         ZelkorHypothesisAppendProb(&path, prob);
    path.num_trailing_blanks = 0;
    // A path that has no state yet stands at the root.
    ContextState* from = path.context_state != nullptr ? path.context_state : s.root;
    ContextStep step = ContextGraphForwardOneStep(s.graph, from, static_cast<int32_t>(token), true);
    context_score = step.score;
    path.context_state = step.next_state != nullptr ? step.next_state : s.root;
    // Back at the root, the path starts again; its score keeps this token's.
    if (path.context_state == s.root) RestartPath(&path, t->initial_ys, s.root);
  }
  if (ok) {
    path.log_prob = static_cast<double>(context_score + s.scratch->logits[flat]);
    ZelkorHypothesesAdd(candidates, &path);
    ok = Holds(candidates, &path);  // added or merged, unless the list could not grow
  }
  return ok;
}

// The detection rule on the best candidate; on a detection the result takes the keyword and the
// beam restarts from the first candidate alone.
void DetectKeyword(ChunkSearch& s, ZelkorHypotheses* candidates, int32_t frame) {
  ZelkorHypothesis& best = s.best;
  ZelkorHypothesesGetMostProbable(candidates, false, &best);
  KeywordDetection d = EvaluateKeywordDetection(s.graph, &best, s.t->threshold_override, s.t->min_trailing_blanks);
  if (d.detected) {
    StoreKeywordDetection(s.result, &best, d, frame);
    RestartPath(&candidates->data[0], s.t->initial_ys, s.root);
    candidates->count = 1;
  }
}

// One encoder frame; returns the first failure of the networks, or kSearchOutOfMemory when a path
// could not be built, and then the beam stays as it was, as it does when there is no pick.
int64_t SearchFrame(ChunkSearch& s, int32_t frame) {
  ZelkorHypotheses* beam = &s.result->beam;
  int32_t range[2];
  const int32_t count = ZelkorHypothesesRowRange(range, 0, beam);
  s.rows = count < kMaxRows ? count : kMaxRows;
  const int64_t status = ScoreRows(s);
  if (status != 0) return status;
  const int32_t values = s.rows * s.t->vocab_size;
  const int32_t picks = TopKIndices(s.scratch->logits, values, s.t->top_k, s.scratch->picks);
  ZelkorHypotheses candidates = s.spare;
  s.spare = ZelkorHypotheses{};
  if (candidates.data != nullptr) {
    candidates.count = 0;
  } else {
    ZelkorHypothesesInit(&candidates);
  }
  bool complete = candidates.data != nullptr;
  for (int32_t p = 0; complete && p < picks; ++p) complete = ExtendPath(s, s.scratch->picks[p], frame, &candidates);
  if (!complete || candidates.count == 0) {
    ZelkorHypothesesFree(&candidates);
    return complete ? 0 : kSearchOutOfMemory;
  }
  DetectKeyword(s, &candidates, frame);
  s.spare = *beam;
  *beam = candidates;
  return status;
}

}  // namespace

int64_t zelkor_transducer_decode(ZelkorTransducer* transducer, const float* encoder_out) {
  if (transducer == nullptr || transducer->stream_results == nullptr || encoder_out == nullptr) {
    return kSearchInvalidArgument;
  }
  ZelkorTransducer* t = transducer;
  StreamResults* block = t->stream_results;
  if (t->chunk_frames <= 0 || block->num_streams <= 0) return 0;
  if (!ConstantsSupported(t) || t->streams == nullptr) return kSearchInvalidArgument;
  ChunkSearch s{};
  s.t = t;
  s.weights = t->weights != nullptr ? t->weights : TransducerBuiltinWeights();
  s.graph = OnlineStreamGetContextGraph(t->streams[0]);
  s.root = s.graph != nullptr ? s.graph->root_ : nullptr;
  s.result = &block->results[0];
  if (s.root == nullptr) return kSearchInvalidArgument;
  s.scratch = static_cast<FrameScratch*>(SearchMalloc(sizeof(FrameScratch)));
  ZelkorHypothesisInit(&s.path);
  ZelkorHypothesisInit(&s.best);
  // A beam that has lost every path starts again from one path at the root.
  ZelkorHypotheses* beam = &s.result->beam;
  bool has_path = beam->count > 0 && beam->data != nullptr;
  if (s.scratch == nullptr || (!has_path && !ZelkorHypothesesStartOnePath(beam, t->initial_ys, s.root))) {
    EndChunk(s);
    return kSearchOutOfMemory;
  }
  int64_t status = 0;
  for (int32_t f = 0; f < t->chunk_frames; ++f) {
    CopyEncoderFrame(s.scratch->frame, encoder_out, f);
    status = SearchFrame(s, SaturatingAdd(s.result->num_frames_decoded, f));
    if (status != 0) {  // the caller starts the search afresh
      EndChunk(s);
      return status;
    }
  }
  ZelkorHypothesisFree(&s.best);  // a fresh path, as an empty beam leaves it
  ZelkorHypothesisInit(&s.best);
  ZelkorHypothesesGetMostProbable(beam, false, &s.best);
  s.result->num_frames_decoded = SaturatingAdd(s.result->num_frames_decoded, t->chunk_frames);
  s.result->num_trailing_blanks = s.best.num_trailing_blanks;
  EndChunk(s);
  return status;
}
