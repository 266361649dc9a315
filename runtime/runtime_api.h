/* The C interface of our graph-executor runtime: the plain-function interface the engine calls
 * and the backend interface the compiled kernels call. Declared from what the engine and the
 * kernels expect of it; the names and argument orders are the ones they link against. */
#ifndef ORVEL_ZELKOR_RUNTIME_API_H
#define ORVEL_ZELKOR_RUNTIME_API_H

#include <stddef.h>
#include <stdint.h>

#include <dlpack/dlpack.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Type codes of packed-call arguments and results. */
enum {
  kTVMArgInt = 0,
  kTVMOpaqueHandle = 3,
  kTVMNullptr = 4,
  kTVMDLTensorHandle = 7,
  kTVMModuleHandle = 9,
  kTVMPackedFuncHandle = 10,
  kTVMStr = 11,
  kTVMNDArrayHandle = 13,
};

/* One packed-call argument or result: 8 bytes. */
typedef union {
  int64_t v_int64;
  double v_float64;
  void* v_handle;
  const char* v_str;
  DLDataType v_type;
  DLDevice v_device;
} TVMValue;

typedef void* TVMFunctionHandle;
typedef void* TVMModuleHandle;
typedef DLTensor* TVMArrayHandle;
typedef int64_t tvm_index_t;

/* Entry form of every compiled kernel. */
typedef int (*TVMBackendPackedCFunc)(TVMValue* args, int* type_codes, int num_args,
                                     TVMValue* out_ret_value, int* out_ret_tcode,
                                     void* resource_handle);

/* What each task of a parallel launch is given. */
typedef struct {
  void* sync_handle;
  int32_t num_task;
} TVMParallelGroupEnv;

typedef int (*FTVMParallelLambda)(int task_id, TVMParallelGroupEnv* penv, void* cdata);

/* ---- plain-function interface ---- */
const char* TVMGetLastError(void);
int TVMFuncGetGlobal(const char* name, TVMFunctionHandle* out);
int TVMFuncCall(TVMFunctionHandle func, TVMValue* arg_values, int* type_codes, int num_args,
                TVMValue* ret_val, int* ret_type_code);
int TVMModGetFunction(TVMModuleHandle mod, const char* func_name, int query_imports,
                      TVMFunctionHandle* out);
int TVMFuncFree(TVMFunctionHandle func);
int TVMModFree(TVMModuleHandle mod);
int TVMArrayAlloc(const tvm_index_t* shape, int ndim, int dtype_code, int dtype_bits,
                  int dtype_lanes, int device_type, int device_id, TVMArrayHandle* out);
int TVMArrayCopyFromBytes(TVMArrayHandle handle, void* data, size_t nbytes);
int TVMArrayCopyToBytes(TVMArrayHandle handle, void* data, size_t nbytes);
int TVMArrayFree(TVMArrayHandle handle);

/* ---- backend interface for kernels ---- */
void TVMAPISetLastError(const char* msg);
int TVMBackendRegisterSystemLibSymbol(const char* name, void* ptr);
void* TVMBackendAllocWorkspace(int device_type, int device_id, uint64_t nbytes,
                               int dtype_code_hint, int dtype_bits_hint);
int TVMBackendFreeWorkspace(int device_type, int device_id, void* ptr);
int TVMBackendParallelLaunch(FTVMParallelLambda flambda, void* cdata, int num_task);

#ifdef __cplusplus
}
#endif

#endif
