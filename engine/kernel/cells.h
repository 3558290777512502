// The board cells the rules name: a cell's edge and diagonal neighbours, and
// the starting corners of each player count. Every layer reads them here.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace cx::kernel {

// A step from a cell to a neighbour: (x + dx, y + dy).
struct Step {
  int32_t dx, dy;
};

// The neighbours sharing an edge, in this order: left, right, up, down.
inline constexpr Step kEdgeSteps[4] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
// The neighbours touching at a corner, row by row: up-left, up-right, down-left, down-right.
inline constexpr Step kDiagonalSteps[4] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};

// A corner cell, in the board's own coordinates (a board may exceed 32 bits).
struct Corner {
  int64_t x, y;
};

// The starting corners of a game, in seat order.
struct StartingCorners {
  std::array<Corner, 4> cells;
  size_t count;
};

// Two players sit in opposite corners, (0, 0) and (n-1, n-1); three take the
// first three of (0, 0), (0, n-1), (n-1, 0), (n-1, n-1); any other count lists
// all four. Seat p opens at corner p when the corner rule is on and the
// players do not outnumber the corners (opening_bound).
constexpr StartingCorners starting_corners(int64_t board_size, int32_t num_players) {
  const int64_t e = board_size - 1;
  if (num_players == 2) return {{{{0, 0}, {e, e}}}, 2};
  return {{{{0, 0}, {0, e}, {e, 0}, {e, e}}}, num_players == 3 ? size_t{3} : size_t{4}};
}

// Whether every seat's first piece must cover its starting corner.
constexpr bool opening_bound(int64_t board_size, int32_t num_players, bool corner_rule) {
  return corner_rule && num_players >= 0 && size_t(num_players) <= starting_corners(board_size, num_players).count;
}

}  // namespace cx::kernel
