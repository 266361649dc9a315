#include "encoder/frame/kernel_arg_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "encoder/frame/runtime_stand_in.h"
#include "encoder/signature_argument.h"

namespace {

using zelkor::CheckKernelArgs;
using zelkor::FindKernelSignature;
using zelkor::KernelSignature;

// Adding this changes only the bits above the low 32. An extent of 1 + kHigh still reads as 1
// after a cast to int32, while 31 + kHigh differs from 31 when compared as 64 bits, which tells
// the two comparison widths apart.
constexpr int64_t kHigh = int64_t{1} << 32;

/* A valid argument set for one kernel: compact CPU tensors of the expected dtypes and shapes,
 * no strides, every data pointer set; cases then break one thing. */
struct PackedArgs {
  // An unknown kernel name leaves sig null and num_args 0. Check dereferences sig, so a test has
  // to assert it before calling Check.
  explicit PackedArgs(const char* kernel) : sig(FindKernelSignature(kernel)) {
    if (sig == nullptr) return;
    num_args = sig->num_args;
    for (int i = 0; i < sig->num_args; ++i) {
      // The descriptor built here refers to this object's own shape row, and the value refers to
      // the descriptor, so an edit to shape[i] or tensor[i] is seen by the next Check. A plain
      // copy of the struct would still refer to the original's members, which is why the callbacks
      // take a reference.
      MakeSignatureArgument(sig->args[i], storage, shape[i], tensor[i], values[i], codes[i]);
    }
  }

  // Gives argument i the compact strides of its expected shape.
  int64_t* CompactStrides(int i) {
    // Strides count elements, not bytes, and are built from the last dimension backwards. With
    // last extents 3 and 19, the last stride is 1, the one before it 19 and the next 3 * 19 = 57,
    // the numbers in the concatenate text below.
    int64_t s = 1;
    for (int k = tensor[i].ndim - 1; k >= 0; --k) {
      strides[i][k] = s;
      s *= shape[i][k];
    }
    // Until this assignment the descriptor has no strides, which the check accepts as compact. A
    // strides case therefore has to call this function first and then spoil one entry through the
    // returned pointer.
    tensor[i].strides = strides[i];
    return strides[i];
  }

  // The two flags replace a whole array by null at the call only, so the arrays themselves stay
  // valid and can be altered independently.
  int Check() {
    return CheckKernelArgs(*sig, null_args ? nullptr : values, null_codes ? nullptr : codes, num_args,
                           &dev_id);
  }

  const KernelSignature* sig;
  DLTensor tensor[zelkor::kMaxKernelArgs];
  // Row i holds the extents of argument i; cases write here rather than through the descriptor.
  int64_t shape[zelkor::kMaxKernelArgs][zelkor::kMaxKernelRank] = {};
  int64_t strides[zelkor::kMaxKernelArgs][zelkor::kMaxKernelRank] = {};
  TVMValue values[zelkor::kMaxKernelArgs] = {};
  int codes[zelkor::kMaxKernelArgs] = {};
  int num_args = 0;
  bool null_args = false;
  bool null_codes = false;
  // Gives the check somewhere to write the device id; the value is not looked at here, since the
  // carried id is tested through KernelCall instead.
  int dev_id = -1;
  // One small block can stand behind all the arguments because the tests compare data pointers but
  // never read tensor contents through them.
  alignas(16) unsigned char storage[16] = {};
};

// The callback receives a set that has just passed, and message is the complete expected text, so
// a change of a single character in the checker's wording fails the row.
struct MessageCase {
  const char* what;
  const char* kernel;
  std::function<void(PackedArgs&)> breaks;
  const char* message;
};

const char kAdd[] = "tvmgen_default_fused_add";
const char kConv1d[] = "tvmgen_default_fused_nn_conv1d_add";
const char kConcat[] = "tvmgen_default_fused_concatenate";
const char kMaskCast[] = "tvmgen_default_fused_strided_slice_expand_dims_broadcast_to_cast";
const char kMax[] = "tvmgen_default_fused_max";
const char kDense[] = "tvmgen_default_fused_nn_contrib_dense_pack";
// This name already ends in an underscore. Symbols that join name and parameter with another one
// therefore show two, as in d__p0_shape, while the dotted form shows d_.p0; a row below fixes both
// spellings.
const char kQuantizer[] =
    "tvmgen_default_fused_divide_round_divide_subtract_clip_round_cast_cast_cast_add_clip_cast_resha_"
    "ad8b7549c042024d_";

// One row per kind of check; the texts are the ones the kernels are known to produce.
const MessageCase kMessageCases[] = {
    {"argument count", kAdd, [](PackedArgs& a) { a.num_args = 3; },
     R"(Assert fail: num_args == 2, tvmgen_default_fused_add: num_args should be 2)"},
    {"argument count, quantized", kMax, [](PackedArgs& a) { a.num_args = 1; },
     R"(Assert fail: num_args == 2, tvmgen_default_fused_max: num_args should be 2)"},
    {"argument array", kAdd, [](PackedArgs& a) { a.null_args = true; },
     R"(Assert fail: not T.isnullptr(args), tvmgen_default_fused_add: TVMValue* arg pointer was NULL)"},
    {"type-code array", kAdd, [](PackedArgs& a) { a.null_codes = true; },
     R"(Assert fail: not T.isnullptr(arg_type_ids), tvmgen_default_fused_add: int* type_codes was NULL)"},
    {"type code", kAdd, [](PackedArgs& a) { a.codes[1] = kTVMArgInt; },
     R"(Assert fail: T_add_code == 3 or T_add_code == 13 or T_add_code == 7 or T_add_code == 4, tvmgen_default_fused_add: Expect arg[1] to be pointer)"},
    {"descriptor pointer", kAdd, [](PackedArgs& a) { a.values[0].v_handle = nullptr; },
     R"(Assert fail: not T.isnullptr(p0), tvmgen_default_fused_add.p0 is expected to have non-NULL DLTensor* pointer)"},
    {"rank", kAdd, [](PackedArgs& a) { a.tensor[0].ndim = 2; },
     R"(Assert fail: 1 == T.tvm_struct_get(p0, 0, 4, "int32"), tvmgen_default_fused_add.p0.ndim is expected to equal 1)"},
    {"element type", kAdd, [](PackedArgs& a) { a.tensor[0].dtype = DLDataType{2, 64, 1}; },
     R"(Assert fail: T.tvm_struct_get(p0, 0, 5, "uint8") == T.uint8(0) and T.tvm_struct_get(p0, 0, 6, "uint8") == T.uint8(64) and T.tvm_struct_get(p0, 0, 7, "uint16") == T.uint16(1), tvmgen_default_fused_add.p0.dtype is expected to be int64)"},
    {"element type, quantized", kDense, [](PackedArgs& a) { a.tensor[1].dtype.lanes = 4; },
     R"(Assert fail: T.tvm_struct_get(compute, 0, 5, "uint8") == T.uint8(0) and T.tvm_struct_get(compute, 0, 6, "uint8") == T.uint8(32) and T.tvm_struct_get(compute, 0, 7, "uint16") == T.uint16(1), tvmgen_default_fused_nn_contrib_dense_pack.compute.dtype is expected to be int32)"},
    {"extent, 32-bit", kAdd, [](PackedArgs& a) { a.shape[0][0] = 2; },
     R"(Assert fail: T.Cast("int32", tvmgen_default_fused_add_p0_shape[0]) == 1, Argument tvmgen_default_fused_add.p0.shape[0] has an unsatisfied constraint: 1 == T.Cast("int32", tvmgen_default_fused_add_p0_shape[0]))"},
    {"extent, quantized", kDense, [](PackedArgs& a) { a.shape[0][1] = 80; },
     R"(Assert fail: T.Cast("int32", tvmgen_default_fused_nn_contrib_dense_pack_p0_shape[1]) == 2432, Argument tvmgen_default_fused_nn_contrib_dense_pack.p0.shape[1] has an unsatisfied constraint: 2432 == T.Cast("int32", tvmgen_default_fused_nn_contrib_dense_pack_p0_shape[1]))"},
    {"extent, name ending in an underscore", kQuantizer, [](PackedArgs& a) { a.shape[0][0] = 16; },
     R"(Assert fail: T.Cast("int32", tvmgen_default_fused_divide_round_divide_subtract_clip_round_cast_cast_cast_add_clip_cast_resha_ad8b7549c042024d__p0_shape[0]) == 1, Argument tvmgen_default_fused_divide_round_divide_subtract_clip_round_cast_cast_cast_add_clip_cast_resha_ad8b7549c042024d_.p0.shape[0] has an unsatisfied constraint: 1 == T.Cast("int32", tvmgen_default_fused_divide_round_divide_subtract_clip_round_cast_cast_cast_add_clip_cast_resha_ad8b7549c042024d__p0_shape[0]))"},
    {"extent, 64-bit", kConv1d, [](PackedArgs& a) { a.shape[0][2] = 31 + kHigh; },
     R"(Assert fail: tvmgen_default_fused_nn_conv1d_add_p0_shape[2] == T.int64(31), Argument tvmgen_default_fused_nn_conv1d_add.p0.shape[2] has an unsatisfied constraint: T.int64(31) == tvmgen_default_fused_nn_conv1d_add_p0_shape[2])"},
    {"strides, 32-bit", kConcat, [](PackedArgs& a) { a.CompactStrides(0)[1] = 58; },
     R"(Assert fail: 1 == T.Cast("int32", tvmgen_default_fused_concatenate_p0_strides[3]) and 19 == T.Cast("int32", tvmgen_default_fused_concatenate_p0_strides[2]) and 57 == T.Cast("int32", tvmgen_default_fused_concatenate_p0_strides[1]), tvmgen_default_fused_concatenate.p0.strides: expected to be compact array)"},
    {"strides, widened", kConv1d, [](PackedArgs& a) { a.CompactStrides(0)[1] = 30; },
     R"(Assert fail: 1 == T.Cast("int32", tvmgen_default_fused_nn_conv1d_add_p0_strides[2]) and T.int64(31) == T.Cast("int64", T.Cast("int32", tvmgen_default_fused_nn_conv1d_add_p0_strides[1])), tvmgen_default_fused_nn_conv1d_add.p0.strides: expected to be compact array)"},
    {"strides, 64-bit", kMaskCast, [](PackedArgs& a) { a.CompactStrides(1)[1] = 16 + kHigh; },
     R"(Assert fail: T.int64(1) == tvmgen_default_fused_strided_slice_expand_dims_broadcast_to_cast_T_cast_strides[2] and T.int64(16) == tvmgen_default_fused_strided_slice_expand_dims_broadcast_to_cast_T_cast_strides[1], tvmgen_default_fused_strided_slice_expand_dims_broadcast_to_cast.T_cast.strides: expected to be compact array)"},
    {"strides, quantized", kMax, [](PackedArgs& a) { a.CompactStrides(0)[2] = 2; },
     R"(Assert fail: 1 == T.Cast("int32", tvmgen_default_fused_max_p0_strides[2]) and 2432 == T.Cast("int32", tvmgen_default_fused_max_p0_strides[1]), tvmgen_default_fused_max.p0.strides: expected to be compact array)"},
    {"byte offset", kAdd, [](PackedArgs& a) { a.tensor[0].byte_offset = 8; },
     R"(Assert fail: T.uint64(0) == T.tvm_struct_get(p0, 0, 8, "uint64"), Argument tvmgen_default_fused_add.p0.byte_offset has an unsatisfied constraint: T.uint64(0) == T.tvm_struct_get(p0, 0, 8, "uint64"))"},
    {"device type", kAdd, [](PackedArgs& a) { a.tensor[0].device.device_type = kDLCUDA; },
     R"(Assert fail: T.tvm_struct_get(p0, 0, 10, "int32") == 1, Argument tvmgen_default_fused_add.p0.device_type has an unsatisfied constraint: 1 == T.tvm_struct_get(p0, 0, 10, "int32"))"},
    {"device id", kAdd, [](PackedArgs& a) { a.tensor[1].device.device_id = 1; },
     R"(Assert fail: dev_id == T.tvm_struct_get(T_add, 0, 9, "int32"), Argument tvmgen_default_fused_add.T_add.device_id has an unsatisfied constraint: dev_id == T.tvm_struct_get(T_add, 0, 9, "int32"))"},
    {"data pointer", kAdd, [](PackedArgs& a) { a.tensor[1].data = nullptr; },
     R"(Assert fail: not T.isnullptr(T_add), tvmgen_default_fused_add.T_add is expected to have non-NULL data pointer)"},
};

TEST(KernelArgCheck, EachCheckKindRecordsItsMessage) {
  for (const MessageCase& c : kMessageCases) {
    SCOPED_TRACE(c.what);
    PackedArgs args(c.kernel);
    ASSERT_NE(args.sig, nullptr);
    // The untouched set must pass first, otherwise the later -1 could come from the fixture and
    // not from the one thing the row breaks.
    ASSERT_EQ(args.Check(), 0);
    c.breaks(args);
    // Earlier rows have already recorded errors, so only the growth by exactly one shows that this
    // call reported once and stopped at its first failure.
    int errors = stand_in::ErrorCount();
    EXPECT_EQ(args.Check(), -1);
    EXPECT_EQ(stand_in::ErrorCount(), errors + 1);
    EXPECT_STREQ(TVMGetLastError(), c.message);
  }
}

// Ordering and acceptance: which test reports when several things are wrong, and what passes.
struct OrderCase {
  // Here the callback may break several things at once; the text that comes back shows which test
  // ran first.
  const char* what;
  const char* kernel;
  std::function<void(PackedArgs&)> setup;
  const char* message;  // nullptr: the arguments pass
};

const OrderCase kOrderCases[] = {
    {"count before a NULL argument array", kAdd,
     [](PackedArgs& a) {
       // Both the count (5 instead of 2) and the array are wrong. Getting the count text shows
       // that the count is tested before the array pointer.
       a.num_args = 5;
       a.null_args = true;
     },
     R"(Assert fail: num_args == 2, tvmgen_default_fused_add: num_args should be 2)"},
    {"type code 4 passes, its NULL value fails the pointer test", kAdd,
     [](PackedArgs& a) {
       // Code 4 is among the accepted pointer codes, so the failure moves on to the descriptor
       // pointer test.
       a.codes[1] = kTVMNullptr;
       a.values[1].v_handle = nullptr;
     },
     R"(Assert fail: not T.isnullptr(T_add), tvmgen_default_fused_add.T_add is expected to have non-NULL DLTensor* pointer)"},
    {"negative type code", kAdd, [](PackedArgs& a) { a.codes[0] = -7; },
     R"(Assert fail: p0_code == 3 or p0_code == 13 or p0_code == 7 or p0_code == 4, tvmgen_default_fused_add: Expect arg[0] to be pointer)"},
    {"type codes 3 and 13 pass", kAdd,
     [](PackedArgs& a) {
       // Only the codes change; the handles still refer to the same descriptors, so the remaining
       // tests see valid tensors.
       a.codes[0] = kTVMOpaqueHandle;
       a.codes[1] = kTVMNDArrayHandle;
     },
     nullptr},
    {"rank of the last argument before the dtype of the first", kMax,
     [](PackedArgs& a) {
       // The dtype fault is in argument 0 and the rank fault in argument 1. The rank text wins, so
       // the ranks of all arguments are tested before the first dtype.
       a.tensor[0].dtype.bits = 16;
       a.tensor[1].ndim = 1;
     },
     R"(Assert fail: 0 == T.tvm_struct_get(p0_red, 0, 4, "int32"), tvmgen_default_fused_max.p0_red.ndim is expected to equal 0)"},
    {"wrong extent reported before a NULL data pointer", kAdd,
     [](PackedArgs& a) {
       // Extent 3 instead of 1 and the null data are in the same argument, which fixes the order
       // inside one argument: shape before data.
       a.shape[1][0] = 3;
       a.tensor[1].data = nullptr;
     },
     R"(Assert fail: T.Cast("int32", tvmgen_default_fused_add_T_add_shape[0]) == 1, Argument tvmgen_default_fused_add.T_add.shape[0] has an unsatisfied constraint: 1 == T.Cast("int32", tvmgen_default_fused_add_T_add_shape[0]))"},
    {"first argument finished before the second", kAdd,
     [](PackedArgs& a) {
       // The data pointer is tested last for an argument, yet it is reported ahead of the second
       // argument's wrong dtype. After the rank pass, the check thus finishes one argument
       // completely before it starts the next.
       a.tensor[0].data = nullptr;
       a.tensor[1].dtype.code = 2;
     },
     R"(Assert fail: not T.isnullptr(p0), tvmgen_default_fused_add.p0 is expected to have non-NULL data pointer)"},
    {"the first argument may carry any device id", kAdd,
     [](PackedArgs& a) {
       // The first argument's id becomes the reference for the later ones, so 5 and 5 agree; the
       // row below changes only the first and the second then fails.
       a.tensor[0].device.device_id = 5;
       a.tensor[1].device.device_id = 5;
     },
     nullptr},
    {"a later argument must match the first's device id", kAdd,
     [](PackedArgs& a) { a.tensor[0].device.device_id = 5; },
     R"(Assert fail: dev_id == T.tvm_struct_get(T_add, 0, 9, "int32"), Argument tvmgen_default_fused_add.T_add.device_id has an unsatisfied constraint: dev_id == T.tvm_struct_get(T_add, 0, 9, "int32"))"},
    {"high bits of a 32-bit extent are ignored", kAdd, [](PackedArgs& a) { a.shape[0][0] = 1 + kHigh; },
     nullptr},
    {"high bits of a 32-bit quantized extent are ignored", kMax,
     [](PackedArgs& a) { a.shape[0][1] = 16 + kHigh; }, nullptr},
    {"compact strides pass", kConcat, [](PackedArgs& a) { a.CompactStrides(0); }, nullptr},
    {"the stride of an extent-1 dimension is not tested", kConcat,
     [](PackedArgs& a) { a.CompactStrides(0)[0] = 12345; }, nullptr},
    {"a widened stride compares 32 bits", kConv1d, [](PackedArgs& a) { a.CompactStrides(0)[1] = 31 + kHigh; },
     nullptr},
    {"a scalar has no shape or strides test", kQuantizer,
     [](PackedArgs& a) {
       // With rank 0 there is no dimension to look at, so neither the null shape nor the non-null
       // strides, which point at a row of zeros, may influence the result.
       a.tensor[1].shape = nullptr;
       a.tensor[1].strides = a.strides[1];
     },
     nullptr},
    {"no stride is tested on an all-ones shape", kAdd, [](PackedArgs& a) { a.CompactStrides(0)[0] = 9; },
     nullptr},
    {"a descriptor without extents fails its first extent test", kAdd,
     [](PackedArgs& a) { a.tensor[0].shape = nullptr; },
     R"(Assert fail: T.Cast("int32", tvmgen_default_fused_add_p0_shape[0]) == 1, Argument tvmgen_default_fused_add.p0.shape[0] has an unsatisfied constraint: 1 == T.Cast("int32", tvmgen_default_fused_add_p0_shape[0]))"},
};

// Rows without a message must return 0 and leave the error count alone; the others must return -1
// with exactly the text given.
TEST(KernelArgCheck, OrderOfTestsAndWhatPasses) {
  for (const OrderCase& c : kOrderCases) {
    SCOPED_TRACE(c.what);
    PackedArgs args(c.kernel);
    ASSERT_NE(args.sig, nullptr);
    c.setup(args);
    int errors = stand_in::ErrorCount();
    if (c.message == nullptr) {
      EXPECT_EQ(args.Check(), 0);
      // A passing call is the normal path, so the check may not record any error there, even a
      // harmless one.
      EXPECT_EQ(stand_in::ErrorCount(), errors) << "no text is built on success";
    } else {
      EXPECT_EQ(args.Check(), -1);
      EXPECT_STREQ(TVMGetLastError(), c.message);
    }
  }
}

TEST(KernelArgCheck, PassingCallCarriesDataAndDeviceId) {
  PackedArgs args("tvmgen_default_fused_nn_conv2d_add_add");
  ASSERT_NE(args.sig, nullptr);
  // Three separate variables give three different addresses, so arguments delivered in the wrong
  // order would be noticed.
  float a = 0, b = 0, c = 0;
  args.tensor[0].data = &a;
  args.tensor[1].data = &b;
  args.tensor[2].data = &c;
  // Sets the id in every descriptor slot, including those this kernel does not use, because the
  // ids of all its arguments have to agree.
  for (auto& t : args.tensor) t.device.device_id = 3;
  zelkor::KernelCall call;
  // This overload fills a KernelCall instead of a bare device id; it is the form that hands data
  // pointers on to a kernel.
  ASSERT_EQ(CheckKernelArgs(*args.sig, args.values, args.codes, args.num_args, &call), 0);
  EXPECT_EQ(call.signature, args.sig);
  EXPECT_EQ(call.dev_id, 3);
  EXPECT_EQ(call.data[0], &a);
  EXPECT_EQ(call.data[1], &b);
  EXPECT_EQ(call.data[2], &c);
  // The kernel takes three arguments, and the first slot after them is expected to be null.
  EXPECT_EQ(call.data[3], nullptr);
}

/* Breaks every test a kernel has, one at a time, and collects the distinct texts. */
std::set<std::string> AllFailureMessages(const char* kernel) {
  std::set<std::string> texts;
  // Each break gets a newly built set, so faults cannot pile up and hide one another. Because
  // texts is a set, breaks that lead to the same text count once.
  auto run = [&](const std::function<void(PackedArgs&)>& breaks) {
    PackedArgs a(kernel);
    breaks(a);
    EXPECT_EQ(a.Check(), -1);
    texts.insert(TVMGetLastError());
  };
  // Serves only for reading the argument count and the expected shapes; it is never broken itself.
  PackedArgs base(kernel);
  int n = base.num_args;
  run([&](PackedArgs& a) { a.num_args = n + 1; });
  run([](PackedArgs& a) { a.null_args = true; });
  run([](PackedArgs& a) { a.null_codes = true; });
  for (int i = 0; i < n; ++i) {
    const zelkor::KernelParam& param = base.sig->args[i];
    // 99 is none of the accepted codes 3, 4, 7 and 13.
    run([i](PackedArgs& a) { a.codes[i] = 99; });
    run([i](PackedArgs& a) { a.values[i].v_handle = nullptr; });
    run([i](PackedArgs& a) { a.tensor[i].ndim += 1; });
    run([i](PackedArgs& a) { a.tensor[i].dtype.bits += 1; });
    // Each dimension has an extent text of its own, so an argument of rank 3 adds three entries
    // here.
    for (int k = 0; k < param.ndim; ++k) run([i, k](PackedArgs& a) { a.shape[i][k] += 1; });
    for (int k = 0; k < param.ndim; ++k) {
      // The stride of an extent-1 dimension is not tested, so spoiling it would let the call pass
      // and trip the -1 expectation in run.
      if (param.shape[k] == 1) continue;
      // All strides of an argument are tested in one joint condition, so however many dimensions
      // are spoilt, they add a single text.
      run([i, k](PackedArgs& a) { a.CompactStrides(i)[k] += 1; });
    }
    run([i](PackedArgs& a) { a.tensor[i].byte_offset = 4; });
    run([i](PackedArgs& a) { a.tensor[i].device.device_type = kDLCUDA; });
    // Argument 0 supplies the reference id and has nothing to disagree with.
    if (i > 0) run([i](PackedArgs& a) { a.tensor[i].device.device_id = 2; });
    run([i](PackedArgs& a) { a.tensor[i].data = nullptr; });
  }
  return texts;
}

// For the max kernel the 22 comes from 3 texts for the count and the two arrays, 11 for p0 (code,
// descriptor, rank, dtype, three extents, strides, offset, device type, data) and 8 for the scalar
// p0_red, which has no extents or strides but does have a device id test. A check added or removed
// for a kernel shifts its number.
TEST(KernelArgCheck, DistinctMessagesPerQuantizedKernel) {
  struct {
    const char* kernel;
    size_t count;
  } const kCounts[] = {{kMax, 22}, {"tvmgen_default_fused_min_7", 22},
                       {"tvmgen_default_fused_maximum_minimum_subtract_divide", 26},
                       {kQuantizer, 41}, {kDense, 24}, {"tvmgen_default_fused_nn_contrib_dense_pack_38", 24}};
  for (const auto& c : kCounts) {
    SCOPED_TRACE(c.kernel);
    std::set<std::string> texts = AllFailureMessages(c.kernel);
    EXPECT_EQ(texts.size(), c.count);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    for (const std::string& t : texts) EXPECT_EQ(t.rfind("Assert fail: ", 0), 0u) << t;
  }
}

TEST(KernelArgCheck, LongestTextsAreNotCut) {
  // A strides text of one of the longest kernel names, in full.
  PackedArgs args("tvmgen_default_fused_strided_slice_strided_slice_tanh_expand_dims_reshape_multiply_reshape_tran_ceec7afc89fe9681__2");
  ASSERT_NE(args.sig, nullptr);
  // The compact stride of dimension 2 is 60, so 1 fails. The strides text repeats the kernel name
  // for each tested dimension, which makes it a demanding case for the length of the message
  // buffer.
  args.CompactStrides(2)[2] = 1;
  ASSERT_EQ(args.Check(), -1);
  std::string text = TVMGetLastError();
  EXPECT_EQ(text,
            "Assert fail: 1 == T.Cast(\"int32\", tvmgen_default_fused_strided_slice_strided_slice_tanh_expand_dims_"
            "reshape_multiply_reshape_tran_ceec7afc89fe9681__2_T_concat_strides[3]) and 60 == T.Cast(\"int32\", "
            "tvmgen_default_fused_strided_slice_strided_slice_tanh_expand_dims_reshape_multiply_reshape_tran_"
            "ceec7afc89fe9681__2_T_concat_strides[2]), tvmgen_default_fused_strided_slice_strided_slice_tanh_"
            "expand_dims_reshape_multiply_reshape_tran_ceec7afc89fe9681__2.T_concat.strides: expected to be "
            "compact array");
}

}  // namespace
