"""Environments and agents: third-party API checks, observations, turns, rewards, copies."""

from __future__ import annotations

import copy
import pickle

import gymnasium
import numpy as np
import pytest
from gymnasium.utils.env_checker import check_env
from pettingzoo.test import api_test, seed_test

from cornex_gym import render
from cornex_gym.agents import GreedyAgent, RandomAgent, action_piece_ids, make_policy, play_game
from cornex_gym.core import CornexGame
from cornex_gym.envs import CornexAECEnv, CornexEnv, env as wrapped_env, terminal_rewards
from cornex_gym.envs.observation import opening_corner

# (board_size, num_players, corner_rule): small boards keep whole games short.
CONFIGS = [
    (7, 4, True),
    (6, 2, True),
    (8, 3, False),
    (5, 1, True),
    (7, 6, True),
]


def action_cells(game, action):
    move = game.get_move(int(action))
    squares = game.piece_set.get_orientations(move.piece_id)[move.orientation_id].squares
    return [(move.x + dx, move.y + dy) for dx, dy in squares]


def legal_action(obs, rng):
    return int(rng.choice(np.flatnonzero(obs["action_mask"])))


def run_episode(env, rng, max_steps=10_000):
    """Play an AEC episode with random legal actions; return the transcript of last() values."""
    transcript = []
    for agent in env.agent_iter(max_steps):
        obs, reward, terminated, truncated, info = env.last()
        transcript.append((agent, obs, reward, terminated, truncated, dict(info)))
        env.step(None if terminated or truncated else legal_action(obs, rng))
    return transcript


def assert_same_transcript(first, second):
    assert len(first) == len(second)
    for (a1, o1, r1, t1, u1, i1), (a2, o2, r2, t2, u2, i2) in zip(first, second):
        assert (a1, r1, t1, u1, i1) == (a2, r2, t2, u2, i2)
        np.testing.assert_array_equal(o1["observation"], o2["observation"])
        np.testing.assert_array_equal(o1["action_mask"], o2["action_mask"])


# ------------------------------------------------------------ third-party checks


@pytest.mark.parametrize("board_size, num_players, corner_rule", CONFIGS)
def test_pettingzoo_api_and_seed_tests(board_size, num_players, corner_rule):
    make = lambda: CornexAECEnv(board_size=board_size, num_players=num_players, corner_rule=corner_rule)  # noqa: E731
    api_test(make(), num_cycles=1000)
    seed_test(make, num_cycles=200)


def test_pettingzoo_api_test_on_wrapped_env_with_score_rewards():
    api_test(wrapped_env(board_size=6, num_players=3, reward_mode="score_diff"), num_cycles=1000)


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(board_size=7),
        dict(board_size=6, num_players=3, seat=2, opponents="greedy", reward_mode="score_diff"),
        dict(board_size=6, num_players=2, corner_rule=False),
    ],
)
def test_gymnasium_check_env(kwargs):
    env = gymnasium.make("Cornex-v0", **kwargs)
    check_env(env.unwrapped)
    check_env(env.unwrapped, skip_render_check=True)  # also without a spec round trip
    assert env.unwrapped.spec is not None and env.unwrapped.spec.id == "Cornex-v0"


def test_spaces_are_the_same_objects_every_call():
    env = CornexAECEnv(board_size=6, num_players=2)
    for agent in env.possible_agents:
        assert env.observation_space(agent) is env.observation_space(agent)
        assert env.action_space(agent) is env.action_space(agent)
    assert env.observation_space("player_0") is not env.observation_space("player_1")


# ----------------------------------------------------------------- observations


@pytest.mark.parametrize("board_size, num_players, corner_rule", CONFIGS)
def test_planes_follow_the_board_from_every_seat(board_size, num_players, corner_rule):
    env = CornexAECEnv(board_size=board_size, num_players=num_players, corner_rule=corner_rule)
    env.reset(seed=3)
    rng = np.random.default_rng(3)
    game = env.game
    piece_names = [game.piece_set.get_piece(p).name for p in range(game.piece_set.num_pieces)]
    for _ in range(2 * num_players + 3):
        if env.terminations[env.agent_selection]:
            break
        grid = np.asarray(game.board.grid)
        for seat, agent in enumerate(env.possible_agents):
            obs = env.observe(agent)
            planes, mask = obs["observation"], obs["action_mask"]
            assert planes.shape == (board_size, board_size, 2 * num_players + 2)
            assert planes.dtype == np.int8 and set(np.unique(planes)) <= {0, 1}
            for k in range(num_players):
                owner = (seat + k) % num_players
                np.testing.assert_array_equal(planes[:, :, k], grid == owner + 1)
                held = planes[:, :, num_players + 2 + k].reshape(-1)
                expected = [int(name in game.players[owner].available_pieces) for name in piece_names]
                np.testing.assert_array_equal(held[: len(piece_names)], expected)
                assert not held[len(piece_names):].any()
            # The mask is the engine's, seen as int8 without a copy.
            assert mask.dtype == np.int8 and mask.base is not None and mask.base.dtype == np.bool_
            np.testing.assert_array_equal(mask, game.get_valid_actions(seat))
            corners = planes[:, :, num_players].astype(bool)
            open_cells = planes[:, :, num_players + 1].astype(bool)
            # Every legal action covers open cells only, and at least one open corner cell.
            for action in np.flatnonzero(mask):
                cells = action_cells(game, action)
                assert all(open_cells[y, x] for x, y in cells)
                assert any(corners[y, x] for x, y in cells) or not game.players[seat].has_started
            if game.players[seat].has_started:
                own = grid == seat + 1
                touching = np.zeros_like(own)
                for dx, dy in ((-1, -1), (1, -1), (-1, 1), (1, 1)):
                    shifted = np.roll(np.roll(own, dy, axis=0), dx, axis=1)
                    if dy:
                        shifted[0 if dy > 0 else -1, :] = False
                    if dx:
                        shifted[:, 0 if dx > 0 else -1] = False
                    touching |= shifted
                np.testing.assert_array_equal(corners, touching)
            else:
                corner = opening_corner(board_size, num_players, corner_rule, seat)
                if corner is None:
                    assert corners.all()
                else:
                    assert corners.sum() == 1 and corners[corner[1], corner[0]]
        env.step(legal_action(env.observe(env.agent_selection), rng))


def test_opening_corners_follow_the_player_count():
    cases = {
        (10, 2): [(0, 0), (9, 9)],
        (10, 3): [(0, 0), (0, 9), (9, 0)],
        (10, 4): [(0, 0), (0, 9), (9, 0), (9, 9)],
        (10, 1): [(0, 0)],
    }
    for (size, players), corners in cases.items():
        assert [opening_corner(size, players, True, s) for s in range(players)] == corners
        assert [opening_corner(size, players, False, s) for s in range(players)] == [None] * players
    # With more players than corners nobody is bound to a corner.
    assert [opening_corner(10, 5, True, s) for s in range(5)] == [None] * 5


# ------------------------------------------------------------------ turns, rewards


@pytest.mark.parametrize("reward_mode", ["win_loss", "score_diff"])
@pytest.mark.parametrize("board_size, num_players, corner_rule", CONFIGS)
def test_whole_episode_turns_and_terminal_rewards(board_size, num_players, corner_rule, reward_mode):
    env = CornexAECEnv(board_size=board_size, num_players=num_players, corner_rule=corner_rule, reward_mode=reward_mode)
    env.reset(seed=0)
    rng = np.random.default_rng(board_size * 10 + num_players)
    game = env.game
    stuck = set()
    totals = dict.fromkeys(env.possible_agents, 0.0)
    for agent in env.agent_iter(10_000):
        obs, reward, terminated, _, _ = env.last()
        totals[agent] += reward
        if terminated:
            assert game.game_over
            env.step(None)
            continue
        seat = env.agent_seats[agent]
        # The engine decides whose turn it is; a stuck player is never chosen again.
        assert seat == game.current_player and seat not in stuck
        assert obs["action_mask"].any() and all(r == 0 for r in env.rewards.values())
        env.step(legal_action(obs, rng))
        stuck |= {i for i, p in enumerate(game.players) if not p.can_move}
    assert env.agents == []
    scores = [p.score for p in game.players]
    expected = terminal_rewards(scores, reward_mode)
    assert [totals[a] for a in env.possible_agents] == expected


@pytest.mark.parametrize(
    "scores, mode, expected",
    [
        ([10, 5, 10, 3], "win_loss", [1, -1, 1, -1]),
        ([9, 4], "win_loss", [1, -1]),
        ([7, 7, 7], "win_loss", [0, 0, 0]),
        ([12], "win_loss", [0]),
        ([10, 5, 8], "score_diff", [2, -5, -2]),
        ([6, 6], "score_diff", [0, 0]),
        ([12], "score_diff", [12]),
    ],
)
def test_terminal_rewards(scores, mode, expected):
    assert terminal_rewards(scores, mode) == expected


# -------------------------------------------------------------------- illegal moves


@pytest.mark.parametrize("kind", ["masked_out", "too_large", "negative", "not_an_integer", "none"])
def test_illegal_action_ends_the_episode_with_a_penalty(kind):
    env = CornexAECEnv(board_size=7, num_players=3)
    env.reset(seed=1)
    rng = np.random.default_rng(1)
    for _ in range(4):
        env.step(legal_action(env.observe(env.agent_selection), rng))
    offender = env.agent_selection
    mask = env.observe(offender)["action_mask"]
    action = {
        "masked_out": int(np.flatnonzero(mask == 0)[0]),
        "too_large": env.game.num_actions,
        "negative": -1,
        "not_an_integer": 1.5,
        "none": None,
    }[kind]
    board_before = np.asarray(env.game.board.grid).copy()
    env.step(action)
    assert all(env.terminations.values())
    assert env.rewards == {a: (-1.0 if a == offender else 0.0) for a in env.possible_agents}
    assert env.infos[offender]["illegal_action"] is True
    np.testing.assert_array_equal(np.asarray(env.game.board.grid), board_before)
    # Every agent then takes its final step(None) and the episode is over.
    rewards = {}
    for agent in env.agent_iter(10):
        obs, reward, terminated, _, _ = env.last()
        assert terminated and not obs["action_mask"].any()
        rewards[agent] = reward
        env.step(None)
    assert env.agents == [] and rewards[offender] == -1.0


def test_gym_illegal_action_ends_the_episode():
    env = CornexEnv(board_size=7)
    env.reset(seed=0)
    illegal = int(np.flatnonzero(~env.action_masks())[0])
    obs, reward, terminated, truncated, info = env.step(illegal)
    assert (reward, terminated, truncated, info["illegal_action"]) == (-1.0, True, False, True)
    assert not env.action_masks().any() and not obs["action_mask"].any()


# --------------------------------------------------------------- copies and seeds


@pytest.mark.parametrize("duplicate", [copy.deepcopy, lambda e: pickle.loads(pickle.dumps(e))], ids=["deepcopy", "pickle"])
@pytest.mark.parametrize("make", [CornexAECEnv, wrapped_env], ids=["raw", "wrapped"])
def test_aec_copy_mid_episode_goes_on_identically(duplicate, make):
    env = make(board_size=7, num_players=3, render_mode="ansi")
    env.reset(seed=5)
    rng = np.random.default_rng(5)
    for _ in range(5):
        env.step(legal_action(env.observe(env.agent_selection), rng))
    clone = duplicate(env)
    assert clone.render() == env.render()
    board_before = np.asarray(env.unwrapped.game.board.grid).copy()
    # The same actions from here give the same episode, and the two do not share state.
    first = run_episode(clone, np.random.default_rng(9))
    np.testing.assert_array_equal(np.asarray(env.unwrapped.game.board.grid), board_before)
    second = run_episode(env, np.random.default_rng(9))
    assert_same_transcript(first, second)


@pytest.mark.parametrize("duplicate", [copy.deepcopy, lambda e: pickle.loads(pickle.dumps(e))], ids=["deepcopy", "pickle"])
def test_gym_copy_mid_episode_goes_on_identically(duplicate):
    env = CornexEnv(board_size=7, num_players=3, opponents=["greedy", "random"])
    env.reset(seed=2)
    env.step(int(np.flatnonzero(env.action_masks())[0]))
    clone = duplicate(env)
    learner = np.random.default_rng(4)
    terminated = False
    while not terminated:
        np.testing.assert_array_equal(env.action_masks(), clone.action_masks())
        action = int(learner.choice(np.flatnonzero(env.action_masks())))
        first, second = env.step(action), clone.step(action)
        np.testing.assert_array_equal(first[0]["observation"], second[0]["observation"])
        assert first[1:4] == second[1:4]
        terminated = first[2]
    assert first[4]["scores"] == second[4]["scores"]


def test_same_seed_same_gym_episode_and_renders():
    def episode(seed):
        env = CornexEnv(board_size=7, num_players=4, render_mode="rgb_array")
        obs, info = env.reset(seed=seed)
        learner = np.random.default_rng(0)
        frames, rewards = [obs["observation"]], []
        done = False
        while not done:
            obs, reward, done, _, info = env.step(int(learner.choice(np.flatnonzero(info["action_mask"]))))
            frames.append(obs["observation"])
            rewards.append(reward)
        return frames, rewards, env.render(), info["scores"]

    first, second, other = episode(11), episode(11), episode(12)
    for a, b in zip(first[0], second[0]):
        np.testing.assert_array_equal(a, b)
    assert first[1] == second[1] and first[3] == second[3]
    np.testing.assert_array_equal(first[2], second[2])
    assert first[3] != other[3] or not np.array_equal(first[2], other[2])


# ------------------------------------------------------------ single-agent details


def test_gym_learner_seat_masks_and_opponent_calls():
    calls = []

    def opponent(game, seat):
        calls.append((seat, game.current_player))
        return int(np.flatnonzero(game.get_valid_actions(seat))[0])

    env = CornexEnv(board_size=7, num_players=3, seat=1, opponents=opponent)
    obs, info = env.reset(seed=0)
    # Seat 0 moved before the learner's first turn and shows up as the learner's last opponent.
    assert calls == [(0, 0)]
    assert obs["observation"][:, :, 2].any() and not obs["observation"][:, :, 0].any()
    while True:
        mask = env.action_masks()
        assert mask.dtype == np.bool_
        np.testing.assert_array_equal(mask, info["action_mask"])
        np.testing.assert_array_equal(mask, obs["action_mask"])
        np.testing.assert_array_equal(mask, env.game.get_valid_actions(1))
        np.testing.assert_array_equal(obs["observation"], env.encoder.encode(env.game, 1))
        obs, reward, terminated, _, info = env.step(int(np.flatnonzero(mask)[0]))
        assert all(seat != 1 and seat == current for seat, current in calls)
        if terminated:
            break
    assert reward == terminal_rewards(info["scores"])[1]


@pytest.mark.parametrize(
    "opponents, error",
    [
        (["random"], ValueError),               # two other seats need two policies
        ({0: "random", 1: "greedy"}, ValueError),  # seat 1 is the learner's
        ("nobody", ValueError),
        ([3, "random"], TypeError),
    ],
)
def test_gym_rejects_bad_opponents(opponents, error):
    with pytest.raises(error):
        CornexEnv(board_size=6, num_players=3, seat=1, opponents=opponents)


@pytest.mark.parametrize(
    "kwargs",
    [dict(board_size=0), dict(num_players=0), dict(reward_mode="points"), dict(render_mode="window"), dict(board_size=2.5)],
)
def test_envs_reject_bad_settings(kwargs):
    with pytest.raises(ValueError):
        CornexAECEnv(**kwargs)
    with pytest.raises(ValueError):
        CornexEnv(**kwargs)


def test_render_modes():
    for mode in ("ansi", "rgb_array"):
        env = CornexAECEnv(board_size=6, num_players=2, render_mode=mode)
        env.reset()
        env.step(legal_action(env.observe(env.agent_selection), np.random.default_rng(0)))
        picture = env.render()
        if mode == "ansi":
            assert picture == render.render_text(env.game, color=False) and "A" in picture
        else:
            np.testing.assert_array_equal(picture, render.render_rgb(env.game))


# ------------------------------------------------------------------------ agents


def test_action_piece_ids_match_every_move():
    game = CornexGame(board_size=6)
    ids = action_piece_ids(game)
    assert ids.shape == (game.num_actions,)
    assert ids.tolist() == [game.get_move(a).piece_id for a in range(game.num_actions)]


@pytest.mark.parametrize("name", ["random", "greedy"])
def test_agents_play_legal_reproducible_games(name):
    def final_board(seed):
        game = CornexGame(board_size=8, num_players=3)
        policies = [make_policy(name, seed + seat) for seat in range(3)]
        moves = play_game(game, policies)
        assert game.game_over and moves > 0
        return np.asarray(game.board.grid).copy()

    np.testing.assert_array_equal(final_board(1), final_board(1))


def test_greedy_plays_a_largest_piece_and_breaks_ties_with_its_generator():
    game = CornexGame(board_size=8, num_players=2)
    sizes = np.array([game.piece_set.get_piece(p).size for p in range(game.piece_set.num_pieces)])
    action_sizes = sizes[action_piece_ids(game)]
    mask = game.get_valid_actions(0)
    best = action_sizes[mask].max()
    picks = {GreedyAgent(seed)(game, 0) for seed in range(20)}
    assert all(mask[a] and action_sizes[a] == best for a in picks)
    assert len(picks) > 1  # several pentominoes open at the corner
    assert GreedyAgent(4)(game, 0) == GreedyAgent(4)(game, 0)


def test_random_agent_draws_from_the_mask():
    game = CornexGame(board_size=7, num_players=2, corner_rule=False)
    mask = game.get_valid_actions(1)
    agent = RandomAgent(0)
    picks = [agent(game, 1) for _ in range(50)]
    assert all(mask[a] for a in picks) and len(set(picks)) > 10


@pytest.mark.parametrize("board_size, num_players, corner_rule", CONFIGS + [(20, 4, True)])
def test_move_by_move_planes_equal_planes_built_from_the_board(board_size, num_players, corner_rule):
    env = CornexAECEnv(board_size=board_size, num_players=num_players, corner_rule=corner_rule)
    rng = np.random.default_rng(board_size + num_players)
    for episode in range(2):
        env.reset()
        while not env.terminations[env.agent_selection]:
            for seat, agent in enumerate(env.possible_agents):
                np.testing.assert_array_equal(env.observe(agent)["observation"], env.encoder.encode(env.game, seat))
            env.step(legal_action(env.observe(env.agent_selection), rng))
        if episode == 0:
            env = pickle.loads(pickle.dumps(env))  # a restored tracker goes on as well
