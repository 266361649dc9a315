/*
 * Compares the arguments of a packed kernel call with the kernel's signature and stops at the
 * first mismatch. CheckKernelArgs goes from coarse to fine: argument count and arrays, type codes,
 * descriptors and ranks, then CheckContents for each tensor. Each stage makes the reads of the
 * next one possible, so the order decides both which error is reported and which pointers may be
 * followed. A failed test goes to its Fail function, which builds the assertion text in a Message,
 * stores it as the runtime's last error and returns -1; success is 0.
 */
#include "encoder/frame/kernel_arg_check.h"

#include <stdarg.h>
#include <stdio.h>

namespace zelkor {
namespace {

/* A bounded message buffer; texts longer than it are cut, never overrun. */
class Message {
 public:
  Message() { text_[0] = '\0'; }

  // The implicit this counts as argument 1 for the format attribute, hence 2 and 3.
  __attribute__((format(printf, 2, 3))) void Append(const char* format, ...) {
    if (length_ >= sizeof(text_) - 1) return;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text_ + length_, sizeof(text_) - length_, format, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text would have had, so a cut text must be clamped.
    // With length_ 2000 and a text of 100 characters, 47 are stored, the sum is 2100 and length_
    // becomes 2047, the index of the terminator.
    if (n < 0) return;
    length_ += static_cast<size_t>(n);
    if (length_ > sizeof(text_) - 1) length_ = sizeof(text_) - 1;
  }

  // Returns -1 so that a Fail function can store the text and pass on the failure in one
  // statement.
  int Report() const {
    TVMAPISetLastError(text_);
    return -1;
  }

 private:
  char text_[2048];
  size_t length_ = 0;
};

constexpr int kCpuDevice = 1;

// int64_t may be long or long long depending on the platform, while %lld needs exactly long long.
long long Ll(int64_t v) { return static_cast<long long>(v); }

// Gives the expected count in both places; the count actually passed is not part of the text.
int FailArgCount(const KernelSignature& sig) {
  Message m;
  m.Append("Assert fail: num_args == %d, %s: num_args should be %d", sig.num_args, sig.name,
           sig.num_args);
  return m.Report();
}

int FailArgArray(const KernelSignature& sig) {
  Message m;
  m.Append("Assert fail: not T.isnullptr(args), %s: TVMValue* arg pointer was NULL", sig.name);
  return m.Report();
}

int FailTypeCodeArray(const KernelSignature& sig) {
  Message m;
  m.Append("Assert fail: not T.isnullptr(arg_type_ids), %s: int* type_codes was NULL", sig.name);
  return m.Report();
}

int FailTypeCode(const KernelSignature& sig, int i) {
  const char* a = sig.args[i].name;
  Message m;
  m.Append("Assert fail: %s_code == 3 or %s_code == 13 or %s_code == 7 or %s_code == 4, "
           "%s: Expect arg[%d] to be pointer",
           a, a, a, a, sig.name, i);
  return m.Report();
}

int FailDescriptor(const KernelSignature& sig, const char* a) {
  Message m;
  m.Append("Assert fail: not T.isnullptr(%s), %s.%s is expected to have non-NULL DLTensor* pointer",
           a, sig.name, a);
  return m.Report();
}

int FailRank(const KernelSignature& sig, const KernelParam& param) {
  const char* a = param.name;
  Message m;
  m.Append("Assert fail: %d == T.tvm_struct_get(%s, 0, 4, \"int32\"), %s.%s.ndim is expected to equal %d",
           param.ndim, a, sig.name, a, param.ndim);
  return m.Report();
}

int FailDType(const KernelSignature& sig, const KernelParam& param) {
  const KernelDTypeInfo& t = GetKernelDTypeInfo(param.dtype);
  const char* a = param.name;
  Message m;
  m.Append("Assert fail: T.tvm_struct_get(%s, 0, 5, \"uint8\") == T.uint8(%d) and "
           "T.tvm_struct_get(%s, 0, 6, \"uint8\") == T.uint8(%d) and "
           "T.tvm_struct_get(%s, 0, 7, \"uint16\") == T.uint16(%d), %s.%s.dtype is expected to be %s",
           a, t.code, a, t.bits, a, t.lanes, sig.name, a, t.name);
  return m.Report();
}

int FailExtent(const KernelSignature& sig, const KernelParam& param, int k) {
  const char* kn = sig.name;
  const char* a = param.name;
  long long e = Ll(param.shape[k]);
  Message m;
  // The wording follows the width at which CheckContents compares this extent: a set bit k in
  // extent64 means all 64 bits.
  if (param.extent64 & (1u << k)) {
    m.Append("Assert fail: %s_%s_shape[%d] == T.int64(%lld), Argument %s.%s.shape[%d] has an "
             "unsatisfied constraint: T.int64(%lld) == %s_%s_shape[%d]",
             kn, a, k, e, kn, a, k, e, kn, a, k);
  } else {
    m.Append("Assert fail: T.Cast(\"int32\", %s_%s_shape[%d]) == %lld, Argument %s.%s.shape[%d] has an "
             "unsatisfied constraint: %lld == T.Cast(\"int32\", %s_%s_shape[%d])",
             kn, a, k, e, kn, a, k, e, kn, a, k);
  }
  return m.Report();
}

/* Compact strides of the expected shape. */
void ExpectedStrides(const KernelParam& param, int64_t* strides) {
  int64_t stride = 1;
  for (int k = param.ndim - 1; k >= 0; --k) {
    strides[k] = stride;
    stride *= param.shape[k];
  }
}

bool HasStrideTest(const KernelParam& param) {
  for (int k = 0; k < param.ndim; ++k) {
    if (param.shape[k] != 1) return true;
  }
  return false;
}

// Names the whole stride condition rather than the axis that failed, innermost axis first. For the
// shape 1, 16, 80 it lists 1 for axis 2 and 80 for axis 1, and leaves out axis 0.
int FailStrides(const KernelSignature& sig, const KernelParam& param) {
  int64_t expected[kMaxKernelRank];
  ExpectedStrides(param, expected);
  const char* kn = sig.name;
  const char* a = param.name;
  Message m;
  m.Append("Assert fail: ");
  const char* join = "";
  for (int k = param.ndim - 1; k >= 0; --k) {
    if (param.shape[k] == 1) continue;
    long long s = Ll(expected[k]);
    if (param.stride64 & (1u << k)) {
      m.Append("%sT.int64(%lld) == %s_%s_strides[%d]", join, s, kn, a, k);
    } else if (param.stride_widened & (1u << k)) {
      m.Append("%sT.int64(%lld) == T.Cast(\"int64\", T.Cast(\"int32\", %s_%s_strides[%d]))", join, s,
               kn, a, k);
    } else {
      m.Append("%s%lld == T.Cast(\"int32\", %s_%s_strides[%d])", join, s, kn, a, k);
    }
    join = " and ";
  }
  m.Append(", %s.%s.strides: expected to be compact array", kn, a);
  return m.Report();
}

int FailByteOffset(const KernelSignature& sig, const char* a) {
  Message m;
  m.Append("Assert fail: T.uint64(0) == T.tvm_struct_get(%s, 0, 8, \"uint64\"), Argument %s.%s.byte_offset "
           "has an unsatisfied constraint: T.uint64(0) == T.tvm_struct_get(%s, 0, 8, \"uint64\")",
           a, sig.name, a, a);
  return m.Report();
}

int FailDeviceType(const KernelSignature& sig, const char* a) {
  Message m;
  m.Append("Assert fail: T.tvm_struct_get(%s, 0, 10, \"int32\") == 1, Argument %s.%s.device_type has an "
           "unsatisfied constraint: 1 == T.tvm_struct_get(%s, 0, 10, \"int32\")",
           a, sig.name, a, a);
  return m.Report();
}

int FailDeviceId(const KernelSignature& sig, const char* a) {
  Message m;
  m.Append("Assert fail: dev_id == T.tvm_struct_get(%s, 0, 9, \"int32\"), Argument %s.%s.device_id has an "
           "unsatisfied constraint: dev_id == T.tvm_struct_get(%s, 0, 9, \"int32\")",
           a, sig.name, a, a);
  return m.Report();
}

int FailData(const KernelSignature& sig, const char* a) {
  Message m;
  m.Append("Assert fail: not T.isnullptr(%s), %s.%s is expected to have non-NULL data pointer", a,
           sig.name, a);
  return m.Report();
}

/* 32-bit comparisons look at the low 32 bits only, as the compiled kernels do. */
bool Matches(int64_t actual, int64_t expected, bool wide) {
  // For example, 4294967376 (2^32 + 80) matches an expected 80 in the narrow form but not in the
  // wide one.
  return wide ? actual == expected : static_cast<int32_t>(actual) == static_cast<int32_t>(expected);
}

bool DTypeMatches(const DLDataType& dt, KernelDType expected) {
  const KernelDTypeInfo& t = GetKernelDTypeInfo(expected);
  return dt.code == t.code && dt.bits == t.bits && dt.lanes == t.lanes;
}

DLTensor* Tensor(const TVMValue* args, int i) { return static_cast<DLTensor*>(args[i].v_handle); }

/* The contents of one tensor argument, in the order the messages are tested: element type,
 * extents, strides, byte offset, device, data. */
int CheckContents(const KernelSignature& sig, int i, const DLTensor* t, int32_t dev_id) {
  // Relies on the caller having checked the descriptor and its rank, since the loops index shape
  // and strides up to the signature's rank.
  const KernelParam& param = sig.args[i];
  if (!DTypeMatches(t->dtype, param.dtype)) return FailDType(sig, param);
  for (int k = 0; k < param.ndim; ++k) {
    // A descriptor without extents fails its first extent test instead of being read.
    if (t->shape == nullptr || !Matches(t->shape[k], param.shape[k], param.extent64 & (1u << k))) {
      return FailExtent(sig, param, k);
    }
  }
  // In DLPack, null strides mean a compact row-major tensor, so there is nothing to compare.
  if (t->strides != nullptr && HasStrideTest(param)) {
    int64_t expected[kMaxKernelRank];
    ExpectedStrides(param, expected);
    for (int k = 0; k < param.ndim; ++k) {
      // An axis of extent 1 is only ever indexed at 0, so its stride has no effect and any value
      // is accepted.
      if (param.shape[k] == 1) continue;
      if (!Matches(t->strides[k], expected[k], param.stride64 & (1u << k))) return FailStrides(sig, param);
    }
  }
  if (t->byte_offset != 0) return FailByteOffset(sig, param.name);
  if (t->device.device_type != kCpuDevice) return FailDeviceType(sig, param.name);
  // Argument 0 supplies dev_id, so only the later arguments are compared with it.
  if (i > 0 && t->device.device_id != dev_id) return FailDeviceId(sig, param.name);
  if (t->data == nullptr) return FailData(sig, param.name);
  return 0;
}

}  // namespace

// The signature must have at least one argument, because the device id is read from argument 0.
// *dev_id is written only on success and may be omitted by passing null.
int CheckKernelArgs(const KernelSignature& sig, TVMValue* args, int* type_codes, int num_args,
                    int* dev_id) {
  if (num_args != sig.num_args) return FailArgCount(sig);
  if (args == nullptr) return FailArgArray(sig);
  if (type_codes == nullptr) return FailTypeCodeArray(sig);
  // All type codes are tested before any handle is followed, since with another code the value
  // need not hold a pointer. kTVMNullptr passes here, and a null descriptor is then reported by
  // the next loop.
  for (int i = 0; i < num_args; ++i) {
    int code = type_codes[i];
    if (code != kTVMOpaqueHandle && code != kTVMNDArrayHandle && code != kTVMDLTensorHandle &&
        code != kTVMNullptr) {
      return FailTypeCode(sig, i);
    }
  }
  // A separate pass over all arguments, so a wrong rank in the last argument is reported before a
  // wrong element type in the first.
  for (int i = 0; i < num_args; ++i) {
    const DLTensor* t = Tensor(args, i);
    if (t == nullptr) return FailDescriptor(sig, sig.args[i].name);
    if (t->ndim != sig.args[i].ndim) return FailRank(sig, sig.args[i]);
  }
  int32_t first_dev = Tensor(args, 0)->device.device_id;
  for (int i = 0; i < num_args; ++i) {
    if (CheckContents(sig, i, Tensor(args, i), first_dev) != 0) return -1;
  }
  if (dev_id != nullptr) *dev_id = first_dev;
  return 0;
}

int CheckKernelArgs(const KernelSignature& sig, TVMValue* args, int* type_codes, int num_args,
                    KernelCall* call) {
  int dev_id = 0;
  // The int pointer selects the other overload, which does the checking; on failure *call is left
  // untouched.
  if (CheckKernelArgs(sig, args, type_codes, num_args, &dev_id) != 0) return -1;
  // Keeps a pointer to the caller's signature, which must therefore outlive the call record.
  call->signature = &sig;
  call->dev_id = dev_id;
  // Slots past the last argument are set to null, so a reused record holds no pointers from an
  // earlier call.
  for (int i = 0; i < kMaxKernelArgs; ++i) {
    call->data[i] = i < num_args ? Tensor(args, i)->data : nullptr;
  }
  return 0;
}

}  // namespace zelkor
