#include "runtime/packed_function.h"

#include <string>

#include "runtime/handle_table.h"
#include "runtime/runtime_error.h"

namespace zelkor::runtime {
namespace {

// The box gives each handle its own address, so one function can sit behind several handles that
// are freed independently.
struct FunctionBox {
  std::shared_ptr<PackedFunction> function;
};
struct ModuleBox {
  std::shared_ptr<Module> module;
};

// Immortal, so handles freed from a host's static destructors still find their table.
HandleTable<FunctionBox>& Functions() {
  static auto* table = new HandleTable<FunctionBox>();
  return *table;
}
HandleTable<ModuleBox>& Modules() {
  static auto* table = new HandleTable<ModuleBox>();
  return *table;
}

}  // namespace

void PackedArgs::ExpectCount(int expected) const {
  if (count_ != expected) {
    throw RuntimeError(std::string(function_) + ": expects " + std::to_string(expected) +
                       " arguments, got " + std::to_string(count_));
  }
}

// Accepts either of two codes; callers that allow only one pass it twice. The position is checked
// first, since codes_[i] may be read only below count_: with two arguments, asking for argument 2
// reports it missing.
void PackedArgs::ExpectCode(int i, int code, int other_code, const char* what) const {
  if (i >= count_) {
    throw RuntimeError(std::string(function_) + ": argument " + std::to_string(i) + " is missing");
  }
  if (codes_[i] != code && codes_[i] != other_code) {
    throw RuntimeError(std::string(function_) + ": argument " + std::to_string(i) + " must be " +
                       what + ", got type code " + std::to_string(codes_[i]));
  }
}

int64_t PackedArgs::Int(int i) const {
  ExpectCode(i, kTVMArgInt, kTVMArgInt, "an integer (type code 0)");
  return values_[i].v_int64;
}

const char* PackedArgs::String(int i) const {
  ExpectCode(i, kTVMStr, kTVMStr, "a string (type code 11)");
  if (values_[i].v_str == nullptr) {
    throw RuntimeError(std::string(function_) + ": argument " + std::to_string(i) +
                       " is a NULL string");
  }
  return values_[i].v_str;
}

DLTensor* PackedArgs::Tensor(int i) const {
  ExpectCode(i, kTVMDLTensorHandle, kTVMNDArrayHandle, "a tensor (type code 7 or 13)");
  // One cast serves both codes because an array handle is the address of the DLTensor inside its
  // holder.
  auto* tensor = static_cast<DLTensor*>(values_[i].v_handle);
  if (tensor == nullptr) {
    throw RuntimeError(std::string(function_) + ": argument " + std::to_string(i) +
                       " is a NULL tensor");
  }
  return tensor;
}

std::shared_ptr<Module> PackedArgs::ModuleArg(int i) const {
  ExpectCode(i, kTVMModuleHandle, kTVMModuleHandle, "a module (type code 9)");
  // Throws if the handle is not live. The returned shared pointer keeps the module alive even if
  // its handle is freed later.
  return ModuleFromHandle(values_[i].v_handle);
}

std::shared_ptr<PackedFunction> MakeFunction(std::string name,
                                             std::function<void(const PackedArgs&, PackedResult&)> body) {
  return std::make_shared<PackedFunction>(PackedFunction{std::move(name), std::move(body)});
}

int InvokeKernel(TVMBackendPackedCFunc kernel, const std::string& name, TVMValue* args, int* codes,
                 int num_args) {
  TVMValue ret_value;
  ret_value.v_int64 = 0;
  int ret_code = kTVMNullptr;
  ClearLastError();
  int status = kernel(args, codes, num_args, &ret_value, &ret_code, nullptr);
  if (status != 0 && LastError()[0] == '\0') {
    SetLastError("kernel " + name + " failed with status " + std::to_string(status));
  }
  return status;
}

void* NewFunctionHandle(std::shared_ptr<PackedFunction> function) {
  auto box = std::make_unique<FunctionBox>(FunctionBox{std::move(function)});
  // Read before the box is moved into the table; the move transfers ownership and leaves the
  // address unchanged.
  void* handle = box.get();
  Functions().Insert(handle, std::move(box));
  return handle;
}

std::shared_ptr<PackedFunction> FunctionFromHandle(void* handle) {
  std::shared_ptr<PackedFunction> found;
  // Only the pointer copy happens under the lock. The caller uses the function after the lock is
  // released, so that function may itself create or free handles.
  if (!Functions().With(handle, [&](FunctionBox& box) { found = box.function; })) {
    throw RuntimeError("invalid function handle");
  }
  return found;
}

// Drops only this handle's reference; copies from FunctionFromHandle keep the function alive.
// Returns false for a handle that is not live.
bool FreeFunctionHandle(void* handle) { return Functions().Erase(handle); }

void* NewModuleHandle(std::shared_ptr<Module> module) {
  auto box = std::make_unique<ModuleBox>(ModuleBox{std::move(module)});
  void* handle = box.get();
  Modules().Insert(handle, std::move(box));
  return handle;
}

std::shared_ptr<Module> ModuleFromHandle(void* handle) {
  std::shared_ptr<Module> found;
  if (!Modules().With(handle, [&](ModuleBox& box) { found = box.module; })) {
    throw RuntimeError("invalid module handle");
  }
  return found;
}

// A module also survives this while an executor or another owner still holds it.
bool FreeModuleHandle(void* handle) { return Modules().Erase(handle); }

}  // namespace zelkor::runtime
