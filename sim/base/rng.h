// The model's one pseudo-random generator (splitmix64): small, fast and
// fully determined by its seed, so that a run with the same --seed gives the
// same bytes everywhere. The det jitter, the random devices and the test
// tools all draw from it.
#pragma once
#include <cstdint>

namespace vexo {

inline uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace vexo
