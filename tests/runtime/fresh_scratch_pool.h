// Runs a test body on a new thread that holds a workspace pool made for it: the shelf's idle pool,
// if there is one, is leased aside by another thread for as long as the body runs.
#ifndef ZELKOR_TESTS_RUNTIME_FRESH_SCRATCH_POOL_H
#define ZELKOR_TESTS_RUNTIME_FRESH_SCRATCH_POOL_H

#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime_api.h"
#include "runtime/thread_scratch.h"

template <typename Body>
void OnThreadWithFreshPool(Body&& body) {
  std::thread([&] {
    zelkor::runtime::ScratchHold hold;
    void* aside = TVMBackendAllocWorkspace(1, 0, 64, 2, 32);
    std::thread([&] {
      zelkor::runtime::ScratchHold fresh;
      body();
    }).join();
    EXPECT_EQ(TVMBackendFreeWorkspace(1, 0, aside), 0);
  }).join();
}

#endif
