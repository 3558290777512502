"""GameConfig: its checks, its plain form (the one records, datasets and Ray tasks store), and the
consumers that take one."""

from __future__ import annotations

import dataclasses
import inspect
import json
import pickle

import numpy as np
import pytest

from cornex_gym import GameConfig, records
from cornex_gym.core import CornexGame, Piece, PieceSet
from cornex_gym.core.cornex_native import VectorGame
from cornex_gym.game_config import RULE_FLAGS
from cornex_gym.search import State
from cornex_gym.vector import rollout


def custom_set():
    return PieceSet([Piece("A", [(0, 0), (1, 0), (1, 1)]), Piece(None, [(0, 0), (0, 1)]), Piece("A", [(0, 0)])])


# One case per field away from the defaults, and all of them at once.
FIELDS = {
    "defaults": {},
    "board_size": {"board_size": 7},
    "num_players": {"num_players": 2},
    "corner_rule": {"corner_rule": False},
    "pieces": {"pieces": "custom"},
    "all": {"board_size": 1, "num_players": 127, "corner_rule": False, "pieces": "custom"},
}


def make(fields):
    fields = dict(fields)
    if fields.get("pieces") == "custom":
        fields["pieces"] = custom_set()
    return GameConfig(**fields)


@pytest.mark.parametrize("fields", FIELDS.values(), ids=FIELDS.keys())
def test_plain_form_is_the_records_and_survives_json(fields):
    config = make(fields)
    plain = config.to_dict()
    # Exactly what a record of such a game stores, key order included (stored files keep reading).
    assert json.dumps(plain) == json.dumps(records.config_of(config.new_game()))
    assert list(plain) == ["board_size", "num_players", "corner_rule", "num_actions", "pieces"]
    assert plain["num_actions"] == config.new_game().num_actions
    again = GameConfig.from_dict(json.loads(json.dumps(plain)))
    assert again.to_dict() == plain
    assert (again.board_size, again.num_players, again.corner_rule) == (
        config.board_size, config.num_players, config.corner_rule)
    if config.pieces is None:
        assert again == config and hash(again) == hash(config)
    else:
        assert [p.name for p in again.pieces.pieces] == ["A", None, "A"]


def test_a_game_gives_its_configuration_with_plain_values():
    game = CornexGame(board_size=9, num_players=3, corner_rule=False)
    assert GameConfig.from_game(game) == GameConfig(9, 3, False)
    assert GameConfig.from_game(State(9, 3, False)) == GameConfig(9, 3, False)
    custom = CornexGame(board_size=6, pieces=custom_set())
    assert GameConfig.from_game(custom).pieces is custom.piece_set
    # The standard pieces in a set of their own are the standard set.
    standard = PieceSet([Piece(p.name, list(p.squares)) for p in game.piece_set.pieces])
    assert GameConfig.from_game(CornexGame(board_size=9, pieces=standard)).pieces is None
    config = GameConfig(np.int64(7), np.int8(2), np.bool_(False))
    assert [type(v) for v in (config.board_size, config.num_players, config.corner_rule)] == [int, int, bool]
    with pytest.raises(AttributeError):
        config.board_size = 8  # type: ignore[misc]


@pytest.mark.parametrize("fields, error, message", [
    ({"board_size": 0}, ValueError, "board_size must be between 1 and 64, got 0"),
    ({"board_size": 65}, ValueError, "board_size must be between 1 and 64, got 65"),
    ({"board_size": 2.0}, TypeError, "board_size must be an integer, got float"),
    ({"board_size": True}, TypeError, "board_size must be an integer, got bool"),
    ({"num_players": 0}, ValueError, "num_players must be between 1 and 127, got 0"),
    ({"num_players": 128}, ValueError, "num_players must be between 1 and 127, got 128"),
    ({"num_players": "4"}, TypeError, "num_players must be an integer, got str"),
    ({"corner_rule": 1}, TypeError, "corner_rule must be a bool, got int"),
    ({"corner_rule": None}, TypeError, "corner_rule must be a bool, got NoneType"),
    ({"pieces": [Piece("A", [(0, 0)])]}, TypeError,
     "Argument 'pieces' has incorrect type (expected cornex_gym.core.cornex_engine.PieceSet, got list)"),
])
def test_bad_fields_are_refused(fields, error, message):
    with pytest.raises(error) as raised:
        GameConfig(**fields)
    assert str(raised.value) == message


@pytest.mark.parametrize("change, message", [
    (lambda d: "not a dict", "record config must be an object, got str"),
    (lambda d: d | dict(board_size=True), "record config 'board_size' must be a non-negative integer, got True"),
    (lambda d: {k: v for k, v in d.items() if k != "num_players"},
     "record config 'num_players' must be a non-negative integer, got None"),
    (lambda d: d | dict(board_size=65), "record config: board_size is at most 64 and num_players at most 127"),
    (lambda d: d | dict(board_size=0), "board_size must be between 1 and 64, got 0"),
    (lambda d: d | dict(corner_rule=1), "record config 'corner_rule' must be true or false, got 1"),
    (lambda d: d | dict(num_actions="5"), "record config 'num_actions' must be an integer, got '5'"),
    (lambda d: d | dict(pieces={}), "record config 'pieces' must be null or a list, got dict"),
    (lambda d: d | dict(pieces=[{"name": 3, "squares": [[0, 0]]}]),
     "record config piece 0 must be an object with a name (a string or null)"),
    (lambda d: d | dict(pieces=[{"name": "A", "squares": [[0, 0.5]]}]),
     "record config piece 0 needs 'squares', a non-empty list of [x, y] integer pairs"),
    (lambda d: d | dict(pieces=[{"name": "A", "squares": [[0, 0], [2**31 - 1, 0], [-(2**31) + 1, 0]]}]),
     "record config 'pieces': a piece's squares lie too far apart"),
])
def test_bad_plain_forms_are_refused(change, message):
    with pytest.raises(ValueError) as raised:
        GameConfig.from_dict(change(GameConfig().to_dict()))
    assert str(raised.value) == message


def test_keys_of_others_are_ignored():
    plain = GameConfig(6, 2).to_dict() | {"agents": ["random", "random"], "agent_options": {}}
    assert GameConfig.from_dict(plain) == GameConfig(6, 2)
    assert GameConfig.from_dict({"board_size": 6, "num_players": 2, "corner_rule": True}) == GameConfig(6, 2)


def test_consumers_take_a_config_in_place_of_its_fields():
    config = GameConfig(8, 2, False, PieceSet([Piece("A", [(0, 0), (1, 0), (1, 1)]), Piece("B", [(0, 0), (0, 1)])]))
    state = State(config=config)
    assert (state.board_size, state.num_players, state.corner_rule) == (8, 2, False)
    assert state.piece_set is config.pieces
    played, again = rollout(3, config=config, seed=1), rollout(3, board_size=8, num_players=2, corner_rule=False,
                                                              pieces=config.pieces, seed=1)
    assert played.config == again.config and np.array_equal(played.actions, again.actions)
    for both in (lambda: State(7, config=config), lambda: rollout(1, num_players=3, config=config),
                 lambda: State(pieces=custom_set(), config=config)):
        with pytest.raises(TypeError, match="either as config or as board_size"):
            both()
    with pytest.raises(TypeError, match="config must be a GameConfig or None, got dict"):
        State(config=config.to_dict())


def test_environments_take_a_config_of_the_standard_pieces():
    from cornex_gym.envs import CornexAECEnv, CornexEnv
    from cornex_gym.envs.vector_env import CornexVectorEnv

    config = GameConfig(7, 2, False)
    apart = dict(board_size=7, num_players=2, corner_rule=False)
    made = ((CornexEnv, lambda env: env.game), (CornexAECEnv, lambda env: env.game),
            (lambda **kw: CornexVectorEnv(2, **kw), lambda env: env.vector_game))
    for make_env, game_of in made:
        assert GameConfig.from_game(game_of(make_env(config=config))) == config
        assert GameConfig.from_game(game_of(make_env(**apart))) == config
        with pytest.raises(ValueError, match="standard pieces"):
            make_env(config=GameConfig(7, 2, pieces=PieceSet([Piece("A", [(0, 0)])])))
        with pytest.raises(TypeError, match="not both"):
            make_env(config=config, board_size=7)


def _flag_keywords(cls, after):
    """The keywords of ``cls``'s signature between ``after`` and the next non-bool one, with their defaults."""
    params = list(inspect.signature(cls).parameters.values())
    start = [p.name for p in params].index(after) + 1
    flags = {}
    for p in params[start:]:
        if not isinstance(p.default, bool):
            break
        flags[p.name] = p.default
    return flags


def _defaults():
    return {f.name: f.default for f in dataclasses.fields(GameConfig) if f.name in RULE_FLAGS}


# Every place that names the rule flags of a game, each read as {name: default} (or [names]) in its order.
FLAG_LISTS = {
    "CornexGame's keywords": lambda: _flag_keywords(CornexGame, "num_players"),
    "VectorGame's keywords": lambda: _flag_keywords(VectorGame, "num_players"),
    "a fresh CornexGame": lambda: {name: getattr(CornexGame(board_size=5), name) for name in RULE_FLAGS},
    "a fresh VectorGame": lambda: {name: getattr(VectorGame(1, board_size=5), name) for name in RULE_FLAGS},
    "a fresh search State": lambda: {name: getattr(State(5), name) for name in RULE_FLAGS},
    "the plain form's keys": lambda: list(GameConfig().to_dict())[2:-2],
}


@pytest.mark.parametrize("read", FLAG_LISTS.values(), ids=FLAG_LISTS.keys())
def test_every_consumer_names_the_engines_rule_flags(read):
    flags = read()
    if isinstance(flags, list):
        assert flags == list(RULE_FLAGS)
    else:
        assert list(flags.items()) == list(_defaults().items())


def test_a_stored_configuration_is_checked_for_every_flag_it_must_hold():
    plain = GameConfig(7, 2).to_dict()
    for name in RULE_FLAGS:
        for bad in (None, 1, "true"):
            with pytest.raises(ValueError, match=f"'{name}' must be true or false"):
                GameConfig.from_dict({**plain, name: bad})
    # corner_rule was stored from the first: a configuration without it is damaged, not an old one.
    del plain["corner_rule"]
    with pytest.raises(ValueError, match="'corner_rule' must be true or false, got None"):
        GameConfig.from_dict(plain)


def _played(config):
    state = State(config=config)
    state.play(int(state.legal_actions()[0]))
    return state


def _envs():
    from cornex_gym.envs import CornexAECEnv, CornexEnv
    from cornex_gym.envs.vector_env import CornexVectorEnv

    return CornexEnv, CornexAECEnv, CornexVectorEnv


# Every other form a configuration takes on its way, each read back as an object with the flags as attributes.
CARRIERS = {
    "pickled game": lambda c: pickle.loads(pickle.dumps(c.new_game())),
    "game copy": lambda c: c.new_game().copy(),
    "plain form": lambda c: GameConfig.from_dict(json.loads(json.dumps(c.to_dict()))),
    "record's game": lambda c: records.make_game(records.config_of(c.new_game())),
    "VectorGame of games": lambda c: VectorGame.from_games([c.new_game()]),
    "VectorGame's game": lambda c: VectorGame.from_games([c.new_game()]).to_game(0),
    "rollout's replay": lambda c: rollout(1, config=c, seed=1).game(0),
    "rollout's records": lambda c: GameConfig.from_dict(records.records_from_rollout(rollout(1, config=c))[0].config),
    "record's search state": lambda c: records.records_from_rollout(rollout(1, config=c))[0].to_state(),
    "search state": lambda c: State(config=c),
    "search state's game": lambda c: _played(c).to_game(),
    "search state bytes": lambda c: State.from_bytes(_played(c).to_bytes()),
    "pickled search state": lambda c: pickle.loads(pickle.dumps(_played(c))),
    "single environment": lambda c: _envs()[0](config=c).game,
    "AEC environment": lambda c: _envs()[1](config=c).game,
    "vector environment": lambda c: _envs()[2](1, config=c).vector_game,
}


@pytest.mark.parametrize("name", RULE_FLAGS)
@pytest.mark.parametrize("carry", CARRIERS.values(), ids=CARRIERS.keys())
def test_every_form_of_a_configuration_keeps_each_rule_flag(carry, name):
    config = GameConfig(7, 2, **{name: not _defaults()[name]})
    assert {flag: getattr(carry(config), flag) for flag in RULE_FLAGS} == config.rule_flags()
