// Creation (its failures, TVM_NUM_THREADS), the encoder binding, the cache reset and teardown.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/encoder_binding.h"
#include "engine/encoder_description.h"
#include "engine/encoder_runner.h"
#include "engine/encoder_state_arena.h"
#include "engine_test_support.h"
#include "search/online_stream.h"

namespace {

using LifecycleTest = EngineTest;

// A pair of files of which one is missing or holds nothing usable. The paths are kept as strings
// because creation takes plain character pointers.
struct CreationFailure {
  const char* name;
  std::string tokens;
  std::string keywords;
};

// Each case must fail while the engine is being built and not at the earlier or later stage that
// prints the shorter message. The last step creates a good engine in the same process, so a
// failure may not leave anything behind that blocks the next creation.
TEST_F(LifecycleTest, CreationFailuresReturnNullAndTheProcessGoesOn) {
  const CreationFailure cases[] = {
      {"missing token table", EngineData("no_such_tokens.txt"), EngineData("keywords.txt")},
      {"missing keyword file", EngineData("tokens.txt"), EngineData("no_such_keywords.txt")},
      {"empty keyword file", EngineData("tokens.txt"), EngineData("empty_keywords.txt")},
      {"keyword file of empty lines", EngineData("tokens.txt"), EngineData("blank_keywords.txt")},
  };
  for (const CreationFailure& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ZelkorHandle* h = orvel_zelkor_create(c.tokens.c_str(), c.keywords.c_str());
    testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(out.find("[ORVEL_ZELKOR]zelkor_create: the engine could not be built\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[ORVEL_ZELKOR]zelkor_create fail\n"), std::string::npos) << "the handle was reserved";
  }
  ASSERT_NE(Create(), nullptr) << "a good creation still works afterwards";
}

// Both files are good here, so the encoder graph is the one thing that can stop creation. This
// failure has its own message, different from the one for bad files.
TEST_F(LifecycleTest, CreationFailsWhenTheEncoderRunnerCannotBeMade) {
  const std::string graph = StandInGraphText(StandInVariant::kMissingKernel);
  EncoderRunnerSetGraphText(graph.c_str());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ZelkorHandle* h = orvel_zelkor_create(EngineData("tokens.txt").c_str(), EngineData("keywords.txt").c_str());
  testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(h, nullptr);
  EXPECT_NE(out.find("[ORVEL_ZELKOR]zelkor_init fail\n"), std::string::npos) << out;
  // Puts the fixture's graph back while the local text is still alive, so the override does not
  // end up pointing to a destroyed string.
  EncoderRunnerSetGraphText(graph_text_.c_str());
}

TEST_F(LifecycleTest, CreationPrintsTheFrontEndMessageFirst) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  handle_ = orvel_zelkor_create(EngineData("tokens.txt").c_str(), EngineData("keywords.txt").c_str());
  testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(handle_, nullptr);
  // rfind with position 0 matches at the very start, so anything printed ahead of this line makes
  // the test fail.
  EXPECT_EQ(out.rfind("[ZELKOR_I]: 降噪模块: OFF, AGC模块: OFF\n", 0), 0u) << out;
}

// At 16000 samples a second, a frame of 400 samples is 25 ms and a shift of 160 samples is 10 ms.
// The token path is compared as a pointer: the string passed to creation has to outlive the
// engine.
TEST_F(LifecycleTest, BuildsAWorkingEngine) {
  ASSERT_NE(Create(), nullptr);
  EXPECT_EQ(handle_->magic, 0x135264eu);
  const ZelkorEngine* e = engine();
  EXPECT_EQ(e->frontend_config.num_bins, 80);
  EXPECT_EQ(e->frontend_config.sample_rate, 16000);
  EXPECT_EQ(e->frontend_config.frame_length, 400);
  EXPECT_EQ(e->frontend_config.frame_shift, 160);
  EXPECT_EQ(e->frontend_config.model_type, 2);
  EXPECT_NE(e->frontend, nullptr);
  EXPECT_NE(e->ring_buffer, nullptr);
  EXPECT_EQ(e->spare_value, 0.6f);
  EXPECT_EQ(e->frame_count, 0);
  EXPECT_EQ(e->record.detected, 0);
  EXPECT_NE(transducer()->executor, nullptr);
  EXPECT_EQ(transducer()->tokens_path, tokens_path_.c_str()) << "the path is kept, not copied";
  for (size_t i = 0; i < kEncoderStateArenaBytes; ++i) ASSERT_EQ(arena()[i], 0) << i;
}

// Runs body in a child process and expects it to exit with 0.
void ExpectInChild(const std::function<int()>& body) {
  // Text still waiting in the buffer would be copied into the child by fork and written a second
  // time when the child reopens stdout.
  fflush(stdout);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int code = body();
    // Leaves without running exit handlers or static destructors, and keeps the child from
    // returning into the test runner and going on with the remaining tests.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// 0 when creation leaves TVM_NUM_THREADS at expected.
int CreateAndCheckThreads(const char* preset, const char* expected) {
  // Changes the environment of the child alone, so neither the parent nor the next case sees it.
  if (preset != nullptr) {
    setenv("TVM_NUM_THREADS", preset, 1);
  } else {
    unsetenv("TVM_NUM_THREADS");
  }
  // Hides what creation prints. The results 3, 2 and 1 tell a failed redirection, a failed
  // creation and a wrong thread count apart in the parent's failure message.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 3;
  ZelkorHandle* h = orvel_zelkor_create(EngineData("tokens.txt").c_str(), EngineData("keywords.txt").c_str());
  if (h == nullptr) return 2;
  const char* value = getenv("TVM_NUM_THREADS");
  const bool kept = value != nullptr && std::strcmp(value, expected) == 0;
  orvel_zelkor_destroy(h);
  return kept ? 0 : 1;
}

// With the variable unset, creation sets it to 1; a count of 3 chosen beforehand is still 3
// afterwards.
TEST_F(LifecycleTest, SetsOneThreadUnlessTheHostChoseACount) {
  ExpectInChild([] { return CreateAndCheckThreads(nullptr, "1"); });
  ExpectInChild([] { return CreateAndCheckThreads("3", "3"); });
}

// Output 0 has its own buffer, while outputs 1 to 20 share pointer and size with the input of the
// same index. That sharing feeds each run's new state to the next one.
TEST_F(LifecycleTest, BindsEveryTensorInPlace) {
  ASSERT_NE(Create(), nullptr);
  const ZelkorTransducer* t = transducer();
  ASSERT_EQ(t->num_encoder_inputs, 21);
  ASSERT_EQ(t->num_encoder_outputs, 21);
  const EncoderBuffer* in = t->encoder_inputs;
  const EncoderBuffer* out = t->encoder_outputs;
  EXPECT_EQ(in[0].data, arena());
  EXPECT_EQ(in[0].size, 14400);
  EXPECT_EQ(in[20].data, arena() + 338496);
  EXPECT_EQ(in[20].size, 8);
  EXPECT_EQ(out[0].data, t->encoder_out_buffer);
  EXPECT_EQ(out[0].size, 5120);
  for (int k = 1; k < 21; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(in[k].data, arena() + kEncoderInputSlots[k].offset);
    EXPECT_EQ(in[k].size, EncoderInputSize(k));
    EXPECT_EQ(out[k].data, in[k].data);
    EXPECT_EQ(out[k].size, in[k].size);
  }
  // x has no new_ partner in the arena, since output 0 lives elsewhere, so this name finds no
  // place.
  EXPECT_EQ(EncoderArenaPlace(arena(), "new_x"), nullptr);
  EXPECT_EQ(EncoderArenaPlace(arena(), "X"), nullptr) << "names match case-sensitively";
}

// Fills the arena with a marker byte and marks which bytes belong to a cache slot. Those must read
// 0 afterwards and the rest still 0xAB, which covers x, embed_states, processed_lens and any bytes
// between slots.
TEST(ResetEncoderCaches, ZeroesTheCachesOnly) {
  std::vector<uint8_t> arena(kEncoderStateArenaBytes, 0xAB);
  EXPECT_EQ(ResetEncoderCaches(arena.data()), 0);
  std::vector<bool> cache(kEncoderStateArenaBytes, false);
  for (int k = kFirstCacheInput; k <= kLastCacheInput; ++k) {
    const EncoderTensorSlot& slot = kEncoderInputSlots[k];
    for (int64_t i = 0; i < slot.bytes; ++i) cache[static_cast<size_t>(slot.offset + i)] = true;
  }
  for (size_t i = 0; i < arena.size(); ++i) ASSERT_EQ(arena[i], cache[i] ? 0 : 0xAB) << i;
}

// 50 calls go past the first chunk, which comes on call 46, so the encoder and the search have
// both run before the engine is destroyed.
TEST_F(LifecycleTest, DestroyReleasesEverything) {
  ASSERT_NE(Create(), nullptr);
  Feed(50);
  EXPECT_EQ(orvel_zelkor_destroy(handle_), 0);
  handle_ = nullptr;  // the leak checker of the sanitizer build sees anything left behind
}

}  // namespace
