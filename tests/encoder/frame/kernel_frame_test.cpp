/*
 * Runs lambdas as kernel bodies through RunKernel on a valid argument set, to show that the body
 * runs only after the check passes and that its result reaches the caller.
 */
#include "encoder/frame/kernel_frame.h"

#include <gtest/gtest.h>

#include "encoder/frame/runtime_stand_in.h"

namespace {

// The entry path of every kernel (what ZK_KERNEL expands to), on the add kernel's signature.
struct AddCall {
  int64_t in[1] = {7};
  int64_t out[1] = {0};
  int64_t shape[1] = {1};
  DLTensor tensors[2];
  TVMValue values[2];
  int codes[2] = {kTVMDLTensorHandle, kTVMDLTensorHandle};

  AddCall() {
    for (int i = 0; i < 2; ++i) {
      // Zeroing leaves strides null and the byte offset 0, both of which the check accepts; the
      // fields set below are the ones it compares with the signature.
      tensors[i] = DLTensor{};
      tensors[i].data = i == 0 ? static_cast<void*>(in) : static_cast<void*>(out);
      tensors[i].device = DLDevice{kDLCPU, 4};
      tensors[i].ndim = 1;
      tensors[i].dtype = DLDataType{0, 64, 1};
      tensors[i].shape = shape;
      values[i].v_handle = &tensors[i];
    }
  }

  template <typename Body>
  int Run(Body&& body, int num_args = 2) {
    return zelkor::RunKernel(zelkor::KernelId::add, values, codes, num_args, body);
  }
};

TEST(KernelEntry, BodyGetsDataPointersAndDeviceAndItsResultIsReturned) {
  AddCall c;
  int rc = c.Run([&](const zelkor::KernelCall& call) {
    EXPECT_EQ(call.signature, &zelkor::GetKernelSignature(zelkor::KernelId::add));
    EXPECT_EQ(call.dev_id, 4);
    static_cast<int64_t*>(call.data[1])[0] = static_cast<const int64_t*>(call.data[0])[0] + 16;
    // 5 is neither success nor the check's -1, so it can only have come from the body.
    return 5;
  });
  EXPECT_EQ(rc, 5);
  EXPECT_EQ(c.out[0], 23);
}

TEST(KernelEntry, FailedCheckSkipsTheBody) {
  AddCall c;
  bool ran = false;
  int rc = c.Run(
      [&](const zelkor::KernelCall&) {
        ran = true;
        return 0;
      },
      3);
  // The count of 3 fails the check, and the untouched output confirms that nothing was computed.
  EXPECT_EQ(rc, -1);
  EXPECT_FALSE(ran);
  EXPECT_EQ(c.out[0], 0);
  EXPECT_STREQ(TVMGetLastError(), "Assert fail: num_args == 2, tvmgen_default_fused_add: num_args should be 2");
}

}  // namespace
