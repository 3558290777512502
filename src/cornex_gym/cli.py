"""The ``cornex-gym`` command (also ``python -m cornex_gym``).

Subcommands:

- ``selfplay``: play seeded games between policies and print each final board
  and a summary (scores, wins and shared tops per seat, the time spent playing
  and the run's wall time);
- ``render``: draw a pickled game or a game record (at any ply) as text, as a
  PNG file, or a record's whole game as an animated GIF; ``--moves`` lists the
  moves up to the position drawn;
- ``arena``: play agents against each other with seats rotated and print win
  rates with 95 % intervals and mean scores per agent and per seat;
- ``serve``: play and watch games in a browser (a page and a JSON API);
- ``bench``: print the benchmark table.

A *win* is a game a seat ends alone on the top score; a top score two seats
share is counted apart, in the ``shared`` columns (see :mod:`cornex_gym.outcomes`).

Errors in arguments or files end with a one-line message and exit status 2
(usage) or 1 (anything else); no traceback is shown.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import inspect
import os
import pickle
import runpy
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any, NoReturn

import numpy as np

from cornex_gym import __version__, records, render, vector
from cornex_gym.agents import POLICIES, Policy, make_policy
from cornex_gym.core import CornexGame
from cornex_gym.outcomes import WINS_NOTE, Tally, tally, top_seats, winner
from cornex_gym.selfplay import make_policies, plays_natively, policy_games

PROG = "cornex-gym"


class CommandError(Exception):
    """A failure to report in one line; ``status`` is the exit status."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise CommandError(f"{self.prog}: {message}\n{self.format_usage().strip()}", status=2)


# ------------------------------------------------------------------ arguments


def _int_at_least(low: int, high: int | None = None) -> Any:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
        if value < low or (high is not None and value > high):
            bound = f"between {low} and {high}" if high is not None else f"at least {low}"
            raise argparse.ArgumentTypeError(f"must be {bound}, got {value}")
        return value

    return parse


def _on_off(text: str) -> bool:
    lowered = text.lower()
    if lowered in ("on", "yes", "true", "1"):
        return True
    if lowered in ("off", "no", "false", "0"):
        return False
    raise argparse.ArgumentTypeError(f"expected on or off, got {text!r}")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Rules engine of a polyomino placement board game.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    selfplay = commands.add_parser("selfplay", help="play seeded games between policies")
    selfplay.add_argument("--games", type=_int_at_least(1), default=1, help="number of games (default 1)")
    selfplay.add_argument("--seed", type=_int_at_least(0), default=0, help="seed of the whole run (default 0)")
    selfplay.add_argument("--board-size", type=_int_at_least(1, records.MAX_BOARD_SIZE), default=20,
                          help="board side (default 20)")
    selfplay.add_argument("--players", type=_int_at_least(1, 127), default=4, help="number of players (default 4)")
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

    draw = commands.add_parser("render", help="draw a pickled game or a game record")
    draw.add_argument("game", metavar="GAME",
                      help="a game record (.json), or a pickled game or environment (only open pickles you trust)")
    draw.add_argument("--png", metavar="OUT", help="write a PNG picture instead of printing the board")
    _add_record_render_options(draw)
    _add_dataset_render_options(draw)
    draw.add_argument("--cell-size", type=_int_at_least(1, 256), default=16, help="pixels per cell (default 16)")
    draw.add_argument("--color", type=_on_off, default=None, metavar="{on,off}",
                      help="ANSI colours (default: when standard output is a terminal)")
    draw.set_defaults(run=cmd_render)

    _add_arena_parser(commands)
    _add_serve_parser(commands)

    from cornex_gym.learn.cli import add_train_parser

    add_train_parser(commands)

    bench = commands.add_parser("bench", help="print the benchmark table")
    bench.add_argument("bench_args", nargs="*", metavar="ARG", help="arguments passed on to the benchmark")
    bench.set_defaults(run=cmd_bench)
    parser.set_defaults(subcommands=commands.choices)
    return parser


def parse_arguments(arguments: Sequence[str]) -> argparse.Namespace:
    """The parsed command line; an unknown option is reported with its subcommand's usage."""
    parser = build_parser()
    args, extra = parser.parse_known_args(arguments)
    if extra:
        owner = args.subcommands.get(args.command, parser)
        owner.error(f"unrecognized arguments: {' '.join(extra)}")
    return args


# -------------------------------------------------------------------- helpers


class ProgressBar:
    """A one-line progress bar redrawn in place, at most a few times a second.

    Args:
        total: The count that means done.
        stream: Where the bar is drawn (standard error for the commands).
        enabled: With False, :meth:`update` and :meth:`clear` do nothing.
        width: Characters of the bar itself.
        unit: What is counted, as shown (``"games"``, ``"shards"``).
    """

    def __init__(self, total: int, stream: IO[str], enabled: bool, width: int = 30, unit: str = "games") -> None:
        self.total, self.stream, self.enabled, self.width, self.unit = total, stream, enabled, width, unit
        self.start = time.perf_counter()
        self.last_draw = 0.0
        self.shown = False

    def update(self, done: int) -> None:
        if not self.enabled:
            return
        now = time.perf_counter()
        if done < self.total and now - self.last_draw < 0.1:
            return
        self.last_draw = now
        filled = self.width * done // self.total
        rate = done / max(now - self.start, 1e-9)
        bar = "#" * filled + "-" * (self.width - filled)
        self.stream.write(f"\r[{bar}] {done}/{self.total} {self.unit}, {rate:.1f} {self.unit}/s")
        self.stream.flush()
        self.shown = True

    def clear(self) -> None:
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.shown = False


def _base_name(name: str) -> str:
    """The policy a name of ``--agents`` makes: ``net:PATH`` is the "net" policy with the network at PATH."""
    base, colon, path = name.partition(":")
    return base if base == "net" and colon and path else name


def _policy_names(text: str, players: int) -> list[str]:
    names = [name.strip() for name in text.split(",")]
    if any(not name for name in names):
        raise CommandError(f"--agents: empty policy name in {text!r}", status=2)
    unknown = sorted({name for name in names if _base_name(name) not in POLICIES})
    if unknown:
        known = ", ".join(sorted(POLICIES))
        raise CommandError(f"--agents: unknown policy {', '.join(unknown)} (known: {known})", status=2)
    if len(names) == 1:
        names = names * players
    if len(names) != players:
        raise CommandError(f"--agents: expected 1 or {players} policies (one per seat), got {len(names)}", status=2)
    return names


def _output_dir(path: str, option: str) -> Path:
    directory = Path(path)
    try:
        directory.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise CommandError(f"{option}: cannot create directory {path}: {exc.strerror or exc}") from None
    if not os.access(directory, os.W_OK):
        raise CommandError(f"{option}: directory {path} is not writable")
    return directory


def _is_terminal(stream: IO[str]) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):
        return False


def _label(seat: int) -> str:
    return f"{render.player_char(seat)} (player {seat})"


def _game_report(game: CornexGame, color: bool) -> str:
    scores = [player.score for player in game.players]
    lines = [render.render_text(game, color=color)]
    lines.append("scores: " + "  ".join(f"{render.player_char(s)} {score}" for s, score in enumerate(scores)))
    if not game.game_over:
        lines.append(f"game not over, to move: {_label(game.current_player)}")
        return "\n".join(lines)
    alone = winner(scores)
    if alone is not None:
        lines.append(f"winner: {_label(alone)}")
    else:
        lines.append("no winner, shared top score: " + ", ".join(_label(s) for s in top_seats(scores)))
    return "\n".join(lines)


def format_seconds(seconds: float) -> str:
    """A duration with the digits that matter: ``12.3 s``, ``2.35 s``, ``14.2 ms``, ``0.31 ms``."""
    if seconds >= 10:
        return f"{seconds:.1f} s"
    if seconds >= 1:
        return f"{seconds:.2f} s"
    return f"{seconds * 1e3:.3g} ms"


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


# ------------------------------------------------------------------- commands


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


def _read(path: str, load: Callable[[str], Any], damaged: Callable[[Exception], str]) -> Any:
    """load(path), with file errors and anything a damaged file raises as one-line errors."""
    try:
        return load(path)
    except FileNotFoundError:
        raise CommandError(f"cannot read {path}: no such file") from None
    except IsADirectoryError:
        raise CommandError(f"cannot read {path}: it is a directory") from None
    except PermissionError:
        raise CommandError(f"cannot read {path}: permission denied") from None
    except OSError as exc:
        raise CommandError(f"cannot read {path}: {exc.strerror or exc}") from None
    except Exception as exc:  # anything parsing can raise on a damaged or foreign file
        raise CommandError(damaged(exc)) from None


def _unpickle(path: str) -> Any:
    with open(path, "rb") as handle:
        return pickle.load(handle)


def _load_game(path: str) -> CornexGame:
    obj = _read(path, _unpickle, lambda exc: f"cannot read a game from {path}: not a readable pickle"
                                             f" ({type(exc).__name__}: {exc})")
    # Environments carry their game; wrappers expose the environment as ``unwrapped``.
    for candidate in (obj, getattr(obj, "game", None), getattr(getattr(obj, "unwrapped", None), "game", None)):
        if isinstance(candidate, CornexGame):
            return candidate
    raise CommandError(f"{path} holds a {type(obj).__name__}, not a game")


def cmd_render(args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    history: list[tuple[int, int]] | None = None  # the moves that led to the position, when known
    if args.game_id is not None or _is_dataset_dir(args.game) or _is_record_file(args.game):
        from_record = args.game_id is not None or _is_dataset_dir(args.game)
        position = _record_position(args, out, _dataset_record(args) if from_record else None)
        if position is None:
            return 0
        game, history = position
    else:
        if args.ply is not None or args.gif or args.moves:
            raise CommandError("--ply, --gif and --moves need a game record (.json), not a pickle", status=2)
        game = _load_game(args.game)
    if args.png:
        written = _write_picture(
            lambda: render.save_png(game, args.png, cell_size=args.cell_size, moves=history), args.png
        )
        out.write(f"wrote {written}\n")
        return 0
    color = render.supports_color(out) if args.color is None else args.color
    out.write(_game_report(game, color) + "\n")
    return 0


# ------------------------------------------------------------ game records


def _save_game_record(directory: Path, number: int, record: records.GameRecord) -> None:
    path = directory / f"game_{number:04d}.json"
    try:
        records.write_record(record, path)
    except OSError as exc:
        raise CommandError(f"cannot write {path}: {exc.strerror or exc}") from None


def _add_record_render_options(draw: argparse.ArgumentParser) -> None:
    draw.add_argument("--ply", type=int, default=None, metavar="K",
                      help="of a record: the position after K moves (negative counts from the end; default the end)")
    draw.add_argument("--gif", metavar="OUT", help="of a record: write the whole game as an animated GIF")
    draw.add_argument("--moves", action="store_true", help="of a record: also list the moves played up to the position drawn"
                           " (with --ply K, the first K) in notation")


def _is_record_file(path: str) -> bool:
    if path.endswith(".json"):
        return True
    try:
        with open(path, "rb") as handle:
            return handle.read(1) == b"{"
    except OSError:
        return False


def _read_record(path: str) -> records.GameRecord:
    record: records.GameRecord = _read(path, records.read_record,
                                       lambda exc: f"cannot read a game record from {path}: {exc}")
    return record


def _record_position(args: argparse.Namespace, out: IO[str], record: records.GameRecord | None = None
                     ) -> tuple[CornexGame, list[tuple[int, int]]] | None:
    """The record's game at the asked ply and the moves that led there; None when a GIF
    was all that was asked."""
    record = _read_record(args.game) if record is None else record
    try:
        played = record.moves_until(args.ply)  # a ply outside the record fails before anything is written
        if args.moves:
            # The moves up to the position drawn: --ply K lists K of them.
            for ply, text in enumerate(record.move_texts()[: len(played)]):
                out.write(f"{ply + 1:4d}. {_label(record.players[ply])}  {text}\n")
        if args.gif:
            written = _write_picture(lambda: records.save_gif(record, args.gif, cell_size=args.cell_size), args.gif)
            out.write(f"wrote {written}\n")
            if args.ply is None and not args.png:
                return None
        return record.replay(args.ply), played
    except ValueError as exc:
        raise CommandError(f"{args.game}: {exc}") from None


# ------------------------------------------------------- datasets and Ray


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


def _add_dataset_render_options(draw: argparse.ArgumentParser) -> None:
    draw.add_argument("--game", dest="game_id", type=_int_at_least(0), default=None, metavar="ID",
                      help="of a self-play dataset directory: the game to draw")


def _is_dataset_dir(path: str) -> bool:
    from cornex_gym.dataset import MANIFEST_NAMES

    return any(os.path.isfile(os.path.join(path, name)) for name in MANIFEST_NAMES)


def _dataset_record(args: argparse.Namespace) -> records.GameRecord:
    from cornex_gym.dataset import DatasetError, load_game

    if args.game_id is None:
        raise CommandError(f"{args.game} is a directory: name a dataset game with --game ID", status=2)
    if os.path.exists(args.game) and not os.path.isdir(args.game):
        raise CommandError(f"--game reads a self-play dataset directory, and {args.game} is a file", status=2)
    try:
        return load_game(args.game, args.game_id).record()
    except (DatasetError, KeyError) as exc:
        raise CommandError(str(exc.args[0])) from None
    except ImportError as exc:
        raise CommandError(str(exc)) from None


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


# ------------------------------------------------------------------- arena


def _add_arena_parser(commands: Any) -> None:
    arena = commands.add_parser("arena", help="play agents against each other with seats rotated")
    arena.add_argument("--agents", default="greedy,random", metavar="NAMES",
                       help="comma-separated agents, one per seat; the last fills the remaining seats"
                            f" ({', '.join(sorted(POLICIES))}; default greedy,random)")
    arena.add_argument("--games", type=_int_at_least(1), default=None,
                       help="number of games (default 10 rotations: 10 x players)")
    arena.add_argument("--seed", type=_int_at_least(0), default=0, help="seed of the whole run (default 0)")
    arena.add_argument("--board-size", type=_int_at_least(1, records.MAX_BOARD_SIZE), default=20,
                       help="board side (default 20)")
    arena.add_argument("--players", type=_int_at_least(1, 127), default=4, help="number of players (default 4)")
    arena.add_argument("--corner-rule", type=_on_off, default=True, metavar="{on,off}",
                       help="first moves at the starting corners (default on)")
    _add_agent_options(arena)
    from cornex_gym.arena import CONCURRENT_GAMES, parse_seconds

    arena.add_argument("--time-per-move", type=parse_seconds, default=None, metavar="SECONDS",
                       help="each searching agent (mcts, net) searches this long a move instead of --simulations;"
                            " the games then depend on the machine's speed and load (the rest stays seeded)")
    arena.add_argument("--threads", type=_int_at_least(1, 256), default=1,
                       help="threads of the searches: playout searches of several games at once, and the network's"
                            " (default 1)")
    arena.add_argument("--concurrent-games", type=_int_at_least(1), default=CONCURRENT_GAMES, metavar="N",
                       help=f"games played at once when an agent searches (default {CONCURRENT_GAMES})")
    arena.add_argument("--save-games", metavar="DIR", help="write each game's record to DIR/game_NNNN.json")
    arena.add_argument("--progress", type=_on_off, default=None, metavar="{on,off}",
                       help="progress bar on standard error (default: on a terminal)")
    arena.set_defaults(run=cmd_arena)


def _add_agent_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--simulations", type=_int_at_least(1), default=200,
                        help="simulations per move of the mcts and net agents (default 200)")


def _agent_options(args: argparse.Namespace, names: Sequence[str]) -> dict[str, dict[str, Any]]:
    """The options of the agents among ``names`` that take some (``net:PATH`` names its network)."""
    options: dict[str, dict[str, Any]] = {}
    for name in names:
        base = _base_name(name)
        if base in ("mcts", "net"):
            options[name] = {"simulations": args.simulations}
        if base == "net" and args.command == "arena":
            options[name]["num_threads"] = args.threads
        if base == "net" and name != base:
            options[name]["path"] = name.partition(":")[2]
    return options


def _agent_factory(args: argparse.Namespace) -> Any:
    def make(name: str) -> Policy:
        try:
            return make_policy(_base_name(name), **_agent_options(args, [name]).get(name, {}))
        except Exception as error:  # a missing extra, an unreadable or foreign network file
            raise CommandError(f"--agents: cannot make {name}: {error}", status=2) from None

    return make


def cmd_arena(args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    from cornex_gym import arena

    names = [name.strip() for name in args.agents.split(",")]
    if any(not name for name in names):
        raise CommandError(f"--agents: empty agent name in {args.agents!r}", status=2)
    unknown = sorted({name for name in names if _base_name(name) not in POLICIES})
    if unknown:
        raise CommandError(f"--agents: unknown agent {', '.join(unknown)} (known: {', '.join(sorted(POLICIES))};"
                           " net:PATH for an exported network)", status=2)
    if len(names) > args.players:
        raise CommandError(f"--agents: {len(names)} agents for {args.players} seats", status=2)
    if args.time_per_move is not None and not any(_base_name(name) in ("mcts", "net") for name in names):
        raise CommandError("--time-per-move: no agent of the lineup searches (mcts or net)", status=2)
    games = args.games if args.games is not None else 10 * args.players
    games_dir = _output_dir(args.save_games, "--save-games") if args.save_games else None
    if CornexGame(board_size=args.board_size, num_players=args.players, corner_rule=args.corner_rule).num_actions == 0:
        raise CommandError(f"--board-size: no piece fits on a board of size {args.board_size}", status=2)
    lineup = arena.lineup(names, args.players)
    rule = "on" if args.corner_rule else "off"
    out.write(
        f"arena: {games} game(s), seed {args.seed}, {args.board_size}x{args.board_size} board, {args.players} players,"
        f" corner rule {rule}, lineup {','.join(lineup)} (rotated by one seat each game)\n"
    )
    if games % args.players:
        out.write(f"note: {games} games is not a multiple of {args.players}: seats are not exactly balanced\n")
    show_progress = _is_terminal(err) if args.progress is None else args.progress
    progress = ProgressBar(games, err, show_progress)

    def on_game(index: int, record: records.GameRecord) -> None:
        if games_dir is not None:
            _save_game_record(games_dir, index + 1, record)
        progress.update(index + 1)

    start = time.perf_counter()
    result = arena.play_arena(names, games, _agent_factory(args), board_size=args.board_size,
                              num_players=args.players, corner_rule=args.corner_rule, seed=args.seed,
                              on_game=on_game, time_per_move=args.time_per_move, num_threads=args.threads,
                              concurrent_games=args.concurrent_games)
    seconds = time.perf_counter() - start
    progress.clear()
    out.write(result.table() + "\n")
    out.write(f"{games} games in {format_seconds(seconds)}\n")
    if games_dir is not None:
        out.write(f"records written to {games_dir}\n")
    return 0


def _write_picture(write: Callable[[], Path], path: str) -> Path:
    """Runs a picture writer, its failures as one-line errors."""
    try:
        return write()
    except ImportError as exc:
        raise CommandError(str(exc)) from None
    except OSError as exc:
        raise CommandError(f"cannot write {path}: {exc.strerror or exc}") from None
    except ValueError as exc:
        raise CommandError(f"cannot write {path}: {exc}") from None


def _source_checkout_bench() -> Path | None:
    # src/cornex_gym/cli.py -> the checkout's bench/run.py, when running from one.
    candidate = Path(__file__).resolve().parents[2] / "bench" / "run.py"
    return candidate if candidate.is_file() else None


def cmd_bench(args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    bench_args = list(args.bench_args)
    try:
        module = importlib.import_module("cornex_gym.benchmark")
    except ModuleNotFoundError as exc:
        if exc.name not in ("cornex_gym.benchmark",):
            raise CommandError(f"the benchmark cannot be loaded: {exc}") from None
        script = _source_checkout_bench()
        if script is None:
            raise CommandError(
                "the benchmark is not available in this installation (no module cornex_gym.benchmark)"
            ) from None
        saved_argv = sys.argv
        sys.argv = [str(script), *bench_args]
        try:
            runpy.run_path(str(script), run_name="__main__")
        except SystemExit as stop:
            return stop.code if isinstance(stop.code, int) else (0 if stop.code is None else 1)
        finally:
            sys.argv = saved_argv
        return 0
    entry = getattr(module, "main", None)
    if not callable(entry):
        raise CommandError("the benchmark module cornex_gym.benchmark has no main()")
    try:
        takes_args = bool(inspect.signature(entry).parameters)
    except (TypeError, ValueError):
        takes_args = True
    try:
        status = entry(bench_args) if takes_args else entry()
    except SystemExit as stop:
        status = stop.code
    return status if isinstance(status, int) else 0


# ---------------------------------------------------------------------- serve


def _add_serve_parser(commands: Any) -> None:
    serve = commands.add_parser("serve", help="play and watch games in a browser")
    serve.add_argument("--host", default="127.0.0.1",
                       help="address to listen on (default 127.0.0.1: this machine only)")
    serve.add_argument("--port", type=_int_at_least(0, 65535), default=8000, help="port (default 8000)")
    serve.add_argument("--dataset", metavar="DIR", help="a self-play dataset whose games the viewer lists")
    serve.add_argument("--records", metavar="DIR", help="a folder of game records (*.json) the viewer lists")
    serve.add_argument("--max-games", type=_int_at_least(1), default=200,
                       help="live games at most (default 200)")
    serve.add_argument("--idle-timeout", type=_int_at_least(1), default=1800, metavar="SECONDS",
                       help="a game unused this long is dropped (default 1800)")
    serve.add_argument("--max-simulations", type=_int_at_least(1), default=2000,
                       help="most simulations per move a seat's search may ask for (default 2000)")
    serve.set_defaults(run=cmd_serve)


def cmd_serve(args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    for option, path in (("--dataset", args.dataset), ("--records", args.records)):
        if path is not None and not Path(path).is_dir():
            raise CommandError(f"{option} {path}: not a folder", status=2)
    try:
        import uvicorn

        from cornex_gym.web import app as web_app
        from cornex_gym.web import games as web_games
    except ImportError as exc:
        raise CommandError(f"the web server needs Starlette and uvicorn; install them with: "
                           f"pip install 'cornex_gym[web]' ({exc})") from None
    try:
        application = web_app.create_app(
            dataset=args.dataset, records_dir=args.records, max_games=args.max_games,
            idle_timeout=float(args.idle_timeout), max_simulations=args.max_simulations,
            allowed_hosts=(*web_app.LOOPBACK_HOSTS, args.host) if web_app.is_loopback(args.host) else None)
    except ValueError as exc:
        raise CommandError(f"cannot serve: {exc}") from None
    web_games.limit_heap_arenas()
    out.write(f"serving on http://{args.host}:{args.port}/ (Ctrl-C stops)\n")
    out.flush()
    uvicorn.run(application, host=args.host, port=args.port, log_level="warning", server_header=False)
    return 0


# ----------------------------------------------------------------------- main


def main(argv: Sequence[str] | None = None, out: IO[str] | None = None, err: IO[str] | None = None) -> int:
    """Run the command line; return the exit status."""
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    try:
        arguments = sys.argv[1:] if argv is None else list(argv)
        if arguments[:1] == ["bench"]:
            # Everything after "bench" belongs to the benchmark, options included.
            args = argparse.Namespace(command="bench", run=cmd_bench, bench_args=arguments[1:])
        else:
            with contextlib.redirect_stdout(out):  # --help and --version write to ``out``
                args = parse_arguments(arguments)
        return int(args.run(args, out, err))
    except CommandError as exc:
        err.write(f"{PROG}: {exc}\n" if not str(exc).startswith(PROG) else f"{exc}\n")
        return exc.status
    except SystemExit as stop:  # --help and friends
        return stop.code if isinstance(stop.code, int) else 0
    except KeyboardInterrupt:
        err.write(f"\n{PROG}: interrupted\n")
        return 130
    except BrokenPipeError:
        # Output closed early (for example piped into head): not an error of ours.
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
        return 1
    except Exception as exc:
        err.write(f"{PROG}: error: {type(exc).__name__}: {exc}\n")
        return 1


if __name__ == "__main__":
    sys.exit(main())
