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

namespace detail {

// What the row scans of a query read (legality.cpp): its rows, with `contact`
// pointing at the board's row 0 of contact cells.
template <class R>
struct ScanRows {
  const Geometry* geometry;
  const R* allowed;
  const R* touch;
  const R* contact;
  R touch_rows, contact_rows;
  bool started;
};

}  // namespace detail

// One question about a position, with the rows every answer reads derived
// once: build it per position and player (on the stack: about 2.8 KB for a
// Position, 11 KB for a WidePosition), then ask about several pieces. It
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
  // Zero rows past the last ones a scan of single rows reads: a scan of
  // several rows at once reads up to kPad - 1 rows further.
  static constexpr int kPad = 8;

  detail::ScanRows<R> scan_rows() const {
    return {&geometry_, allowed_, touch_, contact_ + N, touch_rows_, contact_rows_, started_};
  }
  bool legal_at(const Orientation& o, int64_t x, int64_t y) const;

  const Geometry& geometry_;
  bool answers_;
  bool started_;
  bool has_start_;
  Cell start_;
  R allowed_[N + kPad];      // empty cells without an own edge neighbour: where a square may go
  R touch_[N + kPad];        // allowed cells diagonal to a contact cell
  R contact_[3 * N + kPad];  // contact cells at row N + y, between n empty rows either side
  R touch_rows_{};           // bit y when touch_[y] is not empty
  R contact_rows_{};         // bit y when row y holds a contact cell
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

// The number of anchor rows a scan of a one-word board takes at once: 4 on
// CPUs with AVX2 (x86-64 builds by GCC), else 1, chosen at first use; 8
// (AVX-512) when asked for. Every width gives the same answers in the same order.
int scan_lanes();
// Makes the scans take `lanes` rows at once from now on, if this CPU and
// build run that width (1 always); returns whether they do. For tests and
// benchmarks; any thread, at any time (each answer is taken at one width).
bool use_scan_lanes(int lanes);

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
