// The search object of the engine: beam-search constants, the threshold override, the stream with
// its context graph, the per-stream results, the encoder-output buffer, the token tables and the
// slots of the engine's encoder runner.
#ifndef ORVEL_ZELKOR_SEARCH_TRANSDUCER_H
#define ORVEL_ZELKOR_SEARCH_TRANSDUCER_H

#include <cstdint>

#include "search/keyword_list.h"
#include "search/online_stream.h"
#include "search/symbol_table.h"
#include "search/token_map.h"
#include "search/transducer_result.h"
#include "search/transducer_weights.h"

// Kept compatible with the engine's definitions; the search only stores and releases them.
struct EncoderBuffer;
struct EncoderExecutor;

constexpr uint64_t kTransducerMagic = 0x12ff8e5;
constexpr int32_t kTransducerChunkFrames = 8;
constexpr int32_t kTransducerVocabSize = kModelVocabSize;
constexpr int32_t kTransducerContextSize = 2;
constexpr int32_t kTransducerExtraBlankId = 2;
constexpr int32_t kTransducerTopK = 4;
constexpr int32_t kTransducerMinTrailingBlanks = 1;
constexpr int32_t kTransducerNumStreams = 1;
constexpr int32_t kEncoderFrameDim = 160;
// The encoder-output buffer: 10240 bytes, room for 16 frames (a chunk fills 8).
constexpr int32_t kEncoderOutBufferFloats = 2560;
constexpr int32_t kEncoderOutBufferFrames = kEncoderOutBufferFloats / kEncoderFrameDim;

struct ZelkorTransducer {
  uint64_t magic;
  int32_t chunk_frames;         // encoder frames searched per chunk
  int32_t vocab_size;           // tokens scored per frame
  int32_t context_size;         // tokens of left context for the prediction network
  int64_t initial_ys[2];        // -1, 0: every fresh and restarted path begins with them
  int32_t extra_blank_id;       // treated exactly like the blank 0
  int32_t top_k;                // picks per frame, and so the most paths the beam holds
  int32_t min_trailing_blanks;  // a detection needs more trailing blanks than this
  float spare_score;            // 1.0; nothing reads it
  float threshold_override;     // replaces every keyword's threshold when 0 or more; -1 at creation
  OnlineStream** streams;       // one stream; owned
  StreamResults* stream_results;  // owned
  float* encoder_out_buffer;    // kEncoderOutBufferFloats; owned; the encoder writes encoder_out here
  SymbolTable* token2id;        // owned
  SymbolTable* id2token;        // owned; the engine spells detected keywords with it
  KeywordList keyword_list;     // filled while the stream is created; owned
  TransducerResult blank_result;  // template of a fresh result; owns its beam
  const char* keywords_path;    // borrowed
  const char* tokens_path;      // borrowed
  EncoderBuffer* encoder_inputs;   // written by the engine's binding; released here
  EncoderBuffer* encoder_outputs;  // written by the engine's binding; released here
  int32_t num_encoder_inputs;
  int32_t num_encoder_outputs;
  TokenMap token_map;           // filled while the stream is created
  EncoderExecutor* executor;    // stored and released by the engine
  const TransducerWeights* weights;  // the networks' weights: the built-in arrays (tests script others)
};

// Builds the transducer, its stream (reading both files) and its token tables. Prints what the stream
// prints while it reads the files; on any failure prints why, releases everything (files included)
// and returns none.
ZelkorTransducer* zelkor_transducer_create(const char* tokens_path, const char* keywords_path);
// Releases the transducer and everything it owns (not the executor); returns 0. Nothing for none.
int32_t zelkor_transducer_destroy(ZelkorTransducer* transducer);
// Copies results[i] into the current result of streams[i] for each i below n (and below the number
// of streams); returns 0.
int32_t zelkor_transducer_update_streams(ZelkorTransducer* transducer, uint32_t n, const void* unused);
// Starts the search of every stream afresh after a long silence: each beam becomes the single root
// path of a new stream (ys -1, 0, score 0, no trailing blanks), the trailing-blank count 0 and the
// keyword fields empty. The frame count stays, so token times keep their origin. When memory is
// short a beam is left without paths, and the next chunk's search starts it from the root itself.
void zelkor_transducer_restart_search(ZelkorTransducer* transducer);

// Status codes of the chunk search besides the joint network's.
constexpr int64_t kSearchInvalidArgument = -1002;
constexpr int64_t kSearchOutOfMemory = -1007;

// The chunk beam search (beam_search.cpp) over chunk_frames encoder frames of 160 values. Returns
// the status of the last joint-network call (0 on success); 0 and nothing changed when chunk_frames
// is 0 or less or no stream result is in use; kSearchInvalidArgument and nothing changed when the
// results, the encoder output or the stream's graph is missing or a constant is outside what the
// search supports (chunk_frames up to 16, vocab_size 1 to 197, context_size 2, top_k 0 to 16);
// kSearchOutOfMemory and nothing changed when its scratch cannot be reserved.
int64_t zelkor_transducer_decode(ZelkorTransducer* transducer, const float* encoder_out);

// Entry points with no work to do.
int32_t ZelkorTransducerModuleInit();
int32_t ZelkorTransducerModuleRelease();
// Always -1001.
int32_t ZelkorTransducerModuleUnsupported();

#endif
