// The system library: the process-wide table of symbols that compiled code registers at load time,
// seen as one module of kernels.
#ifndef ORVEL_ZELKOR_RUNTIME_SYSTEM_LIBRARY_H
#define ORVEL_ZELKOR_RUNTIME_SYSTEM_LIBRARY_H

#include <memory>

#include "runtime/packed_function.h"

namespace zelkor::runtime {

// The one system-library module, built on first use; building it fills the registered
// "__tvm_module_ctx" variable with the module's address.
std::shared_ptr<Module> SystemLibrary();

}  // namespace zelkor::runtime

#endif
