// The CPU engine on Unicorn (qemu's translator as a library). It starts in
// a few milliseconds where dynarmic takes a hundred, and it is a second,
// independent reading of the architecture. Everything Unicorn stays here.
//
// Guest memory is the same memory file dynarmic reads, reached through its
// always-accessible view: Unicorn maps runs of pages of equal protection
// over the view (uc_mem_map_ptr, no copy) with exactly the guest's rights,
// so Unicorn itself refuses what the guest may not do. Regions are made on
// demand: the first data access to a page Unicorn has no region for reaches
// the memory hook, which maps the page's run when the guest allows the
// access and reports the fault otherwise. A change of mapping or protection
// drops the regions it touches; executable pages are mapped again at once
// (Unicorn's retry of a refused fetch loses its stop requests). Unicorn's
// cost per region grows with the square of their number, so data regions
// are bounded: past kMaxRegions they go, and come back as they are used.
//
// Retired instructions are counted per translated block (a block hook adds
// the block's length); a trap, a counter read or a fault inside a block
// sets the count from the PC's offset in it, so counts are exact there.
//
// A system call is answered in Unicorn's interrupt hook, which is no
// exception entry: the return from it goes through a page of our own
// (clrex; svc #0) so that the exclusive monitor is cleared as an exception
// return clears it. Translations Unicorn drops keep their room in its code
// buffer, so the engine is opened afresh now and then between machines.
#include <sys/prctl.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/base/guest_memory.h"
#include "sim/engine/coverage.h"
#include "sim/engine/cpu.h"
#include "sim/engine/engines.h"

namespace vexo {
namespace {

constexpr uint64_t kPage = GuestMemory::kPageSize;
// Regions Unicorn holds at most before the data regions are dropped (a
// guest whose protections alternate page by page needs one per page).
constexpr size_t kMaxRegions = 16;
// The longest run one region covers, so that finding a run stays cheap.
constexpr uint64_t kMaxRunPages = uint64_t{1} << 18;
// Machines (attach()) and exact counts of a budget's end (each drops all
// that was translated) an engine serves before it is opened afresh: a few
// kilobytes of translated code each, so the code buffer never fills.
constexpr uint64_t kRenewAfter = 4096;
// The address uc_emu_start runs to: outside the 32-bit guest space, where
// no guest code can be, so emulation ends only by a stop of ours.
constexpr uint64_t kNowhere = 0xfffffffffffffffcull;
// A translated block holds at most a page of instructions.
constexpr uint64_t kBudgetTail = kPage / 4;
// Where the return from a system call passes: `clrex; svc #0` in a page of
// our own, outside the guest's space (see on_intr).
constexpr uint64_t kReturnPage = 0xfffffffffff00000ull;
constexpr uint32_t kClrex = 0xd503305f, kSvc0 = 0xd4000001, kEret = 0xd69f03e0;

// Unicorn's numbering of x0..x30.
int xreg(int i) {
  if (i < 29) return UC_ARM64_REG_X0 + i;
  return i == 29 ? UC_ARM64_REG_X29 : UC_ARM64_REG_X30;
}

// System registers as the hooks see them (op0, op1, CRn, CRm, op2).
bool is_sysreg(const uc_arm64_cp_reg* r, uint32_t op0, uint32_t op1, uint32_t crn, uint32_t crm, uint32_t op2) {
  return r->op0 == op0 && r->op1 == op1 && r->crn == crn && r->crm == crm && r->op2 == op2;
}

void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(e));
}

// Transparent huge pages off for the process while it is in scope (unless
// they already were), as the process's THP switch allows.
class NoHugePages {
 public:
  NoHugePages() : was_(::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0)) {
    if (was_ == 0) ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  }
  ~NoHugePages() {
    if (was_ == 0) ::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
  }
  NoHugePages(const NoHugePages&) = delete;
  NoHugePages& operator=(const NoHugePages&) = delete;

 private:
  const int was_;
};

class UnicornCpu final : public EngineLoop {
 public:
  explicit UnicornCpu(std::shared_ptr<GuestArena> arena) : EngineLoop(std::move(arena)) { open_engine(); }

  // A Unicorn instance set up for the guest: hooks, system registers, EL0,
  // the return page and the fresh context.
  void open_engine() {
    check(uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &uc_), "open");
    uc_hook h;
    {
      // Unicorn sets itself up on the first hook: a code buffer of 1 GiB
      // (2.0.1 has no control of its size) that it asks to be backed by
      // huge pages, and writes its prologue there at once. A 2 MiB page
      // for the few hundred KiB a short session translates cost 2 MiB of
      // its memory and the clearing of them; what the session translates
      // later comes in small pages where the prologue's did.
      const NoHugePages small;
      check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&UnicornCpu::on_block), this, 1, 0),
            "block hook");
    }
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&UnicornCpu::on_intr), this, 1, 0), "intr hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&UnicornCpu::on_invalid), this, 1, 0),
          "memory hook");
    // With a hook on data accesses in place, Unicorn writes the PC before
    // most loads and stores (not after an exclusive access), so that the
    // memory hook above mostly reads the PC of the faulting instruction;
    // without, the PC there is the block's start, and a block can hold two accesses that either may have made
    // (ldrh w29, [x21, #-41]! twice: the first faulting, or the first done
    // and the second faulting from the base it wrote back, leave the same
    // registers). Its range is outside the guest's space: it is never
    // called. It costs Unicorn about a tenth of its speed on the shell.
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&UnicornCpu::on_access),
                      this, kNowhere, kNowhere),
          "access hook");
    check(
        uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&UnicornCpu::on_mrs), this, 1, 0, UC_ARM64_INS_MRS),
        "mrs hook");
    check(
        uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&UnicornCpu::on_sys), this, 1, 0, UC_ARM64_INS_SYS),
        "sys hook");
    // The guest runs at EL0 as under a kernel, which lets it use the cache
    // maintenance it may use there (SCTLR_EL1.UCI), read CTR_EL0 (UCT), zero
    // with dc zva (DZE) and read the virtual counter (CNTKCTL_EL1.EL0VCTEN);
    // the FP/SIMD unit is on (CPACR_EL1.FPEN).
    set_sysreg(3, 0, 1, 0, 0, sysreg(3, 0, 1, 0, 0) | (1u << 26) | (1u << 15) | (1u << 14) | (1u << 16) | (1u << 18));
    set_sysreg(3, 0, 14, 1, 0, sysreg(3, 0, 14, 1, 0) | 3u);
    set_sysreg(3, 0, 1, 0, 2, sysreg(3, 0, 1, 0, 2) | (3u << 20));
    // The way back from a system call, mapped for good: it only executes,
    // so a guest read there faults, and a guest branch there is refused in
    // on_block.
    check(uc_mem_map_ptr(uc_, kReturnPage, kPage, UC_PROT_EXEC, return_page()), "return page");
    // Unicorn starts at EL1 and a write of PSTATE does not change the
    // level its translator assumes; an eret from a page of our own does.
    drop_to_el0();
    // A snapshot of this state resets registers and the exclusive monitor
    // when the engine starts for another machine.
    check(uc_context_alloc(uc_, &fresh_), "context");
    check(uc_context_save(uc_, fresh_), "context save");
  }

  // The return page: `clrex; svc #0`, then the eret that drop_to_el0 runs.
  static uint8_t* return_page() {
    alignas(4096) static uint8_t page[4096];
    std::memcpy(page, &kClrex, 4);
    std::memcpy(page + 4, &kSvc0, 4);
    std::memcpy(page + 8, &kEret, 4);
    return page;
  }

  // A page of our own outside the guest's space, for runs of no guest code.
  static uint8_t* own_page() {
    alignas(4096) static uint8_t page[4096];
    return page;
  }

  void forget_deleted_hooks() {
    const uint64_t at = pc(), scratch = 0xffffffff00000000ull;
    if (uc_mem_map_ptr(uc_, scratch, kPage, UC_PROT_EXEC | UC_PROT_READ, own_page()) == UC_ERR_OK) {
      uc_emu_start(uc_, scratch, scratch, 0, 0);
      uc_ctl_remove_cache(uc_, scratch, scratch + kPage);
      uc_mem_unmap(uc_, scratch, kPage);
    }
    set_pc(at);
  }

  // The eret runs from the return page, past its two instructions (a
  // page mapped for it alone cost a mapping and an unmapping, Unicorn's
  // dearest calls, at every opening), to the word after it.
  void drop_to_el0() {
    set_sysreg(3, 0, 4, 0, 1, kReturnPage + 12);  // ELR_EL1: where the eret goes
    set_sysreg(3, 0, 4, 0, 0, 0);                 // SPSR_EL1: EL0t, flags clear
    returning_ = true;                            // no guest block (on_block)
    const uc_err e = uc_emu_start(uc_, kReturnPage + 8, kReturnPage + 12, 0, 0);
    returning_ = false;
    check(e, "eret");
    uc_ctl_remove_cache(uc_, kReturnPage, kReturnPage + kPage);
  }

  ~UnicornCpu() override { close_engine(); }

  void close_engine() {
    uc_context_free(fresh_);
    uc_close(uc_);
    fresh_ = nullptr;
    uc_ = nullptr;
    step_hook_ = 0;
  }

  Engine kind() const override { return Engine::kUnicorn; }

  void attach(CpuHost* host) override {
    host_ = host;
    stop_flag_ = host ? host->stop_flag() : nullptr;
    // Dropped translations keep their room in Unicorn's code buffer (1 GiB)
    // until it is full, and Unicorn empties it then, in the middle of a
    // run. An engine that has run many programs, or dropped all it
    // translated many times, is opened afresh instead, between machines.
    if (++churn_ >= kRenewAfter) {
      unmap_all();
      close_engine();
      // The set-up's own run is no guest block: nothing records it, and no
      // stop of the host's cuts it short.
      Coverage* const cov = cov_;
      const std::atomic<bool>* const flag = stop_flag_;
      cov_ = nullptr;
      stop_flag_ = nullptr;
      open_engine();
      cov_ = cov;
      stop_flag_ = flag;
      churn_ = 0;
    }
    retired_ = 0;
    block_base_ = block_end_ = 0;
    block_pc_ = 0;
    block_bytes_ = 0;
    budget_ = 0;
    count_left_ = 0;
    stop_ = data_fault_ = counting_ = false;
    set_block_stop();
    returning_ = clear_pending_ = false;
    unmap_all();
    uc_context_restore(uc_, fresh_);
  }

  void move_budget(uint64_t budget) override {
    EngineLoop::move_budget(budget);
    set_block_stop();
  }

  Halt run(uint64_t budget) override {
    begin_run(budget);
    while (true) {
      if (const std::optional<Halt> h = halt_due()) return *h;
      if (at_nowhere()) return Halt::kStopped;
      data_fault_ = false;
      budget_fetch_ = false;
      // Blocks run until the budget is less than two pages of instructions
      // away (no block is longer than one), then Unicorn counts the rest
      // exactly.
      const uint64_t left = budget_ ? budget_ - retired_ : 0;
      counting_ = budget_ && left <= 2 * kBudgetTail;
      set_block_stop();
      const uint64_t from = retired_;
      // The count goes through a hook on every instruction, which is only in
      // code translated while the hook is there: what was translated before
      // goes, and goes again after (so that normal runs are fast).
      uc_hook count_hook = 0;
      if (counting_) {
        count_left_ = left;
        ++churn_;
        drop_all_translations();
        check(uc_hook_add(uc_, &count_hook, UC_HOOK_CODE, reinterpret_cast<void*>(&UnicornCpu::on_insn), this, 1, 0),
              "count hook");
      }
      // A system call whose handler stopped the run returns here, through
      // the return page like the others.
      if (clear_pending_) return_through_page();
      const uc_err e = uc_emu_start(uc_, pc(), kNowhere, 0, 0);
      came_back();
      if (counting_) {
        // Unicorn only forgets a deleted hook at the end of a run, and code
        // translated before then still calls it (and stops after each of
        // its instructions, not at its blocks' starts): an empty run, from
        // a page of our own to itself, ends the hook's life before anything
        // else runs.
        uc_hook_del(uc_, count_hook);
        forget_deleted_hooks();
        drop_all_translations();
      }
      if ((e == UC_ERR_OK || budget_fetch_) && counting_ && !stop_ && count_left_ == 0) {
        // The budget ended inside the block: it ran up to the PC.
        if (cov_) cov_->cut(pc());
        retired_ = block_end_ = from + left;
        block_base_ = retired_;
        block_pc_ = pc();
        block_bytes_ = 0;
        counting_ = false;
        set_block_stop();
        return Halt::kBudget;
      }
      counting_ = false;
      set_block_stop();
      if (e != UC_ERR_OK) stopped_on_error();
      if (stop_ || stop_requested()) return Halt::kStopped;
      // Stopped short of the budget: the rest is counted next time round.
    }
  }

  // Unicorn counts one instruction but still reports the whole block it
  // translated: the count is set from the one instruction run.
  Halt step() override {
    const uint64_t before = retired_;
    begin_run(0);
    set_block_stop();
    data_fault_ = false;
    if (stop_requested()) return Halt::kStopped;
    if (at_nowhere()) return Halt::kStopped;
    if (clear_pending_) {
      // The one instruction counted is the guest's: the return page's clrex
      // runs on its own first.
      const uint64_t at = pc();
      returning_ = true;
      uc_emu_start(uc_, kReturnPage, kReturnPage + 4, 0, 0);
      returning_ = clear_pending_ = false;
      set_pc(at);
    }
    const uc_err e = uc_emu_start(uc_, pc(), kNowhere, 0, 1);
    came_back();
    if (e != UC_ERR_OK) stopped_on_error();
    if (stop_) return Halt::kStopped;
    retired_ = block_end_ = before + 1;
    return Halt::kBudget;
  }

  // A guest branch to kNowhere ends emulation as if our stop had: Unicorn
  // checks the address a run goes to before it fetches there, so nothing
  // else sees it, and a run from there ends at once (the run loop spun on
  // it). It is a fetch from an address the guest cannot execute, the
  // branch retired.
  bool at_nowhere() {
    if (pc() != kNowhere) return false;
    stop_ = true;
    host_->on_exception(kNowhere, "instruction fetch from a non-executable address");
    return true;
  }

  // A fault stops emulation with the PC on the faulting instruction; what
  // retired before it in its block is counted, itself not.
  void stopped_on_error() {
    uint64_t at = pc();
    // After a data fault the PC may be any instruction's before it (kept
    // current at some accesses, not all): the faulting one is found from
    // the access.
    if (data_fault_) at = fault_pc_;
    if (at < block_pc_ || at >= block_pc_ + block_bytes_) {
      // A fetch outside the block just run: it completed, and the next
      // one could not be fetched.
      block_end_ = block_base_ + block_bytes_ / 4;
      if (!stop_) host_->on_exception(at, "instruction fetch from a non-executable address");
    } else {
      set_pc(at);
      block_end_ = retired_at(at);
      if (cov_) cov_->cut(at);
      if (!stop_) host_->on_exception(at, "undefined instruction");
    }
    retired_ = block_end_;
    stop_ = true;
  }

  void halt() override {
    stop_ = true;
    uc_emu_stop(uc_);
  }
  // Unicorn maps a page by its host rights, whatever its table entry: a
  // page cannot be diverted to the slow path while it stays accessible.
  bool set_page_table_only(bool on) override { return !on; }
  uint64_t retired() const override { return retired_; }
  // The next block counts from here.
  void set_retired(uint64_t n) override { retired_ = block_base_ = block_end_ = n; }

  uint64_t reg(int i) const override { return read_reg(xreg(i)); }
  void set_reg(int i, uint64_t v) override { write_reg(xreg(i), v); }
  uint64_t pc() const override { return read_reg(UC_ARM64_REG_PC); }
  void set_pc(uint64_t v) override {
    // The guest goes on elsewhere than where it stopped (a return page, a
    // thread switched in, a program started): the block that runs next
    // follows no edge from the one before.
    if (cov_ && v != pc()) cov_->unlink();
    write_reg(UC_ARM64_REG_PC, v);
  }
  uint64_t sp() const override { return read_reg(UC_ARM64_REG_SP); }
  void set_sp(uint64_t v) override { write_reg(UC_ARM64_REG_SP, v); }

  CpuState state() const override {
    CpuState s;
    for (int i = 0; i < 31; ++i) s.x[i] = reg(i);
    s.sp = sp();
    s.pc = pc();
    s.nzcv = static_cast<uint32_t>(read_reg(UC_ARM64_REG_NZCV)) & 0xf0000000u;
    s.fpcr = static_cast<uint32_t>(read_reg(UC_ARM64_REG_FPCR));
    s.fpsr = static_cast<uint32_t>(read_reg(UC_ARM64_REG_FPSR));
    s.tpidr_el0 = sysreg(3, 3, 13, 0, 2);
    for (int i = 0; i < 32; ++i) uc_reg_read(uc_, UC_ARM64_REG_Q0 + i, s.v[i].data());
    return s;
  }
  void set_state(const CpuState& s) override {
    for (int i = 0; i < 31; ++i) set_reg(i, s.x[i]);
    set_sp(s.sp);
    set_pc(s.pc);
    write_reg(UC_ARM64_REG_NZCV, s.nzcv & 0xf0000000u);
    write_reg(UC_ARM64_REG_FPCR, s.fpcr);
    write_reg(UC_ARM64_REG_FPSR, s.fpsr);
    set_sysreg(3, 3, 13, 0, 2, s.tpidr_el0);
    for (int i = 0; i < 32; ++i) {
      auto v = s.v[i];
      uc_reg_write(uc_, UC_ARM64_REG_Q0 + i, v.data());
    }
  }

  void invalidate(uint64_t addr, size_t len) override {
    if (len && addr < GuestMemory::kLimit)
      drop_translations(addr / kPage, (std::min<uint64_t>(addr + len, GuestMemory::kLimit) + kPage - 1) / kPage);
  }

  // A change of mapping or protection: the regions over the range go, with
  // what was translated there; the pages come back on their next use.
  void memory_changed(uint64_t addr, uint64_t len) override {
    if (addr >= GuestMemory::kLimit || len == 0) return;
    if (len > GuestMemory::kLimit - addr) len = GuestMemory::kLimit - addr;
    uint64_t first = addr / kPage, last = (addr + len + kPage - 1) / kPage;
    unmap_range(first, last);
    map_code(first, last);
  }
  // The machine observes its memory from the start, before any page is
  // mapped, so there is no code to map yet. A memory that goes (null)
  // leaves its regions in Unicorn until the engine serves again (attach(),
  // or a memory attached, drops them): no guest code runs in between, and
  // Unicorn unmaps a region page by page, which cost a machine's teardown
  // more than its shell's start-up, for nothing in a process that is ending.
  void memory_attached(const GuestMemory* m) override {
    if (m) unmap_all();
    guest_ = m;
  }

  void program_loaded(uint64_t base, const uint8_t* image, size_t n) override {
    if (cov_) cov_->program(base, image, n);
  }
  void program_ending(const uint8_t*, size_t) override {}
  void set_coverage(Coverage* c) override {
    cov_ = c;
    // A stepping recorder hears of every instruction through a code hook,
    // which only code translated while it is there calls. Once added it
    // stays (on_step does nothing for other recorders): only the tests
    // step, and removing a hook costs a run of its own.
    if (c && c->stepping() && !step_hook_) {
      check(uc_hook_add(uc_, &step_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(&UnicornCpu::on_step), this, 1, 0),
            "step hook");
      drop_all_translations();
    }
  }
  Coverage* coverage() const override { return cov_; }

 private:
  struct Region {
    uint64_t end;  // one past the last page
    uint8_t prot;
  };

  uint64_t read_reg(int r) const {
    uint64_t v = 0;
    uc_reg_read(uc_, r, &v);
    return v;
  }
  void write_reg(int r, uint64_t v) { uc_reg_write(uc_, r, &v); }
  uint64_t sysreg(uint32_t op0, uint32_t op1, uint32_t crn, uint32_t crm, uint32_t op2) const {
    uc_arm64_cp_reg r{crn, crm, op0, op1, op2, 0};
    uc_reg_read(uc_, UC_ARM64_REG_CP_REG, &r);
    return r.val;
  }
  void set_sysreg(uint32_t op0, uint32_t op1, uint32_t crn, uint32_t crm, uint32_t op2, uint64_t v) {
    uc_arm64_cp_reg r{crn, crm, op0, op1, op2, v};
    uc_reg_write(uc_, UC_ARM64_REG_CP_REG, &r);
  }

  // Unicorn drops translations of a range only from a mapped first page
  // (it finds the range's start through its mappings): one call per
  // mapped region the pages [first, last) touch. Pages without a region
  // hold no translations: a region's go before it is unmapped.
  void drop_translations(uint64_t first, uint64_t last) {
    auto it = regions_.upper_bound(first);
    if (it != regions_.begin()) --it;
    for (; it != regions_.end() && it->first < last; ++it) {
      const uint64_t lo = std::max(first, it->first), hi = std::min(last, it->second.end);
      if (lo < hi) uc_ctl_remove_cache(uc_, lo * kPage, hi * kPage);
    }
  }

  // Everything translated, the return page's block too (translated while
  // the count hook was there, it would still call it).
  void drop_all_translations() {
    drop_translations(0, GuestMemory::kPages);
    uc_ctl_remove_cache(uc_, kReturnPage, kReturnPage + kPage);
  }

  void unmap_region(std::map<uint64_t, Region>::iterator it) {
    const uint64_t a = it->first * kPage, n = (it->second.end - it->first) * kPage;
    uc_ctl_remove_cache(uc_, a, a + n);
    uc_mem_unmap(uc_, a, n);
  }

  void unmap_all() {
    for (auto it = regions_.begin(); it != regions_.end(); ++it) unmap_region(it);
    regions_.clear();
  }

  // Drops every region that holds a page of [first, last), widening the
  // range to what they held.
  void unmap_range(uint64_t& first, uint64_t& last) {
    auto it = regions_.upper_bound(first);
    if (it != regions_.begin() && std::prev(it)->second.end > first) --it;
    while (it != regions_.end() && it->first < last) {
      first = std::min(first, it->first);
      last = std::max(last, it->second.end);
      unmap_region(it);
      it = regions_.erase(it);
    }
  }

  // Maps the readable executable pages of [first, last). Execute-only
  // pages wait for their first fetch: Unicorn lets data reads through on a
  // region that only executes once a run has ended on a refused fetch (as
  // every call the machine makes of a guest routine does), so they stay out
  // of Unicorn, and a read there is refused as unmapped, until code runs
  // there.
  void map_code(uint64_t first, uint64_t last) {
    for (uint64_t pg = first; pg < last; ++pg) {
      const uint8_t p = prot_of(pg);
      if ((p & UC_PROT_EXEC) && (p & UC_PROT_READ) && !has_region(pg)) map_run(pg);
    }
  }

  bool has_region(uint64_t pg) const {
    auto it = regions_.upper_bound(pg);
    return it != regions_.begin() && std::prev(it)->second.end > pg;
  }

  uint8_t prot_of(uint64_t pg) const { return guest_ ? guest_->prot_at(pg * kPage) : 0; }

  // Gives Unicorn the run of pages around `pg` that share its protection
  // (a page Unicorn has no region for). Past the bound, the regions without
  // code go first: code regions are few, and the block running may be in one.
  void map_run(uint64_t pg) {
    const uint8_t p = prot_of(pg);
    auto next = regions_.upper_bound(pg);
    const uint64_t floor = next == regions_.begin() ? 0 : std::prev(next)->second.end;
    const uint64_t ceil = next == regions_.end() ? GuestMemory::kPages : next->first;
    uint64_t lo = pg, hi = pg + 1;
    while (lo > floor && pg - lo < kMaxRunPages && prot_of(lo - 1) == p) --lo;
    while (hi < ceil && hi - pg < kMaxRunPages && prot_of(hi) == p) ++hi;
    if (regions_.size() >= kMaxRegions) {
      for (auto it = regions_.begin(); it != regions_.end();) {
        if (it->second.prot & UC_PROT_EXEC) {
          ++it;
        } else {
          unmap_region(it);
          it = regions_.erase(it);
        }
      }
    }
    check(uc_mem_map_ptr(uc_, lo * kPage, (hi - lo) * kPage, p, guest_->view() + lo * kPage), "map");
    regions_[lo] = Region{hi, p};
  }

  // The count at an instruction of the current block: those before it.
  uint64_t retired_at(uint64_t pc) const { return block_base_ + (pc - block_pc_) / 4; }

  static void on_block(uc_engine*, uint64_t address, uint32_t size, void* self_) {
    auto* self = static_cast<UnicornCpu*>(self_);
    if (address - kReturnPage < kPage) {
      // The return page retires nothing of the guest's. Reached otherwise
      // than from a return, it is a page the guest cannot execute.
      if (!self->returning_) {
        self->stop_ = true;
        self->host_->on_exception(address, "instruction fetch from a non-executable address");
        uc_emu_stop(self->uc_);
      }
      return;
    }
    self->block_pc_ = address;
    self->block_bytes_ = size;
    self->block_base_ = self->block_end_;
    self->block_end_ += size / 4;
    self->retired_ = self->block_end_;
    // A stop here comes before the block runs: a block that would end
    // near the budget is left to the exact count of the next round, and
    // the host's stop flag is seen however uc_emu_stop fared (Unicorn
    // forgets a stop that comes as a run begins).
    if (self->stop_requested() || self->block_end_ >= self->block_stop_) {
      self->block_end_ = self->retired_ = self->block_base_;
      self->block_live_ = false;
      uc_emu_stop(self->uc_);
      return;
    }
    self->block_live_ = true;
    if (self->cov_ && !self->cov_->stepping()) self->cov_->enter(address, size);
  }

  // Before each instruction of a block that runs, when a recorder steps.
  static void on_step(uc_engine*, uint64_t address, uint32_t, void* self_) {
    auto* self = static_cast<UnicornCpu*>(self_);
    if (address - kReturnPage < kPage || !self->block_live_ || !self->cov_ || !self->cov_->stepping()) return;
    self->cov_->enter(address, 4);
  }

  // Before each instruction while the last of a budget is counted.
  static void on_insn(uc_engine* uc, uint64_t address, uint32_t, void* self_) {
    auto* self = static_cast<UnicornCpu*>(self_);
    if (address - kReturnPage < kPage) return;
    if (self->count_left_ == 0) {
      uc_emu_stop(uc);
      return;
    }
    --self->count_left_;
  }

  static void on_intr(uc_engine* uc, uint32_t intno, void* self_) {
    auto* self = static_cast<UnicornCpu*>(self_);
    uint64_t pc = 0;
    uc_reg_read(uc, UC_ARM64_REG_PC, &pc);
    switch (intno) {
      case 2: {  // svc, the PC past it; the count includes it
        if (pc == kReturnPage + 8 && self->returning_) {
          // Back from the return page: on to where the call returns.
          self->returning_ = false;
          uc_reg_write(uc, UC_ARM64_REG_PC, &self->resume_pc_);
          return;
        }
        self->retired_ = self->block_end_ = self->retired_at(pc);
        uint32_t insn = 0;
        self->host_->on_fetch(pc - 4, insn);
        self->host_->on_svc((insn >> 5) & 0xffff);
        // The return from an exception clears the exclusive monitor, which
        // Unicorn keeps across the hook: the call returns through the
        // return page's clrex (two instructions of ours, no stop and no
        // new run), or, when the handler stopped the run, when it next
        // runs.
        if (self->stop_)
          self->clear_pending_ = true;
        else
          self->return_through_page();
        return;
      }
      case 7:  // brk, the PC on it
        self->fault_at(pc, "breakpoint");
        return;
      case 4:  // a data abort of Unicorn's own: an unaligned exclusive access
        self->fault_at(pc, "alignment fault");
        return;
      default:  // undefined instruction (1) and anything else
        self->fault_at(pc, "undefined instruction");
        return;
    }
  }

  // Sends the guest through the return page, to go on at the PC it has.
  void return_through_page() {
    resume_pc_ = pc();
    set_pc(kReturnPage);
    returning_ = true;
    clear_pending_ = false;
  }
  // After a run: one that ended before the return page had run (stopped
  // at once, or at a fault elsewhere) leaves the PC as the guest had it,
  // and the monitor still to clear.
  void came_back() {
    if (!returning_) return;
    returning_ = false;
    set_pc(resume_pc_);
    clear_pending_ = true;
  }

  // A guest exception at `pc`: the instructions before it retired.
  void fault_at(uint64_t pc, const char* what) {
    retired_ = block_end_ = retired_at(pc);
    if (cov_) cov_->cut(pc);
    host_->on_exception(pc, what);
    halt();
  }

  // A load or store as the architecture describes it: `count` elements of
  // `esize` bytes from `addr`, one after another.
  struct Access {
    uint64_t addr = 0;
    unsigned esize = 0, count = 1;
    bool write = false;
  };

  // The access an instruction makes, from the registers as they are now
  // (before it: Unicorn stops an access that faults before any write-back);
  // nullopt for an instruction that is no load or store.
  std::optional<Access> decode_access(uint64_t pc, uint32_t i) const {
    auto base = [&] {
      const unsigned n = (i >> 5) & 31;
      return n == 31 ? sp() : reg(n);
    };
    auto sext = [](uint64_t v, unsigned bits) {
      return static_cast<uint64_t>(int64_t(v << (64 - bits)) >> (64 - bits));
    };
    const unsigned size = i >> 30;
    const bool v = i & (1u << 26);
    const unsigned opc = (i >> 22) & 3;
    Access a;
    // Single registers: opc 00 stores; a vector register with opc 1x is
    // 16 bytes wide.
    const unsigned scale = v && (opc & 2) ? 4 : size;
    a.esize = 1u << scale;
    a.write = v ? !(opc & 1) : opc == 0;
    if ((i & 0x3b000000) == 0x39000000) {  // unsigned offset
      a.addr = base() + (uint64_t((i >> 10) & 0xfff) << scale);
      return a;
    }
    if ((i & 0x3b200000) == 0x38000000) {  // unscaled, pre- or post-indexed
      const uint64_t imm = sext((i >> 12) & 0x1ff, 9);
      a.addr = ((i >> 10) & 3) == 1 ? base() : base() + imm;
      return a;
    }
    if ((i & 0x3b200c00) == 0x38200800) {  // register offset
      const unsigned m = (i >> 16) & 31, option = (i >> 13) & 7;
      uint64_t off = m == 31 ? 0 : reg(m);
      if (option == 2) off = uint32_t(off);
      if (option == 6) off = sext(uint32_t(off), 32);
      if (i & (1u << 12)) off <<= scale;
      a.addr = base() + off;
      return a;
    }
    if ((i & 0x3a000000) == 0x28000000) {  // pairs
      const unsigned pscale = v ? 2 + size : (size & 2 ? 3 : 2);
      a.esize = 1u << pscale;
      a.count = 2;
      a.write = !(i & (1u << 22));
      const uint64_t imm = sext((i >> 15) & 0x7f, 7) << pscale;
      a.addr = ((i >> 23) & 3) == 1 ? base() : base() + imm;
      return a;
    }
    if ((i & 0x3b000000) == 0x18000000) {  // literal
      a.write = false;
      a.esize = v ? 4u << size : (size == 1 ? 8 : 4);
      a.addr = pc + (sext((i >> 5) & 0x7ffff, 19) << 2);
      return a;
    }
    if ((i & 0x3f000000) == 0x08000000) {  // exclusive and ordered
      // An exclusive pair is one access of both registers (single-copy
      // atomic), as dynarmic makes it too.
      a.write = !(i & (1u << 22));
      a.esize = (i & (1u << 21)) ? 2u << size : 1u << size;
      a.addr = base();
      return a;
    }
    if ((i & 0xbf000000) == 0x0c000000) {  // vector structures
      a.write = !(i & (1u << 22));
      a.esize = (i & (1u << 30)) ? 16 : 8;
      a.count = 4;
      a.addr = base();
      return a;
    }
    if ((i & 0xffffffe0) == 0xd50b7420) {  // dc zva
      const unsigned t = i & 31;
      a.write = true;
      a.esize = 16;
      a.count = 4;
      a.addr = (t == 31 ? 0 : reg(t)) & ~uint64_t{63};
      return a;
    }
    return std::nullopt;
  }

  // The bytes element `e` of a store writes (zeros where the register is
  // not one of the simple cases).
  void store_data(uint32_t i, unsigned e, const Access& a, uint8_t* out) const {
    std::memset(out, 0, 16);
    const unsigned t = (i & 31), t2 = (i >> 10) & 31;
    const bool v = i & (1u << 26);
    unsigned r = t;
    if ((i & 0x3a000000) == 0x28000000 && e == 1) r = t2;
    if ((i & 0xbf000000) == 0x0c000000) r = (t + e) % 32;
    if ((i & 0xffffffe0) == 0xd50b7420) return;
    if ((i & 0x3f200000) == 0x08200000) {  // an exclusive pair: both halves
      const unsigned half = a.esize / 2;
      const uint64_t lo = t == 31 ? 0 : reg(t), hi = t2 == 31 ? 0 : reg(t2);
      std::memcpy(out, &lo, half);
      std::memcpy(out + half, &hi, half);
      return;
    }
    if (v) {
      uint64_t q[2] = {};
      uc_reg_read(uc_, UC_ARM64_REG_Q0 + r, q);
      std::memcpy(out, q, a.esize);
    } else if (r != 31) {
      const uint64_t x = reg(r);
      std::memcpy(out, &x, a.esize < 8 ? a.esize : 8);
    }
  }

  // Unicorn refused an access: either it has no region for a page the
  // guest may use (map it, retry), or it is the guest's fault. Then the
  // machine is told of the access as the architecture makes it (the
  // instruction's element holding the address, not Unicorn's split of
  // it), so the fault reads the same on every engine.
  static void on_access(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void*) {}
  static bool on_invalid(uc_engine*, uc_mem_type type, uint64_t addr, int size, int64_t value, void* self_) {
    auto* self = static_cast<UnicornCpu*>(self_);
    const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    const bool read = type == UC_MEM_READ_UNMAPPED || type == UC_MEM_READ_PROT;
    const uint8_t need = write ? UC_PROT_WRITE : read ? UC_PROT_READ : UC_PROT_EXEC;
    const size_t n = static_cast<size_t>(size);
    if (self->guest_ && addr < GuestMemory::kLimit && n <= GuestMemory::kLimit - addr) {
      const uint64_t first = addr / kPage, last = (addr + std::max<size_t>(n, 1) + kPage - 1) / kPage;
      bool allowed = true, missing = false;
      for (uint64_t pg = first; pg < last; ++pg) {
        allowed = allowed && (self->prot_of(pg) & need);
        missing = missing || !self->has_region(pg);
      }
      if (allowed && missing) {
        for (uint64_t pg = first; pg < last; ++pg)
          if (!self->has_region(pg)) self->map_run(pg);
        return true;
      }
    }
    if (!read && !write) {  // fetch
      // The budget ended with the instruction before: the count hook, which
      // would have stopped before this one, never saw it. No fault.
      if (self->counting_ && self->count_left_ == 0) {
        self->budget_fetch_ = true;
        return false;
      }
      self->stop_ = true;
      self->host_->on_exception(addr, "instruction fetch from a non-executable address");
      return false;
    }
    // The instruction: the first load or store from the PC on whose access
    // holds the address. The PC is kept current at most accesses (above),
    // not after an exclusive one: a match there gives way to a later one
    // when it is a store-exclusive (which made no access if it failed). An
    // exclusive load whose address moved since (its own base loaded, say)
    // can still be named for a later access (fuzz/README.md).
    uint64_t at = self->block_pc_;
    uint32_t insn = 0;
    std::optional<Access> acc;
    const uint64_t end = self->block_pc_ + self->block_bytes_;
    auto holds = [&](uint64_t pc, uint32_t& i) {
      if (!self->host_->on_fetch(pc, i)) return std::optional<Access>();
      const auto a = self->decode_access(pc, i);
      if (a && a->write == write && addr - a->addr < uint64_t{a->esize} * a->count) return a;
      return std::optional<Access>();
    };
    const uint64_t now = self->pc();
    for (uint64_t pc = now >= self->block_pc_ && now < end ? now : self->block_pc_; pc < end; pc += 4) {
      uint32_t i = 0;
      auto a = holds(pc, i);
      if (!a) continue;
      const bool first = !acc;
      at = pc;
      insn = i;
      acc = a;
      // A store-exclusive: stxr, stlxr, stxp, stlxp.
      if (!first || (i & 0x3f000000) != 0x08000000 || (i & (3u << 22))) break;
    }
    self->fault_pc_ = at;
    self->data_fault_ = true;
    self->stop_ = true;
    uint8_t buf[16] = {};
    uint64_t where = addr;
    size_t len = n;
    if (acc) {
      const unsigned e = static_cast<unsigned>((addr - acc->addr) / acc->esize);
      where = acc->addr + uint64_t{e} * acc->esize;
      len = acc->esize;
      if (write) self->store_data(insn, e, *acc, buf);
    } else if (write) {
      std::memcpy(buf, &value, n < 8 ? n : 8);
    }
    const bool ok = write ? self->host_->on_slow_write(where, buf, len) : self->host_->on_slow_read(where, buf, len);
    if (ok) {
      // The whole element is allowed where Unicorn's piece of it was not.
      if (write)
        self->host_->on_slow_write(addr, &value, n < 8 ? n : 8);
      else
        self->host_->on_slow_read(addr, buf, n < 16 ? n : 16);
    }
    return false;
  }

  // System-register reads the model answers: the virtual counter (the
  // instructions retired before the read) and its frequency. The rest are
  // Unicorn's, with the architecture's EL0 access rules.
  static uint32_t on_mrs(uc_engine* uc, uc_arm64_reg reg, const uc_arm64_cp_reg* cp, void* self_) {
    auto* self = static_cast<UnicornCpu*>(self_);
    uint64_t v;
    if (is_sysreg(cp, 3, 3, 14, 0, 2) || is_sysreg(cp, 3, 3, 14, 0, 1)) {
      uint64_t pc = 0;
      uc_reg_read(uc, UC_ARM64_REG_PC, &pc);
      self->retired_ = self->retired_at(pc);
      auto c = self->host_->on_counter_read();
      if (!c) {
        // The machine refuses the counter: an undefined instruction. The
        // hook cannot end the block here; Unicorn stops after it.
        self->fault_at(pc, "undefined instruction");
        return 1;
      }
      self->retired_ = self->block_end_;
      v = *c;
    } else if (is_sysreg(cp, 3, 3, 14, 0, 0)) {
      v = 1000000000;
    } else {
      return 0;
    }
    if (reg != UC_ARM64_REG_XZR) uc_reg_write(uc, reg, &v);
    return 1;
  }

  // ic ivau: Unicorn notices the guest's own stores to code, but not code
  // the machine wrote for it (a read into an executable buffer); the
  // maintenance the guest does for it drops the line's translations.
  static uint32_t on_sys(uc_engine* uc, uc_arm64_reg reg, const uc_arm64_cp_reg* cp, void*) {
    if (is_sysreg(cp, 1, 3, 7, 5, 1)) {
      uint64_t va = 0;
      if (reg != UC_ARM64_REG_XZR) uc_reg_read(uc, reg, &va);
      va &= ~uint64_t{63};
      uc_ctl_remove_cache(uc, va, va + 64);
    }
    return 0;
  }

  uc_engine* uc_ = nullptr;
  uc_context* fresh_ = nullptr;
  const GuestMemory* guest_ = nullptr;
  std::map<uint64_t, Region> regions_;  // by first page
  CpuHost* host_ = nullptr;
  Coverage* cov_ = nullptr;
  uc_hook step_hook_ = 0;
  bool block_live_ = false;  // the block last entered runs (was not refused)
  uint64_t block_pc_ = 0, block_base_ = 0, block_end_ = 0;
  uint32_t block_bytes_ = 0;
  uint64_t fault_pc_ = 0;
  bool data_fault_ = false, counting_ = false, budget_fetch_ = false;
  // The block end at which the block hook stops a run with a budget, its
  // last instructions then counted one by one: budget_ - kBudgetTail, 0
  // when the budget is nearer, and never (the largest count) without a
  // budget or while counting. One compare a block, whoever set the budget.
  uint64_t block_stop_ = UINT64_MAX;
  void set_block_stop() {
    block_stop_ = budget_ && !counting_ ? (budget_ > kBudgetTail ? budget_ - kBudgetTail : 0) : UINT64_MAX;
  }
  // On the way through the return page (to resume_pc_), or owing its
  // clrex to the next run.
  bool returning_ = false, clear_pending_ = false;
  uint64_t resume_pc_ = 0;
  uint64_t count_left_ = 0;
  uint64_t churn_ = 0;  // attaches and exact counts since the engine was opened
};

}  // namespace

std::unique_ptr<Cpu> make_unicorn_cpu(std::shared_ptr<GuestArena> arena) {
  return std::make_unique<UnicornCpu>(std::move(arena));
}

}  // namespace vexo
