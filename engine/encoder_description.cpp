/*
 * Answers index-based queries about the encoder's tensors from the shared slot table. Size queries
 * go through the slot lookups, while output names come from a separate table built on first use.
 * Out-of-range indices yield null or 0.
 */
#include "engine/encoder_description.h"

#include <cstdio>

namespace {

constexpr char kNewPrefix[] = "new_";
constexpr int kMaxOutputName = 40;

// The unsigned casts fold both bounds into one comparison: -1 becomes 4294967295, far above count.
bool InRange(int32_t index, int count) { return static_cast<uint32_t>(index) < static_cast<uint32_t>(count); }

// "new_" followed by each state input's name, built once from the slot table.
struct OutputNames {
  char text[kEncoderNumOutputs][kMaxOutputName];
  OutputNames() {
    std::snprintf(text[0], kMaxOutputName, "%s", kEncoderOutSlot.name);
    for (int k = 1; k < kEncoderNumOutputs; ++k) {
      std::snprintf(text[k], kMaxOutputName, "%s%s", kNewPrefix, kEncoderInputSlots[k].name);
    }
  }
};

const OutputNames& Names() {
  // Constructed on the first call and kept until exit, so the name pointers handed out stay valid.
  static const OutputNames names;
  return names;
}

}  // namespace

const EncoderTensorSlot* EncoderInputSlot(int32_t index) {
  return InRange(index, kEncoderNumInputs) ? &kEncoderInputSlots[index] : nullptr;
}

const EncoderTensorSlot* EncoderOutputSlot(int32_t index) {
  if (!InRange(index, kEncoderNumOutputs)) return nullptr;
  // A state output shares its input's slot, whose name lacks the new_ prefix; EncoderOutputName
  // gives the prefixed one.
  return index == 0 ? &kEncoderOutSlot : &kEncoderInputSlots[index];
}

int32_t EncoderNumInputs() { return kEncoderNumInputs; }
int32_t EncoderNumOutputs() { return kEncoderNumOutputs; }

const char* EncoderInputName(int32_t index) {
  const EncoderTensorSlot* slot = EncoderInputSlot(index);
  return slot != nullptr ? slot->name : nullptr;
}

const char* EncoderOutputName(int32_t index) {
  return InRange(index, kEncoderNumOutputs) ? Names().text[index] : nullptr;
}

int64_t EncoderInputSize(int32_t index) {
  const EncoderTensorSlot* slot = EncoderInputSlot(index);
  return slot != nullptr ? slot->bytes : 0;
}

int64_t EncoderOutputSize(int32_t index) {
  const EncoderTensorSlot* slot = EncoderOutputSlot(index);
  return slot != nullptr ? slot->bytes : 0;
}

