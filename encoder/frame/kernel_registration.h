/* Load-time registration of the encoder kernels with the runtime's system library. */
#ifndef ZELKOR_ENCODER_FRAME_KERNEL_REGISTRATION_H
#define ZELKOR_ENCODER_FRAME_KERNEL_REGISTRATION_H

#include "encoder/network/kernel_ids.h"
#include "runtime/runtime_api.h"

namespace zelkor {

struct KernelEntryRow {
  const char* name;
  TVMBackendPackedCFunc entry;
};

/* Every kernel, indexed by KernelId (ascending byte order of the names). Generated. */
extern const KernelEntryRow kKernelEntryTable[kKernelCount];

/* The module-context variable, registered as "__tvm_module_ctx"; the runtime fills it when it
 * builds the system library. */
extern void* encoder_module_ctx;

using RegisterSymbolFn = int (*)(const char* name, void* address);

/* Registers "__tvm_module_ctx" (address `module_ctx`), then every row, in row order, one call
 * each; results are ignored. Returns the number of kernels registered. */
int RegisterKernelTable(const KernelEntryRow* rows, int count, void** module_ctx,
                        RegisterSymbolFn register_symbol);

}  // namespace zelkor

/* Referencing this links the registration (and so the load-time initialiser) from a static
 * library; the registration's table references every kernel, so they all come with it. */
extern "C" void zelkor_encoder_kernels_link(void);

#endif
