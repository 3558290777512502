"""Benchmark of native self-play and VectorGame, every ratio measured in this run.

- rollout of random 4-player default games on one thread against the README's
  Python loop over CornexGame (games per second);
- rollout against the kernel-only cost of the same plies (the mover's legal
  actions, then play: legality, placement, turn flow), from the C++ program
  ``rollout_bench`` (built by ``make bench``), which also times rollout there;
- rollout thread scaling at T = 2, 4, 8 (games per second over T times one thread's);
- ``VectorGame.masks`` + ``step`` from Python with N = 256 on one thread, per
  game-step, against rollout's per-ply cost.

Usage: python bench/vector.py [--kernel PATH/rollout_bench] [--games N]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time

import numpy as np

from cornex_gym.core import CornexGame
from cornex_gym.vector import VectorGame, rollout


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


def rollout_rate(games: int, threads: int, repeat: int = 3) -> tuple[float, float]:
    """Best games per second over `repeat` runs, and the plies per game."""
    best, plies = 0.0, 0.0
    for r in range(repeat):
        start = time.perf_counter()
        ro = rollout(games, seed=r, num_threads=threads)
        best = max(best, games / (time.perf_counter() - start))
        plies = ro.actions.size / games
    return best, plies


def vector_cost(n: int = 256, repeat: int = 3) -> float:
    """Seconds per game-step (a step of a running game) of masks() + step() with n games on one thread."""
    best = float("inf")
    for _ in range(repeat):
        vg = VectorGame(n, seed=0)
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
        best = min(best, spent / game_steps)
    return best


def kernel_figures(exe: str | None, games: int) -> dict[str, float] | None:
    if not exe or not os.path.exists(exe):
        return None
    out = subprocess.run([exe, "--games", str(games)], capture_output=True, text=True, check=True).stdout
    return {key: float(value) for key, value in (line.split() for line in out.splitlines() if line.strip())}


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kernel", help="path of the rollout_bench program")
    parser.add_argument("--games", type=int, default=400, help="games per rollout measurement (default 400)")
    args = parser.parse_args(argv)

    loop = python_loop(max(5, args.games // 40))
    one, plies = rollout_rate(args.games, 1)
    rows = [
        ("Python loop over CornexGame (README), games/s", f"{loop:10.1f}", ""),
        ("rollout, 1 thread, games/s", f"{one:10.1f}", f"{one / loop:6.1f}x the loop"),
    ]
    for threads in (2, 4, 8):
        rate, _ = rollout_rate(args.games * threads, threads)
        rows.append((f"rollout, {threads} threads, games/s", f"{rate:10.1f}",
                     f"{rate / (threads * one):6.2f} of {threads}x one thread"))
    per_ply = 1.0 / (one * plies)
    rows.append(("rollout, us per ply", f"{per_ply * 1e6:10.2f}", f"{plies:.1f} plies per game"))
    kernel = kernel_figures(args.kernel, args.games)
    if kernel is not None:
        rows.append(("kernel only (same plies, C++), us per ply", f"{kernel['kernel_us_per_ply']:10.2f}",
                     f"rollout there {kernel['rollout_us_per_ply'] / kernel['kernel_us_per_ply']:.2f}x"))
    step = vector_cost()
    rows.append(("VectorGame masks+step, N=256, us per game-step", f"{step * 1e6:10.2f}",
                 f"{step / per_ply:6.2f}x rollout's ply"))
    width = max(len(r[0]) for r in rows)
    print(f"{'native self-play and VectorGame':<{width}}  {'figure':>10}  ratio")
    for name, value, ratio in rows:
        print(f"{name:<{width}}  {value}  {ratio}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
