"""Game records and datasets the server was started with (never a path a client sends).

A record folder is listed by the server itself; a client names one of the
listed files and the name is looked up in that listing, so no text of a
client's ever becomes part of a path.  Symbolic links, subfolders and names
that are no UTF-8 are left out of the listing, and a listed file is read only
if it is still a regular file when it is opened (never through a link).
"""

from __future__ import annotations

import errno
import os
import stat
import threading
from pathlib import Path
from typing import Any

from cornex_gym import records
from cornex_gym.web.games import WebError, bad_request
from cornex_gym.web.layout import replay_of

# A record file larger than this is not served.
MAX_RECORD_FILE = 4 * 1024 * 1024
MAX_LISTED = 2000


def record_replay(record: records.GameRecord) -> dict[str, Any]:
    try:
        return replay_of(record)
    except ValueError as exc:
        raise bad_request(f"the record does not replay: {exc}") from None


class RecordFolder:
    """The ``*.json`` files directly inside one folder."""

    def __init__(self, directory: str | os.PathLike[str]) -> None:
        self.directory = Path(directory)
        if not self.directory.is_dir():
            raise ValueError(f"{self.directory} is not a folder")

    def listing(self) -> dict[str, Path]:
        found: dict[str, Path] = {}
        with os.scandir(self.directory) as entries:
            for entry in entries:
                # A name that is not UTF-8 (its bytes kept as surrogates) can be neither sent nor asked for.
                if entry.name.endswith(".json") and entry.is_file(follow_symlinks=False) and _is_utf8(entry.name):
                    found[entry.name] = Path(entry.path)
        return dict(sorted(found.items())[:MAX_LISTED])

    def names(self) -> list[str]:
        return list(self.listing())

    def replay(self, name: str) -> dict[str, Any]:
        path = self.listing().get(name)
        if path is None:
            raise WebError(404, "no such record in the server's record folder")
        try:
            data = _read_listed(path, MAX_RECORD_FILE + 1)
        except OSError as exc:
            raise WebError(404, f"the record {name} cannot be read: {exc.strerror}") from None
        if len(data) > MAX_RECORD_FILE:
            raise WebError(413, f"the record {name} is larger than {MAX_RECORD_FILE} bytes")
        try:
            record = records.GameRecord.from_json(data)
        except ValueError as exc:
            raise bad_request(f"{name}: {exc}") from None
        return record_replay(record)


def _is_utf8(name: str) -> bool:
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _read_listed(path: Path, limit: int) -> bytes:
    """At most ``limit`` bytes of a file the listing found, if it is still a regular file of the folder.

    The file may have been replaced since it was listed: a link is not followed
    (it could lead out of the folder), and a FIFO or a device is not read (it
    could wait or never end).  Both are reported as an ``OSError``.
    """
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as handle:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "not a regular file")
        return handle.read(limit)


class DatasetSource:
    """A self-play dataset: a summary of its games (read once, on first use) and any one game."""

    def __init__(self, directory: str | os.PathLike[str]) -> None:
        from cornex_gym import dataset

        self.directory = Path(directory)
        dataset.read_manifest(self.directory)  # a folder that is no dataset fails at start-up
        self._summary: list[dict[str, Any]] | None = None
        self._lock = threading.Lock()

    def summary(self) -> list[dict[str, Any]]:
        from cornex_gym import dataset

        with self._lock:
            if self._summary is None:
                try:
                    self._summary = [
                        {"game_id": game.game_id, "seed": game.seed, "agents": list(game.config["agents"]),
                         "board_size": game.config["board_size"], "num_players": game.config["num_players"],
                         "plies": int(len(game.actions)), "scores": game.scores.tolist()}
                        for game in dataset.read_dataset(self.directory)
                    ]
                except dataset.DatasetError as exc:
                    raise WebError(500, f"the dataset cannot be read: {exc}") from None
            return self._summary

    def games(self, query: Any) -> dict[str, Any]:
        params = dict(query)
        unknown = sorted(set(params) - {"seed", "agent", "offset", "limit"})
        if unknown:
            raise bad_request(f"unknown parameter {unknown[0]!r} (parameters: seed, agent, offset, limit)")
        seed = _query_int(params, "seed", 0, 2**64 - 1, None)
        offset = _query_int(params, "offset", 0, 10**9, 0)
        limit = _query_int(params, "limit", 1, 200, 50)
        agent = params.get("agent")
        if agent is not None and (len(agent) > 64 or not agent):
            raise bad_request("'agent' must be an agent name (1 to 64 characters)")
        rows = [row for row in self.summary()
                if (seed is None or row["seed"] == seed) and (agent is None or agent in row["agents"])]
        assert offset is not None and limit is not None
        return {"total": len(rows), "offset": offset, "limit": limit, "games": rows[offset:offset + limit]}

    def replay(self, game_id: str) -> dict[str, Any]:
        from cornex_gym import dataset

        if not is_digits(game_id) or len(game_id) > 18:
            raise WebError(404, "no such game in the dataset (game ids are integers)")
        try:
            game = dataset.load_game(self.directory, int(game_id))
        except KeyError:
            raise WebError(404, f"no game {game_id} in the dataset") from None
        except dataset.DatasetError as exc:
            raise WebError(500, f"the dataset cannot be read: {exc}") from None
        return record_replay(game.record())


def is_digits(text: str) -> bool:
    """Plain decimal digits (``str.isdigit`` also admits superscripts, which ``int`` refuses)."""
    return text.isascii() and text.isdigit()


def _query_int(params: dict[str, str], name: str, low: int, high: int, default: int | None) -> int | None:
    text = params.get(name)
    if text is None:
        return default
    if not is_digits(text) or len(text) > 20 or not low <= int(text) <= high:
        raise bad_request(f"{name!r} must be an integer from {low} to {high}, got {text!r}")
    return int(text)
