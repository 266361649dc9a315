/*
 * Builds the engine of one audio stream and drives it frame by frame. ProcessFrame hands 160
 * samples to the front end, which writes features into the arena; when a chunk is complete,
 * ProcessChunk runs the encoder over it, then the search, and DeliverDetection calls the host. The
 * arena carries the encoder's state from chunk to chunk, so chunks must run in order and the arena
 * must stay with its engine. The executor is not built here: zelkor_init has to put one into the
 * transducer before the first chunk.
 */
#include "engine/zelkor_engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/detection_report.h"
#include "engine/encoder_binding.h"
#include "engine/encoder_runner.h"
#include "engine/encoder_state_arena.h"
#include "engine/encoder_state_check.h"
#include "engine/ring_buffer.h"
#include "frontend/feature_frontend.h"
#include "search/online_stream.h"
#include "search/transducer.h"

namespace {

constexpr FrontendConfig kFrontendConfig = {kChunkBins, 16000, 400, kFrontendFrameSamples, kFrontendModelType};
// More than 1.5 s of trailing blanks (four 10 ms feature frames per encoder frame) restarts the
// encoder and the search together. Zeroing the caches alone left the silent best path in the beam,
// so the reset ran again before every chunk and erased the start of the next keyword.
constexpr int64_t kFeatureFramesPerEncoderFrame = 4;
constexpr double kSecondsPerFeatureFrame = 0.01;
constexpr float kTrailingBlankResetSeconds = 1.5f;

// Shared by every engine in the process; null selects BeamSearch.
ChunkSearchFunction g_chunk_search = nullptr;

int64_t BeamSearch(ZelkorTransducer* transducer, const float* encoder_out) {
  return zelkor_transducer_decode(transducer, encoder_out);
}

// Widened before the multiplication, so no count can overflow.
float TrailingBlankSeconds(int32_t num_trailing_blanks) {
  // 37 blanks make 148 feature frames or 1.48 s, which stays under the 1.5 s limit; 38 make 152
  // frames or 1.52 s and are the first count to trigger the restart.
  const int64_t feature_frames = static_cast<int64_t>(num_trailing_blanks) * kFeatureFramesPerEncoderFrame;
  return static_cast<float>(static_cast<double>(feature_frames) * kSecondsPerFeatureFrame);
}

// Steps 2 to 10 of construction; the caller releases what was built when this fails.
bool BuildInto(ZelkorEngine* engine, uint8_t** arena, const char* tokens_path, const char* keywords_path) {
  engine->callback = nullptr;
  engine->user_data = nullptr;
  engine->spare_value = kEngineSpareValue;
  engine->ring_buffer = createRingBuff(kEngineRingBufferBytes);
  // The record can come back without its storage, so both are tested.
  if (engine->ring_buffer == nullptr || engine->ring_buffer->data == nullptr) return false;
  std::memset(&engine->record, 0, sizeof(engine->record));
  *arena = static_cast<uint8_t*>(std::calloc(1, kEncoderStateArenaBytes));
  // The arena is stored through the pointer as soon as it exists, so the caller can free it when a
  // later step fails.
  if (*arena == nullptr) return false;
  engine->frontend_config = kFrontendConfig;
  FrontendConfig config = engine->frontend_config;
  engine->frontend = FeatureFrontendCreate(&config);
  if (engine->frontend == nullptr) return false;
  engine->frame_count = 0;
  if (engine->frontend_config.model_type != kFrontendModelType) {
    std::printf("Error: %s not supported this model_type:%d\n", "zelkor_Create", engine->frontend_config.model_type);
    return false;
  }
  engine->transducer = zelkor_transducer_create(tokens_path, keywords_path);
  if (engine->transducer == nullptr) return false;
  // Binding takes both the arena and the transducer, hence its place at the end.
  return BindEncoderTensors(*arena, engine->transducer) == 0;
}

// Steps 9 and 10 of the per-frame step: a copy of the record, valid during the call only.
void DeliverDetection(ZelkorEngine* engine) {
  if (engine->record.detected != 1) return;
  // The host gets a copy, so nothing it writes there reaches the engine's record.
  DetectionRecord copy = engine->record;
  if (engine->callback != nullptr) {
    // While this is 1, zelkor_process and zelkor_release refuse the handle, which keeps the engine
    // alive until the callback returns.
    engine->in_callback = 1;
    engine->callback(engine->user_data, &copy);
    engine->in_callback = 0;
  }
  // Cleared even with no callback registered, so that a detection is not delivered again after a
  // later chunk.
  engine->record.detected = 0;
}

// Steps 3 to 9 of the per-frame step, once a chunk has reached the arena.
int64_t ProcessChunk(ZelkorEngine* engine, uint8_t* arena) {
  ZelkorTransducer* transducer = engine->transducer;
  OnlineStream* stream = transducer->streams[0];
  // The blank count comes from the chunks before this one, since encoder and search run further
  // down. A restart therefore precedes the encoder run, and the current chunk is already encoded
  // on zeroed caches.
  const TransducerResult taken = OnlineStreamGetResult(stream, true);
  if (TrailingBlankSeconds(taken.num_trailing_blanks) > kTrailingBlankResetSeconds) {
    ResetStreamState(stream, arena);
    zelkor_transducer_restart_search(transducer);
  }
  const int32_t run = EncoderExecutorRun(transducer->executor, transducer->encoder_inputs,
                                         transducer->num_encoder_inputs, transducer->encoder_outputs,
                                         transducer->num_encoder_outputs);
  if (run != kEncoderRunOk) {
    const char* reason = TVMGetLastError();
    std::printf("[ORVEL_ZELKOR]encoder run fail: %d %s\n", run, reason != nullptr ? reason : "");
    return kProcessEncoderFailed;
  }
  if (!EncoderResultIsFinite(transducer->encoder_out_buffer, arena)) {
    // Fed back, the value would poison every later chunk: start the encoder and the stream afresh.
    std::printf("[ORVEL_ZELKOR]encoder output not finite: encoder state and stream reset, chunk skipped\n");
    // Unlike ResetStreamState, this also zeroes embed_states and processed_lens, since the bad
    // value may sit outside the 18 caches.
    ResetEncoderState(arena);
    OnlineStreamSetResult(stream, &stream->empty_result);
    std::memset(transducer->encoder_out_buffer, 0, static_cast<size_t>(kEncoderOutSlot.bytes));
    return 0;
  }
  (g_chunk_search != nullptr ? g_chunk_search : BeamSearch)(transducer, transducer->encoder_out_buffer);
  zelkor_transducer_update_streams(transducer, 1, nullptr);
  const int64_t status = ReportDetection(transducer, arena, engine);
  DeliverDetection(engine);
  return status;
}

}  // namespace

void EngineSetChunkSearch(ChunkSearchFunction search) { g_chunk_search = search; }

int32_t zelkor_Create(ZelkorEngine** engine, uint8_t** arena, const char* tokens_path, const char* keywords_path) {
  if (engine == nullptr || arena == nullptr) return -1;
  *engine = nullptr;
  *arena = nullptr;
  std::printf("[ZELKOR_I]: 降噪模块: %s, AGC模块: %s\n", "OFF", "OFF");
  // Zeroed memory makes each member pointer null until it is built, which is how DestroyEngine
  // tells what a failed build left to release.
  auto* built = static_cast<ZelkorEngine*>(std::calloc(1, sizeof(ZelkorEngine)));
  if (built == nullptr) return -1;
  uint8_t* built_arena = nullptr;
  if (!BuildInto(built, &built_arena, tokens_path, keywords_path)) {
    DestroyEngine(built, built_arena);
    return -1;
  }
  *engine = built;
  *arena = built_arena;
  return 0;
}

int64_t ProcessFrame(ZelkorEngine* engine, uint8_t* arena, const int16_t* samples, int64_t sample_count_arg) {
  int64_t produced = 0;
  int64_t status = FeatureFrontendAcceptFrame(engine->frontend, samples, kFrontendFrameSamples, engine->frame_count,
                                              arena, &produced, sample_count_arg);
  // With any other count the encoder does not run and the front end's status is returned; a full
  // chunk replaces that status with ProcessChunk's.
  if (produced == kFrontendChunkValues) status = ProcessChunk(engine, arena);
  engine->frame_count += 1;
  return status;
}

int64_t SetDetectionCallback(ZelkorEngine* engine, DetectionCallback callback, void* user_data) {
  engine->callback = callback;
  engine->user_data = user_data;
  return 0;
}

int64_t DestroyEngine(ZelkorEngine* engine, uint8_t* arena) {
  if (engine != nullptr) {
    if (engine->transducer != nullptr) zelkor_transducer_destroy(engine->transducer);
    if (engine->frontend != nullptr) FeatureFrontendDestroy(engine->frontend);
    if (engine->ring_buffer != nullptr) destroyRingBuff(engine->ring_buffer);
  }
  // free accepts null, so a build that failed before the arena existed can end here too.
  std::free(arena);
  std::free(engine);
  return 0;
}

int64_t ResetEncoderCaches(uint8_t* arena) {
  for (int k = kFirstCacheInput; k <= kLastCacheInput; ++k) {
    const EncoderTensorSlot& slot = kEncoderInputSlots[k];
    std::memset(arena + slot.offset, 0, static_cast<size_t>(slot.bytes));
  }
  return 0;
}

int64_t ResetStreamState(OnlineStream* stream, uint8_t* arena) {
  OnlineStreamSetResult(stream, &stream->empty_result);
  return ResetEncoderCaches(arena);
}
