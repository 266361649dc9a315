/*
 * Supplies the kernels that the runtime tests look up by name and the thin wrappers through which
 * they call the C API. Static initialisation registers the kernels and the address of a module
 * context variable, so both are in place before main runs. SystemLib then fetches the module that
 * resolves those names, and CreateExecutor hands that module to the graph executor factory. The
 * wrappers send packed calls through Call, and the recording kernels leave their arguments in one
 * process-wide record that outlives each test.
 */
#include "runtime_test_support.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "runtime/runtime_test_hooks.h"

#include <gtest/gtest.h>

namespace runtime_test {
namespace {

// A tensor of rank 0 counts as one element and a zero extent gives 0; shape {2, 3} gives 6.
// Kernels size their loops by the output tensor, so each input must hold at least that many
// float32 values.
int64_t Elements(const DLTensor* t) {
  int64_t n = 1;
  for (int i = 0; i < t->ndim; ++i) n *= t->shape[i];
  return n;
}
float* F(TVMValue v) { return static_cast<float*>(static_cast<DLTensor*>(v.v_handle)->data); }
DLTensor* T(TVMValue v) { return static_cast<DLTensor*>(v.v_handle); }

// out = a + b over float32 tensors of the output's element count.
int AddKernel(TVMValue* args, int*, int n, TVMValue*, int*, void*) {
  if (n != 3) return -1;
  for (int64_t i = 0; i < Elements(T(args[2])); ++i) F(args[2])[i] = F(args[0])[i] + F(args[1])[i];
  return 0;
}

int AddOneKernel(TVMValue* args, int*, int n, TVMValue*, int*, void*) {
  if (n != 2) return -1;
  for (int64_t i = 0; i < Elements(T(args[1])); ++i) F(args[1])[i] = F(args[0])[i] + 1.0f;
  return 0;
}

int FailKernel(TVMValue*, int*, int, TVMValue*, int*, void*) {
  TVMAPISetLastError("Assert fail: num_args == 2, test_fail: num_args should be 2");
  return -1;
}

int SilentFailKernel(TVMValue*, int*, int, TVMValue*, int*, void*) { return -3; }

// Overwrites the previous call's arguments, while calls keeps growing for the life of the process.
// Each argument is stored as a tensor pointer without a look at its type code, so check type_codes
// before following one.
RecordedCall& Record(TVMValue* args, int* codes, int n) {
  RecordedCall& r = LastRecordedCall();
  r.num_args = n;
  r.type_codes.assign(codes, codes + n);
  r.tensors.clear();
  for (int i = 0; i < n; ++i) r.tensors.push_back(T(args[i]));
  ++r.calls;
  return r;
}

int RecordingKernel(TVMValue* args, int* codes, int n, TVMValue*, int* ret_code, void* resource) {
  RecordedCall& r = Record(args, codes, n);
  // ret_code is read here, so this kernel needs a non-null one; AddKernel ignores the three nulls
  // passed below.
  r.ret_type_code_on_entry = *ret_code;
  r.resource_handle = resource;
  return AddKernel(args, codes, n, nullptr, nullptr, nullptr);
}

// Records what it was given without reading through any argument.
int PeekKernel(TVMValue* args, int* codes, int n, TVMValue*, int*, void*) {
  Record(args, codes, n);
  return 0;
}

// out = in + 1 through a scratch copy; no scratch is a failure without a message.
int WorkspaceKernel(TVMValue* args, int*, int n, TVMValue*, int*, void*) {
  if (n != 2) return -1;
  int64_t count = Elements(T(args[1]));
  // The argument count is checked before the block is taken, so no early return leaves one behind.
  auto* scratch = static_cast<float*>(TVMBackendAllocWorkspace(1, 0, count * sizeof(float), 2, 32));
  if (scratch == nullptr) return -1;
  for (int64_t i = 0; i < count; ++i) scratch[i] = F(args[0])[i] + 1.0f;
  std::memcpy(F(args[1]), scratch, count * sizeof(float));
  return TVMBackendFreeWorkspace(1, 0, scratch) != 0 ? -1 : 0;
}

struct DoubleClosure {
  const float* in;
  float* out;
  int64_t units;
};

// Task t of n doubles units t*c .. min(t*c+c, units), c = ceil(units / n).
int DoubleTask(int t, TVMParallelGroupEnv* env, void* cdata) {
  auto* c = static_cast<DoubleClosure*>(cdata);
  // Rounds up so that the tasks cover every unit: 10 units over 4 tasks give chunks of 3, and the
  // last task gets unit 9 alone. With 2 units over 4 tasks the last two ranges are empty.
  int64_t chunk = (c->units + env->num_task - 1) / env->num_task;
  for (int64_t i = t * chunk; i < std::min<int64_t>(t * chunk + chunk, c->units); ++i) c->out[i] = 2.0f * c->in[i];
  return 0;
}

int ParallelDoubleKernel(TVMValue* args, int*, int n, TVMValue*, int*, void*) {
  if (n != 2) return -1;
  // The closure lives in this stack frame, so the launch must not return before the last task has
  // finished with it.
  DoubleClosure closure{F(args[0]), F(args[1]), Elements(T(args[1]))};
  return TVMBackendParallelLaunch(DoubleTask, &closure, 0);
}

void* g_module_ctx = nullptr;
// Starts as a value other than null, so a null seen later proves that SetUp ran.
void* g_module_ctx_at_start = reinterpret_cast<void*>(-1);

struct Registration {
  Registration() {
    // Passes the variable's address, not its value, so the library can fill it in later.
    TVMBackendRegisterSystemLibSymbol("__tvm_module_ctx", &g_module_ctx);
    const std::pair<const char*, TVMBackendPackedCFunc> kernels[] = {
        {"test_add", AddKernel},           {"test_add_one", AddOneKernel},
        {"test_fail", FailKernel},         {"test_silent_fail", SilentFailKernel},
        {"test_record", RecordingKernel},  {"test_workspace", WorkspaceKernel},
        {"test_parallel_double", ParallelDoubleKernel}, {"test_peek", PeekKernel},
    };
    for (const auto& [name, kernel] : kernels) {
      TVMBackendRegisterSystemLibSymbol(name, reinterpret_cast<void*>(kernel));
    }
  }
} g_registration;

// Records the module context before the first test can build the system library.
class ContextAtStart : public testing::Environment {
 public:
  void SetUp() override { g_module_ctx_at_start = g_module_ctx; }
};
testing::Environment* const g_context_env = testing::AddGlobalTestEnvironment(new ContextAtStart);

}  // namespace

const char kDuplicateName[] = "test_duplicate";
int DuplicateFirst(TVMValue*, int*, int, TVMValue*, int*, void*) { return 1; }
int DuplicateSecond(TVMValue*, int*, int, TVMValue*, int*, void*) { return 2; }

RecordedCall& LastRecordedCall() {
  static RecordedCall r;
  return r;
}
void* ModuleContextValue() { return g_module_ctx; }
void* ModuleContextAtStart() { return g_module_ctx_at_start; }

Array::Array(std::vector<int64_t> shape, int code, int bits) {
  EXPECT_EQ(TVMArrayAlloc(shape.data(), static_cast<int>(shape.size()), code, bits, 1, 1, 0, &h_), 0)
      << TVMGetLastError();
}

size_t Array::count() const {
  size_t n = 1;
  for (int i = 0; i < h_->ndim; ++i) n *= static_cast<size_t>(h_->shape[i]);
  return n;
}

// An unknown name also gives status 0 but a null handle, so the result can be empty without a
// failure here.
Function Global(const char* name) {
  TVMFunctionHandle h = nullptr;
  EXPECT_EQ(TVMFuncGetGlobal(name, &h), 0);
  return Function(h);
}

// Both vectors must have the same length, one type code per value. Locals take the result when the
// caller passes no place for it, so pass ret for a call that returns a handle, or nothing can free
// it.
int Call(TVMFunctionHandle f, std::vector<TVMValue> values, std::vector<int> codes, TVMValue* ret, int* ret_code) {
  TVMValue local_ret;
  int local_code = 0;
  return TVMFuncCall(f, values.data(), codes.data(), static_cast<int>(values.size()), ret ? ret : &local_ret,
                     ret_code ? ret_code : &local_code);
}

TVMValue Str(const char* s) { TVMValue v; v.v_str = s; return v; }
TVMValue Int(int64_t i) { TVMValue v; v.v_int64 = i; return v; }
TVMValue Handle(void* p) { TVMValue v; v.v_handle = p; return v; }

ModuleRef SystemLib() {
  Function f = Global("runtime.SystemLib");
  TVMValue ret;
  int code = 0;
  EXPECT_EQ(Call(f.get(), {}, {}, &ret, &code), 0) << TVMGetLastError();
  EXPECT_EQ(code, kTVMModuleHandle);
  return ModuleRef(ret.v_handle);
}

ModuleRef CreateExecutor(const std::string& graph_text, int* status) {
  ModuleRef lib = SystemLib();
  Function create = Global("tvm.graph_executor.create");
  TVMValue ret;
  ret.v_handle = nullptr;
  int code = 0;
  *status = Call(create.get(), {Str(graph_text.c_str()), Handle(lib.get()), Int(1), Int(0)},
                 {kTVMStr, kTVMModuleHandle, kTVMArgInt, kTVMArgInt}, &ret, &code);
  if (*status != 0) {
    EXPECT_EQ(code, kTVMNullptr);
    return ModuleRef();
  }
  EXPECT_EQ(code, kTVMModuleHandle);
  return ModuleRef(ret.v_handle);
}

namespace {
Function GetFunction(const ModuleRef& m, const char* name) {
  TVMFunctionHandle h = nullptr;
  EXPECT_EQ(TVMModGetFunction(m.get(), name, 1, &h), 0);
  // A missing function gives status 0 with a null handle, so the status alone does not show it.
  EXPECT_NE(h, nullptr) << name;
  return Function(h);
}
}  // namespace

ExecutorFunctions::ExecutorFunctions(const ModuleRef& executor)
    : set_input(GetFunction(executor, "set_input")),
      run(GetFunction(executor, "run")),
      get_output(GetFunction(executor, "get_output")) {}

int ExecutorFunctions::SetInput(const char* name, DLTensor* t) const {
  return Call(set_input.get(), {Str(name), Handle(t)}, {kTVMStr, kTVMDLTensorHandle});
}
int ExecutorFunctions::Run() const { return Call(run.get(), {}, {}); }
int ExecutorFunctions::GetOutput(int64_t index, DLTensor* t) const {
  return Call(get_output.get(), {Int(index), Handle(t)}, {kTVMArgInt, kTVMDLTensorHandle});
}

}  // namespace runtime_test
