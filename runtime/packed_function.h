// Functions and modules behind the runtime's opaque handles.
#ifndef ORVEL_ZELKOR_RUNTIME_PACKED_FUNCTION_H
#define ORVEL_ZELKOR_RUNTIME_PACKED_FUNCTION_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/runtime_api.h"

namespace zelkor::runtime {

class Module;

// The arguments of one packed call, read with checks: a wrong type code or count throws RuntimeError
// naming the function.
class PackedArgs {
 public:
  PackedArgs(const char* function, TVMValue* values, int* codes, int count)
      : function_(function), values_(values), codes_(codes), count_(count) {}
  int count() const { return count_; }
  TVMValue* values() const { return values_; }
  int* codes() const { return codes_; }
  void ExpectCount(int expected) const;
  int64_t Int(int i) const;
  const char* String(int i) const;
  DLTensor* Tensor(int i) const;
  std::shared_ptr<Module> ModuleArg(int i) const;

 private:
  void ExpectCode(int i, int code, int other_code, const char* what) const;
  const char* function_;
  TVMValue* values_;
  int* codes_;
  int count_;
};

// What a packed call returns: nothing (type code 4), an integer or a module.
struct PackedResult {
  int type_code = kTVMNullptr;
  int64_t int_value = 0;
  std::shared_ptr<Module> module;
};

// A function behind a handle; its name labels the messages about its arguments.
struct PackedFunction {
  std::string name;
  std::function<void(const PackedArgs&, PackedResult&)> body;
};

std::shared_ptr<PackedFunction> MakeFunction(std::string name,
                                             std::function<void(const PackedArgs&, PackedResult&)> body);

class Module {
 public:
  virtual ~Module() = default;
  // Empty when the module has no such function.
  virtual std::shared_ptr<PackedFunction> GetFunction(const std::string& name) = 0;
  // A compiled kernel's own entry, for callers that invoke it directly; only the system library
  // holds kernels.
  virtual TVMBackendPackedCFunc GetKernel(const std::string&) { return nullptr; }
};

// Calls a kernel entry with the executor's conventions (return slots owned here, type code 4,
// resource handle NULL). On a non-zero result the last error holds the kernel's own message or,
// when it left none, one naming the kernel and its status.
int InvokeKernel(TVMBackendPackedCFunc kernel, const std::string& name, TVMValue* args, int* codes,
                 int num_args);

// Handles given out to callers. A handle stays valid until freed; a stale or foreign handle is
// refused with RuntimeError instead of being dereferenced.
void* NewFunctionHandle(std::shared_ptr<PackedFunction> function);
std::shared_ptr<PackedFunction> FunctionFromHandle(void* handle);
bool FreeFunctionHandle(void* handle);
void* NewModuleHandle(std::shared_ptr<Module> module);
std::shared_ptr<Module> ModuleFromHandle(void* handle);
bool FreeModuleHandle(void* handle);

}  // namespace zelkor::runtime

#endif
