"""The Gumbel root against PUCT at the same simulations: agreement with a much longer search, and time.

    python bench/gumbel_root.py [--net PATH] [--positions 200] [--simulations 64 200] [--reference 1600]

Positions come from self-play games of the network (every move of a few
games, the first ones left out). At each, the action of a PUCT search of
``--reference`` simulations is the reference; for each budget, the PUCT
search's most visited action and the Gumbel root's choice (16 candidates, one
draw per position; and without draws, ``gumbel 0``, as a player that does not
explore would search) are compared with it. Both searches evaluate their leaves
with the same network, in batches over all positions.
"""

from __future__ import annotations

import argparse
import os
import time
from pathlib import Path

import numpy as np

from cornex_gym.learn.evaluator import OnnxEvaluator
from cornex_gym.learn.gumbel import gumbel_search
from cornex_gym.learn.play import run_searches, search_batch
from cornex_gym.networks import default_network
from cornex_gym.search import State


def positions(evaluator: OnnxEvaluator, count: int, seed: int) -> list[State]:
    """Positions of games that the network's 32-simulation search plays, moves drawn by visits."""
    size, players, rule = (evaluator.config[k] for k in ("board_size", "num_players", "corner_rule"))
    rng = np.random.default_rng(seed)
    found: list[State] = []
    while len(found) < count:
        games = [State(size, players, rule) for _ in range(16)]
        while any(not g.game_over for g in games):
            live = [g for g in games if not g.game_over]
            batch = search_batch(live, evaluator, 32, 0, leaves_per_root=4)
            run_searches([batch], evaluator)
            for g, visits in zip(live, batch.search.visit_counts()):
                if len(g.history) >= players and len(g.legal_actions()) > 1:
                    found.append(g.copy())
                g.play(int(rng.choice(len(visits), p=visits / visits.sum())))
    return found[:count]


def puct(evaluator: OnnxEvaluator, roots: list[State], simulations: int) -> np.ndarray:
    batch = search_batch(roots, evaluator, simulations, 0, leaves_per_root=4)
    run_searches([batch], evaluator)
    return np.argmax(batch.search.visit_counts(), axis=1)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--net", type=Path, default=None, help="an exported network (default: the shipped one)")
    parser.add_argument("--positions", type=int, default=200)
    parser.add_argument("--simulations", type=int, nargs="+", default=[64, 200])
    parser.add_argument("--reference", type=int, default=1600)
    parser.add_argument("--seed", type=int, default=5)
    parser.add_argument("--threads", type=int, default=4, help="ONNX Runtime threads")
    args = parser.parse_args()
    print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")
    evaluator = OnnxEvaluator(args.net or default_network(), num_threads=args.threads)
    roots = positions(evaluator, args.positions, args.seed)
    start = time.perf_counter()
    reference = puct(evaluator, roots, args.reference)
    print(f"{len(roots)} positions; reference: PUCT at {args.reference} simulations"
          f" ({time.perf_counter() - start:.0f} s)")
    print(f"{'simulations':>11}  {'PUCT agrees':>11}  {'Gumbel agrees':>13}  {'gumbel 0 agrees':>15}"
          f"  {'PUCT s':>7}  {'Gumbel s':>8}")
    for n in args.simulations:
        start = time.perf_counter()
        chosen = puct(evaluator, roots, n)
        puct_s = time.perf_counter() - start
        rngs = [np.random.default_rng([args.seed, i]) for i in range(len(roots))]
        start = time.perf_counter()
        choices = gumbel_search(roots, rngs, evaluator, n, actions=16)
        gumbel_s = time.perf_counter() - start
        gumbel = np.array([c.action for c in choices])
        plain = np.array([c.action for c in gumbel_search(roots, rngs, evaluator, n, actions=16,
                                                          gumbel_scale=0.0)])
        print(f"{n:>11}  {np.mean(chosen == reference):>11.1%}  {np.mean(gumbel == reference):>13.1%}"
              f"  {np.mean(plain == reference):>15.1%}  {puct_s:>7.1f}  {gumbel_s:>8.1f}")


if __name__ == "__main__":
    main()
