"""Move searches inside the turn flow: computed once per position on the
native path, every call made where a subclass can see it.

After `play_move` the game-over check searches every player; `next_player`
then asks again about the players it tries, in the same position. The game
remembers each player's answer with everything it was computed from, so the
second search is not computed again; a change of any of those inputs between
the two must be seen.
"""

import gc
import importlib
import random

import numpy as np
import pytest

from cornex_gym.core.cornex_engine import CornexGame

debug = importlib.import_module("cornex_gym.core._engine_debug")


class CountingGame(CornexGame):
    """Overrides has_valid_moves faithfully and records every call."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def has_valid_moves(self, player_idx):
        self.calls.append(player_idx)
        return super().has_valid_moves(player_idx)


def random_plies(game, seed, plies=None):
    """Plays random legal moves; yields (player, calls made by play_move, by next_player)."""
    rng = random.Random(seed)
    played = 0
    while not game.game_over and (plies is None or played < plies):
        player = game.current_player
        actions = np.flatnonzero(game.get_valid_actions(player))
        yield player, lambda: game.play_move(player, int(actions[rng.randrange(len(actions))])), game.next_player
        played += 1


def test_an_override_is_called_as_often_as_the_rules_say():
    game = CountingGame()
    for _player, play, advance in random_plies(game, seed=3):
        game.calls.clear()
        assert play()
        # The game-over check asks about every player, stuck ones included.
        assert game.calls == list(range(4))
        can_move = [p.can_move for p in game.players]
        game.calls.clear()
        current = game.current_player
        advance()
        # next_player asks, in seat order after the current player, about
        # each player still able to move until one says yes.
        tried = [(current + d) % 4 for d in range(1, 5)]
        expected = [p for p in tried if can_move[p]]
        if not game.game_over:
            expected = expected[: expected.index(game.current_player) + 1]
        assert game.calls == expected


def test_the_native_turn_flow_searches_each_position_once():
    game = CornexGame()
    debug.reset_move_search_counts()
    plies = 0
    for _player, play, advance in random_plies(game, seed=5):
        able = sum(p.can_move for p in game.players)
        before = debug.move_search_counts()
        assert play()
        advance()
        after = debug.move_search_counts()
        # One search per player able to move when the game-over check ran
        # (the others are answered without one); next_player's questions
        # about that position are answered from the memo.
        assert after["computed"] - before["computed"] == able
        if not game.game_over:
            assert after["remembered"] - before["remembered"] >= 1
        plies += 1
    assert plies > 40


def started_game():
    game = CornexGame()
    for _player, play, advance in random_plies(game, seed=11, plies=12):
        play()
        advance()
    assert all(p.has_started and p.can_move for p in game.players)
    return game


def fill_grid(game, player):
    game.board.grid[:, :] = 1 if player != 0 else 2


def drop_pieces(game, player):
    game.players[player].available_pieces = set()


def forget_contact(game, player):
    game.board._occupied_cache[player + 1] = set()


def move_corner_set(game, player):
    # Not an input of the search: the answer stays as it was.
    game.players[player].corners = set()


@pytest.mark.parametrize(
    "change, answer",
    [(fill_grid, False), (drop_pieces, False), (forget_contact, False), (move_corner_set, True)],
    ids=lambda c: getattr(c, "__name__", str(c)),
)
def test_a_remembered_answer_follows_every_input_of_the_search(change, answer):
    game = started_game()
    player = game.current_player
    game._check_game_over()  # remembers every player's answer in this position
    grid = np.array(game.board.grid)
    state = game.players[player]
    pieces, corners = set(state.available_pieces), set(state.corners)
    cached = set(game.board.get_player_occupied(player + 1))
    assert game.has_valid_moves(player)

    change(game, player)
    assert game.has_valid_moves(player) is answer

    game.board.grid[:, :] = grid
    state.available_pieces, state.corners = pieces, corners
    game.board._occupied_cache[player + 1] = cached
    assert game.has_valid_moves(player)
    # The memo is the game's own: a copy in another position answers for itself.
    twin = game.copy()
    change(twin, player)
    assert twin.has_valid_moves(player) is answer
    assert game.has_valid_moves(player)


class Trap:
    """Garbage in a reference cycle whose finalizer shrinks a game's grid."""

    def __init__(self, victim):
        self.victim, self.cycle = victim, self

    def __del__(self):
        self.victim.board.grid = np.zeros((1, 1), dtype=np.int8)


@pytest.mark.parametrize("query", ["has_valid_moves", "get_valid_actions"])
def test_a_collection_during_the_cache_fill_cannot_break_the_answer(query):
    game = started_game()
    player = game.current_player
    victim = game.copy()  # its board's cache is empty: the query fills it
    Trap(victim)
    threshold = gc.get_threshold()
    gc.set_threshold(1)  # every allocation may collect, and run the finalizer
    try:
        result = getattr(victim, query)(player)
    except IndexError as e:  # the shrunken grid, read by the object path
        assert "Out of bounds" in str(e)
    else:
        assert isinstance(result, (bool, np.ndarray))
    finally:
        gc.set_threshold(*threshold)
    gc.collect()
    assert victim.board.grid.shape == (1, 1)
    with pytest.raises(IndexError, match="Out of bounds"):
        getattr(victim, query)(player)
