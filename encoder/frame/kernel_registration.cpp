#include "encoder/frame/kernel_registration.h"

namespace zelkor {

void* encoder_module_ctx = nullptr;

int RegisterKernelTable(const KernelEntryRow* rows, int count, void** module_ctx,
                        RegisterSymbolFn register_symbol) {
  register_symbol("__tvm_module_ctx", module_ctx);
  for (int i = 0; i < count; ++i) {
    register_symbol(rows[i].name, reinterpret_cast<void*>(rows[i].entry));
  }
  return count;
}

namespace {

/* Runs once while the library is loaded, before any exported function can be called; the
 * runtime builds its table on first use, so the order of initialisers does not matter. */
void register_encoder_kernels() {
  RegisterKernelTable(kKernelEntryTable, kKernelCount, &encoder_module_ctx,
                      &TVMBackendRegisterSystemLibSymbol);
}

struct LoadTimeRegistration {
  LoadTimeRegistration() { register_encoder_kernels(); }
};

LoadTimeRegistration load_time_registration;

}  // namespace
}  // namespace zelkor

extern "C" void zelkor_encoder_kernels_link(void) {}
