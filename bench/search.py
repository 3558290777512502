"""Figures of the search state and the tree search, as ratios measured in one run.

    python bench/search.py [--quick] [--positions N] [--strength-games N] [--strength-seeds A,B,C] [--strength-only]

- copy + play of a State against CornexGame.copy() + play_move + next_player,
  and undo against play, on positions of random default games;
- the tree search's cost per simulation with a constant evaluator, against
  one mask + one play on the same positions: from Python through pending()
  and feed() (observations, masks and the check of the dense priors
  included), and the engine's own in C++ (with --native);
- the engine's own cost per leaf of the search a network drives (pending()
  + feed(), 8 leaves per root, priors listed over each leaf's legal actions,
  no network) on 20 x 20, with planes left out, written into a float32
  channels-first buffer, or as new int8 arrays, and with the dense masks
  and priors for comparison (target <= 5 us per leaf with CSR priors);
- native playout simulations per second on 1, 2, 4 and 8 threads;
- hash collisions over many positions of random games;
- the strength of the mcts agent (200 simulations) in the arena on 10 x 10,
  over several seeds (--strength-only for these alone).
"""

from __future__ import annotations

import argparse
import hashlib
import os
import subprocess
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

from cornex_gym import arena
from cornex_gym.agents import make_policy
from cornex_gym.core.cornex_native import plane_channels
from cornex_gym.search import MCTS, State

# The arena seeds of the strength figures: each a run of rotated games per opponent.
STRENGTH_SEEDS = (2024, 1, 2, 3, 4)


def best_of(runs, fn):
    """The fastest of `runs` timings of fn() (seconds)."""
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def positions(count, seed, board_size=20, players=4):
    """(state, game, action) at random plies of random games: a legal action of the mover."""
    rng = np.random.default_rng(seed)
    out = []
    while len(out) < count:
        state = State(board_size, players)
        stop = int(rng.integers(0, 60))
        while not state.game_over and len(state.history) < stop:
            state.play(int(rng.choice(state.legal_actions())))
        if not state.game_over:
            out.append((state, state.to_game(), int(rng.choice(state.legal_actions()))))
    return out


def copy_and_play(samples, repeat):
    def state_loop():
        for _ in range(repeat):
            for state, _, action in samples:
                state.copy().play(action)

    def game_loop():
        for _, game, action in samples:
            copy = game.copy()
            copy.play_move(copy.current_player, action)
            copy.next_player()

    def copies():
        for _ in range(repeat):
            for state, _, _ in samples:
                state.copy()

    late = [state for state, _, _ in samples if len(state.history) >= 50]

    def late_copies():
        for _ in range(repeat):
            for state in late:
                state.copy()

    per_state = best_of(3, state_loop) / (repeat * len(samples))
    per_game = best_of(3, game_loop) / len(samples)
    per_copy = best_of(3, copies) / (repeat * len(samples))
    play, undo = play_and_undo(games=max(4, repeat // 5))
    print(f"State.copy + play        {per_state * 1e6:9.2f} us")
    print(f"CornexGame copy + play   {per_game * 1e6:9.2f} us   ratio {per_game / per_state:6.1f}x (target >= 20x)")
    print(f"State.copy               {per_copy * 1e6:9.2f} us   (target <= 1 us)")
    if late:
        per_late = best_of(3, late_copies) / (repeat * len(late))
        print(f"State.copy, 50+ plies    {per_late * 1e6:9.2f} us   ({len(late)} positions; target <= 1 us)")
    print(f"play / undo              {play * 1e6:9.2f} us / {undo * 1e6:.2f} us   undo/play {undo / play:5.2f} (target <= 1)")


def play_and_undo(games):
    """Seconds per play and per undo: whole random games played, then undone to the start."""
    rng = np.random.default_rng(7)
    plays = undos = 0.0
    plies = 0
    for _ in range(games):
        probe = State()
        actions = []
        while not probe.game_over:
            actions.append(int(rng.choice(probe.legal_actions())))
            probe.play(actions[-1])
        state = State()
        start = time.perf_counter()
        for action in actions:
            state.play(action)
        middle = time.perf_counter()
        for _ in actions:
            state.undo()
        plays += middle - start
        undos += time.perf_counter() - middle
        plies += len(actions)
    return plays / plies, undos / plies


def search_overhead(samples, simulations):
    roots = [state for state, _, _ in samples]
    # Made once for the largest batch and sliced (a view, no copy): the
    # batches shrink as trees finish, and making new arrays then would time
    # the evaluator, not the search.
    priors = np.ones((len(roots), roots[0].num_actions), np.float32)
    values = np.zeros((len(roots), roots[0].num_players), np.float32)

    def evaluator(leaves):
        return priors[:len(leaves)], values[:len(leaves)]

    def mask_and_play():
        for state, _, action in samples:
            state.mask()
            state.play(action)
            state.undo()

    # Rounds of both, interleaved, so that a burst of load from other jobs
    # falls on both sides of a round's ratio; the median round is reported.
    ratios, costs, references = [], [], []
    for _ in range(5):
        elapsed = best_of(1, lambda: MCTS(roots, num_simulations=simulations, seed=0).run(evaluator))
        reference = best_of(5, mask_and_play) / len(samples)
        costs.append(elapsed / (len(roots) * simulations))
        references.append(reference)
        ratios.append(costs[-1] / reference)
    order = np.argsort(ratios)
    mid = int(order[len(order) // 2])
    print(f"MCTS from Python, constant evaluator {costs[mid] * 1e6:9.2f} us per simulation ({len(roots)} roots,"
          f" {simulations} each; pending()/feed(): observations, masks and the dense priors' check included)")
    print(f"mask + play (+ undo) from Python    {references[mid] * 1e6:9.2f} us   ratio {ratios[mid]:5.2f}"
          f" (rounds {min(ratios):.2f}-{max(ratios):.2f}; the engine's own ratio is in the C++ line below)")


def network_leaves(samples, simulations, leaves_per_root=8):
    """Microseconds per leaf of pending() + feed() with a constant evaluator, on one thread."""
    roots = [state for state, _, _ in samples]
    A, P, n = roots[0].num_actions, roots[0].num_players, roots[0].board_size
    capacity = len(roots) * leaves_per_root
    values = np.zeros((capacity, P), np.float32)
    planes = np.zeros((capacity, plane_channels(P), n, n), np.float32)
    listed = [np.ones(1 << 16, np.float32)]
    dense = np.ones((capacity, A), np.float32)

    def listed_priors(count):
        if count > len(listed[0]):
            listed[0] = np.ones(2 * count, np.float32)
        return listed[0][:count]

    cases = {
        "CSR priors, no planes": (dict(masks=False, observations=False), "csr"),
        "CSR priors, float32 planes [L, C, n, n] into a buffer": (
            dict(masks=False, observations=planes, channels_first=True), "csr"),
        "CSR priors, new int8 planes [L, n, n, C]": (dict(masks=False), "csr"),
        "dense masks and priors [L, A], int8 planes": (dict(), "dense"),
    }

    def run(options, form):
        search = MCTS(roots, num_simulations=simulations, seed=0, leaves_per_root=leaves_per_root)
        leaves_seen = 0
        start = time.perf_counter()
        while len(leaves := search.pending(**options)):
            L = len(leaves)
            leaves_seen += L
            priors = listed_priors(len(leaves.legal_ids)) if form == "csr" else dense[:L]
            search.feed(priors, values[:L])
        return (time.perf_counter() - start) / leaves_seen

    # Rounds that take turns over the cases, each keeping its fastest.
    best = {name: float("inf") for name in cases}
    for _ in range(3):
        for name, (options, form) in cases.items():
            best[name] = min(best[name], run(options, form))
    for name, cost in best.items():
        target = " (target <= 5 us)" if name.startswith("CSR priors, no") else ""
        print(f"network leaves, 20x20, {len(roots)} roots x {leaves_per_root} leaves, {name:<52}"
              f" {cost * 1e6:7.2f} us per leaf{target}")


def thread_scaling(board_size, roots_count, simulations):
    rng = np.random.default_rng(5)
    roots = []
    for i in range(roots_count):
        state = State(board_size, 4)
        for _ in range(i % 8):
            state.play(int(rng.choice(state.legal_actions())))
        roots.append(state)
    # The thread counts take turns over three rounds and each keeps its
    # fastest, so that a burst of load from other jobs does not fall on one alone.
    best = {threads: float("inf") for threads in (1, 2, 4, 8)}
    for _ in range(3):
        for threads in best:
            best[threads] = min(best[threads], best_of(
                1, lambda: MCTS(roots, num_simulations=simulations, seed=1, num_threads=threads).run()))
    rates = {threads: roots_count * simulations / elapsed for threads, elapsed in best.items()}
    line = "  ".join(f"T={t}: {r:8.0f}/s ({r / rates[1] / t:4.2f} x T)" for t, r in rates.items())
    print(f"playout simulations, {board_size}x{board_size}, {roots_count} roots: {line} (target >= 0.8 x T)")


def hash_collisions(count, seed):
    rng = np.random.default_rng(seed)
    seen: dict[int, bytes] = {}
    total = collisions = 0
    start = time.perf_counter()
    configs = [(10, 4), (8, 2), (14, 3), (20, 4)]
    game = 0
    while total < count:
        size, players = configs[game % len(configs)]
        game += 1
        state = State(size, players)
        while True:
            digest = hashlib.blake2b(repr((size, players) + state._position()).encode(), digest_size=16).digest()
            known = seen.setdefault(state.hash, digest)
            collisions += known != digest
            total += 1
            if state.game_over:
                break
            legal = state.legal_actions()
            state.play(int(legal[rng.integers(legal.size)]))
    print(f"hash: {total} positions ({len(seen)} distinct) from {game} games, {collisions} collisions"
          f" in {time.perf_counter() - start:.1f} s")


def _mcts_or_baseline(name):
    return make_policy(name, simulations=200) if name == "mcts" else make_policy(name)


def _strength_run(opponent, games, seed):
    result = arena.play_arena(["mcts", opponent], games, _mcts_or_baseline, board_size=10, num_players=4, seed=seed)
    return opponent, seed, result


def strength(games, seeds=STRENGTH_SEEDS, workers=None):
    """The mcts agent against three random and three greedy players, `games`
    rotated games per seed; the runs go to processes of their own."""
    runs = [(opponent, games, seed) for opponent in ("random", "greedy") for seed in seeds]
    start = time.perf_counter()
    with ProcessPoolExecutor(max_workers=workers or min(len(runs), os.cpu_count() or 1)) as pool:
        results = list(pool.map(_strength_run, *zip(*runs)))
    for opponent in ("random", "greedy"):
        wins = played = 0
        rates = []
        for name, seed, result in results:
            if name != opponent:
                continue
            row, other = result.summary()["mcts"], result.summary()[opponent]
            seats = " ".join(f"{100 * rate:3.0f}%" for _, rate, _ in result.by_seat()["mcts"])
            print(f"mcts (200 sims) vs 3 x {opponent:<6} on 10x10, seed {seed:>4}: wins {row['win_rate'] * 100:5.1f}%"
                  f" [{row['low'] * 100:.1f}%, {row['high'] * 100:.1f}%], shared tops {row['shared']},"
                  f" mean score {row['mean_score']:.1f} vs {other['mean_score']:.1f}, by seat {seats}")
            wins, played = wins + row["wins"], played + row["games"]
            rates.append(row["win_rate"])
        lo, hi = arena.wilson_interval(wins, played)
        target = 90 if opponent == "random" else 60
        print(f"mcts (200 sims) vs 3 x {opponent:<6} on 10x10, {len(rates)} seeds x {games} games: wins"
              f" {100 * wins / played:5.1f}% [{100 * lo:.1f}%, {100 * hi:.1f}%], seeds {100 * min(rates):.1f}% to"
              f" {100 * max(rates):.1f}% (target >= {target}%)")
    print(f"strength: {len(runs)} runs in {time.perf_counter() - start:.0f} s")


def _seat_run(simulations, games, seed):
    def make(name):
        return make_policy(name, simulations=simulations) if name == "mcts" else make_policy(name)
    result = arena.play_arena(["mcts", "random"], games, make, board_size=10, num_players=4, seed=seed)
    return simulations, result


def seat_study(simulations_list, games, seeds=STRENGTH_SEEDS):
    """The mcts agent's win rate in each seat against three random players, at
    several simulation counts: how much of what it misses lies in the last
    seat, whose opening the corner rule forces, and whether more search
    would win it."""
    runs = [(sims, games, seed) for sims in simulations_list for seed in seeds]
    with ProcessPoolExecutor(max_workers=min(len(runs), os.cpu_count() or 1)) as pool:
        results = list(pool.map(_seat_run, *zip(*runs)))
    for sims in simulations_list:
        # Each seed's by-seat rates pooled, weighted by the games played there.
        wins, played = [0.0] * 4, [0] * 4
        for ran, result in results:
            if ran != sims:
                continue
            for seat, (games, rate, _) in enumerate(result.by_seat()["mcts"]):
                played[seat] += games
                wins[seat] += rate * games
        by_seat = "  ".join(f"seat {seat}: {100 * wins[seat] / played[seat]:5.1f}%" for seat in range(4))
        print(f"mcts ({sims:>5} sims) vs 3 x random on 10x10, {sum(played)} games, outright wins by seat: {by_seat};"
              f" all seats {100 * sum(wins) / sum(played):5.1f}%")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller runs")
    parser.add_argument("--positions", type=int, default=None, help="positions for the hash check (default 10**6)")
    parser.add_argument("--strength-games", type=int, default=None,
                        help="arena games per opponent and seed (default 200)")
    parser.add_argument("--strength-seeds", type=lambda text: tuple(int(s) for s in text.split(",")),
                        default=STRENGTH_SEEDS, help="arena seeds, comma-separated (default 2024,1,2,3,4)")
    parser.add_argument("--strength-only", action="store_true", help="the strength figures alone")
    parser.add_argument("--seat-study", metavar="SIMULATIONS",
                        type=lambda text: tuple(int(s) for s in text.split(",")),
                        help="only the win rate by seat against random players at these simulation counts,"
                             " e.g. 200,1000,5000 (--strength-games games per seed)")
    parser.add_argument("--native", metavar="PROGRAM", help="the search_bench program: thread scaling without Python")
    args = parser.parse_args()
    quick = args.quick
    if args.seat_study:
        seat_study(args.seat_study, args.strength_games or (8 if quick else 200), args.strength_seeds)
        return
    if args.strength_only:
        strength(args.strength_games or (8 if quick else 200), args.strength_seeds)
        return
    samples = positions(40 if quick else 200, seed=1)
    copy_and_play(samples, repeat=20 if quick else 100)
    search_overhead(samples[:32], simulations=50 if quick else 200)
    network_leaves(samples[:64], simulations=32 if quick else 96)
    # 256 roots: a thread that takes the last root alone then idles for a
    # smaller share of the run than with 64.
    thread_scaling(20, 16 if quick else 256, 10 if quick else 40)
    if args.native:
        figures = subprocess.run([args.native, "--roots", "64" if quick else "256", "--simulations", "20" if quick else "40",
                                  "--rounds", "3"],
                                 capture_output=True, text=True, check=True).stdout.split()
        values = dict(zip(figures[::2], figures[1::2]))
        print("native search (C++, no Python): " + "  ".join(
            f"T={t}: {float(values[f'simulations_per_s_T{t}']):8.0f}/s ({values[f'speedup_over_T_T{t}']} x T)"
            for t in (1, 2, 4, 8)) + ", the same visit counts on every thread count")
        print(f"engine's cost per simulation, constant evaluator (C++, no Python, {64 if quick else 256} roots):"
              f" {float(values['constant_evaluator_us_per_simulation']):.2f} us vs one mask + play + undo"
              f" {float(values['mask_play_undo_us']):.2f} us: overhead ratio"
              f" {float(values['constant_evaluator_overhead_ratio']):.2f} (target <= 3)")
        print(f"engine's cost per leaf of the batched search (C++, no Python, 8 leaves per root, CSR priors,"
              f" int8 planes, one thread): {float(values['batched_us_per_leaf']):.2f} us (target <= 5 us)")
    hash_collisions(args.positions or (20_000 if quick else 1_000_000), seed=3)
    strength(args.strength_games or (8 if quick else 200), args.strength_seeds)


if __name__ == "__main__":
    main()
