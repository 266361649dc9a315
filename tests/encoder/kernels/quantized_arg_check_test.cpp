// Argument checks of the quantized kernels' entries: for each family a table of broken arguments
// with the exact text each must record, cases that must pass, and for every one of the 114
// kernels the number of distinct texts its checks can give.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "arg_edits.h"
#include "kernel_call.h"
#include "runtime/runtime_api.h"

namespace {

using namespace arg_edits;  // NOLINT: the edits read as a table
using quantized_test::KernelCall;

// Each row gives a description, an edit applied to valid arguments and the full text expected.
// Rows built with Both break two things and expect the text of the check that comes first, so they
// pin the order: the argument count before the array pointers, the rank of every argument before
// any dtype, and extents before data pointers.
TEST(QuantizedArgChecks, MaximumReduction) {
  // The stride text names dimensions 2 and 1 but not 0, because dimension 0 has extent 1 and its
  // stride is not checked. The byte offset of 1 << 32 has 32 zero low bits, so it fails only if
  // the comparison is made on the full 64 bits, unlike extents and strides, which are cast to
  // int32 first.
  ExpectFailures("tvmgen_default_fused_max", {
      {"count first, even with no argument array", Both(ArgCount(3), [](KernelCall& c) { c.null_args = true; }),
       "Assert fail: num_args == 2, tvmgen_default_fused_max: num_args should be 2"},
      {"argument array", [](KernelCall& c) { c.null_args = true; },
       "Assert fail: not T.isnullptr(args), tvmgen_default_fused_max: TVMValue* arg pointer was NULL"},
      {"type-code array", [](KernelCall& c) { c.null_codes = true; },
       "Assert fail: not T.isnullptr(arg_type_ids), tvmgen_default_fused_max: int* type_codes was NULL"},
      {"type code 0", Code(1, kTVMArgInt),
       "Assert fail: p0_red_code == 3 or p0_red_code == 13 or p0_red_code == 7 or p0_red_code == 4, "
       "tvmgen_default_fused_max: Expect arg[1] to be pointer"},
      {"negative type code", Code(0, -7),
       "Assert fail: p0_code == 3 or p0_code == 13 or p0_code == 7 or p0_code == 4, "
       "tvmgen_default_fused_max: Expect arg[0] to be pointer"},
      {"null type passes its code test, then fails as a null descriptor", NullTensor(0, kTVMNullptr),
       "Assert fail: not T.isnullptr(p0), tvmgen_default_fused_max.p0 is expected to have non-NULL DLTensor* pointer"},
      {"rank of the last argument before the first argument's dtype", Both(Rank(1, 1), DType(0, 0, 32, 1)),
       "Assert fail: 0 == T.tvm_struct_get(p0_red, 0, 4, \"int32\"), "
       "tvmgen_default_fused_max.p0_red.ndim is expected to equal 0"},
      {"element bits", DType(0, 2, 64, 1),
       "Assert fail: T.tvm_struct_get(p0, 0, 5, \"uint8\") == T.uint8(2) and T.tvm_struct_get(p0, 0, 6, \"uint8\") "
       "== T.uint8(32) and T.tvm_struct_get(p0, 0, 7, \"uint16\") == T.uint16(1), "
       "tvmgen_default_fused_max.p0.dtype is expected to be float32"},
      {"lanes of the result", DType(1, 2, 32, 4),
       "Assert fail: T.tvm_struct_get(p0_red, 0, 5, \"uint8\") == T.uint8(2) and T.tvm_struct_get(p0_red, 0, 6, "
       "\"uint8\") == T.uint8(32) and T.tvm_struct_get(p0_red, 0, 7, \"uint16\") == T.uint16(1), "
       "tvmgen_default_fused_max.p0_red.dtype is expected to be float32"},
      {"extent before a null data pointer", Both(Extent(0, 1, 15), NullData(0)),
       "Assert fail: T.Cast(\"int32\", tvmgen_default_fused_max_p0_shape[1]) == 16, Argument "
       "tvmgen_default_fused_max.p0.shape[1] has an unsatisfied constraint: 16 == T.Cast(\"int32\", "
       "tvmgen_default_fused_max_p0_shape[1])"},
      {"row stride", Stride(0, 1, 2433),
       "Assert fail: 1 == T.Cast(\"int32\", tvmgen_default_fused_max_p0_strides[2]) and 2432 == "
       "T.Cast(\"int32\", tvmgen_default_fused_max_p0_strides[1]), tvmgen_default_fused_max.p0.strides: "
       "expected to be compact array"},
      {"byte offset above bit 31", ByteOffset(1, uint64_t{1} << 32),
       "Assert fail: T.uint64(0) == T.tvm_struct_get(p0_red, 0, 8, \"uint64\"), Argument "
       "tvmgen_default_fused_max.p0_red.byte_offset has an unsatisfied constraint: T.uint64(0) == "
       "T.tvm_struct_get(p0_red, 0, 8, \"uint64\")"},
      {"device type", DeviceType(0, kDLCUDA),
       "Assert fail: T.tvm_struct_get(p0, 0, 10, \"int32\") == 1, Argument tvmgen_default_fused_max.p0.device_type "
       "has an unsatisfied constraint: 1 == T.tvm_struct_get(p0, 0, 10, \"int32\")"},
      {"device id of the second argument", DeviceId(1, 1),
       "Assert fail: dev_id == T.tvm_struct_get(p0_red, 0, 9, \"int32\"), Argument "
       "tvmgen_default_fused_max.p0_red.device_id has an unsatisfied constraint: dev_id == "
       "T.tvm_struct_get(p0_red, 0, 9, \"int32\")"},
      {"result data", NullData(1),
       "Assert fail: not T.isnullptr(p0_red), tvmgen_default_fused_max.p0_red is expected to have non-NULL data "
       "pointer"},
  });
}

TEST(QuantizedArgChecks, ScaleKernel) {
  const std::string k = "tvmgen_default_fused_maximum_minimum_subtract_divide";
  // All three parameters are scalars of rank 0, so there are no extent or stride texts. The rows
  // are a sample, and the count of distinct texts at the end of the file covers the remaining
  // checks.
  ExpectFailures(k, {
      {"count", ArgCount(2),
       "Assert fail: num_args == 3, tvmgen_default_fused_maximum_minimum_subtract_divide: num_args should be 3"},
      {"type code of the result", Code(2, kTVMStr),
       "Assert fail: T_divide_code == 3 or T_divide_code == 13 or T_divide_code == 7 or T_divide_code == 4, "
       "tvmgen_default_fused_maximum_minimum_subtract_divide: Expect arg[2] to be pointer"},
      {"rank", Rank(1, 1),
       "Assert fail: 0 == T.tvm_struct_get(p1, 0, 4, \"int32\"), "
       "tvmgen_default_fused_maximum_minimum_subtract_divide.p1.ndim is expected to equal 0"},
      {"device id of the result", DeviceId(2, 3),
       "Assert fail: dev_id == T.tvm_struct_get(T_divide, 0, 9, \"int32\"), Argument "
       "tvmgen_default_fused_maximum_minimum_subtract_divide.T_divide.device_id has an unsatisfied constraint: "
       "dev_id == T.tvm_struct_get(T_divide, 0, 9, \"int32\")"},
      {"data of the minimum", NullData(1),
       "Assert fail: not T.isnullptr(p1), tvmgen_default_fused_maximum_minimum_subtract_divide.p1 is expected to "
       "have non-NULL data pointer"},
  });
}

TEST(QuantizedArgChecks, Quantizer) {
  // This name already ends in an underscore. The shape and stride variables in the texts append
  // `_p0_shape` and the like to it, which is why two underscores appear there while `.p0` follows
  // a single one.
  const std::string q = quantized_test::kQuantizerName;
  // The codes are the fourth argument, int16 and of rank 2. Their rows are 2432 elements apart, so
  // a stride of 2431 is one short of compact and must be refused.
  ExpectFailures(q, {
      {"count", ArgCount(3),
       "Assert fail: num_args == 4, tvmgen_default_fused_divide_round_divide_subtract_clip_round_cast_cast_cast_add_"
       "clip_cast_resha_ad8b7549c042024d_: num_args should be 4"},
      {"extent of the unit dimension", Extent(0, 0, 2),
       "Assert fail: T.Cast(\"int32\", tvmgen_default_fused_divide_round_divide_subtract_clip_round_cast_cast_cast_"
       "add_clip_cast_resha_ad8b7549c042024d__p0_shape[0]) == 1, Argument tvmgen_default_fused_divide_round_divide_"
       "subtract_clip_round_cast_cast_cast_add_clip_cast_resha_ad8b7549c042024d_.p0.shape[0] has an unsatisfied "
       "constraint: 1 == T.Cast(\"int32\", tvmgen_default_fused_divide_round_divide_subtract_clip_round_cast_cast_"
       "cast_add_clip_cast_resha_ad8b7549c042024d__p0_shape[0])"},
      {"codes dtype", DType(3, 0, 32, 1),
       "Assert fail: T.tvm_struct_get(T_subtract, 0, 5, \"uint8\") == T.uint8(0) and T.tvm_struct_get(T_subtract, "
       "0, 6, \"uint8\") == T.uint8(16) and T.tvm_struct_get(T_subtract, 0, 7, \"uint16\") == T.uint16(1), "
       "tvmgen_default_fused_divide_round_divide_subtract_clip_round_cast_cast_cast_add_clip_cast_resha_"
       "ad8b7549c042024d_.T_subtract.dtype is expected to be int16"},
      {"codes row stride", Stride(3, 0, 2431),
       "Assert fail: 1 == T.Cast(\"int32\", tvmgen_default_fused_divide_round_divide_subtract_clip_round_cast_cast_"
       "cast_add_clip_cast_resha_ad8b7549c042024d__T_subtract_strides[1]) and 2432 == T.Cast(\"int32\", "
       "tvmgen_default_fused_divide_round_divide_subtract_clip_round_cast_cast_cast_add_clip_cast_resha_"
       "ad8b7549c042024d__T_subtract_strides[0]), tvmgen_default_fused_divide_round_divide_subtract_clip_round_"
       "cast_cast_cast_add_clip_cast_resha_ad8b7549c042024d_.T_subtract.strides: expected to be compact array"},
      {"device id of the minimum", DeviceId(2, 2),
       "Assert fail: dev_id == T.tvm_struct_get(p2, 0, 9, \"int32\"), Argument tvmgen_default_fused_divide_round_"
       "divide_subtract_clip_round_cast_cast_cast_add_clip_cast_resha_ad8b7549c042024d_.p2.device_id has an "
       "unsatisfied constraint: dev_id == T.tvm_struct_get(p2, 0, 9, \"int32\")"},
  });
  // The middle dimension of [16, 1, 80] has extent 1, so the text goes straight from strides[2] to
  // strides[0]. The outer stride must be 1 * 80 = 80, and 81 breaks it. The member suffix `_1`
  // becomes part of each name in the text.
  ExpectFailures(q + "_1", {
      {"activation stride of [16, 1, 80]", Stride(0, 0, 81),
       "Assert fail: 1 == T.Cast(\"int32\", tvmgen_default_fused_divide_round_divide_subtract_clip_round_cast_cast_"
       "cast_add_clip_cast_resha_ad8b7549c042024d__1_p0_strides[2]) and 80 == T.Cast(\"int32\", "
       "tvmgen_default_fused_divide_round_divide_subtract_clip_round_cast_cast_cast_add_clip_cast_resha_"
       "ad8b7549c042024d__1_p0_strides[0]), tvmgen_default_fused_divide_round_divide_subtract_clip_round_cast_"
       "cast_cast_add_clip_cast_resha_ad8b7549c042024d__1.p0.strides: expected to be compact array"},
  });
}

TEST(QuantizedArgChecks, DenseKernel) {
  // The two dtype rows each change one property. The result is given as float32, which has the
  // right 32 bits but the wrong type code, and the input as int8, which has the right type code
  // but the wrong width. A check that looked at only one of the two would let one of these rows
  // through.
  ExpectFailures("tvmgen_default_fused_nn_contrib_dense_pack", {
      {"count", ArgCount(1),
       "Assert fail: num_args == 2, tvmgen_default_fused_nn_contrib_dense_pack: num_args should be 2"},
      {"input width", Extent(0, 1, 2433),
       "Assert fail: T.Cast(\"int32\", tvmgen_default_fused_nn_contrib_dense_pack_p0_shape[1]) == 2432, Argument "
       "tvmgen_default_fused_nn_contrib_dense_pack.p0.shape[1] has an unsatisfied constraint: 2432 == "
       "T.Cast(\"int32\", tvmgen_default_fused_nn_contrib_dense_pack_p0_shape[1])"},
      {"result dtype", DType(1, 2, 32, 1),
       "Assert fail: T.tvm_struct_get(compute, 0, 5, \"uint8\") == T.uint8(0) and T.tvm_struct_get(compute, 0, 6, "
       "\"uint8\") == T.uint8(32) and T.tvm_struct_get(compute, 0, 7, \"uint16\") == T.uint16(1), "
       "tvmgen_default_fused_nn_contrib_dense_pack.compute.dtype is expected to be int32"},
      {"input dtype", DType(0, 0, 8, 1),
       "Assert fail: T.tvm_struct_get(p0, 0, 5, \"uint8\") == T.uint8(0) and T.tvm_struct_get(p0, 0, 6, \"uint8\") "
       "== T.uint8(16) and T.tvm_struct_get(p0, 0, 7, \"uint16\") == T.uint16(1), "
       "tvmgen_default_fused_nn_contrib_dense_pack.p0.dtype is expected to be int16"},
      {"result stride", Stride(1, 1, 2),
       "Assert fail: 1 == T.Cast(\"int32\", tvmgen_default_fused_nn_contrib_dense_pack_compute_strides[1]) and 80 "
       "== T.Cast(\"int32\", tvmgen_default_fused_nn_contrib_dense_pack_compute_strides[0]), "
       "tvmgen_default_fused_nn_contrib_dense_pack.compute.strides: expected to be compact array"},
      {"device id of the result", DeviceId(1, 5),
       "Assert fail: dev_id == T.tvm_struct_get(compute, 0, 9, \"int32\"), Argument "
       "tvmgen_default_fused_nn_contrib_dense_pack.compute.device_id has an unsatisfied constraint: dev_id == "
       "T.tvm_struct_get(compute, 0, 9, \"int32\")"},
      {"result data", NullData(1),
       "Assert fail: not T.isnullptr(compute), tvmgen_default_fused_nn_contrib_dense_pack.compute is expected to "
       "have non-NULL data pointer"},
  });
}

TEST(QuantizedArgChecks, AcceptedArguments) {
  // These rows fix how lenient the checks are, and a stricter check would break them. Extents and
  // strides are cast to int32 before comparison, so values differing only above bit 31 pass. A
  // stride is ignored where the extent is 1. Type code 4 passes as long as the descriptor pointer
  // itself is not null. Device ids need only agree with each other, so 7 on both arguments is
  // accepted.
  const std::vector<PassCase> reduction = {
      {"no strides", [](KernelCall&) {}},
      {"compact strides", [](KernelCall& c) { c.CompactStrides(0); }},
      {"any stride for the extent-1 dimension", Stride(0, 0, 12345)},
      {"strides that differ above bit 31", Strides(0, {5, 2432 + kHigh, 1 + kHigh})},
      {"an extent that differs above bit 31", Extent(0, 1, 16 + kHigh)},
      {"opaque-handle and array-handle codes", Both(Code(0, kTVMOpaqueHandle), Code(1, kTVMNDArrayHandle))},
      {"null type code with a descriptor", Code(1, kTVMNullptr)},
      {"any device id shared by all arguments", Both(DeviceId(0, 7), DeviceId(1, 7))},
  };
  ExpectPasses("tvmgen_default_fused_max", reduction);
  // Here the unit dimension lies in the middle, so even a negative stride of -3 is accepted there,
  // while 80 and 1 are the compact values for the other two.
  ExpectPasses("tvmgen_default_fused_min_7", {
      {"[8, 1, 80] with any stride for its middle dimension", Strides(0, {80, -3, 1})},
  });
  // Both parameters have rank 2, so strides can be given for the result as well as the input.
  // Adding kHigh to one row count and subtracting it from the other leaves 8 in the low 32 bits of
  // both.
  ExpectPasses("tvmgen_default_fused_nn_contrib_dense_pack_52", {
      {"compact strides on both", [](KernelCall& c) {
         c.CompactStrides(0);
         c.CompactStrides(1);
       }},
      {"rows above bit 31", Both(Extent(0, 0, 8 + kHigh), Extent(1, 0, 8 - kHigh))},
  });
}

// Every check of a kernel, provoked one at a time from valid arguments.
std::vector<Edit> EveryCheck(const zelkor::KernelSignature& sig) {
  // Every edit here is meant to be applied alone to a fresh call. Since each breaks a single
  // thing, the order of the list does not matter and no check hides another.
  std::vector<Edit> edits = {ArgCount(sig.num_args + 1), [](KernelCall& c) { c.null_args = true; },
                             [](KernelCall& c) { c.null_codes = true; }};
  for (int i = 0; i < sig.num_args; ++i) {
    const zelkor::KernelParam& p = sig.args[i];
    // A string code is not among the four accepted ones, 3, 13, 7 and 4, so it fails the type-code
    // check.
    edits.push_back(Code(i, kTVMStr));
    // The type code stays a valid tensor handle, so the call gets past the code check and fails on
    // the null descriptor instead.
    edits.push_back(NullTensor(i, kTVMDLTensorHandle));
    edits.push_back(Rank(i, p.ndim + 1));
  }
  for (int i = 0; i < sig.num_args; ++i) {
    const zelkor::KernelParam& p = sig.args[i];
    // One 8-bit unsigned lane matches none of the expected types float32, int16 and int32, so the
    // same edit works for every parameter.
    edits.push_back(DType(i, 1, 8, 1));
    // Each dimension has its own check, whose text contains the dimension's index. A rank-0
    // parameter adds nothing here.
    for (int k = 0; k < p.ndim; ++k) edits.push_back(Extent(i, k, p.shape[k] + 1));
    // All strides of a parameter share one check, so one bad stride is enough. It goes on the
    // innermost dimension whose extent is not 1, since the stride of a unit dimension is not
    // checked. For [16, 1, 80] that is dimension 2. A scalar gets no stride edit.
    for (int k = p.ndim - 1; k >= 0; --k) {
      if (p.shape[k] != 1) {
        edits.push_back(Stride(i, k, 99999));
        break;
      }
    }
    edits.push_back(ByteOffset(i, 4));
    edits.push_back(DeviceType(i, kDLCUDA));
    // The first argument's device id is the reference that the others are compared with. Changing
    // it would only provoke the text for argument 1 a second time.
    if (i > 0) edits.push_back(DeviceId(i, 9));
    edits.push_back(NullData(i));
  }
  return edits;
}

TEST(QuantizedArgChecks, EveryKernelHasOneTextPerCheck) {
  struct Family {
    const char* prefix;
    // This equals the number of edits from EveryCheck. For the maximum, with one rank-3 and one
    // scalar parameter: 3 for the call, 6 for codes, null descriptors and ranks, 2 dtypes, 3
    // extents, 1 stride, 2 byte offsets, 2 device types, 1 device id and 2 data pointers, together
    // 22. It must be recomputed when a parameter, its rank or a check changes.
    size_t texts;
    int members;
  };
  // The scale kernel has three scalars: 3 + 9 + 3 + 3 + 3 + 2 + 3 = 26. The quantizer reaches 41
  // with four parameters, five extents and two stride checks. The dense kernels reach 24 with two
  // rank-2 parameters.
  const Family families[] = {
      {"tvmgen_default_fused_max", 22, 20},
      {"tvmgen_default_fused_min", 22, 20},
      {"tvmgen_default_fused_maximum_minimum_subtract_divide", 26, 1},
      {quantized_test::kQuantizerName, 41, 20},
      {"tvmgen_default_fused_nn_contrib_dense_pack", 24, 53},
  };
  int kernels = 0;
  for (const Family& f : families) {
    for (int k = 0; k < f.members; ++k) {
      const std::string name = quantized_test::MemberName(f.prefix, k);
      SCOPED_TRACE(name);
      // Used only for its signature and never run. The edits go to separate calls, so that one
      // broken argument does not carry over to the next.
      KernelCall probe(name);
      std::set<std::string> texts;
      for (const Edit& edit : EveryCheck(probe.signature())) {
        KernelCall call(name);
        edit(call);
        // Without this, a check that returned -1 but recorded nothing would pass on the text of
        // the previous edit.
        TVMAPISetLastError("");
        ASSERT_EQ(call.Run(), -1);
        const std::string text = TVMGetLastError();
        EXPECT_EQ(text.rfind("Assert fail: ", 0), 0u) << text;
        // The text must carry this member's own name, which catches a kernel that reports its
        // errors under a name from another family.
        EXPECT_NE(text.find(name), std::string::npos) << text;
        texts.insert(text);
      }
      // Two checks giving the same text, or an edit stopped by a different check than intended,
      // would leave the set smaller than the table says.
      EXPECT_EQ(texts.size(), f.texts);
      ++kernels;
    }
  }
  // 20 + 20 + 1 + 20 + 53. This catches a member count changed in the table without a matching
  // change in the total.
  EXPECT_EQ(kernels, 114);
}

}  // namespace
