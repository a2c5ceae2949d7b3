// dynarmic lives in a module of its own, loaded on first use: the library
// and the LLVM it links (for a disassembler the model never calls) take
// tens of milliseconds to load and relocate, which a process that never
// reaches dynarmic, or reaches it only on the tiered engine's background
// thread, should not pay before its first prompt.
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include "sim/engine/engines.h"

#ifdef VEXO_DYNARMIC_LINKED
// The instrumented build links the engine in (see CMakeLists.txt).
extern "C" vexo::Cpu* vexo_dynarmic_make(std::shared_ptr<vexo::GuestArena>* arena);
extern "C" void vexo_dynarmic_warm(vexo::Cpu* cpu);
#endif

namespace vexo {
namespace {

using MakeFn = Cpu* (*)(std::shared_ptr<GuestArena>*);
using WarmFn = void (*)(Cpu*);

struct Module {
  MakeFn make = nullptr;
  WarmFn warm = nullptr;
};

// Loaded once and never unloaded: engines made from it live until exit.
const Module& module() {
  static Module m;
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] {
#ifdef VEXO_DYNARMIC_LINKED
    m.make = vexo_dynarmic_make;
    m.warm = vexo_dynarmic_warm;
#else
    void* h = ::dlopen(VEXO_DYNARMIC_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      error = ::dlerror();
      return;
    }
    m.make = reinterpret_cast<MakeFn>(::dlsym(h, "vexo_dynarmic_make"));
    m.warm = reinterpret_cast<WarmFn>(::dlsym(h, "vexo_dynarmic_warm"));
    if (!m.make || !m.warm) error = "the dynarmic module lacks its entry points";
    std::atexit(drain_engine_pools);
#endif
  });
  if (!error.empty()) throw std::runtime_error("cannot load the dynarmic engine: " + error);
  return m;
}

}  // namespace

std::unique_ptr<Cpu> make_dynarmic_cpu(std::shared_ptr<GuestArena> arena) {
  return std::unique_ptr<Cpu>(module().make(&arena));
}

// The engine's first run in the process builds its static tables, and
// their destructors are registered then, to run at exit before everything
// registered earlier: before the drain registered at the module's load.
// An engine still warming on a tiered engine's thread as the process
// exits ran on in tables already destroyed (a crash at exit, one test
// process in a few hundred on a loaded machine). A drain registered after
// the first warm-up runs before those destructors: every engine, and every
// thread still building one, is gone by then.
void warm_dynarmic_cpu(Cpu& cpu) {
  module().warm(&cpu);
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(drain_engine_pools); });
}

}  // namespace vexo
