"""``cornex-gym selfplay``: seeded games between policies, each final board and a summary."""

from __future__ import annotations

import argparse
import importlib
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import IO, Any

import numpy as np

from cornex_gym import records, render, vector
from cornex_gym.agents import POLICIES
from cornex_gym.cli.dataset_command import _add_ray_selfplay_options, cmd_selfplay_ray
from cornex_gym.cli.shared import (CommandError, ProgressBar, _add_agent_options, _agent_options, _game_report,
    _int_at_least, _is_terminal, _label, _on_off, _output_dir, _policy_names, _save_game_record, format_seconds)
from cornex_gym.core import CornexGame
from cornex_gym.game_config import MAX_BOARD_SIZE, MAX_PLAYERS
from cornex_gym.outcomes import WINS_NOTE, Tally, tally
from cornex_gym.selfplay import make_policies, plays_natively, policy_games


def _add_selfplay_parser(commands: Any) -> None:
    selfplay = commands.add_parser("selfplay", help="play seeded games between policies")
    selfplay.add_argument("--games", type=_int_at_least(1), default=1, help="number of games (default 1)")
    selfplay.add_argument("--seed", type=_int_at_least(0), default=0, help="seed of the whole run (default 0)")
    selfplay.add_argument("--board-size", type=_int_at_least(1, MAX_BOARD_SIZE), default=20,
                          help="board side (default 20)")
    selfplay.add_argument("--players", type=_int_at_least(1, MAX_PLAYERS), default=4, help="number of players (default 4)")
    selfplay.add_argument(
        "--corner-rule", type=_on_off, default=True, metavar="{on,off}",
        help="first moves at the starting corners (default on)",
    )
    selfplay.add_argument(
        "--agents", default="random", metavar="NAMES",
        help=f"comma-separated policy per seat, or one for all ({', '.join(sorted(POLICIES))}; default random)",
    )
    selfplay.add_argument(
        "--threads", type=_int_at_least(1, 256), default=1,
        help="threads that native agents play on (default 1)",
    )
    _add_agent_options(selfplay)
    selfplay.add_argument("--save-png", metavar="DIR", help="write each final board to DIR/game_NNNN.png")
    selfplay.add_argument("--save-games", metavar="DIR", help="write each game's record to DIR/game_NNNN.json")
    selfplay.add_argument("--quiet", action="store_true", help="print the summary only, not every board")
    selfplay.add_argument("--color", type=_on_off, default=None, metavar="{on,off}",
                          help="ANSI colours (default: when standard output is a terminal)")
    selfplay.add_argument("--progress", type=_on_off, nargs="?", const=True, default=None, metavar="{on,off}",
                          help="progress bar on standard error; alone it means on"
                               " (default: for several games on a terminal)")
    _add_ray_selfplay_options(selfplay)
    selfplay.set_defaults(run=cmd_selfplay)


@dataclass
class SelfplaySummary:
    """The scores, outright wins and shared tops per seat of a self-play run, and its times.

    ``seconds`` is the time spent playing the games; ``elapsed`` (set by the
    command when the run ends) is the wall time of the whole run, drawing and
    writing files included.
    """

    players: int
    games: int = 0
    moves: int = 0
    seconds: float = 0.0
    elapsed: float | None = None
    scores: list[list[int]] = field(default_factory=list)

    def add(self, game: CornexGame, moves: int, seconds: float) -> None:
        """Count a finished game, played in ``moves`` moves and ``seconds`` seconds."""
        self.add_scores([player.score for player in game.players], moves, seconds)

    def add_scores(self, scores: list[int], moves: int, seconds: float) -> None:
        """Count a finished game by its final scores."""
        self.scores.append(scores)
        self.games += 1
        self.moves += moves
        self.seconds += seconds

    def outcomes(self) -> Tally:
        """Outright wins and shared tops per seat so far."""
        return tally(self.scores, self.players)

    def table(self, agents: Sequence[str]) -> str:
        """The summary as printed, ``agents`` naming every seat's agent."""
        scores = np.array(self.scores, dtype=float).reshape(-1, self.players)
        counted = self.outcomes()
        lines = ["seat          agent     mean    min    max   wins shared"]
        for seat in range(self.players):
            column = scores[:, seat]
            lines.append(
                f"{_label(seat):<13} {agents[seat]:<8} {column.mean():6.1f} {column.min():6.0f}"
                f" {column.max():6.0f} {counted.wins[seat]:6d} {counted.shared[seat]:6d}"
            )
        lines.append(WINS_NOTE)
        lines.append(f"games with a shared top score: {counted.shared_games}")
        rate = f"{self.games / self.seconds:.1f} games/s" if self.seconds > 0 else "too fast to time"
        elapsed = "" if self.elapsed is None else f", {format_seconds(self.elapsed)} in all"
        lines.append(
            f"{self.games} games, {self.moves} moves: played in {format_seconds(self.seconds)} ({rate}){elapsed}"
        )
        return "\n".join(lines)


def cmd_selfplay(args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    if args.ray or args.out is not None:
        return cmd_selfplay_ray(args, out, err)
    run_start = time.perf_counter()
    names = _policy_names(args.agents, args.players)
    png_dir = _output_dir(args.save_png, "--save-png") if args.save_png else None
    if png_dir is not None:
        try:
            importlib.import_module("PIL")
        except ImportError:
            raise CommandError("--save-png needs Pillow; install it with: pip install 'cornex_gym[png]'") from None
    games_dir = _output_dir(args.save_games, "--save-games") if args.save_games else None
    game = CornexGame(board_size=args.board_size, num_players=args.players, corner_rule=args.corner_rule)
    if game.num_actions == 0:
        raise CommandError(f"--board-size: no piece fits on a board of size {args.board_size}", status=2)
    native = plays_natively(names, args.board_size)

    color = render.supports_color(out) if args.color is None else args.color
    show_progress = (args.games > 1 and _is_terminal(err)) if args.progress is None else args.progress
    rule = "on" if args.corner_rule else "off"
    out.write(
        f"self-play: {args.games} game(s), seed {args.seed}, {args.board_size}x{args.board_size} board,"
        f" {args.players} players, corner rule {rule}, agents {','.join(names)}"
        f"{f', {args.threads} threads' if native and args.threads > 1 else ''}\n"
    )
    summary = SelfplaySummary(players=args.players)
    progress = ProgressBar(args.games, err, show_progress)

    def finish(number: int, played: CornexGame | None, moves: int, record: records.GameRecord | None,
               history: Callable[[], list[tuple[int, int]]]) -> None:
        if played is not None:
            if png_dir is not None:
                render.save_png(played, png_dir / f"game_{number:04d}.png", moves=history())
            if not args.quiet:
                progress.clear()
                out.write(f"\ngame {number}/{args.games} ({moves} moves)\n{_game_report(played, color)}\n")
                out.flush()
        if games_dir is not None and record is not None:
            _save_game_record(games_dir, number, record)
        progress.update(number)

    if native:
        # Whole games natively, in batches so that the progress bar moves; game
        # g of the run is seeded from the run's seed and g alone, so batching
        # changes nothing.
        replay = not args.quiet or png_dir is not None
        runner = vector.VectorGame(0, board_size=args.board_size, num_players=args.players,
                                   corner_rule=args.corner_rule, num_threads=args.threads)
        batch = max(1, min(args.games, 64 * args.threads))
        done = 0
        while done < args.games:
            count = min(batch, args.games - done)
            start = time.perf_counter()
            rollout = runner.rollout(count, agents=names, seed=args.seed, first_game=done)
            seconds = time.perf_counter() - start
            saved = records.records_from_rollout(rollout, agents=names) if games_dir is not None else None
            for i in range(count):
                lo, hi = int(rollout.offsets[i]), int(rollout.offsets[i + 1])
                summary.add_scores([int(s) for s in rollout.scores[i]], hi - lo, seconds / count)
                finish(done + i + 1, rollout.game(i) if replay else None, hi - lo, saved[i] if saved else None,
                       _rollout_moves(rollout, lo, hi))
            done += count
    else:
        options = _agent_options(args, names)
        games = policy_games(game, make_policies(names, options), names, seed=args.seed, first_game=0,
                             num_games=args.games, metadata={"agent_options": options} if options else None)
        start = time.perf_counter()
        for number, record in enumerate(games, start=1):
            moves = len(record.actions)
            summary.add(game, moves, time.perf_counter() - start)
            finish(number, game, moves, record, record.moves_until)
            start = time.perf_counter()
    progress.clear()
    summary.elapsed = time.perf_counter() - run_start
    out.write(f"\nsummary\n{summary.table(names)}\n")
    return 0


def _rollout_moves(rollout: vector.Rollout, lo: int, hi: int) -> Callable[[], list[tuple[int, int]]]:
    """The ``(player, action)`` pairs of plies ``lo`` to ``hi`` of a rollout, made when asked for."""
    return lambda: list(zip(rollout.players[lo:hi].tolist(), rollout.actions[lo:hi].tolist()))
