// The object behind the host's opaque handle.
#ifndef ORVEL_ZELKOR_ENGINE_ZELKOR_HANDLE_H
#define ORVEL_ZELKOR_ENGINE_ZELKOR_HANDLE_H

#include <cstdint>

#include "include/orvel_zelkor.h"

struct ZelkorEngine;

constexpr uint64_t kZelkorHandleMagic = 0x135264e;

struct ZelkorHandle {
  uint64_t magic;        // kZelkorHandleMagic, compared by every export that takes a handle
  ZelkorEngine* engine;  // owned
  uint8_t* arena;        // the EncoderStateArena, owned
};

#endif
