// Argument checks of the layer kernels' entries: a few texts exactly as they must read, and for
// every member of every layer kind the width in which each extent and stride is compared (the
// departures from the 32-bit common case are typed here, independently of the network table).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "arg_edits.h"
#include "encoder/network/kernel_rows.h"
#include "kernel_call.h"
#include "runtime/runtime_api.h"

namespace {

using namespace arg_edits;  // NOLINT: the edits read as a table
using quantized_test::KernelCall;

// Each row holds a label, one edit to an otherwise valid call, and the assertion text that edit
// must produce. The rows for the first kernel go from the call's own arrays through the descriptor
// fields to the data pointer.
TEST(LayerArgChecks, TextsAsWritten) {
  ExpectFailures("tvmgen_default_fused_add", {
      {"count", ArgCount(3), "Assert fail: num_args == 2, tvmgen_default_fused_add: num_args should be 2"},
      {"argument array", [](KernelCall& c) { c.null_args = true; },
       "Assert fail: not T.isnullptr(args), tvmgen_default_fused_add: TVMValue* arg pointer was NULL"},
      {"type-code array", [](KernelCall& c) { c.null_codes = true; },
       "Assert fail: not T.isnullptr(arg_type_ids), tvmgen_default_fused_add: int* type_codes was NULL"},
      {"type code", Code(1, kTVMArgInt),
       "Assert fail: T_add_code == 3 or T_add_code == 13 or T_add_code == 7 or T_add_code == 4, "
       "tvmgen_default_fused_add: Expect arg[1] to be pointer"},
      {"descriptor", NullTensor(0, kTVMDLTensorHandle),
       "Assert fail: not T.isnullptr(p0), tvmgen_default_fused_add.p0 is expected to have non-NULL DLTensor* pointer"},
      {"rank", Rank(0, 2),
       "Assert fail: 1 == T.tvm_struct_get(p0, 0, 4, \"int32\"), tvmgen_default_fused_add.p0.ndim is expected to "
       "equal 1"},
      {"dtype", DType(0, 0, 32, 1),
       "Assert fail: T.tvm_struct_get(p0, 0, 5, \"uint8\") == T.uint8(0) and T.tvm_struct_get(p0, 0, 6, \"uint8\") == "
       "T.uint8(64) and T.tvm_struct_get(p0, 0, 7, \"uint16\") == T.uint16(1), tvmgen_default_fused_add.p0.dtype is "
       "expected to be int64"},
      {"extent", Extent(0, 0, 2),
       "Assert fail: T.Cast(\"int32\", tvmgen_default_fused_add_p0_shape[0]) == 1, Argument "
       "tvmgen_default_fused_add.p0.shape[0] has an unsatisfied constraint: 1 == T.Cast(\"int32\", "
       "tvmgen_default_fused_add_p0_shape[0])"},
      {"byte offset", ByteOffset(0, 8),
       "Assert fail: T.uint64(0) == T.tvm_struct_get(p0, 0, 8, \"uint64\"), Argument "
       "tvmgen_default_fused_add.p0.byte_offset has an unsatisfied constraint: T.uint64(0) == "
       "T.tvm_struct_get(p0, 0, 8, \"uint64\")"},
      {"device type", DeviceType(0, kDLCUDA),
       "Assert fail: T.tvm_struct_get(p0, 0, 10, \"int32\") == 1, Argument tvmgen_default_fused_add.p0.device_type "
       "has an unsatisfied constraint: 1 == T.tvm_struct_get(p0, 0, 10, \"int32\")"},
      {"device id", DeviceId(1, 2),
       "Assert fail: dev_id == T.tvm_struct_get(T_add, 0, 9, \"int32\"), Argument "
       "tvmgen_default_fused_add.T_add.device_id has an unsatisfied constraint: dev_id == "
       "T.tvm_struct_get(T_add, 0, 9, \"int32\")"},
      {"data", NullData(1),
       "Assert fail: not T.isnullptr(T_add), tvmgen_default_fused_add.T_add is expected to have non-NULL data "
       "pointer"},
  });
  // The expected length is 31, which is also the compact stride of the channel dimension. The
  // stride condition goes from the innermost dimension outwards and has no term for dimension 0.
  ExpectFailures("tvmgen_default_fused_nn_conv1d_add", {
      {"the joined length, on 64 bits", Extent(0, 2, 30),
       "Assert fail: tvmgen_default_fused_nn_conv1d_add_p0_shape[2] == T.int64(31), Argument "
       "tvmgen_default_fused_nn_conv1d_add.p0.shape[2] has an unsatisfied constraint: T.int64(31) == "
       "tvmgen_default_fused_nn_conv1d_add_p0_shape[2]"},
      {"the channel stride, widened", Stride(0, 1, 32),
       "Assert fail: 1 == T.Cast(\"int32\", tvmgen_default_fused_nn_conv1d_add_p0_strides[2]) and T.int64(31) == "
       "T.Cast(\"int64\", T.Cast(\"int32\", tvmgen_default_fused_nn_conv1d_add_p0_strides[1])), "
       "tvmgen_default_fused_nn_conv1d_add.p0.strides: expected to be compact array"},
  });
  ExpectFailures("tvmgen_default_fused_strided_slice_3", {
      {"the cache slice's channel stride, a 64-bit constant against the widened stride", Stride(0, 1, 30),
       "Assert fail: 1 == T.Cast(\"int32\", tvmgen_default_fused_strided_slice_3_p0_strides[2]) and T.int64(31) == "
       "T.Cast(\"int64\", T.Cast(\"int32\", tvmgen_default_fused_strided_slice_3_p0_strides[1])), "
       "tvmgen_default_fused_strided_slice_3.p0.strides: expected to be compact array"},
  });
  // The compact strides are products of the inner extents: 19 for one row, then 3 * 19 = 57. The
  // edit to 58 breaks only the last term, yet the text quotes the whole condition.
  ExpectFailures("tvmgen_default_fused_concatenate", {
      {"strides of the carried rows", Stride(0, 1, 58),
       "Assert fail: 1 == T.Cast(\"int32\", tvmgen_default_fused_concatenate_p0_strides[3]) and 19 == "
       "T.Cast(\"int32\", tvmgen_default_fused_concatenate_p0_strides[2]) and 57 == T.Cast(\"int32\", "
       "tvmgen_default_fused_concatenate_p0_strides[1]), tvmgen_default_fused_concatenate.p0.strides: expected to "
       "be compact array"},
  });
  // The strides here are compared without a cast. The dtype row swaps bool (code 1, 1 bit) for
  // int8 (code 0, 8 bits), which is refused although both take one byte per element.
  const std::string broadcast = "tvmgen_default_fused_strided_slice_expand_dims_broadcast_to_cast";
  ExpectFailures(broadcast, {
      {"mask strides on 64 bits", Stride(1, 1, 17),
       "Assert fail: T.int64(1) == tvmgen_default_fused_strided_slice_expand_dims_broadcast_to_cast_T_cast_strides[2] "
       "and T.int64(16) == tvmgen_default_fused_strided_slice_expand_dims_broadcast_to_cast_T_cast_strides[1], "
       "tvmgen_default_fused_strided_slice_expand_dims_broadcast_to_cast.T_cast.strides: expected to be compact "
       "array"},
      {"mask dtype", DType(1, 0, 8, 1),
       "Assert fail: T.tvm_struct_get(T_cast, 0, 5, \"uint8\") == T.uint8(1) and T.tvm_struct_get(T_cast, 0, 6, "
       "\"uint8\") == T.uint8(1) and T.tvm_struct_get(T_cast, 0, 7, \"uint16\") == T.uint16(1), "
       "tvmgen_default_fused_strided_slice_expand_dims_broadcast_to_cast.T_cast.dtype is expected to be bool"},
  });
  // A dimension of extent 1 is never stepped over, so its stride has no effect on addressing and a
  // value of 5 must pass.
  ExpectPasses("tvmgen_default_fused_expand_dims_less_equal_cast_strided_slice_concatenate", {
      {"the length's stride is not tested", Stride(0, 0, 5)},
  });
}

// How one argument compares its extents and strides; dimensions not listed compare 32 bits.
struct Widths {
  // Each set holds dimension indices. A stride in `widened` is cut to 32 bits and then extended to
  // 64, so its high bits are lost just as in the common case; only the assertion text differs. A
  // stride in `stride64` keeps them.
  std::set<int> extent64, stride64, widened;
};

// The departures from 32-bit comparisons, by kernel and argument.
Widths ExpectedWidths(const std::string& kernel, const std::string& arg) {
  const std::string prefix = "tvmgen_default_fused_";
  const std::string joined_conv_inputs[] = {
      "nn_conv1d_add", "nn_conv1d_add_1", "nn_conv1d_add_2", "nn_conv1d_add_3", "nn_conv1d_add_4",
      "nn_conv1d_add_5", "strided_slice_3", "strided_slice_4", "strided_slice_5", "strided_slice_9",
      "strided_slice_13", "strided_slice_17"};
  for (const std::string& k : joined_conv_inputs) {
    // Dimension 2 is the joined length, compared on 64 bits. It is also the factor behind the
    // stride of dimension 1, which is therefore compared with a 64-bit constant after widening.
    if (kernel == prefix + k && arg == "p0") return {{2}, {}, {1}};
  }
  const std::string masks[] = {"strided_slice_expand_dims_broadcast_to_cast",
                               "strided_slice_expand_dims_broadcast_to_cast_1",
                               "strided_slice_expand_dims_broadcast_to_cast_2"};
  for (const std::string& k : masks) {
    if (kernel == prefix + k && arg == "T_cast") return {{0, 1, 2}, {1, 2}, {}};
  }
  // The gated epilogues of the convolution modules: the mask as above, the joined output as the
  // joined inputs of the convolutions.
  const std::string gated = prefix + "reshape_cast_multiply_multiply_add_strided_slice_strided_slice_sigmoid_mul_a401580945409867_";
  for (int m = 0; m < 6; ++m) {
    // Member 0 is the base name itself. The base already ends in an underscore, so member 1 ends
    // in "__1".
    if (kernel != (m == 0 ? gated : gated + "_" + std::to_string(m))) continue;
    if (arg == "p2") return {{0, 1, 2}, {1, 2}, {}};
    if (arg == "T_concat") return {{2}, {}, {1}};
  }
  // Empty sets mean that every extent and stride of this argument is compared on 32 bits.
  return {};
}

// The built layer kernels: those with a kind that are not quantized.
std::vector<zelkor::KernelId> LayerKernels() {
  std::vector<zelkor::KernelId> ids;
  for (int i = 0; i < zelkor::kKernelCount; ++i) {
    if (zelkor::kKernelKindOf[i].kind == nullptr) continue;
    if (zelkor::kKernelSignatures[i].family == zelkor::KernelCheckFamily::kQuantized) continue;
    // The table index doubles as the kernel's id, so the ids come out in table order.
    ids.push_back(static_cast<zelkor::KernelId>(i));
  }
  return ids;
}

std::string LastError() { return TVMGetLastError(); }

// Runs `edit` with the last argument's data pointer removed, so a call whose edit passes stops at
// that last check instead of running the body.
std::string TextOf(const std::string& kernel, const Edit& edit) {
  KernelCall call(kernel);
  edit(call);
  // Removed after the edit, so the edit cannot put it back. If the edit breaks an earlier check,
  // that check's text is returned; otherwise the call reaches this one. Either way the kernel body
  // never runs on edited shapes or strides.
  call.tensor[call.num_args - 1].data = nullptr;
  // Replaces text left by an earlier call, so the string returned belongs to this run.
  TVMAPISetLastError("");
  EXPECT_EQ(call.Run(), -1);
  return LastError();
}

// Probes each extent and stride twice. A value one too large must fail and shows the wording of
// the comparison. A value raised by kHigh, which 32-bit comparisons do not see, shows whether the
// high bits count. Both the text and the behaviour must agree with ExpectedWidths.
TEST(LayerArgChecks, WidthOfEveryComparison) {
  const std::vector<zelkor::KernelId> ids = LayerKernels();
  // Guards against a filter that drops kernels, since the loop below would pass on a shorter list.
  EXPECT_EQ(ids.size(), 166u);
  for (zelkor::KernelId id : ids) {
    const zelkor::KernelSignature& sig = zelkor::GetKernelSignature(id);
    const std::string kernel = sig.name;
    const std::string last = sig.args[sig.num_args - 1].name;
    // The text of a call whose edit went unnoticed: every other check passed and only the missing
    // data pointer stopped it.
    const std::string stopped_at_last = "Assert fail: not T.isnullptr(" + last + "), " + kernel + "." + last +
                                        " is expected to have non-NULL data pointer";
    for (int i = 0; i < sig.num_args; ++i) {
      const zelkor::KernelParam& p = sig.args[i];
      const Widths w = ExpectedWidths(kernel, p.name);
      const std::string field = kernel + "_" + p.name;
      for (int k = 0; k < p.ndim; ++k) {
        SCOPED_TRACE(kernel + "." + p.name + " dimension " + std::to_string(k));
        const bool wide = w.extent64.count(k) != 0;
        const std::string shape = field + "_shape[" + std::to_string(k) + "]";
        const std::string wrong = TextOf(kernel, Extent(i, k, p.shape[k] + 1));
        const std::string form = wide ? "Assert fail: " + shape + " == T.int64(" + std::to_string(p.shape[k]) + ")"
                                      : "Assert fail: T.Cast(\"int32\", " + shape + ") == " + std::to_string(p.shape[k]);
        // A match at position 0 makes this a prefix test; the rest of the message is left to the
        // full texts above.
        EXPECT_EQ(wrong.rfind(form, 0), 0u) << wrong;
        // Compares two booleans, so it covers both directions: a 32-bit extent must accept the
        // raised value, and a 64-bit one must stop with a different text.
        EXPECT_EQ(TextOf(kernel, Extent(i, k, p.shape[k] + kHigh)) == stopped_at_last, !wide);
      }
      // Running product of the extents to the right. For [1, 80, 16] the expected strides are 1
      // for dimension 2 and 16 for dimension 1; dimension 0 would get 1280 but is skipped because
      // its extent is 1.
      int64_t compact = 1;
      for (int k = p.ndim - 1; k >= 0; --k) {
        const int64_t expected = compact;
        compact *= p.shape[k];
        if (p.shape[k] == 1) continue;
        SCOPED_TRACE(kernel + "." + p.name + " stride " + std::to_string(k));
        const std::string stride = field + "_strides[" + std::to_string(k) + "]";
        const std::string n = std::to_string(expected);
        // An expected stride of 31 reads "T.int64(31) == " before the plain field, the same before
        // a double cast, or "31 == " before a single cast.
        const std::string condition =
            w.stride64.count(k)  ? "T.int64(" + n + ") == " + stride
            : w.widened.count(k) ? "T.int64(" + n + ") == T.Cast(\"int64\", T.Cast(\"int32\", " + stride + "))"
                                 : n + " == T.Cast(\"int32\", " + stride + ")";
        const std::string wrong = TextOf(kernel, Stride(i, k, expected + 1));
        // Searched for anywhere in the text, because the terms of all tested dimensions are joined
        // into one condition and this one need not come first.
        EXPECT_NE(wrong.find(condition), std::string::npos) << wrong;
        EXPECT_NE(wrong.find(kernel + "." + p.name + ".strides: expected to be compact array"), std::string::npos);
        // Widened strides belong with the 32-bit ones here: the cut comes before the widening, so
        // the raised value still passes. Only `stride64` dimensions reject it.
        EXPECT_EQ(TextOf(kernel, Stride(i, k, expected + kHigh)) == stopped_at_last, w.stride64.count(k) == 0);
      }
    }
  }
}

}  // namespace
