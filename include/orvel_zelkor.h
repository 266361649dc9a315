/* liborvel_zelkor: streaming open-vocabulary keyword spotting.
 *
 * Create an engine from a token table and a keyword file, register a detection callback under the key
 * "zelkor", then feed 16 kHz mono int16 audio, exactly 160 samples (10 ms) per orvel_zelkor_process call.
 * The callback runs on the caller's thread, inside orvel_zelkor_process. One handle serves one audio
 * stream and must not be used from two threads at once; separate handles may be used from separate
 * threads at the same time and give the same detections as one after the other. After more than
 * 1.5 s in which the search hears no token, the engine starts its encoder state and its search
 * afresh, once per silence, so a word left half-heard before a pause does not hold back the keyword
 * after it; detection times keep their origin.
 *
 * Messages: the library prints its keyword table, information and errors to standard output and its
 * warnings to standard error (in Chinese; README.md lists them with their English meaning).
 * Environment: orvel_zelkor_create sets TVM_NUM_THREADS to 1 in the process environment when it is
 * unset (a value the host set stays); the encoder reads it once, on its first run in the process.
 * As setenv is not safe while other threads read the environment, create the first handle before
 * starting such threads, or set the variable first. */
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

/* Status codes of the exported functions. ORVEL_ZELKOR_NULL_ARGUMENT is positive: test rc != 0,
 * not rc < 0. ORVEL_ZELKOR_BAD_HANDLE is a handle not made by orvel_zelkor_create; orvel_zelkor_process
 * also returns -1003 when the encoder failed on a chunk. */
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
  float score;            /* the detecting path's score: see below */
  float reserved;         /* always NaN */
  char keyword[30];       /* keyword text, at most 29 bytes, NUL-filled */
  float timestamps[100];  /* token times in seconds, entries from token_count on are 0 */
  int64_t token_count;    /* keyword tokens whose times are given */
} DetectionRecord;

/* Times count from the start of the stream or the previous detection, whichever is later, at 0.04 s
 * per encoder frame; after a detection they count from the end of the chunk (0.32 s of audio) in
 * which it was reported. examples/zelkor_spot.cpp turns them into times from the stream's start.
 *
 * The score is the detecting search path's running total since the handle was created or the search
 * last started afresh after a silence: the natural log-probability the joint network gave each token
 * and blank on the path, plus the keyword graph's bonus for each token that advances along a keyword
 * (its score, default 1.0, taken back when the path leaves the keyword). It has no fixed range, can be positive or negative, and is not
 * comparable across stream positions: the bundled sample's "alexa" alone scores 11.65, the same
 * audio after 26 s of speech -65.3. The threshold is not compared with it: a keyword is detected
 * when the best path has just spelt it, is followed by at least two blanks, and the mean probability
 * (0 to 1) of the keyword's own tokens on that path is at least the keyword's threshold (its #T in
 * the keyword file, default 0.25, or the value given to orvel_zelkor_set_threshold).
 *
 * The callback must not call orvel_zelkor_process or orvel_zelkor_destroy on its own handle (both
 * refuse with -1002 there). */
typedef void (*DetectionCallback)(void* user_data, DetectionRecord* record);

typedef struct ZelkorHandle ZelkorHandle;

/* Returns NULL when either path is NULL or anything the engine needs cannot be built (a file that
 * cannot be opened, an empty token table, a keyword file with no keyword the engine takes), after
 * the library's message on standard output. The two paths are kept, not copied: they must stay
 * valid until orvel_zelkor_destroy. Prints the keyword table; sets TVM_NUM_THREADS (see above). */
ORVEL_ZELKOR_API ZelkorHandle* orvel_zelkor_create(const char* tokens_path, const char* keywords_path);
/* 0, or ORVEL_ZELKOR_NULL_ARGUMENT (NULL handle), -1003 (not a handle), -1002 (called from inside
 * the handle's own callback). The handle's check word is cleared before its memory is released, so a
 * second destroy or a call through the destroyed handle gets -1003 as long as that memory has not
 * been handed out again; never use a destroyed handle. */
ORVEL_ZELKOR_API int64_t orvel_zelkor_destroy(ZelkorHandle* handle);
/* count must be 160 (another count is refused with -1002 and counts no frame).
 * sample_count_arg <= 240 selects the streaming framing: samples holds the 160 new samples and the
 * engine keeps the previous frame itself. A larger value selects the direct framing: samples points
 * at the frame followed by the samples after it, and the engine reads min(sample_count_arg, 400) of
 * them, never one at or beyond sample_count_arg. Each window is the last 120 samples of the previous
 * call's window followed by buffer samples 0 to 279, so every value from 280 on (400, a full window,
 * included) gives the same features; from 241 to 279, buffer samples sample_count_arg to 279 count
 * as zeros even when the buffer holds them.
 * Returns 0 when the frame was taken (and any chunk it completed was searched);
 * ORVEL_ZELKOR_NULL_ARGUMENT when handle or samples is NULL or count is 0; -1003 when handle is not a
 * handle, or when the chunk this frame completed was not processed: the encoder or the search failed
 * on it (memory exhausted, for one; after a message); the frame counts, the chunk is lost, and the
 * engine goes on with the next chunk from its state before this one (encoder failure) or afresh
 * (search failure). -1002 for another count or when called from inside the handle's own callback.
 * Audio is searched in whole chunks with look-ahead: a host ending a stream feeds about 0.8 s of
 * silence so that its last words are searched. */
ORVEL_ZELKOR_API int64_t orvel_zelkor_process(ZelkorHandle* handle, const int16_t* samples, uint64_t count,
                                              int64_t sample_count_arg);
/* 0, ORVEL_ZELKOR_NULL_ARGUMENT or -1003; checks the handle only (it does not clear the stream:
 * a fresh stream needs a new handle). */
ORVEL_ZELKOR_API int64_t orvel_zelkor_reset(ZelkorHandle* handle);
/* A value in [0, 1] replaces every keyword's threshold; NaN restores the keywords' own. 0,
 * ORVEL_ZELKOR_NULL_ARGUMENT, -1003, or -1002 for a value outside [0, 1]. Prints the value on
 * standard error. */
ORVEL_ZELKOR_API int64_t orvel_zelkor_set_threshold(ZelkorHandle* handle, float threshold);
/* key "zelkor" stores the callback and user data, replacing the one before; "kws" is accepted and
 * ignored. A callback cannot be removed: NULL is refused (-1002), as is another key.
 * ORVEL_ZELKOR_NULL_ARGUMENT for a NULL handle or key, -1003 for a bad handle. */
ORVEL_ZELKOR_API int64_t orvel_zelkor_callbacks(ZelkorHandle* handle, const char* key, DetectionCallback callback,
                                                void* user_data);
/* Both: 0, or ORVEL_ZELKOR_NULL_ARGUMENT for a NULL buffer. */
ORVEL_ZELKOR_API int64_t orvel_zelkor_get_version(char* buffer);
ORVEL_ZELKOR_API int64_t orvel_zelkor_get_build_info(char* buffer);

#ifdef __cplusplus
}
#endif

#endif
