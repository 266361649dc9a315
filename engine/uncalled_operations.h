// Operations of the encoder's interface that nothing in the library calls: the forwarding twins of
// the description and of the runner, and a runner per thread. Kept apart, so that the files the
// engine runs through hold only what runs.
#ifndef ORVEL_ZELKOR_ENGINE_UNCALLED_OPERATIONS_H
#define ORVEL_ZELKOR_ENGINE_UNCALLED_OPERATIONS_H

#include <cstdint>

#include "engine/encoder_description.h"
#include "engine/encoder_runner.h"

// Answers nothing; kept for the description's complete set of operations.
const void* EncoderDescriptionReserved();

// Forwarding twins of the description, same signatures.
int32_t encoder_num_inputs();
int32_t encoder_num_outputs();
const char* encoder_input_name(int32_t index);
const char* encoder_output_name(int32_t index);
int64_t encoder_input_size(int32_t index);
int64_t encoder_output_size(int32_t index);

// Forwarding twin of EncoderExecutorRun.
int32_t encoder_executor_run(EncoderExecutor* runner, const EncoderBuffer* inputs,
                             int32_t num_inputs, const EncoderBuffer* outputs, int32_t num_outputs);

// One runner per thread. ThreadEncoderInit returns 0 when the thread has a runner (creating one if
// needed) and -7 when creation fails; its argument is not read.
int32_t ThreadEncoderInit(void* unused);
void ThreadEncoderRelease();
int32_t ThreadEncoderRun(const EncoderBuffer* inputs, int32_t num_inputs,
                         const EncoderBuffer* outputs, int32_t num_outputs);
int32_t thread_encoder_run(const EncoderBuffer* inputs, int32_t num_inputs,
                           const EncoderBuffer* outputs, int32_t num_outputs);

#endif
