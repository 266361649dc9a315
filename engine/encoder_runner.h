// The encoder runner: a graph executor over the system library and the encoder's graph text, run
// once per chunk over the engine's EncoderBuffer lists.
#ifndef ORVEL_ZELKOR_ENGINE_ENCODER_RUNNER_H
#define ORVEL_ZELKOR_ENGINE_ENCODER_RUNNER_H

#include <cstdint>

#include "engine/encoder_description.h"
#include "runtime/runtime_api.h"

struct EncoderExecutor {
  int32_t ok;  // 1 once creation has completed
  TVMModuleHandle module;
  TVMFunctionHandle set_input;
  TVMFunctionHandle run;
  TVMFunctionHandle get_output;
};

// Status codes of a run.
enum : int32_t {
  kEncoderRunOk = 0,
  kEncoderRunMissingStorage = -1,   // a list is missing or an entry has no storage
  kEncoderRunInputCount = -2,       // input count not 21
  kEncoderRunOutputCount = -3,      // output count not 21
  kEncoderRunInputSize = -4,        // an input entry states a size other than its tensor's
  kEncoderRunOutputSize = -5,       // an output entry states a size other than its tensor's
  kEncoderRunNotReady = -6,         // no runner, not ready or without module
  kEncoderRunRuntimeFailure = -7,   // a function is missing or a runtime call failed
};

// A ready runner, or NULL when any runtime lookup or call fails (the runtime's last error says why).
EncoderExecutor* EncoderExecutorCreate();
// Releases the runner; nothing happens for NULL.
void EncoderExecutorDestroy(EncoderExecutor* runner);
// Checks the runner and the lists, then runs the encoder once; returns a status code above.
int32_t EncoderExecutorRun(EncoderExecutor* runner, const EncoderBuffer* inputs, int32_t num_inputs,
                           const EncoderBuffer* outputs, int32_t num_outputs);
// The run itself over 21 inputs and 21 outputs; called by EncoderExecutorRun after its checks.
// No output buffer is written unless the graph ran and every output was fetched.
int32_t EncoderExecutorInvoke(EncoderExecutor* runner, const EncoderBuffer* inputs, const EncoderBuffer* outputs);

// The graph text every creation uses: the built-in encoder graph, or the text set here (tests run
// the runner on stand-in graphs this way). NULL restores the built-in graph; the text must stay
// valid while it is set.
void EncoderRunnerSetGraphText(const char* graph_text);
const char* EncoderRunnerGraphText();

#endif
