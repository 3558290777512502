"""Benchmark of native self-play and VectorGame, every ratio measured in this run.

- rollout of random 4-player default games on one thread against the README's
  Python loop over CornexGame (games per second);
- rollout against the kernel-only cost of the same plies (the mover's legal
  actions, then play: legality, placement, turn flow), from the C++ program
  ``rollout_bench`` (built by ``make bench``), which also times rollout there;
- rollout thread scaling at T = 2, 4, 8 (games per second over T times one thread's);
- the kernel-only cost at each scan width the CPU runs (one row at a time,
  four with AVX2, eight with AVX-512), a ``rollout_bench`` process per width
  and round;
- ``VectorGame.masks`` + ``step`` from Python with N = 256 on one thread, per
  game-step, against rollout's per-ply cost.

The timings are taken in rounds, each round every measurement once (the
Python loop, one thread, each thread count, one thread again, the VectorGame
loop), so that a ratio compares figures taken seconds apart (the machine's
load moves them by tens of percent over a minute); ratios are given as the
median and the range over the rounds.

Usage: python bench/vector.py [--kernel PATH/rollout_bench] [--games N] [--rounds R]
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from cornex_gym.core import CornexGame
from cornex_gym.vector import VectorGame


def python_loop(games: int, seed: int = 0) -> float:
    """Games per second of the README's loop."""
    game = CornexGame()
    rng = np.random.default_rng(seed)
    start = time.perf_counter()
    for _ in range(games):
        game.reset()
        while not game.game_over:
            p = game.current_player
            mask = game.get_valid_actions(p)
            action = int(rng.choice(np.flatnonzero(mask)))
            game.play_move(p, action)
            game.next_player()
    return games / (time.perf_counter() - start)


def rollout_seconds(vg: VectorGame, games: int, seed: int) -> tuple[float, int]:
    """Seconds of one rollout of `games` games on `vg`'s threads, and its plies."""
    start = time.perf_counter()
    ro = vg.rollout(games, seed=seed)
    return time.perf_counter() - start, int(ro.actions.size)


def vector_cost(vg: VectorGame) -> float:
    """Seconds per game-step (a step of a running game) of masks() + step() over `vg`'s games, played
    from new games to the end of the last one."""
    vg.reset(seed=0)
    spent, game_steps = 0.0, 0
    while not vg.game_over.all():
        running = int((~vg.game_over).sum())
        t0 = time.perf_counter()
        masks = vg.masks()
        t1 = time.perf_counter()
        actions = masks.argmax(axis=1)  # the first legal action: chosen outside the timing
        t2 = time.perf_counter()
        vg.step(actions)
        spent += (t1 - t0) + (time.perf_counter() - t2)
        game_steps += running
    return spent / game_steps


def spread(values: list[float], digits: int = 2) -> str:
    """Median and range of per-round figures."""
    return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f}-{max(values):.{digits}f})"


def kernel_figures(exe: str | None, games: int) -> dict[str, float] | None:
    if not exe or not os.path.exists(exe):
        return None
    out = subprocess.run([exe, "--games", str(games)], capture_output=True, text=True, check=True).stdout
    return {key: float(value) for key, value in (line.split() for line in out.splitlines() if line.strip())}


def kernel_widths(exe: str | None, games: int, rounds: int) -> dict[int, tuple[list[float], list[float]]]:
    """Kernel-only us per ply at each scan width the CPU runs, a process per width and round (a process
    that ran wide vector code would slow the others), and each round's speed-up over one row."""
    if not exe or not os.path.exists(exe):
        return {}
    figures: dict[int, tuple[list[float], list[float]]] = {}
    for _ in range(rounds):
        timed = {}
        for width in (1, 4, 8):
            done = subprocess.run([exe, "--games", str(games), "--lanes", str(width), "--kernel-only"],
                                  capture_output=True, text=True)
            if done.returncode == 3:  # a width this CPU does not run
                continue
            done.check_returncode()
            timed[width] = float(dict(line.split() for line in done.stdout.splitlines())["kernel_us_per_ply"])
        for width, us in timed.items():
            figures.setdefault(width, ([], []))
            figures[width][0].append(us)
            figures[width][1].append(timed[1] / us)
    return figures


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kernel", help="path of the rollout_bench program")
    parser.add_argument("--games", type=int, default=300, help="games per thread of a rollout timing (default 300)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of interleaved timings (default 5)")
    args = parser.parse_args(argv)

    threads = (2, 4, 8)
    pools = {t: VectorGame(0, num_threads=t) for t in (1, *threads)}
    stepped = VectorGame(256, seed=0)
    # Every round times one thread, each thread count, one thread again, then the
    # VectorGame loop; each ratio is taken within its round, against the mean of
    # the round's two one-thread timings.
    loops: list[float] = []
    loop_ratio: list[float] = []
    one_rates: list[float] = []
    per_ply: list[float] = []
    scaling: dict[int, list[float]] = {t: [] for t in threads}
    rates: dict[int, list[float]] = {t: [] for t in threads}
    step_cost: list[float] = []
    step_ratio: list[float] = []
    for r in range(args.rounds):
        loops.append(python_loop(max(5, args.games // 30), seed=r))
        first, plies = rollout_seconds(pools[1], args.games, seed=r)
        timed = {t: rollout_seconds(pools[t], args.games * t, seed=r)[0] for t in threads}
        second, _ = rollout_seconds(pools[1], args.games, seed=r)
        one = args.games / ((first + second) / 2)
        ply = (first + second) / 2 / plies
        cost = vector_cost(stepped)
        one_rates.append(one)
        loop_ratio.append(one / loops[-1])
        per_ply.append(ply)
        for t in threads:
            rates[t].append(args.games * t / timed[t])
            scaling[t].append(rates[t][-1] / (t * one))
        step_cost.append(cost)
        step_ratio.append(cost / ply)

    one = statistics.median(one_rates)
    rows = [
        ("Python loop over CornexGame (README), games/s", f"{statistics.median(loops):10.1f}", ""),
        ("rollout, 1 thread, games/s", f"{one:10.1f}", f"{spread(loop_ratio, 1)}x the loop"),
    ]
    for t in threads:
        rows.append((f"rollout, {t} threads, games/s", f"{statistics.median(rates[t]):10.1f}",
                     f"{spread(scaling[t])} of {t}x one thread"))
    rows.append(("rollout, us per ply", f"{statistics.median(per_ply) * 1e6:10.2f}",
                 f"{plies / args.games:.1f} plies per game"))
    kernel = kernel_figures(args.kernel, args.games)
    if kernel is not None:
        rows.append(("kernel only (same plies, C++), us per ply", f"{kernel['kernel_us_per_ply']:10.2f}",
                     f"rollout there {kernel['rollout_us_per_ply'] / kernel['kernel_us_per_ply']:.2f}x"))
    widths = kernel_widths(args.kernel, args.games, args.rounds)
    for width, (us, ratios) in widths.items():
        used = " (in use)" if kernel is not None and int(kernel["scan_lanes"]) == width else ""
        rows.append((f"kernel only, scans of {width} row{'s' if width > 1 else ''}{used}, us per ply",
                     f"{statistics.median(us):10.2f}", f"{spread(ratios)}x as fast as 1 row"))
    rows.append(("VectorGame masks+step, N=256, us per game-step", f"{statistics.median(step_cost) * 1e6:10.2f}",
                 f"{spread(step_ratio)}x rollout's ply"))
    width = max(len(r[0]) for r in rows)
    print(f"{'native self-play and VectorGame':<{width}}  {'figure':>10}  ratio, median (range) of {args.rounds} rounds")
    for name, value, ratio in rows:
        print(f"{name:<{width}}  {value}  {ratio}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
