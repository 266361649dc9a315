#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "encoder_stand_in.h"
#include "engine/encoder_description.h"
#include "engine/encoder_runner.h"
#include "engine/encoder_state_arena.h"
#include "engine/uncalled_operations.h"
#include "encoder/network/encoder_graph.h"

namespace {

// One row per tensor index. The byte count holds for the input and the output of that index,
// except for output 0, which the size test handles apart.
struct ExpectedTensor {
  const char* input;
  const char* output;
  int64_t bytes;
};

// The encoder's tensors as the engine knows them.
const ExpectedTensor kExpected[21] = {
    {"x", "encoder_out", 14400},  // output 0 is 5120 bytes
    {"cached_key_0", "new_cached_key_0", 65536},
    {"cached_nonlin_attn_0", "new_cached_nonlin_attn_0", 30720},
    {"cached_val1_0", "new_cached_val1_0", 24576},
    {"cached_val2_0", "new_cached_val2_0", 24576},
    {"cached_conv1_0", "new_cached_conv1_0", 4800},
    {"cached_conv2_0", "new_cached_conv2_0", 4800},
    {"cached_key_1", "new_cached_key_1", 32768},
    {"cached_nonlin_attn_1", "new_cached_nonlin_attn_1", 15360},
    {"cached_val1_1", "new_cached_val1_1", 12288},
    {"cached_val2_1", "new_cached_val2_1", 12288},
    {"cached_conv1_1", "new_cached_conv1_1", 4800},
    {"cached_conv2_1", "new_cached_conv2_1", 4800},
    {"cached_key_2", "new_cached_key_2", 16384},
    {"cached_nonlin_attn_2", "new_cached_nonlin_attn_2", 7680},
    {"cached_val1_2", "new_cached_val1_2", 6144},
    {"cached_val2_2", "new_cached_val2_2", 6144},
    {"cached_conv1_2", "new_cached_conv1_2", 2240},
    {"cached_conv2_2", "new_cached_conv2_2", 2240},
    {"embed_states", "new_embed_states", 29184},
    {"processed_lens", "new_processed_lens", 8},
};

TEST(EncoderDescription, AnswersFromTheFixedTables) {
  EXPECT_EQ(EncoderNumInputs(), 21);
  EXPECT_EQ(EncoderNumOutputs(), 21);
  for (int32_t k = 0; k < 21; ++k) {
    SCOPED_TRACE(k);
    EXPECT_STREQ(EncoderInputName(k), kExpected[k].input);
    EXPECT_STREQ(EncoderOutputName(k), kExpected[k].output);
    EXPECT_EQ(EncoderInputSize(k), kExpected[k].bytes);
    // Output 0 is 1280 floats of 4 bytes, while x at the same index is 45 * 80 floats, or 14400
    // bytes. The other outputs replace their input in place, so their sizes have to match.
    EXPECT_EQ(EncoderOutputSize(k), k == 0 ? 5120 : kExpected[k].bytes);
  }
}

// 21 is the first index past the end and -1 the last one before the start. The two extreme values
// catch a bounds check that does arithmetic on the index before comparing it.
TEST(EncoderDescription, IndicesOutsideTheTablesAnswerNothing) {
  for (int32_t index : {21, 22, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(EncoderInputName(index), nullptr);
    EXPECT_EQ(EncoderOutputName(index), nullptr);
    EXPECT_EQ(EncoderInputSize(index), 0);
    EXPECT_EQ(EncoderOutputSize(index), 0);
  }
  EXPECT_EQ(EncoderDescriptionReserved(), nullptr);
}

// The names are compared as pointers, not as text, so a twin has to hand back the very string its
// counterpart returns. Indices -1 and 21 carry the comparison over to the null and zero answers.
TEST(EncoderDescription, TwinsForward) {
  EXPECT_EQ(encoder_num_inputs(), EncoderNumInputs());
  EXPECT_EQ(encoder_num_outputs(), EncoderNumOutputs());
  for (int32_t k : {-1, 0, 7, 20, 21}) {
    EXPECT_EQ(encoder_input_name(k), EncoderInputName(k));
    EXPECT_EQ(encoder_output_name(k), EncoderOutputName(k));
    EXPECT_EQ(encoder_input_size(k), EncoderInputSize(k));
    EXPECT_EQ(encoder_output_size(k), EncoderOutputSize(k));
  }
}

// The engine's side of a run: the arena and encoder_out buffer, bound as the engine binds them
// (each new_ output on its input's place).
class BoundArena {
 public:
  // The storage is made of 64-bit words, rounded up to cover the arena, so that the int64 in slot
  // 20 and the floats are aligned when read through casts. The output starts at -5, a value 2 * x
  // cannot give here because x is filled from 0 upwards.
  BoundArena() : words_((kEncoderStateArenaBytes + 7) / 8, 0), encoder_out_(1280, -5.0f) {
    for (int k = 0; k < kEncoderNumInputs; ++k) {
      inputs[k] = {Bytes() + kEncoderInputSlots[k].offset, kEncoderInputSlots[k].bytes};
      // Sharing the place is what carries state from one run to the next: the values written as
      // new_ outputs are the next run's inputs, without any copy by the caller.
      outputs[k] = inputs[k];
    }
    // encoder_out gets a buffer of its own, replacing the alias set in the loop, so x stays intact
    // through a run.
    outputs[0] = {encoder_out_.data(), 5120};
    // Stops before slot 20, which holds an int64 and not floats.
    for (int k = 0; k < kEncoderNumInputs - 1; ++k) {
      float* t = Floats(k);
      // The k * 1000 term tells tensors apart and i % 97 tells places within one apart: tensor 3
      // at i = 100 holds (3000 + 3) * 0.25 = 750.75. Multiples of 0.25 of this size are exact in a
      // float, so adding 1 or doubling them can be checked with plain equality.
      for (int64_t i = 0; i < kEncoderInputSlots[k].bytes / 4; ++i) t[i] = static_cast<float>(k * 1000 + i % 97) * 0.25f;
    }
    // A start other than zero shows that the count is carried on and not restarted: one good run
    // gives 41, two give 42.
    Lens() = 40;
  }
  BoundArena(const BoundArena&) = delete;  // the entries point into this object's own storage
  BoundArena& operator=(const BoundArena&) = delete;
  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(words_.data()); }
  float* Floats(int k) { return reinterpret_cast<float*>(Bytes() + kEncoderInputSlots[k].offset); }
  int64_t& Lens() { return *reinterpret_cast<int64_t*>(Bytes() + kEncoderInputSlots[20].offset); }
  const std::vector<float>& EncoderOut() const { return encoder_out_; }
  // Everything the engine owns, to compare before and after a run.
  std::vector<uint8_t> Snapshot() {
    // The arena's bytes come first and the 5120 bytes of encoder_out after them, so a single
    // comparison covers both places a run can write to.
    std::vector<uint8_t> s(Bytes(), Bytes() + kEncoderStateArenaBytes);
    const auto* out = reinterpret_cast<const uint8_t*>(encoder_out_.data());
    s.insert(s.end(), out, out + 5120);
    return s;
  }

  EncoderBuffer inputs[kEncoderNumInputs];
  EncoderBuffer outputs[kEncoderNumOutputs];

 private:
  std::vector<uint64_t> words_;
  std::vector<float> encoder_out_;
};

class EncoderRunner : public testing::Test {
 protected:
  void SetUp() override { runner_ = CreateOn(StandInVariant::kExact); }
  // Also reached when creation gave null, which EncoderExecutorDestroy accepts. Clearing the
  // override here covers tests that set a graph text themselves and leave early on a failed
  // assertion.
  void TearDown() override {
    EncoderExecutorDestroy(runner_);
    EncoderRunnerSetGraphText(nullptr);
  }
  // The text is kept in a member so that the pointer given to the override stays valid during
  // creation. The override is dropped at once, so it applies to this one runner. The caller owns
  // the result, and a later call replaces text_.
  EncoderExecutor* CreateOn(StandInVariant variant) {
    text_ = StandInGraphText(variant);
    EncoderRunnerSetGraphText(text_.c_str());
    EncoderExecutor* r = EncoderExecutorCreate();
    EncoderRunnerSetGraphText(nullptr);
    return r;
  }
  int32_t Run(EncoderExecutor* r) { return EncoderExecutorRun(r, arena_.inputs, 21, arena_.outputs, 21); }

  std::string text_;
  EncoderExecutor* runner_ = nullptr;
  BoundArena arena_;
};

TEST_F(EncoderRunner, CreationFetchesTheExecutorAndItsFunctions) {
  ASSERT_NE(runner_, nullptr) << TVMGetLastError();
  EXPECT_EQ(runner_->ok, 1);
  EXPECT_NE(runner_->module, nullptr);
  EXPECT_NE(runner_->set_input, nullptr);
  EXPECT_NE(runner_->run, nullptr);
  EXPECT_NE(runner_->get_output, nullptr);
}

// Runs twice on the same buffers, since one run could not show that the second reads what the
// first wrote. After run n each float state equals its first value plus n, while encoder_out stays
// the same because x does not change.
TEST_F(EncoderRunner, RunsAndCarriesTheStateInPlace) {
  ASSERT_NE(runner_, nullptr);
  std::vector<float> x(arena_.Floats(0), arena_.Floats(0) + 3600);
  std::vector<std::vector<float>> state;
  // Input 0 is skipped, so the copy of input k is found at state[k - 1].
  for (int k = 1; k < 20; ++k) state.emplace_back(arena_.Floats(k), arena_.Floats(k) + kEncoderInputSlots[k].bytes / 4);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(Run(runner_), kEncoderRunOk) << TVMGetLastError();
    for (int i = 0; i < 1280; ++i) ASSERT_EQ(arena_.EncoderOut()[i], 2.0f * x[i]);
    for (int k = 1; k < 20; ++k) {
      for (size_t i = 0; i < state[k - 1].size(); ++i) {
        ASSERT_EQ(arena_.Floats(k)[i], state[k - 1][i] + static_cast<float>(run)) << kEncoderInputSlots[k].name;
      }
    }
    EXPECT_EQ(arena_.Lens(), 40 + run);
    EXPECT_EQ(std::memcmp(arena_.Floats(0), x.data(), 14400), 0);  // x is only read
  }
}

// A size of 0 means the caller states none, and the tensor's own size is used for the copy. Both
// ends are covered: x with encoder_out, and the 8-byte count, whose step from 40 to 41 proves that
// its bytes were really copied. A negative size is refused instead, as the failure table shows.
TEST_F(EncoderRunner, AnEntryWithoutAStatedSizeIsCopiedWithItsTensorsSize) {
  ASSERT_NE(runner_, nullptr);
  arena_.inputs[0].size = 0;
  arena_.outputs[0].size = 0;
  arena_.inputs[20].size = 0;
  arena_.outputs[20].size = 0;
  EXPECT_EQ(Run(runner_), kEncoderRunOk);
  EXPECT_EQ(arena_.Lens(), 41);
}

// The engine's lists after an optional change, and the run to try on them.
struct FailureCase {
  const char* what;
  // Applied to a fresh arena before the snapshot is taken; null leaves the buffers as they were
  // bound.
  std::function<void(BoundArena&)> change;
  // Makes the call itself when the case needs another runner, list or count; null stands for an
  // ordinary run with 21 inputs and 21 outputs.
  std::function<int32_t(BoundArena&, EncoderExecutor*)> run;
  int32_t status;
};

// The defaults are the right counts, so a case names a count only where it wants a wrong one.
int32_t RunWith(EncoderExecutor* r, BoundArena& a, int32_t num_inputs = 21, int32_t num_outputs = 21) {
  return EncoderExecutorRun(r, a.inputs, num_inputs, a.outputs, num_outputs);
}

// A copy of the runner with one field changed.
EncoderExecutor Altered(const EncoderExecutor* r, const std::function<void(EncoderExecutor&)>& change) {
  // The copy shares its handles with the original. It lives on the stack and is not passed to
  // EncoderExecutorDestroy, so the fixture's runner remains the one that releases them.
  EncoderExecutor copy = *r;
  change(copy);
  return copy;
}

// Some rows break two things at once to fix the order of the checks. A null runner with 20 inputs
// answers not ready, and a null list with 20 inputs answers missing storage, so readiness comes
// before the lists and the lists before the counts. Likewise output 1 without storage is reported
// ahead of the wrong size of output 2. The kernel failure has to stay last, because the test reads
// the last error message after the loop.
const FailureCase kFailures[] = {
    {"no runner", nullptr, [](BoundArena& a, EncoderExecutor*) { return RunWith(nullptr, a); }, kEncoderRunNotReady},
    {"no runner before counts", nullptr, [](BoundArena& a, EncoderExecutor*) { return RunWith(nullptr, a, 20); },
     kEncoderRunNotReady},
    {"not ready", nullptr,
     [](BoundArena& a, EncoderExecutor* r) {
       EncoderExecutor x = Altered(r, [](EncoderExecutor& e) { e.ok = 0; });
       return RunWith(&x, a);
     },
     kEncoderRunNotReady},
    {"no module", nullptr,
     [](BoundArena& a, EncoderExecutor* r) {
       EncoderExecutor x = Altered(r, [](EncoderExecutor& e) { e.module = nullptr; });
       return RunWith(&x, a);
     },
     kEncoderRunNotReady},
    {"no input list", nullptr,
     [](BoundArena& a, EncoderExecutor* r) { return EncoderExecutorRun(r, nullptr, 21, a.outputs, 21); },
     kEncoderRunMissingStorage},
    {"no output list", nullptr,
     [](BoundArena& a, EncoderExecutor* r) { return EncoderExecutorRun(r, a.inputs, 21, nullptr, 21); },
     kEncoderRunMissingStorage},
    {"lists before counts", nullptr,
     [](BoundArena& a, EncoderExecutor* r) { return EncoderExecutorRun(r, nullptr, 20, a.outputs, 21); },
     kEncoderRunMissingStorage},
    {"20 inputs", nullptr, [](BoundArena& a, EncoderExecutor* r) { return RunWith(r, a, 20); }, kEncoderRunInputCount},
    {"22 outputs", nullptr, [](BoundArena& a, EncoderExecutor* r) { return RunWith(r, a, 21, 22); },
     kEncoderRunOutputCount},
    {"no set_input", nullptr,
     [](BoundArena& a, EncoderExecutor* r) {
       EncoderExecutor x = Altered(r, [](EncoderExecutor& e) { e.set_input = nullptr; });
       return RunWith(&x, a);
     },
     kEncoderRunRuntimeFailure},
    {"no get_output", nullptr,
     [](BoundArena& a, EncoderExecutor* r) {
       EncoderExecutor x = Altered(r, [](EncoderExecutor& e) { e.get_output = nullptr; });
       return RunWith(&x, a);
     },
     kEncoderRunRuntimeFailure},
    {"input without storage", [](BoundArena& a) { a.inputs[7].data = nullptr; }, nullptr, kEncoderRunMissingStorage},
    {"output without storage", [](BoundArena& a) { a.outputs[3].data = nullptr; }, nullptr, kEncoderRunMissingStorage},
    {"input size", [](BoundArena& a) { a.inputs[0].size = 14401; }, nullptr, kEncoderRunInputSize},
    {"last input size", [](BoundArena& a) { a.inputs[20].size = 4; }, nullptr, kEncoderRunInputSize},
    {"encoder_out size", [](BoundArena& a) { a.outputs[0].size = 5121; }, nullptr, kEncoderRunOutputSize},
    {"negative size", [](BoundArena& a) { a.outputs[9].size = -1; }, nullptr, kEncoderRunOutputSize},
    {"storage checked in order", [](BoundArena& a) { a.outputs[1].data = nullptr; a.outputs[2].size = 1; }, nullptr,
     kEncoderRunMissingStorage},
    {"kernel failure", [](BoundArena& a) { a.Floats(0)[0] = NAN; }, nullptr, kEncoderRunRuntimeFailure},
};

// The runner is shared by the whole table, so a failed run must also leave it fit for the next
// case. The arena is rebuilt each time, because a case's change would otherwise carry over.
TEST_F(EncoderRunner, FailuresReturnTheirStatusPrintNothingAndLeaveTheBuffersAlone) {
  ASSERT_NE(runner_, nullptr);
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.what);
    BoundArena a;
    if (c.change) c.change(a);
    // Taken after the change, so that the case's own edit does not count as a difference.
    std::vector<uint8_t> before = a.Snapshot();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int32_t status = c.run ? c.run(a, runner_) : RunWith(runner_, a);
    // Both captures end before the checks below, or the test framework's own failure messages
    // would be swallowed with them.
    std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(printed, "");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole arena.
    EXPECT_TRUE(a.Snapshot() == before);
  }
  EXPECT_STREQ(TVMGetLastError(), kStandInFailure);  // the kernel failure's message stays readable
}

// These graphs can be created, and the wrong type shows up when a run hands over its float32
// tensors. The second case fails in the middle of fetching, so it proves that nothing is copied
// into the engine's buffers until every output has been fetched. Output 5 is 80 * 15 floats, the
// 4800 bytes of new_cached_conv1_0.
TEST_F(EncoderRunner, AFailedSetInputOrGetOutputLeavesTheBuffersAlone) {
  const std::pair<StandInVariant, const char*> cases[] = {
      {StandInVariant::kIntegerX, "set_input \"x\": expects int32 [1,45,80], got float32 [1,45,80]"},
      // Outputs 0 to 4 were fetched before output 5 failed; none of them may reach the buffers.
      {StandInVariant::kIntegerConvOutput, "get_output 5: expects int32 [1,80,15], got float32 [1,80,15]"},
  };
  for (const auto& [variant, message] : cases) {
    // Separate from runner_, so the loop destroys it itself.
    EncoderExecutor* r = CreateOn(variant);
    ASSERT_NE(r, nullptr) << TVMGetLastError();
    BoundArena a;
    std::vector<uint8_t> before = a.Snapshot();
    EXPECT_EQ(RunWith(r, a), kEncoderRunRuntimeFailure);
    EXPECT_STREQ(TVMGetLastError(), message);
    EXPECT_TRUE(a.Snapshot() == before);
    EncoderExecutorDestroy(r);
  }
}

TEST_F(EncoderRunner, TheForwardingTwinRuns) {
  ASSERT_NE(runner_, nullptr);
  EXPECT_EQ(encoder_executor_run(runner_, arena_.inputs, 21, arena_.outputs, 21), kEncoderRunOk);
  EXPECT_EQ(arena_.Lens(), 41);
  EXPECT_EQ(encoder_executor_run(runner_, arena_.inputs, 20, arena_.outputs, 21), kEncoderRunInputCount);
}

// Covers a graph that parses but names an unknown kernel, and a text that breaks off in the middle
// of its JSON. Both give null and not a half-built runner, and destroying null has to be harmless.
TEST_F(EncoderRunner, CreationFailsCleanlyOnAGraphItCannotRun) {
  EXPECT_EQ(CreateOn(StandInVariant::kMissingKernel), nullptr);
  EXPECT_STREQ(TVMGetLastError(), "no such function in module: stand_in_missing");
  EncoderRunnerSetGraphText("{\"nodes\": [");
  EXPECT_EQ(EncoderExecutorCreate(), nullptr);
  EncoderRunnerSetGraphText(nullptr);
  EncoderExecutorDestroy(nullptr);
}

TEST_F(EncoderRunner, TheBuiltInGraphCreatesARunnerOrFailsCleanly) {
  EncoderRunnerSetGraphText(nullptr);
  // A pointer comparison: with no override set, the built-in text itself is returned.
  EXPECT_EQ(EncoderRunnerGraphText(), encoder_graph_json);
  EncoderExecutor* r = EncoderExecutorCreate();
  if (r == nullptr) {
    // Until every kernel the graph names is linked in, creation stops at the first missing one;
    // the text's structure and storage plan are checked before the kernels are looked up.
    EXPECT_EQ(std::string(TVMGetLastError()).rfind("no such function in module: tvmgen_default_fused_", 0), 0u)
        << TVMGetLastError();
    EXPECT_EQ(EncoderExecutorRun(r, arena_.inputs, 21, arena_.outputs, 21), kEncoderRunNotReady);
  } else {
    EXPECT_EQ(r->ok, 1);
    EncoderExecutorDestroy(r);
  }
}

// Follows one thread's runner from before init to after release. Init on a thread that already has
// a runner succeeds, and both entry points run on the same state, which is why the count reaches
// 42. The refused calls leave it alone.
TEST_F(EncoderRunner, ThreadRunnersBelongToTheirThread) {
  EXPECT_EQ(ThreadEncoderRun(arena_.inputs, 21, arena_.outputs, 21), kEncoderRunNotReady);
  EncoderRunnerSetGraphText(text_.c_str());
  ASSERT_EQ(ThreadEncoderInit(nullptr), kEncoderRunOk);
  EXPECT_EQ(ThreadEncoderInit(&text_), kEncoderRunOk);  // already has one
  EXPECT_EQ(ThreadEncoderRun(arena_.inputs, 21, arena_.outputs, 21), kEncoderRunOk);
  EXPECT_EQ(thread_encoder_run(arena_.inputs, 21, arena_.outputs, 21), kEncoderRunOk);
  EXPECT_EQ(arena_.Lens(), 42);
  int32_t other = 0;
  // The new thread has made no runner of its own, so it is refused although this thread has one.
  // Joining at once means that the two threads do not use the arena at the same time.
  std::thread([&] { other = ThreadEncoderRun(arena_.inputs, 21, arena_.outputs, 21); }).join();
  EXPECT_EQ(other, kEncoderRunNotReady);
  ThreadEncoderRelease();
  EXPECT_EQ(ThreadEncoderRun(arena_.inputs, 21, arena_.outputs, 21), kEncoderRunNotReady);
  ThreadEncoderRelease();  // nothing left to release

  std::string missing = StandInGraphText(StandInVariant::kMissingKernel);
  EncoderRunnerSetGraphText(missing.c_str());
  // The previous runner has been released, so this init really tries to create one. Its failure
  // leaves the thread without a runner, as the next run shows.
  EXPECT_EQ(ThreadEncoderInit(nullptr), kEncoderRunRuntimeFailure);
  EXPECT_EQ(ThreadEncoderRun(arena_.inputs, 21, arena_.outputs, 21), kEncoderRunNotReady);
  // The override points into the local string above, so it has to be cleared before that string
  // goes out of scope; TearDown would come too late.
  EncoderRunnerSetGraphText(nullptr);
}

}  // namespace
