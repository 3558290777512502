"""Cost of writing observation planes, per game, next to a mask of the same games.

Positions of seeded random default games (20 x 20, 4 players) at every tenth
ply are held by a VectorGame and by search States; the planes are written:

- ``VectorGame.observations`` into a reused int8 buffer ``[N, 20, 20, 10]``;
- ``search.observe`` of the States, channels first, into a float32 buffer;
- ``VectorGame.masks`` into a reused buffer, the yardstick: its ratio is
  each figure over it, measured in the same round.

Figures are the best of interleaved rounds, in microseconds per game.

    python bench/planes.py [--rounds N] [--games N]
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from cornex_gym.core import CornexGame
from cornex_gym.search import State, observe
from cornex_gym.vector import VectorGame


def positions(games: int, seed: int) -> list[CornexGame]:
    held = []
    for g in range(games):
        rng = np.random.default_rng(seed + g)
        game = CornexGame()
        ply = 0
        while not game.game_over:
            if ply % 10 == 0:
                held.append(game.copy())
            seat = game.current_player
            legal = np.flatnonzero(game.get_valid_actions(seat))
            game.play_move(seat, int(legal[rng.integers(legal.size)]))
            game.next_player()
            ply += 1
    return held


def per_game(call, count: int, repeat: int) -> float:
    start = time.perf_counter()
    for _ in range(repeat):
        call()
    return (time.perf_counter() - start) / (repeat * count) * 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--games", type=int, default=12)
    args = parser.parse_args()
    games = positions(args.games, seed=0)
    vector = VectorGame.from_games(games)
    states = [State.from_game(game) for game in games]
    n = len(games)
    planes = np.zeros((n, 20, 20, 10), np.int8)
    floats = np.zeros((n, 10, 20, 20), np.float32)
    masks = np.zeros((n, vector.num_actions), np.bool_)
    timings = {
        "VectorGame.observations int8": lambda: vector.observations(out=planes),
        "search.observe float32, channels first": lambda: observe(states, out=floats, channels_first=True),
        "VectorGame.masks": lambda: vector.masks(out=masks),
    }
    best = dict.fromkeys(timings, float("inf"))
    ratios: dict[str, list[float]] = {name: [] for name in timings}
    for _ in range(args.rounds):
        round_figures = {name: per_game(call, n, 20) for name, call in timings.items()}
        for name, figure in round_figures.items():
            best[name] = min(best[name], figure)
            ratios[name].append(figure / round_figures["VectorGame.masks"])
    print(f"{n} positions; microseconds per game (best round), ratio to the masks (median of rounds)")
    for name in timings:
        print(f"  {name:42s} {best[name]:7.2f}  {sorted(ratios[name])[len(ratios[name]) // 2]:5.2f}")


if __name__ == "__main__":
    main()
