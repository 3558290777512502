// A position read from an int8 grid: the occupied and own rows the legality
// rules test (contact rows are left empty for the caller to fill).
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kernel/legality.h"

namespace cx::kernel {

// Bits of one grid row of n <= 64 cells, `step` bytes apart: x set in *occ
// where the cell is not empty and in *own where it holds `value` (a value
// outside int8 matches no cell).
inline void row_bits(const char* row, std::ptrdiff_t step, int n, int64_t value, Row* occ, Row* own) {
  const bool fits = value >= INT8_MIN && value <= INT8_MAX;
#if defined(__SSE2__)
  if (step == 1) {
    alignas(16) char cells[kMaxBoard] = {};
    std::memcpy(cells, row, static_cast<size_t>(n));
    const __m128i zero = _mm_setzero_si128();
    const __m128i mine = _mm_set1_epi8(fits ? static_cast<char>(value) : 0);
    Row o = 0, w = 0;
    for (int i = 0; i < n; i += 16) {
      const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(cells + i));
      o |= Row(~_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) & 0xffff) << i;
      w |= Row(_mm_movemask_epi8(_mm_cmpeq_epi8(v, mine)) & 0xffff) << i;
    }
    *occ = o & low_bits(n);
    *own = fits ? w & *occ : 0;
    return;
  }
#endif
  Row o = 0, w = 0;
  for (int x = 0; x < n; ++x) {
    const int8_t c = static_cast<int8_t>(row[x * step]);
    o |= Row(c != 0) << x;
    w |= Row(fits && c == value) << x;
  }
  *occ = o;
  *own = w;
}

// The n x n corner of a grid whose row y starts at base + y * row_step.
inline void read_grid(const char* base, std::ptrdiff_t row_step, std::ptrdiff_t cell_step, int n, int64_t value,
                      Position* pos) {
  std::memset(pos, 0, sizeof *pos);
  for (int y = 0; y < n; ++y) row_bits(base + y * row_step, cell_step, n, value, &pos->occupied[y], &pos->own[y]);
}

// The same on a board of kMaxBoard + 1 to kMaxWideBoard columns: each row
// read a word at a time.
inline void read_grid(const char* base, std::ptrdiff_t row_step, std::ptrdiff_t cell_step, int n, int64_t value,
                      WidePosition* pos) {
  std::memset(pos, 0, sizeof *pos);
  for (int y = 0; y < n; ++y)
    for (int k = 0; 64 * k < n; ++k)
      row_bits(base + y * row_step + 64 * k * cell_step, cell_step, std::min(64, n - 64 * k), value,
               &pos->occupied[y].word[k], &pos->own[y].word[k]);
}

}  // namespace cx::kernel
