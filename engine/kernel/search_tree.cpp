/*
 * Grows a game tree by simulation: walk from the root to a leaf, give its edges priors, then add a
 * value for each player along the walked path. One position, scratch_, is played forward on the
 * way down and undone on the way back, so it stands at the root between simulations. Callers
 * either handle one leaf at a time (next_leaf, priors, expand_and_backup) or a batch (gather, the
 * take calls, finish). Nodes, edges and per-node value sums sit in flat arrays linked by index,
 * which stay valid when the arrays grow. advance moves the root down one action and keeps the
 * subtree below it.
 */
#include "kernel/search_tree.h"

#include "kernel/planes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace cx::kernel {

// Marsaglia and Tsang; alpha < 1 through gamma(alpha + 1) * u^(1 / alpha).
double SearchRng::gamma(double alpha) {
  if (alpha < 1.0) {
    const double u = uniform();
    return gamma(alpha + 1.0) * std::pow(u > 0 ? u : 0x1.0p-53, 1.0 / alpha);
  }
  // Candidates are d * v with v the cube of 1 + c * x, x being normal. For alpha = 1, d is 2/3 and
  // c is about 0.408.
  const double d = alpha - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    double x, v;
    do {
      // Box-Muller normal.
      const double u1 = uniform(), u2 = uniform();
      // A uniform draw of exactly 0 becomes 2^-53, because log(0) would make x infinite.
      x = std::sqrt(-2.0 * std::log(u1 > 0 ? u1 : 0x1.0p-53)) * std::cos(6.283185307179586 * u2);
      v = 1.0 + c * x;
    } while (v <= 0);
    v = v * v * v;
    const double u = uniform();
    // A cheap bound accepts most candidates without a logarithm; the exact test on the next line
    // decides the rest.
    if (u < 1.0 - 0.0331 * x * x * x * x) return d * v;
    if (std::log(u > 0 ? u : 0x1.0p-53) < 0.5 * x * x + d * (1.0 - v + std::log(v))) return d * v;
  }
}

namespace {

// out[i] = piece_weight[piece of moves[i]] * (1 + corner_weight * gain), the
// gain of a placement by `p` being the corners it opens for `p` (cells
// diagonal to it that are empty, not beside p's cells and not p's corners
// already) plus the opponents' open corners it covers.
template <class Id>
void placement_weights(const SearchRules& rules, const GameState& game, int32_t p, const Id* moves, size_t count,
                       const std::vector<float>& piece_weight, double corner_weight, float* out) {
  const GameRules& r = game.rules();
  const auto& pieces = r.action_pieces();
  // With no corner term the weight depends on the piece alone, so the board masks below are not
  // built.
  if (corner_weight == 0) {
    for (size_t i = 0; i < count; ++i) out[i] = piece_weight[size_t(pieces[size_t(moves[i])])];
    return;
  }
  const Geometry& g = r.geometry();
  const int32_t n = r.board_size(), P = r.num_players();
  Row taken[kMaxBoard], blocked[kMaxBoard], theirs[kMaxBoard];
  for (int32_t y = 0; y < n; ++y) taken[y] = 0, theirs[y] = 0;
  for (int32_t q = 0; q < P; ++q) {
    const auto own = game.own_rows(q);
    for (int32_t y = 0; y < n; ++y) taken[y] |= own[size_t(y)];
  }
  const auto mine = game.own_rows(p), my_corners = game.corner_rows(p);
  for (int32_t y = 0; y < n; ++y) {
    const Row m = mine[size_t(y)];
    // Bit x of row y is set where a new corner cannot count. The left shift may set a bit at or
    // past column n, which does no harm as columns are checked against n before a bit is read.
    blocked[y] = taken[y] | m << 1 | m >> 1 | (y > 0 ? mine[size_t(y - 1)] : 0) |
                 (y + 1 < n ? mine[size_t(y + 1)] : 0) | my_corners[size_t(y)];
  }
  for (int32_t q = 0; q < P; ++q) {
    if (q == p) continue;
    const auto corners = game.corner_rows(q);
    // The opponents' corners are merged with OR, so a cell that is a corner of two opponents adds
    // 1 to the gain, not 2.
    for (int32_t y = 0; y < n; ++y) theirs[y] |= corners[size_t(y)] & ~taken[y];
  }
  for (size_t i = 0; i < count; ++i) {
    const size_t action = size_t(moves[i]);
    const Orientation& o = g.orientation_of(action);
    const Placement anchor = o.anchor(int64_t(action));
    const int32_t ax = int32_t(anchor.x), ay = int32_t(anchor.y);
    int32_t gain = 0;
    for (Offset c : rules.open_corners(o)) {
      const int32_t x = ax + c.dx, y = ay + c.dy;
      // The range tests come first: an offset may point off the board, and then neither the row
      // index nor the shift would be valid.
      gain += x >= 0 && y >= 0 && x < n && y < n && !((blocked[y] >> x) & 1);
    }
    // No range test is needed here, since every square of a legal placement lies on the board.
    // With 3 corners opened, 1 covered and a corner weight of 0.5, the piece weight is multiplied
    // by 1 + 0.5 * 4 = 3.
    for (Offset s : g.squares(o)) gain += (theirs[ay + s.dy] >> (ax + s.dx)) & 1;
    out[i] = piece_weight[size_t(pieces[action])] * static_cast<float>(1.0 + corner_weight * gain);
  }
}

// One weight per piece, its size raised to the power: power 0 makes all pieces equal, power 2
// gives a piece of 5 squares the weight 25.
std::vector<float> size_weights(const GameRules& r, double power) {
  std::vector<float> out(r.num_pieces());
  for (size_t p = 0; p < out.size(); ++p) out[p] = static_cast<float>(std::pow(r.piece_size(p), power));
  return out;
}

}  // namespace

void EvalCache::store(uint64_t hash, const float* priors, size_t count, const float* values) {
  if (slots_.empty()) return;
  // Each hash has one possible slot, and a new entry replaces whatever is there. The full hash is
  // kept in the entry because different hashes can share a slot.
  Entry& e = slots_[hash % slots_.size()];
  e.hash = hash, e.used = true, e.has_values = values != nullptr;
  // The priors come first and the values directly after them, so a reader finds the values at
  // offset count.
  e.data.assign(priors, priors + count);
  if (values) e.data.insert(e.data.end(), values, values + players_);
}

SearchTree::SearchTree(const SearchState& root, const SearchConfig& config, uint64_t seed)
    : config_(config), rng_(seed), players_(root.rules().players()),
      playout_weights_(size_weights(root.rules().game(), config.playout_power)), scratch_(root) {
  // Node 0 is the root and starts unexpanded. values_ holds players_ sums per node, so it must
  // grow by that many whenever a node is added.
  nodes_.emplace_back();
  values_.assign(players_, 0.0);
  num_actions_ = root.rules().num_actions();
}

int32_t SearchTree::pick(int32_t node) const {
  const Node& n = nodes_[node];
  // The mover comes from scratch_, so scratch_ must stand at this node's position when pick is
  // called.
  const int p = scratch_.current();
  const double sqrt_n = std::sqrt(static_cast<double>(n.visits + n.pending));
  // Unvisited children start from the parent's mean value for the mover.
  const double fpu = n.visits ? values_[static_cast<size_t>(node) * players_ + p] / n.visits : 0.0;
  int32_t best = n.first_edge;
  double best_score = -1e300;
  const bool rave = config_.rave > 0;
  for (int32_t e = n.first_edge; e < n.first_edge + n.num_edges; ++e) {
    const Edge& edge = edges_[e];
    const int32_t visits = edge.visits;
    // An edge with no visits but with entries in amaf_ has to take the long way, or those results
    // would be ignored. amaf_ is read only when rave is on, as it is not filled otherwise.
    if ((visits | edge.pending) == 0 && (!rave || amaf_[size_t(e)].visits == 0)) {
      // Most edges were never taken: the same score as below (x / 1.0 is x), without its divisions.
      const double score = fpu + config_.c_puct * edge.prior * sqrt_n;
      if (score > best_score) best_score = score, best = e;
      continue;
    }
    double q = visits ? edge.value / visits : fpu;
    if (config_.rave > 0 && amaf_[size_t(e)].visits) {
      const Amaf& all = amaf_[size_t(e)];
      // The weight of the amaf_ mean fades as real visits arrive: with rave = 300 it is 1 at 0
      // visits, about 0.71 at 100 and 0.5 at 300.
      const double beta = std::sqrt(config_.rave / (3.0 * visits + config_.rave));
      q = (1 - beta) * q + beta * (all.value / all.visits);
    }
    // Each leaf of the open batch below the edge: one more visit, lost.
    if (edge.pending) q = (q * visits - config_.virtual_loss * edge.pending) / (visits + edge.pending);
    // Example with virtual_loss 1: 3 visits of mean 0.5 and 1 pending leaf give q = (1.5 - 1) / 4
    // = 0.125, and the prior term is divided by 5. The strict comparison leaves ties with the
    // earlier edge, which is the lower action id.
    const double score = q + config_.c_puct * edge.prior * sqrt_n / (1.0 + visits + edge.pending);
    if (score > best_score) best_score = score, best = e;
  }
  return best;
}

// Leaves scratch_ at the leaf's position; whoever calls this must undo path_.size() - 1 plays,
// through backup or by hand. path_ has one entry more than edge_path_ and movers_, as it includes
// the root.
void SearchTree::descend() {
  path_.assign(1, 0);
  edge_path_.clear(), movers_.clear();
  int32_t node = 0;
  while (nodes_[node].expanded && !scratch_.game_over() && nodes_[node].num_edges > 0) {
    const int32_t e = pick(node);
    // Children are made on the first walk through their edge. Adding one may move nodes_, so the
    // loop holds indices and no references.
    if (edges_[e].child < 0) {
      edges_[e].child = static_cast<int32_t>(nodes_.size());
      nodes_.emplace_back();
      values_.resize(values_.size() + players_, 0.0);
    }
    // The mover is noted before the play, which changes the current player.
    movers_.push_back(scratch_.current());
    scratch_.play_known(size_t(edges_[e].action));  // an edge is a legal action of its node's position
    node = edges_[e].child;
    path_.push_back(node);
    edge_path_.push_back(e);
  }
}

void SearchTree::list_leaf_actions() {
  // Ascending through a bit per action, cheaper than sorting a few hundred.
  listed_.resize(num_actions_);
  const size_t count = scratch_.list_legal(listed_.data());
  // The scan leaves the set empty for the next leaf.
  bits_.resize((num_actions_ + 63) / 64);
  // Action 70, for example, sets bit 6 of word 1; reading words and bits from low to high then
  // gives ascending ids.
  for (size_t i = 0; i < count; ++i) bits_[listed_[i] >> 6] |= uint64_t{1} << (listed_[i] & 63);
  legal_.clear();
  for (size_t w = 0; w < bits_.size(); ++w) {
    for (uint64_t b = bits_[w]; b; b &= b - 1) legal_.push_back(int32_t(w * 64 + size_t(std::countr_zero(b))));
    bits_[w] = 0;
  }
}

bool SearchTree::next_leaf() {
  // While a leaf waits for its values, further calls keep the same leaf and do not descend again.
  if (waiting_) return true;
  while (done_ < config_.simulations) {
    descend();
    if (!scratch_.game_over()) {
      list_leaf_actions();
      waiting_ = true;
      return true;
    }
    terminal_.resize(size_t(players_));
    // Valued as a playout's end is, so that the tree's game-over leaves and
    // the playouts' speak the same scale.
    end_values(scratch_.game(), terminal_.data());
    // Counts as a simulation and returns scratch_ to the root, so the loop ends even if each walk
    // reaches a finished game.
    backup(terminal_.data());
  }
  return false;
}

void SearchTree::take_priors(const float* priors) {
  // Read once each: the caller checked them, but the memory is the caller's.
  prior_.resize(legal_.size());
  // priors is indexed by action id, prior_ by position in legal_. Null, NaN, infinite and negative
  // entries become 0; if nothing positive remains, expand falls back to equal priors.
  for (size_t i = 0; i < legal_.size(); ++i) {
    const float v = priors ? priors[legal_[i]] : 0.0f;
    prior_[i] = std::isfinite(v) && v > 0 ? v : 0.0f;
  }
}

void SearchTree::expand_and_backup(const float* values) {
  if (!waiting_) return;
  prior_.resize(legal_.size(), 0.0f);
  expand(legal_.data(), prior_.data(), legal_.size());
  waiting_ = false;
  backup(values);
}

void SearchTree::expand(const int32_t* actions, const float* priors, size_t count) {
  if (path_.size() == 1 && nodes_.size() == 1) {
    // Room for a search of this width up front (within bounds): a tree that
    // grows by doubling copies its edges again and again, each time into new
    // pages that the system must hand out one by one.
    const size_t sims = size_t(std::max(config_.simulations, 1));
    // For 100 simulations and 300 root actions this reserves 30000 edges and 101 nodes. The caps
    // are 65536 edges and 16384 nodes; past them the arrays grow as usual.
    edges_.reserve(std::min(sims * std::max(count, size_t{1}), size_t{1} << 16));
    nodes_.reserve(std::min(sims + 1, size_t{1} << 14));
    values_.reserve(nodes_.capacity() * size_t(players_));
  }
  // Taken after the reserve above, which can move the nodes. Nothing below adds a node, so the
  // reference stays valid.
  Node& leaf = nodes_[path_.back()];
  double total = 0;
  for (size_t i = 0; i < count; ++i) total += priors[i];
  leaf.first_edge = static_cast<int32_t>(edges_.size());
  leaf.num_edges = static_cast<int32_t>(count);
  leaf.expanded = true;
  const double uniform = count == 0 ? 0.0 : 1.0 / static_cast<double>(count);
  edges_.resize(edges_.size() + count);
  Edge* edge = edges_.data() + leaf.first_edge;
  // Priors are scaled to sum to 1: 2 and 6 become 0.25 and 0.75. Each edge starts with child -1,
  // meaning no node yet.
  for (size_t i = 0; i < count; ++i)
    edge[i] = Edge{actions[i], static_cast<float>(total > 0 ? priors[i] / total : uniform), -1};
  // amaf_ runs parallel to edges_, with the same index for the same edge.
  if (config_.rave > 0) amaf_.resize(edges_.size());
  if (path_.size() == 1) add_noise(0);
}

void SearchTree::add_noise(int32_t node) {
  const Node& n = nodes_[size_t(node)];
  if (config_.dirichlet_alpha <= 0 || n.num_edges == 0) return;
  std::vector<double> noise(size_t(n.num_edges));
  double sum = 0;
  // Gamma draws divided by their sum form a Dirichlet sample.
  for (double& x : noise) sum += (x = rng_.gamma(config_.dirichlet_alpha));
  const double eps = config_.dirichlet_epsilon, uniform = 1.0 / static_cast<double>(n.num_edges);
  for (int32_t i = 0; i < n.num_edges; ++i) {
    Edge& e = edges_[size_t(n.first_edge + i)];
    // Both parts sum to 1, so the mixed priors do too. With eps 0.25, a prior of 0.6 and a noise
    // share of 0.1 give 0.45 + 0.025 = 0.475.
    e.prior = static_cast<float>((1 - eps) * e.prior + eps * (sum > 0 ? noise[size_t(i)] / sum : uniform));
  }
}

void SearchTree::backup(const float* values, bool undo, int32_t leaf_player) {
  for (int32_t node : path_) {
    ++nodes_[node].visits;
    // A node sums the values of all players, because pick needs the mean for whoever moves there.
    double* v = &values_[static_cast<size_t>(node) * players_];
    for (int p = 0; p < players_; ++p) v[p] += values[p];
  }
  for (size_t i = 0; i < edge_path_.size(); ++i) {
    Edge& e = edges_[edge_path_[i]];
    ++e.visits;
    // An edge sums only the value for the player who took it, so pick can maximise it without
    // changing signs.
    e.value += values[movers_[i]];
  }
  // Must run before played_ is cleared, since it reads the playout's moves from there.
  if (config_.rave > 0) backup_amaf(values, leaf_player);
  played_.clear();
  if (undo)
    for (size_t i = 1; i < path_.size(); ++i) scratch_.undo();
  ++done_;
}

void SearchTree::backup_amaf(const float* values, int32_t leaf_player) {
  // From the leaf up: at each node, the actions played below it (the
  // playout's, then the tree's from this node on) count for its edges.
  played_by_.resize(num_actions_, 0);
  // played_ holds pairs of mover and action. The table stores mover + 1, so that 0 can mean not
  // played.
  for (size_t i = 0; i < played_.size(); i += 2) played_by_[size_t(played_[i + 1])] = int8_t(played_[i] + 1);
  for (size_t d = path_.size(); d-- > 0;) {
    // The edge taken at this depth is entered before the node's edges are scanned, so it counts
    // for itself as well as for the nodes above.
    if (d < edge_path_.size()) played_by_[size_t(edges_[edge_path_[d]].action)] = int8_t(movers_[d] + 1);
    const Node& n = nodes_[path_[d]];
    if (!n.expanded || n.num_edges == 0) continue;
    // Every edge of a node is one mover's: the one to move there.
    const int32_t mover = d < movers_.size() ? movers_[d] : leaf_player;
    for (int32_t e = n.first_edge; e < n.first_edge + n.num_edges; ++e)
      if (played_by_[size_t(edges_[e].action)] == mover + 1) ++amaf_[size_t(e)].visits, amaf_[size_t(e)].value += values[mover];
  }
  // Only the entries that were set are reset, which leaves the table all zero for the next call
  // without sweeping every action.
  for (size_t i = 0; i < played_.size(); i += 2) played_by_[size_t(played_[i + 1])] = 0;
  for (int32_t e : edge_path_) played_by_[size_t(edges_[e].action)] = 0;
}

void SearchTree::playout(const GameState& start, float* values) {
  // A plain game: a playout needs neither the undo log nor the hash.
  if (!rollout_) rollout_.emplace(start);
  GameState& game = *rollout_;
  game = start;
  listed_.resize(num_actions_);
  while (!game.game_over()) {
    const int32_t mover = game.current_player();
    moves_.resize(mover >= 0 && mover < players_ ? game.list_actions(mover, listed_.data()) : 0);
    std::copy(listed_.begin(), listed_.begin() + std::ptrdiff_t(moves_.size()), moves_.begin());
    if (moves_.empty()) break;  // a mover without a move only in hand-made positions
    // With both settings at 0 all weights would be equal, so one uniform index replaces the
    // weighting.
    if (config_.playout_power == 0 && config_.playout_corner_weight == 0) {
      const int32_t action = moves_[rng_.below(moves_.size())];
      if (config_.rave > 0) played_.push_back(mover), played_.push_back(action);
      game.play(size_t(action));
      continue;
    }
    weights_.resize(moves_.size());
    placement_weights(scratch_.rules(), game, mover, moves_.data(), moves_.size(), playout_weights_,
                      config_.playout_corner_weight, weights_.data());
    double total = 0;
    for (float w : weights_) total += w;
    double u = rng_.uniform() * total;
    // The last move is the fallback when rounding leaves u at or above every remaining weight. For
    // weights 1, 3, 4 and u = 5, u drops to 4 and then to 1, which is below 4, so the third move
    // is taken.
    size_t pick = moves_.size() - 1;
    for (size_t i = 0; i < moves_.size(); ++i) {
      if (u < weights_[i]) {
        pick = i;
        break;
      }
      u -= weights_[i];
    }
    if (config_.rave > 0) played_.push_back(mover), played_.push_back(moves_[pick]);
    game.play(size_t(moves_[pick]));
  }
  end_values(game, values);
}

void SearchTree::leaf_value(const GameState& start, const float* given, float* out) {
  // At a mix of 1 or more the given values stand alone: no playout runs and no random numbers are
  // drawn.
  if (given && config_.value_mix >= 1) {
    std::copy(given, given + players_, out);
    return;
  }
  // out first receives the playout's result and is then blended in place. With mix 0.25, a given
  // 0.8 and a playout of -1 make 0.2 - 0.75 = -0.55.
  playout(start, out);
  if (!given) return;
  const double mix = config_.value_mix;
  // In 64 bits and then bounded: values anywhere in float32 range mix to one there.
  for (int p = 0; p < players_; ++p)
    out[p] = static_cast<float>(std::clamp(mix * given[p] + (1 - mix) * out[p], -3.4028234663852886e38, 3.4028234663852886e38));
}

void SearchTree::end_values(const GameState& end, float* values) const {
  if (!config_.margin_values) return terminal_rewards(end, values);
  // Score minus the best other score, scaled into [-1, 1] by the largest
  // score; in 64 bits, as a position loaded by hand may hold any 32-bit scores.
  int32_t best = 1;
  // best starts at 1 so that a game without points does not divide by 0. Scores 60, 50 and 40 give
  // about 0.17, -0.17 and -0.33.
  for (int p = 0; p < players_; ++p) best = std::max(best, end.score(p));
  for (int p = 0; p < players_; ++p) {
    int32_t other = 0;
    for (int q = 0; q < players_; ++q)
      if (q != p) other = std::max(other, end.score(q));
    values[p] = static_cast<float>(int64_t{end.score(p)} - other) / static_cast<float>(best);
  }
}

size_t SearchTree::gather(const EvalCache* cache) {
  // An open batch is returned as it is until finish closes it; its stored paths and pending counts
  // must not be disturbed.
  if (open_) return leaves_.size();
  leaves_.clear();
  batch_nodes_.clear(), batch_edges_.clear(), batch_movers_.clear(), batch_legal_.clear();
  const size_t want = size_t(std::max(config_.leaves_per_root, 1));
  // Leaves already collected count against the simulations left, so finish cannot push done_ past
  // the limit.
  while (leaves_.size() < want && done_ + int64_t(leaves_.size()) < config_.simulations) {
    descend();
    const int32_t node = path_.back();
    if (scratch_.game_over()) {
      terminal_.resize(size_t(players_));
      end_values(scratch_.game(), terminal_.data());
      backup(terminal_.data());
      continue;
    }
    if (nodes_[node].waiting) {
      // Virtual losses could not turn this walk away from a waiting leaf:
      // the batch ends here.
      for (size_t i = 1; i < path_.size(); ++i) scratch_.undo();
      break;
    }
    list_leaf_actions();
    const uint64_t hash = scratch_.hash();
    // A cached leaf is expanded and backed up at once and takes no place in the batch.
    if (const EvalCache::Entry* hit = cache ? cache->find(hash, legal_.size()) : nullptr) {
      ++cache_hits_;
      expand(legal_.data(), hit->data.data(), legal_.size());
      mixed_.resize(size_t(players_));
      leaf_value(scratch_.game(), hit->has_values ? hit->data.data() + legal_.size() : nullptr, mixed_.data());
      backup(mixed_.data());
      continue;
    }
    Leaf leaf{uint32_t(batch_nodes_.size()), uint32_t(edge_path_.size()), uint32_t(batch_legal_.size()),
              uint32_t(legal_.size()), hash, scratch_.current()};
    batch_nodes_.insert(batch_nodes_.end(), path_.begin(), path_.end());
    batch_edges_.insert(batch_edges_.end(), edge_path_.begin(), edge_path_.end());
    batch_movers_.insert(batch_movers_.end(), movers_.begin(), movers_.end());
    batch_legal_.insert(batch_legal_.end(), legal_.begin(), legal_.end());
    // Pending counts along the whole path lower its score in pick, which steers the next walks of
    // this batch elsewhere.
    for (int32_t n : path_) ++nodes_[size_t(n)].pending;
    for (int32_t e : edge_path_) ++edges_[size_t(e)].pending;
    nodes_[node].waiting = true;
    // The position is copied because scratch_ goes back to the root below, while finish may still
    // have to start a playout here. Slots are reused from batch to batch.
    if (positions_.size() <= leaves_.size()) positions_.push_back(scratch_.game());
    else positions_[leaves_.size()] = scratch_.game();
    leaves_.push_back(leaf);
    for (size_t i = 1; i < path_.size(); ++i) scratch_.undo();
  }
  // Zero priors are the default: a leaf for which no take call is made expands with equal priors.
  batch_priors_.assign(batch_legal_.size(), 0.0f);
  open_ = !leaves_.empty();
  return leaves_.size();
}

namespace {
float fit_prior(float v) { return std::isfinite(v) && v > 0 ? v : 0.0f; }
}  // namespace

// The take calls belong between gather and finish, with k below the count gather returned. Here
// row is indexed by action id.
void SearchTree::take_dense_priors(size_t k, const float* row) {
  const Leaf& leaf = leaves_[k];
  for (uint32_t i = 0; i < leaf.legal_count; ++i)
    batch_priors_[leaf.legal_at + i] = fit_prior(row[batch_legal_[leaf.legal_at + i]]);
}

// listed follows the leaf's own legal actions, in ascending id order, and not the full action
// table.
void SearchTree::take_listed_priors(size_t k, const float* listed) {
  const Leaf& leaf = leaves_[k];
  for (uint32_t i = 0; i < leaf.legal_count; ++i) batch_priors_[leaf.legal_at + i] = fit_prior(listed[i]);
}

void SearchTree::take_grid_priors(size_t k, const float* grid) {
  const Leaf& leaf = leaves_[k];
  // Maps an action to its cell in the grid: orientation 2 at x = 3, y = 1 on a board of 20 is 2 *
  // 400 + 20 + 3 = 823. The map is empty when head_planes() is 0, so this call needs a
  // configuration that has a grid.
  const auto index = scratch_.rules().head_index();
  for (uint32_t i = 0; i < leaf.legal_count; ++i)
    batch_priors_[leaf.legal_at + i] = fit_prior(grid[index[size_t(batch_legal_[leaf.legal_at + i])]]);
}

void SearchTree::finish(const float* values) {
  if (!open_) return;
  mixed_.resize(size_t(players_));
  for (size_t k = 0; k < leaves_.size(); ++k) {
    const Leaf& leaf = leaves_[k];
    const int32_t* nodes = batch_nodes_.data() + leaf.path_at;
    // Leaves of depth 2 and 3 store 3 + 4 nodes but 2 + 3 edges, so the third leaf starts at node
    // 7 and edge 7 - 2 = 5.
    const size_t edges_at = leaf.path_at - k;  // one edge fewer than nodes per leaf before this one
    path_.assign(nodes, nodes + leaf.depth + 1);
    edge_path_.assign(batch_edges_.begin() + std::ptrdiff_t(edges_at),
                      batch_edges_.begin() + std::ptrdiff_t(edges_at + leaf.depth));
    movers_.assign(batch_movers_.begin() + std::ptrdiff_t(edges_at),
                   batch_movers_.begin() + std::ptrdiff_t(edges_at + leaf.depth));
    // The pending marks come off before backup adds the real visit, or the leaf would count twice.
    for (int32_t n : path_) --nodes_[size_t(n)].pending;
    for (int32_t e : edge_path_) --edges_[size_t(e)].pending;
    nodes_[size_t(path_.back())].waiting = false;
    // Runs before backup, which uses the moves the playout recorded. Null values make each leaf
    // worth its playout alone.
    leaf_value(positions_[k], values ? values + k * size_t(players_) : nullptr, mixed_.data());
    expand(batch_legal_.data() + leaf.legal_at, batch_priors_.data() + leaf.legal_at, leaf.legal_count);
    // No undo here, because gather already took scratch_ back to the root; for the same reason the
    // leaf's mover is passed in rather than read from scratch_.
    backup(mixed_.data(), false, leaf.player);
  }
  open_ = false;
}

bool SearchTree::advance(int32_t action) {
  // Refused while leaves are outstanding: their stored paths hold node indices that the copy below
  // would renumber.
  if (open_ || waiting_ || action < 0 || size_t(action) >= num_actions_) return false;
  const Node root = nodes_[0];
  int32_t child = -1;
  bool found = false;
  for (int32_t e = root.first_edge; e < root.first_edge + root.num_edges; ++e)
    if (edges_[size_t(e)].action == action) child = edges_[size_t(e)].child, found = true;
  // An expanded root has an edge for each legal action, so an action without one is illegal.
  if (!found && root.expanded) return false;
  // Through play, which checks legality, so an unexpanded root refuses what is illegal.
  if (!scratch_.play(action)) return false;
  // The kept subtree, copied breadth first: node i of the new tree is the
  // i-th reached, and every node's edges stay contiguous.
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::vector<Amaf> amaf;
  std::vector<double> values;
  nodes.emplace_back();
  values.assign(size_t(players_), 0.0);
  if (child >= 0) {
    std::vector<int32_t> from{child};
    // from grows while it is walked. from[i] is the old index of new node i, and both lists gain
    // an entry together, which keeps the numbering aligned.
    for (size_t i = 0; i < from.size(); ++i) {
      const Node& old = nodes_[size_t(from[i])];
      Node& n = nodes[i];
      // The node is filled in before the edge loop, whose emplace_back can move nodes and leave n
      // dangling.
      n.visits = old.visits, n.expanded = old.expanded;
      n.first_edge = int32_t(edges.size()), n.num_edges = old.num_edges;
      std::copy_n(values_.begin() + std::ptrdiff_t(size_t(from[i]) * players_), players_,
                  values.begin() + std::ptrdiff_t(i * size_t(players_)));
      for (int32_t e = old.first_edge; e < old.first_edge + old.num_edges; ++e) {
        Edge copy = edges_[size_t(e)];
        if (copy.child >= 0) {
          from.push_back(copy.child);
          copy.child = int32_t(nodes.size());
          nodes.emplace_back();
          values.resize(values.size() + size_t(players_), 0.0);
        }
        edges.push_back(copy);
        if (config_.rave > 0) amaf.push_back(amaf_[size_t(e)]);
      }
    }
  }
  nodes_ = std::move(nodes), edges_ = std::move(edges), amaf_ = std::move(amaf), values_ = std::move(values);
  if (nodes_[0].expanded) add_noise(0);  // the new root's noise, as a fresh root gets at its expansion
  // Visits kept from the old tree do not count against the new budget. A finished game gets none,
  // so next_leaf returns false at once.
  done_ = scratch_.game_over() ? config_.simulations : 0;
  return true;
}
void SearchTree::run_playouts() {
  std::vector<float> values(players_);
  const GameRules& r = scratch_.rules().game();
  const std::vector<float> priors = size_weights(r, config_.size_power);
  while (next_leaf()) {
    playout(values.data());
    prior_.resize(legal_.size());
    // scratch_ still stands at the leaf here, so the weights are for the leaf's mover. These
    // priors use size_power and corner_weight, separate from the settings that guide playouts.
    placement_weights(scratch_.rules(), scratch_.game(), scratch_.current(), legal_.data(), legal_.size(), priors,
                      config_.corner_weight, prior_.data());
    expand_and_backup(values.data());
  }
}

void SearchTree::visit_counts(int32_t* out) const {
  // out needs room for every action; those without a root edge stay 0.
  std::fill(out, out + num_actions_, 0);
  const Node& root = nodes_[0];
  for (int32_t e = root.first_edge; e < root.first_edge + root.num_edges; ++e)
    out[edges_[e].action] = edges_[e].visits;
}

void SearchTree::root_values(float* out) const {
  // Means of values within float32 range stay within it.
  const int32_t n = nodes_[0].visits;
  // The root is node 0, so its sums are the first players_ entries of values_. With no visits each
  // value is 0.
  for (int p = 0; p < players_; ++p) out[p] = n ? static_cast<float>(values_[p] / n) : 0.0f;
}

int32_t SearchTree::select(double temperature) {
  const Node& root = nodes_[0];
  // -1 means there is nothing to choose: the root is not expanded or has no legal action.
  if (root.num_edges == 0) return -1;
  auto visits = [&](int32_t e) { return edges_[e].visits; };
  int32_t best = root.first_edge;
  for (int32_t e = root.first_edge; e < root.first_edge + root.num_edges; ++e)
    if (visits(e) > visits(best)) best = e;
  // A temperature of 0 or less takes the most visited action, the first one on ties. If no edge
  // has a visit, this is the root's first action.
  if (temperature <= 0 || visits(best) == 0) return edges_[best].action;
  // Visits to the power 1 / T, scaled by the largest so nothing overflows.
  std::vector<double> weights(root.num_edges);
  double total = 0;
  // Visits of 10 and 5 weigh 1 and 0.5 at temperature 1, and 1 and 0.25 at temperature 0.5, so a
  // lower temperature favours the leader.
  for (int32_t i = 0; i < root.num_edges; ++i)
    total += weights[i] = std::pow(visits(root.first_edge + i) / static_cast<double>(visits(best)), 1.0 / temperature);
  double u = rng_.uniform() * total;
  for (int32_t i = 0; i < root.num_edges; ++i) {
    if (u < weights[i] && weights[i] > 0) return edges_[root.first_edge + i].action;
    u -= weights[i];
  }
  // Reached only if rounding uses up all the weights without a pick.
  return edges_[best].action;
}

}  // namespace cx::kernel
