/*
 * Resolves each encoder tensor name to memory and records address and size in the two
 * EncoderBuffer lists the runner is given. A state output called new_ plus an input's name gets
 * that input's own address, so what one run writes is what the next run reads. The transducer's
 * encoder_out_buffer must be set before binding, because the pointer is stored as it stands at
 * that moment.
 */
#include "engine/encoder_binding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/encoder_description.h"
#include "engine/encoder_state_arena.h"
#include "search/transducer.h"

namespace {

constexpr char kNewPrefix[] = "new_";
constexpr size_t kNewPrefixLength = sizeof(kNewPrefix) - 1;

EncoderBuffer* ReserveList(int32_t count) {
  return count > 0 ? static_cast<EncoderBuffer*>(std::calloc(static_cast<size_t>(count), sizeof(EncoderBuffer)))
                   : nullptr;
}

// Dropping the four characters of the prefix leaves the input's name: "new_abc" is looked up as
// "abc". A name that is neither encoder_out nor prefixed has no place.
void* OutputPlace(uint8_t* arena, ZelkorTransducer* transducer, const char* name) {
  if (std::strcmp(name, kEncoderOutSlot.name) == 0) return transducer->encoder_out_buffer;
  if (std::strncmp(name, kNewPrefix, kNewPrefixLength) != 0) return nullptr;
  return EncoderArenaPlace(arena, name + kNewPrefixLength);
}

}  // namespace

uint8_t* EncoderArenaPlace(uint8_t* arena, const char* name) {
  if (arena == nullptr || name == nullptr) return nullptr;
  for (const EncoderTensorSlot& slot : kEncoderInputSlots) {
    if (std::strcmp(slot.name, name) == 0) return arena + slot.offset;
  }
  return nullptr;
}

int32_t BindEncoderTensors(uint8_t* arena, ZelkorTransducer* transducer) {
  const int32_t num_inputs = EncoderNumInputs();
  const int32_t num_outputs = EncoderNumOutputs();
  EncoderBuffer* inputs = ReserveList(num_inputs);
  EncoderBuffer* outputs = ReserveList(num_outputs);
  // free accepts NULL, so whichever list was reserved is released and the transducer stays
  // untouched.
  if (inputs == nullptr || outputs == nullptr) {
    std::free(inputs);
    std::free(outputs);
    return -1;
  }
  // Ownership passes before names are resolved, so the transducer holds both lists even when -1
  // follows.
  transducer->encoder_inputs = inputs;
  transducer->encoder_outputs = outputs;
  transducer->num_encoder_inputs = num_inputs;
  transducer->num_encoder_outputs = num_outputs;

  bool bound = true;
  for (int32_t j = 0; j < num_outputs; ++j) {
    outputs[j].size = EncoderOutputSize(j);
    const char* name = EncoderOutputName(j);
    outputs[j].data = name != nullptr ? OutputPlace(arena, transducer, name) : nullptr;
    if (outputs[j].data == nullptr) {
      std::printf("Error: output name: %s not found\n", name != nullptr ? name : "(null)");
      outputs[j].size = 0;
      bound = false;
    }
  }
  for (int32_t i = 0; i < num_inputs; ++i) {
    const char* name = EncoderInputName(i);
    void* place = EncoderArenaPlace(arena, name);
    if (place == nullptr) {
      std::printf("Error: input name: %s not found\n", name != nullptr ? name : "(null)");
      bound = false;
      continue;
    }
    inputs[i].data = place;
    inputs[i].size = EncoderInputSize(i);
  }
  return bound ? 0 : -1;
}
