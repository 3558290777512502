/*
 * Computes md5, sha1 and sha256 over a message held whole in memory. digest() picks the function;
 * each one pads a copy of the input, runs its 64-byte blocks through its own round loop and adds
 * the outcome into a running state h, which becomes the output bytes. The little_endian flag must
 * agree between padding, word reading and output: true for md5, false for the other two.
 * digest_prefix() cuts a number from the first four digest bytes.
 */
#include "kernel/digests.h"

#include <array>
#include <cmath>

namespace cx::kernel {

namespace {

// n must lie in 1 to 31, here and in rotr: 0 would shift a 32-bit value by 32, which is undefined.
// The counts used below stay within 1 to 30.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The message with its padding: 0x80, zeros up to 56 bytes modulo 64, then
// its length in bits as 64 bits (little-endian for md5, big-endian else).
std::vector<uint8_t> padded(std::string_view bytes, bool little_endian) {
  std::vector<uint8_t> out(bytes.begin(), bytes.end());
  // The marker byte goes in whatever the length, so 55 bytes still fit one block (55 + 1 + 8 = 64)
  // while 56 bytes grow to 128. An empty message becomes one full block.
  out.push_back(0x80);
  while (out.size() % 64 != 56) out.push_back(0);
  // Counted from the input, not from `out`, which already holds padding by now. Three bytes give
  // 24, stored as 0x18 in the first length byte for md5 and in the last one otherwise.
  const uint64_t bits = uint64_t(bytes.size()) * 8;
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(bits >> (little_endian ? 8 * i : 56 - 8 * i)));
  return out;
}

// Bytes 01 02 03 04 read as 0x04030201 little-endian and 0x01020304 big-endian. Each byte is
// widened to uint32_t before its shift, because a plain uint8_t promotes to int and 0x80 << 24
// does not fit one.
uint32_t word(const uint8_t* p, bool little_endian) {
  return little_endian ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                       : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

template <size_t N>
std::vector<uint8_t> bytes_of(const std::array<uint32_t, N>& h, bool little_endian) {
  std::vector<uint8_t> out;
  for (uint32_t v : h)
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (little_endian ? 8 * i : 24 - 8 * i)));
  return out;
}

// md5's constants, as it defines them: the integer part of |sin(i + 1)| * 2^32.
// Every product lies more than 0.015 from an integer, so any libm's sine gives
// the same values.
const std::array<uint32_t, 64>& md5_constants() {
  // Filled on the first call and kept; the language makes this initialisation run once even when
  // threads race to it.
  static const std::array<uint32_t, 64> k = [] {
    std::array<uint32_t, 64> out{};
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = uint32_t(std::floor(std::fabs(std::sin(double(i + 1))) * 4294967296.0));
    return out;
  }();
  return k;
}

std::vector<uint8_t> md5(std::string_view bytes) {
  const std::array<uint32_t, 64>& k = md5_constants();
  // The row is the quarter of the 64 steps, the column the step within a group of four: step 17
  // uses shift[1][1] = 9.
  static constexpr int shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  std::array<uint32_t, 4> h = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const std::vector<uint8_t> message = padded(bytes, true);
  for (size_t block = 0; block < message.size(); block += 64) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = word(&message[block + 4 * size_t(i)], true);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    // Each quarter reads all 16 message words once, in its own order: g starts at 0, 1, 5 and 0
    // for i = 0, 16, 32 and 48. The multipliers 5, 3 and 7 are odd, so no index repeats within a
    // quarter.
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d), g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d, g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d), g = (7 * i) % 16;
      }
      // Takes in the old a before the next line overwrites it. Sums wrap modulo 2^32, as the
      // algorithm requires.
      f += a + k[i] + m[g];
      // The order matters: each variable is copied before it is replaced, and b changes last, by
      // adding to its old value.
      a = d, d = c, c = b;
      b += rotl(f, shift[i / 16][i % 4]);
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d;
  }
  return bytes_of(h, true);
}

std::vector<uint8_t> sha1(std::string_view bytes) {
  std::array<uint32_t, 5> h = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  const std::vector<uint8_t> message = padded(bytes, false);
  for (size_t block = 0; block < message.size(); block += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = word(&message[block + 4 * size_t(i)], false);
    // Reaches back 16 words at most, so i = 16 needs w[13], w[8], w[2] and w[0], all filled by the
    // loop above.
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d), k = 0x5a827999;
      } else if (i < 40) {
        f = b ^ c ^ d, k = 0x6ed9eba1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d, k = 0xca62c1d6;
      }
      // Computed before the registers move, since it needs the old values of all five.
      const uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rotl(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  return bytes_of(h, false);
}

std::vector<uint8_t> sha256(std::string_view bytes) {
  static constexpr uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const std::vector<uint8_t> message = padded(bytes, false);
  for (size_t block = 0; block < message.size(); block += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = word(&message[block + 4 * size_t(i)], false);
    for (int i = 16; i < 64; ++i) {
      // The last term is a plain shift, not a rotation, here and in s1; the round loop's sums of
      // the same names use three rotations.
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::array<uint32_t, 8> v = h;  // a, b, c, d, e, f, g, h
    for (int i = 0; i < 64; ++i) {
      const uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
      const uint32_t choose = (v[4] & v[5]) ^ (~v[4] & v[6]);
      const uint32_t t1 = v[7] + s1 + choose + k[i] + w[i];
      const uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
      const uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      // Runs downwards so that each slot is copied before it is overwritten. The old v[7] drops
      // out, already counted in t1.
      for (int j = 7; j > 0; --j) v[j] = v[j - 1];
      // After the move v[4] holds the old v[3], so this forms the new fifth word as old fourth
      // word plus t1.
      v[4] += t1;
      v[0] = t1 + s0 + majority;
    }
    for (int j = 0; j < 8; ++j) h[j] += v[j];
  }
  return bytes_of(h, false);
}

}  // namespace

std::vector<uint8_t> digest(Digest kind, std::string_view bytes) {
  switch (kind) {
    case Digest::Md5:
      return md5(bytes);
    case Digest::Sha1:
      return sha1(bytes);
    case Digest::Sha256:
      break;
  }
  return sha256(bytes);
}

uint32_t digest_prefix(Digest kind, std::string_view bytes, int digits) {
  const std::vector<uint8_t> d = digest(kind, bytes);
  const uint32_t first = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | uint32_t(d[3]);
  // Three digits of 0xabcdef01 shift by 20 and give 0xabc. Requests above 8 return all 32 bits, as
  // the shift count would turn negative; `digits` must be at least 1.
  return digits >= 8 ? first : first >> (32 - 4 * digits);
}

}  // namespace cx::kernel
