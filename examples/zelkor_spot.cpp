// Spots keywords in audio files through the library's exported functions. A file is read in blocks
// (any file libsndfile opens, mixed to mono and resampled to 16 kHz as it streams; or raw 16 kHz
// samples on standard input) and fed 160 samples at a time, so memory does not grow with its length.
#include <getopt.h>
#include <samplerate.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvel_zelkor.h"

// The model files' folder relative to the installed program's folder (the build says where).
#ifndef ZELKOR_DATA_FROM_BIN
#define ZELKOR_DATA_FROM_BIN "../share/orvel_zelkor"
#endif

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = ORVEL_ZELKOR_FRAME_SAMPLES;
// The engine searches a chunk on the 46th frame and every 32nd after it; each chunk searches 32
// feature rows (0.32 s) and reads 13 rows beyond them. After a detection the engine counts token
// times from the next chunk on. These facts turn the record's times into times from the file's start.
constexpr int64_t kFirstChunkFrame = 46;
constexpr int64_t kFramesPerChunk = 32;
constexpr double kSecondsPerChunk = 0.32;
// A feature row is made one frame after the frame it starts in.
constexpr int64_t kRowLag = 1;
// Blocks read from a file, in frames of the file.
constexpr int kReadBlock = 4096;
// Progress is shown for files longer than this, on a terminal.
constexpr double kProgressMinSeconds = 60.0;
constexpr int64_t kProgressEveryFrames = 500;

enum ExitCode { kOk = 0, kUsageError = 1, kFileError = 2, kEngineUnavailable = 3, kEngineError = 4 };

const char kUsageText[] =
    "usage: zelkor-spot [options] FILE...\n"
    "Spots the keywords of the keyword file in each FILE, with a fresh stream per file.\n"
    "FILE is any audio file libsndfile opens (WAV, FLAC, Ogg ...; any rate and channel count: it is\n"
    "mixed to mono and resampled to 16 kHz), or - for raw 16 kHz mono signed 16-bit little-endian\n"
    "samples on standard input, e.g. from a microphone:\n"
    "  arecord -f S16_LE -r 16000 -c 1 | zelkor-spot -\n"
    "At the end of each file up to 0.8 s of silence is fed, so that a keyword in the last samples\n"
    "is still searched and reported.\n"
    "\n"
    "  -t, --tokens FILE       token table (default %s)\n"
    "  -k, --keywords FILE     keyword file (default %s)\n"
    "  -T, --threshold VALUE   use VALUE in [0, 1] as every keyword's threshold\n"
    "  -r, --raw               print each detection record's fields as the library gave them\n"
    "  -q, --quiet             no progress line (shown on a terminal for files over a minute)\n"
    "  -h, --help              show this text\n"
    "\n"
    "Each detection prints its first and last token time in seconds from the start of the file,\n"
    "the keyword and the score; with several files each line starts with the file's name.\n"
    "\n"
    "Exit status: 0 every file spotted; 1 bad options; 2 a file could not be read (audio, token\n"
    "table or keyword file); 3 the engine could not be created from the token table and keyword\n"
    "file; 4 the engine refused a setting or stopped processing.\n";

struct Options {
  std::string tokens;
  std::string keywords;
  std::vector<const char*> inputs;
  bool has_threshold = false;
  float threshold = 0.0f;
  bool raw = false;
  bool quiet = false;
};

// The folder of this program, with a trailing slash; empty when it cannot be told.
std::string ProgramFolder() {
  std::vector<char> path(4096);
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return "";
  const std::string full(path.data(), static_cast<size_t>(n));
  const size_t slash = full.rfind('/');
  return slash == std::string::npos ? "" : full.substr(0, slash + 1);
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The model file a user does not name: the installed copy found from this program's folder, else
// model/ of the repository the program runs in.
std::string DefaultModelFile(const char* name) {
  const std::string installed = ProgramFolder() + ZELKOR_DATA_FROM_BIN + "/" + name;
  if (Exists(installed)) return installed;
  return std::string("model/") + name;
}

int Usage(const Options& options, const char* problem, FILE* to) {
  if (problem != nullptr) std::fprintf(stderr, "zelkor-spot: %s\n", problem);
  std::fprintf(to, kUsageText, options.tokens.c_str(), options.keywords.c_str());
  return kUsageError;
}

// 0 with the options filled, -1 after the help text, or an exit code.
int ParseOptions(int argc, char** argv, Options* options) {
  options->tokens = DefaultModelFile("tokens.txt");
  options->keywords = DefaultModelFile("keywords.txt");
  static const option kLong[] = {{"tokens", required_argument, nullptr, 't'},
                                 {"keywords", required_argument, nullptr, 'k'},
                                 {"threshold", required_argument, nullptr, 'T'},
                                 {"raw", no_argument, nullptr, 'r'},
                                 {"quiet", no_argument, nullptr, 'q'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "t:k:T:rqh", kLong, nullptr)) != -1) {
    switch (c) {
      case 't': options->tokens = optarg; break;
      case 'k': options->keywords = optarg; break;
      case 'T': {
        char* end = nullptr;
        errno = 0;
        const float value = std::strtof(optarg, &end);
        if (errno != 0 || end == optarg || *end != '\0' || !(value >= 0.0f && value <= 1.0f)) {
          return Usage(*options, "the threshold must be a number from 0 to 1", stderr);
        }
        options->has_threshold = true;
        options->threshold = value;
        break;
      }
      case 'r': options->raw = true; break;
      case 'q': options->quiet = true; break;
      case 'h': Usage(*options, nullptr, stdout); return -1;
      default: return Usage(*options, nullptr, stderr);
    }
  }
  if (optind >= argc) return Usage(*options, "give at least one audio file (or - for standard input)", stderr);
  int stdin_inputs = 0;
  for (int i = optind; i < argc; ++i) {
    options->inputs.push_back(argv[i]);
    if (std::strcmp(argv[i], "-") == 0) stdin_inputs += 1;
  }
  if (stdin_inputs > 1) return Usage(*options, "standard input (-) can be given once", stderr);
  return 0;
}

// What the host can tell about a model file: NULL when it looks usable, else why not.
const char* ModelFileProblem(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::strerror(errno);
  bool has_text = false;
  for (int c; !has_text && (c = std::fgetc(file)) != EOF;) has_text = c != ' ' && c != '\t' && c != '\r' && c != '\n';
  std::fclose(file);
  return has_text ? nullptr : "it is empty (no line with text)";
}

// 16 kHz mono int16 samples, block by block.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Up to `capacity` samples into `out`: the count, 0 at the end, -1 after a message on an error.
  virtual long Read(int16_t* out, long capacity) = 0;
  // The length in seconds, or a negative value when it is not known.
  virtual double Seconds() const { return -1.0; }
  // One line about the input and what it became, for the summary.
  virtual void Describe(const char* name, long long samples) const = 0;
};

// Raw little-endian samples from standard input.
class RawInput : public AudioSource {
 public:
  long Read(int16_t* out, long capacity) override {
    bytes_.resize(static_cast<size_t>(capacity) * 2);
    const size_t got = std::fread(bytes_.data() + held_, 1, bytes_.size() - held_, stdin);
    if (std::ferror(stdin)) {
      std::fprintf(stderr, "zelkor-spot: cannot read standard input: %s\n", std::strerror(errno));
      return -1;
    }
    const size_t bytes = held_ + got;
    const long samples = static_cast<long>(bytes / 2);
    for (long i = 0; i < samples; ++i) {
      const unsigned lo = bytes_[static_cast<size_t>(2 * i)];
      const unsigned hi = bytes_[static_cast<size_t>(2 * i + 1)];
      out[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    }
    // An odd byte waits for its partner (a lone last byte is dropped).
    held_ = bytes % 2;
    if (held_ != 0) bytes_[0] = bytes_[bytes - 1];
    if (samples == 0 && got == 0) return 0;
    return samples;
  }
  void Describe(const char* name, long long samples) const override {
    std::printf("zelkor-spot: %s: raw 16 kHz mono, %.2f s\n", name, static_cast<double>(samples) / kRate);
  }

 private:
  std::vector<unsigned char> bytes_;
  size_t held_ = 0;
};

// Any file libsndfile opens: mixed to mono, resampled to 16 kHz with libsamplerate's streaming
// interface when its rate differs.
class SoundFile : public AudioSource {
 public:
  // Null after a message when the file cannot be opened or holds no audio.
  static std::unique_ptr<SoundFile> Open(const char* path) {
    std::unique_ptr<SoundFile> f(new SoundFile);
    f->file_ = sf_open(path, SFM_READ, &f->info_);
    if (f->file_ == nullptr) {
      std::fprintf(stderr, "zelkor-spot: cannot open audio file %s: %s\n", path, sf_strerror(nullptr));
      return nullptr;
    }
    if (f->info_.channels < 1 || f->info_.samplerate < 1 || f->info_.frames < 1) {
      std::fprintf(stderr, "zelkor-spot: %s holds no usable audio\n", path);
      return nullptr;
    }
    if (f->info_.samplerate != kRate) {
      int error = 0;
      f->resampler_ = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
      if (f->resampler_ == nullptr) {
        std::fprintf(stderr, "zelkor-spot: cannot resample %s: %s\n", path, src_strerror(error));
        return nullptr;
      }
    }
    f->path_ = path;
    f->interleaved_.resize(static_cast<size_t>(kReadBlock) * static_cast<size_t>(f->info_.channels));
    f->mono_.resize(kReadBlock);
    return f;
  }
  ~SoundFile() override {
    if (resampler_ != nullptr) src_delete(resampler_);
    if (file_ != nullptr) sf_close(file_);
  }

  long Read(int16_t* out, long capacity) override {
    out_.resize(static_cast<size_t>(capacity));
    long made = 0;
    // A resampler may take input and give nothing yet: read on until it gives or the input is done.
    while (made == 0) {
      if (pending_ == 0 && !ended_ && !FillMono()) return -1;
      if (resampler_ == nullptr) {
        made = pending_ < capacity ? pending_ : capacity;
        std::memcpy(out_.data(), mono_.data() + (mono_.size() - static_cast<size_t>(pending_)),
                    static_cast<size_t>(made) * sizeof(float));
        pending_ -= made;
      } else {
        SRC_DATA data = {};
        data.data_in = mono_.data() + (mono_.size() - static_cast<size_t>(pending_));
        data.input_frames = pending_;
        data.data_out = out_.data();
        data.output_frames = capacity;
        data.src_ratio = static_cast<double>(kRate) / info_.samplerate;
        data.end_of_input = ended_ ? 1 : 0;
        const int error = src_process(resampler_, &data);
        if (error != 0) {
          std::fprintf(stderr, "zelkor-spot: cannot resample %s: %s\n", path_, src_strerror(error));
          return -1;
        }
        pending_ -= data.input_frames_used;
        made = data.output_frames_gen;
      }
      if (made == 0 && ended_ && pending_ == 0) break;
    }
    src_float_to_short_array(out_.data(), out, static_cast<int>(made));
    return made;
  }
  double Seconds() const override { return static_cast<double>(info_.frames) / info_.samplerate; }
  void Describe(const char* name, long long samples) const override {
    std::printf("zelkor-spot: %s: %d Hz, %d channel(s), %.2f s -> %lld samples at %d Hz\n", name, info_.samplerate,
                info_.channels, static_cast<double>(frames_read_) / info_.samplerate, samples, kRate);
  }

 private:
  SoundFile() = default;

  // The next block of the file as mono samples at the end of mono_; false after a message.
  bool FillMono() {
    const int channels = info_.channels;
    const sf_count_t frames = sf_readf_float(file_, interleaved_.data(), kReadBlock);
    if (frames < 0 || sf_error(file_) != SF_ERR_NO_ERROR) {
      std::fprintf(stderr, "zelkor-spot: cannot read the audio of %s: %s\n", path_, sf_strerror(file_));
      return false;
    }
    if (frames < kReadBlock) ended_ = true;
    mono_.resize(static_cast<size_t>(frames));
    for (sf_count_t i = 0; i < frames; ++i) {
      float sum = 0.0f;
      for (int ch = 0; ch < channels; ++ch) sum += interleaved_[static_cast<size_t>(i * channels + ch)];
      mono_[static_cast<size_t>(i)] = sum / static_cast<float>(channels);
    }
    pending_ = static_cast<long>(frames);
    frames_read_ += frames;
    return true;
  }

  SF_INFO info_ = {};
  SNDFILE* file_ = nullptr;
  SRC_STATE* resampler_ = nullptr;
  const char* path_ = "";
  std::vector<float> interleaved_;
  std::vector<float> mono_;  // the block's mono samples; the last pending_ are not used yet
  std::vector<float> out_;
  long pending_ = 0;
  bool ended_ = false;
  long long frames_read_ = 0;
};

// Frames to feed in all so that the chunk searching the row of the last input frame has run, and
// one chunk after it, whose blanks let a keyword at the very end be decided.
int64_t FramesToFlush(int64_t input_frames) {
  const int64_t last_row = input_frames > kRowLag ? input_frames - kRowLag : 0;
  const int64_t chunk = last_row / kFramesPerChunk;  // searches rows 32 chunk to 32 chunk + 31
  return kFirstChunkFrame + (chunk + 1) * kFramesPerChunk;
}

// The file time at which the engine's count of chunks, and so of token times, starts again after a
// detection reported during the frame numbered `frames_fed`.
double NextOrigin(int64_t frames_fed) {
  // Counts the chunks searched so far, the current one included. Frame 46 gives 1 and an origin of
  // 0.32 s; frame 78 gives 2 and 0.64 s. The result makes sense from frame 46 on, the earliest a
  // detection can arrive.
  const int64_t chunks = (frames_fed - kFirstChunkFrame) / kFramesPerChunk + 1;
  return static_cast<double>(chunks) * kSecondsPerChunk;
}

struct Spotting {
  const Options* options = nullptr;
  const char* prefix = "";    // "NAME: " with several files
  int64_t frames_fed = 0;     // calls made, the one in progress included
  double origin = 0.0;        // file time the engine's token times count from
  int detections = 0;
  bool progress = false;      // a progress line is on the terminal
};

void ClearProgress(Spotting* spotting) {
  if (!spotting->progress) return;
  std::fputs("\r\033[K", stderr);
  spotting->progress = false;
}

void PrintRaw(const Spotting& spotting, const DetectionRecord& record) {
  const int64_t n = record.token_count;
  std::printf("%sdetected %d begin_time %lld end_time %lld score %.4f keyword %.29s token_count %lld timestamps",
              spotting.prefix, record.detected, static_cast<long long>(record.begin_time),
              static_cast<long long>(record.end_time), record.score, record.keyword, static_cast<long long>(n));
  for (int64_t i = 0; i < n && i < 100; ++i) std::printf(" %.2f", record.timestamps[i]);
  std::printf("\n");
}

void OnDetection(void* user_data, DetectionRecord* record) {
  auto* spotting = static_cast<Spotting*>(user_data);
  ClearProgress(spotting);
  std::fflush(stderr);
  if (spotting->options->raw) {
    PrintRaw(*spotting, *record);
  } else {
    const int64_t tokens = record->token_count;
    const bool timed = tokens > 0 && tokens <= 100;
    const double begin = spotting->origin + (timed ? record->timestamps[0] : 0.0f);
    const double end = spotting->origin + (timed ? record->timestamps[tokens - 1] : 0.0f);
    std::printf("%s%8.2f s - %8.2f s  %-29.29s  score %.4f\n", spotting->prefix, begin, end, record->keyword,
                record->score);
  }
  std::fflush(stdout);
  spotting->detections += 1;
  spotting->origin = NextOrigin(spotting->frames_fed);
}

// Says in English what is wrong with the model files when the engine could not be created.
int CreationFailed(const Options& options) {
  bool told = false;
  for (const auto& file : {std::make_pair("token table", &options.tokens),
                           std::make_pair("keyword file", &options.keywords)}) {
    if (const char* problem = ModelFileProblem(*file.second)) {
      std::fprintf(stderr, "zelkor-spot: the %s %s cannot be used: %s\n", file.first, file.second->c_str(), problem);
      told = true;
    }
  }
  if (!told) {
    std::fprintf(stderr,
                 "zelkor-spot: the engine could not be created from the token table %s and the keyword file %s; "
                 "when the library's warnings above refuse every line of the keyword file, it holds no valid "
                 "keyword line (README.md, \"The library's messages\", gives them in English)\n",
                 options.tokens.c_str(), options.keywords.c_str());
  }
  return kEngineUnavailable;
}

// Feeds one frame; false after a message when the engine stops.
bool Feed(ZelkorHandle* handle, Spotting* spotting, const int16_t* frame) {
  spotting->frames_fed += 1;
  const int64_t status = orvel_zelkor_process(handle, frame, kFrame, kFrame);
  if (status == ORVEL_ZELKOR_OK) return true;
  ClearProgress(spotting);
  std::fprintf(stderr, "zelkor-spot: processing stopped at %.2f s with status %lld\n",
               static_cast<double>(spotting->frames_fed - 1) * kFrame / kRate, static_cast<long long>(status));
  return false;
}

void ShowProgress(Spotting* spotting, double total) {
  std::fprintf(stderr, "\r\033[K%s%.0f s of %.0f s, %d detection(s)", spotting->prefix,
               static_cast<double>(spotting->frames_fed) * kFrame / kRate, total, spotting->detections);
  spotting->progress = true;
}

// Spots one input with a fresh engine; an exit code.
int Spot(const Options& options, const char* name, AudioSource* source, const char* prefix) {
  ZelkorHandle* handle = orvel_zelkor_create(options.tokens.c_str(), options.keywords.c_str());
  if (handle == nullptr) return CreationFailed(options);
  Spotting spotting;
  spotting.options = &options;
  spotting.prefix = prefix;
  int code = kOk;
  if (options.has_threshold && orvel_zelkor_set_threshold(handle, options.threshold) != ORVEL_ZELKOR_OK) {
    std::fprintf(stderr, "zelkor-spot: the threshold %g was refused\n", options.threshold);
    code = kEngineError;
  }
  if (code == kOk && orvel_zelkor_callbacks(handle, "zelkor", OnDetection, &spotting) != ORVEL_ZELKOR_OK) {
    std::fprintf(stderr, "zelkor-spot: the detection callback was refused\n");
    code = kEngineError;
  }
  const double total = source->Seconds();
  const bool show_progress = !options.quiet && total > kProgressMinSeconds && isatty(STDERR_FILENO) == 1;

  int16_t frame[kFrame];
  int16_t block[kReadBlock];
  long held = 0;  // samples of the frame being filled
  long long samples = 0;
  for (long got; code == kOk && (got = source->Read(block, kReadBlock)) != 0;) {
    if (got < 0) {
      code = kFileError;
      break;
    }
    samples += got;
    for (long i = 0; i < got && code == kOk;) {
      const long take = got - i < kFrame - held ? got - i : kFrame - held;
      std::memcpy(frame + held, block + i, static_cast<size_t>(take) * sizeof(int16_t));
      held += take;
      i += take;
      if (held < kFrame) break;
      held = 0;
      if (!Feed(handle, &spotting, frame)) code = kEngineError;
      if (show_progress && spotting.frames_fed % kProgressEveryFrames == 0) ShowProgress(&spotting, total);
    }
  }
  const int64_t input_frames = spotting.frames_fed + (held > 0 ? 1 : 0);
  // The last frame is padded with silence, then silence completes the pending chunk and the next.
  if (code == kOk) {
    std::memset(frame + held, 0, static_cast<size_t>(kFrame - held) * sizeof(int16_t));
    const int64_t all = FramesToFlush(input_frames);
    if (held > 0 && !Feed(handle, &spotting, frame)) code = kEngineError;
    std::memset(frame, 0, sizeof(frame));
    while (code == kOk && spotting.frames_fed < all) {
      if (!Feed(handle, &spotting, frame)) code = kEngineError;
    }
  }
  ClearProgress(&spotting);
  orvel_zelkor_destroy(handle);
  source->Describe(name, samples);
  std::printf("zelkor-spot: %s%lld frames (%.2f s), %d detection(s)\n", prefix, static_cast<long long>(input_frames),
              static_cast<double>(input_frames) * kFrame / kRate, spotting.detections);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseOptions(argc, argv, &options);
  if (parsed != 0) return parsed < 0 ? kOk : parsed;
  for (const auto& file : {std::make_pair("token table", &options.tokens),
                           std::make_pair("keyword file", &options.keywords)}) {
    FILE* f = std::fopen(file.second->c_str(), "rb");
    if (f == nullptr) {
      std::fprintf(stderr, "zelkor-spot: cannot read %s %s: %s\n", file.first, file.second->c_str(),
                   std::strerror(errno));
      return kFileError;
    }
    std::fclose(f);
  }
  char version[ORVEL_ZELKOR_TEXT_MAX];
  if (orvel_zelkor_get_version(version) == ORVEL_ZELKOR_OK) std::printf("zelkor-spot: library %s", version);

  const bool several = options.inputs.size() > 1;
  int code = kOk;
  for (const char* input : options.inputs) {
    const bool is_stdin = std::strcmp(input, "-") == 0;
    const char* name = is_stdin ? "standard input" : input;
    const std::string prefix = several ? std::string(name) + ": " : "";
    std::unique_ptr<AudioSource> source;
    if (is_stdin) {
      source.reset(new RawInput);
    } else {
      source = SoundFile::Open(input);
    }
    const int result = source == nullptr ? kFileError : Spot(options, name, source.get(), prefix.c_str());
    if (result == kEngineUnavailable) return result;  // the same files would fail for every input
    if (result > code) code = result;
  }
  return code;
}
