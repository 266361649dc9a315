// The zero-filled buffer that holds the encoder's feature chunk and its carried state at fixed places.
#ifndef ORVEL_ZELKOR_ENGINE_ENCODER_STATE_ARENA_H
#define ORVEL_ZELKOR_ENGINE_ENCODER_STATE_ARENA_H

#include <cstddef>
#include <cstdint>

enum class EncoderDtype : uint8_t { kFloat32, kInt64 };

// One encoder input: its name, element type, dense shape, size in bytes and place in the arena.
struct EncoderTensorSlot {
  const char* name;
  EncoderDtype dtype;
  int32_t ndim;
  int64_t shape[4];
  int64_t bytes;
  int64_t offset;
};

constexpr int kEncoderNumInputs = 21;
constexpr int kEncoderNumOutputs = 21;
constexpr size_t kEncoderStateArenaBytes = 338528;

// The encoder's inputs in its own order; output k (k >= 1) is "new_" + input k's name, same type and place.
constexpr EncoderTensorSlot kEncoderInputSlots[kEncoderNumInputs] = {
    {"x", EncoderDtype::kFloat32, 3, {1, 45, 80, 0}, 14400, 0},
    {"cached_key_0", EncoderDtype::kFloat32, 3, {128, 1, 128, 0}, 65536, 31164},
    {"cached_nonlin_attn_0", EncoderDtype::kFloat32, 4, {1, 1, 128, 60}, 30720, 96700},
    {"cached_val1_0", EncoderDtype::kFloat32, 3, {128, 1, 48, 0}, 24576, 127420},
    {"cached_val2_0", EncoderDtype::kFloat32, 3, {128, 1, 48, 0}, 24576, 151996},
    {"cached_conv1_0", EncoderDtype::kFloat32, 3, {1, 80, 15, 0}, 4800, 176572},
    {"cached_conv2_0", EncoderDtype::kFloat32, 3, {1, 80, 15, 0}, 4800, 181372},
    {"cached_key_1", EncoderDtype::kFloat32, 3, {64, 1, 128, 0}, 32768, 186172},
    {"cached_nonlin_attn_1", EncoderDtype::kFloat32, 4, {1, 1, 64, 60}, 15360, 218940},
    {"cached_val1_1", EncoderDtype::kFloat32, 3, {64, 1, 48, 0}, 12288, 234300},
    {"cached_val2_1", EncoderDtype::kFloat32, 3, {64, 1, 48, 0}, 12288, 246588},
    {"cached_conv1_1", EncoderDtype::kFloat32, 3, {1, 80, 15, 0}, 4800, 258876},
    {"cached_conv2_1", EncoderDtype::kFloat32, 3, {1, 80, 15, 0}, 4800, 263676},
    {"cached_key_2", EncoderDtype::kFloat32, 3, {32, 1, 128, 0}, 16384, 268476},
    {"cached_nonlin_attn_2", EncoderDtype::kFloat32, 4, {1, 1, 32, 60}, 7680, 284860},
    {"cached_val1_2", EncoderDtype::kFloat32, 3, {32, 1, 48, 0}, 6144, 292540},
    {"cached_val2_2", EncoderDtype::kFloat32, 3, {32, 1, 48, 0}, 6144, 298684},
    {"cached_conv1_2", EncoderDtype::kFloat32, 3, {1, 80, 7, 0}, 2240, 304828},
    {"cached_conv2_2", EncoderDtype::kFloat32, 3, {1, 80, 7, 0}, 2240, 307068},
    {"embed_states", EncoderDtype::kFloat32, 4, {1, 128, 3, 19}, 29184, 309308},
    {"processed_lens", EncoderDtype::kInt64, 1, {1, 0, 0, 0}, 8, 338496},
};

// The encoder output that is not carried state: 8 encoder frames of 160 values.
constexpr EncoderTensorSlot kEncoderOutSlot = {"encoder_out", EncoderDtype::kFloat32, 3, {1, 8, 160, 0}, 5120, 0};

// The feature chunk the front end writes: 45 rows of 80 log-mel values, oldest first.
constexpr int kChunkRows = 45;
constexpr int kChunkBins = 80;
constexpr size_t kArenaXOffset = 0;
constexpr size_t kArenaXBytes = 14400;

// The 18 caches (inputs 1 to 18) lie between cached_key_0 and the end of cached_conv2_2, contiguous.
constexpr int kFirstCacheInput = 1;
constexpr int kLastCacheInput = 18;

#endif
