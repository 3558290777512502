// PUCT tree search over one root for any number of players. Every node keeps
// the sum of the value vectors backed up through it (one value per player);
// the player to move at a node picks the child that is best for its own
// component (max^n), from the visits and that component's sum kept in the
// edge to the child. Leaves are handed out one at a time, so a caller can
// batch the leaves of many trees for one network call; the tree walks from
// the root with play and back with undo, so it stores no positions.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "kernel/search_state.h"

namespace cx::kernel {

// splitmix64 stream: small, fast and the same everywhere.
class SearchRng {
 public:
  explicit SearchRng(uint64_t seed = 0) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  uint64_t below(uint64_t n) { return static_cast<uint64_t>(uniform() * static_cast<double>(n)); }
  double gamma(double alpha);

 private:
  uint64_t s_;
};

struct SearchConfig {
  int32_t simulations = 100;
  double c_puct = 1.25;
  double dirichlet_alpha = 0.0;  // no root noise when <= 0
  double dirichlet_epsilon = 0.25;
  // Native evaluator: priors proportional to piece size ** size_power (0: uniform),
  // and playout values as score margins instead of the terminal rewards.
  double size_power = 0.0;
  bool margin_values = false;
  double playout_power = 0.0;  // playout moves drawn with weight piece size ** playout_power
  // Native evaluator: priors also weighted by 1 + corner_weight * (the new
  // corners the placement opens + the opponents' corners it covers).
  double corner_weight = 0.0;
  // Native evaluator: every action a player makes later in a simulation
  // (in the tree or the playout) also counts for that player's edges to it
  // higher up (all moves as first); an edge's mean mixes in that estimate
  // with weight sqrt(rave / (3 visits + rave)). 0: off.
  double rave = 0.0;
  // Native evaluator: playout moves also weighted by 1 + playout_corner_weight
  // * the same corner gain as the priors' (0: by piece size alone).
  double playout_corner_weight = 0.0;
};

// Each tree on cache lines of its own: trees of one batch run on different
// threads, and their hot counters must not share a line.
class alignas(64) SearchTree {
 public:
  SearchTree(const SearchState& root, const SearchConfig& config, uint64_t seed);

  // Walks to the next leaf that needs an evaluation, backing up game-over
  // leaves on the way. True when one waits (leaf() is it); false once every
  // simulation is done.
  bool next_leaf();
  bool waiting() const { return waiting_; }
  const SearchState& leaf() const { return scratch_; }
  // The waiting leaf's legal actions, ascending.
  const std::vector<int32_t>& leaf_actions() const { return legal_; }
  // Expands the waiting leaf with `priors` (over all actions; only the legal
  // ones are read and renormalised, uniform when they sum to 0, nullptr for
  // uniform) and backs up `values` (one per player).
  void expand_and_backup(const float* priors, const float* values) {
    take_priors(priors);
    expand_and_backup(values);
  }
  // The same in two steps: take_priors reads the legal actions' priors (a
  // value that is not a finite non-negative number counts as 0) and changes
  // nothing else; expand_and_backup then uses them.
  void take_priors(const float* priors);
  void expand_and_backup(const float* values);
  // Values of a uniformly random playout from the waiting leaf.
  void playout(float* values);
  // The whole search with uniform priors and random playouts.
  void run_playouts();

  int32_t simulations_done() const { return done_; }
  // Whether the root has its edges (a first evaluation was backed up).
  bool root_expanded() const { return nodes_[0].expanded; }
  void visit_counts(int32_t* out) const;  // [num_actions]
  void root_values(float* out) const;     // [players]: mean backed-up value
  int32_t select(double temperature);     // an action of the root; -1 when it has none

 private:
  struct Node {
    int32_t first_edge = 0, num_edges = 0;
    int32_t visits = 0;
    bool expanded = false;
  };
  // The statistics that pick reads live in the edge, so that choosing a
  // child reads its parent's edges and nothing else.
  struct Edge {
    int32_t action;
    float prior;
    int32_t child;       // -1 until first visited
    int32_t visits = 0;  // of the child
    float value = 0;     // the sum of the values backed up through it, for the parent's mover
  };
  // Per edge, with rave only: the simulations below the parent in which its
  // mover made the edge's placement later, and the sum of their values for it.
  struct Amaf {
    int32_t visits = 0;
    float value = 0;
  };

  int32_t pick(int32_t node) const;
  void backup(const float* values);
  void backup_amaf(const float* values);
  // The values of a finished game: the terminal rewards, or score margins
  // with margin_values.
  void end_values(const GameState& end, float* values) const;

  SearchConfig config_;
  SearchRng rng_;
  int32_t players_;
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::vector<Amaf> amaf_;  // beside edges_, with rave only
  std::vector<float> values_;  // [node][player]
  std::vector<int32_t> path_;  // nodes from the root to the leaf
  std::vector<int32_t> edge_path_, movers_;  // the edges taken on the way, and who chose each
  std::vector<int32_t> played_;  // a playout's (player, action) pairs, for rave
  std::vector<int8_t> played_by_;  // per action: 1 + the player who played it below the current node, or 0
  size_t num_actions_;
  std::vector<int32_t> legal_;
  std::vector<uint32_t> listed_;
  std::vector<uint64_t> bits_;  // the leaf's legal actions as a bit set
  std::vector<int32_t> moves_;  // a playout's legal actions
  std::vector<float> weights_;  // a playout's move weights
  std::vector<float> playout_weights_;  // per piece
  std::vector<float> prior_;
  std::vector<float> terminal_;  // a game-over leaf's values
  SearchState scratch_;        // the root between simulations, the leaf while one waits
  // A playout's game, kept so that playouts allocate nothing; made by the
  // first playout, in memory of the thread that runs it (trees made one
  // after another by one thread would have it side by side, and threads
  // writing beside each other slow each other down).
  std::optional<GameState> rollout_;
  int32_t done_ = 0;
  bool waiting_ = false;
};

}  // namespace cx::kernel
