// Native self-play timed without Python: random 4-player default games by
// rollout() on 1, 2, 4 and 8 threads, and the kernel-only cost of the same
// plies (the mover's legal actions, then play: legality, placement, turn flow),
// replayed from the records. Prints one "key value" line per figure; thread
// scaling as the median and range over rounds that each time one thread just
// before and after T threads. --lanes picks the scan width of the whole run;
// --kernel-only stops after the kernel-only figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/game_state.h"
#include "kernel/legality.h"
#include "kernel/sample_games.h"
#include "native_module/rollout.h"

using namespace cx;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Best of `rounds` runs of fn(), in seconds.
template <class F>
double best_of(int rounds, F fn) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  size_t games = 400;
  bool kernel_alone = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--games") == 0 && i + 1 < argc) {
      games = size_t(std::atol(argv[++i]));
    } else if (std::strcmp(argv[i], "--lanes") == 0 && i + 1 < argc) {
      // The whole process at one scan width: widths mixed in one process time
      // each other's aftermath (the CPU's clock after wide vector code).
      if (!kernel::use_scan_lanes(std::atoi(argv[++i]))) return 3;
    } else if (std::strcmp(argv[i], "--kernel-only") == 0) {
      kernel_alone = true;
    } else {
      std::fprintf(stderr, "usage: %s [--games N] [--lanes 1|4|8] [--kernel-only]\n", argv[0]);
      return 2;
    }
  }
  const auto rules = kernel::GameRules::make(kernel::sample::config_of(kernel::sample::standard_pieces()));
  const std::vector<int> agents(4, 0);  // random
  const std::vector<uint32_t> entropy = {0};

  native::ThreadPool one(1);
  native::RolloutRecords records;
  const double t1 = best_of(3, [&] { records = native::rollout(*rules, agents, entropy, 0, games, one); });
  const double plies = double(records.actions.size());

  // The same plies, kernel work only.
  std::vector<uint32_t> legal(rules->num_actions());
  size_t sink = 0;
  const auto replay = [&] {
    for (size_t g = 0; g < games; ++g) {
      kernel::GameState state(*rules);
      state.pass_if_stuck();
      for (int64_t k = records.offsets[g]; k < records.offsets[g + 1]; ++k) {
        sink += state.list_actions(state.current_player(), legal.data());
        state.play(size_t(records.actions[size_t(k)]));
      }
    }
  };
  const double kernel_only = best_of(3, replay);
  std::printf("games %zu\nplies_per_game %.1f\nscan_lanes %d\n", games, plies / double(games), kernel::scan_lanes());
  std::printf("kernel_us_per_ply %.3f\n", kernel_only / plies * 1e6);
  if (kernel_alone) return sink == size_t(-1);
  std::printf("rollout_games_per_s_1 %.1f\nrollout_us_per_ply %.3f\n", double(games) / t1, t1 / plies * 1e6);
  // Thread scaling in rounds: one thread, T threads, one thread again, so that
  // each ratio compares timings taken moments apart on a shared machine.
  native::ThreadPool pools[3] = {native::ThreadPool(2), native::ThreadPool(4), native::ThreadPool(8)};
  const size_t counts[3] = {2, 4, 8};
  std::vector<double> rates[3], ratios[3];
  for (int round = 0; round < 5; ++round) {
    for (int k = 0; k < 3; ++k) {
      const size_t threads = counts[k];
      const double before = best_of(1, [&] { records = native::rollout(*rules, agents, entropy, 0, games, one); });
      const double t = best_of(1, [&] { records = native::rollout(*rules, agents, entropy, 0, games * threads, pools[k]); });
      const double after = best_of(1, [&] { records = native::rollout(*rules, agents, entropy, 0, games, one); });
      rates[k].push_back(double(games * threads) / t);
      ratios[k].push_back(rates[k].back() / (double(threads) * double(games) / ((before + after) / 2)));
    }
  }
  for (int k = 0; k < 3; ++k) {
    std::printf("rollout_games_per_s_%zu %.1f\nscaling_%zu %.3f\nscaling_min_%zu %.3f\nscaling_max_%zu %.3f\n", counts[k],
                median(rates[k]), counts[k], median(ratios[k]), counts[k],
                *std::min_element(ratios[k].begin(), ratios[k].end()), counts[k],
                *std::max_element(ratios[k].begin(), ratios[k].end()));
  }
  return sink == size_t(-1);
}
