/* The argument table of every compiled encoder kernel: names, element types, ranks, expected
 * extents and the width in which each extent and stride is compared. Generated from the network
 * description (encoder_network.py) together with the graph text, so the two always agree; it is
 * constexpr, so kernel bodies take their arguments' element types and extents from it. */
#ifndef ZELKOR_ENCODER_FRAME_KERNEL_SIGNATURE_H
#define ZELKOR_ENCODER_FRAME_KERNEL_SIGNATURE_H

#include <stdint.h>

#include "encoder/network/kernel_ids.h"

namespace zelkor {

constexpr int kMaxKernelArgs = 5;
constexpr int kMaxKernelRank = 4;

enum class KernelDType : uint8_t { kFloat32, kInt32, kInt16, kInt8, kBool, kInt64 };

/* Which check conventions a kernel was built with: the quantized linear layers compare every
 * extent and stride on 32 bits; the layer kernels mark their 64-bit comparisons per dimension. */
enum class KernelCheckFamily : uint8_t { kLayer, kQuantized };

struct KernelParam {
  const char* name;            // "p0", "p1", ... then the output's name ("T_add", "compute", ...)
  KernelDType dtype;
  int32_t ndim;
  int64_t shape[kMaxKernelRank];
  uint8_t extent64;            // bit k: extent k compared on all 64 bits
  uint8_t stride64;            // bit k: stride k compared on all 64 bits
  uint8_t stride_widened;      // bit k: stride k compared on 32 bits, written widened to int64
};

struct KernelSignature {
  const char* name;            // the registered name
  KernelCheckFamily family;
  int32_t num_args;            // the node's inputs, then its output
  KernelParam args[kMaxKernelArgs];
};

}  // namespace zelkor

/* kKernelSignatures: all kernels, indexed by KernelId (ascending byte order of their names). */
#include "encoder/network/kernel_signature_table.h"

namespace zelkor {

constexpr const KernelSignature& GetKernelSignature(KernelId id) {
  return kKernelSignatures[static_cast<int32_t>(id)];
}

/* The signature registered under `name`, or NULL. */
const KernelSignature* FindKernelSignature(const char* name);

/* Element-type triple (code, bits, lanes) and name as the checks state them. */
struct KernelDTypeInfo {
  uint8_t code;
  uint8_t bits;
  uint16_t lanes;
  const char* name;
};
const KernelDTypeInfo& GetKernelDTypeInfo(KernelDType dtype);

}  // namespace zelkor

#endif
