// Status codes of the eight exports and of their inner functions, the threshold override, the
// callback keys and the reset that changes nothing.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/encoder_state_arena.h"
#include "engine/zelkor_interface.h"
#include "engine_test_support.h"
#include "frontend/feature_frontend.h"

namespace {

// One row of a status table. The call is a lambda, so it runs inside ExpectStatuses, under that
// row's trace and output capture, and not while the table is being built.
struct StatusCase {
  const char* name;
  std::function<int64_t()> call;
  int64_t expected;
};

// Runs the rows in order on the same fixture, so a row sees what earlier ones changed. Output is
// captured and dropped; a row must not capture a stream itself, because googletest allows one
// capture per stream at a time.
void ExpectStatuses(const std::vector<StatusCase>& cases) {
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int64_t status = c.call();
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    // Checked after both captures have ended, so that a failure message reaches the real output.
    EXPECT_EQ(status, c.expected);
  }
}

// Two empty functions that serve as distinct pointer values: the tables compare which one is
// registered.
void CallbackA(void*, DetectionRecord*) {}
void CallbackB(void*, DetectionRecord*) {}

class InterfaceTest : public EngineTest {
 protected:
  // The base SetUp must come first, since Create needs the graph text it installs. A failed
  // ASSERT_NE here keeps the test body from running, so the tests can use handle_ without a null
  // check.
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_NE(Create(), nullptr);
    // A shallow copy that shares the engine and arena pointers with handle_ and owns neither. Only
    // the magic word differs, so a -1003 for it can come from nothing else in the handle.
    bad_ = *handle_;
    bad_.magic = 0x135264f;
  }
  ZelkorHandle bad_{};  // a copy of the handle with a wrong magic word
  int16_t frame_[ORVEL_ZELKOR_FRAME_SAMPLES] = {};
  char text_[ORVEL_ZELKOR_TEXT_MAX] = {};
};

// The exports answer a null handle with 100003, before the inner function, which would answer
// -1003, is reached. No row destroys handle_ itself, because TearDown still has to.
TEST_F(InterfaceTest, DestroyStatuses) {
  ExpectStatuses({
      {"null handle", [] { return orvel_zelkor_destroy(nullptr); }, 100003},
      {"bad magic", [&] { return orvel_zelkor_destroy(&bad_); }, -1003},
      {"inner, null handle", [] { return zelkor_release(nullptr); }, -1003},
  });
}

// A null pointer or a zero count gives 100003 and a wrong magic word -1003, while a non-zero count
// other than 160 gives -1002. The 161 row passes a buffer of 160 samples, so the refusal has to
// come before any sample is read.
TEST_F(InterfaceTest, ProcessStatuses) {
  ExpectStatuses({
      {"null handle", [&] { return orvel_zelkor_process(nullptr, frame_, 160, 160); }, 100003},
      {"null samples", [&] { return orvel_zelkor_process(handle_, nullptr, 160, 160); }, 100003},
      {"count 0", [&] { return orvel_zelkor_process(handle_, frame_, 0, 160); }, 100003},
      {"bad magic", [&] { return orvel_zelkor_process(&bad_, frame_, 160, 160); }, -1003},
      {"count 159", [&] { return orvel_zelkor_process(handle_, frame_, 159, 160); }, -1002},
      {"count 161", [&] { return orvel_zelkor_process(handle_, frame_, 161, 160); }, -1002},
      {"inner, null handle", [&] { return zelkor_process(nullptr, frame_, 160, 160); }, -1003},
      {"inner, null samples", [&] { return zelkor_process(handle_, nullptr, 160, 160); }, -1002},
  });
  EXPECT_EQ(engine()->frame_count, 0) << "refused calls count no frame";
}

TEST_F(InterfaceTest, ResetStatuses) {
  ExpectStatuses({
      {"null handle", [] { return orvel_zelkor_reset(nullptr); }, 100003},
      {"bad magic", [&] { return orvel_zelkor_reset(&bad_); }, -1003},
      {"valid", [&] { return orvel_zelkor_reset(handle_); }, 0},
      {"inner, null handle", [] { return zelkor_reset(nullptr); }, -1003},
  });
}

// The values lie just outside the range 0 to 1; ThresholdTable covers the two ends, which are
// accepted.
TEST_F(InterfaceTest, SetThresholdStatuses) {
  ExpectStatuses({
      {"null handle", [] { return orvel_zelkor_set_threshold(nullptr, 0.5f); }, 100003},
      {"bad magic", [&] { return orvel_zelkor_set_threshold(&bad_, 0.5f); }, -1003},
      {"below 0", [&] { return orvel_zelkor_set_threshold(handle_, -0.01f); }, -1002},
      {"above 1", [&] { return orvel_zelkor_set_threshold(handle_, 1.01f); }, -1002},
      {"inner, null handle", [] { return zelkor_set_threshold(nullptr, 0.5f); }, -1003},
  });
}

// A null key counts as a missing argument, 100003, but a null function as a bad value, -1002, even
// for "kws", which stores nothing. Keys are case-sensitive.
TEST_F(InterfaceTest, CallbackStatuses) {
  ExpectStatuses({
      {"null handle", [] { return orvel_zelkor_callbacks(nullptr, "zelkor", CallbackA, nullptr); }, 100003},
      {"null key", [&] { return orvel_zelkor_callbacks(handle_, nullptr, CallbackA, nullptr); }, 100003},
      {"bad magic", [&] { return orvel_zelkor_callbacks(&bad_, "zelkor", CallbackA, nullptr); }, -1003},
      {"null function", [&] { return orvel_zelkor_callbacks(handle_, "zelkor", nullptr, nullptr); }, -1002},
      {"null function, kws", [&] { return orvel_zelkor_callbacks(handle_, "kws", nullptr, nullptr); }, -1002},
      {"other key", [&] { return orvel_zelkor_callbacks(handle_, "ZELKOR", CallbackA, nullptr); }, -1002},
      {"inner, null handle", [] { return zelkor_set_callback(nullptr, "zelkor", CallbackA, nullptr); }, -1003},
  });
}

// The text exports take no buffer size, so the caller must provide ORVEL_ZELKOR_TEXT_MAX bytes, as
// text_ does. Only the statuses are checked here, not the text.
TEST_F(InterfaceTest, TextStatuses) {
  ExpectStatuses({
      {"version, null buffer", [] { return orvel_zelkor_get_version(nullptr); }, 100003},
      {"build info, null buffer", [] { return orvel_zelkor_get_build_info(nullptr); }, 100003},
      {"version", [&] { return orvel_zelkor_get_version(text_); }, 0},
      {"build info", [&] { return orvel_zelkor_get_build_info(text_); }, 0},
      {"inner version, null buffer", [] { return zelkor_format_version(nullptr); }, -1002},
      {"inner build info, null buffer", [] { return zelkor_format_build_info(nullptr); }, -1002},
  });
}

TEST_F(InterfaceTest, CreateRefusesNullPaths) {
  // Pass 0 leaves out the tokens path and pass 1 the keywords path. The other one is non-null each
  // time, so each argument's check is exercised alone.
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    const char* path = "unused";
    testing::internal::CaptureStdout();
    ZelkorHandle* h = which == 0 ? orvel_zelkor_create(nullptr, path) : orvel_zelkor_create(path, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ORVEL_ZELKOR]invalid param\n");
    EXPECT_EQ(h, nullptr);
  }
}

TEST_F(InterfaceTest, WrongFrameLengthIsRefusedAndTheEngineGoesOn) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(orvel_zelkor_process(handle_, frame_, 161, 160), -1002);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "zelkor_process: len=161 not equal to frame len 160\n");
  EXPECT_EQ(engine()->frame_count, 0);
  // Three frames are too few for a chunk, the first of which comes on call 46, so this checks the
  // frame count alone.
  Feed(3);
  EXPECT_EQ(engine()->frame_count, 3);
}

struct ThresholdCase {
  float value;
  int64_t status;
  const char* message;  // on standard error; empty when refused
};

// The rows share one handle and build on each other: after 1.0 is stored, both refused rows must
// leave 1.0 in place. NaN is accepted and stored as it is.
TEST_F(InterfaceTest, ThresholdTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const ThresholdCase cases[] = {
      {0.0f, 0, "[ZELKOR_W]: Set All keywords threshold to: 0.000000\n"},
      {1.0f, 0, "[ZELKOR_W]: Set All keywords threshold to: 1.000000\n"},
      {-0.01f, -1002, ""},
      {1.01f, -1002, ""},
      {nan, 0, "[ZELKOR_W]: threshold NaN: every keyword's own threshold is in force again\n"},
  };
  // -1 lies outside the accepted range, so it can't be mistaken for a threshold set through the
  // export.
  EXPECT_EQ(transducer()->threshold_override, -1.0f) << "no override at creation";
  for (const ThresholdCase& c : cases) {
    SCOPED_TRACE(c.value);
    const float before = transducer()->threshold_override;
    testing::internal::CaptureStderr();
    EXPECT_EQ(orvel_zelkor_set_threshold(handle_, c.value), c.status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    const float stored = transducer()->threshold_override;
    if (c.status != 0) {
      // Compares bits, because == would fail on an unchanged NaN if a refused row came after the
      // NaN one.
      EXPECT_EQ(std::memcmp(&stored, &before, sizeof(float)), 0) << "a refused value leaves the override";
    } else if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(stored));
    } else {
      EXPECT_EQ(stored, c.value);
    }
  }
}

// user_data and stored_user_data are indexes into the test's data array; the addresses of its
// elements act as distinguishable user pointers.
struct KeyCase {
  const char* key;
  DetectionCallback function;
  int user_data;
  int64_t status;
  DetectionCallback stored_function;  // the pair registered after the call
  int stored_user_data;
};

// Each row starts from the pair the previous one left. Rows three to six pass index 0 while index
// 2 is registered, so a wrongly stored pointer would show up as &data[0].
TEST_F(InterfaceTest, CallbackKeyTable) {
  int data[3] = {};
  const KeyCase cases[] = {
      {"zelkor", CallbackA, 1, 0, CallbackA, 1},   // stores
      {"zelkor", CallbackB, 2, 0, CallbackB, 2},   // replaces function and user data
      {"kws", CallbackA, 0, 0, CallbackB, 2},      // accepted, stores nothing
      {"ZELKOR", CallbackA, 0, -1002, CallbackB, 2},
      {"zelkor", nullptr, 0, -1002, CallbackB, 2},
      {"kws", nullptr, 0, -1002, CallbackB, 2},
  };
  EXPECT_EQ(engine()->callback, nullptr);
  EXPECT_EQ(engine()->user_data, nullptr);
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.function == nullptr ? " (null function)" : ""));
    EXPECT_EQ(orvel_zelkor_callbacks(handle_, c.key, c.function, &data[c.user_data]), c.status);
    EXPECT_EQ(engine()->callback, c.stored_function);
    EXPECT_EQ(engine()->user_data, &data[c.stored_user_data]);
  }
}

// A snapshot of everything a reset could change.
struct EngineSnapshot {
  std::vector<uint8_t> arena;
  std::vector<uint8_t> frontend;
  int64_t frame_count;
  int32_t frames_decoded;
  float threshold;
  DetectionCallback callback;
};

// Copies the arena and the front end's own bytes, so a later write to the live engine can't alter
// the snapshot. Memory the front end might point to would be compared by address only.
EngineSnapshot Snapshot(const ZelkorHandle* h) {
  EngineSnapshot s;
  s.arena.assign(h->arena, h->arena + kEncoderStateArenaBytes);
  const auto* fe = reinterpret_cast<const uint8_t*>(h->engine->frontend);
  s.frontend.assign(fe, fe + sizeof(FeatureFrontend));
  s.frame_count = h->engine->frame_count;
  s.frames_decoded = h->engine->transducer->stream_results->results[0].num_frames_decoded;
  s.threshold = h->engine->transducer->threshold_override;
  s.callback = h->engine->callback;
  return s;
}

TEST_F(InterfaceTest, ResetChangesNothing) {
  // Stops 4 frames after the first chunk on call 46, so that a reset which cleared anything would
  // have something to clear.
  Feed(50);  // one chunk searched, rows and state in flight
  const EngineSnapshot before = Snapshot(handle_);
  EXPECT_EQ(orvel_zelkor_reset(handle_), 0);
  const EngineSnapshot after = Snapshot(handle_);
  EXPECT_EQ(after.arena, before.arena);
  EXPECT_EQ(after.frontend, before.frontend);
  EXPECT_EQ(after.frame_count, before.frame_count);
  EXPECT_EQ(after.frames_decoded, before.frames_decoded);
  EXPECT_EQ(after.threshold, before.threshold);
  EXPECT_EQ(after.callback, before.callback);
  Feed(28);  // the next chunk comes on call 78 as without the reset
  // Chunks are 32 frames apart: 46 + 32 = 78 = 50 + 28. Had the reset emptied the engine, the next
  // chunk would need 46 new frames, until call 96, and the list would hold 46 alone.
  EXPECT_EQ(search_.calls, (std::vector<int64_t>{46, 78}));
}

}  // namespace
