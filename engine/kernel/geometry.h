// Compiled geometry of a piece set on one board size: the numbered action
// space, and per orientation the offsets that the placement rules test.
// Immutable once built, so every game with the same board size and shapes
// shares one through Geometry::get.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kernel/bits.h"
#include "kernel/numbering.h"
#include "kernel/wide_row.h"

namespace cx::kernel {

struct Cell {
  int32_t x, y;
  friend bool operator==(const Cell&, const Cell&) = default;
};

// One orientation as the piece set holds it: its squares and its unfiltered
// corner cells, in list order, neither necessarily normalised.
struct OrientationShape {
  std::vector<Cell> squares;
  std::vector<Cell> corners;
  friend bool operator==(const OrientationShape&, const OrientationShape&) = default;
};

using PieceShapes = std::vector<OrientationShape>;  // the orientations of one piece, in order

struct Action {
  int32_t piece, orient, x, y;
};

// An offset from an orientation's anchor, the cell that its smallest square x
// and smallest square y land on.
struct Offset {
  int32_t dx, dy;
};

// One orientation compiled for the board: its block of ids, and its tests.
struct Orientation : Block {
  int32_t piece, orient;
  int64_t min_x, min_y;  // anchor = position + (min_x, min_y)
  // Anchors that put every square on the board, on a board of rows (one
  // word or wide): u in [u_lo, u_hi], v in [v_lo, v_hi]. On a one-word board
  // u_span holds bits u_lo..u_hi and square_rows bit dy for every row that
  // holds a square; on a wide board both are 0 (the rules derive them).
  int32_t u_lo, u_hi, v_lo, v_hi;
  Row u_span;
  Row square_rows;
  uint32_t squares_begin, squares_end;  // distinct squares from the anchor, row by row
  uint32_t corners_begin, corners_end;  // distinct corners from the anchor that can reach the board
  bool diagonal_corners;                // the corners are exactly the cells diagonal to some square
  bool twin;                            // the same tests as an earlier orientation of the piece
  Row twins;                            // bit j: orientation j of the piece is a twin of this one

  constexpr bool placeable() const { return u_lo <= u_hi && v_lo <= v_hi; }
  // The id of the position whose anchor is (u, v), and the anchor of an id of this orientation.
  constexpr int64_t anchor_id(int64_t u, int64_t v) const { return id(u - min_x, v - min_y); }
  constexpr Placement anchor(int64_t action) const {
    const Placement p = placement(action);
    return {p.x + min_x, p.y + min_y};
  }
};

class Geometry {
 public:
  // The compiled geometry of these shapes on this board, shared through a
  // process-wide cache of the live ones. nullptr where the engine's own
  // enumeration fails: an orientation without squares, a position beyond
  // 32 bits, or more actions than an int64_t counts.
  static std::shared_ptr<const Geometry> get(int32_t board_size, const std::vector<PieceShapes>& pieces);

  // The same, freshly compiled and not cached.
  static std::shared_ptr<const Geometry> compile(int32_t board_size, const std::vector<PieceShapes>& pieces);

  // The numbering alone of orientations known by their largest square
  // coordinates: ends[p][k] = (max x, max y) of orientation k of piece p.
  // It is the action space of shapes that cannot be compiled (read through
  // Python code, or an enumeration cut short), with ids, moves and counts
  // exactly as compile() would number them and no rule tables: the rules
  // answer for none of it. nullptr where compile() would refuse as well.
  static std::shared_ptr<const Geometry> numbering(int32_t board_size, const std::vector<std::vector<Cell>>& ends);

  // Built by numbering(): ids, moves and counts only.
  bool numbering_only() const { return numbering_only_; }
  // The same ids for the same actions: pieces, orientations and positions.
  bool same_numbering(const Geometry& other) const;

  // Rows fit a Row: Query and the one-off legality functions answer only for such boards.
  bool bitboard_capable() const { return !numbering_only_ && board_size_ >= 1 && board_size_ <= kMaxBoard; }
  // Rows fit a Row2 and not a Row: WideQuery answers only for such boards.
  bool wide_capable() const { return !numbering_only_ && board_size_ > kMaxBoard && board_size_ <= kMaxWideBoard; }
  // Every square and corner laid on every position stays within 32 bits.
  bool int32_safe() const { return int32_safe_; }

  int32_t board_size() const { return board_size_; }
  size_t num_actions() const { return static_cast<size_t>(piece_first_.back()); }
  size_t num_pieces() const { return piece_orientations_.size() - 1; }
  size_t num_orientations(size_t piece) const { return piece_orientations_[piece + 1] - piece_orientations_[piece]; }

  // The contiguous action ids of piece p: [piece_begin(p), piece_end(p)).
  size_t piece_begin(size_t p) const { return static_cast<size_t>(piece_first_[p]); }
  size_t piece_end(size_t p) const { return static_cast<size_t>(piece_first_[p + 1]); }

  Action action(size_t id) const;  // id < num_actions()
  // The numbering table: row a of `rows` (num_actions() x 4) is action a's (piece, orient, x, y).
  void write_table(int32_t* rows) const;
  // f(id, orientation, x, y) for every action, ids ascending, while it
  // returns true; whether it returned true for all.
  template <class F>
  bool visit_actions(F&& f) const {
    for (const Orientation& o : orientations_)
      for (int64_t x = 0; x < o.nx; ++x)
        for (int64_t y = 0; y < o.ny; ++y)
          if (!f(o.id(x, y), o, x, y)) return false;
    return true;
  }
  // The id of that action, or -1 when it is not in the space.
  int64_t action_id(int32_t piece, int32_t orient, int64_t x, int64_t y) const;

  // Compiled tables, as the rules read them.
  std::span<const Orientation> orientations(size_t piece) const {
    return std::span(orientations_).subspan(piece_orientations_[piece], num_orientations(piece));
  }
  const Orientation& orientation_of(size_t id) const;  // id < num_actions()
  std::span<const Offset> squares(const Orientation& o) const {
    return std::span(offsets_).subspan(o.squares_begin, o.squares_end - o.squares_begin);
  }
  std::span<const Offset> corners(const Orientation& o) const {
    return std::span(offsets_).subspan(o.corners_begin, o.corners_end - o.corners_begin);
  }

  // Built from exactly these shapes on this board.
  bool same_source(int32_t board_size, const std::vector<PieceShapes>& pieces) const;

 private:
  Geometry() = default;
  struct Extent {
    int64_t min_x, min_y, max_x, max_y;
  };
  int64_t next_id() const;
  bool number_orientation(int32_t piece, int32_t orient, int32_t max_x, int32_t max_y, Orientation* o) const;
  void close_piece();
  bool add_orientation(int32_t piece, int32_t orient, const OrientationShape& shape);
  bool compile_offsets(Orientation& o, const OrientationShape& shape, const Extent& e);
  bool same_tests(const Orientation& a, const Orientation& b) const;
  void find_twins(size_t piece);

  int32_t board_size_ = 0;
  bool int32_safe_ = true;
  bool numbering_only_ = false;
  std::vector<Orientation> orientations_;
  std::vector<uint32_t> piece_orientations_;  // piece p owns orientations_[v[p] .. v[p+1])
  std::vector<int64_t> piece_first_;          // piece p owns ids [v[p] .. v[p+1])
  std::vector<Offset> offsets_;
  std::vector<PieceShapes> source_;
};

}  // namespace cx::kernel
