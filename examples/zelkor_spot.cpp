// Spots keywords in an audio file through the library's exported functions: reads any file
// libsndfile opens, mixes it to mono, resamples it to 16 kHz, feeds it 160 samples at a time and
// prints one line per detection and a summary.
#include <getopt.h>
#include <samplerate.h>
#include <sndfile.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orvel_zelkor.h"

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = ORVEL_ZELKOR_FRAME_SAMPLES;
// The engine searches a chunk on the 46th frame and every 32nd after it; each chunk covers 0.32 s
// of audio, and after a detection the engine counts token times from the next chunk on.
constexpr int64_t kFirstChunkFrame = 46;
// 32 frames of 160 samples at 16000 Hz last 0.32 s, so this and kSecondsPerChunk must change
// together.
constexpr int64_t kFramesPerChunk = 32;
constexpr double kSecondsPerChunk = 0.32;

// Options that fail to parse end with kUsageError, unreadable inputs with kFileError. The last two
// separate an engine that could not be created from one that refused a setting or stopped while
// processing.
enum ExitCode { kOk = 0, kFileError = 1, kUsageError = 2, kEngineUnavailable = 3, kEngineError = 4 };

const char kUsage[] =
    "usage: zelkor-spot [options] AUDIO_FILE\n"
    "  -t, --tokens FILE       token table (default model/tokens.txt)\n"
    "  -k, --keywords FILE     keyword file (default model/keywords.txt)\n"
    "  -T, --threshold VALUE   use VALUE in [0, 1] as every keyword's threshold\n"
    "  -h, --help              show this text\n";

// The pointers refer to string literals or to argv, so nothing here is freed. Without
// has_threshold the engine's threshold call is skipped, because 0 is itself a valid value.
struct Options {
  const char* tokens = "model/tokens.txt";
  const char* keywords = "model/keywords.txt";
  const char* audio = nullptr;
  bool has_threshold = false;
  float threshold = 0.0f;
};

// State shared between Spot, which counts the frames, and OnDetection, which receives it as
// user_data.
struct Spotting {
  int64_t frames_fed = 0;     // calls made, the one in progress included
  double origin = 0.0;        // file time the engine's token times count from
  int detections = 0;
};

// Null prints the usage text alone, for cases where getopt_long has already named the problem.
int Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "zelkor-spot: %s\n", problem);
  std::fputs(kUsage, stderr);
  return kUsageError;
}

// 0 with the options filled, or an exit code.
int ParseOptions(int argc, char** argv, Options* options) {
  // Each long option returns its short letter, so one switch serves both forms. The row of zeros
  // ends the table.
  static const option kLong[] = {{"tokens", required_argument, nullptr, 't'},
                                 {"keywords", required_argument, nullptr, 'k'},
                                 {"threshold", required_argument, nullptr, 'T'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "t:k:T:h", kLong, nullptr)) != -1) {
    switch (c) {
      case 't': options->tokens = optarg; break;
      case 'k': options->keywords = optarg; break;
      case 'T': {
        char* end = nullptr;
        errno = 0;
        const float value = std::strtof(optarg, &end);
        // Rejects a number out of float's range, an argument with no number and trailing text such
        // as 0.5x. The range test is written as a negation so that NaN, which fails both
        // comparisons, is refused too.
        if (errno != 0 || end == optarg || *end != '\0' || !(value >= 0.0f && value <= 1.0f)) {
          return Usage("the threshold must be a number from 0 to 1");
        }
        options->has_threshold = true;
        options->threshold = value;
        break;
      }
      // The negative value tells main to stop with success, which 0 could not do because it means
      // carry on.
      case 'h': std::fputs(kUsage, stdout); return -1;
      default: return Usage(nullptr);
    }
  }
  // Exactly one argument must remain after the options, so both a missing file and a second one
  // are errors.
  if (optind != argc - 1) return Usage("give exactly one audio file");
  options->audio = argv[optind];
  return 0;
}

// Opens and closes the file just to give a clear message early; the engine opens the path again by
// itself.
bool Readable(const char* what, const char* path) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "zelkor-spot: cannot read %s %s: %s\n", what, path, std::strerror(errno));
    return false;
  }
  std::fclose(file);
  return true;
}

// The file as 16 kHz mono int16 samples.
bool ReadAudio(const char* path, std::vector<int16_t>* samples) {
  SF_INFO info = {};
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "zelkor-spot: cannot open audio file %s: %s\n", path, sf_strerror(nullptr));
    return false;
  }
  // The last test keeps frames times channels times the size of a float within 64 bits, so the
  // buffer size below cannot overflow. The channel test comes first and prevents a division by
  // zero.
  if (info.channels < 1 || info.samplerate < 1 || info.frames < 1 ||
      info.frames > INT64_MAX / info.channels / static_cast<int64_t>(sizeof(float))) {
    std::fprintf(stderr, "zelkor-spot: %s holds no usable audio\n", path);
    sf_close(file);
    return false;
  }
  std::vector<float> interleaved(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  // Counts frames, not single samples, and may return fewer than the header states; the steps
  // below use this number.
  const sf_count_t frames = sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  if (frames < 1) {
    std::fprintf(stderr, "zelkor-spot: cannot read the audio of %s\n", path);
    return false;
  }
  std::vector<float> mono(static_cast<size_t>(frames));
  for (sf_count_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    // Channels are averaged rather than summed, so a full-scale stereo signal stays within range:
    // 0.5 and 0.25 give 0.375.
    for (int ch = 0; ch < info.channels; ++ch) sum += interleaved[static_cast<size_t>(i * info.channels + ch)];
    mono[static_cast<size_t>(i)] = sum / static_cast<float>(info.channels);
  }

  std::vector<float> resampled;
  if (info.samplerate == kRate) {
    resampled.swap(mono);
  } else {
    const double ratio = static_cast<double>(kRate) / info.samplerate;
    // Rounded up with one slot to spare. 8000 frames at 8000 Hz have a ratio of 2 and get room for
    // 16001 samples.
    resampled.resize(static_cast<size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 1);
    SRC_DATA data = {};
    data.data_in = mono.data();
    data.input_frames = static_cast<long>(frames);
    data.data_out = resampled.data();
    data.output_frames = static_cast<long>(resampled.size());
    data.src_ratio = ratio;
    const int error = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1);
    if (error != 0) {
      std::fprintf(stderr, "zelkor-spot: cannot resample %s: %s\n", path, src_strerror(error));
      return false;
    }
    // The converter reports how many samples it made, and the unused room is dropped.
    resampled.resize(static_cast<size_t>(data.output_frames_gen));
  }
  samples->resize(resampled.size());
  // Scales the floats to the 16-bit range and clips those beyond it.
  src_float_to_short_array(resampled.data(), samples->data(), static_cast<int>(resampled.size()));
  std::printf("zelkor-spot: %s: %d Hz, %d channel(s), %.2f s -> %zu samples at %d Hz\n", path, info.samplerate,
              info.channels, static_cast<double>(frames) / info.samplerate, samples->size(), kRate);
  return true;
}

// The file time at which the engine's count of chunks, and so of token times, starts again after a
// detection reported during the current call.
double NextOrigin(int64_t frames_fed) {
  // Counts the chunks searched so far, the current one included. Frame 46 gives 1 and an origin of
  // 0.32 s; frame 78 gives 2 and 0.64 s. The result makes sense from frame 46 on, the earliest a
  // detection can arrive.
  const int64_t chunks = (frames_fed - kFirstChunkFrame) / kFramesPerChunk + 1;
  return static_cast<double>(chunks) * kSecondsPerChunk;
}

// Runs inside orvel_zelkor_process, so it must not feed or destroy the handle. The record is valid
// during the call alone, and what is needed from it is printed at once.
void OnDetection(void* user_data, DetectionRecord* record) {
  auto* spotting = static_cast<Spotting*>(user_data);
  const int64_t tokens = record->token_count;
  const double begin = spotting->origin + (tokens > 0 ? record->timestamps[0] : 0.0f);
  // The upper bound keeps the index within the first 100 timestamps. A count outside 1 to 100
  // leaves the end at the origin.
  const double end = spotting->origin + (tokens > 0 && tokens <= 100 ? record->timestamps[tokens - 1] : 0.0f);
  // The precision of 29 limits how much of the keyword is read, and the same width pads shorter
  // ones to line up the scores.
  std::printf("%8.2f s - %8.2f s  %-29.29s  score %.4f\n", begin, end, record->keyword, record->score);
  spotting->detections += 1;
  // Moved after printing, because the times of this detection still count from the old origin.
  spotting->origin = NextOrigin(spotting->frames_fed);
}

int Spot(const Options& options, const std::vector<int16_t>& samples) {
  ZelkorHandle* handle = orvel_zelkor_create(options.tokens, options.keywords);
  if (handle == nullptr) {
    std::fprintf(stderr, "zelkor-spot: the engine could not be created (see the messages above)\n");
    return kEngineUnavailable;
  }
  // Declared here so that it outlives the handle, which keeps its address as user_data until it is
  // destroyed below.
  Spotting spotting;
  int code = kOk;
  // A refusal sets the code instead of returning, so the handle is still destroyed at the end.
  if (options.has_threshold && orvel_zelkor_set_threshold(handle, options.threshold) != ORVEL_ZELKOR_OK) {
    std::fprintf(stderr, "zelkor-spot: the threshold %g was refused\n", options.threshold);
    code = kEngineError;
  }
  // Registered before the first frame, since a detection without a callback is dropped.
  if (code == kOk && orvel_zelkor_callbacks(handle, "zelkor", OnDetection, &spotting) != ORVEL_ZELKOR_OK) {
    std::fprintf(stderr, "zelkor-spot: the detection callback was refused\n");
    code = kEngineError;
  }
  int16_t frame[kFrame];
  // Ends at the first failure or when the samples run out; with no samples the engine is not
  // called.
  for (size_t start = 0; code == kOk && start < samples.size(); start += kFrame) {
    // 16100 samples make 101 frames, the last with 100 samples and 60 zeros.
    const size_t n = samples.size() - start < static_cast<size_t>(kFrame) ? samples.size() - start : kFrame;
    std::memcpy(frame, samples.data() + start, n * sizeof(int16_t));
    std::memset(frame + n, 0, (kFrame - n) * sizeof(int16_t));  // the last frame is padded with silence
    // Raised before the call, because OnDetection reads it during the call to work out the next
    // origin.
    spotting.frames_fed += 1;
    const int64_t status = orvel_zelkor_process(handle, frame, kFrame, kFrame);
    if (status != ORVEL_ZELKOR_OK) {
      std::fprintf(stderr, "zelkor-spot: processing stopped at %.2f s with status %lld\n",
                   static_cast<double>(start) / kRate, static_cast<long long>(status));
      code = kEngineError;
    }
  }
  orvel_zelkor_destroy(handle);
  // Printed after a failure as well. The duration counts whole frames, padding included, so 101
  // frames show as 1.01 s.
  std::printf("zelkor-spot: %lld frames (%.2f s), %d detection(s)\n", static_cast<long long>(spotting.frames_fed),
              static_cast<double>(spotting.frames_fed) * kFrame / kRate, spotting.detections);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseOptions(argc, argv, &options);
  if (parsed != 0) return parsed < 0 ? kOk : parsed;
  // Checked before the audio is decoded, so a wrong path is reported without waiting for the
  // conversion.
  if (!Readable("token table", options.tokens) || !Readable("keyword file", options.keywords)) return kFileError;
  std::vector<int16_t> samples;
  if (!ReadAudio(options.audio, &samples)) return kFileError;
  // Sized to the limit that zelkor_format_version hands to the formatter.
  char version[ORVEL_ZELKOR_TEXT_MAX];
  if (orvel_zelkor_get_version(version) == ORVEL_ZELKOR_OK) std::printf("zelkor-spot: library %s", version);
  return Spot(options, samples);
}
