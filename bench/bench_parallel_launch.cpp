// The fixed cost of one TVMBackendParallelLaunch, as the kernels call it (task count 0: one task per
// thread): with an empty task body, and with a small row split like a quantizer's. Arguments: the
// runtime's thread count. Counter: launches per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "runtime/runtime_api.h"
#include "runtime/runtime_test_hooks.h"

namespace {

int EmptyTask(int, TVMParallelGroupEnv*, void*) { return 0; }

// 16 rows of 120 values, the size of a small quantizer input.
struct Rows {
  static constexpr int kRows = 16;
  static constexpr int kWidth = 120;
  std::vector<float> in = std::vector<float>(kRows * kWidth);
  std::vector<float> out = std::vector<float>(kRows * kWidth);
};

// Task t of n takes rows t*c .. min(t*c+c, rows), c = ceil(rows/n), as the kernels split them.
int SmallTask(int t, TVMParallelGroupEnv* env, void* cdata) {
  auto* rows = static_cast<Rows*>(cdata);
  int chunk = (Rows::kRows + env->num_task - 1) / env->num_task;
  for (int r = t * chunk; r < std::min(t * chunk + chunk, Rows::kRows); ++r) {
    for (int k = 0; k < Rows::kWidth; ++k) {
      rows->out[r * Rows::kWidth + k] = rows->in[r * Rows::kWidth + k] * 0.5f + 1.0f;
    }
  }
  return 0;
}

void RunLaunches(benchmark::State& state, FTVMParallelLambda task, void* cdata) {
  RuntimeTestSetThreadCount(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (TVMBackendParallelLaunch(task, cdata, 0) != 0) {
      state.SkipWithError(TVMGetLastError());
      break;
    }
  }
  state.counters["launches"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
  RuntimeTestSetThreadCount(0);
}

void BM_EmptyLaunch(benchmark::State& state) { RunLaunches(state, EmptyTask, nullptr); }

void BM_SmallLaunch(benchmark::State& state) {
  Rows rows;
  for (size_t i = 0; i < rows.in.size(); ++i) rows.in[i] = static_cast<float>(i % 97) - 48.0f;
  RunLaunches(state, SmallTask, &rows);
  benchmark::DoNotOptimize(rows.out.data());
}

BENCHMARK(BM_EmptyLaunch)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_SmallLaunch)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
