#include "kernel/legality.h"

#include <algorithm>
#include <atomic>

// The vector scans: x86-64 with GCC, whose `#pragma GCC target` compiles one
// region of this file for an instruction set that the rest does not assume
// (-DCX_VECTOR_SCANS=0 builds the portable scan alone).
#ifndef CX_VECTOR_SCANS
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define CX_VECTOR_SCANS 1
#else
#define CX_VECTOR_SCANS 0
#endif
#endif
#if CX_VECTOR_SCANS
#include <immintrin.h>
#endif

namespace cx::kernel {

namespace {

using detail::ScanRows;

// The anchors' columns and the rows of an orientation's squares: stored with
// the orientation for one-word rows, derived for wider ones.
template <class R>
R column_span(const Orientation& o) {
  if constexpr (std::is_same_v<R, Row>)
    return o.u_span;
  else
    return row_span<R>(o.u_lo, o.u_hi);
}

template <class R, size_t E>
R square_rows_of(const Orientation& o, std::span<const Offset, E> squares) {
  if constexpr (std::is_same_v<R, Row>) {
    return o.square_rows;
  } else {
    R rows{};
    for (Offset s : squares) rows |= row_bit<R>(s.dy);
    return rows;
  }
}

// Bit i alone when `set`, else no bit; without a branch on one-word rows.
template <class R>
R row_bit_if(bool set, int i) {
  if constexpr (std::is_same_v<R, Row>)
    return Row{set} << i;
  else
    return set ? row_bit<R>(i) : R{};
}

// The lanes of one row of type R_, for every CPU. A lane type gives: R, its
// row type; V, L rows of it; load (rows p[0..L)), splat (one row in every
// lane), shr and shl (every lane by 0 <= d < the row's width), & and | on V,
// nonzero (bit l set when lane l is not empty), store (to L aligned rows),
// and put_ids (writes first + u * step for the bits u of a row, ascending;
// returns how many).
template <class R_>
struct PortableLanes {
  using R = R_;
  using V = R_;
  static constexpr int L = 1;
  [[gnu::always_inline]] static V load(const R* p) { return *p; }
  [[gnu::always_inline]] static V splat(R r) { return r; }
  [[gnu::always_inline]] static V shr(V v, int d) { return v >> d; }
  [[gnu::always_inline]] static V shl(V v, int d) { return v << d; }
  [[gnu::always_inline]] static Row nonzero(V v) { return static_cast<bool>(v); }
  [[gnu::always_inline]] static void store(R* out, V v) { *out = v; }
  [[gnu::always_inline]] static size_t put_ids(uint32_t* out, int64_t first, int64_t step, R bits) {
    size_t count = 0;
    while (bits) out[count++] = uint32_t(first + pop_lsb(bits) * step);
    return count;
  }
};

namespace portable {
#include "kernel/legality_scan.inc"
}  // namespace portable

#if CX_VECTOR_SCANS
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,popcnt")
namespace avx2 {

struct Lanes {
  using R = Row;
  using V = __m256i;
  static constexpr int L = 4;
  [[gnu::always_inline]] static V load(const Row* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
  [[gnu::always_inline]] static V splat(Row r) { return _mm256_set1_epi64x(static_cast<long long>(r)); }
  [[gnu::always_inline]] static V shr(V v, int d) { return _mm256_srl_epi64(v, _mm_cvtsi32_si128(d)); }
  [[gnu::always_inline]] static V shl(V v, int d) { return _mm256_sll_epi64(v, _mm_cvtsi32_si128(d)); }
  [[gnu::always_inline]] static Row nonzero(V v) {
    const V empty = _mm256_cmpeq_epi64(v, _mm256_setzero_si256());
    return Row(_mm256_movemask_pd(_mm256_castsi256_pd(empty)) ^ 0xF);
  }
  [[gnu::always_inline]] static void store(Row* out, V v) { _mm256_store_si256(reinterpret_cast<V*>(out), v); }
  [[gnu::always_inline]] static size_t put_ids(uint32_t* out, int64_t first, int64_t step, Row bits) {
    return PortableLanes<Row>::put_ids(out, first, step, bits);
  }
};

#include "kernel/legality_scan.inc"

}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx2,bmi,bmi2,popcnt")
// GCC 12 takes the undefined source operand inside its own AVX-512 shift
// intrinsics for an uninitialised read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace avx512 {

struct Lanes {
  using R = Row;
  using V = __m512i;
  static constexpr int L = 8;
  [[gnu::always_inline]] static V load(const Row* p) { return _mm512_loadu_si512(p); }
  [[gnu::always_inline]] static V splat(Row r) { return _mm512_set1_epi64(static_cast<long long>(r)); }
  [[gnu::always_inline]] static V shr(V v, int d) { return _mm512_srl_epi64(v, _mm_cvtsi32_si128(d)); }
  [[gnu::always_inline]] static V shl(V v, int d) { return _mm512_sll_epi64(v, _mm_cvtsi32_si128(d)); }
  [[gnu::always_inline]] static Row nonzero(V v) { return _mm512_test_epi64_mask(v, v); }
  [[gnu::always_inline]] static void store(Row* out, V v) { _mm512_store_si512(out, v); }
  // Sixteen columns at a time: their ids packed to the front, the lanes
  // past them left unwritten.
  [[gnu::always_inline]] static size_t put_ids(uint32_t* out, int64_t first, int64_t step, Row bits) {
    const __m512i steps =
        _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                           _mm512_set1_epi32(static_cast<int32_t>(step)));
    size_t count = 0;
    for (int64_t column = 0; bits; column += 16, bits >>= 16) {
      const __mmask16 some = __mmask16(bits & 0xFFFF);
      if (!some) continue;
      const __m512i ids = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(first + column * step)), steps);
      const int k = std::popcount(unsigned(some));
      _mm512_mask_storeu_epi32(out + count, __mmask16((1u << k) - 1), _mm512_maskz_compress_epi32(some, ids));
      count += size_t(k);
    }
    return count;
  }
};

#include "kernel/legality_scan.inc"

}  // namespace avx512
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

// The widest scan this CPU runs.
int widest_lanes() {
#if CX_VECTOR_SCANS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt")) {
    if (__builtin_cpu_supports("avx512f")) return 8;
    if (__builtin_cpu_supports("avx2")) return 4;
  }
#endif
  return 1;
}

// The width used unless told otherwise: four rows where the CPU runs them.
// Boards have few more anchor rows than eight, so eight-row scans carry more
// empty lanes, and a 512-bit shift may issue at half the rate of a 256-bit
// one: on the development machine's CPU the four-row scan was the faster (README).
int default_lanes() { return std::min(widest_lanes(), 4); }

std::atomic<int> chosen_lanes{0};  // 0 until first chosen

// Calls f(Scans) with the scans of the width in use.
template <class R, class F>
decltype(auto) with_scans(F f) {
#if CX_VECTOR_SCANS
  if constexpr (std::is_same_v<R, Row>) {
    switch (scan_lanes()) {
      case 8: return f(avx512::Scans<avx512::Lanes>{});
      case 4: return f(avx2::Scans<avx2::Lanes>{});
      default: break;
    }
  }
#endif
  return f(portable::Scans<PortableLanes<R>>{});
}

}  // namespace

int scan_lanes() {
  int lanes = chosen_lanes.load(std::memory_order_relaxed);
  if (lanes == 0) {
    lanes = default_lanes();
    chosen_lanes.store(lanes, std::memory_order_relaxed);
  }
  return lanes;
}

bool use_scan_lanes(int lanes) {
  const int widest = widest_lanes();
  if (lanes != 1 && !(lanes == 4 && widest >= 4) && !(lanes == 8 && widest >= 8)) return false;
  chosen_lanes.store(lanes, std::memory_order_relaxed);
  return true;
}

// A square may cover a cell only if it is empty and has no own edge neighbour,
// so `allowed_` is the complement of the occupied cells and the own cells'
// 4-neighbourhood. That is the edge rule itself, for every square at once:
// nothing is excluded, not even neighbours that are squares of the same piece.
template <class P>
BasicQuery<P>::BasicQuery(const Geometry& geometry, const P& position, bool started, const Cell* start)
    : geometry_(geometry),
      answers_(N == kMaxBoard ? geometry.bitboard_capable() : geometry.wide_capable()),
      started_(started),
      has_start_(!started && start != nullptr),
      start_(has_start_ ? *start : Cell{0, 0}) {
  if (!answers_) return;
  const int n = geometry.board_size();
  const R board = row_low_bits<R>(n);
  // Own rows y - 1, y and y + 1, empty off the board; n >= 1 here.
  R below{}, mine = position.own[0] & board;
  for (int y = 0; y < n; ++y) {
    const R above = y + 1 < n ? position.own[y + 1] & board : R{};
    allowed_[y] = ~(position.occupied[y] | mine << 1 | mine >> 1 | below | above) & board;
    below = mine, mine = above;
  }
  std::fill(allowed_ + n, allowed_ + n + kPad, R{});
  if (!started_) return;
  // Offsets reach at most n - 1 rows past the board on either side.
  std::fill(contact_ + N - n, contact_ + N, R{});
  std::fill(contact_ + N + n, contact_ + N + 2 * n + kPad, R{});
  for (int y = 0; y < n; ++y) {
    contact_[N + y] = position.contact[y] & board;
    contact_rows_ |= row_bit_if<R>(static_cast<bool>(contact_[N + y]), y);
  }
  for (int y = 0; y < n; ++y) {
    const R around = contact_[N + y - 1] | contact_[N + y + 1];
    touch_[y] = (around << 1 | around >> 1) & allowed_[y];
    touch_rows_ |= row_bit_if<R>(static_cast<bool>(touch_[y]), y);
  }
  std::fill(touch_ + n, touch_ + n + kPad, R{});
}

template <class P>
bool BasicQuery<P>::legal_at(const Orientation& o, int64_t x, int64_t y) const {
  using Ln = PortableLanes<R>;
  if (!o.placeable() || !o.holds(x, y)) return false;
  if (has_start_ && (x != start_.x || y != start_.y)) return false;
  const int64_t u = x + o.min_x, v = y + o.min_y;
  if (u < o.u_lo || u > o.u_hi || v < o.v_lo || v > o.v_hi) return false;
  const auto squares = geometry_.squares(o);
  const auto rows = scan_rows();
  const int row = static_cast<int>(v);
  if (!has_bit(portable::allowed_rows<Ln>(rows, squares, row), u)) return false;
  if (!started_) return true;
  return has_bit(o.diagonal_corners ? portable::contact_rows<Ln, true>(rows, o, squares, row)
                                    : portable::contact_rows<Ln, false>(rows, o, squares, row),
                 u);
}

template <class P>
void BasicQuery<P>::fill_piece_mask(size_t piece, uint8_t* mask) const {
  if (!answers_ || piece >= geometry_.num_pieces()) return;
  if (has_start_) {
    for (const Orientation& o : geometry_.orientations(piece))
      if (legal_at(o, start_.x, start_.y)) mask[o.id(start_.x, start_.y)] = 1;
    return;
  }
  with_scans<R>([&](auto scans) { decltype(scans)::fill_piece_mask(scan_rows(), piece, mask); });
}

template <class P>
size_t BasicQuery<P>::list_piece_actions(size_t piece, uint32_t* out) const {
  if (!answers_ || piece >= geometry_.num_pieces()) return 0;
  if (has_start_) {
    size_t count = 0;
    for (const Orientation& o : geometry_.orientations(piece))
      if (legal_at(o, start_.x, start_.y)) out[count++] = uint32_t(o.id(start_.x, start_.y));
    return count;
  }
  return with_scans<R>([&](auto scans) { return decltype(scans)::list_piece_actions(scan_rows(), piece, out); });
}

template <class P>
bool BasicQuery<P>::any_legal(size_t piece) const {
  if (!answers_ || piece >= geometry_.num_pieces()) return false;
  if (has_start_) {
    const auto os = geometry_.orientations(piece);
    return std::any_of(os.begin(), os.end(), [this](const Orientation& o) { return legal_at(o, start_.x, start_.y); });
  }
  return with_scans<R>([&](auto scans) { return decltype(scans)::any_legal(scan_rows(), piece); });
}

template <class P>
int64_t BasicQuery<P>::first_legal(size_t piece) const {
  if (!answers_ || piece >= geometry_.num_pieces()) return -1;
  if (has_start_) {
    for (const Orientation& o : geometry_.orientations(piece))
      if (legal_at(o, start_.x, start_.y)) return o.id(start_.x, start_.y);
    return -1;
  }
  return with_scans<R>([&](auto scans) { return decltype(scans)::first_legal(scan_rows(), piece); });
}

template <class P>
bool BasicQuery<P>::is_legal(size_t action_id) const {
  if (!answers_ || action_id >= geometry_.num_actions()) return false;
  const Orientation& o = geometry_.orientation_of(action_id);
  const Placement p = o.placement(static_cast<int64_t>(action_id));
  return legal_at(o, p.x, p.y);
}

template class BasicQuery<Position>;
template class BasicQuery<WidePosition>;

void fill_piece_mask(const Geometry& geometry, size_t piece, const Position& position, bool started,
                     const Cell* start, uint8_t* mask) {
  Query(geometry, position, started, start).fill_piece_mask(piece, mask);
}

bool any_legal(const Geometry& geometry, size_t piece, const Position& position, bool started, const Cell* start) {
  return Query(geometry, position, started, start).any_legal(piece);
}

bool is_legal(const Geometry& geometry, size_t action_id, const Position& position, bool started,
              const Cell* start) {
  return is_legal(geometry, action_id, position.occupied, position.own, position.contact, started, start);
}

bool is_legal(const Geometry& geometry, size_t action_id, const Row* occupied, const Row* own, const Row* contact,
              bool started, const Cell* start) {
  if (!geometry.bitboard_capable() || action_id >= geometry.num_actions()) return false;
  const Orientation& o = geometry.orientation_of(action_id);
  const auto [x, y] = o.placement(static_cast<int64_t>(action_id));
  if (!started && start != nullptr && (x != start->x || y != start->y)) return false;
  const int64_t u = x + o.min_x, v = y + o.min_y;
  if (!o.placeable() || u < o.u_lo || u > o.u_hi || v < o.v_lo || v > o.v_hi) return false;
  const int64_t n = geometry.board_size();
  auto at = [n](const Row* rows, int64_t cx, int64_t cy) {
    return cx >= 0 && cx < n && cy >= 0 && cy < n && ((rows[cy] >> cx) & 1) != 0;
  };
  for (Offset s : geometry.squares(o)) {
    const int64_t cx = u + s.dx, cy = v + s.dy;
    if (at(occupied, cx, cy) || at(own, cx - 1, cy) || at(own, cx + 1, cy) || at(own, cx, cy - 1) ||
        at(own, cx, cy + 1))
      return false;
  }
  if (!started) return true;
  for (Offset c : geometry.corners(o))
    if (at(contact, u + c.dx, v + c.dy)) return true;
  return false;
}

}  // namespace cx::kernel
