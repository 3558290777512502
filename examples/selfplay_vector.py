"""A self-play loop over VectorGame: many games, one array call per ply, then the same games natively.

Needs nothing beyond the package.  Every ply, every running game's mover plays
a uniformly random legal action, chosen for all games at once with NumPy;
then ``rollout`` plays games of the same configuration entirely natively.

    python examples/selfplay_vector.py            # 256 games on the default board
    python examples/selfplay_vector.py --quick    # 16 games

Expected output (256 games; the rates depend on the machine):

    256 games of 20x20, 4 players: 14,992 plies in 66 array steps, 4.8 s
    mean scores by seat: 61.9 59.6 58.6 54.4
    rollout, 256 games natively: 0.57 s, 446 games/s
"""

from __future__ import annotations

import argparse
import time

import numpy as np
from numpy.typing import NDArray

from cornex_gym.vector import VectorGame


def random_legal(masks: NDArray[np.bool_], rng: np.random.Generator) -> NDArray[np.int64]:
    """A uniform legal action per row (0 for rows without one: games that are over ignore theirs)."""
    keys = rng.random(masks.shape, dtype=np.float32)
    keys[~masks] = -1.0
    return keys.argmax(axis=1).astype(np.int64)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--games", type=int, default=256)
    parser.add_argument("--quick", action="store_true", help="16 games")
    args = parser.parse_args(argv)
    games = 16 if args.quick else args.games

    vg = VectorGame(games, seed=0)
    rng = np.random.default_rng(0)
    start, steps = time.perf_counter(), 0
    plies = 0
    while not vg.game_over.all():
        masks = vg.masks()
        plies += int((~vg.game_over).sum())
        vg.step(random_legal(masks, rng))
        steps += 1
    elapsed = time.perf_counter() - start
    print(f"{games} games of {vg.board_size}x{vg.board_size}, {vg.num_players} players:"
          f" {plies:,} plies in {steps} array steps, {elapsed:.1f} s")
    print("mean scores by seat:", " ".join(f"{s:.1f}" for s in np.asarray(vg.scores).mean(axis=0)))

    start = time.perf_counter()
    records = vg.rollout(games, agents="random", seed=0)
    elapsed = time.perf_counter() - start
    print(f"rollout, {records.num_games} games natively: {elapsed:.2f} s, {records.num_games / elapsed:,.0f} games/s")


if __name__ == "__main__":
    main()
