"""Datasets read without Ray: files that are not what their manifest records (devices, FIFOs, files far
larger than recorded) and datasets of the earlier layout and format, written here shard by shard."""

from __future__ import annotations

import os
import re
from pathlib import Path

import pytest

pa = pytest.importorskip("pyarrow")

from deadline import deadline  # noqa: E402

from cornex_gym import distributed  # noqa: E402
from cornex_gym.core import Piece, PieceSet  # noqa: E402
from cornex_gym.dataset import (  # noqa: E402
    LEGACY_MANIFEST_NAME,
    MANIFEST_NAME,
    DatasetError,
    load_game,
    read_dataset,
    write_json_atomic,
)

PIECES = PieceSet([Piece("I2", frozenset({(0, 0), (1, 0)})), Piece("L3", frozenset({(0, 0), (0, 1), (1, 1)}))])
NUM_GAMES, PER_SHARD = 7, 3


def write_dataset(directory: Path, *, version: int = 3, manifest_name: str = MANIFEST_NAME, pieces=PIECES) -> Path:
    """The dataset a run of these arguments writes, played shard by shard in this process."""
    directory.mkdir()
    config = distributed._config(5, 2, True, pieces, ("random", "greedy"), None, PER_SHARD)
    manifest = distributed._new_manifest({"config": config, "seed": 3, "num_games": NUM_GAMES,
                                          "games_per_shard": PER_SHARD})
    manifest["version"] = version
    for shard in manifest["shards"]:
        plan = {"rollout": distributed.ROLLOUT_FUNCTION, "config": config, "seed": 3, "threads": 1,
                "first_game": shard["first_game"], "num_games": shard["num_games"],
                "path": str(directory / shard["file"]), "version": version}
        shard.update(distributed.play_shard(plan))
    manifest["complete"] = True
    write_json_atomic(manifest, directory / manifest_name)
    return directory


@pytest.fixture(scope="module")
def records(tmp_path_factory):
    """The games of the dataset, as game records."""
    return [game.record().to_dict() for game in read_dataset(write_dataset(tmp_path_factory.mktemp("d") / "run"))]


def _link_to_dev_zero(path: Path) -> None:
    path.unlink()
    path.symlink_to("/dev/zero")


def _fifo(path: Path) -> None:
    path.unlink()
    os.mkfifo(path)


def _sparse_terabyte(path: Path) -> None:
    os.truncate(path, 2**40)  # no disk space: holes


@pytest.mark.parametrize("damage", [_link_to_dev_zero, _fifo, _sparse_terabyte],
                         ids=["link-to-dev-zero", "fifo", "sparse-terabyte"])
@pytest.mark.parametrize(
    ("name", "messages"),
    [
        ("shard-00001.parquet", {
            _link_to_dev_zero: "the shard is a character device, not a regular file",
            _fifo: "the shard is a FIFO, not a regular file",
            _sparse_terabyte: r"truncated or overwritten shard \(1099511627776 bytes, the manifest records \d+\)",
        }),
        (MANIFEST_NAME, {
            _link_to_dev_zero: "the manifest is a character device, not a regular file",
            _fifo: "the manifest is a FIFO, not a regular file",
            _sparse_terabyte: "a manifest of 1099511627776 bytes, more than any run writes",
        }),
    ],
    ids=["shard", "manifest"],
)
def test_a_file_that_would_never_end_is_refused_unread_by_every_reader(tmp_path, damage, name, messages):
    out = write_dataset(tmp_path / "run")
    damage(out / name)
    message = rf"{out}/{re.escape(name)}: {messages[damage]}"
    for read in (lambda: read_dataset(out, table=True), lambda: list(read_dataset(out)), lambda: load_game(out, 4)):
        with deadline(), pytest.raises(DatasetError, match=message):
            read()


@pytest.mark.parametrize(
    ("version", "manifest_name"),
    [(2, LEGACY_MANIFEST_NAME), (3, LEGACY_MANIFEST_NAME), (2, MANIFEST_NAME)],
    ids=["version-2", "old-name", "version-2-new-name"],
)
def test_a_dataset_of_the_earlier_layout_or_format_reads_as_one_written_now(tmp_path, records, version,
                                                                             manifest_name):
    out = write_dataset(tmp_path / "old", version=version, manifest_name=manifest_name)
    other = ({MANIFEST_NAME, LEGACY_MANIFEST_NAME} - {manifest_name}).pop()
    assert (out / manifest_name).exists() and not (out / other).exists()
    # The same games and configuration, the custom piece set included (typed or JSON).
    assert [game.record().to_dict() for game in read_dataset(out)] == records
    assert load_game(out, 5).record().to_dict() == records[5]
    table = read_dataset(out, table=True)
    assert table.column("game_id").to_pylist() == list(range(NUM_GAMES))
    pieces = table.schema.field("config").type.field("pieces").type
    assert pa.types.is_string(pieces) == (version < 3)  # JSON before version 3, then a list of structs
    # A copy under the other name makes it unclear which manifest is the dataset's.
    (out / other).write_bytes((out / manifest_name).read_bytes())
    with pytest.raises(DatasetError, match=rf"{out} holds two manifests, _manifest\.json and manifest\.json"):
        read_dataset(out)


def test_every_parquet_reader_sees_a_custom_piece_set_as_typed_values(tmp_path, records):
    import duckdb
    import pandas
    import polars
    import pyarrow.dataset

    out = write_dataset(tmp_path / "run")
    pattern = out / "*.parquet"
    # As a game record holds it: per piece its name and squares [x, y].
    expected = [{"name": p["name"], "squares": sorted(map(tuple, p["squares"]))} for p in records[0]["config"]["pieces"]]
    seen = {
        "pandas": pandas.read_parquet(out)["config"].iloc[0]["pieces"],
        "pyarrow": pyarrow.dataset.dataset(out).to_table().column("config")[0]["pieces"].as_py(),
        "polars": polars.scan_parquet(pattern).collect()["config"].struct.field("pieces")[0].to_list(),
        "duckdb": duckdb.connect().execute("SELECT config.pieces FROM read_parquet(?) LIMIT 1", [str(pattern)]).fetchone()[0],
    }
    for reader, pieces in seen.items():
        assert [{"name": p["name"], "squares": sorted((s["x"], s["y"]) for s in p["squares"])} for p in pieces] == expected, reader


def forged_dataset(directory: Path, config: dict, games: list) -> Path:
    """A dataset of one shard holding ``games`` (actions, movers, scores) under ``config``, its manifest
    agreeing with it in everything (sizes, checksum, counts), as someone who forged both would write it."""
    import numpy as np

    from cornex_gym.dataset import config_column, schema, shard_counts, shard_name, write_shard

    directory.mkdir()
    table = pa.Table.from_arrays([
        pa.array(range(len(games)), pa.int64()), pa.array([3] * len(games), pa.uint64()),
        config_column(config, len(games)),
        pa.array([g[0] for g in games], pa.list_(pa.int32())), pa.array([g[1] for g in games], pa.list_(pa.int8())),
        pa.array([g[2] for g in games], pa.list_(pa.int32())),
    ], schema=schema())
    size, digest = write_shard(table, directory / shard_name(0))
    scores = np.array([g[2] for g in games], dtype=np.int32).reshape(len(games), config["num_players"])
    shard = {"index": 0, "file": shard_name(0), "first_game": 0, "num_games": len(games), "complete": True,
             "bytes": size, "sha256": digest, **shard_counts(sum(len(g[0]) for g in games), scores)}
    write_json_atomic({"format": "cornex-selfplay-dataset", "version": 3, "complete": True, "config": config,
                       "seed": 3, "num_games": len(games), "games_per_shard": len(games), "shards": [shard]},
                      directory / MANIFEST_NAME)
    return directory


FORGED_CONFIG = {"board_size": 5, "num_players": 2, "corner_rule": True, "num_actions": 917, "pieces": None,
                 "agents": ["random", "random"], "agent_options": {}}


@pytest.mark.parametrize(
    ("config", "games", "message"),
    [
        ({**FORGED_CONFIG, "num_players": 0, "agents": []}, [([], [], [])], "num_players must be at least 1, got 0"),
        (FORGED_CONFIG, [([0, 1], [5, -3], [1, 1])], "game 0: record ply 0: seat 0 is to move, the record says 5"),
        (FORGED_CONFIG, [([2**31 - 1], [0], [1, 1])], "game 0: record ply 0: action 2147483647 is not legal"),
        ({**FORGED_CONFIG, "num_actions": 2**31 - 1}, [([], [], [0, 0])], "the configuration gives 917 actions"),
    ],
    ids=["no-players", "movers-out-of-range", "action-out-of-range", "num-actions"],
)
def test_a_forged_dataset_whose_manifest_agrees_with_its_shard_is_a_dataset_error(tmp_path, config, games, message):
    out = forged_dataset(tmp_path / "forged", config, games)
    with pytest.raises(DatasetError, match=re.escape(message)):
        for game in read_dataset(out):
            game.replay()
    with pytest.raises(DatasetError, match=re.escape(message)):
        load_game(out, 0).replay()
