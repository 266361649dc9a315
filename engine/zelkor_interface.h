// The inner functions behind the eight exports, one per export. Each checks the handle's magic
// word and does the work; the exports answer null pointers with 100003 before calling them.
#ifndef ORVEL_ZELKOR_ENGINE_ZELKOR_INTERFACE_H
#define ORVEL_ZELKOR_ENGINE_ZELKOR_INTERFACE_H

#include <cstdint>

#include "include/orvel_zelkor.h"

// A handle with its engine built, or NULL (message on standard output) when nothing could be built.
ZelkorHandle* zelkor_create(const char* tokens_path, const char* keywords_path);
// Settles TVM_NUM_THREADS and creates the encoder runner: 0, -1003 for a bad handle, -1 when the
// runner cannot be created.
int64_t zelkor_init(ZelkorHandle* handle);
int64_t zelkor_release(ZelkorHandle* handle);
int64_t zelkor_process(ZelkorHandle* handle, const int16_t* samples, uint64_t count, int64_t sample_count_arg);
int64_t zelkor_reset(ZelkorHandle* handle);
int64_t zelkor_set_threshold(ZelkorHandle* handle, float threshold);
int64_t zelkor_set_callback(ZelkorHandle* handle, const char* key, DetectionCallback callback, void* user_data);
int64_t zelkor_format_version(char* buffer);
int64_t zelkor_format_build_info(char* buffer);

#endif
