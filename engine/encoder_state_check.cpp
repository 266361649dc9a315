/*
 * Scans the encoder's output and float state for NaN or infinity, and can zero the state. Both
 * loops start at slot 1 because slot 0 is the feature chunk, not carried state.
 */
#include "engine/encoder_state_check.h"

#include <cmath>
#include <cstring>

#include "engine/encoder_state_arena.h"

namespace {

bool AllFinite(const uint8_t* bytes, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    float v;
    // memcpy reads the float without relying on the byte pointer's alignment.
    std::memcpy(&v, bytes + i * 4, sizeof(v));
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

bool EncoderResultIsFinite(const float* encoder_out, const uint8_t* arena) {
  if (!AllFinite(reinterpret_cast<const uint8_t*>(encoder_out), kEncoderOutSlot.bytes / 4)) return false;
  for (int k = 1; k < kEncoderNumInputs; ++k) {
    const EncoderTensorSlot& slot = kEncoderInputSlots[k];
    if (slot.dtype != EncoderDtype::kFloat32) continue;
    if (!AllFinite(arena + slot.offset, slot.bytes / 4)) return false;
  }
  return true;
}

void ResetEncoderState(uint8_t* arena) {
  for (int k = 1; k < kEncoderNumInputs; ++k) {
    const EncoderTensorSlot& slot = kEncoderInputSlots[k];
    // All-zero bytes mean 0 for floats and integers alike, so one memset suits every slot.
    std::memset(arena + slot.offset, 0, static_cast<size_t>(slot.bytes));
  }
}
