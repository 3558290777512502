// Shapes of the standard piece set and seeded random games, for the kernel's
// own test and benchmark (not part of the extension).
#pragma once
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "kernel/game_config.h"
#include "kernel/geometry.h"
#include "kernel/legality.h"

namespace cx::kernel::sample {

// The orientations of a shape: rotations by quarter turns 0..3 (+x onto +y),
// each shifted so that its smallest x and y are 0, skipping a rotation whose
// square sequence repeats an earlier one; corners are every diagonal cell.
inline PieceShapes orientations_of(const std::vector<Cell>& shape) {
  PieceShapes result;
  std::set<std::vector<std::pair<int32_t, int32_t>>> seen;
  for (int r = 0; r < 4; ++r) {
    std::vector<Cell> turned;
    for (Cell c : shape) {
      const Cell images[4] = {{c.x, c.y}, {-c.y, c.x}, {-c.x, -c.y}, {c.y, -c.x}};
      turned.push_back(images[r]);
    }
    int32_t min_x = turned[0].x, min_y = turned[0].y;
    for (Cell c : turned) min_x = std::min(min_x, c.x), min_y = std::min(min_y, c.y);
    std::vector<std::pair<int32_t, int32_t>> key;
    for (Cell& c : turned) c = {c.x - min_x, c.y - min_y}, key.emplace_back(c.x, c.y);
    if (!seen.insert(key).second) continue;
    std::set<std::pair<int32_t, int32_t>> corners;
    for (Cell c : turned)
      for (auto [dx, dy] : {std::pair{-1, -1}, {1, -1}, {-1, 1}, {1, 1}}) corners.emplace(c.x + dx, c.y + dy);
    OrientationShape o{turned, {}};
    for (auto [x, y] : corners) o.corners.push_back({x, y});
    result.push_back(std::move(o));
  }
  return result;
}

// The 21 standard pieces, in catalogue order, with their orientations.
inline std::vector<PieceShapes> standard_pieces() {
  const std::vector<std::vector<Cell>> shapes = {
      {{0, 0}},
      {{0, 0}, {0, 1}},
      {{0, 0}, {0, 1}, {0, 2}},
      {{0, 0}, {1, 0}, {0, 1}},
      {{0, 0}, {0, 1}, {0, 2}, {0, 3}},
      {{0, 0}, {0, 1}, {0, 2}, {1, 0}},
      {{0, 0}, {1, 0}, {2, 0}, {1, 1}},
      {{0, 0}, {1, 0}, {1, 1}, {2, 1}},
      {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
      {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}},
      {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}},
      {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 1}},
      {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {3, 1}},
      {{0, 0}, {1, 0}, {2, 0}, {1, 1}, {1, 2}},
      {{0, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}},
      {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {2, 0}},
      {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}},
      {{0, 0}, {1, 0}, {1, 1}, {1, 2}, {2, 2}},
      {{0, 0}, {1, 0}, {1, 1}, {2, 1}, {1, 2}},
      {{0, 0}, {1, 0}, {2, 0}, {1, 1}, {1, -1}},
      {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}},
  };
  std::vector<PieceShapes> pieces;
  for (const auto& s : shapes) pieces.push_back(orientations_of(s));
  return pieces;
}

// A game played by the rules with the corner rule on: players open at the
// corners (0, 0), (0, n-1), (n-1, 0), (n-1, n-1) in that order.
struct Game {
  Game(std::shared_ptr<const Geometry> g, std::vector<PieceShapes> s, int num_players)
      : geometry(std::move(g)),
        shapes(std::move(s)),
        n(geometry->board_size()),
        players(num_players),
        grid(size_t(n) * n, 0),
        available(num_players, std::vector<char>(shapes.size(), 1)),
        started(num_players, false),
        stuck(num_players, false) {}

  std::shared_ptr<const Geometry> geometry;
  std::vector<PieceShapes> shapes;
  int32_t n;
  int players;
  std::vector<int8_t> grid;  // cell (x, y) at y * n + x; player p is p + 1
  std::vector<std::vector<char>> available;
  std::vector<bool> started, stuck;
  int current = 0;
  int plies = 0;

  int8_t cell(int32_t x, int32_t y) const { return grid[size_t(y) * n + x]; }

  Position position(int player) const {
    Position p{};
    for (int32_t y = 0; y < n; ++y)
      for (int32_t x = 0; x < n; ++x) {
        if (cell(x, y) != 0) p.occupied[y] |= Row{1} << x;
        if (cell(x, y) == player + 1) p.own[y] |= Row{1} << x, p.contact[y] |= Row{1} << x;
      }
    return p;
  }

  Cell start(int player) const {
    const Cell corners[4] = {{0, 0}, {0, n - 1}, {n - 1, 0}, {n - 1, n - 1}};
    return corners[player % 4];
  }

  std::vector<size_t> legal_actions(int player) const {
    const Cell s = start(player);
    const Query q(*geometry, position(player), started[player], players <= 4 ? &s : nullptr);
    std::vector<uint8_t> mask(geometry->num_actions(), 0);
    for (size_t piece = 0; piece < shapes.size(); ++piece)
      if (available[player][piece]) q.fill_piece_mask(piece, mask.data());
    std::vector<size_t> ids;
    for (size_t id = 0; id < mask.size(); ++id)
      if (mask[id]) ids.push_back(id);
    return ids;
  }

  void play(int player, size_t id) {
    const Action a = geometry->action(id);
    for (Cell c : shapes[a.piece][a.orient].squares) grid[size_t(a.y + c.y) * n + (a.x + c.x)] = int8_t(player + 1);
    available[player][a.piece] = 0;
    started[player] = true;
    ++plies;
  }

  // The player to move plays a random legal action, or is marked stuck; then
  // the turn passes on. False once nobody can move.
  bool step(std::mt19937_64& rng) {
    for (int tries = 0; tries < players; ++tries) {
      const int p = current;
      current = (current + 1) % players;
      if (stuck[p]) continue;
      const std::vector<size_t> ids = legal_actions(p);
      if (ids.empty()) {
        stuck[p] = true;
        continue;
      }
      play(p, ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng)]);
      return true;
    }
    return false;
  }
};

// A game of these pieces, one name per piece, each scoring its squares.
inline GameConfig config_of(std::vector<PieceShapes> pieces, int32_t board_size = 20, int32_t players = 4,
                            bool corner_rule = true) {
  GameConfig c;
  c.board_size = board_size, c.num_players = players, c.flags.corner_rule = corner_rule;
  for (size_t p = 0; p < pieces.size(); ++p) {
    c.pieces.names.push_back(int32_t(p));
    c.pieces.sizes.push_back(int32_t(pieces[p].empty() ? 0 : pieces[p][0].squares.size()));
  }
  c.pieces.shapes = std::move(pieces);
  return c;
}

}  // namespace cx::kernel::sample
