"""A training round's self-play on Ray actors against in process: seconds per round, and whether the samples match.

    python bench/ray_learn.py [--net PATH] [--games 64] [--actors 1 2 4] [--simulations 64] [--rounds 3]

The round is the network's self-play (the shipped network by default) of
``--games`` games, ``--simulations`` per full search. Each actor count gets a
local Ray of one CPU per actor and actors of one search thread and one ONNX
Runtime thread; one warm-up round loads the network into every actor. Then
``--rounds`` times: the round in process (one thread), on the actors, and in
process again; the actors' seconds are compared with the mean of the two
in-process runs around them, so a shared machine's drift weighs on both.
Printed: median seconds of both ways, the speed-up, and whether every round's
samples were the in-process ones, array for array.
"""

from __future__ import annotations

import argparse
import os
import logging
import statistics
import time
from pathlib import Path

import numpy as np
import ray

from cornex_gym.distributed import LOCAL_RAY_OPTIONS
from cornex_gym.learn.evaluator import OnnxEvaluator
from cornex_gym.learn.play import Samples, SelfPlayConfig, selfplay
from cornex_gym.learn.remote import RaySelfPlay
from cornex_gym.networks import default_network

ARRAYS = ("observations", "offsets", "policy_ids", "policy_probs", "values")


def same(a: Samples, b: Samples) -> bool:
    return all(np.array_equal(getattr(a, n), getattr(b, n)) for n in ARRAYS) and a.scores == b.scores


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--net", type=Path, default=None)
    parser.add_argument("--games", type=int, default=64)
    parser.add_argument("--actors", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--simulations", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--root", choices=("dirichlet", "gumbel"), default="dirichlet")
    args = parser.parse_args()
    print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")
    path = args.net or default_network()
    network = path.read_bytes()
    here_eval = OnnxEvaluator(network, num_threads=1)
    size, players, rule = (here_eval.config[k] for k in ("board_size", "num_players", "corner_rule"))
    config = SelfPlayConfig(size, players, rule, simulations=args.simulations,
                            fast_simulations=max(1, args.simulations // 5), root=args.root)
    print(f"{path.name}: {args.games} games a round, {args.simulations} simulations, root {args.root}")
    print(f"{'actors':>6}  {'in process s':>12}  {'actors s':>8}  {'speed-up':>8}  samples equal")
    for actors in args.actors:
        ray.init(num_cpus=actors, **LOCAL_RAY_OPTIONS)
        try:
            with RaySelfPlay(actors, num_threads=1, onnx_threads=1) as pool:
                pool.play(network, config, actors, 0)   # warm-up: every actor imports and loads the network
                here_s, there_s, equal = [], [], True
                for r in range(args.rounds):
                    seed = 1000 + r
                    start = time.perf_counter()
                    before = selfplay(here_eval, config, args.games, seed)
                    middle = time.perf_counter()
                    there = pool.play(network, config, args.games, seed)
                    after = time.perf_counter()
                    selfplay(here_eval, config, args.games, seed)
                    end = time.perf_counter()
                    here_s.append(((middle - start) + (end - after)) / 2)
                    there_s.append(after - middle)
                    equal = equal and same(before, there)
        finally:
            ray.shutdown()
        h, t = statistics.median(here_s), statistics.median(there_s)
        print(f"{actors:>6}  {h:>12.2f}  {t:>8.2f}  {h / t:>7.2f}x  {'yes' if equal else 'NO'}")


if __name__ == "__main__":
    logging.getLogger("ray").setLevel(logging.WARNING)
    main()
