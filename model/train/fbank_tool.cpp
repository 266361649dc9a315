// zelkor-fbank: the feature rows the library's streaming front end makes of an audio file, for
// training. Every 160-sample frame is handed to the front end exactly as the engine hands it, and
// each row the front end computes (one per frame, one frame late) is written out, not only the
// rows that reach a chunk.
//
//   zelkor-fbank INPUT OUTPUT     one file
//   zelkor-fbank --list LIST      one "INPUT<TAB>OUTPUT" pair per line, one process for many files
//
// INPUT is 16 kHz mono int16: WAV when it ends in ".wav", headerless little-endian otherwise; a
// trailing part of a frame is dropped, as a host feeding whole frames drops it. OUTPUT is float32
// rows of 80 values in the machine's byte order. One status line per input on standard output,
// "ok ROWS INPUT" or "error INPUT: REASON"; a bad input never stops the others. Exit status 0 when
// every input succeeded, 1 when any failed, 2 for a usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "frontend/feature_frontend.h"
#include "model/train/sample_file.h"

namespace {

// The engine's sample-count argument, which selects the streaming framing.
constexpr int64_t kEngineSampleCount = kFrontendFrameSamples;

struct FrontendDeleter {
  void operator()(FeatureFrontend* fe) const { FeatureFrontendDestroy(fe); }
};

bool ComputeRows(const std::vector<int16_t>& samples, std::vector<float>* rows, std::string* error) {
  const FrontendConfig config = {kChunkBins, 16000, kFrontendWindowSamples, kFrontendFrameSamples, kFrontendModelType};
  std::unique_ptr<FeatureFrontend, FrontendDeleter> frontend(FeatureFrontendCreate(&config));
  // Chunks land here and are not used: only the per-frame rows are wanted.
  std::vector<unsigned char> arena(kArenaXOffset + kArenaXBytes);
  if (frontend == nullptr) {
    *error = "cannot create the front end";
    return false;
  }
  rows->clear();
  const size_t frames = samples.size() / kFrontendFrameSamples;
  for (size_t i = 0; i < frames; ++i) {
    int64_t produced = 0;
    const int32_t status =
        FeatureFrontendAcceptFrame(frontend.get(), samples.data() + i * kFrontendFrameSamples, kFrontendFrameSamples,
                                   static_cast<int64_t>(i), arena.data(), &produced, kEngineSampleCount);
    if (status != 0) {
      *error = "the front end refused a frame";
      return false;
    }
    if (produced > 0) {
      rows->insert(rows->end(), frontend->mel, frontend->mel + kChunkBins);
    }
  }
  return true;
}

bool WriteRows(const std::string& path, const std::vector<float>& rows, std::string* error) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) {
    *error = std::string("cannot create ") + path + ": " + strerror(errno);
    return false;
  }
  const bool written = rows.empty() || fwrite(rows.data(), sizeof(float), rows.size(), file) == rows.size();
  const bool closed = fclose(file) == 0;
  if (!written || !closed) {
    *error = std::string("cannot write ") + path;
    remove(path.c_str());  // never leave a truncated row file that looks complete
    return false;
  }
  return true;
}

bool ConvertOne(const std::string& input, const std::string& output) {
  std::vector<int16_t> samples;
  std::vector<float> rows;
  std::string error;
  const bool ok =
      ReadSampleFile(input, &samples, &error) && ComputeRows(samples, &rows, &error) && WriteRows(output, rows, &error);
  if (ok) {
    printf("ok %zu %s\n", rows.size() / kChunkBins, input.c_str());
  } else {
    printf("error %s: %s\n", input.c_str(), error.c_str());
  }
  fflush(stdout);
  return ok;
}

// Each line of the list is "INPUT<TAB>OUTPUT"; blank lines are allowed, a malformed line is reported
// and skipped.
int ConvertList(const char* list_path) {
  std::ifstream list(list_path);
  if (!list) {
    fprintf(stderr, "zelkor-fbank: cannot open the list %s: %s\n", list_path, strerror(errno));
    return 1;
  }
  bool all_ok = true;
  std::string line;
  for (long line_number = 1; std::getline(list, line); ++line_number) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.empty()) {
      continue;
    }
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0 || tab + 1 == line.size() ||
        line.find('\t', tab + 1) != std::string::npos) {
      printf("error %s line %ld: expected INPUT<TAB>OUTPUT\n", list_path, line_number);
      all_ok = false;
      continue;
    }
    all_ok = ConvertOne(line.substr(0, tab), line.substr(tab + 1)) && all_ok;
  }
  return all_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--list") == 0) {
    return ConvertList(argv[2]);
  }
  if (argc == 3 && argv[1][0] != '-') {
    return ConvertOne(argv[1], argv[2]) ? 0 : 1;
  }
  fprintf(stderr, "usage: zelkor-fbank INPUT OUTPUT\n       zelkor-fbank --list LIST\n");
  return 2;
}
