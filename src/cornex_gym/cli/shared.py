"""What the commands share: the one-line errors, argument types, the progress bar, seat labels."""

from __future__ import annotations

import argparse
import os
import time
from collections.abc import Sequence
from pathlib import Path
from typing import IO, Any, NoReturn

from cornex_gym import records, render
from cornex_gym.agents import POLICIES
from cornex_gym.core import CornexGame
from cornex_gym.outcomes import top_seats, winner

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
        if base == "net" and name != base:
            options[name]["path"] = name.partition(":")[2]
    return options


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


def _save_game_record(directory: Path, number: int, record: records.GameRecord) -> None:
    path = directory / f"game_{number:04d}.json"
    try:
        records.write_record(record, path)
    except OSError as exc:
        raise CommandError(f"cannot write {path}: {exc.strerror or exc}") from None
