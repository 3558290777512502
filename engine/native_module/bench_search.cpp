// Tree search on threads without Python: random-playout searches of many
// default roots on 1, 2, 4 and 8 threads of the pool, checked to give the
// same visit counts on every thread count; and, on one thread, the search's
// own cost per simulation with a constant evaluator (uniform priors, zero
// values) against one mask + play + undo on the roots' positions; and the
// batched search a network drives (8 leaves per root with virtual loss,
// priors listed over each leaf's legal actions, an evaluation cache): its
// cost per leaf on one thread, planes written as pending() writes them, and
// the same visit counts on every thread count. The thread counts take turns
// over --rounds rounds and each keeps its fastest, so that a burst of load
// from other jobs does not fall on one of them alone. Prints one "key value"
// line per figure; exits 1 when the counts differ.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel/sample_games.h"
#include "kernel/search_state.h"
#include "kernel/search_tree.h"
#include "native_module/thread_pool.h"

using namespace cx;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  size_t roots = 32;
  int simulations = 40, rounds = 1;
  bool batched_only = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--batched-only") == 0) batched_only = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--roots") == 0) roots = size_t(std::atol(argv[i + 1]));
    if (std::strcmp(argv[i], "--simulations") == 0) simulations = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const auto rules = kernel::SearchRules::get(kernel::GameRules::make(kernel::sample::config_of(kernel::sample::standard_pieces())));

  // Roots a few plies into games of their own.
  std::vector<kernel::SearchState> starts;
  std::vector<uint32_t> legal(rules->num_actions());
  kernel::SearchRng rng(7);
  for (size_t i = 0; i < roots; ++i) {
    kernel::SearchState s(rules);
    for (size_t k = 0; k < i % 8 && !s.game_over(); ++k) s.play(legal[rng.below(s.list_legal(legal.data()))]);
    starts.push_back(s);
  }
  // And roots 20 to 49 plies into games, for the batched search.
  std::vector<kernel::SearchState> middles;
  for (size_t i = 0; i < roots; ++i) {
    kernel::SearchState s(rules);
    for (size_t k = 0; k < 20 + i % 30 && !s.game_over(); ++k) s.play(legal[rng.below(s.list_legal(legal.data()))]);
    if (s.game_over()) s = starts[i];
    middles.push_back(s);
  }
  const kernel::SearchConfig config{simulations, 1.25, 0.0, 0.25, 0.0, false, 0.0};
  const size_t counts_of[] = {1, 2, 4, 8};
  double best[4] = {1e300, 1e300, 1e300, 1e300};
  std::vector<int32_t> reference;
  int status = 0;
  for (int round = 0; round < rounds && !batched_only; ++round)
    for (size_t k = 0; k < 4; ++k) {
      const size_t threads = counts_of[k];
      std::vector<std::unique_ptr<kernel::SearchTree>> trees;
      for (size_t i = 0; i < roots; ++i)
        trees.push_back(std::make_unique<kernel::SearchTree>(starts[i], config, 1000 + i));
      native::ThreadPool pool(threads);
      const auto t0 = Clock::now();
      pool.run(roots, [&](size_t i, size_t) { trees[i]->run_playouts(); });
      best[k] = std::min(best[k], std::chrono::duration<double>(Clock::now() - t0).count());
      std::vector<int32_t> counts(roots * rules->num_actions());
      for (size_t i = 0; i < roots; ++i) trees[i]->visit_counts(counts.data() + i * rules->num_actions());
      if (reference.empty()) reference = counts;
      if (counts != reference) std::printf("mismatch_threads %zu\n", threads), status = 1;
    }
  for (size_t k = 0; k < 4 && !batched_only; ++k) {
    std::printf("simulations_per_s_T%zu %.0f\n", counts_of[k], double(roots) * simulations / best[k]);
    std::printf("speedup_over_T_T%zu %.2f\n", counts_of[k], best[0] / best[k] / double(counts_of[k]));
  }

  // A constant evaluator, and one mask + play + undo, in rounds that take turns.
  const std::vector<float> zeros(size_t(rules->game().num_players()), 0.0f);
  std::vector<uint8_t> mask(rules->num_actions());
  std::vector<uint32_t> first(roots);
  for (size_t i = 0; i < roots; ++i) first[i] = starts[i].list_legal(legal.data()) ? legal[0] : 0;
  double tree_best = 1e300, reference_best = 1e300;
  size_t evaluated = 0;
  size_t sink = 0;
  for (int round = 0; round < std::max(rounds, 3) && !batched_only; ++round) {
    auto t0 = Clock::now();
    evaluated = 0;
    for (size_t i = 0; i < roots; ++i) {
      kernel::SearchTree tree(starts[i], config, 2000 + i);
      while (tree.next_leaf()) tree.expand_and_backup(nullptr, zeros.data()), ++evaluated;
    }
    tree_best = std::min(tree_best, std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    for (int pass = 0; pass < 20; ++pass)
      for (size_t i = 0; i < roots; ++i) {
        kernel::SearchState& s = starts[i];
        if (s.game_over()) continue;
        std::fill(mask.begin(), mask.end(), uint8_t{0});
        s.legal_mask(mask.data());
        sink += mask[first[i]];
        s.play(first[i]);
        s.undo();
      }
    reference_best = std::min(reference_best, std::chrono::duration<double>(Clock::now() - t0).count() / 20);
  }
  const double per_simulation = tree_best / double(roots * size_t(simulations));
  const double mask_play = reference_best / double(roots);
  if (!batched_only) {
    std::printf("constant_evaluator_us_per_simulation %.3f\n", per_simulation * 1e6);
    std::printf("constant_evaluator_leaves_evaluated %zu\n", evaluated);
    std::printf("mask_play_undo_us %.3f\n", mask_play * 1e6);
    std::printf("constant_evaluator_overhead_ratio %.2f\n", per_simulation / mask_play);
  }

  // Batches, as pending() + feed() run them: gather over the trees (the
  // cache read by every thread), planes, listed priors and values taken,
  // finish, then the cache written by one thread.
  kernel::SearchConfig batched = config;
  batched.leaves_per_root = 8;
  const int32_t P = rules->game().num_players(), n = rules->board_size(), C = kernel::plane_channels(P);
  auto batched_search = [&](size_t threads, bool with_cache, size_t* leaves_out) {
    std::vector<std::unique_ptr<kernel::SearchTree>> trees;
    for (size_t i = 0; i < roots; ++i)
      trees.push_back(std::make_unique<kernel::SearchTree>(middles[i], batched, 3000 + i));
    kernel::EvalCache cache(with_cache ? 4096 : 0, P);
    native::ThreadPool pool(threads);
    std::vector<std::vector<int8_t>> planes(threads, std::vector<int8_t>(size_t(n * n * C)));
    std::vector<size_t> counted(roots, 0);
    const std::vector<float> ones(rules->num_actions(), 1.0f);
    std::vector<float> values(size_t(8 * P), 0.0f);
    for (size_t p = 0; p < values.size(); ++p) values[p] = float(p % size_t(P)) * 0.25f - 0.5f;
    for (;;) {
      pool.run(roots, [&](size_t i, size_t worker) {
        kernel::SearchTree& t = *trees[i];
        t.gather(with_cache ? &cache : nullptr);
        for (size_t k = 0; k < t.batch_size(); ++k) {
          kernel::write_observation(t.batch_position(k), t.batch_player(k), kernel::PlaneType::kInt8, false,
                                    planes[worker].data(), nullptr);
          t.take_listed_priors(k, ones.data());
        }
        counted[i] += t.batch_size();
      });
      size_t open = 0;
      for (auto& t : trees) open += t->batch_open();
      if (open == 0) break;
      pool.run(roots, [&](size_t i, size_t) { trees[i]->finish(values.data()); });
      for (auto& t : trees)
        for (size_t k = 0; k < t->batch_size() && with_cache; ++k) {
          const auto taken = t->batch_priors(k);
          cache.store(t->batch_hash(k), taken.data(), taken.size(), values.data() + k * size_t(P));
        }
    }
    size_t leaves = 0;
    for (size_t c : counted) leaves += c;
    *leaves_out = leaves;
    std::vector<int32_t> counts(roots * rules->num_actions());
    for (size_t i = 0; i < roots; ++i) trees[i]->visit_counts(counts.data() + i * rules->num_actions());
    return counts;
  };
  double batch_best = 1e300;
  size_t batch_leaves = 0;
  for (int round = 0; round < std::max(rounds, 3); ++round) {
    const auto t0 = Clock::now();
    batched_search(1, false, &batch_leaves);
    batch_best = std::min(batch_best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::printf("batched_us_per_leaf %.3f\n", batch_best / double(batch_leaves) * 1e6);
  std::printf("batched_leaves %zu\n", batch_leaves);
  std::vector<int32_t> cached_reference;
  for (size_t threads : counts_of) {
    size_t leaves = 0;
    const auto counts = batched_search(threads, true, &leaves);
    if (cached_reference.empty()) cached_reference = counts;
    if (counts != cached_reference) std::printf("mismatch_batched_threads %zu\n", threads), status = 1;
  }
  return status + int(sink == size_t(-1));
}
