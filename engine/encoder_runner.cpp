#include "engine/encoder_runner.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "encoder/network/encoder_graph.h"
#include "encoder/frame/kernel_registration.h"

namespace {

constexpr int kCpuDevice = 1;
constexpr int kDeviceId = 0;

const char* g_graph_text_override = nullptr;

// The handles creation may hold; each released when present.
struct CreationHandles {
  TVMFunctionHandle system_lib_global = nullptr;
  TVMFunctionHandle create_global = nullptr;
  TVMModuleHandle system_lib = nullptr;
};

void ReleaseCreationHandles(CreationHandles& h) {
  if (h.system_lib_global != nullptr) TVMFuncFree(h.system_lib_global);
  if (h.create_global != nullptr) TVMFuncFree(h.create_global);
  // The executor holds the library itself; the runner keeps no reference of its own.
  if (h.system_lib != nullptr) TVMModFree(h.system_lib);
}

// Also serves a half-created runner: calloc left the handles not yet obtained at NULL, and those
// are skipped. The functions go before the module they were looked up in.
void ReleaseRunnerHandles(EncoderExecutor* runner) {
  TVMFunctionHandle* functions[] = {&runner->set_input, &runner->run, &runner->get_output};
  for (TVMFunctionHandle* f : functions) {
    if (*f != nullptr) TVMFuncFree(*f);
    *f = nullptr;
  }
  if (runner->module != nullptr) TVMModFree(runner->module);
  runner->module = nullptr;
}

// A global function's handle, or NULL.
TVMFunctionHandle Global(const char* name) {
  TVMFunctionHandle f = nullptr;
  return TVMFuncGetGlobal(name, &f) == 0 ? f : nullptr;
}

// Calls f and returns the module it yields, or NULL.
TVMModuleHandle CallForModule(TVMFunctionHandle f, TVMValue* args, int* codes, int num_args) {
  TVMValue ret;
  ret.v_handle = nullptr;
  int ret_code = kTVMNullptr;
  if (TVMFuncCall(f, args, codes, num_args, &ret, &ret_code) != 0) return nullptr;
  // A successful call may still return another kind of value; only the module type code makes
  // v_handle a module handle.
  if (ret_code != kTVMModuleHandle) return nullptr;
  return ret.v_handle;
}

// Stops at the first failure and frees nothing itself. Whatever was obtained by then sits in
// runner or h, and the caller releases both.
bool CreateInto(EncoderExecutor* runner, CreationHandles& h) {
  h.system_lib_global = Global("runtime.SystemLib");
  if (h.system_lib_global == nullptr) return false;
  h.system_lib = CallForModule(h.system_lib_global, nullptr, nullptr, 0);
  if (h.system_lib == nullptr) return false;
  h.create_global = Global("tvm.graph_executor.create");
  if (h.create_global == nullptr) return false;

  TVMValue args[4];
  // A packed call takes untyped values, so each code must name the union member filled at the same
  // position: graph text, library, device type, device id.
  int codes[4] = {kTVMStr, kTVMModuleHandle, kTVMArgInt, kTVMArgInt};
  args[0].v_str = EncoderRunnerGraphText();
  args[1].v_handle = h.system_lib;
  args[2].v_int64 = kCpuDevice;
  args[3].v_int64 = kDeviceId;
  runner->module = CallForModule(h.create_global, args, codes, 4);
  if (runner->module == nullptr) return false;

  struct Named {
    const char* name;
    TVMFunctionHandle* slot;
  };
  const Named functions[] = {
      {"set_input", &runner->set_input}, {"run", &runner->run}, {"get_output", &runner->get_output}};
  for (const Named& f : functions) {
    // The 1 extends the lookup to imported modules. The runtime can report success and still give
    // a NULL handle for an unknown name, hence the second test.
    if (TVMModGetFunction(runner->module, f.name, 1, f.slot) != 0 || *f.slot == nullptr) return false;
  }
  return true;
}

// The built-in graph text is read only while an executor is made (a quarter of a megabyte of the
// library's image), so its whole pages are given back to the system then; should a later creation
// read it again, they come back from the library's file.
void ReleaseBuiltInGraphTextPages() {
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  const auto size = static_cast<uintptr_t>(page);
  const auto start = reinterpret_cast<uintptr_t>(encoder_graph_json);
  const uintptr_t begin = (start + size - 1) / size * size;
  const uintptr_t end = (start + std::strlen(encoder_graph_json)) / size * size;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// Drops the return value and passes on only the call's status, 0 for success.
int CallPacked(TVMFunctionHandle f, TVMValue* args, int* codes, int num_args) {
  TVMValue ret;
  int ret_code = kTVMNullptr;
  return TVMFuncCall(f, args, codes, num_args, &ret, &ret_code);
}

// Any type other than kFloat32 is allocated as int64. Shape times element width must equal
// slot.bytes, the length used for copying in and out: a 2 by 3 float tensor needs 24.
TVMArrayHandle AllocateArray(const EncoderTensorSlot& slot) {
  bool is_float = slot.dtype == EncoderDtype::kFloat32;
  TVMArrayHandle array = nullptr;
  if (TVMArrayAlloc(slot.shape, slot.ndim, is_float ? kDLFloat : kDLInt, is_float ? 32 : 64, 1, kCpuDevice,
                    kDeviceId, &array) != 0) {
    return nullptr;
  }
  return array;
}

// 0 when the entry has storage and states no size or its tensor's size; otherwise the list's code.
int32_t CheckEntry(const EncoderBuffer& entry, const EncoderTensorSlot& slot, int32_t size_status) {
  if (entry.data == nullptr) return kEncoderRunMissingStorage;
  // A stated size of 0 passes unchecked, and the copies then use slot.bytes, so the storage must
  // be at least that large.
  if (entry.size != 0 && entry.size != slot.bytes) return size_status;
  return kEncoderRunOk;
}

// The run itself: every input checked and copied in, every output checked and reserved, the inputs
// set, the graph run, every output fetched and only then copied out. The caller releases the arrays
// whatever the outcome, so each early return leaves nothing behind.
int32_t InvokeSteps(EncoderExecutor* runner, const EncoderBuffer* inputs, const EncoderBuffer* outputs,
                    TVMArrayHandle* in_arrays, TVMArrayHandle* out_arrays) {
  for (int32_t k = 0; k < kEncoderNumInputs; ++k) {
    const EncoderTensorSlot& slot = *EncoderInputSlot(k);
    int32_t status = CheckEntry(inputs[k], slot, kEncoderRunInputSize);
    if (status != kEncoderRunOk) return status;
    // Stored in the caller's list before the check, so the array is released even if the copy
    // fails.
    in_arrays[k] = AllocateArray(slot);
    if (in_arrays[k] == nullptr ||
        TVMArrayCopyFromBytes(in_arrays[k], inputs[k].data, static_cast<size_t>(slot.bytes)) != 0) {
      return kEncoderRunRuntimeFailure;
    }
  }
  // Output entries are checked before the graph runs, so a bad one costs no run and leaves the
  // engine's buffers as they were.
  for (int32_t k = 0; k < kEncoderNumOutputs; ++k) {
    const EncoderTensorSlot& slot = *EncoderOutputSlot(k);
    int32_t status = CheckEntry(outputs[k], slot, kEncoderRunOutputSize);
    if (status != kEncoderRunOk) return status;
    out_arrays[k] = AllocateArray(slot);
    if (out_arrays[k] == nullptr) return kEncoderRunRuntimeFailure;
  }
  for (int32_t k = 0; k < kEncoderNumInputs; ++k) {
    TVMValue args[2];
    int codes[2] = {kTVMStr, kTVMDLTensorHandle};
    // Inputs are matched by name but outputs below by position, so the graph's output order must
    // be that of the description.
    args[0].v_str = EncoderInputName(k);
    args[1].v_handle = in_arrays[k];
    if (CallPacked(runner->set_input, args, codes, 2) != 0) return kEncoderRunRuntimeFailure;
  }
  if (CallPacked(runner->run, nullptr, nullptr, 0) != 0) return kEncoderRunRuntimeFailure;
  // Every output is fetched before any reaches the engine's buffers, so a failed fetch leaves the
  // carried state whole.
  for (int32_t k = 0; k < kEncoderNumOutputs; ++k) {
    TVMValue args[2];
    int codes[2] = {kTVMArgInt, kTVMDLTensorHandle};
    args[0].v_int64 = k;
    args[1].v_handle = out_arrays[k];
    if (CallPacked(runner->get_output, args, codes, 2) != 0) return kEncoderRunRuntimeFailure;
  }
  // The only step that writes the engine's buffers. With state outputs bound to their inputs'
  // places, it replaces the state this run started from.
  for (int32_t k = 0; k < kEncoderNumOutputs; ++k) {
    const EncoderTensorSlot& slot = *EncoderOutputSlot(k);
    if (TVMArrayCopyToBytes(out_arrays[k], outputs[k].data, static_cast<size_t>(slot.bytes)) != 0) {
      return kEncoderRunRuntimeFailure;
    }
  }
  return kEncoderRunOk;
}

}  // namespace

void EncoderRunnerSetGraphText(const char* graph_text) { g_graph_text_override = graph_text; }

const char* EncoderRunnerGraphText() {
  return g_graph_text_override != nullptr ? g_graph_text_override : encoder_graph_json;
}

EncoderExecutor* EncoderExecutorCreate() {
  zelkor_encoder_kernels_link();
  auto* runner = static_cast<EncoderExecutor*>(std::calloc(1, sizeof(EncoderExecutor)));
  if (runner == nullptr) return nullptr;
  CreationHandles handles;
  bool created = CreateInto(runner, handles);
  ReleaseCreationHandles(handles);
  if (EncoderRunnerGraphText() == encoder_graph_json) ReleaseBuiltInGraphTextPages();
  if (!created) {
    ReleaseRunnerHandles(runner);
    std::free(runner);
    return nullptr;
  }
  runner->ok = 1;
  return runner;
}

void EncoderExecutorDestroy(EncoderExecutor* runner) {
  if (runner == nullptr) return;
  ReleaseRunnerHandles(runner);
  std::free(runner);
}

int32_t EncoderExecutorRun(EncoderExecutor* runner, const EncoderBuffer* inputs, int32_t num_inputs,
                           const EncoderBuffer* outputs, int32_t num_outputs) {
  // The order of the checks decides the code: no runner together with 20 inputs gives -6, not -2.
  if (runner == nullptr || runner->ok == 0 || runner->module == nullptr) return kEncoderRunNotReady;
  if (inputs == nullptr || outputs == nullptr) return kEncoderRunMissingStorage;
  if (num_inputs != kEncoderNumInputs) return kEncoderRunInputCount;
  if (num_outputs != kEncoderNumOutputs) return kEncoderRunOutputCount;
  if (runner->set_input == nullptr || runner->run == nullptr || runner->get_output == nullptr) {
    return kEncoderRunRuntimeFailure;
  }
  return EncoderExecutorInvoke(runner, inputs, outputs);
}

int32_t EncoderExecutorInvoke(EncoderExecutor* runner, const EncoderBuffer* inputs, const EncoderBuffer* outputs) {
  // Starting at NULL lets the loops below skip arrays never reached. If input 3 has no storage,
  // arrays 0 to 2 are freed and the rest passed over.
  TVMArrayHandle in_arrays[kEncoderNumInputs] = {};
  TVMArrayHandle out_arrays[kEncoderNumOutputs] = {};
  int32_t status = InvokeSteps(runner, inputs, outputs, in_arrays, out_arrays);
  for (TVMArrayHandle a : in_arrays) {
    if (a != nullptr) TVMArrayFree(a);
  }
  for (TVMArrayHandle a : out_arrays) {
    if (a != nullptr) TVMArrayFree(a);
  }
  return status;
}
