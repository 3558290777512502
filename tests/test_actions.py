"""The action numbering as arrays: the table against the engine's moves, canonical ids, bounded caches."""

from __future__ import annotations

import numpy as np
import pytest

from cornex_gym import actions
from cornex_gym.core import CornexGame, Piece, PieceSet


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
