"""Self-play datasets: a directory of Parquet shards and a JSON manifest.

Layout of a dataset directory::

    _manifest.json          the run's arguments and, per shard, its state,
                            size, SHA-256 and counts once it is complete
    .lock                   held by the run writing the directory
    shard-00000.parquet     games [0, games_per_shard), one row per game
    shard-00001.parquet     ...

The names of the manifest and the lock begin with ``_`` and ``.``, which
Parquet readers that take a directory (``pyarrow.dataset``, ``pandas``) skip,
so the directory reads as a plain Parquet dataset of its shards.  Datasets
written before have their manifest as ``manifest.json``: they read and resume
as they are.

Columns of every shard (one row per game; docs/datasets.md says more):

    game_id   int64          the game's number in the run (0, 1, ...)
    seed      uint64         the run's seed; game g was played from
                             numpy.random.SeedSequence(seed, spawn_key=(g,))
    config    struct         board_size, num_players, corner_rule,
                             num_actions, pieces (null for the standard
                             pieces, else per piece its name and squares
                             (x, y); a JSON string before format version 3),
                             agents (one per seat) and agent_options (JSON:
                             the options of the agents that take some, null
                             when none do)
    actions   list<int32>    the action ids in the order they were played
    movers    list<int8>     the seat that played each action
    scores    list<int32>    the final score of each seat

A shard is written to a temporary name and renamed when complete, so a file
with a shard's name is always whole; the manifest's size and checksum catch a
file damaged afterwards.  Everything that reads a dataset reports a damaged,
truncated or missing shard, or one that is no regular file, as a
:class:`DatasetError` naming the file, and reads no more of a file than the
manifest records.  A manifest that disagrees with the shards (their
configuration, games or counts), whose shards do not hold the run's games in
order, each once, under their own names, or that leaves a Parquet file of the
directory unlisted, is a :class:`DatasetError` naming the disagreement.  A game
of a dataset converts to a game record (:meth:`DatasetGame.record`) and replays
as one.

Reading needs pyarrow (``pip install 'cornex_gym[ray]'``).
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import os
import stat
import sys
import tempfile
import threading
import uuid
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

import numpy as np
from numpy.typing import NDArray

from cornex_gym.core import CornexGame
from cornex_gym.game_config import check_plain, is_int, plain_dict, plain_flags
from cornex_gym.game_record import GameRecord
from cornex_gym.outcomes import tally

__all__ = [
    "MANIFEST_NAME",
    "DatasetError",
    "DatasetGame",
    "load_game",
    "read_dataset",
]

MANIFEST_NAME = "_manifest.json"
# The manifest's name in datasets written before it took one that Parquet readers skip.
LEGACY_MANIFEST_NAME = "manifest.json"
MANIFEST_NAMES = (MANIFEST_NAME, LEGACY_MANIFEST_NAME)
MANIFEST_FORMAT = "cornex-selfplay-dataset"
MANIFEST_VERSION = 3
# Versions this module reads: version 1 had no agent_options in a shard's config, and
# versions 1 and 2 hold a custom piece set as a JSON string.
READABLE_VERSIONS = (1, 2, 3)
# Versions a rerun extends (with shards of the dataset's own version).
WRITABLE_VERSIONS = (2, 3)
# A run of the largest shard list and player count writes a manifest of a third of this; a
# larger file is none of ours and is not read.
MAX_MANIFEST_BYTES = 1 << 30
SHARD_PREFIX = "shard-"
SHARD_SUFFIX = ".parquet"
TEMP_MARK = ".tmp-"
# The keys of a dataset's configuration that are about the agents, not the game.
AGENT_KEYS = ("agents", "agent_options")


class DatasetError(ValueError):
    """A dataset that cannot be read as it is: missing, damaged or inconsistent."""


class _ShardFileError(DatasetError):
    """A shard file that is not the one its manifest entry records (missing, unreadable, damaged, no regular file).

    A rerun plays such a shard again; any other fault of a complete shard is the manifest's.
    """


def _pyarrow() -> Any:
    try:
        import pyarrow  # type: ignore[import-untyped]
        import pyarrow.parquet  # type: ignore[import-untyped]  # noqa: F401  (loads the submodule)
    except ImportError:
        raise ImportError("datasets need pyarrow; install it with: pip install 'cornex_gym[ray]'") from None
    return pyarrow


def load_pyarrow_in_background() -> None:
    """Start importing pyarrow on a thread of its own, when it is not imported yet.

    A first import takes a few tenths of a second: a fresh worker overlaps it
    with its games, which release the interpreter lock.  Whoever uses pyarrow
    meanwhile waits for the import to finish (the import lock); a missing
    pyarrow is reported there, not by the thread.
    """
    if "pyarrow.parquet" in sys.modules:
        return

    def load() -> None:
        with contextlib.suppress(ImportError):
            _pyarrow()

    threading.Thread(target=load, name="import pyarrow", daemon=True).start()


# --------------------------------------------------------------- writing


def shard_name(index: int) -> str:
    return f"{SHARD_PREFIX}{index:05d}{SHARD_SUFFIX}"


def _pieces_type(version: int) -> Any:
    """The type of a shard's ``config.pieces``: per piece its name and squares, a JSON string before version 3."""
    pa = _pyarrow()
    if version < 3:
        return pa.string()
    square = pa.struct([("x", pa.int32()), ("y", pa.int32())])
    return pa.list_(pa.struct([("name", pa.string()), ("squares", pa.list_(square))]))


def schema(version: int = MANIFEST_VERSION) -> Any:
    """The columns of a shard of a dataset of format ``version``."""
    pa = _pyarrow()
    fields = [
        ("board_size", pa.int32()),
        ("num_players", pa.int32()),
        ("corner_rule", pa.bool_()),
        ("num_actions", pa.int32()),
        ("pieces", _pieces_type(version)),
        ("agents", pa.list_(pa.string())),
    ]
    if version >= 2:
        fields.append(("agent_options", pa.string()))
    config = pa.struct(fields)
    return pa.schema([
        ("game_id", pa.int64()),
        ("seed", pa.uint64()),
        ("config", config),
        ("actions", pa.list_(pa.int32())),
        ("movers", pa.list_(pa.int8())),
        ("scores", pa.list_(pa.int32())),
    ])


def shard_table(rollout: Any, *, first_game: int, seed: int, config: Mapping[str, Any],
                version: int = MANIFEST_VERSION) -> Any:
    """One shard's table from a rollout's columnar records (actions, players, offsets, scores).

    Every column is made from NumPy buffers, the records' own where their
    types match, never from Python objects: pyarrow converts those through
    pandas, whose first import costs a fresh worker more than its shard's
    Parquet encoding.  (A custom piece set, one small value, is the exception.)
    """
    pa = _pyarrow()
    offsets = np.asarray(rollout.offsets, dtype=np.int64)
    num_games = offsets.size - 1
    actions = np.asarray(rollout.actions, dtype=np.int32)
    movers = np.asarray(rollout.players, dtype=np.int8)
    scores = np.asarray(rollout.scores, dtype=np.int32).reshape(num_games, -1)
    if offsets[0] != 0 or offsets[-1] != actions.size or movers.size != actions.size or np.any(np.diff(offsets) < 0):
        raise ValueError("inconsistent rollout records: offsets do not cover the actions and movers")
    if actions.size > _MAX_LIST_VALUES:
        raise ValueError(f"a shard holds at most {_MAX_LIST_VALUES} moves, these games have {actions.size}")
    list_offsets = _numbers(offsets.astype(np.int32), pa.int32())
    num_players = scores.shape[1]
    score_offsets = _numbers(np.arange(0, (num_games + 1) * num_players, num_players, dtype=np.int32), pa.int32())
    table_schema = schema(version)
    columns = [
        _numbers(np.arange(first_game, first_game + num_games, dtype=np.int64), pa.int64()),
        _numbers(np.full(num_games, seed, dtype=np.uint64), pa.uint64()),
        config_column(config, num_games, version),
        pa.ListArray.from_arrays(list_offsets, _numbers(actions, pa.int32())),
        pa.ListArray.from_arrays(list_offsets, _numbers(movers, pa.int8())),
        pa.ListArray.from_arrays(score_offsets, _numbers(scores.reshape(-1), pa.int32())),
    ]
    return pa.Table.from_arrays(columns, schema=table_schema)


def config_column(config: Mapping[str, Any], rows: int, version: int = MANIFEST_VERSION) -> Any:
    """The ``config`` column of a shard of ``rows`` games of a run's configuration."""
    pa = _pyarrow()
    config_type = schema(version).field("config").type
    agents = [str(name) for name in config["agents"]]
    fields = {
        "board_size": _numbers(np.full(rows, config["board_size"], dtype=np.int32), pa.int32()),
        "num_players": _numbers(np.full(rows, config["num_players"], dtype=np.int32), pa.int32()),
        "corner_rule": _booleans(bool(config["corner_rule"]), rows),
        "num_actions": _numbers(np.full(rows, config["num_actions"], dtype=np.int32), pa.int32()),
        "pieces": _pieces_column(config["pieces"], rows, version),
        "agents": pa.ListArray.from_arrays(
            _numbers(np.arange(rows + 1, dtype=np.int32) * len(agents), pa.int32()), _strings(agents, rows)),
        "agent_options": _strings([_options_json(config.get("agent_options"))], rows),
    }
    return pa.StructArray.from_arrays([fields[f.name] for f in config_type], fields=list(config_type))


def _pieces_column(pieces: list[dict[str, Any]] | None, rows: int, version: int) -> Any:
    pa = _pyarrow()
    if pieces is None:
        return pa.nulls(rows, _pieces_type(version))
    if version < 3:
        return _strings([json.dumps(pieces, separators=(",", ":"))], rows)
    typed = [{"name": piece["name"], "squares": [{"x": x, "y": y} for x, y in piece["squares"]]} for piece in pieces]
    return pa.array([typed], type=_pieces_type(version)).take(pa.array(np.zeros(rows, dtype=np.int32)))


def _options_json(options: Mapping[str, Any] | None) -> str | None:
    return None if not options else json.dumps(options, separators=(",", ":"), sort_keys=True)


def shard_counts(plies: int, scores: NDArray[Any], shared_apart: bool = True) -> dict[str, Any]:
    """What a shard's manifest entry counts of its games, from their moves and final scores
    (``[games, players]``): ``plies`` (moves), ``wins`` (games each seat ended alone on the top
    score), ``shared`` (games it ended on a top shared with others) and ``score_sums``.
    Entries written before shared tops were counted apart have no ``shared`` and count them
    in ``wins`` (``shared_apart=False`` counts so)."""
    counted = tally(scores, scores.shape[1] if scores.ndim == 2 else None)
    wins = counted.wins if shared_apart else [w + s for w, s in zip(counted.wins, counted.shared)]
    counts: dict[str, Any] = {"plies": int(plies), "wins": wins}
    if shared_apart:
        counts["shared"] = counted.shared
    counts["score_sums"] = [int(s) for s in scores.sum(axis=0)]
    return counts


# A list or string column addresses its values with int32 offsets.
_MAX_LIST_VALUES = 2**31 - 1


def _numbers(values: NDArray[Any], arrow_type: Any) -> Any:
    """A pyarrow array of fixed-width numbers without nulls over the memory of ``values`` (no copy)."""
    pa = _pyarrow()
    values = np.ascontiguousarray(values)
    return pa.Array.from_buffers(arrow_type, values.size, [None, pa.py_buffer(values)])


def _booleans(value: bool, count: int) -> Any:
    """``count`` times ``value`` as a pyarrow boolean array (one bit a value)."""
    pa = _pyarrow()
    bits = np.packbits(np.full(count, value, dtype=bool), bitorder="little")
    return pa.Array.from_buffers(pa.bool_(), count, [None, pa.py_buffer(bits)])


def _strings(values: Sequence[str | None], repeat: int) -> Any:
    """``values`` repeated ``repeat`` times as a pyarrow string array; ``[None]`` gives nulls."""
    pa = _pyarrow()
    if list(values) == [None]:
        return pa.nulls(repeat, pa.string())
    encoded = [str(value).encode() for value in values]
    lengths = np.array([len(value) for value in encoded], dtype=np.int64)
    if int(lengths.sum()) * repeat > _MAX_LIST_VALUES:
        raise ValueError(f"a shard's strings hold at most {_MAX_LIST_VALUES} bytes")
    starts = np.zeros(lengths.size + 1, dtype=np.int64)
    np.cumsum(lengths, out=starts[1:])
    offsets = np.empty(len(encoded) * repeat + 1, dtype=np.int32)
    offsets[:-1] = (np.arange(repeat, dtype=np.int64)[:, None] * starts[-1] + starts[:-1]).reshape(-1)
    offsets[-1] = starts[-1] * repeat
    data = b"".join(encoded) * repeat
    return pa.Array.from_buffers(pa.string(), len(encoded) * repeat, [None, pa.py_buffer(offsets), pa.py_buffer(data)])


def file_digest(path: Path) -> tuple[int, str]:
    """The size and SHA-256 of a regular file."""
    digest = hashlib.sha256()
    size = 0
    handle, _ = _open_regular(path, "file")
    with handle:
        while chunk := handle.read(1 << 20):
            digest.update(chunk)
            size += len(chunk)
    return size, digest.hexdigest()


def write_shard(table: Any, path: Path) -> tuple[int, str]:
    """Write ``table`` to ``path`` through a temporary file renamed when whole; return size and SHA-256."""
    pa = _pyarrow()
    # Written in memory and hashed there: the file is not read back. Dictionary
    # pages cost as much time as the rest of the write and make the file no
    # smaller (ids are near-unique, the configuration compresses to nothing).
    # Statistics (min and max) are kept for the columns a reader selects rows by.
    sink = pa.BufferOutputStream()
    pa.parquet.write_table(table, sink, compression="zstd", use_dictionary=False, write_statistics=["game_id", "seed"])
    data = sink.getvalue()
    temp = path.with_name(f".{path.name}{TEMP_MARK}{uuid.uuid4().hex}")
    try:
        # No fsync: a shard damaged by a crash of the machine no longer matches the
        # checksum its manifest entry records, and is played again.
        with open(temp, "wb") as handle:
            handle.write(data)
        os.replace(temp, path)
    except BaseException:
        temp.unlink(missing_ok=True)
        raise
    return data.size, hashlib.sha256(data).hexdigest()


def write_json_atomic(data: Mapping[str, Any], path: Path) -> None:
    """Write ``data`` as JSON to ``path``: a reader sees the old file or the new one, never a part."""
    fd, temp = tempfile.mkstemp(prefix=f".{path.name}{TEMP_MARK}", dir=path.parent)
    try:
        os.fchmod(fd, 0o644)
        with os.fdopen(fd, "w", encoding="utf-8") as handle:
            json.dump(data, handle, indent=1, sort_keys=True)
            handle.write("\n")
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temp, path)
    except BaseException:
        Path(temp).unlink(missing_ok=True)
        raise


# ---------------------------------------------------------------- reading


_FILE_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
               (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


def _open_regular(path: Path, what: str) -> tuple[IO[bytes], int]:
    """``path`` opened for reading, and its size, when it is a regular file (or a link to one).

    Opened without waiting (a FIFO would wait for a writer for ever) and
    checked on the open file, so that what is read is what was checked:
    a FIFO or a device would never end, or not be the same twice.
    """
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            kind = next((name for test, name in _FILE_KINDS if test(info.st_mode)), "no regular file")
            raise DatasetError(f"{path}: the {what} is {kind}, not a regular file")
        return os.fdopen(fd, "rb"), info.st_size
    except BaseException:
        os.close(fd)
        raise


def manifest_path(directory: str | os.PathLike[str]) -> Path | None:
    """The manifest file of a dataset directory (of either name), or None when it has none."""
    directory = Path(directory)
    found = [directory / name for name in MANIFEST_NAMES if os.path.lexists(directory / name)]
    if len(found) > 1:
        raise DatasetError(f"{directory} holds two manifests, {MANIFEST_NAME} and {LEGACY_MANIFEST_NAME};"
                           " keep the one of the dataset the shards belong to")
    return found[0] if found else None


def read_manifest(directory: str | os.PathLike[str]) -> dict[str, Any]:
    """The manifest of a dataset directory, checked for the fields every reader uses
    and against the directory's Parquet files."""
    directory = Path(directory)
    path = manifest_path(directory)
    if path is None:
        raise DatasetError(f"{directory / MANIFEST_NAME}: no such file (not a self-play dataset directory)")
    try:
        handle, size = _open_regular(path, "manifest")
        with handle:
            if size > MAX_MANIFEST_BYTES:
                raise DatasetError(f"{path}: a manifest of {size} bytes, more than any run writes")
            data = handle.read(size + 1)
        manifest = json.loads(data.decode("utf-8"))
    except FileNotFoundError:
        raise DatasetError(f"{path}: no such file (not a self-play dataset directory)") from None
    except (OSError, UnicodeDecodeError, json.JSONDecodeError, RecursionError) as exc:
        raise DatasetError(f"{path}: not a readable manifest ({exc})") from None
    if not isinstance(manifest, dict) or manifest.get("format") != MANIFEST_FORMAT:
        raise DatasetError(f"{path}: not a self-play dataset manifest")
    version = manifest.get("version")
    if not is_int(version) or version not in READABLE_VERSIONS:
        raise DatasetError(f"{path}: manifest version {version!r} is not one of {READABLE_VERSIONS}")
    fault = _layout_fault(manifest)
    if fault is not None:
        raise DatasetError(f"{path}: malformed manifest ({fault})")
    # Every reader of a Parquet directory takes every file of it as rows of the dataset.
    listed = {shard["file"] for shard in manifest["shards"]}
    try:
        names = os.listdir(directory)
    except OSError as exc:
        raise DatasetError(f"{directory}: cannot list the dataset directory ({exc.strerror or exc})") from None
    unlisted = sorted(name for name in names if name.endswith(SHARD_SUFFIX) and name not in listed)
    if unlisted:
        raise DatasetError(f"{directory / unlisted[0]}: a Parquet file that the manifest {path.name} does not list"
                           f" ({len(unlisted)} such file(s)); readers of the directory would take its rows for"
                           " games of the dataset: move it elsewhere")
    return manifest


def _layout_fault(manifest: Mapping[str, Any]) -> str | None:
    """What is wrong with a manifest's run fields and shard list, or None.

    The shards must hold the run's games in order, each game once: shard k is
    named ``shard_name(k)`` (never a path of the manifest's own) and starts
    where shard k - 1 ends, and the last one ends at ``num_games``.  A list
    edited by hand would otherwise read as a smaller dataset, and a rerun would
    take it for complete.  A complete shard records its size, checksum and counts.
    """
    seed, num_games, per_shard = manifest.get("seed"), manifest.get("num_games"), manifest.get("games_per_shard")
    if not is_int(seed) or not 0 <= seed < 2**64:
        return f"seed must be an integer from 0 to 2**64 - 1, got {seed!r}"
    if not is_int(num_games) or num_games < 0:
        return f"num_games must be a non-negative integer, got {num_games!r}"
    if per_shard is not None and (not is_int(per_shard) or per_shard < 1):
        return f"games_per_shard must be a positive integer, got {per_shard!r}"
    fault = _config_fault(manifest.get("config"), manifest["version"])
    if fault is not None:
        return fault
    num_players = manifest["config"]["num_players"]
    shards = manifest.get("shards")
    if not isinstance(shards, list):
        return "shards must be a list"
    first = 0
    for number, shard in enumerate(shards):
        if not isinstance(shard, dict):
            return f"shard entry {number} must be an object"
        count = shard.get("num_games")
        expected = {"index": number, "file": shard_name(number), "first_game": first}
        for key, value in expected.items():
            if shard.get(key) != value or type(shard.get(key)) is not type(value):
                return f"shard entry {number}: {key} must be {value!r}, got {shard.get(key)!r}"
        if not is_int(count) or count < 1 or (per_shard is not None and count != min(per_shard, num_games - first)):
            return f"shard entry {number}: num_games {count!r} does not fit the run's games and games_per_shard"
        fault = _entry_fault(shard, num_players)
        if fault is not None:
            return f"shard entry {number}: {fault}"
        first += count
    if first != num_games:
        return f"the shards hold {first} games, the run {num_games}"
    return None


def _config_fault(config: Any, version: int) -> str | None:
    """What is wrong with a manifest's configuration, or None."""
    if not isinstance(config, dict):
        return "config must be an object"
    try:
        # The first datasets of version 1 held a custom piece set as [name, squares] pairs.
        check_plain(config if version > 1 else {**config, "pieces": None})
    except ValueError as exc:
        return f"config: {exc}"
    for key in ("board_size", "num_players", "num_actions"):
        if not is_int(config.get(key)) or not 0 <= config[key] < 2**31:
            return f"config: {key} must be a non-negative 32-bit integer, got {config.get(key)!r}"
    if config["num_players"] < 1:  # a game has a seat; the shards' scores are read as one row per game
        return f"config: num_players must be at least 1, got {config['num_players']}"
    agents = config.get("agents")
    if not isinstance(agents, list) or len(agents) != config["num_players"] or not all(isinstance(a, str) for a in agents):
        return f"config: agents must be a list of one name per seat, got {agents!r}"
    options = config.get("agent_options", {})
    if not isinstance(options, dict) or not all(isinstance(o, dict) for o in options.values()):
        return f"config: agent_options must map agent names to options, got {options!r}"
    return None


def _entry_fault(shard: Mapping[str, Any], num_players: int) -> str | None:
    """What is wrong with the state, size, checksum and counts a shard entry records, or None."""
    complete = shard.get("complete")
    if not isinstance(complete, bool):
        return f"complete must be true or false, got {complete!r}"
    if not complete:
        return None
    size, digest = shard.get("bytes"), shard.get("sha256")
    if not is_int(size) or size < 0:
        return f"bytes must be a non-negative integer, got {size!r}"
    if not isinstance(digest, str) or len(digest) != 64 or not all(c in "0123456789abcdef" for c in digest):
        return f"sha256 must be 64 hexadecimal digits, got {digest!r}"
    if not is_int(shard.get("plies")):
        return f"plies must be an integer, got {shard.get('plies')!r}"
    for key in ("wins", "shared", "score_sums") if "shared" in shard else ("wins", "score_sums"):
        value = shard.get(key)
        if not isinstance(value, list) or len(value) != num_players or not all(is_int(v) for v in value):
            return f"{key} must be a list of {num_players} integers, got {value!r}"
    return None


def shard_is_complete(directory: Path, shard: Mapping[str, Any], manifest: Mapping[str, Any]) -> bool:
    """Whether the manifest records the shard as written and the file is still the one it records.

    A file that matches its entry's size and checksum is the run's own: if its
    games, configuration or counts disagree with the manifest, the manifest was
    edited, and that raises :class:`DatasetError` (playing it again would not
    make the manifest true).
    """
    if not shard.get("complete"):
        return False
    try:
        _read_shard(directory, shard, manifest)
    except _ShardFileError:
        return False
    return True


def _shard_bytes(path: Path, shard: Mapping[str, Any]) -> bytes:
    """The bytes of a complete shard's file, no more than its entry records, checked against its checksum."""
    again = "; rerun the same self-play to rewrite it"
    if not shard.get("complete"):
        raise DatasetError(f"{path}: shard {shard['index']} was not completed; rerun the same self-play to finish it")
    recorded = shard["bytes"]
    try:
        handle, size = _open_regular(path, "shard")
    except FileNotFoundError:
        raise _ShardFileError(f"{path}: shard file is missing{again}") from None
    except DatasetError as exc:
        raise _ShardFileError(f"{exc}{again}") from None
    except OSError as exc:
        raise _ShardFileError(f"{path}: cannot read the shard ({exc.strerror or exc})") from None
    with handle:
        try:
            data = handle.read(recorded + 1) if size == recorded else b""
        except OSError as exc:
            raise _ShardFileError(f"{path}: cannot read the shard ({exc.strerror or exc})") from None
    if size == recorded:
        size = len(data)  # what the file held when read, should it have changed since it was opened
    if size != recorded:
        raise _ShardFileError(f"{path}: truncated or overwritten shard ({size} bytes, the manifest records {recorded})"
                              f"{again}")
    if hashlib.sha256(data).hexdigest() != shard["sha256"]:
        raise _ShardFileError(f"{path}: corrupt shard (checksum mismatch){again}")
    return data


def _read_shard(directory: Path, shard: Mapping[str, Any], manifest: Mapping[str, Any]) -> Any:
    """A complete shard's table, its file checked against its entry and its rows against the manifest."""
    pa = _pyarrow()
    path = directory / shard["file"]
    data = _shard_bytes(path, shard)
    try:
        table = pa.parquet.read_table(pa.BufferReader(data))
    except (pa.ArrowException, OSError) as exc:
        raise DatasetError(f"{path}: not a readable Parquet shard ({exc})") from None
    fault = _table_fault(table, shard, manifest)
    if fault is not None:
        raise DatasetError(f"{path}: {fault}")
    return table


def _table_fault(table: Any, shard: Mapping[str, Any], manifest: Mapping[str, Any]) -> str | None:
    """Where a shard's rows disagree with its manifest (its schema, games, configuration and counts), or None."""
    version = manifest["version"]
    wanted = schema(version)
    if not table.schema.equals(wanted):
        if table.schema.names != wanted.names:
            return f"unexpected columns {table.schema.names} (a shard of format version {version} has {wanted.names})"
        name = next(f.name for f, w in zip(table.schema, wanted) if not f.equals(w))
        return (f"unexpected column type {name}: {table.schema.field(name).type}"
                f" (a shard of format version {version} has {wanted.field(name).type})")
    expected = np.arange(shard["first_game"], shard["first_game"] + shard["num_games"], dtype=np.int64)
    ids = table.column("game_id").to_numpy()
    if ids.shape != expected.shape or not np.array_equal(ids, expected):
        return f"holds games other than {expected[0]}..{expected[-1]}"
    seeds = table.column("seed").to_numpy()
    if seeds.size and not np.all(seeds == np.uint64(manifest["seed"])):
        return "holds games of another seed"
    fault = _config_disagreement(table.column("config").combine_chunks(), manifest["config"], version)
    if fault is not None:
        return fault
    num_players = manifest["config"]["num_players"]
    actions, offsets = _column_lists(table, "actions", np.int32)
    _, mover_offsets = _column_lists(table, "movers", np.int8)
    scores, score_offsets = _column_lists(table, "scores", np.int32)
    if not np.array_equal(offsets, mover_offsets):
        return "actions and movers differ in length"
    if np.any(np.diff(score_offsets) != num_players):
        return f"a game has other than {num_players} scores"
    scores = scores[score_offsets[0]:score_offsets[-1]].reshape(-1, num_players)
    counts = shard_counts(int(offsets[-1] - offsets[0]), scores, shared_apart="shared" in shard)
    for key, value in counts.items():
        if shard[key] != value:
            return f"{key} is {value} in the shard, {shard[key]} in the manifest"
    return None


def _config_disagreement(column: Any, config: Mapping[str, Any], version: int) -> str | None:
    """Which field of a shard's ``config`` column is not the manifest's configuration in every row, or None."""
    pa = _pyarrow()
    expected = config_column(config, len(column), version)
    for field, actual, wanted in zip(column.type, column.flatten(), expected.flatten()):
        if field.name in _JSON_FIELDS and pa.types.is_string(field.type):
            # Compared as the values they hold, as a reader takes them: older writers spelled them otherwise.
            parse, want = _JSON_FIELDS[field.name], config.get(field.name)
            try:
                held = [parse(text) for text in actual.unique().to_pylist()]
            except json.JSONDecodeError:
                return f"config.{field.name} is not JSON"
            other = next((value for value in held if value != parse(want)), _SAME)
            if other is _SAME:
                continue
        elif actual.equals(wanted):
            continue
        else:
            row = next(k for k in range(len(actual)) if actual[k] != wanted[k])
            other, want = actual[row].as_py(), wanted[row].as_py()
        return f"config.{field.name} is {_short(other)} in the shard, {_short(want)} in the manifest"
    return None


def _short(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 200 else f"{text[:200]}..."


def _from_json(text: Any) -> Any:
    """A JSON field's value: the shard holds text, the manifest the value itself."""
    return json.loads(text) if isinstance(text, str) else text


def _options_from_json(text: Any) -> Any:
    return _from_json(text) or {}


# The config fields a shard holds as JSON text (always agent_options; pieces before version 3),
# as a reader takes them.
_JSON_FIELDS: dict[str, Callable[[Any], Any]] = {"pieces": _from_json, "agent_options": _options_from_json}
_SAME = object()


def _read_tables(directory: Path, manifest: Mapping[str, Any]) -> Iterator[Any]:
    for shard in manifest["shards"]:
        yield _read_shard(directory, shard, manifest)


@dataclass(frozen=True)
class DatasetGame:
    """One game of a dataset: its configuration, moves and final scores."""

    game_id: int
    seed: int
    config: dict[str, Any]
    actions: NDArray[np.int32]
    movers: NDArray[np.int8]
    scores: NDArray[np.int32]

    def record(self) -> GameRecord:
        """The game as a game record (its seed as the ``SeedSequence`` it was played from,
        the options of its agents, if any, in its metadata)."""
        config = {key: value for key, value in self.config.items() if key not in AGENT_KEYS}
        options = self.config.get("agent_options")
        return GameRecord(
            config, self.actions.tolist(), self.movers.tolist(), self.scores.tolist(),
            {"entropy": self.seed, "spawn_key": [self.game_id]}, list(self.config["agents"]),
            {"agent_options": options} if options else {},
        )

    def replay(self, ply: int | None = None) -> CornexGame:
        """The game replayed into a new ``CornexGame``, after ``ply`` moves (all by default).

        A damaged game (an illegal move, a move out of turn, other final
        scores) raises :class:`DatasetError`.
        """
        try:
            return self.record().replay(ply)
        except DatasetError:
            raise
        except ValueError as exc:
            raise DatasetError(f"game {self.game_id}: {exc}") from None


def _column_lists(table: Any, name: str, dtype: Any) -> tuple[NDArray[Any], NDArray[np.int64]]:
    column = table.column(name).combine_chunks()
    offsets = column.offsets.to_numpy().astype(np.int64)
    values = column.values.to_numpy(zero_copy_only=False).astype(dtype, copy=False)
    return values, offsets


def _config_of(row: Mapping[str, Any]) -> dict[str, Any]:
    """A shard's configuration as a game record's (and the manifest's) configuration."""
    pieces = row["pieces"]
    if isinstance(pieces, str):  # before version 3
        pieces = json.loads(pieces)
    elif pieces is not None:
        pieces = [{"name": piece["name"], "squares": [[s["x"], s["y"]] for s in piece["squares"]]} for piece in pieces]
    config = plain_dict(row["board_size"], row["num_players"], plain_flags(row), row["num_actions"], pieces)
    return config | {"agents": list(row["agents"]), "agent_options": json.loads(row.get("agent_options") or "{}")}


def _games_of(table: Any) -> Iterator[DatasetGame]:
    """The games of a shard's table that :func:`_read_shard` checked."""
    actions, offsets = _column_lists(table, "actions", np.int32)
    movers, _ = _column_lists(table, "movers", np.int8)
    scores, score_offsets = _column_lists(table, "scores", np.int32)
    ids = table.column("game_id").to_numpy()
    seeds = table.column("seed").to_numpy()
    configs = table.column("config").to_pylist()
    for row in range(table.num_rows):
        yield DatasetGame(
            game_id=int(ids[row]),
            seed=int(seeds[row]),
            config=_config_of(configs[row]),
            actions=actions[offsets[row]:offsets[row + 1]],
            movers=movers[offsets[row]:offsets[row + 1]],
            scores=scores[score_offsets[row]:score_offsets[row + 1]],
        )


def read_dataset(directory: str | os.PathLike[str], *, table: bool = False) -> Any:
    """The games of a self-play dataset directory.

    Returns an iterator of :class:`DatasetGame` in game order, or with
    ``table=True`` one pyarrow ``Table`` of every shard's rows.  Every shard is
    checked against the manifest (a regular file, complete, same size and
    checksum) and its rows against the games, configuration and counts the
    manifest records; any fault raises :class:`DatasetError` naming the file.
    The iterator checks each shard as it reaches it; the table checks them all
    first.  A missing or malformed manifest, or a Parquet file of the directory
    that it does not list, fails at once.
    """
    directory = Path(directory)
    manifest = read_manifest(directory)
    if table:
        pa = _pyarrow()
        tables = list(_read_tables(directory, manifest))
        return pa.concat_tables(tables) if tables else schema(manifest["version"]).empty_table()
    return (game for shard in _read_tables(directory, manifest) for game in _games_of(shard))


def load_game(directory: str | os.PathLike[str], game_id: int) -> DatasetGame:
    """Game ``game_id`` of a dataset, reading only the shard that holds it."""
    directory = Path(directory)
    manifest = read_manifest(directory)
    if isinstance(game_id, bool) or not isinstance(game_id, (int, np.integer)):
        raise TypeError(f"game_id must be an integer, got {type(game_id).__name__}")
    for shard in manifest["shards"]:
        first = shard["first_game"]
        if first <= game_id < first + shard["num_games"]:
            for game in _games_of(_read_shard(directory, shard, manifest)):
                if game.game_id == game_id:
                    return game
    raise KeyError(f"no game {game_id} in {directory} (games 0 to {int(manifest['num_games']) - 1})")
