"""Self-play on a local Ray (two CPUs) into Parquet datasets: equality with the in-process
rollout, resume, retries of a dead worker, damaged shards and refused arguments."""

from __future__ import annotations

import json
import re
import os
from pathlib import Path

import numpy as np
import pytest

ray = pytest.importorskip("ray")
pytest.importorskip("pyarrow")

import ray_helpers  # noqa: E402
from deadline import deadline  # noqa: E402

# One process runs every test of this module, on the module's one Ray.
pytestmark = pytest.mark.xdist_group("ray_local")
from cornex_gym import distributed  # noqa: E402
from cornex_gym.core import Piece, PieceSet  # noqa: E402
from cornex_gym.dataset import MANIFEST_NAME, DatasetError, load_game, read_dataset  # noqa: E402

# 23 games in shards of 5: five shards, the last one short.
RUN = dict(board_size=9, num_players=3, agents=("random", "greedy", "random"), seed=11, games_per_shard=5)
NUM_GAMES = 23


@pytest.fixture(scope="module")
def local_ray(tmp_path_factory):
    with ray_helpers.ray_environment(tmp_path_factory.mktemp("kill")) as kill_dir:
        ray.init(address="local", num_cpus=2, include_dashboard=False, logging_level="warning", _node_ip_address="127.0.0.1")
        try:
            yield kill_dir
        finally:
            ray.shutdown()


@pytest.fixture
def rollout_function(local_ray, monkeypatch):
    path = ray_helpers.ROLLOUT
    monkeypatch.setattr(distributed, "ROLLOUT_FUNCTION", path)
    return ray_helpers.resolve(path)


@pytest.fixture(scope="module")
def reference(local_ray):
    """The in-process rollout of the run's games."""
    rollout = ray_helpers.resolve(ray_helpers.ROLLOUT)
    options = {k: v for k, v in RUN.items() if k != "games_per_shard"}
    return rollout(NUM_GAMES, **options)


def shard_digests(directory: Path) -> list[str]:
    manifest = json.loads((directory / MANIFEST_NAME).read_text())
    return [shard["sha256"] for shard in manifest["shards"]]


def assert_dataset_is(directory: Path, records) -> None:
    table = read_dataset(directory, table=True)
    assert table.column("game_id").to_pylist() == list(range(NUM_GAMES))
    assert set(table.column("seed").to_pylist()) == {RUN["seed"]}
    offsets = np.asarray(records.offsets)
    for column, flat in (("actions", records.actions), ("movers", records.players)):
        rows = table.column(column).to_pylist()
        assert rows == [list(flat[offsets[i]:offsets[i + 1]]) for i in range(NUM_GAMES)]
    assert table.column("scores").to_pylist() == np.asarray(records.scores).tolist()
    config = table.column("config")[0].as_py()
    assert config["agents"] == list(RUN["agents"]) and config["board_size"] == RUN["board_size"]


def outright_and_shared(scores):
    """Per seat: the games it ended above every other seat, and those it ended level with the best other."""
    wins, shared = [], []
    for seat in range(scores.shape[1]):
        best_other = np.delete(scores, seat, axis=1).max(axis=1)
        wins.append(int((scores[:, seat] > best_other).sum()))
        shared.append(int((scores[:, seat] == best_other).sum()))
    return wins, shared


def test_dataset_equals_the_in_process_rollout_for_one_or_two_workers(rollout_function, reference, tmp_path):
    digests = []
    for workers in (1, 2):
        result = distributed.selfplay(NUM_GAMES, tmp_path / f"w{workers}", workers=workers, **RUN)
        assert (result.num_shards, result.shards_played, result.games_played) == (5, 5, NUM_GAMES)
        assert_dataset_is(tmp_path / f"w{workers}", reference)
        digests.append(shard_digests(tmp_path / f"w{workers}"))
        scores = np.asarray(reference.scores)
        assert result.score_sums == scores.sum(axis=0).tolist()
        assert (result.wins, result.shared) == outright_and_shared(scores)
        assert result.plies == len(reference.actions)
    assert digests[0] == digests[1]
    # Every game replays into a CornexGame equal to the rollout's own replay.
    for game in read_dataset(tmp_path / "w2"):
        replayed, expected = game.replay(), reference.game(game.game_id)
        assert np.array_equal(np.asarray(replayed.board.grid), np.asarray(expected.board.grid))
        assert [p.score for p in replayed.players] == game.scores.tolist()
        assert replayed.game_over
    assert load_game(tmp_path / "w1", 17).actions.tolist() == list(next(
        g for g in read_dataset(tmp_path / "w1") if g.game_id == 17).actions)


def test_rerun_skips_complete_shards_and_other_arguments_are_refused(rollout_function, tmp_path):
    out = tmp_path / "run"
    distributed.selfplay(NUM_GAMES, out, **RUN)
    before = {p.name: p.stat().st_mtime_ns for p in out.glob("shard-*")}
    again = distributed.selfplay(NUM_GAMES, out, workers=1, **RUN)  # workers do not change the data
    assert (again.shards_played, again.shards_skipped, again.games_played) == (0, 5, 0)
    assert {p.name: p.stat().st_mtime_ns for p in out.glob("shard-*")} == before
    changes = [
        ("seed", {"seed": 12}),
        ("num_games", {"num_games": NUM_GAMES + 1}),
        ("games_per_shard", {"games_per_shard": 6}),
        ("config", {"agents": "random"}),
        ("config", {"board_size": 10}),
        ("config", {"pieces": PieceSet([Piece("I2", frozenset({(0, 0), (1, 0)}))])}),
    ]
    for field, change in changes:
        arguments = {**RUN, "num_games": NUM_GAMES, **change}
        with pytest.raises(DatasetError, match=rf"other arguments \({field}:"):
            distributed.selfplay(out_dir=out, **arguments)
    assert {p.name: p.stat().st_mtime_ns for p in out.glob("shard-*")} == before


def test_a_dataset_that_counted_shared_tops_as_wins_is_counted_again(rollout_function, reference, tmp_path):
    """Shards recorded by a version that counted a shared top as a win for each top seat (no
    ``shared`` in their manifest entries) are counted from their files when the run resumes."""
    from cornex_gym.dataset import MANIFEST_NAME

    out = tmp_path / "run"
    first = distributed.selfplay(NUM_GAMES, out, **RUN)
    expected = outright_and_shared(np.asarray(reference.scores))
    assert (first.wins, first.shared) == expected and sum(expected[1]) > 0
    manifest = json.loads((out / MANIFEST_NAME).read_text())
    for shard in manifest["shards"]:
        shard["wins"] = [w + s for w, s in zip(shard["wins"], shard.pop("shared"))]
    (out / MANIFEST_NAME).write_text(json.dumps(manifest))
    again = distributed.selfplay(NUM_GAMES, out, **RUN)
    assert again.shards_played == 0 and (again.wins, again.shared) == expected


def test_interrupted_run_resumes_to_the_same_dataset(rollout_function, reference, tmp_path):
    out = tmp_path / "run"

    def interrupt(done, total):
        if done == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        distributed.selfplay(NUM_GAMES, out, workers=1, progress=interrupt, **RUN)
    manifest = json.loads((out / MANIFEST_NAME).read_text())
    assert not manifest["complete"]
    assert sum(shard["complete"] for shard in manifest["shards"]) == 2
    with pytest.raises(DatasetError, match=r"shard-0000\d\.parquet: shard \d was not completed"):
        read_dataset(out, table=True)
    resumed = distributed.selfplay(NUM_GAMES, out, **RUN)
    assert (resumed.shards_skipped, resumed.shards_played) == (2, 3)
    assert resumed.games_played == NUM_GAMES - 10
    assert_dataset_is(out, reference)
    assert not list(out.glob(".*.tmp-*"))


# Where a worker dies, by the first game of the task: shard 0, played whole, or a part of shard 3 (games 15
# to 19), which the run plays in parts as one of its last two shards on two CPUs; no other task starts at 18.
KILLS = [pytest.param(0, 0, id="whole-shard"), pytest.param(18, 3, id="part-of-a-shard")]


@pytest.mark.parametrize(("first_game", "shard"), KILLS)
def test_a_worker_killed_mid_run_is_retried_and_every_game_is_written_once(
        rollout_function, reference, local_ray, monkeypatch, tmp_path, first_game, shard):
    monkeypatch.setattr(distributed, "ROLLOUT_FUNCTION", "ray_helpers:rollout_dying_once")
    trigger = local_ray / "kill-next"
    (local_ray / "kill-next.fired").unlink(missing_ok=True)
    trigger.write_text(str(first_game))
    result = distributed.selfplay(NUM_GAMES, tmp_path / "run", **RUN)
    assert not trigger.exists() and (local_ray / "kill-next.fired").exists()  # one worker did die
    assert result.shards_played == 5
    assert_dataset_is(tmp_path / "run", reference)


@pytest.mark.parametrize(("first_game", "shard"), KILLS)
def test_no_retry_left_is_an_error_and_a_rerun_completes(rollout_function, reference, local_ray, monkeypatch,
                                                          tmp_path, first_game, shard):
    monkeypatch.setattr(distributed, "ROLLOUT_FUNCTION", "ray_helpers:rollout_dying_once")
    (local_ray / "kill-next.fired").unlink(missing_ok=True)
    (local_ray / "kill-next").write_text(str(first_game))
    with pytest.raises(RuntimeError, match=rf"shard {shard}: its worker died and no retry was left \(max_retries=0\)"):
        distributed.selfplay(NUM_GAMES, tmp_path / "run", max_retries=0, **RUN)
    assert (local_ray / "kill-next.fired").exists()
    monkeypatch.setattr(distributed, "ROLLOUT_FUNCTION", ray_helpers.ROLLOUT)
    distributed.selfplay(NUM_GAMES, tmp_path / "run", **RUN)
    assert_dataset_is(tmp_path / "run", reference)


# Tree search in three-player games: the agents' policies play, not the native rollouts.
MCTS_RUN = dict(board_size=7, num_players=3, agents=("mcts", "random", "greedy"), seed=3, games_per_shard=3)
MCTS_OPTIONS = {"mcts": {"simulations": 8}}


def test_mcts_games_equal_the_in_process_selfplay_for_one_or_two_workers(local_ray, tmp_path):
    from cornex_gym.records import read_record

    games = 7
    status, _, err = run_cli("selfplay", "--games", games, "--seed", 3, "--board-size", 7, "--players", 3,
                             "--agents", "mcts,random,greedy", "--simulations", 8, "--quiet",
                             "--save-games", tmp_path / "in_process")
    assert status == 0, err
    expected = [read_record(tmp_path / "in_process" / f"game_{g + 1:04d}.json").to_dict() for g in range(games)]
    assert expected[0]["metadata"] == {"agent_options": MCTS_OPTIONS}

    one = distributed.selfplay(games, tmp_path / "w1", workers=1, agent_options=MCTS_OPTIONS, **MCTS_RUN)
    assert (one.num_shards, one.games_played) == (3, games)
    status, _, err = run_cli("selfplay", "--ray", "--out", tmp_path / "w2", "--games", games, "--games-per-shard", 3,
                             "--seed", 3, "--board-size", 7, "--players", 3, "--agents", "mcts,random,greedy",
                             "--simulations", 8, "--workers", 2)
    assert status == 0, err
    assert shard_digests(tmp_path / "w1") == shard_digests(tmp_path / "w2")
    dataset = list(read_dataset(tmp_path / "w1"))
    assert [game.record().to_dict() for game in dataset] == expected
    assert dataset[0].config["agent_options"] == MCTS_OPTIONS
    assert (one.wins, one.shared) == outright_and_shared(np.array([g.scores for g in dataset]))

    # The options decide the games: a rerun with others is refused.
    with pytest.raises(DatasetError, match=r"other arguments \(config:"):
        distributed.selfplay(games, tmp_path / "w1", agent_options={"mcts": {"simulations": 9}}, **MCTS_RUN)


def _truncate(path: Path) -> None:
    path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])


def _flip_middle_byte(path: Path) -> None:
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    path.write_bytes(bytes(data))


def _replace_by_garbage(path: Path) -> None:
    path.write_bytes(b"\0" * path.stat().st_size)


@pytest.mark.parametrize(
    ("damage", "message"),
    [
        (_truncate, "truncated or overwritten shard"),
        (_flip_middle_byte, "corrupt shard"),
        (_replace_by_garbage, "corrupt shard"),
        (Path.unlink, "shard file is missing"),
    ],
)
def test_a_damaged_shard_is_named_on_reading_and_a_rerun_rewrites_it(
        rollout_function, reference, tmp_path, damage, message):
    out = tmp_path / "run"
    distributed.selfplay(NUM_GAMES, out, **RUN)
    damage(out / "shard-00003.parquet")
    name = rf"{out}/shard-00003\.parquet: {message}"
    with pytest.raises(DatasetError, match=name):
        read_dataset(out, table=True)
    games = read_dataset(out)
    assert [next(games).game_id for _ in range(15)] == list(range(15))  # the shards before it read fine
    with pytest.raises(DatasetError, match=name):
        next(games)
    with pytest.raises(DatasetError, match=name):
        load_game(out, 16)
    rerun = distributed.selfplay(NUM_GAMES, out, **RUN)
    assert (rerun.shards_played, rerun.games_played) == (1, 5)
    assert_dataset_is(out, reference)


def test_an_unreadable_dataset_directory_is_named(tmp_path):
    with pytest.raises(DatasetError, match=rf"{tmp_path}/_manifest\.json: no such file"):
        read_dataset(tmp_path)
    (tmp_path / MANIFEST_NAME).write_text("{not json")
    with pytest.raises(DatasetError, match=r"_manifest\.json: not a readable manifest"):
        read_dataset(tmp_path, table=True)
    (tmp_path / MANIFEST_NAME).write_text(json.dumps({"format": "something else"}))
    with pytest.raises(DatasetError, match=r"not a self-play dataset manifest"):
        load_game(tmp_path, 0)


def _drop_last_shard(m):
    m["shards"].pop()


@pytest.mark.parametrize(
    ("edit", "fault"),
    [
        # A shorter list would read as a smaller dataset, and a rerun would take it for complete.
        (_drop_last_shard, "the shards hold 20 games, the run 23"),
        (lambda m: m["shards"].pop(1), "shard entry 1: index must be 1, got 2"),
        (lambda m: m.update(num_games=40), "shard entry 4: num_games 3 does not fit"),
        (lambda m: m["shards"][2].update(first_game="10"), "shard entry 2: first_game must be 10, got '10'"),
        (lambda m: m["shards"][0].update(num_games=-5), "shard entry 0: num_games -5 does not fit"),
        # Shard files are named by their place in the run, never by the manifest.
        (lambda m: m["shards"][0].update(file="../elsewhere.parquet"), "file must be 'shard-00000.parquet'"),
        (lambda m: m["shards"][0].update(file="a\0b"), "file must be 'shard-00000.parquet'"),
        (lambda m: m["shards"][3].update(file="shard-00004.parquet"), "shard entry 3: file must be"),
        (lambda m: m.update(seed=-1), r"seed must be an integer from 0 to 2\*\*64 - 1, got -1"),
        (lambda m: m.update(seed=2**64), r"seed must be an integer from 0 to 2\*\*64 - 1"),
        (lambda m: m.update(shards={"0": {}}), "shards must be a list"),
        (lambda m: m.update(version=True), "manifest version True is not one of"),
    ],
)
def test_an_edited_manifest_is_named_by_every_reader_and_by_a_rerun(rollout_function, tmp_path, edit, fault):
    out = tmp_path / "run"
    distributed.selfplay(NUM_GAMES, out, **RUN)
    manifest = json.loads((out / MANIFEST_NAME).read_text())
    edit(manifest)
    (out / MANIFEST_NAME).write_text(json.dumps(manifest))
    message = rf"{out}/_manifest\.json: .*{fault}"
    for read in (lambda: read_dataset(out, table=True), lambda: list(read_dataset(out)), lambda: load_game(out, 22),
                 lambda: distributed.selfplay(NUM_GAMES, out, **RUN)):
        with pytest.raises(DatasetError, match=message):
            read()


def _drop_last_shard_and_its_games(m):
    m["shards"].pop()
    m["num_games"] = 20


def _add_to(key, number, amount):
    def edit(m):
        counts = m["shards"][number][key]
        if isinstance(counts, list):
            counts[0] += amount
        else:
            m["shards"][number][key] = counts + amount
    return edit


# An edit of a manifest, another run's arguments that match it (or None: the run's own), the shard the
# disagreement is found in and what it is; readers and a rerun with those arguments name it.
OTHER_ARGUMENTS = r"holds a dataset made with other arguments \(config:"
DISAGREEMENTS = [
    pytest.param(lambda m: m["config"].update(board_size=10), None, 0,
                 r"config\.board_size is 9 in the shard, 10 in the manifest", OTHER_ARGUMENTS, id="board-size"),
    pytest.param(lambda m: m["config"].update(agents=["random"] * 3), {"agents": "random"}, 0,
                 r"config\.agents is \['random', 'greedy', 'random'\] in the shard, \['random', 'random', 'random'\]"
                 " in the manifest", None, id="agents"),
    pytest.param(lambda m: m["config"].update(agent_options={"greedy": {"depth": 2}}), None, 0,
                 r"config\.agent_options is \{\} in the shard, \{'greedy': \{'depth': 2\}\} in the manifest",
                 OTHER_ARGUMENTS, id="agent-options"),
    # A smaller dataset in the manifest while the last shard's file still holds games for every reader of the
    # directory.
    pytest.param(_drop_last_shard_and_its_games, {"num_games": 20}, 4,
                 "a Parquet file that the manifest _manifest.json does not list", None, id="unlisted-shard"),
    pytest.param(_add_to("plies", 2, 7), None, 2, r"plies is (\d+) in the shard, (\d+) in the manifest", None,
                 id="plies"),
    pytest.param(_add_to("wins", 1, 1), None, 1, r"wins is \[\d+, \d+, \d+\] in the shard, \[\d+, \d+, \d+\] in the",
                 None, id="wins"),
    pytest.param(_add_to("score_sums", 3, -1), None, 3, r"score_sums is \[[\d, ]+\] in the shard", None,
                 id="score-sums"),
]


@pytest.mark.parametrize(("edit", "arguments", "shard", "fault", "rerun_fault"), DISAGREEMENTS)
def test_a_manifest_that_disagrees_with_its_shards_is_named_by_every_reader_and_by_a_rerun(
        rollout_function, tmp_path, edit, arguments, shard, fault, rerun_fault):
    out = tmp_path / "run"
    distributed.selfplay(NUM_GAMES, out, **RUN)
    manifest = json.loads((out / MANIFEST_NAME).read_text())
    edit(manifest)
    (out / MANIFEST_NAME).write_text(json.dumps(manifest))
    message = rf"{out}/shard-0000{shard}\.parquet: {fault}"
    for read in (lambda: read_dataset(out, table=True), lambda: list(read_dataset(out)),
                 lambda: load_game(out, 5 * shard)):
        with pytest.raises(DatasetError, match=message):
            read()
    rerun = {**RUN, "num_games": NUM_GAMES, **(arguments or {})}
    with pytest.raises(DatasetError, match=rerun_fault or message):
        distributed.selfplay(out_dir=out, progress=lambda done, total: pytest.fail("a game was played"), **rerun)


def _link_to_dev_zero(path: Path) -> None:
    path.unlink()
    path.symlink_to("/dev/zero")


def _fifo(path: Path) -> None:
    path.unlink()
    os.mkfifo(path)


def test_a_rerun_replays_shards_that_are_no_regular_files_without_waiting_for_them(rollout_function, reference,
                                                                                    tmp_path):
    out = tmp_path / "run"
    distributed.selfplay(NUM_GAMES, out, **RUN)
    _link_to_dev_zero(out / "shard-00001.parquet")
    _fifo(out / "shard-00003.parquet")
    with deadline():
        rerun = distributed.selfplay(NUM_GAMES, out, **RUN)
    assert (rerun.shards_played, rerun.games_played) == (2, 10)
    assert all(path.is_file() and not path.is_symlink() for path in out.glob("shard-*"))
    assert_dataset_is(out, reference)
    # A manifest that would never end is named, before any game is played.
    for damage, kind in ((_fifo, "a FIFO"), (_link_to_dev_zero, "a character device")):
        damage(out / MANIFEST_NAME)
        with deadline(), pytest.raises(DatasetError, match=rf"{out}/_manifest\.json: the manifest is {kind}"):
            distributed.selfplay(NUM_GAMES, out, progress=lambda done, total: pytest.fail("a game was played"), **RUN)


def test_a_dataset_written_before_resumes_in_its_own_layout_and_format(rollout_function, reference, tmp_path):
    import pyarrow.parquet as pq

    from cornex_gym.dataset import LEGACY_MANIFEST_NAME, config_column, file_digest, write_json_atomic

    out = tmp_path / "run"
    distributed.selfplay(NUM_GAMES, out, **RUN)
    # The layout before: format version 2 (a custom piece set as JSON text) under manifest.json, interrupted
    # before shard 3 was written.
    manifest = json.loads((out / MANIFEST_NAME).read_text())
    (out / MANIFEST_NAME).unlink()
    for shard in manifest["shards"]:
        path = out / shard["file"]
        table = pq.read_table(path)
        config = config_column(manifest["config"], table.num_rows, version=2)
        pq.write_table(table.set_column(table.schema.get_field_index("config"), "config", config), path)
        shard["bytes"], shard["sha256"] = file_digest(path)
    manifest.update(version=2, complete=False)
    manifest["shards"][3] = {key: manifest["shards"][3][key] for key in ("index", "file", "first_game", "num_games")}
    manifest["shards"][3]["complete"] = False
    (out / "shard-00003.parquet").unlink()
    write_json_atomic(manifest, out / LEGACY_MANIFEST_NAME)
    version_2 = pq.read_schema(out / "shard-00000.parquet")

    status, _, err = run_cli("render", out)
    assert status == 2 and "is a directory: name a dataset game with --game ID" in err
    resumed = distributed.selfplay(NUM_GAMES, out, **RUN)
    assert (resumed.shards_played, resumed.shards_skipped) == (1, 4)
    assert not (out / MANIFEST_NAME).exists()
    after = json.loads((out / LEGACY_MANIFEST_NAME).read_text())
    assert after["version"] == 2 and after["complete"]
    assert all(pq.read_schema(path).equals(version_2) for path in out.glob("shard-*"))
    assert_dataset_is(out, reference)


def test_parquet_readers_take_the_directory_for_its_games(rollout_function, reference, tmp_path):
    import shutil

    import duckdb
    import pandas
    import polars
    import pyarrow.dataset

    out = tmp_path / "run"
    distributed.selfplay(NUM_GAMES, out, **RUN)
    assert {MANIFEST_NAME, ".lock"} <= {path.name for path in out.iterdir()}
    # As a run in progress leaves it: a shard still under its temporary name.
    shutil.copy(out / "shard-00000.parquet", out / ".shard-00000.parquet.tmp-0123")
    pattern = str(out / "*.parquet")
    frame = pandas.read_parquet(out)
    table = pyarrow.dataset.dataset(out).to_table()
    lazy = polars.scan_parquet(pattern).collect()
    duck = duckdb.connect().execute("SELECT game_id, actions FROM read_parquet(?)", [pattern]).fetchall()
    games = {
        "pandas": [(g, list(a)) for g, a in zip(frame["game_id"], frame["actions"])],
        "pyarrow": list(zip(table.column("game_id").to_pylist(), table.column("actions").to_pylist())),
        "polars": list(zip(lazy["game_id"].to_list(), lazy["actions"].to_list())),
        "duckdb": duck,
    }
    offsets = np.asarray(reference.offsets)
    expected = [(g, np.asarray(reference.actions)[offsets[g]:offsets[g + 1]].tolist()) for g in range(NUM_GAMES)]
    for reader, rows in games.items():
        assert sorted((int(g), [int(a) for a in actions]) for g, actions in rows) == expected, reader
    # The configuration as typed columns.
    assert frame["config"].str.get("board_size").unique().tolist() == [9]
    assert lazy["config"].struct.field("agents").to_list()[0] == list(RUN["agents"])
    assert duckdb.connect().execute(
        "SELECT DISTINCT config.board_size, config.num_players, config.corner_rule FROM read_parquet(?)",
        [pattern]).fetchall() == [(9, 3, True)]


def test_a_run_writes_nothing_outside_its_directory_nor_removes_what_is_not_its_own(rollout_function, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    # Links where a run creates files, to places outside the directory.
    linked = tmp_path / "linked"
    linked.mkdir()
    (linked / ".lock").symlink_to(outside / "lock")
    with pytest.raises(PermissionError, match=rf"output directory {linked}: cannot open the lock file \.lock"):
        distributed.selfplay(NUM_GAMES, linked, **RUN)
    out = tmp_path / "run"
    out.mkdir()
    (out / f".write-probe.tmp-{os.getpid()}").symlink_to(outside / "probe")
    (out / ".notes.tmp-1").write_text("someone else's")
    distributed.selfplay(NUM_GAMES, out, **RUN)
    assert list(outside.iterdir()) == []
    assert (out / ".notes.tmp-1").read_text() == "someone else's"
    # A directory where a shard goes is named before any game is played.
    (out / "shard-00002.parquet").unlink()
    (out / "shard-00002.parquet").mkdir()
    with pytest.raises(DatasetError, match=rf"{out}/shard-00002\.parquet: a directory stands where the shard"):
        distributed.selfplay(NUM_GAMES, out, progress=lambda done, total: pytest.fail("a game was played"), **RUN)


def _unreachable(address, cpus):
    raise ConnectionError("no cluster at that address")


@pytest.mark.parametrize(
    ("patched", "change", "error", "message"),
    [
        ({"_connect": _unreachable}, {}, ConnectionError, "no cluster at that address"),
        # Tasks of more CPUs than any node has would wait for ever (the module's Ray has two).
        ({}, {"threads_per_worker": 3}, ValueError,
         "threads_per_worker=3: a shard's task needs 3 CPUs on one node, and the cluster's largest node has 2"),
    ],
)
def test_a_run_that_cannot_start_on_ray_leaves_no_dataset_behind(rollout_function, reference, monkeypatch, tmp_path,
                                                                  patched, change, error, message):
    out = tmp_path / "run"
    with monkeypatch.context() as patch:
        for name, value in patched.items():
            patch.setattr(distributed, name, value)
        with pytest.raises(error, match=re.escape(message)):
            distributed.selfplay(NUM_GAMES + 7, out, **{**RUN, **change})
    assert not (out / MANIFEST_NAME).exists()
    # So a run with other arguments is not refused.
    distributed.selfplay(NUM_GAMES, out, **RUN)
    assert_dataset_is(out, reference)


def test_an_unwritable_output_directory_fails_before_any_work(rollout_function, tmp_path):
    # Root may write anywhere it has permission bits for, so use places nobody can write.
    a_file = tmp_path / "file"
    a_file.write_text("")
    for out in (a_file, a_file / "below", Path("/proc/cornex-dataset")):
        with pytest.raises(PermissionError, match=rf"output directory {out} is not writable"):
            distributed.selfplay(NUM_GAMES, out, **RUN)
    assert a_file.read_text() == ""
    not_ours = tmp_path / "foreign"
    not_ours.mkdir()
    (not_ours / "shard-00000.parquet").write_text("")
    with pytest.raises(DatasetError, match="holds shard files"):
        distributed.selfplay(NUM_GAMES, not_ours, **RUN)
    busy = distributed._DirectoryLock(distributed._prepare_directory(tmp_path / "busy"))
    try:
        with pytest.raises(RuntimeError, match="another self-play run is writing"):
            distributed.selfplay(NUM_GAMES, tmp_path / "busy", **RUN)
    finally:
        busy.release()
    assert not (tmp_path / "busy" / MANIFEST_NAME).exists()


@pytest.mark.parametrize(
    ("change", "error", "message"),
    [
        ({"num_games": 0}, ValueError, "num_games must be at least 1"),
        ({"num_games": 2.0}, TypeError, "num_games must be an integer"),
        ({"games_per_shard": 0}, ValueError, "games_per_shard must be at least 1"),
        # Shard lists and shards too large to hold: refused before a manifest of millions of entries is built,
        # or before hours of games meet a column they overflow.
        ({"num_games": 10**9, "games_per_shard": 1}, ValueError,
         "make 1000000000 shards, more than 100000: choose games_per_shard of at least 10000"),
        ({"num_games": 40_000_000, "games_per_shard": 40_000_000}, ValueError,
         r"games_per_shard=40000000: its games may make 2520000000 moves, .* choose at most 34087042 games"),
        ({"seed": -1}, ValueError, "seed must be between 0 and"),
        ({"agents": ("random", "mystery", "random")}, ValueError, "agents must be 1 or 3 of"),
        ({"agents": ("random", "greedy")}, ValueError, "expected 1 or 3 agents"),
        ({"board_size": 0}, ValueError, "board_size must be between 1 and 64"),
        ({"board_size": 65}, ValueError, "board_size must be between 1 and 64, got 65"),  # no record replays it
        ({"corner_rule": "yes"}, TypeError, "corner_rule must be a bool"),
        ({"pieces": [("I1", [(0, 0)])]}, TypeError, "pieces must be a PieceSet or None"),
        ({"workers": 0}, ValueError, "workers must be at least 1"),
        ({"agent_options": [("mcts", {})]}, TypeError, "agent_options must be a mapping"),
        ({"agent_options": MCTS_OPTIONS}, ValueError, r"options for 'mcts', which plays no seat \(random, greedy"),
        ({"agents": "mcts", "agent_options": {"mcts": {"simulations": [8]}}}, TypeError,
         r"agent_options\['mcts'\]\['simulations'\] must be a number"),
        ({"agents": "mcts", "agent_options": {"mcts": {"simulation": 8}}}, TypeError,
         r"agent_options\['mcts'\]: .*unexpected keyword argument 'simulation'"),
        ({"agents": "mcts", "agent_options": {"mcts": {"simulations": 0}}}, ValueError,
         "agent 'mcts' cannot play this configuration: num_simulations must be a positive integer"),
        ({"agent_options": {"random": {"seed": 1}}}, TypeError, r"agent_options\['random'\]: "),
    ],
)
def test_bad_arguments_are_refused_before_any_work(tmp_path, change, error, message):
    arguments = {**RUN, "num_games": NUM_GAMES, **change}
    with pytest.raises(error, match=message):
        distributed.selfplay(out_dir=tmp_path / "run", **arguments)
    assert not (tmp_path / "run").exists()


def test_a_dataset_of_format_version_1_reads_but_is_not_extended(rollout_function, reference, tmp_path):
    import pyarrow as pa
    import pyarrow.parquet as pq

    from cornex_gym.dataset import file_digest, write_json_atomic

    out = tmp_path / "run"
    distributed.selfplay(NUM_GAMES, out, **RUN)
    # Version 1: the same shards without agent_options in their config, and pieces as JSON text.
    manifest = json.loads((out / MANIFEST_NAME).read_text())
    for shard in manifest["shards"]:
        path = out / shard["file"]
        table = pq.read_table(path)
        config = table.column("config").combine_chunks()
        kept = [f.name for f in config.type if f.name != "agent_options"]
        columns = [pa.nulls(len(config), pa.string()) if n == "pieces" else config.field(n) for n in kept]
        old = pa.StructArray.from_arrays(columns, names=kept)
        pq.write_table(table.set_column(table.schema.get_field_index("config"), "config", old), path)
        shard["bytes"], shard["sha256"] = file_digest(path)
    manifest["version"] = 1
    write_json_atomic(manifest, out / MANIFEST_NAME)

    assert_dataset_is(out, reference)
    assert all(game.config["agent_options"] == {} for game in read_dataset(out))
    with pytest.raises(DatasetError, match="format version 1, which this version reads but does not extend"):
        distributed.selfplay(NUM_GAMES, out, **RUN)


def test_a_custom_piece_set_travels_to_the_workers_and_back(rollout_function, tmp_path):
    pieces = PieceSet([Piece("I2", frozenset({(0, 0), (1, 0)})), Piece("L3", frozenset({(0, 0), (0, 1), (1, 1)}))])
    result = distributed.selfplay(7, tmp_path / "run", board_size=5, num_players=2, pieces=pieces,
                                  games_per_shard=4, seed=1)
    games = list(read_dataset(tmp_path / "run"))
    assert [g.game_id for g in games] == list(range(7)) and result.plies == sum(len(g.actions) for g in games)
    for game in games:
        replayed = game.replay()
        assert replayed.piece_set.piece_names == ["I2", "L3"]
        assert max(p.score for p in replayed.players) <= 5
    assert os.path.exists(tmp_path / "run" / MANIFEST_NAME)


def test_a_damaged_game_does_not_replay(rollout_function, tmp_path):
    from dataclasses import replace

    from cornex_gym.records import read_dataset as from_records

    distributed.selfplay(4, tmp_path / "run", board_size=7, num_players=2, seed=5)
    game = next(iter(from_records(tmp_path / "run")))
    assert game.record().seed == {"entropy": 5, "spawn_key": [0]}
    assert game.replay(ply=2).board.grid.any()
    other_seat = (game.movers + 1) % 2
    damaged = [
        (replace(game, actions=game.actions[::-1].copy()), r"game 0: record ply \d+: action \d+ is not legal"),
        (replace(game, movers=other_seat.astype(np.int8)), r"game 0: record ply 0: seat 0 is to move"),
        (replace(game, scores=game.scores + 1), r"game 0: replayed scores .* differ from the recorded"),
    ]
    for bad, message in damaged:
        with pytest.raises(DatasetError, match=message):
            bad.replay()


def run_cli(*argv):
    import io

    from cornex_gym import cli

    out, err = io.StringIO(), io.StringIO()
    status = cli.main([str(a) for a in argv], out=out, err=err)
    return status, out.getvalue(), err.getvalue()


def test_command_line_selfplay_on_ray_writes_the_dataset_and_render_draws_a_game(
        rollout_function, reference, tmp_path):
    from cornex_gym import render

    out = tmp_path / "run"
    argv = ["selfplay", "--ray", "--out", out, "--games", NUM_GAMES, "--games-per-shard", 5, "--seed", 11,
            "--board-size", 9, "--players", 3, "--agents", "random,greedy,random", "--workers", 2]
    status, text, err = run_cli(*argv, "--progress", "on")
    assert status == 0, err
    assert "5 shard(s), seed 11, 9x9 board, 3 players" in text
    assert "5/5 shards" in err  # the progress bar counts shards
    assert_dataset_is(out, reference)
    scores = np.asarray(reference.scores)
    wins, shared = outright_and_shared(scores)
    for seat, label in enumerate(["A (player 0)", "B (player 1)", "C (player 2)"]):
        row = next(line for line in text.splitlines() if line.startswith(label)).split()
        assert row[4:7] == [f"{scores[:, seat].mean():.1f}", str(wins[seat]), str(shared[seat])]
        assert row[7] == f"{100 * wins[seat] / NUM_GAMES:.1f}"
    assert re.search(rf"{NUM_GAMES} games played in [0-9.]+ m?s: [0-9.]+ games/s", text)
    status, text, _ = run_cli(*argv, "--progress", "off")
    assert status == 0 and "nothing left to play" in text and "0 played, 5 already complete" in text

    status, text, err = run_cli("render", out, "--game", 17, "--color", "off")
    assert status == 0, err
    assert render.render_text(reference.game(17), color=False) in text
    for argv, message in [
        (["render", out, "--game", 99], "no game 99 in"),
        (["render", out], "is a directory: name a dataset game with --game ID"),
        (["render", tmp_path / "nothing", "--game", 1], "manifest.json: no such file"),
    ]:
        status, _, err = run_cli(*argv)
        assert status != 0 and message in err and "Traceback" not in err


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["--out", "{dir}"], "--ray and --out go together"),
        (["--ray"], "--ray and --out go together"),
        (["--ray", "--out", "{dir}", "--save-games", "{dir}"], "--save-games does not go with --ray"),
        (["--ray", "--out", "{dir}", "--agents", "nobody"], "unknown policy nobody"),
        (["--ray", "--out", "{dir}", "--workers", "0"], "must be at least 1"),
    ],
)
def test_command_line_refuses_ray_options_that_do_not_fit(tmp_path, argv, message):
    status, _, err = run_cli("selfplay", *[a.format(dir=tmp_path / "run") for a in argv])
    assert status == 2 and message in err
    assert not (tmp_path / "run").exists()
