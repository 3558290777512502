"""A network's search: its strength in matches with rotated seats, and the engine's share of self-play time.

    python bench/learn.py --net PATH [--games 1000] [--simulations 200]

Needs ONNX Runtime (the ``net`` extra). Strength: the network's search (and
its policy alone) in one seat against the playout mcts agent, random and
greedy players in the others, on 10 x 10 with 4 players unless the network
says otherwise; outright wins with 95 % Wilson intervals (parity is
1 / players). Self-play: the time spent in the network's forward calls and
the rest (the engine's search, observations and masks, the Python around
them), over a few self-play games.
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

import numpy as np

from cornex_gym.agents import GreedyAgent, RandomAgent
from cornex_gym.arena import wilson_interval
from cornex_gym.learn.evaluator import OnnxEvaluator
from cornex_gym.learn.play import NetAgent, SearchEntry, SelfPlayConfig, match, selfplay


class _Timed:
    """An evaluator that counts the seconds its network's forward calls take."""

    def __init__(self, evaluator: OnnxEvaluator) -> None:
        self.evaluator, self.seconds = evaluator, 0.0
        forward = evaluator.forward

        def timed(x):
            start = time.perf_counter()
            try:
                return forward(x)
            finally:
                self.seconds += time.perf_counter() - start

        evaluator.forward = timed

    def __call__(self, leaves):
        return self.evaluator(leaves)


def _row(label: str, wins: int, shared: int, games: int) -> str:
    lo, hi = wilson_interval(wins, games)
    return f"{label:<44} {wins / games:7.1%}  [{lo:6.1%}, {hi:6.1%}]  shared tops {shared / games:5.1%}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--net", required=True, type=Path)
    parser.add_argument("--games", type=int, default=1000)
    parser.add_argument("--simulations", type=int, default=200)
    parser.add_argument("--selfplay-games", type=int, default=64)
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--threads", type=int, default=None, help="ONNX Runtime threads")
    args = parser.parse_args()
    net = OnnxEvaluator(args.net, num_threads=args.threads)
    size, players, rule = net.config["board_size"], net.config["num_players"], net.config["corner_rule"]
    print(f"network {args.net.name}: {size} x {size}, {players} players, {args.games} games per line,"
          f" {args.simulations} simulations, parity {1 / players:.0%}")
    search = SearchEntry(net, args.simulations)
    lines = [
        ("net search vs playout mcts", [search, SearchEntry(None, args.simulations)]),
        ("net search vs random", [search, RandomAgent()]),
        ("net search vs greedy", [search, GreedyAgent()]),
        ("net policy alone vs greedy", [NetAgent(net, simulations=0), GreedyAgent()]),
    ]
    for label, entries in lines:
        start = time.perf_counter()
        result = match(entries, args.games, size, players, rule, seed=args.seed)
        print(_row(label, result.wins[0], result.shared[0], args.games) + f"  ({time.perf_counter() - start:.0f} s)")
    timed = _Timed(OnnxEvaluator(args.net, num_threads=args.threads))
    start = time.perf_counter()
    samples = selfplay(timed, SelfPlayConfig(size, players, rule, simulations=args.simulations),
                       args.selfplay_games, seed=args.seed)
    total = time.perf_counter() - start
    leaves = timed.evaluator.leaves
    print(f"self-play: {samples.games} games, {leaves} leaves in {total:.1f} s; network {timed.seconds:.1f} s,"
          f" the rest (engine and Python) {total - timed.seconds:.1f} s = {(total - timed.seconds) / total:.1%}"
          f" of the time, {(total - timed.seconds) / max(leaves, 1) * 1e6:.1f} µs a leaf")


if __name__ == "__main__":
    np.seterr(all="ignore")
    main()
