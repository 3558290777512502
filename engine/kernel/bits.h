// Row bitboards: bit x of a row is the cell in column x. On boards of at most
// 64 columns a row is one 64-bit word and every shift here is below 64;
// wider boards take the rows of wide_row.h.
#pragma once
#include <bit>
#include <cstdint>

namespace cx::kernel {

using Row = uint64_t;

constexpr int kMaxBoard = 64;

// Bits 0..n-1, for n in 0..64.
constexpr Row low_bits(int n) { return n >= 64 ? ~Row{0} : (Row{1} << n) - 1; }

// Bits lo..hi, for 0 <= lo <= hi <= 63.
constexpr Row bit_span(int lo, int hi) { return low_bits(hi + 1) & ~low_bits(lo); }

// Bit i of the result is bit i + d of `r` (zero where that falls outside); |d| <= 63.
constexpr Row shift_by(Row r, int d) { return d >= 0 ? r >> d : r << -d; }

constexpr bool has_bit(Row r, int64_t i) { return i >= 0 && i < 64 && ((r >> i) & 1) != 0; }

constexpr int lsb(Row r) { return std::countr_zero(r); }

// Index of the lowest set bit of a non-zero `r`, which loses that bit.
constexpr int pop_lsb(Row& r) {
  int i = lsb(r);
  r &= r - 1;
  return i;
}

}  // namespace cx::kernel
