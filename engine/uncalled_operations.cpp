/*
 * Wraps the encoder's description and runner in a second set of names and keeps one runner per
 * thread. The lower-case functions pass their arguments on unchanged. The ThreadEncoder functions
 * share t_runner: a thread calls init first, then run as often as needed, then release.
 */
#include "engine/uncalled_operations.h"

namespace {

// A plain pointer, so the end of a thread releases nothing: each thread calls ThreadEncoderRelease
// itself.
thread_local EncoderExecutor* t_runner = nullptr;

}  // namespace

const void* EncoderDescriptionReserved() { return nullptr; }

int32_t encoder_num_inputs() { return EncoderNumInputs(); }
int32_t encoder_num_outputs() { return EncoderNumOutputs(); }
const char* encoder_input_name(int32_t index) { return EncoderInputName(index); }
const char* encoder_output_name(int32_t index) { return EncoderOutputName(index); }
int64_t encoder_input_size(int32_t index) { return EncoderInputSize(index); }
int64_t encoder_output_size(int32_t index) { return EncoderOutputSize(index); }

int32_t encoder_executor_run(EncoderExecutor* runner, const EncoderBuffer* inputs,
                             int32_t num_inputs, const EncoderBuffer* outputs,
                             int32_t num_outputs) {
  return EncoderExecutorRun(runner, inputs, num_inputs, outputs, num_outputs);
}

int32_t ThreadEncoderInit(void* unused) {
  (void)unused;
  // A repeated call keeps the existing runner instead of creating a second one.
  if (t_runner != nullptr) return kEncoderRunOk;
  t_runner = EncoderExecutorCreate();
  return t_runner != nullptr ? kEncoderRunOk : kEncoderRunRuntimeFailure;
}

void ThreadEncoderRelease() {
  EncoderExecutorDestroy(t_runner);
  // Back to null, so that a later init creates a new runner.
  t_runner = nullptr;
}

int32_t ThreadEncoderRun(const EncoderBuffer* inputs, int32_t num_inputs,
                         const EncoderBuffer* outputs, int32_t num_outputs) {
  // Before init or after release the runner is null, which EncoderExecutorRun answers with
  // kEncoderRunNotReady.
  return EncoderExecutorRun(t_runner, inputs, num_inputs, outputs, num_outputs);
}

int32_t thread_encoder_run(const EncoderBuffer* inputs, int32_t num_inputs,
                           const EncoderBuffer* outputs, int32_t num_outputs) {
  return ThreadEncoderRun(inputs, num_inputs, outputs, num_outputs);
}
