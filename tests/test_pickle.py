"""Pickling and copying: reduce values and the rule choosing their form, state
tuples, checksums, reconstruction functions, the restoring step, every
protocol, shallow and deep copies, and damaged states."""

import builtins
import copy
import pickle
import random
import re
import subprocess
import sys

import numpy as np
import pytest

import cornex_gym.core.cornex_engine as engine
from cornex_gym.core.cornex_engine import (
    Board, CornexGame, Move, Piece, PieceOrientation, PieceSet, PlayerState,
)

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
MODULE = "cornex_gym.core.cornex_engine"

# class -> (checksum written, the two also accepted, field list of the refusal message)
CHECKSUMS = {
    Board: (0x510d2c, 0xb84c10, 0xbc2a6c, "_occupied_cache, grid, size"),
    Move: (0x4546268, 0xdd5e42e, 0x622b8ac, "orientation_id, piece_id, x, y"),
    PieceOrientation: (0xf86ecb3, 0x1b2f35d, 0x9c26469, "corners, orientation_id, piece_id, squares"),
    Piece: (0xb4de42d, 0x4ff3e21, 0x2a40087, "name, squares"),
    PieceSet: (0xa4ef5f, 0x798f028, 0xb2ae89a, "num_orientations, orientations, piece_id_map, piece_names, pieces"),
    PlayerState: (0x820c4ca, 0x920c0b5, 0x70188c3,
                  "available_pieces, can_move, corners, has_started, idx, score"),
    CornexGame: (0x2eba6e9, 0xec864e3, 0x3965e13,
                 "_action_moves, _actions_by_piece, _move_to_action, _starting_corners, board, board_size, "
                 "corner_rule, current_player, game_over, num_players, piece_set, players, rounds"),
}
# Stored fields of each class in the order of its state tuple.
STATE_FIELDS = {cls: [f.strip() for f in text.split(",")] for cls, (*_, text) in CHECKSUMS.items()}


def reconstructor(cls):
    return getattr(engine, f"__unpickle_{cls.__name__}")


def exact(message):
    return "^" + re.escape(message) + "$"


def fields_of(obj):
    return {name: getattr(obj, name) for name in STATE_FIELDS[engine_class(obj)]}


def engine_class(obj):
    return next(cls for cls in type(obj).__mro__ if cls in CHECKSUMS)


def two_pieces():
    return PieceSet([Piece("I2", [(0, 0), (1, 0)]), Piece("V3", [(0, 0), (1, 0), (0, 1)])])


def small_game():
    return CornexGame(board_size=7, num_players=2)


@pytest.fixture
def namespace():
    """The module namespace, put back exactly (contents and order) afterwards."""
    ns = vars(engine)
    saved = list(ns.items())
    yield ns
    if list(ns.items()) != saved:
        for key in list(ns):
            if key not in dict(saved):
                del ns[key]
        for key, value in saved:
            ns.pop(key, None)
            ns[key] = value
    assert list(ns.items()) == saved


# ------------------------------------------------------------- reduce values

SAMPLE_SQUARES = [(0, 0), (1, 0)]
SAMPLE_CORNERS = [(-1, -1), (2, -1)]

REDUCE_CASES = [
    pytest.param(lambda: Move(3, 1, 0, 5), "direct", (1, 3, 0, 5), id="Move"),
    pytest.param(lambda: Move.__new__(Move), "direct", (0, 0, 0, 0), id="Move allocated"),
    pytest.param(PlayerState, "two-step", (set(), True, set(), False, -1, 0), id="PlayerState"),
    pytest.param(lambda: PlayerState.__new__(PlayerState), "direct", (None, False, None, False, 0, 0),
                 id="PlayerState allocated"),
    pytest.param(lambda: with_fields(PlayerState(), corners=None), "two-step",
                 (set(), True, None, False, -1, 0), id="PlayerState one set"),
    pytest.param(lambda: PieceOrientation(2, 1, SAMPLE_SQUARES, SAMPLE_CORNERS), "two-step",
                 (SAMPLE_CORNERS, 1, 2, SAMPLE_SQUARES), id="PieceOrientation"),
    pytest.param(lambda: PieceOrientation(2, 1, None, SAMPLE_CORNERS), "two-step",
                 (SAMPLE_CORNERS, 1, 2, None), id="PieceOrientation corners only"),
    pytest.param(lambda: PieceOrientation(2, 1, SAMPLE_SQUARES, None), "two-step",
                 (None, 1, 2, SAMPLE_SQUARES), id="PieceOrientation squares only"),
    pytest.param(lambda: PieceOrientation(2, 1, None, None), "direct", (None, 1, 2, None),
                 id="PieceOrientation no lists"),
    pytest.param(lambda: Piece("I2", SAMPLE_SQUARES), "two-step", ("I2", SAMPLE_SQUARES), id="Piece"),
    pytest.param(lambda: Piece(None, SAMPLE_SQUARES), "two-step", (None, SAMPLE_SQUARES), id="Piece squares only"),
    pytest.param(lambda: Piece("I2", None), "two-step", ("I2", None), id="Piece name only"),
    pytest.param(lambda: Piece(None, None), "direct", (None, None), id="Piece nothing"),
    pytest.param(lambda: PieceSet.__new__(PieceSet), "direct", (0, None, None, None, None), id="PieceSet allocated"),
    pytest.param(lambda: PieceSet([]), "two-step", (0, [], {}, [], []), id="PieceSet empty"),
    pytest.param(lambda: CornexGame.__new__(CornexGame), "direct",
                 (None, None, None, None, None, 0, False, 0, False, 0, None, None, 0), id="CornexGame allocated"),
]


@pytest.mark.parametrize("make, form, state", REDUCE_CASES)
def test_reduce_value(make, form, state):
    obj = make()
    cls = type(obj)
    value = obj.__reduce__()
    if form == "direct":
        assert value == (reconstructor(cls), (cls, CHECKSUMS[cls][0], state))
    else:
        assert value == (reconstructor(cls), (cls, CHECKSUMS[cls][0], None), state)
    # object fields are the stored objects themselves
    stored = value[1][2] if form == "direct" else value[2]
    assert type(stored) is tuple
    for name, element in zip(STATE_FIELDS[cls], stored):
        if not isinstance(element, (int, str)) and element is not None:
            assert element is getattr(obj, name)


@pytest.mark.parametrize("grid, cache, form", [
    (lambda: np.zeros((3, 3), dtype=np.int8), {}, "two-step"),
    (lambda: np.zeros((3, 3), dtype=np.int8), None, "direct"),   # the grid does not decide the form
    (lambda: None, None, "direct"),
    (lambda: None, {}, "two-step"),
])
def test_board_reduce_value(grid, cache, form):
    board = Board(3)
    board.grid, board._occupied_cache = grid(), cache
    value = board.__reduce__()
    assert value[0] is engine.__unpickle_Board and len(value) == (2 if form == "direct" else 3)
    state = value[1][2] if form == "direct" else value[2]
    assert state[0] is cache and state[2] == 3
    if board.grid is None:
        assert state[1] is None
    else:
        assert type(state[1]) is np.ndarray and state[1].dtype == np.int8
        assert np.shares_memory(state[1], np.asarray(board.grid))


def test_board_state_grid_has_the_grids_shape_not_the_size():
    board = Board(3)
    board.grid = np.arange(10, dtype=np.int8).reshape(2, 5)
    state = board.__reduce__()[2]
    assert state[1].shape == (2, 5) and state[1].tolist() == [[0, 1, 2, 3, 4], [5, 6, 7, 8, 9]]


def test_unconstructed_board_cannot_be_reduced():
    with pytest.raises(AttributeError, match=exact("Memoryview is not initialized")):
        Board.__new__(Board).__reduce__()


def test_game_reduce_value_is_two_step_in_field_name_order():
    game = small_game()
    value = game.__reduce__()
    assert value[:2] == (engine.__unpickle_CornexGame, (CornexGame, 0x2eba6e9, None))
    assert len(value[2]) == 13
    for name, element in zip(STATE_FIELDS[CornexGame], value[2]):
        assert element is getattr(game, name) or element == getattr(game, name)


class TaggedMove(Move):
    pass


class TaggedBoard(Board):
    pass


class TaggedPlayer(PlayerState):
    pass


@pytest.mark.parametrize("obj, base_len, empty_form", [
    (TaggedMove(3, 1, 0, 5), 4, 2), (TaggedBoard(2), 3, 3), (TaggedPlayer(), 6, 3),
], ids=["Move", "Board", "PlayerState"])
def test_instance_dict_of_a_subclass_travels_as_an_extra_element(obj, base_len, empty_form):
    value = obj.__reduce__()
    assert len(value) == empty_form and value[1][0] is type(obj)   # empty dict: not appended
    assert len(value[1][2] if empty_form == 2 else value[2]) == base_len
    obj.tag = 7
    value = obj.__reduce__()
    assert len(value) == 3 and value[1][2] is None
    assert len(value[2]) == base_len + 1 and value[2][-1] == {"tag": 7}
    loaded = pickle.loads(pickle.dumps(obj))
    assert type(loaded) is type(obj) and loaded.tag == 7


@pytest.mark.parametrize("cls", list(CHECKSUMS))
def test_reduce_fetches_the_reconstruction_function_by_name(cls, namespace):
    obj = cls.__new__(cls)
    if cls is Board:
        obj = Board(1)
    name = f"__unpickle_{cls.__name__}"
    original = namespace[name]

    def stand_in(*args):
        return original(*args)

    namespace[name] = stand_in
    assert obj.__reduce__()[0] is stand_in
    del namespace[name]
    with pytest.raises(NameError, match=name):
        obj.__reduce__()
    with pytest.raises(NameError):
        pickle.dumps(obj)
    builtins.__dict__[name] = stand_in      # the builtins are the fallback
    try:
        assert obj.__reduce__()[0] is stand_in
    finally:
        del builtins.__dict__[name]


# ------------------------------------------------------------- reconstruction functions


@pytest.mark.parametrize("cls", list(CHECKSUMS))
@pytest.mark.parametrize("which", [0, 1, 2])
def test_every_accepted_checksum_builds_an_unconstructed_object(cls, which):
    obj = reconstructor(cls)(cls, CHECKSUMS[cls][which], None)
    assert type(obj) is cls
    if cls is Board:
        assert obj.size == 0 and obj._occupied_cache is None
        with pytest.raises(AttributeError, match=exact("Memoryview is not initialized")):
            obj.grid
    else:
        assert fields_of(obj) == fields_of(cls.__new__(cls))


@pytest.mark.parametrize("cls", list(CHECKSUMS))
def test_wrong_checksum_is_refused(cls):
    written, second, third, text = CHECKSUMS[cls]
    message = f"Incompatible checksums (0x1234 vs (0x{written:x}, 0x{second:x}, 0x{third:x}) = ({text}))"
    with pytest.raises(pickle.PickleError, match=exact(message)):
        reconstructor(cls)(cls, 0x1234, None)


def test_pickling_runs_no_python_code_of_other_modules():
    """The layout checksums are the engine's own: a fresh process whose hashlib
    is replaced by one that raises pickles and loads every class as ever."""
    script = """
import pickle, sys
from cornex_gym.core.cornex_engine import Board, CornexGame, Move
class Hostile:
    def __getattr__(self, name):
        raise RuntimeError("hashlib was called")
sys.modules["hashlib"] = Hostile()
game = CornexGame(board_size=7)
assert game.play_move(0, int(game.get_valid_actions(0).argmax()))
for obj in (game, Board(5), Move(1, 2, 3, 4)):
    data = pickle.dumps(obj)
    assert pickle.loads(data).__reduce__()[1] == obj.__reduce__()[1]
print(pickle.dumps(game)[:80].hex())
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == pickle.dumps(_seven_squares())[:80].hex()


def _seven_squares():
    game = CornexGame(board_size=7)
    assert game.play_move(0, int(game.get_valid_actions(0).argmax()))
    return game


def test_negative_checksum_is_shown_with_its_sign():
    with pytest.raises(pickle.PickleError, match=re.escape("Incompatible checksums (0x-1234 vs (0x4546268,")):
        engine.__unpickle_Move(Move, -0x1234, None)


def test_a_tampered_pickle_is_refused():
    data = pickle.dumps(Move(1, 2, 3, 4), protocol=0)
    assert b"72639080" in data                      # 0x4546268 in decimal
    with pytest.raises(pickle.PickleError, match="Incompatible checksums"):
        pickle.loads(data.replace(b"72639080", b"72639081"))


@pytest.mark.parametrize("checksum, state, error, message", [
    ("x", None, TypeError, "an integer is required"),
    ("x", [1], TypeError, "an integer is required"),      # the checksum is converted first
    (2**63, None, OverflowError, None),
    (-2**63 - 1, None, OverflowError, None),
    (0x1234, [1, 3, 0, 5], TypeError, "Argument '__state' has incorrect type (expected tuple, got list)"),
    (0x4546268, type("T", (tuple,), {})((1, 3, 0, 5)), TypeError,
     "Argument '__state' has incorrect type (expected tuple, got T)"),
    (0x4546268, (1, 3, "x", 5), TypeError, "an integer is required"),
    (0x4546268, (1, 3), IndexError, None),
])
def test_reconstruction_argument_errors(checksum, state, error, message):
    with pytest.raises(error, match=exact(message) if message else None):
        engine.__unpickle_Move(Move, checksum, state)


def test_checksum_is_converted_like_an_integer():
    assert type(engine.__unpickle_Move(Move, 72639080.7, None)) is Move
    assert type(engine.__unpickle_Move(Move, True + 0x4546267, None)) is Move


@pytest.mark.parametrize("checksum, state", [(0x4546268, (1, 3, 0, 5)), (0xdd5e42e, (1, 3, 0, 5)),
                                             (0x622b8ac, (1, 3, 0, 5))])
def test_direct_reconstruction_restores_the_state(checksum, state):
    move = engine.__unpickle_Move(Move, checksum, state)
    assert repr(move) == "Move(piece=3, orient=1, pos=(0, 5))"


@pytest.mark.parametrize("bad_type", [int, Board, 5, None])
def test_type_must_be_the_class_or_a_subclass(bad_type):
    with pytest.raises(TypeError):
        engine.__unpickle_Move(bad_type, 0x4546268, None)


def test_reconstruction_uses_the_engine_classs_own_new():
    class Picky(Move):
        def __new__(cls, required):
            raise AssertionError("the subclass's __new__ must not run")

        def __init__(self, *args):
            raise AssertionError("no constructor runs")

    obj = engine.__unpickle_Move(Picky, 0x4546268, (1, 3, 0, 5))
    assert type(obj) is Picky and obj.piece_id == 3


def test_reconstructed_board_is_unusable_until_its_state_is_set():
    board = engine.__unpickle_Board(Board, 0x510d2c, None)
    with pytest.raises(AttributeError, match=exact("Memoryview is not initialized")):
        board.get_cell(0, 0)
    board.__setstate__(({}, np.zeros((2, 2), dtype=np.int8), 2))
    assert board.get_cell(0, 0) == 0


# ------------------------------------------------------------- __setstate__ and the restoring step


@pytest.mark.parametrize("state, error, message", [
    (None, TypeError, None),
    ([1, 3, 0, 5], TypeError, "Expected tuple, got list"),
    (type("T", (tuple,), {})((1, 3, 0, 5)), TypeError, "Expected tuple, got T"),
])
def test_setstate_takes_exactly_a_tuple(state, error, message):
    move = Move(9, 9, 9, 9)
    with pytest.raises(error, match=exact(message) if message else None):
        move.__setstate__(state)
    assert repr(move) == "Move(piece=9, orient=9, pos=(9, 9))"


def test_setstate_returns_none_and_accepts_its_keyword():
    move = Move(0, 0, 0, 0)
    assert move.__setstate__(__state=(1, 3, 0, 5)) is None
    assert (move.orientation_id, move.piece_id, move.x, move.y) == (1, 3, 0, 5)


GRID = np.zeros((2, 2), dtype=np.int8)
PARTIAL_CASES = [
    pytest.param(Move, (1, 3, 0), IndexError, {"orientation_id": 1, "piece_id": 3, "x": 0, "y": 9}, id="Move short"),
    pytest.param(Move, (1, 3, 2**31, 5), OverflowError, {"orientation_id": 1, "piece_id": 3, "x": 9, "y": 9},
                 id="Move overflow"),
    pytest.param(Move, (), IndexError, {"orientation_id": 9, "piece_id": 9, "x": 9, "y": 9}, id="Move empty"),
    pytest.param(PlayerState, (set(), 0, frozenset(), True, 1, 2), TypeError,
                 {"available_pieces": set(), "can_move": False, "corners": {9}, "has_started": False, "idx": 9},
                 id="PlayerState frozenset"),
    pytest.param(PlayerState, ({"I1"}, 1, set(), 0, "x", 2), TypeError,
                 {"available_pieces": {"I1"}, "has_started": False, "idx": 9, "score": 9}, id="PlayerState idx"),
    pytest.param(Board, ([], GRID, 2), TypeError, {"_occupied_cache": {9: set()}, "size": 9}, id="Board list cache"),
    pytest.param(Board, ({}, np.zeros((2, 2, 2), dtype=np.int8), 2), ValueError, {"_occupied_cache": {}, "size": 9},
                 id="Board 3-D grid"),
    pytest.param(Board, ({}, np.zeros((2, 2)), 2), ValueError, {"_occupied_cache": {}, "size": 9},
                 id="Board float grid"),
    pytest.param(Board, ({}, GRID, 2**40), OverflowError, {"_occupied_cache": {}, "size": 9}, id="Board size"),
    pytest.param(PieceOrientation, ([], 1, 2, ()), TypeError,
                 {"corners": [], "orientation_id": 1, "piece_id": 2, "squares": [9]}, id="PieceOrientation"),
    pytest.param(Piece, (b"I1", []), TypeError, {"name": "nine", "squares": [9]}, id="Piece name"),
    pytest.param(PieceSet, (1, [], {}, (), []), TypeError,
                 {"num_orientations": 1, "orientations": [], "piece_id_map": {}, "piece_names": [9]}, id="PieceSet"),
]


def nines(cls):
    """An object of `cls` whose every stored field holds a recognisable value."""
    values = {
        Move: (9, 9, 9, 9),
        PlayerState: ({9}, True, {9}, False, 9, 9),
        Board: ({9: set()}, np.full((3, 3), 9, dtype=np.int8), 9),
        PieceOrientation: ([9], 9, 9, [9]),
        Piece: ("nine", [9]),
        PieceSet: (9, [9], {9: 9}, [9], [9]),
    }[cls]
    obj = cls.__new__(cls)
    obj.__setstate__(values)
    return obj


@pytest.mark.parametrize("cls, state, error, after", PARTIAL_CASES)
def test_restoring_stops_at_a_bad_element(cls, state, error, after):
    obj = nines(cls)
    with pytest.raises(error):
        obj.__setstate__(state)
    assert {name: getattr(obj, name) for name in after} == after


def test_a_bad_board_grid_keeps_the_old_storage():
    board = nines(Board)
    with pytest.raises(ValueError, match=exact("Buffer has wrong number of dimensions (expected 2, got 1)")):
        board.__setstate__(({}, np.zeros(4, dtype=np.int8), 2))
    assert np.asarray(board.grid).tolist() == [[9] * 3] * 3


@pytest.mark.parametrize("extra", [{"tag": 1}, [("tag", 1)]])
def test_extra_element_updates_the_instance_dict_of_a_subclass(extra):
    move = TaggedMove(0, 0, 0, 0)
    move.kept = 2
    move.__setstate__((1, 3, 0, 5, extra, "ignored", None))
    assert move.__dict__ == {"kept": 2, "tag": 1}


@pytest.mark.parametrize("extra, error", [({"tag": 1}, AttributeError), (5, TypeError)])
def test_extra_element_errors(extra, error):
    target = Move(0, 0, 0, 0) if error is AttributeError else TaggedMove(0, 0, 0, 0)
    with pytest.raises(error):
        target.__setstate__((1, 3, 0, 5, extra))
    assert target.piece_id == 3   # the fields were restored first


@pytest.mark.parametrize("extra", [{}, None, 0, ()])
def test_falsy_extra_element_is_ignored(extra):
    move = Move(0, 0, 0, 0)
    move.__setstate__((1, 3, 0, 5, extra))
    assert move.piece_id == 3


def test_restoring_does_not_check_consistency():
    board = Board.__new__(Board)
    cache = {1: {(50, 50)}}
    board.__setstate__((cache, np.zeros((2, 2), dtype=np.int8), 4))
    assert board._occupied_cache is cache and board.size == 4
    assert board.get_player_occupied(1) == {(50, 50)}
    with pytest.raises(IndexError, match=re.escape("(axis 1)")):
        board.get_occupied()


# ------------------------------------------------------------- round trips


def board_in_play():
    board = Board(6)
    board.place(1, [(0, 0), (1, 0)])
    board.place(-3, [(5, 5)])
    board.get_player_occupied(1)
    board.get_player_occupied(2)
    return board


def player_in_play():
    player = PlayerState()
    player.idx, player.score, player.has_started, player.can_move = 2, 14, True, False
    player.available_pieces = {"I1", "P5"}
    player.corners = {(3, 4), (0, 0)}
    return player


def with_fields(obj, **fields):
    for name, value in fields.items():
        setattr(obj, name, value)
    return obj


ROUND_TRIPS = {
    "Board": board_in_play,
    "Board strided grid": lambda: with_fields(Board(2), grid=np.arange(36, dtype=np.int8).reshape(6, 6)[::2, ::3]),
    "Board None grid": lambda: with_fields(Board(4), grid=None),
    "Board grid smaller than size": lambda: with_fields(Board(9), grid=np.ones((2, 3), dtype=np.int8)),
    "Move": lambda: Move(-1, 3, 2**31 - 1, -2**31),
    "PlayerState": player_in_play,
    "PlayerState allocated": lambda: PlayerState.__new__(PlayerState),
    "PieceOrientation": lambda: PieceOrientation(4, 3, [(0, 0), (0, 1)], [(-1, -1), (1, -1), (-1, 2), (1, 2)]),
    "Piece": lambda: Piece("L3", frozenset({(0, 0), (1, 0), (0, 1)})),
    "Piece allocated": lambda: Piece.__new__(Piece),
    "PieceSet": two_pieces,
    "PieceSet allocated": lambda: PieceSet.__new__(PieceSet),
    "Board subclass": lambda: with_fields(TaggedBoard(3), tag=[1]),
    "Move subclass": lambda: TaggedMove(1, 2, 3, 4),
}


def comparable(value):
    """Field values compared by content (grids as nested lists, engine objects by their fields)."""
    if isinstance(value, np.ndarray):
        return ("grid", value.shape, value.tolist())
    if type(value).__module__ == MODULE or any(cls in CHECKSUMS for cls in type(value).__mro__):
        return (type(value), {k: comparable(v) for k, v in fields_of(value).items()})
    if isinstance(value, list):
        return [comparable(v) for v in value]
    if isinstance(value, dict):
        return {k: comparable(v) for k, v in value.items()}
    return value


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", ROUND_TRIPS)
def test_round_trip(name, protocol):
    obj = ROUND_TRIPS[name]()
    loaded = pickle.loads(pickle.dumps(obj, protocol=protocol))
    assert type(loaded) is type(obj)
    assert comparable(fields_of(loaded)) == comparable(fields_of(obj))
    assert getattr(loaded, "__dict__", None) == getattr(obj, "__dict__", None)
    for field, value in fields_of(obj).items():
        if isinstance(value, (list, set, dict, np.ndarray)):
            assert getattr(loaded, field) is not value


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_loaded_board_has_new_storage_and_a_new_cache(protocol):
    board = board_in_play()
    loaded = pickle.loads(pickle.dumps(board, protocol=protocol))
    assert not np.shares_memory(np.asarray(loaded.grid), np.asarray(board.grid))
    assert loaded._occupied_cache == board._occupied_cache
    assert loaded._occupied_cache[1] is not board._occupied_cache[1]
    loaded.place(1, [(3, 3)])
    assert board.get_cell(3, 3) == 0 and (3, 3) in loaded.get_player_occupied(1)
    assert (3, 3) not in board.get_player_occupied(1)


def test_shared_objects_stay_shared_inside_one_pickle():
    squares = [(0, 0)]
    orientations = [PieceOrientation(0, 0, squares, []), PieceOrientation(0, 1, squares, [])]
    first, second = pickle.loads(pickle.dumps(orientations))
    assert first.squares is second.squares


# ------------------------------------------------------------- copy and deepcopy


def test_shallow_copy_of_a_board_shares_storage_and_cache():
    board = board_in_play()
    shallow = copy.copy(board)
    assert type(shallow) is Board and shallow is not board
    assert np.shares_memory(np.asarray(shallow.grid), np.asarray(board.grid))
    assert shallow._occupied_cache is board._occupied_cache
    shallow.place(1, [(2, 2)])
    assert board.get_cell(2, 2) == 1 and (2, 2) in board.get_player_occupied(1)


def test_deep_copy_of_a_board_is_independent():
    board = board_in_play()
    deep = copy.deepcopy(board)
    assert not np.shares_memory(np.asarray(deep.grid), np.asarray(board.grid))
    assert deep._occupied_cache == board._occupied_cache and deep._occupied_cache is not board._occupied_cache
    deep.place(1, [(2, 2)])
    assert board.get_cell(2, 2) == 0 and (2, 2) not in board.get_player_occupied(1)


@pytest.mark.parametrize("make", [player_in_play, two_pieces,
                                  lambda: PieceOrientation(0, 0, [(0, 0)], [(1, 1)])],
                         ids=["PlayerState", "PieceSet", "PieceOrientation"])
def test_shallow_copies_share_fields_and_deep_copies_do_not(make):
    obj = make()
    shallow, deep = copy.copy(obj), copy.deepcopy(obj)
    for field, value in fields_of(obj).items():
        if isinstance(value, (list, set, dict)):
            assert getattr(shallow, field) is value
            assert getattr(deep, field) is not value
    assert comparable(fields_of(deep)) == comparable(fields_of(obj))


def test_copy_of_a_move_is_a_new_equal_record():
    move = Move(3, 1, 0, 5)
    for duplicate in (copy.copy(move), copy.deepcopy(move)):
        assert duplicate is not move and repr(duplicate) == repr(move)


# ------------------------------------------------------------- damaged states

DAMAGED_BOARD_STATES = [
    ({}, np.zeros((2, 2), dtype=np.int8), 10),
    ({}, np.zeros((0, 0), dtype=np.int8), 3),
    ({}, None, 3),
    ({1: [1, 2], 2: None, 3: frozenset(), "x": {(0, 0)}}, np.zeros((3, 3), dtype=np.int8), 3),
    (None, np.zeros((3, 3), dtype=np.int8), -5),
    ({}, np.zeros((3, 3), dtype=np.int8)[::-1, ::-1], 3),
]

BOARD_USES = [
    lambda b: b.get_cell(2, 2), lambda b: b.is_empty(1, 1), lambda b: b.get_occupied(), lambda b: b.is_full(),
    lambda b: b.coverage(), lambda b: b.clear(), lambda b: b.copy(), lambda b: b.place(1, [(0, 0), (2, 2)]),
    lambda b: b.place(3, [(1, 1)]), lambda b: b.has_overlap([(1, 1)]), lambda b: b.get_player_squares(1),
    lambda b: b.get_player_occupied(1), lambda b: b.get_player_occupied(2), lambda b: b.get_player_occupied(3),
    lambda b: b.get_player_corners(1), lambda b: pickle.loads(pickle.dumps(b)), lambda b: copy.deepcopy(b),
]


@pytest.mark.parametrize("state", DAMAGED_BOARD_STATES, ids=range(len(DAMAGED_BOARD_STATES)))
def test_damaged_board_states_raise_python_errors(state):
    board = engine.__unpickle_Board(Board, 0x510d2c, state)
    for use in BOARD_USES:
        try:
            use(board)
        except (TypeError, ValueError, IndexError, AttributeError, ZeroDivisionError, KeyError, OverflowError):
            pass


def test_reversed_grid_view_is_addressed_through_its_strides():
    grid = np.arange(9, dtype=np.int8).reshape(3, 3)[::-1, ::-1]
    board = engine.__unpickle_Board(Board, 0x510d2c, ({}, grid, 3))
    assert board.get_cell(0, 0) == 8 and board.get_cell(2, 1) == 3
    board.place(-1, [(0, 0)])
    assert grid[0, 0] == -1


# ------------------------------------------------------------- games


def play(game, rng, plies):
    """Play up to `plies` seeded random legal moves (fewer when the game ends)."""
    for _ in range(plies):
        if game.game_over:
            return
        player = game.current_player
        legal = np.flatnonzero(game.get_valid_actions(player))
        assert game.play_move(player, int(rng.choice(legal)))
        game.next_player()


def game_snapshot(game):
    return {
        "current_player": game.current_player,
        "game_over": game.game_over,
        "rounds": game.rounds,
        "scores": [p.score for p in game.players],
        "masks": [game.get_valid_actions(p).tolist() for p in range(game.num_players)],
        "moves": [(m.piece_id, m.orientation_id, m.x, m.y) for m in game._action_moves],
        "grid": np.asarray(game.board.grid).tolist(),
    }


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("plies", [0, 5, 17])
def test_game_pickled_mid_play_continues_identically(plies, protocol):
    game = CornexGame(board_size=10, num_players=4)
    play(game, random.Random(plies), plies)
    loaded = pickle.loads(pickle.dumps(game, protocol=protocol))
    assert type(loaded) is CornexGame and loaded.board is not game.board
    assert game_snapshot(loaded) == game_snapshot(game)
    for a in (0, 1, loaded.num_actions - 1):
        assert loaded.get_action(loaded.get_move(a)) == a
    play(game, random.Random(1000 + plies), 200)
    play(loaded, random.Random(1000 + plies), 200)
    assert game.game_over and loaded.game_over
    assert game_snapshot(loaded) == game_snapshot(game)


def test_default_game_round_trip():
    game = CornexGame()
    play(game, random.Random(3), 8)
    loaded = pickle.loads(pickle.dumps(game))
    assert loaded.num_actions == 27452
    assert game_snapshot(loaded) == game_snapshot(game)


def test_game_copies():
    game = small_game()
    play(game, random.Random(0), 3)
    shallow, deep = copy.copy(game), copy.deepcopy(game)
    assert shallow.board is game.board and shallow.players is game.players
    assert deep.board is not game.board and deep.players is not game.players
    assert game_snapshot(deep) == game_snapshot(game)


DAMAGED_GAME_FIELDS = [
    ("players", [1, 2]), ("players", []), ("players", None), ("board", None), ("board", "not a board"),
    ("board", Board(2)), ("piece_set", None), ("_action_moves", [None]), ("_action_moves", []),
    ("_move_to_action", {}), ("_actions_by_piece", [[10**6]]), ("_starting_corners", [(99, 99)]),
    ("current_player", 50), ("num_players", -3), ("board_size", -1), ("board_size", 3),
]


@pytest.mark.parametrize("field, value", DAMAGED_GAME_FIELDS, ids=[re.sub(r" at 0x[0-9a-f]+", "", f"{f}={v!r}") for f, v in DAMAGED_GAME_FIELDS])
def test_damaged_game_states_raise_python_errors(field, value):
    game = small_game()
    play(game, random.Random(1), 2)
    state = list(game.__reduce__()[2])
    state[STATE_FIELDS[CornexGame].index(field)] = value
    damaged = engine.__unpickle_CornexGame(CornexGame, 0x2eba6e9, tuple(state))
    uses = [
        lambda g: g.get_valid_actions(0), lambda g: g.has_valid_moves(1), lambda g: g.get_move(0),
        lambda g: g.valid_move(0, Move(0, 0, 0, 0)), lambda g: g.play_move(g.current_player, 0),
        lambda g: g.next_player(), lambda g: g.get_state(), lambda g: g.copy(), lambda g: g.reset(),
        lambda g: g.get_valid_actions(0), lambda g: pickle.loads(pickle.dumps(g)),
    ]
    for use in uses:
        try:
            use(damaged)
        except (TypeError, ValueError, IndexError, KeyError, AttributeError, OverflowError, RuntimeError):
            pass


@pytest.mark.parametrize("field, value, error, message", [
    ("_move_to_action", [], TypeError, "Expected dict, got list"),
    ("piece_set", Board(2), TypeError, f"Cannot convert {MODULE}.Board to {MODULE}.PieceSet"),
    ("board_size", 2**31, OverflowError, "value too large to convert to int"),
    ("rounds", None, IndexError, None),       # a state one element short
])
def test_bad_game_state_elements(field, value, error, message):
    state = list(small_game().__reduce__()[2])
    position = STATE_FIELDS[CornexGame].index(field)
    if error is IndexError:
        del state[position:]
    else:
        state[position] = value
    game = CornexGame.__new__(CornexGame)
    unconstructed = fields_of(CornexGame.__new__(CornexGame))
    with pytest.raises(error, match=exact(message) if message else None):
        game.__setstate__(tuple(state))
    for index, name in enumerate(STATE_FIELDS[CornexGame]):
        expected = state[index] if index < position else unconstructed[name]
        assert getattr(game, name) is expected or getattr(game, name) == expected
