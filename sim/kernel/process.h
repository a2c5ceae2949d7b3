// The one guest process: its initial stack, its program break, its ids,
// its exit and its clocks. One thread, ids fixed, no children.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/base/guest_addr.h"
#include "sim/base/guest_memory.h"
#include "sim/base/run_control.h"

namespace vexo {

class Process {
 public:
  Process(GuestMemory& mem, Stopper& stopper, const Clock& clock, CodeCache& code);

  // Empty when `argv` fits the initial stack (address_space::kArgsMax), else one
  // line that names the limit.
  static std::string check_args(const std::vector<std::string>& argv);
  // Maps the stack and lays out argc, argv, a null, an empty envp and a
  // null from the stack pointer up, the strings above; starts the break
  // at `break_base`. Returns the stack pointer (16-byte aligned).
  uint64_t start(const std::vector<std::string>& argv, uint64_t break_base);

  // The calls. The kernel runs one program: there is nothing to fork, run
  // or wait for (no_children answers those).
  int64_t exit(int32_t status);
  int64_t no_children() const;
  int64_t pid() const { return kPid; }
  int64_t uid() const { return 0; }
  int64_t setid(uint32_t id) const;
  int64_t clock_gettime(int32_t clock, GuestAddr ts) const;
  int64_t brk(GuestAddr want);
  // Where the break started (0 before start()).
  uint64_t break_base() const { return brk_base_; }

  // Snapshots (sim/kernel/snapshot.h): the break; the pages are guest
  // memory's.
  struct State {
    uint64_t brk_base = 0, brk_cur = 0;
  };
  State save() const { return {brk_base_, brk_cur_}; }
  void restore(const State& s) {
    brk_base_ = s.brk_base;
    brk_cur_ = s.brk_cur;
  }

 private:
  // The guest is process 1, thread 1, run by user 0 in group 0.
  static constexpr int64_t kPid = 1;

  GuestMemory& mem_;
  Stopper& stopper_;
  const Clock& clock_;
  CodeCache& code_;
  uint64_t brk_base_ = 0, brk_cur_ = 0;
};

}  // namespace vexo
