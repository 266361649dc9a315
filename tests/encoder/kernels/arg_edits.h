// Broken-argument edits and the runners that check a kernel's recorded text, shared by the kernel
// argument-check suites.
#ifndef ZELKOR_TESTS_ENCODER_KERNELS_ARG_EDITS_H
#define ZELKOR_TESTS_ENCODER_KERNELS_ARG_EDITS_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel_call.h"
#include "runtime/runtime_api.h"

namespace arg_edits {

using quantized_test::KernelCall;
using Edit = std::function<void(KernelCall&)>;

// The low 32 bits are all zero, so a value such as kHigh + 5 would look like 5 to code that
// narrows it to 32 bits.
inline constexpr int64_t kHigh = int64_t{1} << 32;
inline constexpr uint8_t kUntouched = 0xA5;

struct FailCase {
  const char* what;
  Edit edit;
  const char* message;
};

struct PassCase {
  const char* what;
  Edit edit;
};

// Runs a broken call: -1, the exact text, and the output left as it was.
inline void ExpectFailures(const std::string& kernel, const std::vector<FailCase>& cases) {
  for (const FailCase& c : cases) {
    SCOPED_TRACE(kernel + ": " + c.what);
    KernelCall call(kernel);
    // Taken before the edit, because ArgCount changes num_args and the index would then point at
    // another argument.
    const int out = call.num_args - 1;
    // Filled ahead of the edit, while the call's arguments are still intact.
    call.FillBytes(out, kUntouched);
    c.edit(call);
    // Clears the text of the previous case, so an old message cannot satisfy the comparison below.
    TVMAPISetLastError("");
    EXPECT_EQ(call.Run(), -1);
    EXPECT_STREQ(TVMGetLastError(), c.message);
    // The first changed byte ends the whole function, so later cases do not run; the EXPECT checks
    // above let them continue.
    for (uint8_t byte : call.Values<uint8_t>(out)) ASSERT_EQ(byte, kUntouched);
  }
}

inline void ExpectPasses(const std::string& kernel, const std::vector<PassCase>& cases) {
  for (const PassCase& c : cases) {
    SCOPED_TRACE(kernel + ": " + c.what);
    KernelCall call(kernel);
    c.edit(call);
    TVMAPISetLastError("");
    EXPECT_EQ(call.Run(), 0);
    // Catches a kernel that returns 0 but still records an error.
    EXPECT_STREQ(TVMGetLastError(), "");
  }
}

// Edits capture their parameters by value, so they can be stored in a case table and run later.
// Only the count changes here; the argument arrays stay as they were.
inline Edit ArgCount(int n) {
  return [n](KernelCall& c) { c.num_args = n; };
}
inline Edit Code(int i, int code) {
  return [i, code](KernelCall& c) { c.codes[i] = code; };
}
// Sets the type code together with the handle, so a null can be tried under each code a kernel
// might accept.
inline Edit NullTensor(int i, int code) {
  return [i, code](KernelCall& c) {
    c.codes[i] = code;
    c.values[i].v_handle = nullptr;
  };
}
inline Edit Rank(int i, int ndim) {
  return [i, ndim](KernelCall& c) { c.tensor[i].ndim = ndim; };
}
inline Edit DType(int i, uint8_t code, uint8_t bits, uint16_t lanes) {
  return [=](KernelCall& c) { c.tensor[i].dtype = DLDataType{code, bits, lanes}; };
}
inline Edit Extent(int i, int k, int64_t extent) {
  return [=](KernelCall& c) { c.shape[i][k] = extent; };
}
inline Edit Stride(int i, int k, int64_t stride) {
  return [=](KernelCall& c) { c.CompactStrides(i)[k] = stride; };
}
// Writes one entry per element given, so the list must not be longer than the argument's stride
// array; a shorter list leaves the trailing entries alone.
inline Edit Strides(int i, std::vector<int64_t> strides) {
  return [=](KernelCall& c) {
    int64_t* s = c.CompactStrides(i);
    for (size_t k = 0; k < strides.size(); ++k) s[k] = strides[k];
  };
}
inline Edit ByteOffset(int i, uint64_t offset) {
  return [=](KernelCall& c) { c.tensor[i].byte_offset = offset; };
}
// Takes a plain int so that a case can name a device type outside the enumerators.
inline Edit DeviceType(int i, int type) {
  return [=](KernelCall& c) { c.tensor[i].device.device_type = static_cast<DLDeviceType>(type); };
}
inline Edit DeviceId(int i, int id) {
  return [=](KernelCall& c) { c.tensor[i].device.device_id = id; };
}
inline Edit NullData(int i) {
  return [i](KernelCall& c) { c.tensor[i].data = nullptr; };
}
// Runs a before b, so b wins where they set the same field: Both(Rank(0, 2), Rank(0, 3)) leaves
// rank 3.
inline Edit Both(Edit a, Edit b) {
  return [a, b](KernelCall& c) {
    a(c);
    b(c);
  };
}

}  // namespace arg_edits

#endif
