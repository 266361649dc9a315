// zelkor-spot-sweep: spots the keywords of one keyword file in each audio file at several global
// thresholds, through the library's exported functions only, one fresh engine per file and threshold.
//
// A detection restarts the search and clears the encoder caches, so a run at one threshold does
// not tell what a run at another would have found after its first detection, and the record's score
// (the path's log-probability) is not the value compared with the threshold. Each threshold is
// therefore run on its own, from the lowest up. The threshold changes nothing before the first
// detection, and a check that passes a higher threshold passes a lower one: a file without any
// detection at one threshold has none at every higher threshold, which is reported without a run.
//
// The threshold -1 keeps each keyword's own (the keyword file's " #T" fields, else the default).
//
// With --stream GAP the files are one stream, as a host feeds clip after clip: at each threshold
// one engine hears every file in the order given, with GAP seconds of a faint noise floor after
// each, and a report counts for the file whose audio or following gap it comes in. Nothing is
// implied then, since what a file finds depends on the files before it.
//
// Output lines (tab-separated), for each file and threshold from the lowest:
//   detection FILE THRESHOLD KEYWORD SCORE SECONDS   (SECONDS: file time of the report)
//   run FILE THRESHOLD DETECTIONS ran|implied
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/eval/command_line.h"
#include "bench/eval/wav_samples.h"
#include "include/orvel_zelkor.h"

namespace {

const char kUsage[] =
    "usage: zelkor-spot-sweep --tokens FILE --keywords FILE --thresholds T1,T2,... [--stream GAP] AUDIO.wav...\n"
    "  thresholds in [0, 1], or -1 for each keyword's own; 16 kHz mono WAV files;\n"
    "  --stream GAP: the files are one stream with GAP seconds between them\n";

constexpr float kOwnThresholds = -1.0f;

struct Run {
  const char* path;
  float threshold;
  int64_t frames_fed = 0;
  int detections = 0;
};

void OnDetection(void* user_data, DetectionRecord* record) {
  auto* run = static_cast<Run*>(user_data);
  run->detections += 1;
  std::printf("detection\t%s\t%.4f\t%s\t%.6f\t%.2f\n", run->path, run->threshold, record->keyword, record->score,
              static_cast<double>(run->frames_fed) * 0.01);
}

// An engine reporting into *run (whose file and counts the caller moves along), or NULL.
ZelkorHandle* Engine(const char* tokens, const char* keywords, Run* run) {
  ZelkorHandle* handle = orvel_zelkor_create(tokens, keywords);
  if (handle == nullptr) return nullptr;
  const bool ok = (run->threshold == kOwnThresholds ||
                   orvel_zelkor_set_threshold(handle, run->threshold) == ORVEL_ZELKOR_OK) &&
                  orvel_zelkor_callbacks(handle, "zelkor", OnDetection, run) == ORVEL_ZELKOR_OK;
  if (!ok) orvel_zelkor_destroy(handle);
  return ok ? handle : nullptr;
}

bool Feed(ZelkorHandle* handle, const std::vector<int16_t>& samples, Run* run) {
  return FeedFrames(samples, [handle, run](const int16_t* frame) {
    run->frames_fed += 1;
    return orvel_zelkor_process(handle, frame, 160, 160) == ORVEL_ZELKOR_OK;
  });
}

// Detections of one run, or -1 when the engine failed.
int SpotOnce(const char* tokens, const char* keywords, const std::vector<int16_t>& samples, Run* run) {
  ZelkorHandle* handle = Engine(tokens, keywords, run);
  if (handle == nullptr) return -1;
  const bool ok = Feed(handle, samples, run);
  orvel_zelkor_destroy(handle);
  return ok ? run->detections : -1;
}

// A faint floor of a few steps (never digital silence, which a microphone does not give), the same
// in every run.
std::vector<int16_t> GapSamples(double seconds) {
  std::vector<int16_t> gap(static_cast<size_t>(seconds * 16000.0 / 160.0 + 0.5) * 160);
  uint32_t state = 20260303u;
  for (int16_t& x : gap) {
    state = state * 1664525u + 1013904223u;
    x = static_cast<int16_t>(static_cast<int32_t>(state >> 29) - 4);
  }
  return gap;
}

// Every file in one stream per threshold; false when the engine failed.
bool SpotStream(const char* tokens, const char* keywords, const std::vector<float>& thresholds,
                const std::vector<const char*>& files, const std::vector<std::vector<int16_t>>& audio, double gap) {
  const std::vector<int16_t> floor = GapSamples(gap);
  for (const float threshold : thresholds) {
    Run run;
    run.threshold = threshold;
    run.path = files.front();
    ZelkorHandle* handle = Engine(tokens, keywords, &run);
    if (handle == nullptr) return false;
    for (size_t i = 0; i < files.size(); ++i) {
      // A file's time counts from its own start; its gap belongs to it.
      run.path = files[i];
      run.frames_fed = 0;
      run.detections = 0;
      if (!Feed(handle, audio[i], &run) || !Feed(handle, floor, &run)) {
        orvel_zelkor_destroy(handle);
        return false;
      }
      std::printf("run\t%s\t%.4f\t%d\tran\n", files[i], threshold, run.detections);
    }
    orvel_zelkor_destroy(handle);
    std::fflush(stdout);
  }
  return true;
}

bool ParseThresholds(const std::string& text, std::vector<float>* out) {
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(item.c_str(), &end);
    if (item.empty() || errno != 0 || *end != '\0' || !((value >= 0.0f && value <= 1.0f) || value == kOwnThresholds)) {
      return false;
    }
    out->push_back(value);
    at = comma + 1;
  }
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  return !out->empty();
}

}  // namespace

int main(int argc, char** argv) {
  const char* tokens = nullptr;
  const char* keywords = nullptr;
  std::vector<float> thresholds;
  std::vector<const char*> files;
  double gap = -1.0;
  const int parsed = ParseCommandLine(argc, argv, kUsage, [&](const std::string& name, const char* value) {
    if (value == nullptr) return -1;
    if (name == "--tokens") {
      tokens = value;
    } else if (name == "--keywords") {
      keywords = value;
    } else if (name == "--stream") {
      char* end = nullptr;
      gap = std::strtod(value, &end);
      if (*end != '\0' || !(gap >= 0.0 && gap <= 60.0)) return -1;
    } else if (name != "--thresholds" || !ParseThresholds(value, &thresholds)) {
      return -1;
    }
    return 1;
  }, &files);
  if (parsed >= 0) return parsed;
  if (tokens == nullptr || keywords == nullptr || thresholds.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (gap >= 0.0) {
    std::vector<std::vector<int16_t>> audio(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      std::string error;
      if (!ReadWavSamples(files[i], &audio[i], &error)) {
        std::fprintf(stderr, "zelkor-spot-sweep: %s: %s\n", files[i], error.c_str());
        return 1;
      }
    }
    if (SpotStream(tokens, keywords, thresholds, files, audio, gap)) return 0;
    std::fprintf(stderr, "zelkor-spot-sweep: the engine failed in the stream\n");
    return 1;
  }
  int failed = 0;
  for (const char* path : files) {
    std::vector<int16_t> samples;
    std::string error;
    if (!ReadWavSamples(path, &samples, &error)) {
      std::fprintf(stderr, "zelkor-spot-sweep: %s: %s\n", path, error.c_str());
      failed += 1;
      continue;
    }
    bool none_below = false;
    for (const float threshold : thresholds) {
      if (none_below) {
        std::printf("run\t%s\t%.4f\t0\timplied\n", path, threshold);
        continue;
      }
      Run run;
      run.path = path;
      run.threshold = threshold;
      const int found = SpotOnce(tokens, keywords, samples, &run);
      if (found < 0) {
        std::fprintf(stderr, "zelkor-spot-sweep: %s: the engine failed at threshold %g\n", path, threshold);
        failed += 1;
        break;
      }
      std::printf("run\t%s\t%.4f\t%d\tran\n", path, threshold, found);
      none_below = found == 0;
    }
    std::fflush(stdout);
  }
  return failed == 0 ? 0 : 1;
}
