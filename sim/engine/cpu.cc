// Engine choice and the pools of built engines, one per kind.
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "sim/engine/coverage.h"
#include "sim/engine/cpu.h"
#include "sim/engine/engines.h"

namespace vexo {
namespace {

// The pools are never destroyed themselves: drain_engine_pools() empties
// them at exit, once for certain (the object below) and earlier too when the
// dynarmic module was loaded, and it may run after either.
std::mutex pool_mutex;
std::vector<std::unique_ptr<Cpu>>* const pools = new std::vector<std::unique_ptr<Cpu>>[3];
struct DrainAtExit {
  ~DrainAtExit() { drain_engine_pools(); }
} drain_at_exit;
// -1: not chosen; read VEXO_ENGINE on first use.
std::atomic<int> chosen{-1};

// Under AddressSanitizer the tiered engine's background thread cannot end
// cleanly (the sanitizer fails to unmap its 2 MiB stack of the thread's
// frames), so the instrumented build defaults to dynarmic, as it always has.
#ifdef VEXO_SANITIZED
constexpr Engine kDefaultEngine = Engine::kDynarmic;
#else
constexpr Engine kDefaultEngine = Engine::kTiered;
#endif

constexpr size_t kTableBytes = GuestMemory::kPages * sizeof(void*);

}  // namespace

GuestArena::GuestArena() {
  void* t = ::mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (t == MAP_FAILED) throw std::runtime_error("cannot map the guest page table");
  void* a = ::mmap(nullptr, GuestMemory::kLimit, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (a == MAP_FAILED) {
    ::munmap(t, kTableBytes);
    throw std::runtime_error("cannot reserve the guest memory arena");
  }
  table_ = static_cast<void**>(t);
  base_ = static_cast<uint8_t*>(a);
}

GuestArena::~GuestArena() {
  ::munmap(base_, GuestMemory::kLimit);
  ::munmap(table_, kTableBytes);
}

std::optional<Engine> engine_from_name(const char* name) {
  if (!name) return std::nullopt;
  if (std::strcmp(name, "dynarmic") == 0) return Engine::kDynarmic;
  if (std::strcmp(name, "unicorn") == 0) return Engine::kUnicorn;
  if (std::strcmp(name, "tiered") == 0) return Engine::kTiered;
  return std::nullopt;
}

const char* engine_name(Engine e) {
  switch (e) {
    case Engine::kDynarmic:
      return "dynarmic";
    case Engine::kUnicorn:
      return "unicorn";
    case Engine::kTiered:
      return "tiered";
  }
  return "?";
}

void Cpu::set_default_engine(Engine e) { chosen = static_cast<int>(e); }

Engine Cpu::default_engine() {
  int c = chosen;
  if (c < 0) {
    const auto e = engine_from_name(std::getenv("VEXO_ENGINE"));
    c = static_cast<int>(e ? *e : kDefaultEngine);
    chosen = c;
  }
  return static_cast<Engine>(c);
}

std::unique_ptr<Cpu> Cpu::acquire(CpuHost* host) { return acquire(host, default_engine()); }

std::unique_ptr<Cpu> Cpu::acquire(CpuHost* host, Engine engine) {
  Coverage* coverage = Coverage::start();
  if (coverage && engine == Engine::kDynarmic) engine = Engine::kUnicorn;
  std::unique_ptr<Cpu> cpu;
  {
    std::lock_guard<std::mutex> lock(pool_mutex);
    auto& pool = pools[static_cast<int>(engine)];
    if (!pool.empty()) {
      cpu = std::move(pool.back());
      pool.pop_back();
    }
  }
  if (!cpu) {
    switch (engine) {
      case Engine::kDynarmic:
        cpu = make_dynarmic_cpu(std::make_shared<GuestArena>());
        // The library's one-time set-up, paid here rather than in the
        // guest's first run (on the tool's set-up heap, dynarmic_module.cc).
        warm_dynarmic_cpu(*cpu);
        break;
      case Engine::kUnicorn:
        cpu = make_unicorn_cpu(std::make_shared<GuestArena>());
        break;
      case Engine::kTiered:
        cpu = make_tiered_cpu();
        break;
    }
  }
  cpu->attach(host);
  cpu->set_coverage(coverage);
  return cpu;
}

void drain_engine_pools() {
  std::vector<std::unique_ptr<Cpu>> gone[3];
  {
    std::lock_guard<std::mutex> lock(pool_mutex);
    for (int i = 0; i < 3; ++i) gone[i].swap(pools[i]);
  }
}

void Cpu::release(std::unique_ptr<Cpu> cpu) {
  if (!cpu) return;
  if (Coverage* c = cpu->coverage()) {
    cpu->set_coverage(nullptr);
    Coverage::finish(c);
  }
  std::lock_guard<std::mutex> lock(pool_mutex);
  pools[static_cast<int>(cpu->kind())].push_back(std::move(cpu));
}

}  // namespace vexo
