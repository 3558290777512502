#include "native_module/rollout.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "native_module/agents.h"

namespace cx::native {

namespace {

// One worker thread's agents (one per seat), game state and scratch memory,
// and the plies of the games it played, appended in the order it played them.
// Aligned so that no two workers' fields share a cache line.
struct alignas(64) Worker {
  Worker(const kernel::GameRules& rules, const std::vector<int>& seat_agents) : state(rules) {
    for (int code : seat_agents) agents.push_back(agent_kinds()[size_t(code)].make(rules));
    ws.ids.resize(rules.num_actions());
  }
  std::vector<std::unique_ptr<Agent>> agents;
  kernel::GameState state;
  Workspace ws;
  std::vector<int32_t> actions;
  std::vector<int8_t> players;
};

// Where a game's plies are: which worker played it, from which of its plies.
struct Played {
  size_t worker = 0, begin = 0, end = 0;
};

void play_one(const kernel::GameRules& rules, Worker& w, Rng rng, int32_t* scores) {
  kernel::GameState& state = w.state;
  state.reset();
  state.pass_if_stuck();
  while (!state.game_over()) {
    const int32_t p = state.current_player();
    const uint32_t action = w.agents[size_t(p)]->choose(state, rng, w.ws);
    if (action == kNoAction) break;  // a new game's mover always has a move: never taken
    state.play_legal(action);        // the agents choose among the legal actions
    w.actions.push_back(int32_t(action));
    w.players.push_back(int8_t(p));
  }
  for (int32_t p = 0; p < rules.num_players(); ++p) scores[p] = state.score(p);
}

}  // namespace

RolloutRecords rollout(const kernel::GameRules& rules, const std::vector<int>& seat_agents,
                       const std::vector<uint32_t>& entropy, uint64_t first_game, size_t num_games, ThreadPool& pool) {
  const size_t players = size_t(rules.num_players());
  std::vector<std::unique_ptr<Worker>> workers;
  for (size_t w = 0; w < pool.size(); ++w) workers.push_back(std::make_unique<Worker>(rules, seat_agents));
  std::vector<Played> played(num_games);
  RolloutRecords r;
  r.scores.assign(num_games * players, 0);
  // Small tasks in game order keep the threads busy to the end.
  const size_t per_task = std::max<size_t>(1, num_games / (pool.size() * 16));
  const size_t tasks = (num_games + per_task - 1) / per_task;
  std::atomic<bool> failed{false};
  pool.run(tasks, [&](size_t task, size_t worker) {
    Worker& w = *workers[worker];
    try {
      for (size_t i = task * per_task; i < std::min(num_games, (task + 1) * per_task); ++i) {
        uint64_t seed[4];
        seed_state(entropy, first_game + i, seed);
        const size_t begin = w.actions.size();
        play_one(rules, w, Rng(seed), r.scores.data() + i * players);
        played[i] = {worker, begin, w.actions.size()};
      }
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  });
  if (failed) throw std::bad_alloc();
  r.offsets.assign(num_games + 1, 0);
  for (size_t i = 0; i < num_games; ++i) r.offsets[i + 1] = r.offsets[i] + int64_t(played[i].end - played[i].begin);
  r.actions.resize(size_t(r.offsets.back()));
  r.players.resize(size_t(r.offsets.back()));
  for (size_t i = 0; i < num_games; ++i) {
    const Worker& w = *workers[played[i].worker];
    std::copy(w.actions.begin() + ptrdiff_t(played[i].begin), w.actions.begin() + ptrdiff_t(played[i].end),
              r.actions.begin() + r.offsets[i]);
    std::copy(w.players.begin() + ptrdiff_t(played[i].begin), w.players.begin() + ptrdiff_t(played[i].end),
              r.players.begin() + r.offsets[i]);
  }
  return r;
}

}  // namespace cx::native
