// Small RAII helpers and stand-in kernels for the runtime tests.
#ifndef ORVEL_ZELKOR_TESTS_RUNTIME_RUNTIME_TEST_SUPPORT_H
#define ORVEL_ZELKOR_TESTS_RUNTIME_RUNTIME_TEST_SUPPORT_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/runtime_api.h"

namespace runtime_test {

// What the recording kernel (test_record) or the peeking one (test_peek, which reads through no
// argument) saw on its last call.
struct RecordedCall {
  int num_args = 0;
  std::vector<int> type_codes;
  std::vector<DLTensor*> tensors;
  int ret_type_code_on_entry = -1;
  void* resource_handle = reinterpret_cast<void*>(1);
  int calls = 0;
};
RecordedCall& LastRecordedCall();
// The module-context variable the test kernels register.
void* ModuleContextValue();
// The value the module context held before any test ran.
void* ModuleContextAtStart();
// Names the duplicate-registration stand-ins answer to.
extern const char kDuplicateName[];
int DuplicateFirst(TVMValue*, int*, int, TVMValue*, int*, void*);
int DuplicateSecond(TVMValue*, int*, int, TVMValue*, int*, void*);

class Function {
 public:
  explicit Function(TVMFunctionHandle h = nullptr) : h_(h) {}
  Function(Function&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Function& operator=(Function&& o) noexcept { std::swap(h_, o.h_); return *this; }
  ~Function() { if (h_ != nullptr) TVMFuncFree(h_); }
  TVMFunctionHandle get() const { return h_; }
  TVMFunctionHandle release() { TVMFunctionHandle h = h_; h_ = nullptr; return h; }
 private:
  TVMFunctionHandle h_;
};

class ModuleRef {
 public:
  explicit ModuleRef(TVMModuleHandle h = nullptr) : h_(h) {}
  ModuleRef(ModuleRef&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  ModuleRef& operator=(ModuleRef&& o) noexcept { std::swap(h_, o.h_); return *this; }
  ~ModuleRef() { if (h_ != nullptr) TVMModFree(h_); }
  TVMModuleHandle get() const { return h_; }
 private:
  TVMModuleHandle h_;
};

class Array {
 public:
  Array(std::vector<int64_t> shape, int code = kDLFloat, int bits = 32);
  Array(Array&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  ~Array() { if (h_ != nullptr) TVMArrayFree(h_); }
  DLTensor* get() const { return h_; }
  float* floats() const { return static_cast<float*>(h_->data); }
  size_t count() const;
 private:
  TVMArrayHandle h_ = nullptr;
};

Function Global(const char* name);
ModuleRef SystemLib();
// The status of the packed call and, through out, a returned module.
int Call(TVMFunctionHandle f, std::vector<TVMValue> values, std::vector<int> codes, TVMValue* ret = nullptr,
         int* ret_code = nullptr);
TVMValue Str(const char* s);
TVMValue Int(int64_t v);
TVMValue Handle(void* p);

// An executor over the system library, or an empty module with status set.
ModuleRef CreateExecutor(const std::string& graph_text, int* status);

// The executor's three functions.
struct ExecutorFunctions {
  explicit ExecutorFunctions(const ModuleRef& executor);
  int SetInput(const char* name, DLTensor* t) const;
  int Run() const;
  int GetOutput(int64_t index, DLTensor* t) const;
  Function set_input, run, get_output;
};

}  // namespace runtime_test

#endif
