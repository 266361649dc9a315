/* liborvel_zelkor: streaming open-vocabulary keyword spotting.
 *
 * Create an engine from a token table and a keyword file, register a detection callback under the key
 * "zelkor", then feed 16 kHz mono int16 audio, exactly 160 samples (10 ms) per orvel_zelkor_process call.
 * The callback runs on the caller's thread, inside orvel_zelkor_process. One handle serves one audio
 * stream and must not be used from two threads at once. After more than 1.5 s in which the search hears
 * no token, the engine starts its encoder state and its search afresh, once per silence, so a word left
 * half-heard before a pause does not hold back the keyword after it; detection times keep their origin. */
#ifndef ORVEL_ZELKOR_H
#define ORVEL_ZELKOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ORVEL_ZELKOR_API __attribute__((visibility("default")))
#else
#define ORVEL_ZELKOR_API
#endif

/* Status codes of the exported functions. */
#define ORVEL_ZELKOR_OK 0
#define ORVEL_ZELKOR_NULL_ARGUMENT 100003
#define ORVEL_ZELKOR_BAD_HANDLE (-1003)
#define ORVEL_ZELKOR_INVALID_ARGUMENT (-1002)

/* Samples per orvel_zelkor_process call. */
#define ORVEL_ZELKOR_FRAME_SAMPLES 160

/* The buffers given to orvel_zelkor_get_version and orvel_zelkor_get_build_info must hold this many
 * bytes; the library never writes more (the text is cut and NUL-terminated within it). The version
 * string reads Tamsobrin1.0_0.0.0.1_<system>_<build date>_LSA0-WNR0-RNN0-VAD0-AGC0_MF1_0.6DS_0.0dB_16:
 * no loudspeaker alignment, noise reduction, denoiser, voice-activity detector or gain control, one
 * microphone, no gain, 16 kHz. */
#define ORVEL_ZELKOR_TEXT_MAX 1024

/* What the callback receives on a detection; valid only during the call. */
typedef struct DetectionRecord {
  int16_t detected;       /* 1 */
  int64_t begin_time;     /* first keyword token, whole seconds (truncated) */
  int64_t end_time;       /* last keyword token, whole seconds (truncated) */
  float score;            /* the detecting path's log-probability */
  float reserved;         /* always NaN */
  char keyword[30];       /* keyword text, at most 29 bytes, NUL-filled */
  float timestamps[100];  /* token times in seconds, entries from token_count on are 0 */
  int64_t token_count;    /* keyword tokens whose times are given */
} DetectionRecord;

/* Times count from the start of the stream or the previous detection, whichever is later. */
typedef void (*DetectionCallback)(void* user_data, DetectionRecord* record);

typedef struct ZelkorHandle ZelkorHandle;

/* Returns NULL when either path is NULL or anything the engine needs cannot be built. The two paths
 * are kept, not copied: they must stay valid until orvel_zelkor_destroy. */
ORVEL_ZELKOR_API ZelkorHandle* orvel_zelkor_create(const char* tokens_path, const char* keywords_path);
/* Not from inside the handle's own callback (refused with -1002 there). */
ORVEL_ZELKOR_API int64_t orvel_zelkor_destroy(ZelkorHandle* handle);
/* count must be 160 (another count is refused with -1002 and counts no frame). sample_count_arg <= 240
 * selects the streaming framing; a larger value means the buffer holds min(sample_count_arg, 400)
 * readable samples: the frame and the samples after it. Returns -1003 when the encoder failed on the
 * chunk this frame completed, and -1002 when called from inside the handle's own callback. */
ORVEL_ZELKOR_API int64_t orvel_zelkor_process(ZelkorHandle* handle, const int16_t* samples, uint64_t count,
                                              int64_t sample_count_arg);
ORVEL_ZELKOR_API int64_t orvel_zelkor_reset(ZelkorHandle* handle);
/* A value in [0, 1] replaces every keyword's threshold; NaN restores the keywords' own. */
ORVEL_ZELKOR_API int64_t orvel_zelkor_set_threshold(ZelkorHandle* handle, float threshold);
/* key "zelkor" stores the callback and user data; "kws" is accepted and ignored. */
ORVEL_ZELKOR_API int64_t orvel_zelkor_callbacks(ZelkorHandle* handle, const char* key, DetectionCallback callback,
                                                void* user_data);
ORVEL_ZELKOR_API int64_t orvel_zelkor_get_version(char* buffer);
ORVEL_ZELKOR_API int64_t orvel_zelkor_get_build_info(char* buffer);

#ifdef __cplusplus
}
#endif

#endif
