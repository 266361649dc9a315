// One encoder-sized pass through the quantized linear layers, as the graph runs them: for each of
// the 53 dense kernels the range, scale and quantizer of its input (once for the two kernels that
// share one), then the product; each kernel called through its packed entry with its checks.
// Arguments: the runtime's thread count. Counters: integer operations (a multiply and an add per
// weight use) and quantized elements per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "bench_kernel_call.h"
#include "encoder/frame/kernel_registration.h"
#include "encoder/frame/kernel_signature.h"
#include "encoder/kernels/dense_tiles.h"
#include "runtime/runtime_api.h"
#include "runtime/runtime_test_hooks.h"

namespace {

constexpr char kQuantizer[] =
    "tvmgen_default_fused_divide_round_divide_subtract_clip_round_cast_cast_cast_add_clip_cast_resha_ad8b7549c042024d_";

std::string Member(const std::string& base, int k) { return k == 0 ? base : base + "_" + std::to_string(k); }

using Call = BenchKernelCall;

// The buffers and calls of one pass, in graph order: each input's range, scale and quantizer
// right before the kernel(s) it feeds.
class Pass {
 public:
  Pass() {
    for (int j = 0; j < zelkor::kDenseRowCount; ++j) {
      const zelkor::DenseRow& t = zelkor::kDenseRows[j];
      if (!SharesInput(j)) {
        const int q = t.quantizer;
        activations_.emplace_back(static_cast<size_t>(t.M) * t.K);
        std::vector<float>& x = activations_.back();
        for (size_t i = 0; i < x.size(); ++i) {
          x[i] = static_cast<float>((i * 7919 + j * 104729) % 2001) / 100.0f - 10.0f;
        }
        scalars_.emplace_back(3);  // maximum, minimum, scale
        float* s = scalars_.back().data();
        codes_.emplace_back(x.size());
        int16_t* codes = codes_.back().data();
        quantize_.emplace_back(Member("tvmgen_default_fused_max", q), std::vector<void*>{x.data(), &s[0]});
        quantize_.emplace_back(Member("tvmgen_default_fused_min", q), std::vector<void*>{x.data(), &s[1]});
        quantize_.emplace_back("tvmgen_default_fused_maximum_minimum_subtract_divide",
                               std::vector<void*>{&s[0], &s[1], &s[2]});
        quantize_.emplace_back(Member(kQuantizer, q), std::vector<void*>{x.data(), &s[2], &s[1], codes});
        elements_ += static_cast<int64_t>(x.size());
      }
      products_.emplace_back(static_cast<size_t>(t.M) * t.N);
      dense_.emplace_back(Member("tvmgen_default_fused_nn_contrib_dense_pack", j),
                          std::vector<void*>{codes_.back().data(), products_.back().data()});
      macs_ += int64_t{t.M} * t.K * t.N;
    }
  }

  bool Complete() const {
    for (const Call& c : quantize_) {
      if (c.entry == nullptr) return false;
    }
    for (const Call& c : dense_) {
      if (c.entry == nullptr) return false;
    }
    return quantize_.size() == 4 * 50 && dense_.size() == 53;
  }

  int Quantize() {
    int status = 0;
    for (Call& c : quantize_) status |= c.Run();
    return status;
  }
  int Dense() {
    int status = 0;
    for (Call& c : dense_) status |= c.Run();
    return status;
  }
  int Both() {
    int status = 0;
    size_t next = 0;
    for (int j = 0; j < zelkor::kDenseRowCount; ++j) {
      if (!SharesInput(j)) {
        for (int i = 0; i < 4; ++i) status |= quantize_[next++].Run();
      }
      status |= dense_[j].Run();
    }
    return status;
  }

  int64_t macs() const { return macs_; }
  int64_t elements() const { return elements_; }

 private:
  // The feed-forward projection of a stack input reads the codes of the attention projection
  // before it (the 80-to-272 kernel).
  static bool SharesInput(int j) {
    return j > 0 && zelkor::kDenseRows[j - 1].quantizer == zelkor::kDenseRows[j].quantizer &&
           zelkor::kDenseRows[j - 1].N == 272;
  }

  // Deques: a call's descriptors point into the call itself, so calls never move.
  std::deque<std::vector<float>> activations_;
  std::deque<std::vector<float>> scalars_;
  std::deque<std::vector<int16_t>> codes_;
  std::deque<std::vector<int32_t>> products_;
  std::deque<Call> quantize_;
  std::deque<Call> dense_;
  int64_t macs_ = 0;
  int64_t elements_ = 0;
};

template <int (Pass::*Run)()>
void RunPass(benchmark::State& state, bool count_ops, bool count_elements) {
  RuntimeTestSetThreadCount(static_cast<int>(state.range(0)));
  Pass pass;
  if (!pass.Complete()) {
    state.SkipWithError("a quantized kernel is not linked");
    return;
  }
  if ((pass.Quantize() | pass.Dense()) != 0) {
    state.SkipWithError(TVMGetLastError());
    return;
  }
  for (auto _ : state) {
    if ((pass.*Run)() != 0) {
      state.SkipWithError(TVMGetLastError());
      break;
    }
  }
  if (count_ops) {
    state.counters["ops"] = benchmark::Counter(2.0 * static_cast<double>(pass.macs()),
                                               benchmark::Counter::kIsIterationInvariantRate);
  }
  if (count_elements) {
    state.counters["quantized"] = benchmark::Counter(static_cast<double>(pass.elements()),
                                                     benchmark::Counter::kIsIterationInvariantRate);
  }
  RuntimeTestSetThreadCount(0);
}

void BM_EncoderQuantizedPass(benchmark::State& state) { RunPass<&Pass::Both>(state, true, true); }
void BM_DenseKernels(benchmark::State& state) { RunPass<&Pass::Dense>(state, true, false); }
void BM_Quantizers(benchmark::State& state) { RunPass<&Pass::Quantize>(state, false, true); }

BENCHMARK(BM_EncoderQuantizedPass)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK(BM_DenseKernels)->ArgName("threads")->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_Quantizers)->ArgName("threads")->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
