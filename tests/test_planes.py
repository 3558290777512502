"""Observation planes: every reader's planes against planes written here from the board."""

from __future__ import annotations

import pickle

import numpy as np
import pytest

from cornex_gym.core import Board, CornexGame
from cornex_gym.core.cornex_native import _start_planes, _update_planes, _write_planes, plane_channels, starting_corners
from cornex_gym.envs import CornexAECEnv, CornexEnv
from cornex_gym.search import State, observe
from cornex_gym.vector import VectorGame

# (board_size, num_players, corner_rule)
CONFIGS = [
    (7, 4, True),
    (6, 2, True),
    (6, 2, False),
    (8, 3, True),
    (8, 3, False),
    (5, 1, True),
    (9, 5, True),
    (14, 4, False),
]


def opening(size, players, corner_rule, seat):
    """Where a seat's first piece must go, or None: the rule book's corners."""
    last = size - 1
    corners = {1: [(0, 0)], 2: [(0, 0), (last, last)], 3: [(0, 0), (0, last), (last, 0)],
               4: [(0, 0), (0, last), (last, 0), (last, last)]}
    return corners[players][seat] if corner_rule and players in corners else None


def shifted(cells, dx, dy):
    """cells moved by (dx, dy), what falls off the board dropped."""
    n = cells.shape[0]
    out = np.zeros_like(cells)
    out[max(dy, 0):n + min(dy, 0), max(dx, 0):n + min(dx, 0)] = cells[max(-dy, 0):n - max(dy, 0),
                                                                      max(-dx, 0):n - max(dx, 0)]
    return out


def reference_planes(game, seat):
    """The planes of ``seat``, [y, x, channel], from the game's grid and players."""
    n, players = game.board_size, game.num_players
    grid = np.asarray(game.board.grid)
    planes = np.zeros((n, n, 2 * players + 2), np.int8)
    own = grid == seat + 1
    for k in range(players):
        planes[..., k] = grid == (seat + k) % players + 1
    if game.players[seat].has_started:
        planes[..., players] = np.any([shifted(own, dx, dy) for dx in (-1, 1) for dy in (-1, 1)], axis=0)
    elif (corner := opening(n, players, game.corner_rule, seat)) is None:
        planes[..., players] = 1
    else:
        planes[corner[1], corner[0], players] = 1
    edges = np.any([shifted(own, dx, dy) for dx, dy in ((-1, 0), (1, 0), (0, -1), (0, 1))], axis=0)
    planes[..., players + 1] = (grid == 0) & ~edges
    last_piece = {game.piece_set.get_piece(p).name: p for p in range(game.piece_set.num_pieces)}
    for k in range(players):
        for name in game.players[(seat + k) % players].available_pieces:
            if last_piece[name] < n * n:
                planes[last_piece[name] // n, last_piece[name] % n, players + 2 + k] = 1
    return planes


@pytest.mark.parametrize("size, players, corner_rule", CONFIGS)
def test_every_reader_shows_the_planes_of_the_board_in_random_games(size, players, corner_rule):
    """Both environments (kept move by move), the search State, its batched observe and
    VectorGame, at every ply of random games, against planes built from the board."""
    rng = np.random.default_rng(size * 10 + players)
    aec = CornexAECEnv(board_size=size, num_players=players, corner_rule=corner_rule)
    for episode in range(2):
        aec.reset()
        game = aec.game
        while not aec.terminations[aec.agent_selection]:
            expected = [reference_planes(game, seat) for seat in range(players)]
            for seat, agent in enumerate(aec.possible_agents):
                np.testing.assert_array_equal(aec.observe(agent)["observation"], expected[seat])
            state = State.from_game(game)
            np.testing.assert_array_equal(state.observation(), expected[game.current_player])
            first = observe([state], channels_first=True, dtype=np.float32)[0]
            np.testing.assert_array_equal(first, np.moveaxis(expected[game.current_player], -1, 0))
            vector = VectorGame.from_games([game])
            np.testing.assert_array_equal(vector.observations(seats=[players - 1])[0], expected[players - 1])
            aec.step(int(rng.choice(np.flatnonzero(aec.observe(aec.agent_selection)["action_mask"]))))
        if episode == 0:
            aec = pickle.loads(pickle.dumps(aec))  # restored planes go on being kept

    gym = CornexEnv(board_size=size, num_players=players, corner_rule=corner_rule, learner_seat="rotate")
    for episode in range(players + 1):
        observation, _ = gym.reset(seed=episode)
        done = False
        while True:
            np.testing.assert_array_equal(observation["observation"], reference_planes(gym.game, gym.seat))
            if done:
                break
            action = int(rng.choice(np.flatnonzero(observation["action_mask"])))
            observation, _, done, _, _ = gym.step(action)


def test_planes_are_kept_on_boards_beyond_64_cells_a_side():
    env = CornexAECEnv(board_size=65, num_players=2)
    rng = np.random.default_rng(0)
    for _ in range(6):
        for seat, agent in enumerate(env.possible_agents):
            np.testing.assert_array_equal(env.observe(agent)["observation"], reference_planes(env.game, seat))
        env.step(int(rng.choice(np.flatnonzero(env.observe(env.agent_selection)["action_mask"]))))


def test_channel_count_and_starting_corners_are_the_engines():
    assert [plane_channels(p) for p in (0, 1, 2, 4, 127)] == [2, 4, 6, 10, 256]
    for size in (1, 5, 20):
        for players in range(1, 7):
            assert starting_corners(size, players) == CornexGame(board_size=size, num_players=players)._starting_corners


class PlainBoard(Board):
    pass


def test_bad_arguments_raise_and_leave_the_planes_as_they_were():
    game = CornexGame(board_size=6, num_players=2)
    planes = np.zeros((2, 6, 6, 6), np.int8)
    _start_planes(6, 2, True, range(21), (0, 1), planes)
    kept = planes.copy()
    subclassed = CornexGame(board_size=6, num_players=2)
    subclassed.board = PlainBoard(6)
    cases = [
        (TypeError, _update_planes, ("a game", planes, (0, 1), 0, 0)),
        (ValueError, _update_planes, (game, planes.astype(np.int16), (0, 1), 0, 0)),
        (ValueError, _update_planes, (game, planes[:1], (0, 1), 0, 0)),
        (ValueError, _update_planes, (game, np.zeros((2, 6, 6, 5), np.int8), (0, 1), 0, 0)),
        (ValueError, _update_planes, (game, np.zeros((2, 6, 6, 12), np.int8)[..., ::2], (0, 1), 0, 0)),
        (ValueError, _update_planes, (game, np.broadcast_to(planes, planes.shape), (0, 1), 0, 0)),
        (TypeError, _update_planes, (game, [[0]], (0, 1), 0, 0)),
        (ValueError, _update_planes, (game, planes, (0, 2), 0, 0)),
        (ValueError, _update_planes, (game, planes, (0, -1), 0, 0)),
        (TypeError, _update_planes, (game, planes, 3, 0, 0)),
        (TypeError, _update_planes, (game, planes, (0, "1"), 0, 0)),
        (ValueError, _update_planes, (game, planes, (0, 1), 2, 0)),
        (ValueError, _update_planes, (game, planes, (0, 1), 0, game.num_actions)),
        (ValueError, _update_planes, (game, planes, (0, 1), 0, 2**80)),
        (TypeError, _update_planes, (game, planes, (0, 1), 0, True)),
        (TypeError, _update_planes, (game, planes, (0, 1), 0, 1.0)),
        (ValueError, _write_planes, (subclassed, (0,), planes[:1])),
        (ValueError, _write_planes, (game, (0, 1), planes[:1])),
        (ValueError, _start_planes, (0, 2, True, (), (0,), planes[:1])),
        (ValueError, _start_planes, (6, 128, True, (), (0,), planes[:1])),
        (ValueError, _start_planes, (6, 2, True, (-1,), (0, 1), planes)),
        (TypeError, _start_planes, (6, 2, True, None, (0, 1), planes)),
        (ValueError, plane_channels, (-1,)),
        (TypeError, starting_corners, ("5", 2)),
    ]
    for error, function, args in cases:
        with pytest.raises(error):
            function(*args)
    np.testing.assert_array_equal(planes, kept)
