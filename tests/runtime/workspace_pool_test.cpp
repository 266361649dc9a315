#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime_api.h"
#include "runtime/runtime_test_hooks.h"

namespace {

void* Take(uint64_t bytes) { return TVMBackendAllocWorkspace(1, 0, bytes, 2, 32); }
int Give(void* p) { return TVMBackendFreeWorkspace(1, 0, p); }

class WorkspacePool : public testing::Test {
 protected:
  void TearDown() override {
    RuntimeTestFailWorkspaceRequest(0);
    EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
  }
};

TEST_F(WorkspacePool, BlocksAreAlignedWritableAndReturnedInLifoOrder) {
  void* a = Take(4096);
  void* b = Take(100);
  void* c = Take(155648);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  for (void* p : {a, b, c}) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  static_cast<char*>(c)[155647] = 1;
  EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 3);
  EXPECT_EQ(Give(c), 0);
  EXPECT_EQ(Give(b), 0);
  EXPECT_EQ(Give(a), 0);
  EXPECT_EQ(RuntimeTestWorkspaceBlocksInUse(), 0);
}

TEST_F(WorkspacePool, ReturnedBlocksAreReused) {
  void* a = Take(2048);
  ASSERT_EQ(Give(a), 0);
  void* again = Take(2048);
  EXPECT_EQ(again, a);
  EXPECT_EQ(Give(again), 0);
}

TEST_F(WorkspacePool, ReturningAPointerNotHandedOutFails) {
  int local = 0;
  EXPECT_NE(Give(&local), 0);
  EXPECT_STREQ(TVMGetLastError(),
               "TVMBackendFreeWorkspace: pointer was not handed out by this thread's pool");
  EXPECT_NE(Give(nullptr), 0);
  void* a = Take(64);
  ASSERT_EQ(Give(a), 0);
  EXPECT_NE(Give(a), 0);  // returned twice
}

TEST_F(WorkspacePool, EachThreadHasItsOwnPool) {
  void* mine = Take(512);
  int other_status = 0;
  std::thread([&] { other_status = Give(mine); }).join();
  EXPECT_NE(other_status, 0);
  EXPECT_EQ(Give(mine), 0);
}

TEST_F(WorkspacePool, TheChosenRequestFailsWithNull) {
  RuntimeTestFailWorkspaceRequest(2);
  void* first = Take(128);
  void* second = Take(128);
  void* third = Take(128);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(Give(third), 0);
  EXPECT_EQ(Give(first), 0);
}

TEST_F(WorkspacePool, RefusesOtherDevicesAndOversizedRequests) {
  EXPECT_EQ(TVMBackendAllocWorkspace(2, 0, 64, 2, 32), nullptr);
  EXPECT_EQ(Take(uint64_t{1} << 40), nullptr);
  int local = 0;
  EXPECT_NE(TVMBackendFreeWorkspace(2, 0, &local), 0);
}

}  // namespace
