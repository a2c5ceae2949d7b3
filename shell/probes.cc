// Contract probes: each runs its steps in a fixed order, records only the
// first step whose result is not the expected one, always cleans up, and
// writes exactly one pass or fail marker line for the test harness.
#include "shell/shell.h"

// Writes the fail line shared by both probes' formats.
static void probe_write_fail(const char *prefix, const char *stage, int result) {
  write_str(prefix);
  write_str(stage);
  write_str(" ret=");
  write_long(result);
  write_str("\n");
}

static constexpr u64 abimem_length = 256;
static constexpr int abimem_prot_rw = prot_read | prot_write;
static constexpr int abimem_map_private_anon = map_private | map_anonymous;
static constexpr u32 abimem_flags = mem_write;

// A fresh mapping can be prefaulted; det_read refuses it with -5 while it
// is unpinned; it can then be pinned; a pinned mapping can be unmapped.
void cmd_abimem() {
  const char *stage = nullptr;
  int result = 0;

  const i64 mapping = mmap(nullptr, abimem_length, abimem_prot_rw, abimem_map_private_anon, -1, 0);
  if (mapping <= 0) {
    stage = "mmap";
    result = static_cast<int>(mapping);
  } else {
    void *addr = reinterpret_cast<void *>(mapping);
    int r = static_cast<int>(mem_prefault(addr, abimem_length, abimem_flags));
    if (r < 0) {
      stage = "prefault";
      result = r;
    } else {
      // Room for one det_event record, read argument 1.
      r = static_cast<int>(det_read(addr, 1, 1));
      if (r != vexo_eagain) {
        stage = "det_read_unpinned_expected_eagain";
        result = r;
      } else {
        r = static_cast<int>(mem_pin(addr, abimem_length, abimem_flags));
        if (r < 0) {
          stage = "pin";
          result = r;
        }
      }
    }
    // Released whatever happened, still pinned: unmapping a pinned range is
    // part of the contract. Its failure never replaces an earlier one.
    r = static_cast<int>(munmap(addr, abimem_length));
    if (r < 0 && stage == nullptr) {
      stage = "munmap";
      result = r;
    }
  }

  if (stage != nullptr) {
    probe_write_fail("VEXO_ABI_MEM_PREFAULT_PIN_FAIL stage=", stage, result);
    return;
  }
  write_str("VEXO_ABI_MEM_PREFAULT_PIN_OK bytes=");
  write_ulong(abimem_length);
  write_str("\n");
}

static constexpr u32 abiiso_max_cpus = 16;

// Saves every CPU's role and counts the CPUs. Writing back the role just
// read is how the end of the CPUs shows: -27 for the first number past the
// last one. The count is stored only on success.
static int abiiso_discover_topology(u8 *roles, u32 capacity, u32 *count) {
  if (roles == nullptr || count == nullptr || capacity == 0) return -1;
  u32 found = 0;
  for (u32 cpu = 0; cpu < capacity; ++cpu) {
    u8 role = 0;
    int r = static_cast<int>(cpu_partition_get(cpu, &role));
    if (r < 0) return r;
    roles[cpu] = role;
    r = static_cast<int>(cpu_partition_set(cpu, role));
    if (r == vexo_enocpu) break;
    if (r < 0) return r;
    ++found;
  }
  if (found == 0) found = 1;
  *count = found;
  return 0;
}

static int abiiso_find_control_cpu(const u8 *roles, u32 count) {
  if (roles == nullptr) return -1;
  for (u32 cpu = 0; cpu < count; ++cpu) {
    if (roles[cpu] == 0) return static_cast<int>(cpu);
  }
  return -1;
}

static int abiiso_find_isolated_cpu(const u8 *roles, u32 count) {
  if (roles == nullptr) return -1;
  for (u32 cpu = 0; cpu < count; ++cpu) {
    if (roles[cpu] != 0) return static_cast<int>(cpu);
  }
  return -1;
}

// Every CPU is written back even after a failure; the first failure is kept.
static int abiiso_restore_roles(const u8 *roles, u32 count) {
  if (roles == nullptr) return -1;
  int first = 0;
  for (u32 cpu = 0; cpu < count; ++cpu) {
    const int r = static_cast<int>(cpu_partition_set(cpu, roles[cpu]));
    if (r < 0 && first == 0) first = r;
  }
  return first;
}

// A scheduling request naming a control CPU is refused with -76; once all
// other CPUs have role 0, giving role 0 to the last isolated CPU is refused
// with -9. The saved roles are always written back once CPUs were counted.
void cmd_abiiso() {
  u8 roles[abiiso_max_cpus];
  sched_params params;
  memset(roles, 0, sizeof(roles));
  memset(&params, 0, sizeof(params));
  const char *stage = nullptr;
  int result = 0;
  u32 count = 0;
  int control = -1;
  int isolated = -1;

  int r = abiiso_discover_topology(roles, abiiso_max_cpus, &count);
  if (r < 0) {
    stage = "cpu_discover";
    result = r;
  } else {
    control = abiiso_find_control_cpu(roles, count);
    isolated = abiiso_find_isolated_cpu(roles, count);
    // Without both kinds of CPU there is nothing to test; the -1 in the
    // pass line tells such a run from one that passed.
    if (count >= 2 && control >= 0 && isolated >= 0) {
      memset(&params, 0, sizeof(params));
      params.param_0 = 1;
      params.param_4 = 1;
      params.param_8 = 64;
      params.cpu = control;
      r = static_cast<int>(sched_set(0, &params));
      result = r;
      if (r != vexo_exdev) stage = "sched_set_control_expected_exdev";

      for (u32 cpu = 0; stage == nullptr && cpu < count; ++cpu) {
        if (cpu == static_cast<u32>(isolated)) continue;
        r = static_cast<int>(cpu_partition_set(cpu, 0));
        result = r;
        if (r < 0) stage = "cpu_partition_prepare";
      }

      if (stage == nullptr) {
        r = static_cast<int>(cpu_partition_set(static_cast<u32>(isolated), 0));
        result = r;
        if (r != vexo_ebusy) stage = "cpu_partition_expected_ebusy";
      }
    }
  }

  if (count != 0) {
    r = abiiso_restore_roles(roles, count);
    if (r < 0 && stage == nullptr) {
      stage = "cpu_partition_restore";
      result = r;
    }
  }

  if (stage != nullptr) {
    probe_write_fail("VEXO_ABI_ISO_CONTRACT_FAIL stage=", stage, result);
    return;
  }
  write_str("VEXO_ABI_ISO_CONTRACT_OK cpus=");
  write_ulong(count);
  write_str(" control_cpu=");
  write_long(control);
  write_str(" isolated_cpu=");
  write_long(isolated);
  write_str("\n");
}
