"""``cornex-gym render``: a pickled game, a game record (at any ply) or a dataset's game,
drawn as text, as a PNG file, or a record's whole game as an animated GIF."""

from __future__ import annotations

import argparse
import os
import pickle
import stat
from collections.abc import Callable
from pathlib import Path
from typing import IO, Any

from cornex_gym import records, render
from cornex_gym.cli.shared import CommandError, _game_report, _int_at_least, _label, _on_off
from cornex_gym.core import CornexGame


def _add_render_parser(commands: Any) -> None:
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


def cmd_render(args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    history: list[tuple[int, int]] | None = None  # the moves that led to the position, when known
    _refuse_special_file(args.game)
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


def _refuse_special_file(path: str) -> None:
    """A FIFO or a device is read by nothing here: it would wait for a writer or never end."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return  # reported by the reader, as for any file
    if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
        raise CommandError(f"cannot read {path}: it is {records.file_kind(mode)}, not a regular file")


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
