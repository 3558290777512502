// What a learner sees of a game: the environments' observation planes and
// the end-of-game rewards, written from the plain game state.
#pragma once
#include <cstdint>

#include "kernel/game_state.h"

namespace cx::kernel {

// Planes [n, n, 2P + 2] (int8, 0 or 1) seen from `seat`: each seat's cells,
// relative seat k = (seat + k) mod P; the seat's corner cells (or its opening
// before its first piece, or every cell when the opening is free); its open
// cells; the pieces each relative seat still holds (cell `piece id`, row-major).
// With no players, every cell is open.
void write_planes(const GameState& game, int32_t seat, int8_t* out);

// +1 for every top score, -1 for the others, 0 for all when all tie.
void terminal_rewards(const GameState& game, float* out);

}  // namespace cx::kernel
