// The engine of one audio stream: front end, search object, encoder state, host callback and the
// detection record, and the per-frame step behind orvel_zelkor_process.
#ifndef ORVEL_ZELKOR_ENGINE_ZELKOR_ENGINE_H
#define ORVEL_ZELKOR_ENGINE_ZELKOR_ENGINE_H

#include <cstdint>

#include "frontend/frontend_config.h"
#include "include/orvel_zelkor.h"

struct CircleBufMemPool;
struct FeatureFrontend;
struct OnlineStream;
struct ZelkorTransducer;

constexpr uint32_t kEngineRingBufferBytes = 6400;
constexpr float kEngineSpareValue = 0.6f;

// Status of ProcessFrame when the encoder run fails (the chunk is then not searched).
constexpr int64_t kProcessEncoderFailed = -1003;

struct ZelkorEngine {
  FrontendConfig frontend_config;  // 80 bins, 16000 Hz, 400-sample frames, 160-sample shift, type 2
  FeatureFrontend* frontend;       // owned
  ZelkorTransducer* transducer;    // owned
  DetectionCallback callback;      // none until registered
  void* user_data;                 // handed back to the callback
  float spare_value;               // 0.6; nothing reads it
  CircleBufMemPool* ring_buffer;   // owned; nothing writes or reads it
  int64_t frame_count;             // calls that reached the per-frame step
  DetectionRecord record;          // detected is 1 only between a report and its callback
  int32_t in_callback;             // 1 while the host callback runs
};

// Builds the engine and the arena into *engine and *arena. 0 on success; -1 when any object cannot
// be built (or a slot is missing), with both slots left NULL and nothing left behind.
int32_t zelkor_Create(ZelkorEngine** engine, uint8_t** arena, const char* tokens_path, const char* keywords_path);

// The per-frame step over exactly 160 samples. 0, or kProcessEncoderFailed after a failed encoder run
// (message on standard output; the frame still counts, since the front end has taken it).
int64_t ProcessFrame(ZelkorEngine* engine, uint8_t* arena, const int16_t* samples, int64_t sample_count_arg);

// Stores the callback pair, replacing the earlier one; returns 0.
int64_t SetDetectionCallback(ZelkorEngine* engine, DetectionCallback callback, void* user_data);

// Releases the search object, front end, ring buffer, arena and engine, in that order, each when
// present (a partly built engine included); returns 0.
int64_t DestroyEngine(ZelkorEngine* engine, uint8_t* arena);

// Zeroes the 18 encoder caches; x, embed_states and processed_lens keep their values. Returns 0.
int64_t ResetEncoderCaches(uint8_t* arena);

// Empties the stream's current result and zeroes the encoder caches; returns 0.
int64_t ResetStreamState(OnlineStream* stream, uint8_t* arena);

// The chunk search the per-frame step runs after the encoder; tests put a scripted search in its
// place. NULL restores the beam search.
using ChunkSearchFunction = int64_t (*)(ZelkorTransducer* transducer, const float* encoder_out);
void EngineSetChunkSearch(ChunkSearchFunction search);

#endif
