// Whole games played natively by agents, recorded as columns: every ply's
// action and mover, where each game's plies start, and the final scores.
// Plain C++ (no Python): the module wraps it, the benchmark times it.
#pragma once
#include <cstdint>
#include <vector>

#include "kernel/game_state.h"
#include "native_module/thread_pool.h"

namespace cx::native {

struct RolloutRecords {
  std::vector<int32_t> actions;   // [plies]
  std::vector<int8_t> players;    // [plies]
  std::vector<int64_t> offsets;   // [games + 1]
  std::vector<int32_t> scores;    // [games * players]
};

// Game g = first_game + i (i < num_games) starts as a new game does (a stuck
// first player passes the turn) and is played to its end by seat_agents[p]
// (codes of agent_kinds()) with a generator seeded by seed_state(entropy, g).
RolloutRecords rollout(const kernel::GameRules& rules, const std::vector<int>& seat_agents,
                       const std::vector<uint32_t>& entropy, uint64_t first_game, size_t num_games, ThreadPool& pool);

}  // namespace cx::native
