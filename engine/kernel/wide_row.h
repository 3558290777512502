// Rows of several 64-bit words, for boards wider than one Row: bit x of a
// row is bit x % 64 of word x / 64. They answer the operations of bits.h
// with the same meaning, for every shift below the row's width, so that the
// legality rules read the same on either kind of row.
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <type_traits>

#include "kernel/bits.h"

namespace cx::kernel {

template <int W>
struct WideRow {
  static_assert(W >= 2, "a one-word row is a Row");
  static constexpr int kBits = 64 * W;

  uint64_t word[W];

  constexpr explicit operator bool() const {
    uint64_t any = 0;
    for (uint64_t w : word) any |= w;
    return any != 0;
  }
  friend constexpr bool operator==(const WideRow&, const WideRow&) = default;

  friend constexpr WideRow operator~(WideRow a) {
    for (uint64_t& w : a.word) w = ~w;
    return a;
  }
  constexpr WideRow& operator&=(const WideRow& b) {
    for (int i = 0; i < W; ++i) word[i] &= b.word[i];
    return *this;
  }
  constexpr WideRow& operator|=(const WideRow& b) {
    for (int i = 0; i < W; ++i) word[i] |= b.word[i];
    return *this;
  }
  constexpr WideRow& operator^=(const WideRow& b) {
    for (int i = 0; i < W; ++i) word[i] ^= b.word[i];
    return *this;
  }
  friend constexpr WideRow operator&(WideRow a, const WideRow& b) { return a &= b; }
  friend constexpr WideRow operator|(WideRow a, const WideRow& b) { return a |= b; }
  friend constexpr WideRow operator^(WideRow a, const WideRow& b) { return a ^= b; }

  // Toward bit 0 by 0 <= d < kBits. The carried word is shifted in two steps
  // so that no step reaches 64.
  friend constexpr WideRow operator>>(const WideRow& a, int d) {
    const int q = d >> 6, b = d & 63;
    if constexpr (W == 2) {  // selects instead of a loop: the rules' inner loops shift by varying amounts
      const uint64_t lo = q ? a.word[1] : a.word[0], hi = q ? 0 : a.word[1];
      return {{lo >> b | (hi << 1) << (63 - b), hi >> b}};
    }
    WideRow out{};
    for (int i = 0; i + q < W; ++i) {
      const uint64_t next = i + q + 1 < W ? a.word[i + q + 1] : 0;
      out.word[i] = a.word[i + q] >> b | (next << 1) << (63 - b);
    }
    return out;
  }
  // Away from bit 0 by 0 <= d < kBits.
  friend constexpr WideRow operator<<(const WideRow& a, int d) {
    const int q = d >> 6, b = d & 63;
    if constexpr (W == 2) {
      const uint64_t lo = q ? 0 : a.word[0], hi = q ? a.word[0] : a.word[1];
      return {{lo << b, hi << b | (lo >> 1) >> (63 - b)}};
    }
    WideRow out{};
    for (int i = q; i < W; ++i) {
      const uint64_t prev = i - q - 1 >= 0 ? a.word[i - q - 1] : 0;
      out.word[i] = a.word[i - q] << b | (prev >> 1) >> (63 - b);
    }
    return out;
  }
};

constexpr int kMaxWideBoard = 128;
using Row2 = WideRow<2>;  // the rows of boards of kMaxBoard + 1 to kMaxWideBoard columns
static_assert(Row2::kBits == kMaxWideBoard);

// The bits.h helpers for wide rows (the same preconditions, with the row's width for 64).

template <int W>
constexpr WideRow<W> shift_by(const WideRow<W>& r, int d) {
  return d >= 0 ? r >> d : r << -d;
}

template <int W>
constexpr bool has_bit(const WideRow<W>& r, int64_t i) {
  return i >= 0 && i < WideRow<W>::kBits && ((r.word[i >> 6] >> (i & 63)) & 1) != 0;
}

template <int W>
constexpr int pop_lsb(WideRow<W>& r) {
  int i = 0;
  while (r.word[i] == 0) ++i;
  return 64 * i + pop_lsb(r.word[i]);
}

// Bits 0..n-1 of a row of type R, for n in 0..its width.
template <class R>
constexpr R row_low_bits(int n) {
  if constexpr (std::is_same_v<R, Row>) {
    return low_bits(n);
  } else {
    R r{};
    for (int i = 0; i < R::kBits / 64; ++i) r.word[i] = low_bits(std::clamp(n - 64 * i, 0, 64));
    return r;
  }
}

// Bits lo..hi of a row of type R, for 0 <= lo <= hi < its width.
template <class R>
constexpr R row_span(int lo, int hi) {
  if constexpr (std::is_same_v<R, Row>)
    return bit_span(lo, hi);
  else
    return row_low_bits<R>(hi + 1) & ~row_low_bits<R>(lo);
}

// Bit i alone, for 0 <= i < the width of R.
template <class R>
constexpr R row_bit(int i) {
  if constexpr (std::is_same_v<R, Row>) {
    return Row{1} << i;
  } else {
    R r{};
    r.word[i >> 6] = uint64_t{1} << (i & 63);
    return r;
  }
}

}  // namespace cx::kernel
