/*
 * Exercises the C calls that allocate, fill, read and free arrays, checking refusals as well as
 * results. The tests allocate through TVMArrayAlloc, move bytes with the two copy calls and hand
 * the handle back to TVMArrayFree. A refusal shows as a nonzero return, and its reason is read
 * from TVMGetLastError right after the refused call. Freed arrays are kept in a store that threads
 * share, so the test that measures the store compares with the amount kept before it began.
 */
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime_api.h"
#include "runtime/runtime_test_hooks.h"

namespace {

TEST(ArrayApi, AllocatesAZeroedAlignedDenseCpuArray) {
  // The arguments after the shape are the rank, type code, bits, lanes, device type, device id and
  // the handle to fill in.
  const int64_t shape[] = {1, 128, 3, 19};
  TVMArrayHandle a = nullptr;
  ASSERT_EQ(TVMArrayAlloc(shape, 4, kDLFloat, 32, 1, kDLCPU, 0, &a), 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ndim, 4);
  EXPECT_EQ(a->dtype.code, kDLFloat);
  EXPECT_EQ(a->dtype.bits, 32);
  EXPECT_EQ(a->dtype.lanes, 1);
  EXPECT_EQ(a->device.device_type, kDLCPU);
  EXPECT_EQ(a->device.device_id, 0);
  EXPECT_EQ(a->strides, nullptr);
  EXPECT_EQ(a->byte_offset, 0u);
  EXPECT_EQ(std::vector<int64_t>(a->shape, a->shape + 4), std::vector<int64_t>(shape, shape + 4));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a->data) % 64, 0u);
  // Starts as ones, so the zeros checked below can only have come from the array. The copy covers
  // 7296 floats, 29184 bytes.
  std::vector<float> zeros(128 * 3 * 19, 1.0f);
  ASSERT_EQ(TVMArrayCopyToBytes(a, zeros.data(), zeros.size() * 4), 0);
  for (float v : zeros) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(TVMArrayFree(a), 0);
}

// Freed arrays are kept for reuse: one of the same size, asked for again with another shape and
// type, must come back zeroed and described as asked, never as the array it was.
TEST(ArrayApi, AReusedArrayIsZeroedAndTakesTheNewShape) {
  // Both requests come to 96 bytes: 4 * 6 floats of 4 bytes here, 12 integers of 8 bytes below.
  // Equal sizes make the second request a candidate for the block just freed, which still held
  // ones.
  const int64_t shape[] = {4, 6};
  TVMArrayHandle a = nullptr;
  ASSERT_EQ(TVMArrayAlloc(shape, 2, kDLFloat, 32, 1, kDLCPU, 0, &a), 0);
  std::vector<float> ones(24, 1.0f);
  ASSERT_EQ(TVMArrayCopyFromBytes(a, ones.data(), ones.size() * 4), 0);
  ASSERT_EQ(TVMArrayFree(a), 0);
  const int64_t other[] = {12};
  TVMArrayHandle b = nullptr;
  ASSERT_EQ(TVMArrayAlloc(other, 1, kDLInt, 64, 1, kDLCPU, 0, &b), 0);
  EXPECT_EQ(b->ndim, 1);
  EXPECT_EQ(b->shape[0], 12);
  EXPECT_EQ(b->dtype.code, kDLInt);
  EXPECT_EQ(b->dtype.bits, 64);
  std::vector<int64_t> read(12, 7);
  ASSERT_EQ(TVMArrayCopyToBytes(b, read.data(), read.size() * 8), 0);
  for (int64_t v : read) EXPECT_EQ(v, 0);
  EXPECT_NE(TVMArrayCopyToBytes(b, read.data(), 24 * 4 + 8), 0);  // its size is the new one
  EXPECT_EQ(TVMArrayFree(b), 0);
}

// Arrays freed after threads held them at the same time are kept only to one thread's worth; the
// rest go, and the kept ones serve the next caller without allocating. Larger than any other test's
// arrays, so the bound is this test's own.
TEST(ArrayApi, KeepsOneThreadsWorthOfFreedArrays) {
  // Three threads with two arrays each put six arrays, 48 MiB, in use at once.
  constexpr int kThreads = 3;
  const int64_t shape[] = {2, 1024, 1024};  // 8 MiB of float32
  constexpr uint64_t kBytes = 8u << 20;
  const uint64_t kept_before = RuntimeTestArrayBytesKept();
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      TVMArrayHandle a = nullptr, b = nullptr;
      ASSERT_EQ(TVMArrayAlloc(shape, 3, kDLFloat, 32, 1, kDLCPU, 0, &a), 0);
      ASSERT_EQ(TVMArrayAlloc(shape, 3, kDLFloat, 32, 1, kDLCPU, 0, &b), 0);
      {
        std::unique_lock<std::mutex> lock(mutex);
        ++holding;
        changed.notify_all();
        // Waits until the other threads hold their two arrays as well. Without this a thread could
        // free its pair before another allocates, and the six would never be live together. The
        // count only grows, so the condition stays true for a thread that wakes late.
        changed.wait(lock, [&] { return holding == kThreads; });
      }
      EXPECT_EQ(TVMArrayFree(b), 0);
      EXPECT_EQ(TVMArrayFree(a), 0);
    });
  }
  for (std::thread& th : threads) th.join();
  const uint64_t kept = RuntimeTestArrayBytesKept();
  // At least one array of 8 MiB must have been kept and at most two, which is what one thread
  // held.
  EXPECT_GE(kept, kept_before + kBytes);
  EXPECT_LE(kept, kept_before + 2 * kBytes);
  TVMArrayHandle again = nullptr;
  ASSERT_EQ(TVMArrayAlloc(shape, 3, kDLFloat, 32, 1, kDLCPU, 0, &again), 0);
  EXPECT_EQ(RuntimeTestArrayBytesKept(), kept - kBytes);  // served from the kept ones
  EXPECT_EQ(TVMArrayFree(again), 0);
}

TEST(ArrayApi, CopiesExactlyTheArraySize) {
  const int64_t shape[] = {1};
  TVMArrayHandle a = nullptr;
  ASSERT_EQ(TVMArrayAlloc(shape, 1, kDLInt, 64, 1, kDLCPU, 0, &a), 0);
  // The value needs more than 32 bits, so a copy that moved only four bytes would not compare
  // equal.
  int64_t in = 123456789012345, out = 0;
  EXPECT_EQ(TVMArrayCopyFromBytes(a, &in, 8), 0);
  EXPECT_EQ(TVMArrayCopyToBytes(a, &out, 8), 0);
  EXPECT_EQ(out, in);
  EXPECT_NE(TVMArrayCopyFromBytes(a, &in, 7), 0);
  EXPECT_STREQ(TVMGetLastError(), "TVMArrayCopyFromBytes: 7 bytes given for an array of 8 bytes");
  EXPECT_NE(TVMArrayCopyToBytes(a, &out, 9), 0);
  // A null buffer is refused when there are bytes to move; the empty array further down accepts
  // one with a size of 0.
  EXPECT_NE(TVMArrayCopyToBytes(a, nullptr, 8), 0);
  EXPECT_EQ(TVMArrayFree(a), 0);
}

TEST(ArrayApi, RefusesWhatItCannotAllocate) {
  // The rank is a field of its own, not taken from the shape, so a case can claim rank 40 over a
  // single extent. The call has to refuse such a rank before it reads the extents.
  struct Case {
    std::vector<int64_t> shape;
    int ndim, code, bits, lanes, device_type, device_id;
  };
  // In the overflow case 2^30 * 2^30 * 16 is 2^64 elements, which wraps to 0 in 64 bits and would
  // pass for an empty array if the product were not checked.
  const Case cases[] = {
      {{4}, 1, kDLFloat, 32, 1, 2, 0},                         // not the CPU
      {{4}, 1, kDLFloat, 32, 1, kDLCPU, 1},                    // another device id
      {{-1}, 1, kDLFloat, 32, 1, kDLCPU, 0},                   // negative extent
      {{1 << 30, 1 << 30, 16}, 3, kDLFloat, 32, 1, kDLCPU, 0},  // size overflow
      {{4}, 1, kDLFloat, 12, 1, kDLCPU, 0},                    // bits not storable
      {{4}, 1, 9, 32, 1, kDLCPU, 0},                           // unknown code
      {{4}, 1, kDLFloat, 32, 0, kDLCPU, 0},                    // no lanes
      {{4}, -1, kDLFloat, 32, 1, kDLCPU, 0},                   // negative rank
      {{4}, 40, kDLFloat, 32, 1, kDLCPU, 0},                   // rank above the limit
  };
  for (const Case& c : cases) {
    // Starts non-null, so the null seen afterwards proves that the refused call cleared the
    // handle.
    TVMArrayHandle a = reinterpret_cast<TVMArrayHandle>(1);
    EXPECT_NE(TVMArrayAlloc(c.shape.data(), c.ndim, c.code, c.bits, c.lanes, c.device_type, c.device_id, &a), 0)
        << c.ndim << " " << c.code << " " << c.bits;
    EXPECT_EQ(a, nullptr);
    EXPECT_STRNE(TVMGetLastError(), "");
  }
  EXPECT_NE(TVMArrayAlloc(nullptr, 1, kDLFloat, 32, 1, kDLCPU, 0, nullptr), 0);
}

TEST(ArrayApi, ScalarsAndEmptyArraysHaveData) {
  TVMArrayHandle scalar = nullptr, empty = nullptr;
  // An extent of 0 makes the whole array 0 bytes, whatever the 5 says. A scalar has rank 0 and
  // needs no shape, yet holds one element of 4 bytes.
  const int64_t zero[] = {0, 5};
  ASSERT_EQ(TVMArrayAlloc(nullptr, 0, kDLFloat, 32, 1, kDLCPU, 0, &scalar), 0);
  ASSERT_EQ(TVMArrayAlloc(zero, 2, kDLFloat, 32, 1, kDLCPU, 0, &empty), 0);
  EXPECT_NE(scalar->data, nullptr);
  EXPECT_NE(empty->data, nullptr);
  float v = 2.5f;
  EXPECT_EQ(TVMArrayCopyFromBytes(scalar, &v, 4), 0);
  EXPECT_EQ(TVMArrayCopyFromBytes(empty, nullptr, 0), 0);
  EXPECT_EQ(TVMArrayFree(scalar), 0);
  EXPECT_EQ(TVMArrayFree(empty), 0);
}

TEST(ArrayApi, FreeRefusesForeignAndFreedArrays) {
  DLTensor foreign{};
  EXPECT_NE(TVMArrayFree(&foreign), 0);
  EXPECT_NE(TVMArrayFree(nullptr), 0);
  EXPECT_NE(TVMArrayCopyFromBytes(&foreign, nullptr, 0), 0);
  const int64_t shape[] = {2};
  TVMArrayHandle a = nullptr;
  ASSERT_EQ(TVMArrayAlloc(shape, 1, kDLFloat, 32, 1, kDLCPU, 0, &a), 0);
  EXPECT_EQ(TVMArrayFree(a), 0);
  // The handle was valid a moment ago; once freed it must be treated like the foreign tensor
  // above, even if its memory is kept for reuse.
  EXPECT_NE(TVMArrayFree(a), 0);
  EXPECT_STREQ(TVMGetLastError(), "TVMArrayFree: not an array allocated by TVMArrayAlloc");
}

}  // namespace
