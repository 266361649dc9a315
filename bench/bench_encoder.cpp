// The encoder and the engine at work: one encoder call (a chunk, 320 ms of audio), the engine's
// real-time factor through the exports (ZELKOR_BENCH_AUDIO_SECONDS of audio), and, printed after the benchmarks, the time of each kernel
// family per chunk with its share. Arguments: the runtime's thread count, or the seconds of audio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_audio.h"
#include "bench_kernel_call.h"
#include "encoder/frame/kernel_registration.h"
#include "encoder/frame/kernel_signature.h"
#include "encoder/network/encoder_graph.h"
#include "engine/encoder_binding.h"
#include "engine/encoder_runner.h"
#include "engine/encoder_state_arena.h"
#include "include/orvel_zelkor.h"
#include "runtime/runtime_api.h"
#include "runtime/runtime_test_hooks.h"

namespace {

std::string Shipped(const char* path) { return std::string(ZELKOR_SOURCE_DIR) + "/" + path; }

// The arena, the encoder output and the two buffer lists of one encoder, as the engine binds them.
struct BoundEncoder {
  std::vector<uint64_t> arena = std::vector<uint64_t>((kEncoderStateArenaBytes + 7) / 8, 0);
  std::vector<float> out = std::vector<float>(kEncoderOutSlot.bytes / 4, 0.0f);
  EncoderBuffer inputs[kEncoderNumInputs];
  EncoderBuffer outputs[kEncoderNumOutputs];
  EncoderExecutor* executor = EncoderExecutorCreate();

  BoundEncoder() {
    auto* bytes = reinterpret_cast<uint8_t*>(arena.data());
    for (int k = 0; k < kEncoderNumInputs; ++k) {
      inputs[k] = {bytes + kEncoderInputSlots[k].offset, kEncoderInputSlots[k].bytes};
      outputs[k] = k == 0 ? EncoderBuffer{out.data(), kEncoderOutSlot.bytes} : inputs[k];
    }
    auto* x = reinterpret_cast<float*>(bytes + kArenaXOffset);
    for (int i = 0; i < kChunkRows * kChunkBins; ++i) x[i] = -2.0f + 0.001f * static_cast<float>(i % 997);
  }
  ~BoundEncoder() { EncoderExecutorDestroy(executor); }
  int Run() { return EncoderExecutorRun(executor, inputs, kEncoderNumInputs, outputs, kEncoderNumOutputs); }
};

void BM_EncoderCall(benchmark::State& state) {
  RuntimeTestSetThreadCount(static_cast<int>(state.range(0)));
  BoundEncoder encoder;
  if (encoder.executor == nullptr) {
    state.SkipWithError(TVMGetLastError());
    return;
  }
  for (auto _ : state) {
    if (encoder.Run() != 0) {
      state.SkipWithError("the encoder run failed");
      break;
    }
  }
  state.counters["chunks_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  RuntimeTestSetThreadCount(1);
}
BENCHMARK(BM_EncoderCall)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sends standard output to /dev/null while it lives.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      close(null);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
    }
  }

 private:
  int saved_;
};

// The whole engine through the exports on one thread; real_time_factor = processing time / audio time.
void BM_EngineRealTime(benchmark::State& state) {
  const int64_t seconds = state.range(0);
  const std::vector<int16_t> samples = BenchAudio(seconds);
  for (auto _ : state) {
    state.PauseTiming();
    ZelkorHandle* handle = nullptr;
    {
      QuietStdout quiet;  // the keyword table printed at creation
      handle = orvel_zelkor_create(Shipped("model/tokens.txt").c_str(), Shipped("model/keywords.txt").c_str());
    }
    state.ResumeTiming();
    for (size_t at = 0; handle != nullptr && at + 160 <= samples.size(); at += 160) {
      orvel_zelkor_process(handle, &samples[at], 160, 160);
    }
    state.PauseTiming();
    orvel_zelkor_destroy(handle);
    state.ResumeTiming();
    if (handle == nullptr) state.SkipWithError("the engine could not be created");
  }
  state.counters["audio_seconds"] = static_cast<double>(seconds);
  state.counters["real_time_factor"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(seconds),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// ZELKOR_BENCH_AUDIO_SECONDS sets the audio length (default 60; 3600 for an hour).
int64_t AudioSeconds() {
  const char* text = std::getenv("ZELKOR_BENCH_AUDIO_SECONDS");
  const long long seconds = text != nullptr ? std::atoll(text) : 0;
  return seconds > 0 ? seconds : 60;
}
BENCHMARK(BM_EngineRealTime)->Arg(AudioSeconds())->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The family of a kernel name: without the prefix and a trailing member number.
std::string Family(std::string name) {
  const std::string prefix = "tvmgen_default_fused_";
  if (name.rfind(prefix, 0) == 0) name = name.substr(prefix.size());
  const size_t cut = name.rfind('_');
  if (cut != std::string::npos && cut + 1 < name.size() &&
      name.find_first_not_of("0123456789", cut + 1) == std::string::npos) {
    name = name.substr(0, cut);
  }
  return name.size() > 48 ? name.substr(0, 45) + "..." : name;
}

// Every kernel node of the graph timed on its own, one thread, summed by family per chunk.
void PrintFamilyShares() {
  RuntimeTestSetThreadCount(1);
  const nlohmann::json graph = nlohmann::json::parse(encoder_graph_json);
  std::map<std::string, std::pair<int, double>> families;  // nodes, seconds per chunk
  double total = 0.0;
  constexpr int kRepeats = 20;
  for (const nlohmann::json& node : graph["nodes"]) {
    if (node["op"] != "tvm_op") continue;
    const std::string func = node["attrs"]["func_name"];
    if (func == "__nop") continue;
    BenchKernelCall call(func);
    if (call.entry == nullptr) continue;
    call.Run();
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < kRepeats; ++r) call.Run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRepeats;
    auto& entry = families[Family(func)];
    entry.first += 1;
    entry.second += seconds;
    total += seconds;
  }
  std::vector<std::pair<std::string, std::pair<int, double>>> rows(families.begin(), families.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
  std::printf("\nKernel families, one thread, zero-filled inputs: time per chunk and share\n");
  std::printf("%-50s %5s %10s %7s\n", "family", "nodes", "us/chunk", "share");
  for (const auto& [name, value] : rows) {
    std::printf("%-50s %5d %10.1f %6.1f%%\n", name.c_str(), value.first, value.second * 1e6, 100.0 * value.second / total);
  }
  std::printf("%-50s %5s %10.1f\n", "all kernel nodes", "", total * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintFamilyShares();
  return 0;
}
