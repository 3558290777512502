"""The action numbering as arrays: the table against the engine's moves, canonical ids, bounded caches."""

from __future__ import annotations

import numpy as np
import pytest

from cornex_gym import actions
from cornex_gym.core import CornexGame, Piece, PieceSet, cornex_native


def custom_pieces():
    """Symmetric and asymmetric shapes, squares listed out of order, a bar too tall for small boards."""
    return PieceSet([
        Piece("A1", [(0, 0)]),
        Piece("D2", [(0, 0), (1, 0)]),
        Piece("L3", [(1, 1), (0, 0), (0, 1)]),
        Piece("O4", [(0, 0), (1, 0), (0, 1), (1, 1)]),
        Piece("I6", [(0, i) for i in range(6)]),
    ])


def move_cells(game, action):
    move = game.get_move(action)
    squares = game.piece_set.get_orientations(move.piece_id)[move.orientation_id].squares
    return move.piece_id, frozenset((move.x + dx, move.y + dy) for dx, dy in squares)


CONFIGS = [(20, None), (1, None), (4, None), (7, None), (13, None), (3, "custom"), (8, "custom")]


@pytest.mark.parametrize("size, pieces", CONFIGS)
def test_table_and_canonical_ids_follow_the_engine(size, pieces):
    game = CornexGame(board_size=size, pieces=custom_pieces() if pieces else None)
    table = actions.action_table(game)
    canonical = actions.canonical_ids(game)
    assert table.dtype == np.int32 and table.shape == (game.num_actions, 4)
    assert canonical.dtype == np.int32 and canonical.shape == (game.num_actions,)
    for array in (table, canonical):
        assert not array.flags.writeable
        with pytest.raises(ValueError):
            array[0] = 0
    moves = [game.get_move(a) for a in range(game.num_actions)]
    expected = np.array([(m.piece_id, m.orientation_id, m.x, m.y) for m in moves], dtype=np.int32).reshape(-1, 4)
    np.testing.assert_array_equal(table, expected)
    # The canonical id is the lowest id placing the same piece on the same cells.
    lowest: dict[tuple[int, frozenset], int] = {}
    for action in range(game.num_actions):
        lowest.setdefault(move_cells(game, action), action)
    assert canonical.tolist() == [lowest[move_cells(game, a)] for a in range(game.num_actions)]
    # The same arrays for every game of the configuration.
    other = CornexGame(board_size=size, pieces=custom_pieces() if pieces else None)
    assert actions.action_table(other) is table and actions.canonical_ids(other) is canonical


def test_duplicates_of_the_standard_set():
    game = CornexGame()
    canonical = actions.canonical_ids(game)
    duplicates = int((canonical != np.arange(game.num_actions)).sum())
    assert duplicates / game.num_actions == pytest.approx(0.225, abs=0.002)
    # I2 at (0, 0) in orientations 0 and 2 covers the same two cells.
    assert canonical[1160] == 400 and canonical[400] == 400


def test_caches_stay_bounded_over_a_curriculum_of_board_sizes():
    from cornex_gym.envs import CornexAECEnv

    for size in range(5, 5 + 2 * actions.CACHE_CAPACITY):
        env = CornexAECEnv(board_size=size, num_players=2)
        actions.canonical_ids(env.game)
    sizes = actions.cache_sizes()
    assert max(sizes.values()) <= actions.CACHE_CAPACITY
    # An evicted configuration is simply built again, equal to before.
    game = CornexGame(board_size=5)
    np.testing.assert_array_equal(actions.action_table(game)[:3], [[0, 0, 0, 0], [0, 0, 0, 1], [0, 0, 0, 2]])


def test_a_game_whose_action_space_was_replaced_is_refused():
    game = CornexGame(board_size=6)
    game._action_moves = game._action_moves[:10]
    with pytest.raises(RuntimeError, match="action space was changed"):
        actions.action_table(game)


@pytest.mark.parametrize("size, pieces", [(20, None), (1, None), (9, None), (65, "custom"), (3, "custom"), (8, "custom")])
def test_the_exported_numbering_is_the_action_space_of_the_game(size, pieces):
    game = CornexGame(board_size=size, pieces=custom_pieces() if pieces else None)
    key = actions.configuration_key(game)
    table = cornex_native.action_table(*key)
    assert table.dtype == np.int32 and table.shape == (game.num_actions, 4) and table.flags.writeable
    assert cornex_native.action_table(*key) is not table  # a new array every call
    # Row a is the key of action a in the game's own map from moves to ids.
    assert {tuple(row): a for a, row in enumerate(table.tolist())} == game._move_to_action
    # Every orientation's ids are one run, piece by piece as the game lists them.
    lay = actions.layout(game)
    by_piece: dict[int, list[int]] = {}
    for (piece, orientation), start, count in zip(lay.pairs, lay.starts.tolist(), lay.counts.tolist()):
        rows = table[start : start + count]
        assert (rows[:, actions.PIECE] == piece).all() and (rows[:, actions.ORIENTATION] == orientation).all()
        by_piece.setdefault(piece, []).extend(range(start, start + count))
    assert [by_piece.get(p, []) for p in range(game.piece_set.num_pieces)] == game._actions_by_piece
    assert int(lay.counts.sum()) == game.num_actions


def test_the_exported_numbering_of_shapes_no_game_could_hold():
    # No squares, squares only beyond the board, and coordinates past 32 bits on the far side.
    shapes = (((),), (((9, 0),), ((0, 2**40),)), (((-1, 0), (0, 0)),), (((True, False),),))
    table = cornex_native.action_table(3, shapes)
    expected = [(2, 0, x, y) for x in range(3) for y in range(3)] + [(3, 0, x, y) for x in range(2) for y in range(3)]
    assert table.tolist() == [list(row) for row in expected]
    assert cornex_native.action_table(0, shapes).shape == (0, 4)
    assert cornex_native.action_table(4, ()).shape == (0, 4)


class Spiteful(int):
    """An int-like coordinate whose conversion empties the list that holds it."""

    def __new__(cls, value, victim):
        self = super().__new__(cls, value)
        self.victim = victim
        return self

    def __index__(self):
        self.victim.clear()
        return int(self)


def test_the_exported_numbering_reads_inputs_that_change_while_read():
    squares = [(0, 0), (1, 0)]
    squares[1] = (Spiteful(1, squares), 0)
    orientations = [squares]
    assert cornex_native.action_table(3, [orientations]).tolist() == [[0, 0, 0, y] for y in range(3)] + [
        [0, 0, 1, y] for y in range(3)
    ]


@pytest.mark.parametrize(
    "size, shapes, error",
    [
        ("5", (), TypeError),
        (5.0, (), TypeError),
        (2**40, (), OverflowError),
        (5, 7, TypeError),
        (5, (7,), TypeError),
        (5, (((0, 0),),), TypeError),
        (5, ((((0, 0, 0),),),), ValueError),
        (5, ((((0.5, 0),),),), TypeError),
        (5, (((("0", 0),),),), TypeError),
        (5, ((((-(2**40), 0),),),), OverflowError),
        (2, ((((-(2**31), 0),),),), OverflowError),
    ],
)
def test_the_exported_numbering_refuses_what_is_not_a_configuration(size, shapes, error):
    with pytest.raises(error):
        cornex_native.action_table(size, shapes)
    with pytest.raises(TypeError):
        cornex_native.action_table(5)
