// PUCT tree search over one root for any number of players. Every node keeps
// the sum of the value vectors backed up through it (one value per player);
// the player to move at a node picks the child that is best for its own
// component (max^n), from the visits and that component's sum kept in the
// edge to the child. The tree walks from the root with play and back with
// undo, so it stores no positions but those of the leaves it hands out.
//
// Two ways to evaluate leaves: one at a time in place (next_leaf, then
// expand_and_backup; the native playouts), or in batches for a network
// (gather, then the priors of each leaf, then finish): a batch holds up to
// leaves_per_root leaves, each path taken with a virtual loss so that the
// next walk prefers another one. Sums are kept in 64 bits, so that values
// anywhere in float32 range never overflow them.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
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
  // Batches: leaves per gather, and the value each pending leaf counts as
  // on its path (one visit of -virtual_loss for the player who chose each
  // edge) until it is fed.
  int32_t leaves_per_root = 1;
  double virtual_loss = 1.0;
  // Batches: a fed value v counts as value_mix * v + (1 - value_mix) * the
  // value of a playout from the leaf; a leaf fed without a value is valued
  // by a playout alone.
  double value_mix = 1.0;
};

// Evaluations by position hash, shared by the trees of a batch: read by
// gather (any number of threads at once), written by store (one thread,
// while no tree gathers). One slot per hash modulo the capacity; a newer
// evaluation replaces an older one. Entries keep the priors of the leaf's
// legal actions as they were fed and the values when there were any.
class EvalCache {
 public:
  EvalCache(size_t capacity, int32_t players) : slots_(capacity), players_(players) {}
  struct Entry {
    uint64_t hash = 0;
    bool used = false, has_values = false;
    std::vector<float> data;  // the priors, then the values when there are
  };
  // The entry of a position with `count` legal actions, or nullptr.
  const Entry* find(uint64_t hash, size_t count) const {
    if (slots_.empty()) return nullptr;
    const Entry& e = slots_[hash % slots_.size()];
    const size_t want = count + (e.has_values ? size_t(players_) : 0);
    return e.used && e.hash == hash && e.data.size() == want ? &e : nullptr;
  }
  void store(uint64_t hash, const float* priors, size_t count, const float* values);
  size_t capacity() const { return slots_.size(); }

 private:
  std::vector<Entry> slots_;
  int32_t players_;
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
  void playout(float* values) { playout(scratch_.game(), values); }
  // The whole search with uniform priors and random playouts.
  void run_playouts();

  // Batches. gather walks to up to leaves_per_root leaves that need an
  // evaluation (backing up game-over leaves and those `cache` knows on the
  // way) and returns how many wait; they stay the same until finish. A walk
  // that reaches a leaf already waiting ends the batch early. 0 once every
  // simulation is done.
  size_t gather(const EvalCache* cache = nullptr);
  bool batch_open() const { return open_; }
  size_t batch_size() const { return leaves_.size(); }
  // Leaf k of the batch (kept after finish until the next gather).
  const GameState& batch_position(size_t k) const { return positions_[k]; }
  int32_t batch_player(size_t k) const { return leaves_[k].player; }
  uint64_t batch_hash(size_t k) const { return leaves_[k].hash; }
  std::span<const int32_t> batch_actions(size_t k) const {
    return std::span(batch_legal_).subspan(leaves_[k].legal_at, leaves_[k].legal_count);
  }
  // The priors of leaf k as they will be used (after one of the take_ calls).
  std::span<const float> batch_priors(size_t k) const {
    return std::span(batch_priors_).subspan(leaves_[k].legal_at, leaves_[k].legal_count);
  }
  // The priors of leaf k: from a row over every action, from one value per
  // legal action in batch_actions' order, or gathered from a policy grid
  // through SearchRules::head_index. Each value is read once; one that is
  // not a finite non-negative number counts as 0. Nothing else changes.
  void take_dense_priors(size_t k, const float* row);
  void take_listed_priors(size_t k, const float* listed);
  void take_grid_priors(size_t k, const float* grid);
  // Expands every leaf of the batch with its priors and backs up its value:
  // values[k * players ...] (nullptr: none), mixed per value_mix with a
  // playout's.
  void finish(const float* values);
  int64_t cache_hits() const { return cache_hits_; }

  // Tree reuse: the root plays `action` and the tree keeps the subtree
  // below it (its statistics included) as the new root's; the simulation
  // count starts again from 0 (none to run when the game is over then).
  // False, and no change, for an action that is not legal at the root or
  // while a batch is open.
  bool advance(int32_t action);
  const SearchState& root() const { return scratch_; }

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
    int32_t pending = 0;   // virtual visits of the batch's paths through it
    bool expanded = false;
    bool waiting = false;  // a leaf of the open batch
  };
  // The statistics that pick reads live in the edge, so that choosing a
  // child reads its parent's edges and nothing else.
  struct Edge {
    int32_t action;
    float prior;
    int32_t child;       // -1 until first visited
    int32_t visits = 0;  // of the child
    double value = 0;    // the sum of the values backed up through it, for the parent's mover
    int32_t pending = 0; // virtual visits: leaves of the open batch below it
  };
  // Per edge, with rave only: the simulations below the parent in which its
  // mover made the edge's placement later, and the sum of their values for it.
  struct Amaf {
    int32_t visits = 0;
    double value = 0;
  };
  // A leaf of the batch: its path in batch_nodes_ (depth + 1 nodes from the
  // root) and batch_edges_ / batch_movers_ (depth edges), its legal actions
  // and priors at legal_at in batch_legal_ / batch_priors_.
  struct Leaf {
    uint32_t path_at, depth, legal_at, legal_count;
    uint64_t hash;
    int32_t player;
  };

  int32_t pick(int32_t node) const;
  // From the root to a node that is not expanded or a game-over position,
  // scratch_ there; path_, edge_path_ and movers_ hold the way.
  void descend();
  // Lists the legal actions of scratch_ into legal_, ascending.
  void list_leaf_actions();
  // Expands the leaf at the end of path_ with `count` edges of these
  // actions and priors (root noise at the root).
  void expand(const int32_t* actions, const float* priors, size_t count);
  // Backs up `values` along path_ (undoing the path's plays on scratch_
  // when `undo`); `leaf_player` moves at the leaf.
  void backup(const float* values, bool undo = true) { backup(values, undo, scratch_.current()); }
  void backup(const float* values, bool undo, int32_t leaf_player);
  void backup_amaf(const float* values, int32_t leaf_player);
  void playout(const GameState& start, float* values);
  // The value of a leaf: the network's `given` (nullptr: none) mixed with a
  // playout's from `start` as value_mix says, into out.
  void leaf_value(const GameState& start, const float* given, float* out);
  void add_noise(int32_t node);
  // The values of a finished game: the terminal rewards, or score margins
  // with margin_values.
  void end_values(const GameState& end, float* values) const;

  SearchConfig config_;
  SearchRng rng_;
  int32_t players_;
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::vector<Amaf> amaf_;  // beside edges_, with rave only
  std::vector<double> values_;  // [node][player]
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
  std::vector<float> mixed_;     // a leaf's value as backed up
  // The batch.
  std::vector<Leaf> leaves_;
  std::vector<int32_t> batch_nodes_, batch_edges_, batch_movers_, batch_legal_;
  std::vector<float> batch_priors_;
  std::vector<GameState> positions_;  // per leaf, kept so that the next batch's copies allocate nothing
  bool open_ = false;
  int64_t cache_hits_ = 0;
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
