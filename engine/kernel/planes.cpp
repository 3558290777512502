#include "kernel/planes.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace cx::kernel {

// Row by row: the row's bits of every channel first, then each cell's
// channels written in order, so that the planes are one stream of stores.
void write_planes(const GameState& g, int32_t seat, int8_t* out) {
  const GameRules& r = g.rules();
  const int32_t n = r.board_size(), players = r.num_players(), channels = 2 * players + 2;
  const size_t cells = size_t(n) * size_t(n);
  if (players == 0) {  // every cell open
    for (size_t c = 0; c < cells; ++c) out[2 * c] = 0, out[2 * c + 1] = 1;
    return;
  }
  const Row board = low_bits(n);
  Row occupied[kMaxBoard] = {};
  for (int32_t p = 0; p < players; ++p)
    for (int32_t y = 0; y < n; ++y) occupied[y] |= g.own_rows(p)[size_t(y)];
  // held[k * n + y]: the pieces relative seat k holds, as cells (piece id,
  // row-major); bits[c]: channel c of the current row. On the stack for up
  // to kSmall players.
  constexpr int32_t kSmall = 8;
  Row held_small[kSmall * kMaxBoard], bits_small[2 * kSmall + 2];
  std::vector<Row> held_big, bits_big;
  if (players > kSmall) held_big.resize(size_t(players) * size_t(n)), bits_big.resize(size_t(channels));
  Row* held = players > kSmall ? held_big.data() : held_small;
  Row* bits = players > kSmall ? bits_big.data() : bits_small;
  std::fill(held, held + size_t(players) * size_t(n), Row{0});
  for (int32_t k = 0; k < players; ++k) {
    const int32_t other = (seat + k) % players;
    for (size_t name = 0; name < r.num_names(); ++name) {
      const size_t piece = size_t(r.name_piece(name));
      if (g.holds(other, name) && piece < cells)
        held[size_t(k) * size_t(n) + piece / size_t(n)] |= Row{1} << (piece % size_t(n));
    }
  }
  const auto own = g.own_rows(seat);
  auto mine = [&](int32_t y) { return y >= 0 && y < n ? own[size_t(y)] : Row{0}; };
  for (int32_t y = 0; y < n; ++y) {
    for (int32_t k = 0; k < players; ++k) {
      bits[size_t(k)] = g.own_rows((seat + k) % players)[size_t(y)];
      bits[size_t(players + 2 + k)] = held[size_t(k) * size_t(n) + size_t(y)];
    }
    if (g.has_started(seat)) {
      const Row around = mine(y - 1) | mine(y + 1);
      bits[size_t(players)] = (around << 1 | around >> 1) & board;
    } else if (const Cell* c = r.opening(seat)) {
      bits[size_t(players)] = c->y == y ? Row{1} << c->x : 0;
    } else {
      bits[size_t(players)] = board;
    }
    bits[size_t(players + 1)] = ~(occupied[y] | mine(y) << 1 | mine(y) >> 1 | mine(y - 1) | mine(y + 1)) & board;
    int8_t* cell = out + size_t(y) * size_t(n) * size_t(channels);
    for (int32_t x = 0; x < n; ++x, cell += channels)
      for (int32_t ch = 0; ch < channels; ++ch) cell[ch] = int8_t((bits[size_t(ch)] >> x) & 1);
  }
}

void terminal_rewards(const GameState& g, float* out) {
  const int32_t players = g.rules().num_players();
  int32_t top = INT32_MIN;
  bool tie = true;
  for (int32_t p = 0; p < players; ++p) top = std::max(top, g.score(p));
  for (int32_t p = 0; p < players; ++p) tie = tie && g.score(p) == top;
  for (int32_t p = 0; p < players; ++p) out[p] = tie ? 0.0f : g.score(p) == top ? 1.0f : -1.0f;
}

}  // namespace cx::kernel
