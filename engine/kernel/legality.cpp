#include "kernel/legality.h"

#include <algorithm>

namespace cx::kernel {

// A square may cover a cell only if it is empty and has no own edge neighbour,
// so `allowed_` is the complement of the occupied cells and the own cells'
// 4-neighbourhood. That is the edge rule itself, for every square at once:
// nothing is excluded, not even neighbours that are squares of the same piece.
Query::Query(const Geometry& geometry, const Position& position, bool started, const Cell* start)
    : geometry_(geometry),
      answers_(geometry.bitboard_capable()),
      started_(started),
      has_start_(!started && start != nullptr),
      start_(has_start_ ? *start : Cell{0, 0}) {
  if (!answers_) return;
  const int n = geometry.board_size();
  const Row board = low_bits(n);
  auto own = [&](int y) { return y >= 0 && y < n ? position.own[y] & board : Row{0}; };
  for (int y = 0; y < n; ++y) {
    const Row mine = own(y);
    allowed_[y] = ~(position.occupied[y] | mine << 1 | mine >> 1 | own(y - 1) | own(y + 1)) & board;
  }
  if (!started_) return;
  // Offsets reach at most n - 1 rows past the board on either side.
  std::fill(contact_ + kMaxBoard - n, contact_ + kMaxBoard, Row{0});
  std::fill(contact_ + kMaxBoard + n, contact_ + kMaxBoard + 2 * n, Row{0});
  for (int y = 0; y < n; ++y) {
    contact_[kMaxBoard + y] = position.contact[y] & board;
    if (contact_[kMaxBoard + y]) contact_rows_ |= Row{1} << y;
  }
  for (int y = 0; y < n; ++y) {
    const Row around = contact_[kMaxBoard + y - 1] | contact_[kMaxBoard + y + 1];
    touch_[y] = (around << 1 | around >> 1) & allowed_[y];
    if (touch_[y]) touch_rows_ |= Row{1} << y;
  }
}

// Row v of anchors, bit u for the anchor (u, v): every square on an allowed cell.
template <size_t E>
Row Query::allowed_row(std::span<const Offset, E> squares, int v) const {
  Row all = ~Row{0};
  for (Offset s : squares) all &= allowed_[v + s.dy] >> s.dx;
  return all;
}

// Some corner on a contact cell. With diagonal corners that is some square on
// a touch cell, which is also an allowed cell: a square must be on one anyway,
// and the sparser rows let more anchors fail before their squares are tested.
template <bool kDiagonal, size_t E>
Row Query::contact_row(const Orientation& o, std::span<const Offset, E> squares, int v) const {
  Row any = 0;
  if constexpr (kDiagonal)
    for (Offset s : squares) any |= touch_[v + s.dy] >> s.dx;
  else
    for (Offset c : geometry_.corners(o)) any |= shift_by(contact_[kMaxBoard + v + c.dy], c.dx);
  return any;
}

// Calls visit(o, v, row) with each non-empty row of legal anchors (u, v) of a
// placeable orientation until it returns true. K is its number of squares
// when small enough to unroll, else 0; the squares are copied out so that
// the mask writes of `visit` cannot alias them.
template <bool kStarted, bool kDiagonal, int K, class Visit>
bool Query::scan(const Orientation& o, Visit visit) const {
  constexpr size_t E = K ? K : std::dynamic_extent;
  const auto stored = geometry_.squares(o);
  Offset local[K ? K : 1];
  std::copy_n(stored.begin(), K, local);
  const std::span<const Offset, E> squares(K ? local : stored.data(), stored.size());
  Row rows = bit_span(o.v_lo, o.v_hi);
  if constexpr (kStarted) {  // only rows where some corner can reach a contact cell
    Row reach = 0;
    if constexpr (kDiagonal)
      for (Row r = o.square_rows; r;) reach |= touch_rows_ >> pop_lsb(r);
    else
      for (Offset c : geometry_.corners(o)) reach |= shift_by(contact_rows_, c.dy);
    rows &= reach;
  }
  while (rows) {
    const int v = pop_lsb(rows);
    Row legal = o.u_span;
    if constexpr (kStarted)
      if (!(legal &= contact_row<kDiagonal>(o, squares, v))) continue;
    legal &= allowed_row(squares, v);
    if (legal && visit(o, v, legal)) return true;
  }
  return false;
}

template <bool kStarted, bool kDiagonal, class Visit>
bool Query::scan_sized(const Orientation& o, Visit visit) const {
  switch (o.squares_end - o.squares_begin) {
    case 1: return scan<kStarted, kDiagonal, 1>(o, visit);
    case 2: return scan<kStarted, kDiagonal, 2>(o, visit);
    case 3: return scan<kStarted, kDiagonal, 3>(o, visit);
    case 4: return scan<kStarted, kDiagonal, 4>(o, visit);
    case 5: return scan<kStarted, kDiagonal, 5>(o, visit);
    default: return scan<kStarted, kDiagonal, 0>(o, visit);
  }
}

template <class Visit>
bool Query::scan_piece(size_t piece, Visit visit) const {
  for (const Orientation& o : geometry_.orientations(piece)) {
    if (!o.placeable() || o.twin) continue;
    const bool stop = !started_           ? scan_sized<false, false>(o, visit)
                      : o.diagonal_corners ? scan_sized<true, true>(o, visit)
                                           : scan_sized<true, false>(o, visit);
    if (stop) return true;
  }
  return false;
}

bool Query::legal_at(const Orientation& o, int64_t x, int64_t y) const {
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

void Query::fill_piece_mask(size_t piece, uint8_t* mask) const {
  if (!answers_ || piece >= geometry_.num_pieces()) return;
  if (has_start_) {
    for (const Orientation& o : geometry_.orientations(piece))
      if (legal_at(o, start_.x, start_.y)) mask[o.base + start_.x * o.ny + start_.y] = 1;
    return;
  }
  const auto orientations = geometry_.orientations(piece);
  auto write = [mask](const Orientation& o, int v, Row legal) {
    const int64_t column = o.base + (v - o.min_y);  // id = base + x * ny + y
    while (legal) mask[column + (pop_lsb(legal) - o.min_x) * o.ny] = 1;
  };
  scan_piece(piece, [&](const Orientation& o, int v, Row legal) {
    write(o, v, legal);
    for (Row t = o.twins; t;) write(orientations[pop_lsb(t)], v, legal);
    return false;
  });
}

size_t Query::list_piece_actions(size_t piece, uint32_t* out) const {
  if (!answers_ || piece >= geometry_.num_pieces()) return 0;
  size_t count = 0;
  if (has_start_) {
    for (const Orientation& o : geometry_.orientations(piece))
      if (legal_at(o, start_.x, start_.y)) out[count++] = uint32_t(o.base + start_.x * o.ny + start_.y);
    return count;
  }
  const auto orientations = geometry_.orientations(piece);
  auto write = [&](const Orientation& o, int v, Row legal) {
    const int64_t column = o.base + (v - o.min_y);
    while (legal) out[count++] = uint32_t(column + (pop_lsb(legal) - o.min_x) * o.ny);
  };
  scan_piece(piece, [&](const Orientation& o, int v, Row legal) {
    write(o, v, legal);
    for (Row t = o.twins; t;) write(orientations[pop_lsb(t)], v, legal);
    return false;
  });
  return count;
}

bool Query::any_legal(size_t piece) const {
  if (!answers_ || piece >= geometry_.num_pieces()) return false;
  if (has_start_) {
    const auto os = geometry_.orientations(piece);
    return std::any_of(os.begin(), os.end(), [this](const Orientation& o) { return legal_at(o, start_.x, start_.y); });
  }
  return scan_piece(piece, [](const Orientation&, int, Row) { return true; });
}

bool Query::is_legal(size_t action_id) const {
  if (!answers_ || action_id >= geometry_.num_actions()) return false;
  const Orientation& o = geometry_.orientation_of(action_id);
  const int64_t rel = static_cast<int64_t>(action_id) - o.base;
  return legal_at(o, rel / o.ny, rel % o.ny);
}

void fill_piece_mask(const Geometry& geometry, size_t piece, const Position& position, bool started,
                     const Cell* start, uint8_t* mask) {
  Query(geometry, position, started, start).fill_piece_mask(piece, mask);
}

bool any_legal(const Geometry& geometry, size_t piece, const Position& position, bool started, const Cell* start) {
  return Query(geometry, position, started, start).any_legal(piece);
}

bool is_legal(const Geometry& geometry, size_t action_id, const Position& position, bool started,
              const Cell* start) {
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
    if (at(position.occupied, cx, cy) || at(position.own, cx - 1, cy) || at(position.own, cx + 1, cy) ||
        at(position.own, cx, cy - 1) || at(position.own, cx, cy + 1))
      return false;
  }
  if (!started) return true;
  for (Offset c : geometry.corners(o))
    if (at(position.contact, u + c.dx, v + c.dy)) return true;
  return false;
}

}  // namespace cx::kernel
