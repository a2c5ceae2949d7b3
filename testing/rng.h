// The seeded generator of the test tools: the model's own splitmix64, so
// that a seed names the same sequence in the model and in its tests.
#pragma once
#include <cstddef>
#include <cstdint>

#include "sim/base/rng.h"

namespace vexo::test {

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() { return splitmix64(s_); }
  // Uniform enough below n for test mixes (n far below 2^64).
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }

 private:
  uint64_t s_;
};

}  // namespace vexo::test
