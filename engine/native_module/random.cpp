/*
 * Hashes a run's entropy and a game number into four 64-bit words, and draws random numbers from a
 * generator started on such words. seed_state mixes its input into a small pool and expands that
 * into the state an Rng is built from. Bounded draws go through next, so they advance the same
 * stream and may use up several of its values.
 */
#include "native_module/random.h"

#include <algorithm>

namespace cx::native {

namespace {

constexpr uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// The entropy pool of SeedSequence: four 32-bit words mixed from the entropy
// words and the spawn key.
constexpr uint32_t kInitA = 0x43b0d7e5, kMultA = 0x931e8875, kInitB = 0x8b51f9dd, kMultB = 0x58f38ded;
constexpr uint32_t kMixL = 0xca01f9dd, kMixR = 0x4973f715;
constexpr int kShift = 16;
constexpr size_t kPool = 4;

// hash_const moves on with each call, so equal words hash differently by position and the order of
// calls is part of the result.
uint32_t hashmix(uint32_t value, uint32_t& hash_const) {
  value ^= hash_const;
  hash_const *= kMultA;
  value *= hash_const;
  value ^= value >> kShift;
  return value;
}

uint32_t mix(uint32_t x, uint32_t y) {
  uint32_t r = kMixL * x - kMixR * y;
  r ^= r >> kShift;
  return r;
}

// A non-negative integer as SeedSequence coerces it: its 32-bit words, at least one.
void push_words(std::vector<uint32_t>& out, uint64_t v) {
  do {
    out.push_back(uint32_t(v));
    v >>= 32;
  } while (v != 0);
}

}  // namespace

Rng::Rng(const uint64_t (&state)[4]) {
  std::copy(state, state + 4, s_);
  if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;  // the one state the generator cannot leave
}

uint64_t Rng::next() {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

uint64_t Rng::below(uint64_t n) {
  for (;;) {
    const unsigned __int128 m = (unsigned __int128)next() * n;
    const uint64_t low = uint64_t(m);
    // (0 - n) % n is 2**64 mod n, the number of low values to reject for an even spread. It is
    // less than n, so low >= n accepts without a division. For n = 3 it is 1, and only low = 0
    // draws again.
    if (low >= n || low >= (0 - n) % n) return uint64_t(m >> 64);
  }
}

void seed_state(const std::vector<uint32_t>& entropy, uint64_t game, uint64_t (&out)[4]) {
  std::vector<uint32_t> words = entropy;
  if (words.empty()) words.push_back(0);
  // Unpadded, entropy {5} with game 7 and entropy {5, 7} with game 0 would both fill the pool from
  // 5, 7, 0, 0.
  if (words.size() < kPool) words.resize(kPool, 0);  // padded because a spawn key follows
  push_words(words, game);

  uint32_t pool[kPool];
  uint32_t hash_const = kInitA;
  for (size_t i = 0; i < kPool; ++i) pool[i] = hashmix(i < words.size() ? words[i] : 0, hash_const);
  for (size_t src = 0; src < kPool; ++src)
    for (size_t dst = 0; dst < kPool; ++dst)
      if (src != dst) pool[dst] = mix(pool[dst], hashmix(pool[src], hash_const));
  for (size_t src = kPool; src < words.size(); ++src)
    for (size_t dst = 0; dst < kPool; ++dst) pool[dst] = mix(pool[dst], hashmix(words[src], hash_const));

  uint32_t state[8];
  uint32_t hash_b = kInitB;
  for (size_t i = 0; i < 8; ++i) {
    uint32_t v = pool[i % kPool];
    v ^= hash_b;
    hash_b *= kMultB;
    v *= hash_b;
    v ^= v >> kShift;
    state[i] = v;
  }
  for (size_t i = 0; i < 4; ++i) out[i] = uint64_t(state[2 * i]) | uint64_t(state[2 * i + 1]) << 32;
}

}  // namespace cx::native
