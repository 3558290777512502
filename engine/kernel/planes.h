// What a learner sees of a game: the observation planes and the end-of-game
// rewards, written from the plain game state.
//
// Planes are int8 0 or 1, laid out [n, n, C] (row y, column x, channel), seen
// from one seat; relative seat k is seat (seat + k) mod P. The channels are
// the groups of kChannels in order, a group of one channel or of one channel
// per relative seat. A new channel is a row of kChannels, its case in
// write_planes and its case in update_planes (planes.cpp); its count, its
// index and every layout follow from the table.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "kernel/cells.h"
#include "kernel/game_state.h"

namespace cx::kernel {

enum class Channel : uint8_t {
  kCells,    // per relative seat: the cells it covers
  kCorners,  // the cells touching one of the seat's cells at a corner, whoever holds them;
             // before its first piece its opening cell, or every cell when the opening is free
  kOpen,     // the empty cells sharing no edge with one of the seat's cells
  kHeld,     // per relative seat: the pieces it still holds, piece id p at row-major cell p
};

struct ChannelGroup {
  Channel channel;
  bool per_seat;  // one channel per relative seat, else one channel
};

inline constexpr ChannelGroup kChannels[] = {
    {Channel::kCells, true},
    {Channel::kCorners, false},
    {Channel::kOpen, false},
    {Channel::kHeld, true},
};

// The number of channels of a game of `players` players.
constexpr int32_t plane_channels(int32_t players) {
  int32_t count = 0;
  for (const ChannelGroup& g : kChannels) count += g.per_seat ? players : 1;
  return count;
}

// The index of `channel` (of relative seat `k` for a group per seat).
constexpr int32_t channel_index(Channel channel, int32_t players, int32_t k = 0) {
  int32_t first = 0;
  for (const ChannelGroup& g : kChannels) {
    if (g.channel == channel) return first + (g.per_seat ? k : 0);
    first += g.per_seat ? players : 1;
  }
  return -1;
}

// The planes of `seat`, [n, n, C]. With no players, every cell is open.
void write_planes(const GameState& game, int32_t seat, int8_t* out);

// The planes of `seat` in a game just begun, on a board of any size:
// nobody has placed, every seat holds the pieces `held` (piece ids), and
// `opening` is the seat's opening cell or nullptr when its opening is free.
void write_start_planes(int32_t board_size, int32_t players, int32_t seat, const Corner* opening,
                        std::span<const int32_t> held, int8_t* out);

// The per-move update: planes of `observer` written before `mover` placed
// `action` of `geometry` (an action space whose orientations have offsets)
// become the planes after it. Nothing else may have changed in between.
void update_planes(const Geometry& geometry, int32_t players, int32_t observer, int32_t mover, size_t action,
                   int8_t* planes);

// The element type of observation planes handed to a network.
enum class PlaneType : uint8_t { kInt8, kUint8, kFloat32 };
inline size_t plane_bytes(PlaneType type) { return type == PlaneType::kFloat32 ? 4 : 1; }

// The planes of write_planes for `seat`, as `type`, laid out [n, n, C] or,
// channels first, [C, n, n]; `scratch` holds n * n * C bytes when the layout
// or the type is not write_planes' own.
void write_observation(const GameState& game, int32_t seat, PlaneType type, bool channels_first, void* out,
                       int8_t* scratch);

// +1 for every top score, -1 for the others, 0 for all when all tie.
void terminal_rewards(const GameState& game, float* out);

}  // namespace cx::kernel
