// Store-heavy guest code: argv[1] rounds of filling 4096 values in
// descending order and insertion-sorting them ascending, the worst case,
// about 8.4 million element moves a round. The result is checked so that
// the work cannot be dropped; the exit status says whether it held. With
// argv[2], the rounds sort that many values (at most 4096) instead: shorter
// rounds, for the debugger's figures, which need runs of given lengths.
#include "bench/guest/guest.h"

static constexpr u64 kValues = 4096;
static u64 values[kValues];

[[gnu::always_inline]] static inline void insertion_sort(u64 *v, u64 n) {
  for (u64 i = 1; i < n; ++i) {
    const u64 x = v[i];
    u64 j = i;
    while (j > 0 && v[j - 1] > x) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

// Out of line and not inlined, so each round is the same sort the shell's
// benchmark does, not a loop the compiler could fold into the fill.
[[gnu::noinline]] static void sort_values(u64 *v, u64 n) { insertion_sort(v, n); }

// The same for a count known only at run time, apart from the one above so
// that the full rounds keep their code. The debugger's figures stop at its
// entry, once a round, by its name.
extern "C" [[gnu::noinline]] void sort_first(u64 *v, u64 n) { insertion_sort(v, n); }

static bool sorted(u64 n) {
  for (u64 i = 1; i < n; ++i)
    if (values[i - 1] > values[i]) return false;
  return true;
}

extern "C" int guest_main(int argc, char **argv) {
  const u64 rounds = guest_count(argc, argv, 1, 8);
  if (argc > 2) {
    u64 n = guest_count(argc, argv, 2, kValues);
    if (n > kValues) n = kValues;
    for (u64 r = 0; r < rounds; ++r) {
      for (u64 i = 0; i < n; ++i) values[i] = n - i + r;
      asm volatile("" ::: "memory");
      sort_first(values, n);
      asm volatile("" ::: "memory");
    }
    return sorted(n) ? 0 : 1;
  }
  for (u64 r = 0; r < rounds; ++r) {
    for (u64 i = 0; i < kValues; ++i) values[i] = kValues - i + r;
    asm volatile("" ::: "memory");
    sort_values(values, kValues);
    asm volatile("" ::: "memory");
  }
  return sorted(kValues) ? 0 : 1;
}
