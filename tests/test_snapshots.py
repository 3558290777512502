"""Native snapshots of a game (VectorGame.from_games, State.from_game, State.from_bytes)
answer as the game they were made from, or are refused: a board whose squares cache and
grid disagree, and a first position whose scores the history could wrap."""

from __future__ import annotations

import struct

import numpy as np
import pytest

from cornex_gym.core import CornexGame
from cornex_gym.search import State
from cornex_gym.vector import VectorGame

INT32_MAX = 2**31 - 1
STANDARD_TOTAL = 89  # the squares of the 21 standard pieces


def played(board_size: int = 7, plies: int = 4) -> CornexGame:
    """A two-player game a few moves in: each player's squares are cached."""
    game = CornexGame(board_size=board_size, num_players=2)
    for _ in range(plies):
        player = game.current_player
        assert game.play_move(player, int(np.flatnonzero(game.get_valid_actions(player))[0]))
        game.next_player()
    assert set(game.board._occupied_cache) == {1, 2}
    return game


SNAPSHOTS = {
    "VectorGame.from_games": lambda game: VectorGame.from_games([CornexGame(board_size=game.board_size,
                                                                            num_players=2), game]),
    "State.from_game": State.from_game,
}


def snapshot_masks(how: str, game: CornexGame) -> list[np.ndarray]:
    """The legal actions of every player as a snapshot of the game sees them."""
    masks = []
    for player in range(game.num_players):
        game.current_player = player
        if how == "VectorGame.from_games":
            masks.append(VectorGame.from_games([game]).masks()[0])
        else:
            masks.append(State.from_game(game).mask())
    return masks


def disagreeing_cell(game):
    game.board.grid[3, 3] = 1  # a cell written through the grid view: the cache does not see it


def cleared_board(game):
    game.board.clear()  # the cache keeps the squares the grid no longer has


def square_off_the_board(game):
    game.board._occupied_cache[1].add((-1, 0))


def square_missing(game):
    game.board._occupied_cache[2].pop()


def overwritten_by_another_player(game):
    square = next(iter(game.board._occupied_cache[1]))
    game.board.place(2, [square])  # player 1's set keeps the square


def square_of_another_type(game):
    cache = game.board._occupied_cache[1]
    x, y = cache.pop()
    cache.add((np.int64(x), y))  # equal and of equal hash, but not an int


def no_cache(game):
    game.board._occupied_cache = None  # the game's legality queries raise TypeError


def frozen_entry(game):
    cache = game.board._occupied_cache
    cache[1] = frozenset(cache[1])  # the game's queries want a set


def bool_key(game):
    cache = game.board._occupied_cache
    cache[True] = cache.pop(1)  # looked up as cell value 1, but no int


@pytest.mark.parametrize("how", sorted(SNAPSHOTS))
@pytest.mark.parametrize("spoil, message", [
    (disagreeing_cell, "cache and grid disagree on the squares of cell value 1"),
    (cleared_board, "cache and grid disagree on the squares of cell value 1"),
    (square_off_the_board, "cache and grid disagree on the squares of cell value 1"),
    (square_missing, "cache and grid disagree on the squares of cell value 2"),
    (overwritten_by_another_player, "cache and grid disagree on the squares of cell value 1"),
    (square_of_another_type, "holds a square that is not an \\(int, int\\) tuple for cell value 1"),
    (no_cache, "has no occupied-squares cache"),
    (frozen_entry, "holds a frozenset for cell value 1, not a set"),
    (bool_key, "has a key that is not an int"),
])
def test_a_game_whose_cache_and_grid_disagree_is_refused(how, spoil, message):
    """(The snapshots read the grid while the game judges by the cache: after a cell
    written through the grid, the game saw 66 legal actions and its snapshots 356.)"""
    game = played()
    spoil(game)
    with pytest.raises(ValueError, match=message):
        SNAPSHOTS[how](game)


def extra_key(game):
    game.board._occupied_cache[0] = {("not", "a cell")}  # no player's cell value: never read


def cache_dropped(game):
    game.board._occupied_cache = {}  # refilled from the grid on the next query


@pytest.mark.parametrize("how", sorted(SNAPSHOTS))
@pytest.mark.parametrize("prepare", [
    lambda game: None,
    extra_key,
    cache_dropped,
    lambda game: (disagreeing_cell(game), cache_dropped(game)),
])
def test_a_game_whose_cache_agrees_snapshots_with_the_same_answers(how, prepare):
    game = played()
    prepare(game)
    masks = snapshot_masks(how, game)
    for player, mask in enumerate(masks):
        np.testing.assert_array_equal(mask, game.get_valid_actions(player), err_msg=f"player {player}")


@pytest.mark.parametrize("how", sorted(SNAPSHOTS))
def test_the_copy_of_a_disagreeing_game_answers_from_its_grid_and_snapshots(how):
    """copy() takes the cells and not the cache: the copy answers from the grid (so
    differently from its source) and its snapshots agree with it."""
    game = played()
    disagreeing_cell(game)
    copy = game.copy()
    assert not np.array_equal(copy.get_valid_actions(0), game.get_valid_actions(0))
    for player, mask in enumerate(snapshot_masks(how, copy)):
        np.testing.assert_array_equal(mask, copy.get_valid_actions(player), err_msg=f"player {player}")


# ------------------------------------------------------------------ state bytes


def fnv(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) % 2**64
    return h


def score_offset(player: int, board_size: int) -> int:
    """Where a player's score lies in state bytes of the standard pieces: after the
    header (20 bytes) and, per player before it, score, flags, names and rows."""
    per_player = 4 + 1 + 3 + 2 * board_size * ((board_size + 7) // 8)
    return 20 + player * per_player


def with_score(data: bytes, player: int, board_size: int, score: int) -> bytes:
    out = bytearray(data)
    at = score_offset(player, board_size)
    out[at:at + 4] = struct.pack("<i", score)
    out[-8:] = struct.pack("<Q", fnv(bytes(out[:-8])))
    return bytes(out)


def first_position_bytes(moves: int = 0) -> bytes:
    """State bytes of a game with a first position (scores that no fresh game has) and
    `moves` plays after it."""
    game = CornexGame(board_size=5, num_players=2)
    game.players[0].score = game.players[1].score = 3
    state = State.from_game(game)
    for _ in range(moves):
        state.play(int(state.legal_actions()[0]))
    return state.to_bytes()


@pytest.mark.parametrize("player", [0, 1])
@pytest.mark.parametrize("score, accepted", [
    (INT32_MAX, False),                        # wrapped by the first play
    (INT32_MAX - STANDARD_TOTAL + 1, False),   # wrapped by placing every piece
    (INT32_MAX - STANDARD_TOTAL, True),
    (-2**31, True),
])
def test_from_bytes_refuses_a_first_position_whose_scores_could_wrap(player, score, accepted):
    """As from_game does. (A score of 2**31 - 1 was accepted, and replaying the
    history wrapped it to a large negative number that to_game carried.)"""
    data = with_score(first_position_bytes(moves=4), player, 5, score)
    game = CornexGame(board_size=5, num_players=2)
    game.players[player].score = score
    if not accepted:
        with pytest.raises(ValueError, match="could score beyond 32 bits"):
            State.from_bytes(data)
        with pytest.raises(ValueError, match="could score beyond 32 bits"):
            State.from_game(game)
        return
    state = State.from_bytes(data)
    assert State.from_bytes(state.to_bytes()).to_bytes() == state.to_bytes()
    State.from_game(game)
    # Played to the end, the score only grows, and stays what to_game says.
    while not state.game_over:
        state.play(int(state.legal_actions()[0]))
    assert state.scores[player] >= score
    assert state.to_game().players[player].score == state.scores[player]
