// The action numbering, stated once. Ids run piece by piece, each piece's
// orientations in the order its set lists them, and each orientation's
// positions x-major: on a board of side n, an orientation whose largest
// square coordinates are (max_x, max_y) has the positions x in [0, n - max_x),
// y in [0, n - max_y), and position (x, y) is id base + x * ny + y. Every
// scan, state and tree encodes and decodes ids through this header; the
// numbering table that Python reads is written from it too.
#pragma once
#include <cstdint>
#include <limits>

namespace cx::kernel {

// A position of an orientation: the offset of its squares' frame on the board.
struct Placement {
  int64_t x, y;
};

// The contiguous ids of one orientation.
struct Block {
  int64_t base;   // its first id
  int64_t nx, ny;  // its positions: x in [0, nx), y in [0, ny); both 0 when it has none

  constexpr int64_t size() const { return nx * ny; }
  constexpr int64_t end() const { return base + nx * ny; }
  constexpr bool holds(int64_t x, int64_t y) const { return x >= 0 && x < nx && y >= 0 && y < ny; }
  constexpr int64_t id(int64_t x, int64_t y) const { return base + x * ny + y; }
  constexpr Placement placement(int64_t id) const {
    const int64_t rel = id - base;
    return {rel / ny, rel % ny};
  }
  // id(x + 1, y) - id(x, y).
  constexpr int64_t x_step() const { return ny; }
};

// The block starting at `base` of an orientation with these largest square
// coordinates on a board of side board_size.
constexpr Block next_block(int64_t base, int32_t board_size, int32_t max_x, int32_t max_y) {
  const int64_t nx = int64_t(board_size) - max_x, ny = int64_t(board_size) - max_y;
  if (nx <= 0 || ny <= 0) return {base, 0, 0};
  return {base, nx, ny};
}

// Whether a block can join a numbering whose ids stay below `limit`.
enum class BlockFit : uint8_t {
  Fits,
  PositionBeyond32Bits,  // a position is a Move's pair of 32-bit fields
  TooManyIds,
};

constexpr BlockFit fit(const Block& b, int64_t limit) {
  constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
  if (b.nx - 1 > kInt32Max || b.ny - 1 > kInt32Max) return BlockFit::PositionBeyond32Bits;
  if (b.nx * b.ny > limit - b.base) return BlockFit::TooManyIds;  // nx, ny <= 2^31: no overflow
  return BlockFit::Fits;
}

}  // namespace cx::kernel
