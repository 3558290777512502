"""``cornex-gym selfplay --ray --out DIR``: the games as Ray tasks, into a Parquet dataset."""

from __future__ import annotations

import argparse
from collections.abc import Sequence
from typing import IO, Any

from cornex_gym.cli.shared import (CommandError, ProgressBar, _agent_options, _int_at_least, _is_terminal, _label,
    _policy_names, format_seconds)
from cornex_gym.outcomes import WINS_NOTE


def _add_ray_selfplay_options(selfplay: argparse.ArgumentParser) -> None:
    group = selfplay.add_argument_group("self-play on Ray into a Parquet dataset (needs the ray extra)")
    group.add_argument("--ray", action="store_true", help="play the games as Ray tasks and write a dataset to --out")
    group.add_argument("--out", metavar="DIR", help="the dataset directory (a rerun with the same arguments resumes)")
    group.add_argument("--address", metavar="ADDR",
                       help="an existing Ray cluster (default: RAY_ADDRESS, else a local Ray on this machine)")
    group.add_argument("--workers", type=_int_at_least(1), default=None, metavar="K",
                       help="shards played at a time (default: every CPU of the cluster)")
    group.add_argument("--games-per-shard", type=_int_at_least(1), default=1000, metavar="N",
                       help="games per Parquet file (default 1000)")


def cmd_selfplay_ray(args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    """``selfplay --ray --out DIR``: the games as Ray tasks, into a Parquet dataset."""
    if not (args.ray and args.out):
        raise CommandError("--ray and --out go together: --ray --out DIR writes a dataset", status=2)
    for option, value in (("--save-png", args.save_png), ("--save-games", args.save_games)):
        if value:
            raise CommandError(f"{option} does not go with --ray (read the games from the dataset)", status=2)
    names = _policy_names(args.agents, args.players)
    try:
        from cornex_gym import distributed
        from cornex_gym.dataset import DatasetError
    except ImportError as exc:
        raise CommandError(str(exc)) from None
    shards = -(-args.games // args.games_per_shard)
    rule = "on" if args.corner_rule else "off"
    out.write(
        f"self-play on Ray: {args.games} game(s) in {shards} shard(s), seed {args.seed},"
        f" {args.board_size}x{args.board_size} board, {args.players} players, corner rule {rule},"
        f" agents {','.join(names)}\n"
    )
    out.flush()
    show_progress = _is_terminal(err) if args.progress is None else args.progress
    progress = ProgressBar(shards, err, show_progress, unit="shards")
    try:
        result = distributed.selfplay(
            args.games, args.out, agents=names, board_size=args.board_size, num_players=args.players,
            corner_rule=args.corner_rule, seed=args.seed, games_per_shard=args.games_per_shard,
            agent_options=_agent_options(args, names), address=args.address, workers=args.workers,
            threads_per_worker=args.threads, progress=lambda done, total: progress.update(done),
        )
    except (DatasetError, PermissionError, ImportError, RuntimeError) as exc:
        raise CommandError(str(exc)) from None
    except ValueError as exc:
        raise CommandError(str(exc), status=2) from None
    finally:
        progress.clear()
    out.write(f"\n{_ray_summary(result, names)}\n")
    return 0


def _ray_summary(result: Any, names: Sequence[str]) -> str:
    lines = [
        f"dataset: {result.out_dir} ({result.num_shards} shards: {result.shards_played} played,"
        f" {result.shards_skipped} already complete)",
        "seat          agent     mean   wins shared  win rate",
    ]
    for seat, agent in enumerate(names):
        lines.append(f"{_label(seat):<13} {agent:<8} {result.mean_scores[seat]:6.1f} {result.wins[seat]:6d}"
                     f" {result.shared[seat]:6d} {100 * result.win_rates[seat]:8.1f} %")
    lines.append(WINS_NOTE)
    if result.games_played:
        lines.append(f"{result.games_played} games played in {format_seconds(result.seconds)}:"
                     f" {result.games_per_second:.1f} games/s ({result.plies} moves in the dataset)")
    else:
        lines.append(f"nothing left to play: all {result.num_games} games were in the dataset")
    return "\n".join(lines)
