"""Self-play on a local Ray into a Parquet dataset: games per second at 1, 2, 4, 8 workers.

For each worker count k the same run is timed twice in one go: as Ray tasks
(``cornex_gym.distributed.selfplay``, one thread per task, shards written to a
temporary directory) and in process (``cornex_gym.vector.rollout`` on k
threads, nothing written).  Printed per k: Ray's games per second, its scaling
against k times one worker, and Ray's overhead against the in-process rollout
at the same thread count.  Ray starts once with as many CPUs as the largest k,
and a warm-up run starts and loads every worker before anything is timed.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import time

import ray

from cornex_gym import distributed
from cornex_gym.vector import rollout


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", default="1,2,4,8", help="worker counts (default 1,2,4,8)")
    parser.add_argument("--shards-per-worker", type=int, default=2, help="shards per worker and run (default 2)")
    parser.add_argument("--games-per-shard", type=int, default=1000, help="games per shard (default 1000)")
    parser.add_argument("--board-size", type=int, default=20)
    parser.add_argument("--players", type=int, default=4)
    parser.add_argument("--agents", default="random")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure, the fastest counts (default 3)")
    args = parser.parse_args(argv)
    counts = [int(k) for k in args.workers.split(",")]
    game_options = dict(board_size=args.board_size, num_players=args.players, agents=(args.agents,))

    ray.init(address="local", num_cpus=max(counts), include_dashboard=False, logging_level="error", log_to_driver=False)
    scratch = tempfile.mkdtemp(prefix="cornex-ray-bench-")
    runs = 0

    def ray_run(num_games: int, workers: int) -> float:
        nonlocal runs
        runs += 1
        out = os.path.join(scratch, f"run{runs}")
        start = time.perf_counter()
        distributed.selfplay(num_games, out, workers=workers, games_per_shard=args.games_per_shard, seed=runs,
                             **game_options)
        seconds = time.perf_counter() - start
        shutil.rmtree(out)
        return seconds

    def in_process(num_games: int, threads: int) -> float:
        start = time.perf_counter()
        rollout(num_games, num_threads=threads, seed=runs, **game_options)
        return time.perf_counter() - start

    try:
        ray_run(args.games_per_shard * max(counts), max(counts))  # start and load every worker
        in_process(args.games_per_shard, 1)
        print(f"Ray self-play into Parquet: {args.board_size}x{args.board_size} board, {args.players} players,"
              f" {args.agents} agents, {args.games_per_shard} games per shard, {args.shards_per_worker} shards"
              f" per worker, best of {args.repeat}; {os.cpu_count()} cores")
        print(f"{'workers':>7} {'games':>7} {'Ray games/s':>12} {'scaling':>8} {'in-process games/s':>19}"
              f" {'Ray overhead':>13}")
        one = None
        for k in counts:
            num_games = args.games_per_shard * args.shards_per_worker * k
            # Alternate the two so that a change of the machine's load touches both alike.
            timings = [(ray_run(num_games, k), in_process(num_games, k)) for _ in range(args.repeat)]
            ray_rate = num_games / min(t[0] for t in timings)
            local_rate = num_games / min(t[1] for t in timings)
            one = ray_rate if one is None and k == 1 else one
            scaling = f"{ray_rate / (k * one):7.2f}x" if one else "      -"
            print(f"{k:7d} {num_games:7d} {ray_rate:12.0f} {scaling:>8} {local_rate:19.0f}"
                  f" {100 * (1 - ray_rate / local_rate):12.1f}%")
        print("scaling: games/s over k times one worker's; Ray overhead: 1 - Ray's games/s over the in-process"
              " rollout's on as many threads")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        ray.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
