// Native players for self-play. An agent picks the action of the current
// player of a running game that has a legal action; it draws random numbers
// only from the game's own generator, so a game's record depends on its seed
// alone. One agent object per worker thread and seat, made by its factory;
// a new kind is one line in agent_kinds().
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kernel/game_state.h"
#include "native_module/random.h"

namespace cx::native {

// Scratch memory of one worker thread, reused from ply to ply.
struct Workspace {
  std::vector<uint32_t> ids;   // room for every action id
  // The current player's legal action ids into ids[0, count), in
  // list_actions order; returns count.
  size_t legal_actions(const kernel::GameState& state);
};

// What choose() answers when the current player has no legal action (a
// loaded position can be one where next_player was not called yet).
constexpr uint32_t kNoAction = UINT32_MAX;

class Agent {
 public:
  virtual ~Agent() = default;
  virtual uint32_t choose(const kernel::GameState& state, Rng& rng, Workspace& ws) = 0;
};

using AgentFactory = std::unique_ptr<Agent> (*)(const kernel::GameRules& rules);

struct AgentKind {
  const char* name;
  AgentFactory make;
};

// The agents by name, in the order their codes number them.
const std::vector<AgentKind>& agent_kinds();
// The code of a name, or -1.
int agent_code(std::string_view name);

}  // namespace cx::native
