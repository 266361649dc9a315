// zelkor-greedy: the greedy token sequence of each audio file through the engine's own front end,
// encoder, prediction and joint networks, for the phoneme error rate. The engine runs as a host
// would run it, with the chunk search replaced by greedy decoding: at each encoder frame the joint
// network on the frame and the prediction network's output for the last two tokens (-1 and 0 before
// the first), the argmax taken, a token other than the blank-like 0 and 2 emitted (at most one per
// frame) and made the newest context token.
//
// The greedy count of frames since the last token is handed to the engine where the beam search
// leaves its best path's count, so the engine's reset after 1.5 s without a token acts as it does
// in spotting (--no-blank-reset keeps the encoder from ever being reset).
//
// Prints "greedy<TAB>FILE<TAB>ids..." per file (the library's own messages go to standard output too).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/eval/command_line.h"
#include "bench/eval/wav_samples.h"
#include "engine/zelkor_engine.h"
#include "engine/zelkor_handle.h"
#include "include/orvel_zelkor.h"
#include "ops/joint_network.h"
#include "ops/prediction_network.h"
#include "search/transducer.h"

namespace {

constexpr int32_t kDim = kEncoderFrameDim;
constexpr int32_t kDecoderTableRows = 197;

const char kUsage[] =
    "usage: zelkor-greedy [--tokens FILE] [--keywords FILE] [--no-blank-reset] AUDIO.wav...\n"
    "  16 kHz mono WAV files; prints greedy<TAB>FILE<TAB>token ids for each\n";

struct Greedy {
  bool blank_reset = true;
  int64_t context[2] = {-1, 0};
  float decoder_out[kDim] = {};
  int32_t frames_since_token = 0;
  std::vector<int64_t> tokens;
};
Greedy g_greedy;

bool IsBlankLike(const ZelkorTransducer* t, int64_t token) { return token == 0 || token == t->extra_blank_id; }

void UpdatePrediction(const ZelkorTransducer* t) {
  const TransducerWeights* w = t->weights;
  std::memset(g_greedy.decoder_out, 0, sizeof(g_greedy.decoder_out));
  decoder_merge_layers(g_greedy.context, "int64", 1, t->context_size, 1, t->context_size, kDim,
                       w->decoder_embedding_weight, kDecoderTableRows, kDim, w->decoder_conv_weight,
                       w->decoder_projection_weight, w->decoder_projection_bias, g_greedy.decoder_out, 1, kDim);
}

// The first largest logit; a NaN never wins.
int64_t ArgMax(const float* logits, int32_t n) {
  int64_t best = 0;
  for (int32_t v = 1; v < n; ++v) {
    if (logits[v] > logits[best] || std::isnan(logits[best])) best = v;
  }
  return best;
}

// Stands in for the beam search after every encoder run.
int64_t GreedyChunk(ZelkorTransducer* t, const float* encoder_out) {
  const TransducerWeights* w = t->weights;
  std::vector<float> logits(static_cast<size_t>(t->vocab_size));
  int64_t status = 0;
  for (int32_t frame = 0; frame < t->chunk_frames; ++frame) {
    status = joiner(encoder_out + static_cast<size_t>(frame) * kDim, 1, kDim, g_greedy.decoder_out, 1, kDim,
                    logits.data(), 1, t->vocab_size, w->joiner_output_weight, t->vocab_size, kDim,
                    w->joiner_output_bias, t->vocab_size, 1.0f, 1.0f, 1);
    const int64_t token = ArgMax(logits.data(), t->vocab_size);
    if (IsBlankLike(t, token)) {
      g_greedy.frames_since_token += 1;
      continue;
    }
    g_greedy.tokens.push_back(token);
    g_greedy.frames_since_token = 0;
    g_greedy.context[0] = g_greedy.context[1];
    g_greedy.context[1] = token;
    UpdatePrediction(t);
  }
  if (g_greedy.blank_reset) t->stream_results->results[0].num_trailing_blanks = g_greedy.frames_since_token;
  return status;
}

// One file through a fresh engine; false with a message when it cannot be read or run.
bool Decode(const char* tokens, const char* keywords, const char* path) {
  std::vector<int16_t> samples;
  std::string error;
  if (!ReadWavSamples(path, &samples, &error)) {
    std::fprintf(stderr, "zelkor-greedy: %s: %s\n", path, error.c_str());
    return false;
  }
  ZelkorHandle* handle = orvel_zelkor_create(tokens, keywords);
  if (handle == nullptr) {
    std::fprintf(stderr, "zelkor-greedy: the engine could not be created\n");
    return false;
  }
  const bool blank_reset = g_greedy.blank_reset;
  g_greedy = Greedy();
  g_greedy.blank_reset = blank_reset;
  // The prediction network's output for the start context, before any token.
  UpdatePrediction(handle->engine->transducer);
  const bool ok = FeedFrames(samples, [handle](const int16_t* frame) {
    return orvel_zelkor_process(handle, frame, 160, 160) == ORVEL_ZELKOR_OK;
  });
  orvel_zelkor_destroy(handle);
  if (!ok) {
    std::fprintf(stderr, "zelkor-greedy: %s: the engine stopped with an error\n", path);
    return false;
  }
  std::printf("greedy\t%s\t", path);
  for (size_t i = 0; i < g_greedy.tokens.size(); ++i) {
    std::printf(i == 0 ? "%lld" : " %lld", static_cast<long long>(g_greedy.tokens[i]));
  }
  std::printf("\n");
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tokens = "model/tokens.txt";
  const char* keywords = "model/keywords.txt";
  std::vector<const char*> files;
  const int parsed = ParseCommandLine(argc, argv, kUsage, [&](const std::string& name, const char* value) {
    if (name == "--no-blank-reset") {
      g_greedy.blank_reset = false;
      return 0;
    }
    if ((name != "--tokens" && name != "--keywords") || value == nullptr) return -1;
    (name == "--tokens" ? tokens : keywords) = value;
    return 1;
  }, &files);
  if (parsed >= 0) return parsed;
  EngineSetChunkSearch(GreedyChunk);
  int failed = 0;
  for (const char* path : files) failed += Decode(tokens, keywords, path) ? 0 : 1;
  return failed == 0 ? 0 : 1;
}
