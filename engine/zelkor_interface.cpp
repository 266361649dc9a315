/*
 * Puts two layers of functions over the engine. The orvel_ functions answer null arguments with
 * one code and pass the call on; the zelkor_ functions that take a handle check its magic word
 * before they do the work. Creation builds handle and engine first and the encoder runner second,
 * and release goes the other way: runner, engine, handle. A frame passes from orvel_zelkor_process
 * through zelkor_process to ProcessFrame, and a detection reaches the host's callback inside that
 * same call.
 */
#include "engine/zelkor_interface.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/encoder_runner.h"
#include "engine/library_texts.h"
#include "engine/zelkor_engine.h"
#include "engine/zelkor_handle.h"
#include "search/transducer.h"

namespace {

constexpr uint64_t kFrameSamples = ORVEL_ZELKOR_FRAME_SAMPLES;
constexpr char kCallbackKey[] = "zelkor";
constexpr char kIgnoredCallbackKey[] = "kws";
constexpr char kThreadsVariable[] = "TVM_NUM_THREADS";

// The null test comes first, so the magic word is read only through a non-null pointer.
bool BadMagic(const ZelkorHandle* handle) { return handle == nullptr || handle->magic != kZelkorHandleMagic; }

// The engine calls the host back from inside orvel_zelkor_process; feeding or destroying the same
// handle from there would run or free the engine under that call.
bool InsideCallback(const ZelkorHandle* handle, const char* function) {
  // DeliverDetection sets in_callback around the host call; a handle without an engine cannot be
  // inside one.
  if (handle->engine == nullptr || handle->engine->in_callback == 0) return false;
  std::printf("[ORVEL_ZELKOR]%s: refused inside the detection callback\n", function);
  return true;
}

}  // namespace

ZelkorHandle* zelkor_create(const char* tokens_path, const char* keywords_path) {
  auto* handle = static_cast<ZelkorHandle*>(std::calloc(1, sizeof(ZelkorHandle)));
  if (handle == nullptr) {
    std::printf("[ORVEL_ZELKOR]zelkor_create fail\n");
    return nullptr;
  }
  handle->magic = kZelkorHandleMagic;
  // On failure zelkor_Create leaves both slots null, so only the handle itself remains to be
  // freed.
  if (zelkor_Create(&handle->engine, &handle->arena, tokens_path, keywords_path) == 0) return handle;
  handle->magic = 0;
  std::free(handle);
  std::printf("[ORVEL_ZELKOR]zelkor_create: the engine could not be built\n");
  return nullptr;
}

// The order matters: the thread count goes into the environment before the runner is created, so
// the runtime can find it there when it starts its threads.
int64_t zelkor_init(ZelkorHandle* handle) {
  if (BadMagic(handle)) return ORVEL_ZELKOR_BAD_HANDLE;
  if (handle->engine == nullptr || handle->engine->transducer == nullptr) return ORVEL_ZELKOR_BAD_HANDLE;
  // The host's own setting stays. Should this fail, the runtime still runs on one thread.
  if (setenv(kThreadsVariable, "1", 0) != 0) {
    std::fprintf(stderr, "[ZELKOR_W]: TVM_NUM_THREADS not set (%s): running on one thread\n", std::strerror(errno));
  }
  EncoderExecutor* executor = EncoderExecutorCreate();
  if (executor == nullptr) {
    const char* reason = TVMGetLastError();
    std::printf("[ORVEL_ZELKOR]encoder runner not created: %s\n", reason != nullptr ? reason : "");
    return -1;
  }
  // ProcessChunk takes the runner from this field, and zelkor_release destroys it.
  handle->engine->transducer->executor = executor;
  return 0;
}

int64_t zelkor_release(ZelkorHandle* handle) {
  if (BadMagic(handle)) return ORVEL_ZELKOR_BAD_HANDLE;
  if (InsideCallback(handle, "zelkor_release")) return ORVEL_ZELKOR_INVALID_ARGUMENT;
  ZelkorEngine* engine = handle->engine;
  if (engine != nullptr && engine->transducer != nullptr && engine->transducer->executor != nullptr) {
    EncoderExecutorDestroy(engine->transducer->executor);
    // Cleared so that tearing down the transducer below meets no pointer to a destroyed runner.
    engine->transducer->executor = nullptr;
  }
  DestroyEngine(engine, handle->arena);
  // Cleared before the memory goes back, so a later call through this handle finds no engine
  // there (unless the allocator has handed the memory out again).
  *static_cast<volatile uint64_t*>(&handle->magic) = 0;  // volatile: a store before free is otherwise dropped
  std::free(handle);
  return ORVEL_ZELKOR_OK;
}

int64_t zelkor_process(ZelkorHandle* handle, const int16_t* samples, uint64_t count, int64_t sample_count_arg) {
  if (BadMagic(handle)) return ORVEL_ZELKOR_BAD_HANDLE;
  if (samples == nullptr) return ORVEL_ZELKOR_INVALID_ARGUMENT;
  if (handle->engine == nullptr || handle->arena == nullptr || handle->engine->transducer == nullptr) {
    return ORVEL_ZELKOR_BAD_HANDLE;
  }
  // A frame is taken whole or not at all: 320 samples are refused rather than split in two, and
  // the engine's frame count does not move.
  if (count != kFrameSamples) {
    std::printf("zelkor_process: len=%lu not equal to frame len %d\n", static_cast<unsigned long>(count),
                ORVEL_ZELKOR_FRAME_SAMPLES);
    return ORVEL_ZELKOR_INVALID_ARGUMENT;
  }
  if (InsideCallback(handle, "zelkor_process")) return ORVEL_ZELKOR_INVALID_ARGUMENT;
  return ProcessFrame(handle->engine, handle->arena, samples, sample_count_arg);
}

int64_t zelkor_reset(ZelkorHandle* handle) { return BadMagic(handle) ? ORVEL_ZELKOR_BAD_HANDLE : ORVEL_ZELKOR_OK; }

// Both ends of the range are valid: 0.0 and 1.0 are stored, while 1.2 is refused and leaves the
// former override in place.
int64_t zelkor_set_threshold(ZelkorHandle* handle, float threshold) {
  if (BadMagic(handle)) return ORVEL_ZELKOR_BAD_HANDLE;
  // Only these two comparisons: a NaN passes and is stored, which brings the keywords' own back.
  if (threshold < 0.0f || threshold > 1.0f) return ORVEL_ZELKOR_INVALID_ARGUMENT;
  if (handle->engine == nullptr || handle->engine->transducer == nullptr) return ORVEL_ZELKOR_BAD_HANDLE;
  handle->engine->transducer->threshold_override = threshold;
  if (std::isnan(threshold)) {
    std::fprintf(stderr, "[ZELKOR_W]: threshold NaN: every keyword's own threshold is in force again\n");
  } else {
    std::fprintf(stderr, "[ZELKOR_W]: Set All keywords threshold to: %f\n", threshold);
  }
  return ORVEL_ZELKOR_OK;
}

int64_t zelkor_set_callback(ZelkorHandle* handle, const char* key, DetectionCallback callback, void* user_data) {
  if (BadMagic(handle)) return ORVEL_ZELKOR_BAD_HANDLE;
  // Null is refused, so a registered callback can be replaced through this function but not
  // removed.
  if (callback == nullptr || key == nullptr) return ORVEL_ZELKOR_INVALID_ARGUMENT;
  // This key is accepted without registering anything; an earlier callback stays in force.
  if (std::strcmp(key, kIgnoredCallbackKey) == 0) return ORVEL_ZELKOR_OK;
  if (std::strcmp(key, kCallbackKey) != 0) return ORVEL_ZELKOR_INVALID_ARGUMENT;
  if (handle->engine == nullptr) return ORVEL_ZELKOR_BAD_HANDLE;
  return SetDetectionCallback(handle->engine, callback, user_data);
}

// The caller's buffer must hold ORVEL_ZELKOR_TEXT_MAX bytes, as no size is passed in. A longer
// text is cut, and the call still returns ORVEL_ZELKOR_OK because the full length is not looked
// at.
int64_t zelkor_format_version(char* buffer) {
  if (buffer == nullptr) return ORVEL_ZELKOR_INVALID_ARGUMENT;
  FormatVersionText(buffer, ORVEL_ZELKOR_TEXT_MAX);
  return ORVEL_ZELKOR_OK;
}

// The buffer rule of zelkor_format_version holds here too.
int64_t zelkor_format_build_info(char* buffer) {
  if (buffer == nullptr) return ORVEL_ZELKOR_INVALID_ARGUMENT;
  FormatBuildInfoText(buffer, ORVEL_ZELKOR_TEXT_MAX);
  return ORVEL_ZELKOR_OK;
}

ZelkorHandle* orvel_zelkor_create(const char* tokens_path, const char* keywords_path) {
  if (tokens_path == nullptr || keywords_path == nullptr) {
    std::printf("[ORVEL_ZELKOR]invalid param\n");
    return nullptr;
  }
  ZelkorHandle* handle = zelkor_create(tokens_path, keywords_path);
  if (handle == nullptr) return nullptr;
  if (zelkor_init(handle) != 0) {
    std::printf("[ORVEL_ZELKOR]zelkor_init fail\n");
    // The engine is already built at this point, so a plain free of the handle would leave it
    // behind; zelkor_release takes down both.
    zelkor_release(handle);
    return nullptr;
  }
  return handle;
}

int64_t orvel_zelkor_destroy(ZelkorHandle* handle) {
  return handle == nullptr ? ORVEL_ZELKOR_NULL_ARGUMENT : zelkor_release(handle);
}

int64_t orvel_zelkor_process(ZelkorHandle* handle, const int16_t* samples, uint64_t count, int64_t sample_count_arg) {
  // A count of 0 is answered like a null pointer; a wrong count such as 100 gets past here and is
  // refused by zelkor_process with ORVEL_ZELKOR_INVALID_ARGUMENT.
  if (handle == nullptr || samples == nullptr || count == 0) return ORVEL_ZELKOR_NULL_ARGUMENT;
  return zelkor_process(handle, samples, count, sample_count_arg);
}

int64_t orvel_zelkor_reset(ZelkorHandle* handle) {
  return handle == nullptr ? ORVEL_ZELKOR_NULL_ARGUMENT : zelkor_reset(handle);
}

int64_t orvel_zelkor_set_threshold(ZelkorHandle* handle, float threshold) {
  return handle == nullptr ? ORVEL_ZELKOR_NULL_ARGUMENT : zelkor_set_threshold(handle, threshold);
}

int64_t orvel_zelkor_callbacks(ZelkorHandle* handle, const char* key, DetectionCallback callback, void* user_data) {
  // The callback is not tested here: on a good handle a null one gets
  // ORVEL_ZELKOR_INVALID_ARGUMENT from zelkor_set_callback, not ORVEL_ZELKOR_NULL_ARGUMENT.
  if (handle == nullptr || key == nullptr) return ORVEL_ZELKOR_NULL_ARGUMENT;
  return zelkor_set_callback(handle, key, callback, user_data);
}

int64_t orvel_zelkor_get_version(char* buffer) {
  return buffer == nullptr ? ORVEL_ZELKOR_NULL_ARGUMENT : zelkor_format_version(buffer);
}

int64_t orvel_zelkor_get_build_info(char* buffer) {
  return buffer == nullptr ? ORVEL_ZELKOR_NULL_ARGUMENT : zelkor_format_build_info(buffer);
}
