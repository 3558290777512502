/*
 * Each choose() call refills the worker's Workspace with the legal ids, then draws one using the
 * generator it is given. The agent classes are reached through the factories in agent_kinds(). An
 * entry's position there is the code agent_code() returns.
 */
#include "native_module/agents.h"

#include <algorithm>

namespace cx::native {

size_t Workspace::legal_actions(const kernel::GameState& state) {
  // Grows but never shrinks, so one workspace can serve rules of different sizes.
  if (ids.size() < state.rules().num_actions()) ids.resize(state.rules().num_actions());
  return state.list_actions(state.current_player(), ids.data());
}

namespace {

// Uniform over the legal actions.
class RandomAgent final : public Agent {
 public:
  uint32_t choose(const kernel::GameState& state, Rng& rng, Workspace& ws) override {
    const size_t count = ws.legal_actions(state);
    return count ? ws.ids[rng.below(count)] : kNoAction;
  }
};

// A legal action of the largest piece that can be placed, ties uniform.
class GreedyAgent final : public Agent {
 public:
  // Keeps a reference, so the rules must outlive the agent.
  explicit GreedyAgent(const kernel::GameRules& rules) : rules_(rules) {}
  uint32_t choose(const kernel::GameState& state, Rng& rng, Workspace& ws) override {
    const size_t count = ws.legal_actions(state);
    if (count == 0) return kNoAction;
    const auto pieces = rules_.action_pieces();
    int32_t best = -1;
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t id = ws.ids[i];
      const int32_t size = rules_.piece_size(size_t(pieces[id]));
      // A larger piece restarts the kept list: sizes 3, 5, 5, 4 end with kept = 2, the two fives.
      // kept never exceeds i, so no unread id is overwritten.
      if (size > best) best = size, kept = 0;
      if (size == best) ws.ids[kept++] = id;
    }
    return ws.ids[rng.below(kept)];
  }

 private:
  const kernel::GameRules& rules_;
};

}  // namespace

const std::vector<AgentKind>& agent_kinds() {
  // Reordering entries changes existing codes: random is 0, greedy 1.
  static const std::vector<AgentKind> kinds = {
      {"random", [](const kernel::GameRules&) -> std::unique_ptr<Agent> { return std::make_unique<RandomAgent>(); }},
      {"greedy",
       [](const kernel::GameRules& r) -> std::unique_ptr<Agent> { return std::make_unique<GreedyAgent>(r); }},
  };
  return kinds;
}

int agent_code(std::string_view name) {
  const auto& kinds = agent_kinds();
  for (size_t i = 0; i < kinds.size(); ++i)
    if (name == kinds[i].name) return int(i);
  return -1;
}

}  // namespace cx::native
