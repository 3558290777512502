"""Self-play on a local Ray into a Parquet dataset: games per second at 1, 2, 4, 8 workers.

For each worker count k the same games are played, in rounds, two ways: as
Ray tasks (``cornex_gym.distributed.selfplay``, one thread per task, shards
written to a temporary directory) and in process (``cornex_gym.vector.rollout``
on k threads, nothing written).  A round plays one way, then the other, then
the first again, and compares the middle run with the mean of the two around
it: a machine whose speed drifts during the round (a shared one does, by tens
of per cent within seconds) weighs on both alike.  Which way is in the middle
alternates from round to round.  For k > 1 the round also begins and ends with
a run of one worker (``workers=1`` on the same Ray, the shards of one of the k),
and Ray's scaling is the k-worker rate of the round against k times the mean
of those two: a figure from the same minutes, not against a one-worker run
played minutes before.  Printed per k: the median games per second of both
ways, Ray's scaling, and Ray's overhead against the in-process rollout of the
same round (medians, and the spread over rounds).
For each k a local Ray of k CPUs is started as a run without a cluster starts
one, and a warm-up run has every worker import and play before anything is
timed.
"""

from __future__ import annotations

import argparse
import logging
import os
import shutil
import statistics
import sys
import tempfile
import time

import ray

from cornex_gym import distributed
from cornex_gym.vector import rollout


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", default="1,2,4,8", help="worker counts (default 1,2,4,8)")
    parser.add_argument("--shards-per-worker", type=int, default=8, help="shards per worker and run (default 8)")
    parser.add_argument("--games-per-shard", type=int, default=1000,
                        help="games per shard (default 1000, as selfplay's)")
    parser.add_argument("--board-size", type=int, default=20)
    parser.add_argument("--players", type=int, default=4)
    parser.add_argument("--agents", default="random")
    parser.add_argument("--repeat", type=int, default=5, help="rounds per worker count (default 5)")
    args = parser.parse_args(argv)
    counts = [int(k) for k in args.workers.split(",")]
    game_options = dict(board_size=args.board_size, num_players=args.players, agents=(args.agents,))

    scratch = tempfile.mkdtemp(prefix="cornex-ray-bench-")

    def ray_run(num_games: int, workers: int, seed: int, games_per_shard: int = args.games_per_shard) -> float:
        out = os.path.join(scratch, f"run{seed}")
        start = time.perf_counter()
        distributed.selfplay(num_games, out, workers=workers, games_per_shard=games_per_shard, seed=seed,
                             **game_options)
        seconds = time.perf_counter() - start
        shutil.rmtree(out)
        return seconds

    def in_process(num_games: int, threads: int, seed: int) -> float:
        start = time.perf_counter()
        rollout(num_games, num_threads=threads, seed=seed, **game_options)
        return time.perf_counter() - start

    print(f"Ray self-play into Parquet: {args.board_size}x{args.board_size} board, {args.players} players,"
          f" {args.agents} agents, {args.games_per_shard} games per shard, {args.shards_per_worker} shards"
          f" per worker, median of {args.repeat} rounds; {os.cpu_count()} cores,"
          f" load average {os.getloadavg()[0]:.1f}")
    print(f"{'workers':>7} {'games':>7} {'Ray games/s':>12} {'scaling':>8} {'spread':>11} {'in-process games/s':>19}"
          f" {'Ray overhead':>13} {'spread':>15}")
    seed = 0
    try:
        in_process(4, 1, seed=0)  # the in-process engine is built once
        for k in counts:
            # A Ray of k CPUs, as a run without a cluster starts one; every worker imports and plays
            # (four short shards each) before anything is timed.
            ray.init(num_cpus=k, **{**distributed.LOCAL_RAY_OPTIONS, "logging_level": logging.ERROR}, log_to_driver=False)
            ray_run(8 * k, k, seed=0, games_per_shard=2)
            num_games = args.games_per_shard * args.shards_per_worker * k
            one_games = args.games_per_shard * args.shards_per_worker
            rates, scalings = [], []
            for round_number in range(args.repeat):
                seed += 1  # the same games both ways, other games each round
                first = ray_run(one_games, 1, seed) if k > 1 else None
                if round_number % 2:
                    before, remote, after = (in_process(num_games, k, seed), ray_run(num_games, k, seed),
                                             in_process(num_games, k, seed))
                    local = (before + after) / 2
                else:
                    before, local, after = (ray_run(num_games, k, seed), in_process(num_games, k, seed),
                                            ray_run(num_games, k, seed))
                    remote = (before + after) / 2
                rates.append((num_games / remote, num_games / local))
                if first is not None:
                    one = one_games / ((first + ray_run(one_games, 1, seed)) / 2)
                    scalings.append(num_games / remote / (k * one))
            ray.shutdown()
            ray_rate = statistics.median(r for r, _ in rates)
            local_rate = statistics.median(l for _, l in rates)
            overheads = sorted(100 * (1 - r / l) for r, l in rates)
            scalings = sorted(scalings) or [1.0]
            spread = f"{scalings[0]:.2f}..{scalings[-1]:.2f}" if k > 1 else "-"
            print(f"{k:7d} {num_games:7d} {ray_rate:12.0f} {statistics.median(scalings):7.2f}x {spread:>11}"
                  f" {local_rate:19.0f} {statistics.median(overheads):12.1f}% {overheads[0]:6.1f}..{overheads[-1]:5.1f}%",
                  flush=True)
        print("scaling: Ray's games/s on k workers over k times one worker's, both in the same round;"
              " Ray overhead: 1 - Ray's games/s over the in-process rollout's on as many threads, in the same round")
        print(f"load average at the end {os.getloadavg()[0]:.1f}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        ray.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
