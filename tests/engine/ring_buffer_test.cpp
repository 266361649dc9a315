/*
 * Checks a byte ring buffer that overwrites its oldest data when full. Most tests drive it with
 * writes and reads and then look both at the returned counts and at the positions inside the
 * structure; a random run compares it step by step with a plain queue. Messages on standard output
 * are part of the contract here, so calls are wrapped to capture them and compared word for word.
 * A unique_ptr with its own deleter destroys each buffer at the end of its test.
 */
#include "engine/ring_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// The same message covers two refusals: a write longer than the capacity and a buffer whose
// storage is missing.
const std::string kTooLong = "writeRingBuff: elementLen is too long, or CircleBufMemPool's data is NULL\n";
const std::string kOverwrite =
    "writeRingBuff: elementLen is too long! The addition of new data has led to the depletion of the "
    "RingBuff and the need to overwrite old data\n";

// unique_ptr does not call its deleter for a null pointer, so a failed create would not add the
// destroy function's NULL message.
struct RingDeleter {
  void operator()(CircleBufMemPool* b) const { destroyRingBuff(b); }
};
using RingPtr = std::unique_ptr<CircleBufMemPool, RingDeleter>;

// Steps of 7 modulo 256 repeat only after 256 bytes, so data shifted by a few places is noticed.
// Bytes(3, 50) gives 50, 57, 64.
std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i * 7);
  return v;
}

// Runs f with stdout captured and returns what it printed.
template <typename F>
std::string Stdout(F f) {
  // Captures cannot be nested: googletest allows one stdout capturer at a time, so f must not call
  // Stdout itself.
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

TEST(RingBuffer, CreateStartsEmpty) {
  RingPtr b(createRingBuff(6400));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->magic, 0x12ff8e5u);
  EXPECT_NE(b->data, nullptr);
  EXPECT_EQ(b->capacity, 6400u);
  EXPECT_EQ(b->read_pos, 0u);
  EXPECT_EQ(b->write_pos, 0u);
  EXPECT_EQ(countRingBuff(b.get()), 0u);
}

// A random mix of writes, reads and resets against a plain queue that drops its oldest bytes.
TEST(RingBuffer, AgreesWithQueueModel) {
  // The tiny capacities wrap on almost every step and reach the edge cases often; 6400 is the size
  // the other tests use.
  for (uint32_t capacity : {1u, 7u, 64u, 6400u}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    RingPtr b(createRingBuff(capacity));
    std::deque<uint8_t> model;
    // Seeding with the capacity makes every run repeat the same sequence, so a reported step can
    // be reproduced.
    std::mt19937 rng(capacity);
    uint8_t next = 0;
    for (int step = 0; step < 4000; ++step) {
      // Of ten draws, 0 to 4 write, 5 to 8 read and 9 resets.
      const uint32_t op = rng() % 10;
      // Lengths run from 0 to one and a half times the capacity plus 1, for 64 from 0 to 97, so
      // empty, fitting and overlong requests all occur.
      const uint32_t len = rng() % (capacity + capacity / 2 + 2);
      if (op < 5) {
        std::vector<uint8_t> data(len);
        for (uint8_t& v : data) v = next++;
        data.reserve(len + 1);  // a real pointer even for an empty write
        uint32_t written = 0;
        const std::string out = Stdout([&] { written = writeRingBuff(b.get(), data.data(), len); });
        if (len > capacity) {
          EXPECT_EQ(written, 0u);
          EXPECT_EQ(out, kTooLong);
        } else {
          EXPECT_EQ(written, len);
          // The expected message depends on the fill before this write, so it must be worked out
          // before the model takes the new bytes.
          EXPECT_EQ(out, model.size() + len > capacity ? kOverwrite : "");
          model.insert(model.end(), data.begin(), data.end());
          while (model.size() > capacity) model.pop_front();
        }
      } else if (op < 9) {
        // One spare byte holds a marker; since want is at most len, got[want] always exists and
        // shows a read that wrote too far.
        std::vector<uint8_t> got(len + 1, 0xEE);
        const uint32_t read = readRingBuff(b.get(), got.data(), len);
        const uint32_t want = std::min<uint32_t>(len, static_cast<uint32_t>(model.size()));
        ASSERT_EQ(read, want) << "step " << step;
        for (uint32_t i = 0; i < want; ++i) {
          ASSERT_EQ(got[i], model.front()) << "step " << step << " byte " << i;
          model.pop_front();
        }
        EXPECT_EQ(got[want], 0xEE) << "read past its length";
      } else {
        EXPECT_EQ(resetRingBuff(b.get()), model.size());
        model.clear();
        for (uint32_t i = 0; i < capacity; ++i) ASSERT_EQ(b->data[i], 0);
      }
      ASSERT_EQ(countRingBuff(b.get()), model.size()) << "step " << step;
      // write_pos wraps at once and stays below the capacity, while read_pos may rest on the
      // capacity itself. That is why the relation below compares both sides modulo the capacity:
      // with capacity 8, a full read leaves read_pos 8, count 0 and write_pos 0.
      ASSERT_LT(b->write_pos, capacity);
      ASSERT_LE(b->read_pos, capacity);
      ASSERT_EQ((b->read_pos + b->count) % capacity, b->write_pos % capacity);
    }
  }
}

// After an exact fill write_pos is back where an empty buffer has it, so only the count tells full
// from empty.
TEST(RingBuffer, ExactFillWrapsWritePositionToZero) {
  RingPtr b(createRingBuff(6400));
  const std::vector<uint8_t> data = Bytes(6400, 1);
  EXPECT_EQ(Stdout([&] { EXPECT_EQ(writeRingBuff(b.get(), data.data(), 6400), 6400u); }), "");
  EXPECT_EQ(b->write_pos, 0u);
  EXPECT_EQ(countRingBuff(b.get()), 6400u);
}

TEST(RingBuffer, OverlongWriteIsRefusedAndChangesNothing) {
  RingPtr b(createRingBuff(6400));
  const std::vector<uint8_t> data = Bytes(6401, 1);
  EXPECT_EQ(Stdout([&] { EXPECT_EQ(writeRingBuff(b.get(), data.data(), 6401), 0u); }), kTooLong);
  EXPECT_EQ(b->write_pos, 0u);
  EXPECT_EQ(countRingBuff(b.get()), 0u);
}

TEST(RingBuffer, WriteIntoFullBufferOverwritesOldest) {
  RingPtr b(createRingBuff(6400));
  const std::vector<uint8_t> first = Bytes(6400, 1);
  const std::vector<uint8_t> second = Bytes(100, 200);
  writeRingBuff(b.get(), first.data(), 6400);
  EXPECT_EQ(Stdout([&] { EXPECT_EQ(writeRingBuff(b.get(), second.data(), 100), 100u); }), kOverwrite);
  EXPECT_EQ(countRingBuff(b.get()), 6400u);
  // The overwrite pushes the read position along: the first write ends at 0, then 100 new bytes
  // move both positions to 100, where the oldest surviving byte lies.
  EXPECT_EQ(b->read_pos, b->write_pos);
  std::vector<uint8_t> got(6400);
  EXPECT_EQ(readRingBuff(b.get(), got.data(), 6400), 6400u);
  // What remains is the first data without its oldest 100 bytes, then the 100 new ones: 6300 +
  // 100.
  std::vector<uint8_t> newest(first.begin() + 100, first.end());
  newest.insert(newest.end(), second.begin(), second.end());
  EXPECT_EQ(got, newest);
}

TEST(RingBuffer, ShortReadZeroWriteAndReset) {
  RingPtr b(createRingBuff(6400));
  const std::vector<uint8_t> twenty = Bytes(20, 3);
  writeRingBuff(b.get(), twenty.data(), 20);
  std::vector<uint8_t> got(50);
  EXPECT_EQ(readRingBuff(b.get(), got.data(), 50), 20u);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 20), twenty);

  const uint32_t read_pos = b->read_pos, write_pos = b->write_pos;
  // An empty write returns 0 just as a refusal does; the missing message is what tells them apart.
  EXPECT_EQ(Stdout([&] { EXPECT_EQ(writeRingBuff(b.get(), twenty.data(), 0), 0u); }), "");
  EXPECT_EQ(b->read_pos, read_pos);
  EXPECT_EQ(b->write_pos, write_pos);
  EXPECT_EQ(countRingBuff(b.get()), 0u);

  const std::vector<uint8_t> many = Bytes(300, 9);
  writeRingBuff(b.get(), many.data(), 300);
  // Reset returns the number of bytes it discards, not a status.
  EXPECT_EQ(resetRingBuff(b.get()), 300u);
  EXPECT_EQ(countRingBuff(b.get()), 0u);
  EXPECT_EQ(b->read_pos, 0u);
  EXPECT_EQ(b->write_pos, 0u);
  EXPECT_EQ(std::vector<uint8_t>(b->data, b->data + 6400), std::vector<uint8_t>(6400, 0));
}

// A read that ends exactly at the end leaves read_pos at the capacity; the next read starts at 0.
TEST(RingBuffer, ReadPositionAtCapacityReadsFromTheStart) {
  RingPtr b(createRingBuff(8));
  const std::vector<uint8_t> data = Bytes(8, 1);
  writeRingBuff(b.get(), data.data(), 8);
  std::vector<uint8_t> got(8);
  EXPECT_EQ(readRingBuff(b.get(), got.data(), 8), 8u);
  EXPECT_EQ(b->read_pos, 8u);
  const std::vector<uint8_t> more = Bytes(3, 50);
  writeRingBuff(b.get(), more.data(), 3);
  EXPECT_EQ(readRingBuff(b.get(), got.data(), 8), 3u);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 3), more);
  EXPECT_EQ(b->read_pos, 3u);
}

TEST(RingBuffer, MissingPointersAreReportedNotFollowed) {
  RingPtr b(createRingBuff(16));
  uint8_t bytes[4] = {1, 2, 3, 4};
  struct Case { const char* name; std::function<uint32_t()> call; std::string message; };
  const Case cases[] = {
      {"write NULL buffer", [&] { return writeRingBuff(nullptr, bytes, 4); }, "writeRingBuff: CircleBufMemPool is NULL\n"},
      {"write NULL source", [&] { return writeRingBuff(b.get(), nullptr, 4); }, "writeRingBuff: srcBuff is NULL\n"},
      {"read NULL buffer", [&] { return readRingBuff(nullptr, bytes, 4); }, "readRingBuff: CircleBufMemPool is NULL\n"},
      {"read NULL destination", [&] { return readRingBuff(b.get(), nullptr, 4); }, "readRingBuff: destBuff is NULL\n"},
      {"reset NULL buffer", [&] { return resetRingBuff(nullptr); }, "resetRingBuff: CircleBufMemPool is NULL\n"},
      {"count NULL buffer", [&] { return countRingBuff(nullptr); }, "countRingBuff: CircleBufMemPool is NULL\n"},
      {"destroy NULL buffer", [&] { destroyRingBuff(nullptr); return 0u; }, "destroyRingBuff: CircleBufMemPool is NULL\n"},
  };
  // Four bytes are stored first, so that a rejected call which disturbed the buffer would change
  // the count checked after each case.
  writeRingBuff(b.get(), bytes, 4);
  for (const Case& k : cases) {
    // Starts at 99 so that the expected 0 must come from the call.
    uint32_t result = 99;
    EXPECT_EQ(Stdout([&] { result = k.call(); }), k.message) << k.name;
    EXPECT_EQ(result, 0u) << k.name;
    EXPECT_EQ(countRingBuff(b.get()), 4u) << k.name;
  }
}

TEST(RingBuffer, MissingStorageIsRefused) {
  RingPtr b(createRingBuff(16));
  free(b->data);
  // Clearing the pointer after the free keeps the later calls and the deleter from touching
  // released memory.
  b->data = nullptr;
  uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(Stdout([&] { EXPECT_EQ(writeRingBuff(b.get(), bytes, 4), 0u); }), kTooLong);
  EXPECT_EQ(Stdout([&] { EXPECT_EQ(readRingBuff(b.get(), bytes, 4), 0u); }),
            "readRingBuff: CircleBufMemPool's data is NULL\n");
  EXPECT_EQ(resetRingBuff(b.get()), 0u);
  EXPECT_EQ(countRingBuff(b.get()), 0u);
}

}  // namespace
