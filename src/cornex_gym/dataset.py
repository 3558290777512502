"""Self-play datasets: a directory of Parquet shards and a JSON manifest.

Layout of a dataset directory::

    manifest.json           the run's arguments and, per shard, its state,
                            size and SHA-256 once it is complete
    shard-00000.parquet     games [0, games_per_shard), one row per game
    shard-00001.parquet     ...

Columns of every shard (one row per game):

    game_id   int64          the game's number in the run (0, 1, ...)
    seed      uint64         the run's seed; game g was played from
                             numpy.random.SeedSequence(seed, spawn_key=(g,))
    config    struct         board_size, num_players, corner_rule,
                             num_actions, pieces (JSON, null for the standard
                             pieces: a game record's configuration, see
                             cornex_gym.records), agents (one per seat)
                             and agent_options (JSON: the options of the
                             agents that take some, null when none do)
    actions   list<int32>    the action ids in the order they were played
    movers    list<int8>     the seat that played each action
    scores    list<int32>    the final score of each seat

A shard is written to a temporary name and renamed when complete, so a file
with a shard's name is always whole; the manifest's size and checksum catch a
file damaged afterwards.  Everything that reads a dataset reports a damaged,
truncated or missing shard as a :class:`DatasetError` naming the file, and a
manifest whose shards do not hold the run's games in order, each once, under
their own names, as one naming the manifest.  A game
of a dataset converts to a game record (:meth:`DatasetGame.record`) and replays
as one.

Reading needs pyarrow (``pip install 'cornex_gym[ray]'``).
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import os
import sys
import tempfile
import threading
import uuid
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from cornex_gym import records
from cornex_gym.core import CornexGame

__all__ = [
    "MANIFEST_NAME",
    "DatasetError",
    "DatasetGame",
    "load_game",
    "read_dataset",
]

MANIFEST_NAME = "manifest.json"
MANIFEST_FORMAT = "cornex-selfplay-dataset"
MANIFEST_VERSION = 2
# Versions this module reads; version 1 had no agent_options in a shard's config.
READABLE_VERSIONS = (1, 2)
SHARD_PREFIX = "shard-"
SHARD_SUFFIX = ".parquet"
TEMP_MARK = ".tmp-"
# The keys of a dataset's configuration that are about the agents, not the game.
AGENT_KEYS = ("agents", "agent_options")


class DatasetError(ValueError):
    """A dataset that cannot be read as it is: missing, damaged or inconsistent."""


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


def schema(version: int = MANIFEST_VERSION) -> Any:
    """The columns of a shard of a dataset of format ``version``."""
    pa = _pyarrow()
    fields = [
        ("board_size", pa.int32()),
        ("num_players", pa.int32()),
        ("corner_rule", pa.bool_()),
        ("num_actions", pa.int32()),
        ("pieces", pa.string()),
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


def shard_table(rollout: Any, *, first_game: int, seed: int, config: Mapping[str, Any]) -> Any:
    """One shard's table from a rollout's columnar records (actions, players, offsets, scores).

    Every column is made from NumPy buffers, the records' own where their
    types match, never from Python objects: pyarrow converts those through
    pandas, whose first import costs a fresh worker more than its shard's
    Parquet encoding.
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
    pieces_json = None if config["pieces"] is None else json.dumps(config["pieces"], separators=(",", ":"))
    options = config.get("agent_options") or None
    options_json = None if options is None else json.dumps(options, separators=(",", ":"), sort_keys=True)
    table_schema = schema()
    config_type = table_schema.field("config").type
    agents = [str(name) for name in config["agents"]]
    config_fields = {
        "board_size": _numbers(np.full(num_games, config["board_size"], dtype=np.int32), pa.int32()),
        "num_players": _numbers(np.full(num_games, config["num_players"], dtype=np.int32), pa.int32()),
        "corner_rule": _booleans(bool(config["corner_rule"]), num_games),
        "num_actions": _numbers(np.full(num_games, config["num_actions"], dtype=np.int32), pa.int32()),
        "pieces": _strings([pieces_json], num_games),
        "agents": pa.ListArray.from_arrays(
            _numbers(np.arange(num_games + 1, dtype=np.int32) * len(agents), pa.int32()), _strings(agents, num_games)),
        "agent_options": _strings([options_json], num_games),
    }
    columns = [
        _numbers(np.arange(first_game, first_game + num_games, dtype=np.int64), pa.int64()),
        _numbers(np.full(num_games, seed, dtype=np.uint64), pa.uint64()),
        pa.StructArray.from_arrays([config_fields[f.name] for f in config_type], fields=list(config_type)),
        pa.ListArray.from_arrays(list_offsets, _numbers(actions, pa.int32())),
        pa.ListArray.from_arrays(list_offsets, _numbers(movers, pa.int8())),
        pa.ListArray.from_arrays(score_offsets, _numbers(scores.reshape(-1), pa.int32())),
    ]
    return pa.Table.from_arrays(columns, schema=table_schema)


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
    """The size and SHA-256 of a file."""
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as handle:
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


def read_manifest(directory: str | os.PathLike[str]) -> dict[str, Any]:
    """The manifest of a dataset directory, checked for the fields every reader uses."""
    path = Path(directory) / MANIFEST_NAME
    try:
        with open(path, encoding="utf-8") as handle:
            manifest = json.load(handle)
    except FileNotFoundError:
        raise DatasetError(f"{path}: no such file (not a self-play dataset directory)") from None
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise DatasetError(f"{path}: not a readable manifest ({exc})") from None
    if not isinstance(manifest, dict) or manifest.get("format") != MANIFEST_FORMAT:
        raise DatasetError(f"{path}: not a self-play dataset manifest")
    version = manifest.get("version")
    if not records._is_int(version) or version not in READABLE_VERSIONS:
        raise DatasetError(f"{path}: manifest version {version!r} is not one of {READABLE_VERSIONS}")
    fault = _layout_fault(manifest)
    if fault is not None:
        raise DatasetError(f"{path}: malformed manifest ({fault})")
    return manifest


def _layout_fault(manifest: Mapping[str, Any]) -> str | None:
    """What is wrong with a manifest's run fields and shard list, or None.

    The shards must hold the run's games in order, each game once: shard k is
    named ``shard_name(k)`` (never a path of the manifest's own) and starts
    where shard k - 1 ends, and the last one ends at ``num_games``.  A list
    edited by hand would otherwise read as a smaller dataset, and a rerun would
    take it for complete.
    """
    seed, num_games, per_shard = manifest.get("seed"), manifest.get("num_games"), manifest.get("games_per_shard")
    if not records._is_int(seed) or not 0 <= seed < 2**64:
        return f"seed must be an integer from 0 to 2**64 - 1, got {seed!r}"
    if not records._is_int(num_games) or num_games < 0:
        return f"num_games must be a non-negative integer, got {num_games!r}"
    if per_shard is not None and (not records._is_int(per_shard) or per_shard < 1):
        return f"games_per_shard must be a positive integer, got {per_shard!r}"
    if not isinstance(manifest.get("config"), dict):
        return "config must be an object"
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
        if not records._is_int(count) or count < 1 or (per_shard is not None and count != min(per_shard, num_games - first)):
            return f"shard entry {number}: num_games {count!r} does not fit the run's games and games_per_shard"
        first += count
    if first != num_games:
        return f"the shards hold {first} games, the run {num_games}"
    return None


def shard_is_complete(directory: Path, shard: Mapping[str, Any]) -> bool:
    """Whether the manifest records the shard as written and the file still matches its size and checksum."""
    if not shard.get("complete"):
        return False
    try:
        size, digest = file_digest(directory / shard["file"])
    except OSError:
        return False
    return size == shard.get("bytes") and digest == shard.get("sha256")


def _read_shard(directory: Path, shard: Mapping[str, Any], seed: int, version: int) -> Any:
    pa = _pyarrow()
    path = directory / shard["file"]
    if not shard.get("complete"):
        raise DatasetError(f"{path}: shard {shard['index']} was not completed; rerun the same self-play to finish it")
    try:
        size, digest = file_digest(path)
    except FileNotFoundError:
        raise DatasetError(f"{path}: shard file is missing; rerun the same self-play to rewrite it") from None
    except OSError as exc:
        raise DatasetError(f"{path}: cannot read the shard ({exc.strerror or exc})") from None
    if size != shard.get("bytes"):
        raise DatasetError(
            f"{path}: truncated or overwritten shard ({size} bytes, the manifest records {shard.get('bytes')});"
            " rerun the same self-play to rewrite it"
        )
    if digest != shard.get("sha256"):
        raise DatasetError(f"{path}: corrupt shard (checksum mismatch); rerun the same self-play to rewrite it")
    try:
        table = pa.parquet.read_table(path)
    except (pa.ArrowException, OSError) as exc:
        raise DatasetError(f"{path}: not a readable Parquet shard ({exc})") from None
    expected = np.arange(shard["first_game"], shard["first_game"] + shard["num_games"], dtype=np.int64)
    if not table.schema.equals(schema(version)):
        raise DatasetError(f"{path}: unexpected columns {table.schema.names}")
    ids = table.column("game_id").to_numpy()
    if ids.shape != expected.shape or not np.array_equal(ids, expected):
        raise DatasetError(f"{path}: holds games other than {expected[0]}..{expected[-1]}")
    seeds = table.column("seed").to_numpy()
    if seeds.size and not np.all(seeds == np.uint64(seed)):
        raise DatasetError(f"{path}: holds games of another seed")
    return table


def _read_tables(directory: Path) -> Iterator[tuple[Any, Path]]:
    manifest = read_manifest(directory)
    for shard in manifest["shards"]:
        yield _read_shard(directory, shard, int(manifest["seed"]), manifest["version"]), directory / shard["file"]


@dataclass(frozen=True)
class DatasetGame:
    """One game of a dataset: its configuration, moves and final scores."""

    game_id: int
    seed: int
    config: dict[str, Any]
    actions: NDArray[np.int32]
    movers: NDArray[np.int8]
    scores: NDArray[np.int32]

    def record(self) -> records.GameRecord:
        """The game as a game record (its seed as the ``SeedSequence`` it was played from,
        the options of its agents, if any, in its metadata)."""
        config = {key: value for key, value in self.config.items() if key not in AGENT_KEYS}
        options = self.config.get("agent_options")
        return records.GameRecord(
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
    pieces = row["pieces"]
    return {
        "board_size": int(row["board_size"]),
        "num_players": int(row["num_players"]),
        "corner_rule": bool(row["corner_rule"]),
        "num_actions": int(row["num_actions"]),
        "pieces": None if pieces is None else json.loads(pieces),
        "agents": list(row["agents"]),
        "agent_options": json.loads(row.get("agent_options") or "{}"),
    }


def _games_of(table: Any, path: Path) -> Iterator[DatasetGame]:
    actions, offsets = _column_lists(table, "actions", np.int32)
    movers, mover_offsets = _column_lists(table, "movers", np.int8)
    scores, score_offsets = _column_lists(table, "scores", np.int32)
    if not np.array_equal(offsets, mover_offsets):
        raise DatasetError(f"{path}: actions and movers differ in length")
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
    checked against the manifest (present, complete, same size and checksum)
    and its rows against the games it should hold; any fault raises
    :class:`DatasetError` naming the file.  The iterator checks each shard as it
    reaches it; the table checks them all first.
    """
    directory = Path(directory)
    read_manifest(directory)  # a missing or malformed manifest fails here, not at the first next()
    if table:
        pa = _pyarrow()
        tables = [shard for shard, _ in _read_tables(directory)]
        return pa.concat_tables(tables) if tables else schema().empty_table()
    return (game for shard, path in _read_tables(directory) for game in _games_of(shard, path))


def load_game(directory: str | os.PathLike[str], game_id: int) -> DatasetGame:
    """Game ``game_id`` of a dataset, reading only the shard that holds it."""
    directory = Path(directory)
    manifest = read_manifest(directory)
    if isinstance(game_id, bool) or not isinstance(game_id, (int, np.integer)):
        raise TypeError(f"game_id must be an integer, got {type(game_id).__name__}")
    for shard in manifest["shards"]:
        first = shard["first_game"]
        if first <= game_id < first + shard["num_games"]:
            path = directory / shard["file"]
            games = _games_of(_read_shard(directory, shard, int(manifest["seed"]), manifest["version"]), path)
            for game in games:
                if game.game_id == game_id:
                    return game
    raise KeyError(f"no game {game_id} in {directory} (games 0 to {int(manifest['num_games']) - 1})")
