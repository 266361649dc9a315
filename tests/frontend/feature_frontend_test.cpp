/*
 * Feeds synthetic signals to the feature front end one frame at a time and checks when rows and
 * chunks appear, what they hold and which calls are refused. Driver prepares the input of each
 * call and collects the results in a FrontendRun; tests then compare runs with each other or with
 * rows computed straight from a window by RowOfWindow. The front end keeps history between calls,
 * so each run starts with a fresh Driver and the order of its calls matters. Floats are compared
 * for exact equality.
 */
#include "frontend/feature_frontend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <memory>
#include <random>
#include <vector>

#include "frontend/fbank_steps.h"
#include "frontend/uncalled_operations.h"
#include "test_signal.h"

namespace {

constexpr int kFrame = 160;
constexpr int kRowFloats = kChunkBins;
constexpr int kChunkFloats = kChunkRows * kChunkBins;
// Not zero, so that a stray write of zeros past the chunk is noticed too.
constexpr uint8_t kArenaFill = 0xA5;

constexpr FrontendConfig kConfig = {80, 16000, 400, 160, 2};

struct FrontendDeleter {
  void operator()(FeatureFrontend* f) const { FeatureFrontendDestroy(f); }
};
using FrontendPtr = std::unique_ptr<FeatureFrontend, FrontendDeleter>;

// A gtest ASSERT cannot be used in a function that returns a value, so a failed creation is
// reported here and the null pointer still reaches the caller.
FrontendPtr MakeFrontend() {
  FrontendPtr fe(FeatureFrontendCreate(&kConfig));
  EXPECT_NE(fe, nullptr);
  return fe;
}

using Row = std::vector<float>;

// What a sequence of calls produced: the count each call reported, the chunks and the rows.
struct FrontendRun {
  std::vector<int64_t> produced;
  std::vector<int> chunk_calls;  // counted from 1
  // Copies, because later calls write their chunks into the same arena.
  std::vector<std::vector<float>> chunks;
  std::vector<Row> rows;         // one per call that computed a row, in call order
};

// Arena bytes after the chunk, which the front end must leave as they are.
constexpr size_t kRoomAfterChunk = 4096;

// How the caller's buffer is handed over in the direct framing.
enum class Buffer { kExact, kGarbageBeyondArg };

// Drives one front end: call k hands frame k of the stream (streaming) or the buffer starting at
// sample 160k (direct), zero-padded past the stream's end.
class Driver {
 public:
  Driver() : fe_(MakeFrontend()), arena_(kArenaXOffset + kArenaXBytes + kRoomAfterChunk, 0) {
    std::fill(arena_.begin() + kArenaXBytes, arena_.end(), kArenaFill);
  }

  void Call(const std::vector<int16_t>& stream, int64_t frame_index, int64_t arg, Buffer buffer, FrontendRun* run) {
    const int64_t start = frame_index * kFrame;
    const bool direct = arg > 240;
    // Streaming calls get 160 samples whatever arg is. Direct calls get arg samples up to 400: 241
    // gives 241, 1000 gives 400. With garbage asked for, an arg of 280 gives 400 samples, the last
    // 120 of them random.
    size_t size = direct ? static_cast<size_t>(std::min<int64_t>(arg, 400)) : kFrame;
    if (direct && buffer == Buffer::kGarbageBeyondArg) size = 400;
    // Heap buffer of exactly the size the front end may read, so any read beyond it is caught.
    std::vector<int16_t> samples(size);
    // Seeded by the frame index, so a failing run repeats with the same garbage.
    std::mt19937 rng(static_cast<uint32_t>(frame_index));
    for (size_t j = 0; j < size; ++j) {
      const size_t at = static_cast<size_t>(start) + j;
      // Reached only with kGarbageBeyondArg, since an exact buffer ends at or before arg.
      if (direct && static_cast<int64_t>(j) >= arg) samples[j] = static_cast<int16_t>(rng());
      else samples[j] = at < stream.size() ? stream[at] : 0;
    }
    int64_t produced = 0;
    // The sample count stays 160 in both framings; the length of a direct buffer travels in arg. A
    // failed ASSERT leaves only this call, and Stream goes on with the next frame.
    ASSERT_EQ(FeatureFrontendAcceptFrame(fe_.get(), samples.data(), kFrame, frame_index, arena_.data(),
                                         &produced, arg), 0);
    run->produced.push_back(produced);
    // A chunk call computes a row as well, so it adds to both rows and chunks.
    if (produced > 0) run->rows.emplace_back(fe_->mel, fe_->mel + kRowFloats);
    if (produced == kChunkFloats) {
      run->chunk_calls.push_back(static_cast<int>(run->produced.size()));
      const float* x = reinterpret_cast<const float*>(arena_.data() + kArenaXOffset);
      run->chunks.emplace_back(x, x + kChunkFloats);
    }
    for (size_t b = kArenaXBytes; b < arena_.size(); ++b) {
      ASSERT_EQ(arena_[b], kArenaFill) << "front end wrote outside x at byte " << b;
    }
  }

  FrontendRun Stream(const std::vector<int16_t>& stream, int calls, int64_t arg, Buffer buffer = Buffer::kExact) {
    FrontendRun run;
    for (int k = 0; k < calls; ++k) Call(stream, k, arg, buffer, &run);
    return run;
  }

 private:
  FrontendPtr fe_;
  std::vector<uint8_t> arena_;
};

Row ChunkRow(const std::vector<float>& chunk, int r) {
  return Row(chunk.begin() + r * kRowFloats, chunk.begin() + (r + 1) * kRowFloats);
}

// The row the filterbank gives for a window of stream samples.
Row RowOfWindow(const std::vector<int16_t>& window) {
  // The window must hold 400 samples, the length passed on below. Scaling maps -32768 to -1.0 and
  // has to give the very floats the front end computes, since the tests compare the rows bin by
  // bin without a tolerance.
  FbankComputer* c = FbankComputerCreate(80, 16000, 400, 160);
  std::vector<float> x(window.size());
  for (size_t j = 0; j < window.size(); ++j) x[j] = window[j] * (1.0f / 32768.0f);
  Row row(kRowFloats);
  int64_t produced = 0;
  FbankComputeFrame(c, x.data(), 400, row.data(), &produced);
  FbankComputerDestroy(c);
  return row;
}

TEST(FeatureFrontendCreate, ZeroedStateAndFields) {
  FrontendPtr fe = MakeFrontend();
  EXPECT_EQ(fe->magic, 0x12ff8e5u);
  EXPECT_EQ(fe->config.num_bins, 80);
  EXPECT_EQ(fe->config.model_type, 2);
  EXPECT_EQ(fe->have_prev, 0);
  ASSERT_NE(fe->fbank, nullptr);
  EXPECT_EQ(fe->fbank->num_bins, 80);
  for (int r = 0; r < kChunkRows; ++r)
    for (int k = 0; k < kChunkBins; ++k) ASSERT_EQ(fe->features[r][k], 0.0f);
  // release gives up ownership first; otherwise the deleter would destroy the same object again.
  EXPECT_EQ(FeatureFrontendDestroy(fe.release()), 0);
  EXPECT_EQ(FeatureFrontendNop(), 0);
}

TEST(FeatureFrontendCreate, RefusesConfigurationsItCannotServe) {
  struct Case { FrontendConfig config; const char* message; };
  // An unsupported bin count or model type is named on stderr, while a zero in the second or
  // fourth field is refused silently.
  const Case cases[] = {
      {{40, 16000, 400, 160, 2}, "FeatureFrontendCreate: unsupported configuration (num_bins 40, model_type 2)\n"},
      {{80, 16000, 400, 160, 1}, "FeatureFrontendCreate: unsupported configuration (num_bins 80, model_type 1)\n"},
      {{80, 0, 400, 160, 2}, ""},
      {{80, 16000, 400, 0, 2}, ""},
  };
  for (const Case& k : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(FeatureFrontendCreate(&k.config), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.message);
  }
  EXPECT_EQ(FeatureFrontendCreate(nullptr), nullptr);
}

TEST(FeatureFrontendAcceptFrame, RefusesMissingPointersAndOtherCounts) {
  FrontendPtr fe = MakeFrontend();
  std::vector<int16_t> samples(400, 3);
  std::vector<uint8_t> arena(kArenaXOffset + kArenaXBytes);
  int64_t produced = 0;
  EXPECT_EQ(FeatureFrontendAcceptFrame(nullptr, samples.data(), 160, 0, arena.data(), &produced, 160), -1);
  EXPECT_EQ(FeatureFrontendAcceptFrame(fe.get(), nullptr, 160, 0, arena.data(), &produced, 160), -1);
  EXPECT_EQ(FeatureFrontendAcceptFrame(fe.get(), samples.data(), 160, 0, nullptr, &produced, 160), -1);
  EXPECT_EQ(FeatureFrontendAcceptFrame(fe.get(), samples.data(), 160, 0, arena.data(), nullptr, 160), -1);
  // One sample too few or too many is refused, in the streaming and in the direct framing alike.
  EXPECT_EQ(FeatureFrontendAcceptFrame(fe.get(), samples.data(), 159, 0, arena.data(), &produced, 160), -1);
  EXPECT_EQ(FeatureFrontendAcceptFrame(fe.get(), samples.data(), 161, 0, arena.data(), &produced, 400), -1);
  // Refused calls must not count as history for the next frame.
  EXPECT_EQ(fe->have_prev, 0);
}

// Chunk timing for both framings and the threshold between them.
TEST(FeatureFrontendAcceptFrame, ChunkTimingAndOverlap) {
  struct Case { int64_t arg; int first_row_call; int first_chunk_call; };
  // The first window needs samples 0 to 279 after its 120 mirrored ones. Streaming has 160 after
  // one call and 320 after two, so its first row comes on call 2 and the 45th on call 46; later
  // chunks follow at 78, 110 and 142. A direct buffer longer than 240 gives a row at once, hence
  // 45, 77, 109 and 141.
  const Case cases[] = {{0, 2, 46},   {160, 2, 46},  {240, 2, 46},
                        {241, 1, 45}, {280, 1, 45},  {400, 1, 45}, {1 << 20, 1, 45}};
  constexpr int kCalls = 150;
  // The extra frames keep the last direct buffer inside the stream: it ends at sample 24239 of
  // 24480.
  const std::vector<int16_t> stream = SpeechLikeSignal(kFrame * (kCalls + 3), 11);
  for (const Case& k : cases) {
    SCOPED_TRACE("arg " + std::to_string(k.arg));
    Driver driver;
    const FrontendRun run = driver.Stream(stream, kCalls, k.arg);
    std::vector<int> expected_chunks;
    for (int call = k.first_chunk_call; call <= kCalls; call += 32) expected_chunks.push_back(call);
    EXPECT_EQ(run.chunk_calls, expected_chunks);
    for (int call = 1; call <= kCalls; ++call) {
      const bool chunk = std::find(expected_chunks.begin(), expected_chunks.end(), call) != expected_chunks.end();
      const int64_t want = call < k.first_row_call ? 0 : chunk ? kChunkFloats : kRowFloats;
      EXPECT_EQ(run.produced[call - 1], want) << "call " << call;
    }
    ASSERT_EQ(run.rows.size(), static_cast<size_t>(kCalls - k.first_row_call + 1));
    for (size_t c = 0; c < run.chunks.size(); ++c) {
      // Chunk c holds the rows of frames 32c .. 32c + 44, the newest computed on the chunk's own call.
      for (int r = 0; r < kChunkRows; ++r) EXPECT_EQ(ChunkRow(run.chunks[c], r), run.rows[32 * c + r]) << c << " " << r;
      if (c + 1 < run.chunks.size()) {
        // A chunk advances by 32 of its 45 rows, so rows 32 to 44 return as rows 0 to 12 of the
        // next.
        for (int r = 0; r < 13; ++r) EXPECT_EQ(ChunkRow(run.chunks[c + 1], r), ChunkRow(run.chunks[c], 32 + r));
      }
    }
  }
}

// The direct framing with buffers stream[160k .. 160k + 399] gives the streaming framing's chunks a call early.
TEST(FeatureFrontendAcceptFrame, BothFramingsGiveTheSameChunks) {
  constexpr int kCalls = 200;
  const std::vector<int16_t> stream = SpeechLikeSignal(kFrame * kCalls, 5);
  Driver streaming_driver;
  const FrontendRun streaming = streaming_driver.Stream(stream, kCalls, 160);
  Driver largest_streaming_driver;
  const FrontendRun largest_streaming = largest_streaming_driver.Stream(stream, kCalls, 240);
  EXPECT_EQ(largest_streaming.chunks, streaming.chunks) << "240 still selects the streaming framing";
  EXPECT_EQ(largest_streaming.rows, streaming.rows);
  // 280 is the smallest count that fills a window: 120 samples of history plus 280 from the buffer
  // make 400.
  for (int64_t arg : {280, 400, 1000}) {
    Driver direct_driver;
    const FrontendRun direct = direct_driver.Stream(stream, kCalls, arg);
    ASSERT_GE(direct.chunks.size(), 5u);
    ASSERT_EQ(streaming.chunk_calls.size(), direct.chunk_calls.size()) << arg;
    for (size_t c = 0; c < direct.chunks.size(); ++c) {
      EXPECT_EQ(streaming.chunk_calls[c], direct.chunk_calls[c] + 1);
      EXPECT_EQ(streaming.chunks[c], direct.chunks[c]) << "arg " << arg << " chunk " << c;
    }
    // Direct has one row more, 200 against 199, so the loop is bounded by the streaming rows.
    for (size_t r = 0; r < streaming.rows.size(); ++r) EXPECT_EQ(streaming.rows[r], direct.rows[r]) << r;
  }
}

// Only the first window is mirrored: in front of sample 0, and for a small direct count also at its end.
TEST(FeatureFrontendAcceptFrame, FirstWindowIsMirrored) {
  const std::vector<int16_t> stream = SpeechLikeSignal(kFrame * 8, 9);
  for (int64_t arg : {160, 241, 255, 279, 280, 400}) {
    // n is where mirroring at the end begins. For streaming it lies far beyond 279, the last
    // sample the window needs, so only the front is mirrored.
    const int64_t n = arg > 240 ? std::min<int64_t>(arg, 10240) : 10240;
    std::vector<int16_t> window(400);
    for (int j = 0; j < 400; ++j) {
      int64_t k = j - 120;
      // Mirroring repeats the edge sample: -1 becomes 0 and -120 becomes 119. At the end, with n =
      // 241, 241 becomes 240 and 279 becomes 202.
      if (k < 0) k = -k - 1;
      if (k >= n) k = 2 * n - k - 1;
      window[j] = stream[k];
    }
    Driver driver;
    const FrontendRun run = driver.Stream(stream, 3, arg);
    ASSERT_GE(run.rows.size(), 2u);
    EXPECT_EQ(run.rows[0], RowOfWindow(window)) << "arg " << arg;
    // The second row comes from the history: stream samples 40 .. 439, with nothing mirrored.
    std::vector<int16_t> second(stream.begin() + 40, stream.begin() + 440);
    // Here a short buffer is followed by zeros, not mirrored. With arg 241 the second buffer
    // covers samples 160 to 400, so window positions 361 to 399 are zero.
    if (arg > 240 && arg < 280) std::fill(second.begin() + 120 + arg, second.end(), 0);
    EXPECT_EQ(run.rows[1], RowOfWindow(second)) << "arg " << arg;
  }
}

// The direct framing never reads at or beyond its count: such positions are zero.
TEST(FeatureFrontendAcceptFrame, DirectFramingReadsNothingFromTheCountOn) {
  constexpr int kCalls = 80;
  const std::vector<int16_t> stream = SpeechLikeSignal(kFrame * kCalls, 13);
  Driver full_driver;
  const FrontendRun full = full_driver.Stream(stream, kCalls, 400);
  for (int64_t arg : {241, 250, 279, 280, 300, 399}) {
    SCOPED_TRACE("arg " + std::to_string(arg));
    // Both drivers see the same samples below arg, so any difference in the results would have to
    // come from the garbage behind it.
    Driver exact_driver, garbage_driver;
    const FrontendRun exact = exact_driver.Stream(stream, kCalls, arg, Buffer::kExact);
    const FrontendRun garbage = garbage_driver.Stream(stream, kCalls, arg, Buffer::kGarbageBeyondArg);
    EXPECT_EQ(exact.chunks, garbage.chunks);
    EXPECT_EQ(exact.rows, garbage.rows);
    if (arg >= 280) {
      EXPECT_EQ(exact.chunks, full.chunks);
      EXPECT_EQ(exact.rows, full.rows);
    } else {
      // Every later window sees zeros where the buffer ends.
      for (int r = 1; r < kCalls; ++r) {
        std::vector<int16_t> window(400, 0);
        for (int j = 0; j < 400; ++j) {
          const int64_t at = 160 * r - 120 + j;
          // The first 120 positions come from history and stay real however short the current
          // buffer is.
          const bool in_buffer = j < 120 || j - 120 < arg;
          if (in_buffer && at < static_cast<int64_t>(stream.size())) window[j] = stream[at];
        }
        ASSERT_EQ(exact.rows[r], RowOfWindow(window)) << "row " << r;
      }
    }
  }
}

// Rows exist from creation, so a chunk that comes before 45 rows were computed holds zeros, not stale memory.
TEST(FeatureFrontendAcceptFrame, EarlyChunksCarryZeroRows) {
  struct Step { int64_t arg; int64_t frame_index; };
  struct Case { const char* name; std::vector<Step> steps; };
  // Chunks follow the frame index passed in, not the number of rows computed: direct ones fall on
  // 44 and 76, streaming ones on 45. Jumping ahead thus forces a chunk early. In the second case
  // index 0 gives no row and index 45 the first, so 44 zero rows precede it.
  const Case cases[] = {
      {"direct, first index 44", {{400, 44}}},
      {"streaming, second call at index 45", {{160, 0}, {160, 45}}},
      {"direct then streaming", {{400, 0}, {400, 1}, {400, 2}, {160, 3}, {160, 4}, {160, 5}, {160, 45}}},
      {"streaming then direct", {{160, 0}, {160, 1}, {160, 2}, {300, 3}, {300, 44}}},
      {"direct, chunk at index 76", {{400, 70}, {400, 71}, {400, 76}}},
  };
  const std::vector<int16_t> stream = SpeechLikeSignal(kFrame * 90, 17);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Driver driver;
    FrontendRun run;
    for (const Step& s : k.steps) driver.Call(stream, s.frame_index, s.arg, Buffer::kExact, &run);
    ASSERT_EQ(run.chunks.size(), 1u);
    ASSERT_EQ(run.chunk_calls.back(), static_cast<int>(k.steps.size()));
    const int written = static_cast<int>(run.rows.size());
    // With 45 or more rows no zero row would be left to check.
    ASSERT_LT(written, kChunkRows);
    for (int r = 0; r < kChunkRows - written; ++r) EXPECT_EQ(ChunkRow(run.chunks[0], r), Row(kRowFloats, 0.0f)) << r;
    for (int r = 0; r < written; ++r) EXPECT_EQ(ChunkRow(run.chunks[0], kChunkRows - written + r), run.rows[r]);
  }
}

// A constant signal leaves nothing after mean removal: the floor in every bin, whatever the framing.
TEST(FeatureFrontendAcceptFrame, ConstantInputGivesTheFloorEverywhere) {
  for (int16_t level : {0, 1000, -32768, 32767}) {
    for (int64_t arg : {160, 400}) {
      Driver driver;
      // Sixty frames for 50 calls keep zero padding out of the direct buffers, the last of which
      // ends at sample 8239 of 9600. Padding would break the constant signal; mirroring the first
      // window does not, as it repeats the same level.
      const FrontendRun run = driver.Stream(std::vector<int16_t>(kFrame * 60, level), 50, arg);
      ASSERT_EQ(run.chunks.size(), 1u);
      for (float v : run.chunks[0]) ASSERT_EQ(v, -15.942385f) << "level " << level << " arg " << arg;
    }
  }
}

}  // namespace
