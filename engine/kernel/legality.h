// The placement rules as row operations: which actions of a piece are legal
// for one player in one position, every position of an orientation at once.
//
// An action (piece, orientation, x, y) of an available piece is legal when
//  - every square (x + dx, y + dy) is on the board and not occupied;
//  - no square has an edge neighbour on the board that is in `own`;
//  - started: some corner (x + cx, y + cy) is on the board and in `contact`;
//  - not started: no contact is needed, and with a start cell (x, y) must equal it.
// Only boards with Geometry::bitboard_capable() are answered: on others the
// functions write nothing and answer false. Nothing here allocates or throws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "kernel/bits.h"
#include "kernel/geometry.h"

namespace cx::kernel {

// A position from one player's side; bit x of row y is the cell (x, y).
// Rows and bits at or beyond the board size are ignored, but must be initialised.
struct Position {
  Row occupied[kMaxBoard];  // cells that are not empty
  Row own[kMaxBoard];       // cells holding the player's value
  Row contact[kMaxBoard];   // cells of the player's square set, which may be stale
};

// One question about a position, with the rows every answer reads derived
// once: build it per position and player (on the stack, about 2.6 KB), then
// ask about several pieces. It refers to `geometry`, which must outlive it.
// `start` is read only when !started; nullptr means no opening constraint.
class Query {
 public:
  Query(const Geometry& geometry, const Position& position, bool started, const Cell* start);

  // Sets mask[id] = 1 for every legal action id of `piece`; leaves the other bytes alone.
  void fill_piece_mask(size_t piece, uint8_t* mask) const;
  // Writes the legal action ids of `piece` to `out` (room for every action of
  // the piece) in an order fixed by the position; returns how many.
  size_t list_piece_actions(size_t piece, uint32_t* out) const;
  bool any_legal(size_t piece) const;
  bool is_legal(size_t action_id) const;  // false for ids beyond the space

 private:
  template <size_t E>
  Row allowed_row(std::span<const Offset, E> squares, int v) const;
  template <bool kDiagonal, size_t E>
  Row contact_row(const Orientation& o, std::span<const Offset, E> squares, int v) const;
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
  Row allowed_[kMaxBoard];           // empty cells without an own edge neighbour: where a square may go
  Row touch_[kMaxBoard];             // allowed cells diagonal to a contact cell
  Row contact_[3 * kMaxBoard];       // contact cells at row 64 + y, between n empty rows either side
  Row touch_rows_ = 0;               // bit y when touch_[y] is not empty
  Row contact_rows_ = 0;             // bit y when row y holds a contact cell
};

// One-off forms of the Query methods.
void fill_piece_mask(const Geometry& geometry, size_t piece, const Position& position, bool started,
                     const Cell* start, uint8_t* mask);
bool any_legal(const Geometry& geometry, size_t piece, const Position& position, bool started, const Cell* start);
// Reads only the cells the action touches.
bool is_legal(const Geometry& geometry, size_t action_id, const Position& position, bool started,
              const Cell* start);

}  // namespace cx::kernel
