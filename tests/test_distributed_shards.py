"""Shards without Ray: the table of a shard, and a shard played in parts against the same shard played whole."""

from __future__ import annotations

import json

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")

from cornex_gym import distributed  # noqa: E402
from cornex_gym.core import Piece, PieceSet  # noqa: E402
from cornex_gym.dataset import schema, shard_table  # noqa: E402
from cornex_gym.selfplay import Columns  # noqa: E402
from cornex_gym.vector import rollout  # noqa: E402

L3 = PieceSet([Piece("I2", frozenset({(0, 0), (1, 0)})), Piece("L3", frozenset({(0, 0), (0, 1), (1, 1)}))])


def expected_table(played, first_game, seed, config, version):
    """The shard's rows as plain Python values, converted by pyarrow itself."""
    offsets = np.asarray(played.offsets)
    options = config["agent_options"] or None
    pieces = config["pieces"]
    if pieces is not None:
        # A list per piece of its name and squares; a JSON string in the versions before.
        pieces = (json.dumps(pieces, separators=(",", ":")) if version < 3 else
                  [{"name": p["name"], "squares": [{"x": x, "y": y} for x, y in p["squares"]]} for p in pieces])
    config_row = {
        "board_size": config["board_size"], "num_players": config["num_players"],
        "corner_rule": config["corner_rule"], "num_actions": config["num_actions"],
        "pieces": pieces,
        "agents": config["agents"],
        "agent_options": None if options is None else json.dumps(options, separators=(",", ":"), sort_keys=True),
    }
    rows = [
        {"game_id": first_game + i, "seed": seed, "config": config_row,
         "actions": played.actions[offsets[i]:offsets[i + 1]].tolist(),
         "movers": played.players[offsets[i]:offsets[i + 1]].tolist(),
         "scores": np.asarray(played.scores).reshape(len(offsets) - 1, -1)[i].tolist()}
        for i in range(len(offsets) - 1)
    ]
    return pa.Table.from_pylist(rows, schema=schema(version))


@pytest.mark.parametrize("version", [2, 3])
@pytest.mark.parametrize(
    ("games", "options", "agents", "agent_options"),
    [
        (1, dict(board_size=20, num_players=4), ("random",), None),
        (9, dict(board_size=9, num_players=3, corner_rule=False), ("random", "greedy", "random"), None),
        (6, dict(board_size=5, num_players=2, pieces=L3), ("greedy",), None),
        (4, dict(board_size=7, num_players=2), ("mcts", "random"), {"mcts": {"simulations": 8, "c_puct": 1.5}}),
    ],
    ids=["one-game", "three-seats", "own-pieces", "agent-options"],
)
def test_a_shard_table_holds_the_games_as_pyarrow_converts_them(games, options, agents, agent_options, version):
    config = distributed._config(options["board_size"], options["num_players"], options.get("corner_rule", True),
                                 options.get("pieces"), agents, agent_options)
    played = rollout(games, seed=9, first_game=40, **options)
    table = shard_table(played, first_game=40, seed=2**64 - 1, config=config, version=version)
    table.validate(full=True)
    assert table.equals(expected_table(played, 40, 2**64 - 1, config, version))


def test_inconsistent_records_are_refused():
    config = distributed._config(7, 2, True, None, ("random",), None)
    played = rollout(3, board_size=7, num_players=2)
    bad_offsets = np.asarray(played.offsets).copy()
    bad_offsets[1], bad_offsets[2] = bad_offsets[2], bad_offsets[1]
    for broken in (Columns(played.actions, played.players, bad_offsets, played.scores),
                   Columns(played.actions, played.players[:-1], played.offsets, played.scores)):
        with pytest.raises(ValueError, match="inconsistent rollout records"):
            shard_table(broken, first_game=0, seed=0, config=config)


@pytest.mark.parametrize(
    ("agents", "agent_options", "games", "parts"),
    [
        (("random", "greedy"), None, 11, 4),
        (("random", "greedy"), None, 3, 4),      # fewer games than parts: one game a part
        (("mcts", "random"), {"mcts": {"simulations": 6}}, 5, 2),
    ],
    ids=["native", "native-short", "policies"],
)
def test_a_shard_played_in_parts_is_the_same_file_as_played_whole(tmp_path, agents, agent_options, games, parts):
    config = distributed._config(7, 2, True, None, agents, agent_options)
    plan = {"rollout": distributed.ROLLOUT_FUNCTION, "config": config, "seed": 4, "first_game": 30,
            "num_games": games, "threads": 1}
    whole = distributed.play_shard({**plan, "path": str(tmp_path / "whole.parquet")})
    ranges = distributed._part_ranges(30, games, parts)
    assert [first for first, _ in ranges] == sorted({first for first, _ in ranges})
    assert sum(count for _, count in ranges) == games and all(count > 0 for _, count in ranges)
    pieces = [distributed.play_shard({**plan, "first_game": first, "num_games": count, "path": None})
              for first, count in ranges]
    joined = distributed.play_shard({**plan, "path": str(tmp_path / "parts.parquet")}, *pieces)
    assert joined == whole
    assert (tmp_path / "parts.parquet").read_bytes() == (tmp_path / "whole.parquet").read_bytes()
    # Parts that do not hold the shard's games are refused, not written.
    with pytest.raises(ValueError, match="the parts hold"):
        distributed.play_shard({**plan, "path": str(tmp_path / "short.parquet")}, *pieces[:-1])
    assert not (tmp_path / "short.parquet").exists()
