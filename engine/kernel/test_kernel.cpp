// The kernel against a cell-by-cell statement of the same rules, on the
// standard pieces and on hostile shapes, over random positions.
#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "kernel/digests.h"
#include "kernel/geometry.h"
#include "kernel/legality.h"
#include "kernel/sample_games.h"
#include "kernel/test_check.h"

using namespace cx::kernel;

namespace {

// Compares the kernel's numbering of actions, its legality answers and its digests with values
// worked out here in the plainest way or written down as constants. A typical test builds a
// Geometry, lists the same actions with reference_actions and passes both through check_rules to
// check_position, which asks the kernel about each piece and compares the answers with
// reference_legal. The two sides meet by index: entry i of the reference list must be the action
// with id i, which check_enumeration establishes. The random material comes from one generator
// with a fixed seed, so what a test draws depends on the tests run before it. The scan width is
// shared state too, and the helpers that change it put it back.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// ---- The reference: every rule read cell by cell from the shapes as given.

std::vector<Action> reference_actions(int32_t n, const std::vector<PieceShapes>& pieces) {
  // The order of the four loops is the numbering itself: piece, orientation, x, then y fastest. A
  // list entry's index is therefore the id the kernel must give it.
  std::vector<Action> actions;
  for (size_t p = 0; p < pieces.size(); ++p)
    for (size_t k = 0; k < pieces[p].size(); ++k) {
      // Only the largest square coordinates limit the anchor. A two-square piece with largest y of
      // 1 on a board of 20 has 20 * 19 = 380 anchors. Squares with negative coordinates may still
      // fall off the board, so some listed actions are never legal. Each orientation needs a
      // square, or mx would stay at the 64-bit minimum and n - mx would overflow.
      int64_t mx = std::numeric_limits<int64_t>::min(), my = mx;
      for (Cell c : pieces[p][k].squares) mx = std::max<int64_t>(mx, c.x), my = std::max<int64_t>(my, c.y);
      for (int64_t x = 0; x < n - mx; ++x)
        for (int64_t y = 0; y < n - my; ++y)
          actions.push_back({int32_t(p), int32_t(k), int32_t(x), int32_t(y)});
    }
  return actions;
}

// The arguments are 64-bit so that an anchor plus a far-away cell keeps its true value and is
// found to be outside, where a 32-bit sum could overflow.
bool on_board(int64_t n, int64_t x, int64_t y) { return x >= 0 && x < n && y >= 0 && y < n; }
// Rows are indexed by y and hold x as a bit number. Callers test on_board first, because a
// negative or too large x would be an invalid shift and a bad y would read past the array.
bool at(const Row* rows, int64_t x, int64_t y) { return (rows[y] >> x) & 1; }
// Column 70, for example, is bit 6 of word 1.
bool at(const Row2* rows, int64_t x, int64_t y) { return (rows[y].word[x / 64] >> (x % 64)) & 1; }

// Applies the rules in turn: the squares must be free, no edge neighbour may be own, and then
// either the opening rule or a contact at one corner decides. The noise outside the board is never
// read, since on_board guards each lookup.
template <class P>
bool reference_legal(int32_t n, const OrientationShape& s, int64_t x, int64_t y, const P& p, bool started,
                     const Cell* start) {
  for (Cell c : s.squares)
    if (!on_board(n, x + c.x, y + c.y) || at(p.occupied, x + c.x, y + c.y)) return false;
  // The four neighbours that share an edge with a cell.
  const std::pair<int, int> edges[4] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
  for (Cell c : s.squares)
    for (auto [ex, ey] : edges) {
      // A neighbour may itself be a square of the piece and is tested all the same. This shows
      // when own has bits outside occupied: an own bit under one square of a two-square piece
      // rejects it through the other square.
      const int64_t cx = x + c.x + ex, cy = y + c.y + ey;
      if (on_board(n, cx, cy) && at(p.own, cx, cy)) return false;
    }
  // Before the first move contact plays no part. A null start allows any placement that passed the
  // tests above; otherwise the anchor itself must equal the start cell, whether or not a square
  // lies on it.
  if (!started) return start == nullptr || (x == start->x && y == start->y);
  // One corner on a contact cell is enough, and corners off the board are skipped. It reads
  // contact and not own, so the two give different answers when the contact rows are stale.
  for (Cell c : s.corners)
    if (on_board(n, x + c.x, y + c.y) && at(p.contact, x + c.x, y + c.y)) return true;
  // An orientation without corners always ends here, so a started player can never place it.
  return false;
}

// ---- Random material.

std::mt19937_64 rng(20260601);

// Both ends are included, and lo must not exceed hi. The standard fixes the engine's output for a
// seed but not how a distribution maps it, so another standard library may draw other values.
int64_t uniform(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); }
bool chance(double p) { return std::bernoulli_distribution(p)(rng); }

// The bit count comes from the size of the row type, so one-word rows get 64 draws and two-word
// rows 128, whatever the board size.
template <class R = Row>
R random_row(double density) {
  R r{};
  for (int x = 0; x < int(8 * sizeof r); ++x)
    if (chance(density)) r |= row_bit<R>(x);
  return r;
}

// The row type is read off the declared array, so the helpers below work for one-word and two-word
// positions alike.
template <class P>
using RowOf = std::remove_extent_t<decltype(P::occupied)>;
// The full length of the array, which includes the rows past the last board row.
template <class P>
constexpr int kRows = int(std::extent_v<decltype(P::occupied)>);

// Bits beyond the board are filled with noise: the kernel must ignore them.
template <class P>
void add_noise(P& p, int32_t n) {
  using R = RowOf<P>;
  // The mask covers the columns from n up: bits 20 to 63 for a board of 20 on one-word rows. A
  // board as wide as the row has no such columns, so the mask is empty.
  const R outside = n >= kRows<P> ? R{} : ~row_low_bits<R>(n);
  for (int y = 0; y < kRows<P>; ++y) {
    R* rows[3] = {p.occupied, p.own, p.contact};
    // Rows past the board become noise altogether. Rows on it keep their low n bits and take noise
    // only above them, so the position itself does not change.
    for (R* r : rows) r[y] = y >= n ? random_row<R>(0.5) : (r[y] & ~outside) | (random_row<R>(0.5) & outside);
  }
}

template <class P = Position>
P random_position(int32_t n) {
  using R = RowOf<P>;
  P p{};
  // The densities are tenths from 0 to 1, both included, so empty and completely full boards turn
  // up as well as mixed ones.
  const double occupied = uniform(0, 10) / 10.0, own = uniform(0, 10) / 10.0, stale = uniform(0, 3) / 10.0;
  // Kind 0 has own inside occupied and contact equal to it, kind 1 has stale contact cells, and
  // kind 2 also lets own lie on cells that are not occupied.
  const int kind = int(uniform(0, 2));
  for (int y = 0; y < kRows<P>; ++y) {
    p.occupied[y] = random_row<R>(occupied);
    // own inside occupied, as play makes it; or anywhere, as a hostile grid can.
    p.own[y] = kind == 2 ? random_row<R>(own) : p.occupied[y] & random_row<R>(own);
    // contact equal to own, as a fresh cache holds it; or own with stale cells flipped.
    p.contact[y] = kind == 0 ? p.own[y] : p.own[y] ^ random_row<R>(stale);
  }
  add_noise(p, n);
  return p;
}

// Cells may repeat. Inside braces the x draw comes before the y draw, which keeps the sequence the
// same for a given seed.
std::vector<Cell> random_cells(int count, int32_t lo, int32_t hi) {
  std::vector<Cell> cells;
  for (int i = 0; i < count; ++i) cells.push_back({int32_t(uniform(lo, hi)), int32_t(uniform(lo, hi))});
  return cells;
}

int32_t huge() {
  // The 32-bit limits make sums with an anchor leave the range, and 64 and 65 lie just past a
  // one-word row. The index below runs from 0 to 9 and must match the length of this list.
  const int32_t values[] = {kMin, kMax, kMin + 1, kMax - 1, 1 << 30, -(1 << 30), 64, -64, 65, -65};
  return values[uniform(0, 9)];
}

// A shape as a user may leave it: unnormalised, duplicated, with corners that
// are the diagonal cells, random cells, nothing, or far-away values.
OrientationShape hostile_shape() {
  OrientationShape s;
  // At least one square is needed, because Geometry::get refuses an orientation without any and
  // check_hostile_sources expects every source to compile.
  s.squares = random_cells(int(uniform(1, 6)), -3, 4);
  if (chance(0.2)) s.squares.push_back(s.squares[uniform(0, s.squares.size() - 1)]);
  // A far square is added to squares that are already near the origin. The largest coordinates
  // therefore stay at -3 or above, which keeps the action list at no more than (n + 3) squared
  // entries for this shape. A very large coordinate leaves no anchors at all, and a very negative
  // one leaves anchors that are all illegal.
  if (chance(0.08)) s.squares.push_back({chance(0.5) ? huge() : 0, chance(0.5) ? huge() : 1});
  // Five equally likely outcomes, two of which build diagonal corners.
  switch (uniform(0, 4)) {
    case 0:
    case 1:
      for (Cell c : s.squares)
        for (auto [dx, dy] : {std::pair{1, 1}, {-1, 1}, {1, -1}, {-1, -1}}) {
          // The sum is taken in 64 bits and dropped if it leaves the 32-bit range, since a
          // diagonal of a cell at the limit has no 32-bit value.
          const int64_t x = int64_t{c.x} + dx, y = int64_t{c.y} + dy;
          if (x >= kMin && x <= kMax && y >= kMin && y <= kMax) s.corners.push_back({int32_t(x), int32_t(y)});
        }
      // The list cannot be empty here: the first square is always near the origin, so its four
      // diagonals were all kept. The same holds for pop_back below.
      if (chance(0.3)) s.corners.push_back(s.corners.front());
      if (chance(0.3)) s.corners.pop_back();
      // Makes a corner coincide with a square of the piece, so the same cell has to be unoccupied
      // and yet may count as contact.
      if (chance(0.2)) s.corners.push_back(s.squares.front());
      break;
    case 2:
      s.corners = random_cells(int(uniform(0, 12)), -5, 8);
      break;
    case 3:
      break;
    default:
      s.corners = random_cells(int(uniform(0, 6)), -5, 8);
      // Each of these corners is far out in one coordinate and near zero in the other, so a test
      // that looks at one axis alone would take it for a cell on the board.
      for (int i = int(uniform(1, 4)); i > 0; --i) s.corners.push_back({huge(), int32_t(uniform(-2, 2))});
      for (int i = int(uniform(0, 2)); i > 0; --i) s.corners.push_back({int32_t(uniform(-2, 2)), huge()});
  }
  return s;
}

std::vector<PieceShapes> hostile_pieces() {
  std::vector<PieceShapes> pieces(uniform(1, 6));
  for (PieceShapes& piece : pieces) {
    // A piece may end up with no orientations, which gives it an empty id range in the middle of
    // the numbering.
    piece.resize(uniform(0, 4));
    for (size_t k = 0; k < piece.size(); ++k) {
      // The first orientation has nothing before it to copy, and uniform(0, k - 1) would have an
      // empty range for it.
      if (k == 0 || chance(0.7)) {
        piece[k] = hostile_shape();
        continue;
      }
      // A copy of an earlier orientation, perhaps shifted: the same tests, other ids.
      piece[k] = piece[uniform(0, k - 1)];
      // One offset serves squares and corners alike, so the copy keeps its shape and only its
      // anchor moves.
      const int32_t dx = int32_t(uniform(-2, 2)), dy = int32_t(uniform(-2, 2));
      for (auto* cells : {&piece[k].squares, &piece[k].corners})
        for (Cell& c : *cells)
          if (std::abs(c.x) < 1000 && std::abs(c.y) < 1000) c = {c.x + dx, c.y + dy};
    }
  }
  return pieces;
}

int32_t random_board_size() {
  // Sizes near 32 and 64 are favoured because that is where shifts and masks of a row reach their
  // limits. The index below relies on there being 15 entries.
  const int32_t sizes[] = {1, 2, 3, 4, 5, 7, 8, 13, 20, 31, 32, 33, 62, 63, 64};
  return chance(0.7) ? sizes[uniform(0, 14)] : int32_t(uniform(1, 64));
}

// ---- Checks.

void check_enumeration(const Geometry& g, int32_t n, const std::vector<PieceShapes>& pieces) {
  const std::vector<Action> ref = reference_actions(n, pieces);
  CHECK(g.num_actions() == ref.size(), "n=%d: %zu actions, expected %zu", n, g.num_actions(), ref.size());
  CHECK(g.num_pieces() == pieces.size(), "%zu pieces", g.num_pieces());
  // The loops below use reference ids on both sides, so they only make sense when the counts
  // agree.
  if (g.num_actions() != ref.size()) return;
  for (size_t id = 0; id < ref.size(); ++id) {
    // Each id is decoded and encoded again, so an error that cancels out in one direction still
    // shows against the reference.
    const Action a = g.action(id), r = ref[id];
    CHECK(a.piece == r.piece && a.orient == r.orient && a.x == r.x && a.y == r.y, "action %zu", id);
    CHECK(g.action_id(r.piece, r.orient, r.x, r.y) == int64_t(id), "action_id of %zu", id);
    CHECK(g.piece_begin(r.piece) <= id && id < g.piece_end(r.piece), "piece range of %zu", id);
  }
  // The table Python reads, here and from the numbering of the largest square coordinates alone.
  std::vector<std::vector<Cell>> ends(pieces.size());
  for (size_t p = 0; p < pieces.size(); ++p)
    for (const OrientationShape& shape : pieces[p]) {
      Cell end{kMin, kMin};
      // The two maxima are taken separately, so the result need not be a square of the shape. For
      // squares (2,0) and (0,1) it is (2,1).
      for (Cell c : shape.squares) end = {std::max(end.x, c.x), std::max(end.y, c.y)};
      ends[p].push_back(end);
    }
  // The numbering depends on these maxima alone, so a geometry made without squares or corners
  // must give the same ids.
  const auto numbered = Geometry::numbering(n, ends);
  CHECK(numbered && numbered->same_numbering(g) && numbered->num_actions() == ref.size(), "n=%d: numbering alone", n);
  if (!numbered || numbered->num_actions() != ref.size()) return;
  // Four values per action: piece, orientation, x, y, in id order.
  std::vector<int32_t> table(4 * ref.size()), again(4 * ref.size());
  g.write_table(table.data());
  numbered->write_table(again.data());
  for (size_t id = 0; id < ref.size(); ++id) {
    const int32_t* row = &table[4 * id];
    CHECK(row[0] == ref[id].piece && row[1] == ref[id].orient && row[2] == ref[id].x && row[3] == ref[id].y,
          "table row %zu", id);
  }
  CHECK(table == again, "n=%d: the table of the numbering alone", n);
  for (size_t p = 0; p < pieces.size(); ++p) {
    CHECK(g.num_orientations(p) == pieces[p].size(), "orientations of %zu", p);
    // Each piece starts where the one before it ends, so the ranges have neither gaps nor overlaps
    // even when a piece has no actions.
    CHECK(p == 0 ? g.piece_begin(p) == 0 : g.piece_begin(p) == g.piece_end(p - 1), "contiguous %zu", p);
    for (size_t k = 0; k < pieces[p].size(); ++k) {
      int64_t mx = kMin, my = kMin;
      for (Cell c : pieces[p][k].squares) mx = std::max<int64_t>(mx, c.x), my = std::max<int64_t>(my, c.y);
      const int64_t nx = n - mx, ny = n - my;
      // These points lie just outside the anchor range. With 19 y values, the anchor (0, 19) would
      // yield the id of (1, 0) if only the arithmetic were done, so the range has to be tested.
      // 2^40 becomes 0 when cut to 32 bits and would then pass as a valid x.
      for (auto [x, y] : {std::pair<int64_t, int64_t>{nx, 0}, {0, ny}, {-1, 0}, {0, -1}, {nx - 1, ny}, {1LL << 40, 0}})
        CHECK(g.action_id(int32_t(p), int32_t(k), x, y) == -1, "outside (%" PRId64 ", %" PRId64 ")", x, y);
    }
    CHECK(g.action_id(int32_t(p), int32_t(pieces[p].size()), 0, 0) == -1, "orientation beyond");
    CHECK(g.action_id(int32_t(p), -1, 0, 0) == -1, "negative orientation");
  }
  CHECK(g.action_id(int32_t(pieces.size()), 0, 0, 0) == -1 && g.action_id(-1, 0, 0, 0) == -1, "piece beyond");
}

// The scan widths to check answers at: every width this CPU runs on one-word
// rows; wide rows have one.
template <class P>
std::vector<int> scan_widths() {
  std::vector<int> widths = {1};
  if constexpr (std::is_same_v<P, Position>) {
    // Asking for a width also switches to it, so the current one is remembered and set again
    // before returning. Callers see no change.
    const int chosen = scan_lanes();
    for (int w : {4, 8})
      if (use_scan_lanes(w)) widths.push_back(w);
    use_scan_lanes(chosen);
  }
  return widths;
}

// The legal ids of a piece in the order list_piece_actions promises: without
// an opening cell, by (orientation, or the one it is a twin of; anchor row;
// the orientation before its twins, twins in order; anchor column); with one,
// by orientation.
std::vector<uint32_t> reference_order(const Geometry& g, size_t piece, const std::vector<uint8_t>& legal,
                                      bool opening) {
  const auto os = g.orientations(piece);
  std::vector<size_t> rep(os.size());
  for (size_t k = 0; k < os.size(); ++k) {
    // An orientation that no earlier one names as a twin represents itself. The twins field is a
    // bit set over the orientations of the same piece.
    rep[k] = k;
    for (size_t j = 0; j < k; ++j)
      if ((os[j].twins >> k) & 1) rep[k] = j;
  }
  std::vector<std::pair<std::array<int64_t, 4>, uint32_t>> keyed;
  for (size_t id = g.piece_begin(piece); id < g.piece_end(piece); ++id) {
    if (!legal[id]) continue;
    const Action a = g.action(id);
    const Orientation& o = os[size_t(a.orient)];
    // The representative gets 0 and a twin gets k + 1, so the representative sorts first within a
    // row and its twins follow by number.
    const int64_t k = a.orient, member = rep[size_t(k)] == size_t(k) ? 0 : k + 1;
    // If orientation 2 is a twin of 0, the keys for row 5 are {0, 5, 0, x} and {0, 5, 3, x}: all
    // of orientation 0 in that row, then all of orientation 2, then row 6. Adding min_y and min_x
    // puts shifted copies on a common row and column, where their raw anchors would differ.
    const std::array<int64_t, 4> key = opening ? std::array<int64_t, 4>{k, 0, 0, 0}
                                               : std::array<int64_t, 4>{int64_t(rep[size_t(k)]), a.y + o.min_y, member,
                                                                        a.x + o.min_x};
    keyed.push_back({key, uint32_t(id)});
  }
  // Equal keys fall back to the id, which the pair compares second. With an opening cell this is
  // what orders entries of the same orientation.
  std::sort(keyed.begin(), keyed.end());
  std::vector<uint32_t> ids;
  for (const auto& [key, id] : keyed) ids.push_back(id);
  return ids;
}

// Every answer of the kernel for this position, against the reference (the
// one-off functions only for one-word rows, the only kind they take), at
// every scan width; the legal actions listed in their promised order.
template <class P>
void check_position(const Geometry& g, const std::vector<PieceShapes>& pieces, const P& pos, bool started,
                    const Cell* start, const std::vector<Action>& actions) {
  constexpr bool kOneOff = std::is_same_v<P, Position>;
  const int32_t n = g.board_size();
  const size_t guard = 64, total = g.num_actions();
  // A value that is neither 0 nor 1 tells a byte that was written as 0 from one that was never
  // touched. The fill functions must write 1 for legal ids and leave the rest alone.
  constexpr uint8_t kUntouched = 0xA5;
  std::vector<uint8_t> from_query(total + 2 * guard), one_off(total + 2 * guard), legal(total);
  std::vector<uint32_t> listed;
  const std::vector<uint8_t> blank(total + 2 * guard, kUntouched);
  // The reference does not depend on the scan width, so it is computed once and used for every
  // width. The caller's actions must be reference_actions for the same board and pieces, since
  // they are indexed by id here.
  for (size_t id = 0; id < total; ++id) {
    const Action& a = actions[id];
    legal[id] = reference_legal(n, pieces[a.piece][a.orient], a.x, a.y, pos, started, start);
  }
  const int chosen = scan_lanes();
  for (int width : scan_widths<P>()) {
    // The width is set before the query is built, so construction and answers both run under it.
    use_scan_lanes(width);
    const BasicQuery<P> q(g, pos, started, start);
    for (size_t piece = 0; piece < pieces.size(); ++piece) {
      // At width 1 the whole mask is checked; at the others the piece's ids
      // and a guard either side.
      const size_t begin = g.piece_begin(piece), end = g.piece_end(piece);
      // Take a piece with ids 400 to 1159 at width 4. Bytes 400 to 1287 are reset, the ids land at
      // 464 to 1223 because of the leading guard, and 64 bytes remain on either side to catch
      // stray writes.
      const size_t lo = width == 1 ? 0 : begin, hi = width == 1 ? total : end;
      std::fill(from_query.begin() + ptrdiff_t(lo), from_query.begin() + ptrdiff_t(hi + 2 * guard), kUntouched);
      std::fill(one_off.begin() + ptrdiff_t(lo), one_off.begin() + ptrdiff_t(hi + 2 * guard), kUntouched);
      q.fill_piece_mask(piece, from_query.data() + guard);
      // Wide rows have no one-off functions, so the query fills the second buffer as well and the
      // checks below need no special case.
      if constexpr (kOneOff) fill_piece_mask(g, piece, pos, started, start, one_off.data() + guard);
      else q.fill_piece_mask(piece, one_off.data() + guard);
      bool any = false;
      for (size_t id = begin; id < end; ++id) {
        const Action& a = actions[id];
        any = any || legal[id];
        const uint8_t want = legal[id] ? 1 : kUntouched;
        CHECK(from_query[guard + id] == want, "n=%d width %d piece %zu id %zu (%d,%d,%d,%d) started=%d: mask %d, legal %d",
              n, width, piece, id, a.piece, a.orient, a.x, a.y, started, from_query[guard + id], legal[id]);
        CHECK(one_off[guard + id] == want, "one-off mask, id %zu", id);
        if (width == 1) {
          CHECK(q.is_legal(id) == bool(legal[id]), "Query::is_legal %zu", id);
          if constexpr (kOneOff) CHECK(is_legal(g, id, pos, started, start) == bool(legal[id]), "is_legal %zu", id);
        }
      }
      // Compares the stretch before the piece's ids and the stretch after them with the blank
      // pattern. At width 1 these reach to the ends of the buffer, so a write into any other
      // piece's ids is caught.
      auto untouched = [&](const std::vector<uint8_t>& m) {
        return std::memcmp(m.data() + lo, blank.data(), guard + begin - lo) == 0 &&
               std::memcmp(m.data() + guard + end, blank.data(), hi + guard - end) == 0;
      };
      CHECK(untouched(from_query) && untouched(one_off), "piece %zu: bytes written outside its ids", piece);
      CHECK(q.any_legal(piece) == any, "Query::any_legal piece %zu, width %d", piece, width);
      if constexpr (kOneOff) CHECK(any_legal(g, piece, pos, started, start) == any, "any_legal piece %zu", piece);
      // Listed into room for the piece's ids and a guard.
      listed.assign(end - begin + guard, 0xA5A5A5A5u);
      const size_t count = q.list_piece_actions(piece, listed.data());
      // The order by orientation applies only while an opening cell is in force; a started
      // player's start is ignored.
      const std::vector<uint32_t> want = reference_order(g, piece, legal, !started && start != nullptr);
      // The count is compared first, so the element comparison runs only when both lists have the
      // same length.
      CHECK(count == want.size() && std::equal(want.begin(), want.end(), listed.begin()),
            "n=%d width %d piece %zu started=%d: %zu listed, %zu legal, or out of order", n, width, piece, started, count,
            want.size());
      CHECK(std::all_of(listed.begin() + ptrdiff_t(count), listed.end(), [](uint32_t v) { return v == 0xA5A5A5A5u; }),
            "piece %zu width %d: written past the listed ids", piece, width);
      // first_legal must agree with the head of the list, not with the smallest legal id. The two
      // can differ because the list runs by rows while ids run by columns.
      CHECK(q.first_legal(piece) == (want.empty() ? -1 : int64_t(want[0])), "first_legal piece %zu, width %d", piece,
            width);
    }
    CHECK(!q.is_legal(total), "id beyond the space");
    // One past the last piece must answer as a piece without actions. The null output pointer is
    // acceptable only because nothing may be written.
    uint8_t sentinel = kUntouched;
    q.fill_piece_mask(pieces.size(), &sentinel);
    CHECK(sentinel == kUntouched && !q.any_legal(pieces.size()) && q.list_piece_actions(pieces.size(), nullptr) == 0 &&
              q.first_legal(pieces.size()) == -1,
          "piece beyond the set");
  }
  use_scan_lanes(chosen);
  if constexpr (kOneOff) CHECK(!is_legal(g, total, pos, started, start), "one-off id beyond the space");
}

// The position under every opening rule as well as for a started player.
template <class P>
void check_rules(const Geometry& g, const std::vector<PieceShapes>& pieces, const P& pos,
                 const std::vector<Action>& actions) {
  const int32_t n = g.board_size();
  check_position(g, pieces, pos, true, nullptr, actions);
  check_position(g, pieces, pos, false, nullptr, actions);
  // The first start is on the board and the second may lie a little outside it. No anchor matches
  // the third, since anchors are never negative, so it leaves no legal opening. The first needs n
  // to be at least 1.
  const Cell starts[] = {{int32_t(uniform(0, n - 1)), int32_t(uniform(0, n - 1))},
                         {int32_t(uniform(-4, n + 4)), int32_t(uniform(-4, n + 4))},
                         {kMax, kMin}};
  const Cell& s = starts[uniform(0, 2)];
  check_position(g, pieces, pos, false, &s, actions);
  check_position(g, pieces, pos, true, &s, actions);  // a started player has no opening rule
}

// ---- Tests.

void test_standard_enumeration() {
  const auto pieces = sample::standard_pieces();
  const std::pair<int32_t, size_t> sizes[] = {{20, 27452}, {14, 12464}, {10, 5712}, {7, 2349}, {5, 917}, {4, 444}};
  for (auto [n, count] : sizes) {
    auto g = Geometry::get(n, pieces);
    CHECK(g && g->num_actions() == count, "n=%d: %zu actions, expected %zu", n, g ? g->num_actions() : 0, count);
    if (g) check_enumeration(*g, n, pieces);
  }
  auto g = Geometry::get(20, pieces);
  CHECK(g->num_pieces() == 21 && g->bitboard_capable() && g->int32_safe(), "default geometry");
  struct Expected {
    size_t id;
    Action a;
  };
  // On a board of 20 the one-square piece takes ids 0 to 399, and id 20 is x = 1 because each x
  // spans 20 y values. Each orientation of the next piece has 380 anchors, hence its starts at
  // 400, 780 and 1160.
  const Expected cases[] = {{0, {0, 0, 0, 0}},     {1, {0, 0, 0, 1}},    {20, {0, 0, 1, 0}},
                            {399, {0, 0, 19, 19}}, {400, {1, 0, 0, 0}},  {419, {1, 0, 1, 0}},
                            {780, {1, 1, 0, 0}},   {1160, {1, 2, 0, 0}}, {27451, {20, 3, 17, 18}}};
  for (auto [id, e] : cases) {
    const Action a = g->action(id);
    CHECK(a.piece == e.piece && a.orient == e.orient && a.x == e.x && a.y == e.y, "action %zu", id);
  }
  CHECK(g->piece_begin(0) == 0 && g->piece_end(0) == 400, "I1 range");
  CHECK(g->piece_begin(20) == 26084 && g->piece_end(20) == 27452, "P5 range");
  auto small = Geometry::get(4, pieces);
  // A piece too long for the board keeps its place in the numbering as an empty range.
  CHECK(small->piece_begin(9) == small->piece_end(9) && small->piece_begin(9) == small->piece_end(8), "I5 on 4x4");
}

void test_board_sizes_without_bitboards() {
  const auto pieces = sample::standard_pieces();
  // 65 and 100 are too wide for one-word rows but fit two-word rows; the other sizes fit neither.
  for (int32_t n : {0, -3, 65, 100, 129, 200}) {
    auto g = Geometry::get(n, pieces);
    CHECK(g && !g->bitboard_capable() && g->wide_capable() == (n == 65 || n == 100), "n=%d", n);
    check_enumeration(*g, n, pieces);
    Position pos{};
    // The mask has room for a single byte, so this works only if the kernel writes nothing on a
    // board it has no rows for.
    uint8_t byte = 7;
    for (size_t piece = 0; piece < pieces.size(); ++piece) {
      fill_piece_mask(*g, piece, pos, false, nullptr, &byte);
      CHECK(!any_legal(*g, piece, pos, false, nullptr), "n=%d answers", n);
    }
    CHECK(byte == 7 && (g->num_actions() == 0 || !is_legal(*g, 0, pos, false, nullptr)), "n=%d writes", n);
    // Wide queries do answer on these boards, so the silence expected below would not hold.
    if (g->wide_capable()) continue;
    const WidePosition wide{};
    const WideQuery q(*g, wide, false, nullptr);
    for (size_t piece = 0; piece < pieces.size(); ++piece) {
      q.fill_piece_mask(piece, &byte);
      CHECK(!q.any_legal(piece), "n=%d wide answers", n);
    }
    CHECK(byte == 7 && (g->num_actions() == 0 || !q.is_legal(0)), "n=%d wide writes", n);
  }
  // Squares far below zero reach a board of no size at all.
  const std::vector<PieceShapes> far = {{{{{-10, -10}, {-9, -10}}, {}}}};
  auto g = Geometry::get(-5, far);
  CHECK(g && g->num_actions() == 4 * 5 && !g->bitboard_capable(), "negative board");
  if (g) check_enumeration(*g, -5, far);
}

void test_rejected_sources() {
  CHECK(!Geometry::get(20, {{{{}, {{1, 1}}}}}), "an orientation without squares");
  // The last anchor would be 2^31 + 19. With kMin + 20 on the next line it is 2^31 - 1, exactly
  // the 32-bit maximum.
  CHECK(!Geometry::get(20, {{{{{kMin, 0}}, {}}}}), "a position beyond 32 bits");
  CHECK(Geometry::get(20, {{{{{kMin + 20, 0}}, {}}}}), "the largest position that fits");
  // Each orientation has 2^31 by 2^31 = 2^62 anchors, and two of them make 2^63, one more than an
  // int64_t holds. A single one, as below, is accepted.
  CHECK(!Geometry::get(kMax, {{{{{-1, -1}}, {}}, {{{-1, -1}}, {}}}}), "more actions than an int64_t");
  auto g = Geometry::get(kMax, {{{{{-1, -1}}, {}}}});
  CHECK(g && g->num_actions() == size_t{1} << 62 && !g->bitboard_capable(), "2^62 actions");
  CHECK(Geometry::get(20, {{}, {}})->num_actions() == 0, "pieces without orientations");
  CHECK(Geometry::get(20, {})->num_pieces() == 0, "no pieces");
}

void test_int32_safety() {
  // The last anchor is 19, so this corner reaches exactly kMax, and one column further it
  // overflows.
  CHECK(Geometry::get(20, {{{{{0, 0}}, {{kMax - 19, 0}}}}})->int32_safe(), "corner that just fits");
  CHECK(!Geometry::get(20, {{{{{0, 0}}, {{kMax - 18, 0}}}}})->int32_safe(), "corner beyond");
  // The first piece overflows at kMax plus an anchor; the second does not, as kMin plus an anchor
  // from 0 to 19 stays in range. One unsafe piece is enough to mark the whole geometry.
  CHECK(!Geometry::get(20, {{{{{0, 0}}, {{0, kMax}}}}, {{{{0, 0}}, {{0, kMin}}}}})->int32_safe(), "one unsafe piece");
  // The square at kMax leaves no anchors, so the far corner is never added to one.
  CHECK(Geometry::get(20, {{{{{0, 0}, {kMax, 0}}, {{kMax, kMax}}}}})->int32_safe(), "an orientation without positions");
}

void test_cache() {
  const auto pieces = sample::standard_pieces();
  auto a = Geometry::get(20, pieces), b = Geometry::get(20, pieces);
  CHECK(a == b, "one geometry per source");
  CHECK(Geometry::get(14, pieces) != a, "board size is part of the key");
  auto edited = pieces;
  edited[5][2].corners.push_back({9, 9});
  auto c = Geometry::get(20, edited);
  CHECK(c != a && !c->same_source(20, pieces) && c->same_source(20, edited), "shapes are part of the key");
  // c must be the only owner for this to work: after the reset, a surviving object would mean that
  // the cache holds a strong reference.
  std::weak_ptr<const Geometry> weak = c;
  c.reset();
  CHECK(weak.expired(), "the cache does not keep geometries alive");
  CHECK(Geometry::get(20, edited)->same_source(20, edited), "rebuilt after expiry");
  CHECK(Geometry::compile(20, pieces) != a, "compile bypasses the cache");
  // Each result is dropped at once, so every round leaves an expired entry behind while the
  // geometry held by a must survive.
  for (int i = 0; i < 300; ++i) Geometry::get(20, {{{{{0, 0}}, {{i, i}}}}});  // expired entries are swept
  CHECK(Geometry::get(20, pieces) == a, "still cached");
}

void test_examples() {
  const auto pieces = sample::standard_pieces();
  auto g = Geometry::get(20, pieces);
  sample::Game game(g, pieces, 4);
  const size_t expected[4] = {81, 9, 9, 1};
  for (int p = 0; p < 4; ++p)
    CHECK(game.legal_actions(p).size() == expected[p], "opening of player %d: %zu", p, game.legal_actions(p).size());
  game.play(0, size_t(g->action_id(0, 0, 0, 0)));
  const Position pos = game.position(0);
  // With one own cell at (0,0), these three cases are a diagonal touch, a shared edge, and no
  // touch at all.
  CHECK(is_legal(*g, g->action_id(1, 0, 1, 1), pos, true, nullptr), "I2 on (1,1),(1,2)");
  CHECK(!is_legal(*g, g->action_id(1, 1, 1, 0), pos, true, nullptr), "I2 on (1,0),(2,0)");
  CHECK(!is_legal(*g, g->action_id(1, 0, 2, 2), pos, true, nullptr), "I2 on (2,2),(2,3)");
  for (size_t id : game.legal_actions(0)) {
    const Action a = g->action(id);
    bool covers = false;
    // The only diagonal neighbour of (0,0) on the board is (1,1), so every later placement has to
    // cover it.
    for (Cell c : pieces[a.piece][a.orient].squares) covers = covers || (a.x + c.x == 1 && a.y + c.y == 1);
    CHECK(a.piece != 0 && covers, "after I1 at (0,0): action %zu", id);
  }
}

void test_random_play() {
  const auto pieces = sample::standard_pieces();
  int positions = 0;
  for (int32_t n : {20, 14, 10, 7, 5, 4, 1, 2, 3, 33, 64}) {
    auto g = Geometry::get(n, pieces);
    const std::vector<Action> actions = reference_actions(n, pieces);
    for (int game_no = 0; game_no < (n == 20 ? 4 : n > 20 ? 1 : 2); ++game_no) {
      sample::Game game(g, pieces, 4);
      // The moves have their own generator, seeded from the board size and game number (20003 for
      // the fourth game on 20), so the course of a game does not depend on draws made elsewhere.
      std::mt19937_64 play(uint64_t(n) * 1000 + game_no);
      for (int ply = 0; game.step(play); ++ply) {
        if (ply % 6 != 0) continue;
        // The player is drawn at random and need not be the one to move.
        const int p = int(uniform(0, 3));
        Position pos = game.position(p);
        add_noise(pos, n);
        check_position(*g, pieces, pos, true, nullptr, actions);
        const Cell s = game.start(p);
        check_position(*g, pieces, pos, false, &s, actions);
        // The rows are altered only after the checks on the position as played, so both states are
        // covered.
        for (int y = 0; y < n; ++y) pos.contact[y] ^= random_row(0.05);  // a stale cache
        check_position(*g, pieces, pos, true, nullptr, actions);
        ++positions;
      }
    }
  }
  std::printf("  random play: %d positions\n", positions);
}

void test_random_positions() {
  const auto pieces = sample::standard_pieces();
  for (int i = 0; i < 200; ++i) {
    const int32_t n = random_board_size();
    auto g = Geometry::get(n, pieces);
    check_rules(*g, pieces, random_position(n), reference_actions(n, pieces));
  }
}

// `count` hostile sources on boards of board_size() columns, each checked
// on `rounds` random positions of kind P; returns how many compiled.
template <class P, class Size>
int check_hostile_sources(int count, Size board_size, int rounds) {
  int sources = 0;
  for (int i = 0; i < count; ++i) {
    const int32_t n = board_size();
    const auto pieces = hostile_pieces();
    auto g = Geometry::get(n, pieces);
    // A refusal counts as a failure, because hostile_pieces gives each orientation a square and
    // stays far below the limit on actions.
    CHECK(g != nullptr, "hostile source %d, n=%d", i, n);
    if (!g) continue;
    ++sources;
    check_enumeration(*g, n, pieces);
    const std::vector<Action> actions = reference_actions(n, pieces);
    for (int j = 0; j < rounds; ++j) check_rules(*g, pieces, random_position<P>(n), actions);
  }
  return sources;
}

void test_hostile_shapes() {
  const int sources = check_hostile_sources<Position>(2000, random_board_size, 2);
  std::printf("  hostile shapes: %d sources\n", sources);
}

// Every board size of one-word rows on sparse positions, where legal anchors
// reach the last rows and columns: the rows a wide scan takes past the last
// anchor row, boards that are no multiple of its width, orientations larger
// than the board; the standard pieces and, for corners other than the
// diagonal cells, a hostile source.
void test_scan_widths() {
  const auto standard = sample::standard_pieces();
  for (int32_t n = 1; n <= kMaxBoard; ++n) {
    Position p{};
    for (int y = 0; y < n; ++y) {
      // The mask keeps play on the board, and add_noise then fills the remaining bits.
      p.occupied[y] = random_row(0.12) & low_bits(n);
      p.own[y] = p.occupied[y] & random_row(0.6);
      p.contact[y] = p.own[y] ^ random_row(0.02);
    }
    add_noise(p, n);
    // Above 24 the multiples of 5 up to 60 leave the remainders 1, 6, 3, 0, 5, 2, 7 and 4 when
    // divided by 8.
    if (n <= 24 || n % 5 == 0 || n == kMaxBoard)  // of the larger boards, one of each residue mod 8
      check_rules(*Geometry::get(n, standard), standard, p, reference_actions(n, standard));
    const auto hostile = hostile_pieces();
    check_rules(*Geometry::get(n, hostile), hostile, p, reference_actions(n, hostile));
  }
  std::printf("  widths checked:");
  for (int w : scan_widths<Position>()) std::printf(" %d", w);
  std::printf(" (in use: %d)\n", scan_lanes());
}

// Two-word rows against their bits one by one: every shift either way, the
// spans, and the order pop_lsb gives.
void test_wide_rows() {
  auto bit = [](const Row2& r, int i) { return int((r.word[i / 64] >> (i % 64)) & 1); };
  for (int t = 0; t < 200; ++t) {
    const Row2 r = random_row<Row2>(uniform(0, 10) / 10.0);
    // Distances 0 and 64 matter most: moving bits between the words with a shift of 64 would be
    // undefined, so they need care of their own.
    for (int d = 0; d < 128; ++d) {
      const Row2 right = r >> d, left = r << d;
      bool same = shift_by(r, d) == right && shift_by(r, -d) == left;
      // Bits pushed past either end are lost and zeros come in, with nothing wrapping round.
      for (int i = 0; i < 128; ++i)
        same = same && bit(right, i) == (i + d < 128 ? bit(r, i + d) : 0) && bit(left, i) == (i >= d ? bit(r, i - d) : 0);
      CHECK(same, "shifts by %d", d);
    }
    Row2 left = r;
    int previous = -1, count = 0;
    bool ordered = true;
    while (left) {
      // pop_lsb also clears the bit it returns, which is what ends the loop. Rising indices
      // together with a matching count show that no bit is skipped or repeated.
      const int i = pop_lsb(left);
      ordered = ordered && i > previous && bit(r, i) && has_bit(r, i);
      previous = i, ++count;
    }
    int expected = 0;
    for (int i = 0; i < 128; ++i) expected += bit(r, i);
    CHECK(ordered && count == expected && !has_bit(r, -1) && !has_bit(r, 128), "pop_lsb");
  }
  // Both ends of a span belong to it. The steps of 7 and 5 give spans within either word and
  // across the boundary at 64.
  for (int lo = 0; lo < 128; lo += 7)
    for (int hi = lo; hi < 128; hi += 5) {
      const Row2 span = row_span<Row2>(lo, hi);
      bool exact = true;
      for (int i = 0; i < 128; ++i) exact = exact && bit(span, i) == (i >= lo && i <= hi);
      CHECK(exact, "span %d..%d", lo, hi);
    }
  CHECK(!row_low_bits<Row2>(0) && row_low_bits<Row2>(128) == ~Row2{} && row_low_bits<Row2>(64).word[1] == 0, "low bits");
}

// Boards of 65 to 128 columns on two-word rows, against the reference: the
// word boundary and the largest board, with the standard pieces and hostile shapes.
void test_wide_positions() {
  // 65 uses a single column of the second word, and 128 fills it.
  const int32_t sizes[] = {65, 66, 96, 127, 128};
  const auto pieces = sample::standard_pieces();
  for (int32_t n : sizes) {
    auto g = Geometry::get(n, pieces);
    CHECK(g && g->wide_capable() && !g->bitboard_capable(), "n=%d", n);
    if (!g) continue;
    const std::vector<Action> actions = reference_actions(n, pieces);
    check_rules(*g, pieces, random_position<WidePosition>(n), actions);
  }
  auto wide_size = [&] { return chance(0.5) ? sizes[uniform(0, 4)] : int32_t(uniform(65, 128)); };
  const int sources = check_hostile_sources<WidePosition>(120, wide_size, 1);
  std::printf("  wide hostile shapes: %d sources\n", sources);
}

// Spaces too large to enumerate: the legal positions sit at the far end of x.
void test_huge_space() {
  const int32_t n = 20;
  const std::vector<PieceShapes> pieces = {
      {{{{kMin + 20, -3}, {kMin + 21, -3}}, {{kMin + 19, -4}, {kMin + 22, -2}, {kMin + 19, -2}, {5, 0}}}}};
  auto g = Geometry::get(n, pieces);
  // The largest square x is kMin + 21, so there are 20 - (kMin + 21) = 2^31 - 1 values of x, and
  // 20 + 3 = 23 values of y.
  const int64_t nx = (int64_t{1} << 31) - 1;
  CHECK(g && g->num_actions() == size_t(nx) * 23, "huge space: %zu", g ? g->num_actions() : 0);
  if (!g) return;
  CHECK(g->int32_safe() == false, "positions near 2^31 overflow a corner");
  for (int t = 0; t < 200; ++t) {
    const Position pos = random_position(n);
    const bool started = chance(0.5);
    bool any = false;
    // The left square is on the board only from x = 2^31 - 20 on, and this window starts at 2^31 -
    // 26. It therefore holds every legal position, and any stands for the whole space of about 49
    // billion ids.
    for (int64_t x = nx - 25; x < nx; ++x)
      for (int64_t y = 0; y < 23; ++y) {
        const int64_t id = g->action_id(0, 0, x, y);
        const Action a = g->action(size_t(id));
        CHECK(a.x == x && a.y == y, "action of %" PRId64, id);
        const bool legal = reference_legal(n, pieces[0][0], x, y, pos, started, nullptr);
        any = any || legal;
        CHECK(is_legal(*g, size_t(id), pos, started, nullptr) == legal, "huge is_legal (%" PRId64 ", %" PRId64 ")", x, y);
        CHECK(Query(*g, pos, started, nullptr).is_legal(size_t(id)) == legal, "huge Query::is_legal");
      }
    CHECK(any_legal(*g, 0, pos, started, nullptr) == any, "huge any_legal");
  }
}

// Digests against the standard library's of messages that end in every part of a block.
void test_digests() {
  struct Case {
    std::string message;
    const char* md5;
    const char* sha1;
    const char* sha256;
  };
  // Padding adds at least one byte and an eight-byte length to blocks of 64. So 55 bytes just fill
  // one block, the 56 of the third message spill into a second, and 64 leave a block of padding
  // alone.
  const Case cases[] = {
      {"",
       "d41d8cd98f00b204e9800998ecf8427e",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "900150983cd24fb0d6963f7d28e17f72",
       "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "8215ef0796a20bcaaae116d3876c664a",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'x'),
       "04364420e25c512fd958a70738aa8f72",
       "cef734ba81a024479e09eb5a75b6ddae62e6abf1",
       "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(64, 'y'),
       "b0c4864f4e28d2d76929c38d87db7ed5",
       "b6376ceaac8c20081a513ca7e5b6973ff853c149",
       "ffbf30ab94107b2c14d75cfb455ec94f200400ddc5ce304e0c21894090db055f"},
      {std::string(1000, 'z'),
       "93f8e2ed34e2c6727cf1ee6f138267e9",
       "3bbf093cf7107deb323bced4c13c347cc87e482a",
       "950f88b09cf1d5e2cdbc5660c77dce3962265c548797950095629a0ea2daea46"},
  };
  // Two lower-case digits per byte, high half first, to match the form of the constants.
  auto hex = [](const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t b : bytes) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
    return out;
  };
  for (const Case& c : cases) {
    CHECK(hex(digest(Digest::Md5, c.message)) == c.md5, "md5 of %zu bytes", c.message.size());
    CHECK(hex(digest(Digest::Sha1, c.message)) == c.sha1, "sha1 of %zu bytes", c.message.size());
    CHECK(hex(digest(Digest::Sha256, c.message)) == c.sha256, "sha256 of %zu bytes", c.message.size());
    // The prefix is the first seven hex digits read as a number, 28 bits in all: ba7816b for
    // "abc".
    CHECK(digest_prefix(Digest::Sha256, c.message, 7) == uint32_t(std::strtoul(std::string(c.sha256, 7).c_str(), nullptr, 16)),
          "prefix of %zu bytes", c.message.size());
  }
}

}  // namespace

int main() {
  // Reordering or adding tests changes the random material of those that follow, because they draw
  // from the same generator.
  const std::pair<const char*, void (*)()> tests[] = {
      {"standard enumeration", test_standard_enumeration},
      {"board sizes without bitboards", test_board_sizes_without_bitboards},
      {"rejected sources", test_rejected_sources},
      {"int32 safety", test_int32_safety},
      {"cache", test_cache},
      {"examples", test_examples},
      {"random play", test_random_play},
      {"random positions", test_random_positions},
      {"hostile shapes", test_hostile_shapes},
      {"scan widths", test_scan_widths},
      {"huge space", test_huge_space},
      {"wide rows", test_wide_rows},
      {"wide positions", test_wide_positions},
      {"digests", test_digests},
  };
  return testing::run(tests);
}
