// The placement rules as row operations: which actions of a piece are legal
// for one player in one position, every position of an orientation at once.
//
// An action (piece, orientation, x, y) of an available piece is legal when
//  - every square (x + dx, y + dy) is on the board and not occupied;
//  - no square has an edge neighbour on the board that is in `own`;
//  - started: some corner (x + cx, y + cy) is on the board and in `contact`;
//  - not started: no contact is needed, and with a start cell (x, y) must equal it.
// A Query answers only for boards whose rows fit its position's rows (Query:
// Geometry::bitboard_capable(), WideQuery: Geometry::wide_capable()): on
// others it writes nothing and answers false. Nothing here allocates or throws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "kernel/bits.h"
#include "kernel/geometry.h"
#include "kernel/wide_row.h"

namespace cx::kernel {

// A position from one player's side; bit x of row y is the cell (x, y).
// Rows and bits at or beyond the board size are ignored, but must be initialised.
struct Position {
  Row occupied[kMaxBoard];  // cells that are not empty
  Row own[kMaxBoard];       // cells holding the player's value
  Row contact[kMaxBoard];   // cells of the player's square set, which may be stale
};

// The same for boards of kMaxBoard + 1 to kMaxWideBoard columns, two words a row.
struct WidePosition {
  Row2 occupied[kMaxWideBoard];
  Row2 own[kMaxWideBoard];
  Row2 contact[kMaxWideBoard];
};

// One question about a position, with the rows every answer reads derived
// once: build it per position and player (on the stack: about 2.6 KB for a
// Position, 10 KB for a WidePosition), then ask about several pieces. It
// refers to `geometry`, which must outlive it. `start` is read only when
// !started; nullptr means no opening constraint. Sets of rows are rows too:
// bit y stands for row y.
template <class P>
class BasicQuery {
 public:
  using R = std::remove_extent_t<decltype(P::occupied)>;
  static constexpr int N = int(std::extent_v<decltype(P::occupied)>);

  BasicQuery(const Geometry& geometry, const P& position, bool started, const Cell* start);

  // Sets mask[id] = 1 for every legal action id of `piece`; leaves the other bytes alone.
  void fill_piece_mask(size_t piece, uint8_t* mask) const;
  // Writes the legal action ids of `piece` to `out` (room for every action of
  // the piece) in an order fixed by the position; returns how many.
  size_t list_piece_actions(size_t piece, uint32_t* out) const;
  bool any_legal(size_t piece) const;
  // The id of one legal action of `piece` (the first any_legal finds), or -1.
  int64_t first_legal(size_t piece) const;
  bool is_legal(size_t action_id) const;  // false for ids beyond the space

 private:
  template <size_t E>
  R allowed_row(std::span<const Offset, E> squares, int v) const;
  template <bool kDiagonal, size_t E>
  R contact_row(const Orientation& o, std::span<const Offset, E> squares, int v) const;
  template <bool kStarted, bool kDiagonal, int K, class Visit>
  bool scan(const Orientation& o, Visit visit) const;
  template <bool kStarted, bool kDiagonal, class Visit>
  bool scan_sized(const Orientation& o, Visit visit) const;
  template <class Visit>
  bool scan_piece(size_t piece, Visit visit) const;
  bool legal_at(const Orientation& o, int64_t x, int64_t y) const;

  const Geometry& geometry_;
  bool answers_;
  bool started_;
  bool has_start_;
  Cell start_;
  R allowed_[N];       // empty cells without an own edge neighbour: where a square may go
  R touch_[N];         // allowed cells diagonal to a contact cell
  R contact_[3 * N];   // contact cells at row N + y, between n empty rows either side
  R touch_rows_{};     // bit y when touch_[y] is not empty
  R contact_rows_{};   // bit y when row y holds a contact cell
};

// Boards of up to kMaxBoard columns.
class Query : public BasicQuery<Position> {
 public:
  using BasicQuery::BasicQuery;
};

// Boards of kMaxBoard + 1 to kMaxWideBoard columns.
class WideQuery : public BasicQuery<WidePosition> {
 public:
  using BasicQuery::BasicQuery;
};

extern template class BasicQuery<Position>;
extern template class BasicQuery<WidePosition>;

// One-off forms of the Query methods.
void fill_piece_mask(const Geometry& geometry, size_t piece, const Position& position, bool started,
                     const Cell* start, uint8_t* mask);
bool any_legal(const Geometry& geometry, size_t piece, const Position& position, bool started, const Cell* start);
// Reads only the cells the action touches.
bool is_legal(const Geometry& geometry, size_t action_id, const Position& position, bool started,
              const Cell* start);
// The same on rows of the board size (rows beyond it are never read).
bool is_legal(const Geometry& geometry, size_t action_id, const Row* occupied, const Row* own, const Row* contact,
              bool started, const Cell* start);

}  // namespace cx::kernel
