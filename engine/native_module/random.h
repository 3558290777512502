// The generator of one game (xoshiro256**), and the seeding that gives game g
// of a run the state numpy.random.SeedSequence(seed, spawn_key=(g,)) makes.
#pragma once
#include <cstdint>
#include <vector>

namespace cx::native {

class Rng {
 public:
  Rng() = default;
  explicit Rng(const uint64_t (&state)[4]);
  uint64_t next();
  // Uniform in [0, n), n >= 1 (multiply-shift with rejection: no bias).
  uint64_t below(uint64_t n);

 private:
  uint64_t s_[4] = {1, 2, 3, 4};
};

// SeedSequence(entropy, spawn_key=(game,)).generate_state(4, uint64), with
// `entropy` a non-negative integer given as its 32-bit words, lowest first.
void seed_state(const std::vector<uint32_t>& entropy, uint64_t game, uint64_t (&out)[4]);

}  // namespace cx::native
