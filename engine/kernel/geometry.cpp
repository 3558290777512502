#include "kernel/geometry.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "kernel/cells.h"

namespace cx::kernel {

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

using Point = std::pair<int64_t, int64_t>;  // (dy, dx), so that points sort row by row

// The distinct cells less (ox, oy), sorted row by row.
std::vector<Point> relative(const std::vector<Cell>& cells, int64_t ox, int64_t oy) {
  std::vector<Point> out;
  out.reserve(cells.size());
  for (Cell c : cells) out.emplace_back(c.y - oy, c.x - ox);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The distinct cells diagonal to some point, sorted row by row.
std::vector<Point> diagonal_neighbours(const std::vector<Point>& points) {
  std::vector<Point> out;
  out.reserve(points.size() * 4);
  for (auto [dy, dx] : points)
    for (Step d : kDiagonalSteps) out.emplace_back(dy + d.dy, dx + d.dx);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::shared_ptr<const Geometry> Geometry::compile(int32_t board_size, const std::vector<PieceShapes>& pieces) {
  if (pieces.size() > static_cast<size_t>(kInt32Max)) return nullptr;
  // Not make_shared: an expired cache entry must not keep the tables' memory alive.
  std::shared_ptr<Geometry> g(new Geometry());
  g->board_size_ = board_size;
  g->piece_orientations_.push_back(0);
  g->piece_first_.push_back(0);
  for (size_t p = 0; p < pieces.size(); ++p) {
    if (pieces[p].size() > static_cast<size_t>(kInt32Max)) return nullptr;
    for (size_t k = 0; k < pieces[p].size(); ++k)
      if (!g->add_orientation(static_cast<int32_t>(p), static_cast<int32_t>(k), pieces[p][k])) return nullptr;
    g->close_piece();
    g->find_twins(p);
  }
  g->source_ = pieces;
  return g;
}

std::shared_ptr<const Geometry> Geometry::numbering(int32_t board_size, const std::vector<std::vector<Cell>>& ends) {
  if (ends.size() > static_cast<size_t>(kInt32Max)) return nullptr;
  std::shared_ptr<Geometry> g(new Geometry());
  g->board_size_ = board_size;
  g->numbering_only_ = true;
  g->int32_safe_ = false;  // no squares to tell
  g->piece_orientations_.push_back(0);
  g->piece_first_.push_back(0);
  for (size_t p = 0; p < ends.size(); ++p) {
    if (ends[p].size() > static_cast<size_t>(kInt32Max)) return nullptr;
    for (size_t k = 0; k < ends[p].size(); ++k) {
      Orientation o;
      if (!g->number_orientation(static_cast<int32_t>(p), static_cast<int32_t>(k), ends[p][k].x, ends[p][k].y, &o))
        return nullptr;
      g->orientations_.push_back(o);
    }
    g->close_piece();
  }
  return g;
}

bool Geometry::same_numbering(const Geometry& other) const {
  if (this == &other) return true;
  if (piece_orientations_ != other.piece_orientations_ || piece_first_ != other.piece_first_) return false;
  return std::equal(orientations_.begin(), orientations_.end(), other.orientations_.begin(), other.orientations_.end(),
                    [](const Orientation& a, const Orientation& b) {
                      return a.base == b.base && a.nx == b.nx && a.ny == b.ny;
                    });
}

int64_t Geometry::next_id() const { return orientations_.empty() ? 0 : orientations_.back().end(); }

void Geometry::close_piece() {
  piece_orientations_.push_back(static_cast<uint32_t>(orientations_.size()));
  piece_first_.push_back(next_id());
}

// The next orientation's place in the numbering, from its largest square
// coordinates; no offsets, no anchor ranges (nothing placeable) yet.
bool Geometry::number_orientation(int32_t piece, int32_t orient, int32_t max_x, int32_t max_y, Orientation* out) const {
  if (orientations_.size() >= std::numeric_limits<uint32_t>::max()) return false;
  Orientation o{};
  static_cast<Block&>(o) = next_block(next_id(), board_size_, max_x, max_y);
  if (fit(o, kInt64Max) != BlockFit::Fits) return false;  // ids are counted in an int64_t
  o.piece = piece;
  o.orient = orient;
  o.u_hi = o.v_hi = -1;
  o.squares_begin = o.squares_end = o.corners_begin = o.corners_end = static_cast<uint32_t>(offsets_.size());
  *out = o;
  return true;
}

bool Geometry::add_orientation(int32_t piece, int32_t orient, const OrientationShape& shape) {
  if (shape.squares.empty()) return false;
  Extent e{kInt64Max, kInt64Max, -kInt64Max, -kInt64Max};
  for (Cell c : shape.squares) {
    e.min_x = std::min<int64_t>(e.min_x, c.x);
    e.min_y = std::min<int64_t>(e.min_y, c.y);
    e.max_x = std::max<int64_t>(e.max_x, c.x);
    e.max_y = std::max<int64_t>(e.max_y, c.y);
  }
  Orientation o;
  // Squares are Cells: the extent is within 32 bits.
  if (!number_orientation(piece, orient, static_cast<int32_t>(e.max_x), static_cast<int32_t>(e.max_y), &o)) return false;
  o.min_x = e.min_x;
  o.min_y = e.min_y;
  if (o.nx > 0) {
    auto fits = [&](Cell c) { return c.x + (o.nx - 1) <= kInt32Max && c.y + (o.ny - 1) <= kInt32Max; };
    int32_safe_ = int32_safe_ && std::all_of(shape.squares.begin(), shape.squares.end(), fits) &&
                  std::all_of(shape.corners.begin(), shape.corners.end(), fits);
    if ((bitboard_capable() || wide_capable()) && !compile_offsets(o, shape, e)) return false;
  }
  orientations_.push_back(o);
  return true;
}

// The anchor ranges and offsets of an orientation with positions, on a board of rows.
bool Geometry::compile_offsets(Orientation& o, const OrientationShape& shape, const Extent& e) {
  const int64_t n = board_size_;
  const int64_t u_lo = std::max<int64_t>(0, e.min_x), u_hi = n - 1 - (e.max_x - e.min_x);
  const int64_t v_lo = std::max<int64_t>(0, e.min_y), v_hi = n - 1 - (e.max_y - e.min_y);
  if (u_lo > u_hi || v_lo > v_hi) return true;  // no position puts every square on the board
  // Now 0 <= u_lo <= u_hi < n, and every square lies within n of the anchor.
  o.u_lo = static_cast<int32_t>(u_lo);
  o.u_hi = static_cast<int32_t>(u_hi);
  o.v_lo = static_cast<int32_t>(v_lo);
  o.v_hi = static_cast<int32_t>(v_hi);
  const bool one_word = bitboard_capable();
  if (one_word) o.u_span = bit_span(o.u_lo, o.u_hi);

  const std::vector<Point> squares = relative(shape.squares, e.min_x, e.min_y);
  const std::vector<Point> corners = relative(shape.corners, e.min_x, e.min_y);
  if (offsets_.size() + squares.size() + corners.size() >= std::numeric_limits<uint32_t>::max()) return false;
  o.diagonal_corners = diagonal_neighbours(squares) == corners;
  for (auto [dy, dx] : squares) {
    offsets_.push_back({static_cast<int32_t>(dx), static_cast<int32_t>(dy)});
    if (one_word) o.square_rows |= Row{1} << dy;
  }
  o.squares_end = o.corners_begin = static_cast<uint32_t>(offsets_.size());
  // A corner farther than n - 1 from the anchor in either direction never lands on the board.
  for (auto [dy, dx] : corners)
    if (dx > -n && dx < n && dy > -n && dy < n)
      offsets_.push_back({static_cast<int32_t>(dx), static_cast<int32_t>(dy)});
  o.corners_end = static_cast<uint32_t>(offsets_.size());
  return true;
}

// Same squares, corners and anchor ranges: the same legal anchors in every position.
bool Geometry::same_tests(const Orientation& a, const Orientation& b) const {
  auto same = [](std::span<const Offset> x, std::span<const Offset> y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [](Offset p, Offset q) { return p.dx == q.dx && p.dy == q.dy; });
  };
  return a.placeable() && b.placeable() && a.u_lo == b.u_lo && a.u_hi == b.u_hi && a.v_lo == b.v_lo &&
         a.v_hi == b.v_hi && a.diagonal_corners == b.diagonal_corners && same(squares(a), squares(b)) &&
         same(corners(a), corners(b));
}

// Links each orientation to the later ones of its piece with the same tests, so that a scan
// of the first serves them all (a square piece, for one, has four).
void Geometry::find_twins(size_t piece) {
  const size_t first = piece_orientations_[piece], count = num_orientations(piece);
  for (size_t k = 1; k < std::min<size_t>(count, 64); ++k)
    for (size_t j = 0; j < k; ++j) {
      Orientation& lead = orientations_[first + j];
      if (!lead.twin && same_tests(lead, orientations_[first + k])) {
        lead.twins |= Row{1} << k;
        orientations_[first + k].twin = true;
        break;
      }
    }
}

const Orientation& Geometry::orientation_of(size_t id) const {
  auto after = std::upper_bound(orientations_.begin(), orientations_.end(), static_cast<int64_t>(id),
                                [](int64_t v, const Orientation& o) { return v < o.base; });
  return *(after - 1);  // the last orientation starting at or before id, which is the one holding it
}

Action Geometry::action(size_t id) const {
  const Orientation& o = orientation_of(id);
  const Placement p = o.placement(static_cast<int64_t>(id));
  return {o.piece, o.orient, static_cast<int32_t>(p.x), static_cast<int32_t>(p.y)};
}

void Geometry::write_table(int32_t* rows) const {
  visit_actions([rows](int64_t id, const Orientation& o, int64_t x, int64_t y) {
    int32_t* row = rows + 4 * id;
    row[0] = o.piece, row[1] = o.orient, row[2] = static_cast<int32_t>(x), row[3] = static_cast<int32_t>(y);
    return true;
  });
}

int64_t Geometry::action_id(int32_t piece, int32_t orient, int64_t x, int64_t y) const {
  if (piece < 0 || static_cast<size_t>(piece) >= num_pieces()) return -1;
  if (orient < 0 || static_cast<size_t>(orient) >= num_orientations(piece)) return -1;
  const Orientation& o = orientations(piece)[orient];
  return o.holds(x, y) ? o.id(x, y) : -1;
}

bool Geometry::same_source(int32_t board_size, const std::vector<PieceShapes>& pieces) const {
  return !numbering_only_ && board_size == board_size_ && pieces == source_;
}

namespace {

uint64_t source_hash(int32_t board_size, const std::vector<PieceShapes>& pieces) {
  uint64_t h = 0x9e3779b97f4a7c15ull;
  auto mix = [&h](uint64_t v) { h = (h ^ v) * 0xff51afd7ed558ccdull, h ^= h >> 32; };
  auto mix_cells = [&mix](const std::vector<Cell>& cells) {
    mix(cells.size());
    for (Cell c : cells) mix(uint64_t{static_cast<uint32_t>(c.x)} << 32 | static_cast<uint32_t>(c.y));
  };
  mix(static_cast<uint32_t>(board_size));
  for (const PieceShapes& piece : pieces) {
    mix(piece.size());
    for (const OrientationShape& shape : piece) mix_cells(shape.squares), mix_cells(shape.corners);
  }
  return h;
}

// The live geometries by source hash. Never destroyed: games may outlive static destruction.
struct Cache {
  std::mutex mutex;
  std::unordered_multimap<uint64_t, std::weak_ptr<const Geometry>> entries;
  size_t sweep_at = 64;
};

Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

}  // namespace

std::shared_ptr<const Geometry> Geometry::get(int32_t board_size, const std::vector<PieceShapes>& pieces) {
  const uint64_t key = source_hash(board_size, pieces);
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  auto [first, last] = c.entries.equal_range(key);
  for (auto it = first; it != last; ++it)
    if (auto g = it->second.lock(); g && g->same_source(board_size, pieces)) return g;
  std::shared_ptr<const Geometry> g = compile(board_size, pieces);
  if (!g) return g;
  if (c.entries.size() >= c.sweep_at) {
    std::erase_if(c.entries, [](const auto& entry) { return entry.second.expired(); });
    c.sweep_at = std::max<size_t>(64, 2 * c.entries.size());
  }
  c.entries.emplace(key, g);
  return g;
}

}  // namespace cx::kernel
