// The plain-function interface: global functions, calls, modules and their handles.
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/graph_executor.h"
#include "runtime/host_arguments.h"
#include "runtime/packed_function.h"
#include "runtime/runtime_api.h"
#include "runtime/runtime_error.h"
#include "runtime/system_library.h"

namespace zelkor::runtime {
namespace {

using GlobalTable = std::unordered_map<std::string, std::shared_ptr<PackedFunction>>;

// Built on first use and never deleted, so the table stays usable while static destructors run at
// process exit.
const GlobalTable& Globals() {
  static const GlobalTable* table = new GlobalTable{
      {"runtime.SystemLib", MakeFunction("runtime.SystemLib",
                                         [](const PackedArgs& args, PackedResult& result) {
                                           args.ExpectCount(0);
                                           result.type_code = kTVMModuleHandle;
                                           // The body hands back the module itself; TVMFuncCall
                                           // turns it into a handle for the host.
                                           result.module = SystemLibrary();
                                         })},
      {"tvm.graph_executor.create", GraphExecutorCreateFunction()},
  };
  return *table;
}

}  // namespace
}  // namespace zelkor::runtime

using namespace zelkor::runtime;

// An unknown name does not throw: *out stays NULL and the last error holds the message, so a
// caller has to test the handle as well as the return code.
extern "C" int TVMFuncGetGlobal(const char* name, TVMFunctionHandle* out) {
  return GuardCall([&] {
    if (out == nullptr) throw RuntimeError("TVMFuncGetGlobal: NULL result slot");
    *out = nullptr;
    if (name == nullptr) throw RuntimeError("TVMFuncGetGlobal: NULL name");
    auto found = Globals().find(name);
    if (found == Globals().end()) {
      SetLastError(std::string("no such global function: ") + name);
      return;
    }
    *out = NewFunctionHandle(found->second);
  });
}

// Resets the result slots, resolves the handle, screens the arguments into a private array, runs
// the body and translates its result. The real type code is stored last, so a throw after the
// reset leaves kTVMNullptr there.
extern "C" int TVMFuncCall(TVMFunctionHandle func, TVMValue* arg_values, int* type_codes, int num_args,
                           TVMValue* ret_val, int* ret_type_code) {
  return GuardCall([&] {
    if (ret_val == nullptr || ret_type_code == nullptr) throw RuntimeError("TVMFuncCall: NULL result slot");
    ret_val->v_int64 = 0;
    *ret_type_code = kTVMNullptr;
    // This shared pointer keeps the function alive until the call ends, whatever happens to its
    // handle meanwhile.
    std::shared_ptr<PackedFunction> function = FunctionFromHandle(func);
    // With num_args 0, both arrays may be NULL.
    if (num_args < 0 || (num_args > 0 && (arg_values == nullptr || type_codes == nullptr))) {
      throw RuntimeError(function->name + ": invalid argument arrays");
    }
    // Calls with few arguments (every call of a run) screen into the stack.
    constexpr int kFewArguments = 8;
    TVMValue few[kFewArguments];
    std::vector<TVMValue> many;
    // Points at the stack array for up to 8 arguments and at the vector from 9 on. The body reads
    // the screened values from here, but the type codes from the host's own array.
    TVMValue* values = few;
    if (num_args > kFewArguments) {
      many.resize(static_cast<size_t>(num_args));
      values = many.data();
    }
    ScreenHostArguments(function->name, arg_values, type_codes, num_args, values);
    PackedResult result;
    function->body(PackedArgs(function->name.c_str(), values, type_codes, num_args), result);
    // A module becomes a new handle, released by TVMModFree, and an integer is copied. For other
    // types the value slot keeps the 0 stored at the start.
    if (result.type_code == kTVMModuleHandle) {
      ret_val->v_handle = NewModuleHandle(std::move(result.module));
    } else if (result.type_code == kTVMArgInt) {
      ret_val->v_int64 = result.int_value;
    }
    *ret_type_code = result.type_code;
  });
}

extern "C" int TVMModGetFunction(TVMModuleHandle mod, const char* func_name, int query_imports,
                                 TVMFunctionHandle* out) {
  (void)query_imports;  // modules here import nothing
  return GuardCall([&] {
    if (out == nullptr) throw RuntimeError("TVMModGetFunction: NULL result slot");
    *out = nullptr;
    if (func_name == nullptr) throw RuntimeError("TVMModGetFunction: NULL name");
    std::shared_ptr<PackedFunction> function = ModuleFromHandle(mod)->GetFunction(func_name);
    // Reported like an unknown global: no throw, NULL in *out and a message in the last error.
    if (function == nullptr) {
      SetLastError(std::string("no such function in module: ") + func_name);
      return;
    }
    *out = NewFunctionHandle(std::move(function));
  });
}

extern "C" int TVMFuncFree(TVMFunctionHandle func) {
  return GuardCall([&] {
    // The free helpers answer with a bool; the throw puts a refused handle on the same error path
    // as other failures.
    if (!FreeFunctionHandle(func)) throw RuntimeError("TVMFuncFree: invalid function handle");
  });
}

extern "C" int TVMModFree(TVMModuleHandle mod) {
  return GuardCall([&] {
    if (!FreeModuleHandle(mod)) throw RuntimeError("TVMModFree: invalid module handle");
  });
}
