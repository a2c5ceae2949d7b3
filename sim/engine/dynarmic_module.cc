// dynarmic lives in a module of its own, loaded on first use: the library
// takes milliseconds to load and relocate, and its first engine tens more
// to build, which a process that never reaches dynarmic, or reaches it only
// on the tiered engine's background thread, should not pay before its
// first prompt. The LLVM it links (for disassemblers the model never
// calls) is a stand-in of the build's (sim/engine/llvm_stub.c).
#include <dlfcn.h>

#include <atomic>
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

// The tool's heap for the set-up's burst of small allocations
// (sim/engine/setup_heap.cc); absent elsewhere, where malloc serves.
extern "C" [[gnu::weak]] bool vexo_setup_heap_enter();
extern "C" [[gnu::weak]] void vexo_setup_heap_leave();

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
    // LLVM's stand-in first, by its path: the loader then takes it, by its
    // soname, for the libLLVM-14.so.1 libdynarmic needs, whatever
    // LD_LIBRARY_PATH says (the module's run path names it too). Kept
    // loaded: libdynarmic refers to it.
    (void)::dlopen(VEXO_LLVM_STUB, RTLD_NOW | RTLD_LOCAL);
    void* h = ::dlopen(VEXO_DYNARMIC_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      error = ::dlerror();
      return;
    }
    m.make = reinterpret_cast<MakeFn>(::dlsym(h, "vexo_dynarmic_make"));
    m.warm = reinterpret_cast<WarmFn>(::dlsym(h, "vexo_dynarmic_warm"));
    if (!m.make || !m.warm) error = "the dynarmic module lacks its entry points";
#endif
    if (!error.empty()) return;
    // At exit the pools are drained before the library's global objects
    // go (exit handlers run in reverse order of registration): a pooled
    // engine may hold a dynarmic one.
    std::atexit(drain_engine_pools);
  });
  if (!error.empty()) throw std::runtime_error("cannot load the dynarmic engine: " + error);
  return m;
}

}  // namespace

namespace {

// The tool's set-up heap held by this thread for the life of the object,
// when it can be (another thread may hold it, and only the tool has one).
struct SetupHeap {
  bool held = vexo_setup_heap_enter && vexo_setup_heap_enter();
  SetupHeap() = default;
  SetupHeap(const SetupHeap&) = delete;
  SetupHeap& operator=(const SetupHeap&) = delete;
  ~SetupHeap() {
    if (held) vexo_setup_heap_leave();
  }
};

}  // namespace

// The first engine of the process is built on the set-up heap: its
// dispatch table, filled by the constructor, on huge pages.
std::unique_ptr<Cpu> make_dynarmic_cpu(std::shared_ptr<GuestArena> arena) {
  static std::atomic<bool> made{false};
  if (made.exchange(true)) return std::unique_ptr<Cpu>(module().make(&arena));
  SetupHeap heap;
  return std::unique_ptr<Cpu>(module().make(&arena));
}

// The first run of an engine builds the library's static tables, whose
// destructors are registered then and so run at exit before the drain
// registered at the module's load: a tiered engine's thread still warming
// an engine as the process exited ran on in tables already destroyed (a
// crash at exit, one test process in a few hundred on a loaded machine).
// The drain is registered again once the first warm-up is done, to run
// before them. (The suites also drain the pools before main returns.)
//
// That first run, the decoder table's build, is the one made on the tool's
// heap for short-lived blocks.
void warm_dynarmic_cpu(Cpu& cpu) {
  static std::once_flag once;
  bool first = false;
  std::call_once(once, [&] {
    first = true;
    SetupHeap heap;
    module().warm(&cpu);
  });
  if (first)
    std::atexit(drain_engine_pools);
  else
    module().warm(&cpu);
}

}  // namespace vexo
