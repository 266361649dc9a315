/*
 * Keeps a locked table from symbol names to addresses and presents it as a module whose functions
 * call the registered kernels. Compiled code adds symbols through the C entry, and the module
 * looks them up in the same table. Registration and the building of the module may come in either
 * order: whichever happens second writes the module's address into the context variable.
 */
#include "runtime/system_library.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/runtime_error.h"

namespace zelkor::runtime {
namespace {

constexpr char kModuleContextSymbol[] = "__tvm_module_ctx";
// Names with this prefix are data the runtime fills, not kernels.
constexpr char kReservedPrefix[] = "__tvm_";

class SymbolRegistry {
 public:
  void Register(const std::string& name, void* address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = symbols_.find(name);
    // Registering the same address again is silent.
    if (found != symbols_.end() && found->second != address) {
      std::fprintf(stderr, "Warning: system library symbol %s registered twice; keeping the later address\n",
                   name.c_str());
    }
    symbols_[name] = address;
    if (name == kModuleContextSymbol && module_ != nullptr) FillContext(address);
  }

  void* Find(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = symbols_.find(name);
    return found == symbols_.end() ? nullptr : found->second;
  }

  void SetModule(Module* module) {
    std::lock_guard<std::mutex> lock(mutex_);
    module_ = module;
    auto found = symbols_.find(kModuleContextSymbol);
    if (found != symbols_.end()) FillContext(found->second);
  }

 private:
  // Called with mutex_ held. The symbol's address is that of a pointer variable, so the module's
  // address is stored into the variable and the table entry stays as it is.
  void FillContext(void* variable) {
    if (variable != nullptr) *static_cast<void**>(variable) = module_;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, void*> symbols_;
  // Not owned; SystemLibrary keeps the module alive. Null until the module is built, which tells
  // Register that there is nothing to write yet.
  Module* module_ = nullptr;
};

// Built on first use, so static initialisers of other translation units may register symbols in any
// order; immortal, so no registration or lookup can outlive it.
SymbolRegistry& Registry() {
  static auto* registry = new SymbolRegistry();
  return *registry;
}

class SystemLibraryModule : public Module {
 public:
  TVMBackendPackedCFunc GetKernel(const std::string& name) override {
    // Refused before the lookup, since Find would return the address of data and the caller would
    // run it as code.
    if (name.compare(0, std::strlen(kReservedPrefix), kReservedPrefix) == 0) return nullptr;
    return reinterpret_cast<TVMBackendPackedCFunc>(Registry().Find(name));
  }

  std::shared_ptr<PackedFunction> GetFunction(const std::string& name) override {
    TVMBackendPackedCFunc kernel = GetKernel(name);
    if (kernel == nullptr) return nullptr;
    // The address is captured here, so a later registration under the same name reaches new
    // lookups but not functions already handed out.
    return MakeFunction(name, [kernel, name](const PackedArgs& args, PackedResult&) {
      if (InvokeKernel(kernel, name, args.values(), args.codes(), args.count()) != 0) {
        throw RuntimeError(LastError());
      }
    });
  }
};

}  // namespace

std::shared_ptr<Module> SystemLibrary() {
  // The holder is never deleted, so the address written into the context variable stays valid
  // until the process ends. The static initialiser runs once, even with several threads calling.
  static std::shared_ptr<Module>* library = [] {
    auto* created = new std::shared_ptr<Module>(std::make_shared<SystemLibraryModule>());
    Registry().SetModule(created->get());
    return created;
  }();
  return *library;
}

}  // namespace zelkor::runtime

extern "C" int TVMBackendRegisterSystemLibSymbol(const char* name, void* ptr) {
  return zelkor::runtime::GuardCall([&] {
    // Checked first because a std::string cannot be built from NULL. A NULL ptr is stored, and
    // GetKernel then reports it just like an unknown name.
    if (name == nullptr) throw zelkor::runtime::RuntimeError("TVMBackendRegisterSystemLibSymbol: NULL name");
    zelkor::runtime::Registry().Register(name, ptr);
  });
}
