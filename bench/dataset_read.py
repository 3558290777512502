"""Reading a self-play dataset: what the checks of cornex_gym's readers cost against a plain Parquet read.

A dataset of ``--shards`` shards of ``--games-per-shard`` games is written once
(the shards played in this process, as a run's tasks play them).  Each round
then times, one after the other, in an order that turns from round to round:

- ``pyarrow``: ``pyarrow.dataset.dataset(DIR).to_table()``, no check at all;
- ``read_dataset``: ``read_dataset(DIR, table=True)``: every shard a regular
  file of the recorded size and checksum, its games, configuration and counts
  compared with the manifest;
- ``rerun check``: what a rerun of a complete dataset does before it plays
  anything (every shard checked as above, through ``shard_is_complete``);
- ``checksums``: the size and SHA-256 of every shard alone, which a rerun
  checked before its shards were compared with the manifest.

Printed: the median seconds of each and their ratios to the plain read and to
the checksums, measured in the same rounds.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import pyarrow.dataset

from cornex_gym import distributed
from cornex_gym.dataset import MANIFEST_NAME, file_digest, read_dataset, read_manifest, shard_is_complete, write_json_atomic


def write_dataset(directory: Path, shards: int, per_shard: int, board_size: int, players: int) -> None:
    config = distributed._config(board_size, players, True, None, ("random",), None, per_shard)
    manifest = distributed._new_manifest({"config": config, "seed": 1, "num_games": shards * per_shard,
                                          "games_per_shard": per_shard})
    for shard in manifest["shards"]:
        plan = {"rollout": distributed.ROLLOUT_FUNCTION, "config": config, "seed": 1, "threads": os.cpu_count() or 1,
                "first_game": shard["first_game"], "num_games": shard["num_games"],
                "path": str(directory / shard["file"])}
        shard.update(distributed.play_shard(plan))
    manifest["complete"] = True
    write_json_atomic(manifest, directory / MANIFEST_NAME)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shards", type=int, default=8)
    parser.add_argument("--games-per-shard", type=int, default=1000)
    parser.add_argument("--board-size", type=int, default=20)
    parser.add_argument("--players", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=7, help="rounds (default 7)")
    args = parser.parse_args(argv)
    scratch = Path(tempfile.mkdtemp(prefix="cornex-dataset-bench-"))
    try:
        write_dataset(scratch, args.shards, args.games_per_shard, args.board_size, args.players)
        manifest = read_manifest(scratch)

        def rerun_check() -> None:
            assert all(shard_is_complete(scratch, shard, manifest) for shard in manifest["shards"])

        ways = {
            "pyarrow": lambda: pyarrow.dataset.dataset(scratch).to_table(),
            "read_dataset": lambda: read_dataset(scratch, table=True),
            "rerun check": rerun_check,
            "checksums": lambda: [file_digest(scratch / shard["file"]) for shard in manifest["shards"]],
        }
        times: dict[str, list[float]] = {name: [] for name in ways}
        names = list(ways)
        for number in range(args.repeat + 1):
            order = names if number % 2 else names[::-1]
            for name in order:
                start = time.perf_counter()
                ways[name]()
                if number:  # the first round warms the caches
                    times[name].append(time.perf_counter() - start)
        size = sum(shard["bytes"] for shard in manifest["shards"])
        games = args.shards * args.games_per_shard
        print(f"Reading a dataset of {games} games ({args.board_size}x{args.board_size}, {args.players} players,"
              f" {args.shards} shards, {size / 1e6:.1f} MB), median of {args.repeat} rounds;"
              f" load average {os.getloadavg()[0]:.1f}")
        median = {name: statistics.median(values) for name, values in times.items()}
        print(f"{'':>14} {'seconds':>9} {'games/s':>11} {'x pyarrow':>10} {'x checksums':>12}")
        for name in names:
            print(f"{name:>14} {median[name]:9.4f} {games / median[name]:11.0f} {median[name] / median['pyarrow']:10.2f}"
                  f" {median[name] / median['checksums']:12.2f}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
