#include "kernel/legality.h"

#include <algorithm>

namespace cx::kernel {

namespace {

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

}  // namespace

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
  auto own = [&](int y) { return y >= 0 && y < n ? position.own[y] & board : R{}; };
  for (int y = 0; y < n; ++y) {
    const R mine = own(y);
    allowed_[y] = ~(position.occupied[y] | mine << 1 | mine >> 1 | own(y - 1) | own(y + 1)) & board;
  }
  if (!started_) return;
  // Offsets reach at most n - 1 rows past the board on either side.
  std::fill(contact_ + N - n, contact_ + N, R{});
  std::fill(contact_ + N + n, contact_ + N + 2 * n, R{});
  for (int y = 0; y < n; ++y) {
    contact_[N + y] = position.contact[y] & board;
    if (contact_[N + y]) contact_rows_ |= row_bit<R>(y);
  }
  for (int y = 0; y < n; ++y) {
    const R around = contact_[N + y - 1] | contact_[N + y + 1];
    touch_[y] = (around << 1 | around >> 1) & allowed_[y];
    if (touch_[y]) touch_rows_ |= row_bit<R>(y);
  }
}

// Row v of anchors, bit u for the anchor (u, v): every square on an allowed cell.
template <class P>
template <size_t E>
auto BasicQuery<P>::allowed_row(std::span<const Offset, E> squares, int v) const -> R {
  R all = ~R{};
  for (Offset s : squares) all &= allowed_[v + s.dy] >> s.dx;
  return all;
}

// Some corner on a contact cell. With diagonal corners that is some square on
// a touch cell, which is also an allowed cell: a square must be on one anyway,
// and the sparser rows let more anchors fail before their squares are tested.
template <class P>
template <bool kDiagonal, size_t E>
auto BasicQuery<P>::contact_row(const Orientation& o, std::span<const Offset, E> squares, int v) const -> R {
  R any{};
  if constexpr (kDiagonal)
    for (Offset s : squares) any |= touch_[v + s.dy] >> s.dx;
  else
    for (Offset c : geometry_.corners(o)) any |= shift_by(contact_[N + v + c.dy], c.dx);
  return any;
}

// Calls visit(o, v, row) with each non-empty row of legal anchors (u, v) of a
// placeable orientation until it returns true. K is its number of squares
// when small enough to unroll, else 0; the squares are copied out so that
// the mask writes of `visit` cannot alias them. The scans and their visitors
// are forced inline: members of a class template have vague linkage, which
// makes the compiler's inliner keep them out of line otherwise.
template <class P>
template <bool kStarted, bool kDiagonal, int K, class Visit>
[[gnu::always_inline]] inline bool BasicQuery<P>::scan(const Orientation& o, Visit visit) const {
  constexpr size_t E = K ? K : std::dynamic_extent;
  const auto stored = geometry_.squares(o);
  Offset local[K ? K : 1];
  std::copy_n(stored.begin(), K, local);
  const std::span<const Offset, E> squares(K ? local : stored.data(), stored.size());
  R rows = row_span<R>(o.v_lo, o.v_hi);
  if constexpr (kStarted) {  // only rows where some corner can reach a contact cell
    R reach{};
    if constexpr (kDiagonal)
      for (R r = square_rows_of<R>(o, squares); r;) reach |= touch_rows_ >> pop_lsb(r);
    else
      for (Offset c : geometry_.corners(o)) reach |= shift_by(contact_rows_, c.dy);
    rows &= reach;
  }
  while (rows) {
    const int v = pop_lsb(rows);
    R legal = column_span<R>(o);
    if constexpr (kStarted)
      if (!(legal &= contact_row<kDiagonal>(o, squares, v))) continue;
    legal &= allowed_row(squares, v);
    if (legal && visit(o, v, legal)) return true;
  }
  return false;
}

template <class P>
template <bool kStarted, bool kDiagonal, class Visit>
[[gnu::always_inline]] inline bool BasicQuery<P>::scan_sized(const Orientation& o, Visit visit) const {
  switch (o.squares_end - o.squares_begin) {
    case 1: return scan<kStarted, kDiagonal, 1>(o, visit);
    case 2: return scan<kStarted, kDiagonal, 2>(o, visit);
    case 3: return scan<kStarted, kDiagonal, 3>(o, visit);
    case 4: return scan<kStarted, kDiagonal, 4>(o, visit);
    case 5: return scan<kStarted, kDiagonal, 5>(o, visit);
    default: return scan<kStarted, kDiagonal, 0>(o, visit);
  }
}

template <class P>
template <class Visit>
[[gnu::always_inline]] inline bool BasicQuery<P>::scan_piece(size_t piece, Visit visit) const {
  for (const Orientation& o : geometry_.orientations(piece)) {
    if (!o.placeable() || o.twin) continue;
    const bool stop = !started_           ? scan_sized<false, false>(o, visit)
                      : o.diagonal_corners ? scan_sized<true, true>(o, visit)
                                           : scan_sized<true, false>(o, visit);
    if (stop) return true;
  }
  return false;
}

template <class P>
bool BasicQuery<P>::legal_at(const Orientation& o, int64_t x, int64_t y) const {
  if (!o.placeable() || x < 0 || x >= o.nx || y < 0 || y >= o.ny) return false;
  if (has_start_ && (x != start_.x || y != start_.y)) return false;
  const int64_t u = x + o.min_x, v = y + o.min_y;
  if (u < o.u_lo || u > o.u_hi || v < o.v_lo || v > o.v_hi) return false;
  const auto squares = geometry_.squares(o);
  const int row = static_cast<int>(v);
  if (!has_bit(allowed_row(squares, row), u)) return false;
  if (!started_) return true;
  return has_bit(o.diagonal_corners ? contact_row<true>(o, squares, row) : contact_row<false>(o, squares, row), u);
}

template <class P>
void BasicQuery<P>::fill_piece_mask(size_t piece, uint8_t* mask) const {
  if (!answers_ || piece >= geometry_.num_pieces()) return;
  if (has_start_) {
    for (const Orientation& o : geometry_.orientations(piece))
      if (legal_at(o, start_.x, start_.y)) mask[o.base + start_.x * o.ny + start_.y] = 1;
    return;
  }
  const auto orientations = geometry_.orientations(piece);
  auto write = [mask](const Orientation& o, int v, R legal) __attribute__((always_inline)) {
    const int64_t column = o.base + (v - o.min_y);  // id = base + x * ny + y
    while (legal) mask[column + (pop_lsb(legal) - o.min_x) * o.ny] = 1;
  };
  scan_piece(piece, [&](const Orientation& o, int v, R legal) __attribute__((always_inline)) {
    write(o, v, legal);
    for (Row t = o.twins; t;) write(orientations[pop_lsb(t)], v, legal);
    return false;
  });
}

template <class P>
size_t BasicQuery<P>::list_piece_actions(size_t piece, uint32_t* out) const {
  if (!answers_ || piece >= geometry_.num_pieces()) return 0;
  size_t count = 0;
  if (has_start_) {
    for (const Orientation& o : geometry_.orientations(piece))
      if (legal_at(o, start_.x, start_.y)) out[count++] = uint32_t(o.base + start_.x * o.ny + start_.y);
    return count;
  }
  const auto orientations = geometry_.orientations(piece);
  auto write = [&](const Orientation& o, int v, R legal) __attribute__((always_inline)) {
    const int64_t column = o.base + (v - o.min_y);
    while (legal) out[count++] = uint32_t(column + (pop_lsb(legal) - o.min_x) * o.ny);
  };
  scan_piece(piece, [&](const Orientation& o, int v, R legal) __attribute__((always_inline)) {
    write(o, v, legal);
    for (Row t = o.twins; t;) write(orientations[pop_lsb(t)], v, legal);
    return false;
  });
  return count;
}

template <class P>
bool BasicQuery<P>::any_legal(size_t piece) const {
  if (!answers_ || piece >= geometry_.num_pieces()) return false;
  if (has_start_) {
    const auto os = geometry_.orientations(piece);
    return std::any_of(os.begin(), os.end(), [this](const Orientation& o) { return legal_at(o, start_.x, start_.y); });
  }
  return scan_piece(piece, [](const Orientation&, int, R) { return true; });
}

template <class P>
int64_t BasicQuery<P>::first_legal(size_t piece) const {
  if (!answers_ || piece >= geometry_.num_pieces()) return -1;
  if (has_start_) {
    for (const Orientation& o : geometry_.orientations(piece))
      if (legal_at(o, start_.x, start_.y)) return o.base + start_.x * o.ny + start_.y;
    return -1;
  }
  int64_t found = -1;
  scan_piece(piece, [&found](const Orientation& o, int v, R legal) {
    found = o.base + (v - o.min_y) + (int64_t(pop_lsb(legal)) - o.min_x) * o.ny;
    return true;
  });
  return found;
}

template <class P>
bool BasicQuery<P>::is_legal(size_t action_id) const {
  if (!answers_ || action_id >= geometry_.num_actions()) return false;
  const Orientation& o = geometry_.orientation_of(action_id);
  const int64_t rel = static_cast<int64_t>(action_id) - o.base;
  return legal_at(o, rel / o.ny, rel % o.ny);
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
  const int64_t rel = static_cast<int64_t>(action_id) - o.base, x = rel / o.ny, y = rel % o.ny;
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
