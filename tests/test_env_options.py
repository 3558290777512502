"""Environment options as learners use them: seats, observation layouts, canonical actions,
every board size, rendering, registration, and the third-party checks over all of them."""

from __future__ import annotations

import copy
import subprocess
import sys

import gymnasium
import numpy as np
import pytest
from gymnasium.utils.env_checker import check_env, data_equivalence
from gymnasium.utils.passive_env_checker import data_shares_objects
from pettingzoo.test import api_test, performance_benchmark, render_test, seed_test

from cornex_gym.actions import canonical_ids
from cornex_gym.envs import CornexAECEnv, CornexEnv

CHANNELS_FIRST = dict(channels_first=True)
UINT8 = dict(dtype="uint8")
NO_MASK = dict(mask_in_observation=False)
CANONICAL = dict(canonical_actions=True)
EVERYTHING = dict(channels_first=True, dtype="uint8", mask_in_observation=False, canonical_actions=True)

# (board_size, num_players, options): every board size the engine accepts, small and default
# boards, two and four players, each observation option alone and all together.
CONFIGS = [
    (1, 2, {}),
    (2, 4, {}),
    (3, 2, CANONICAL),
    (4, 4, NO_MASK),
    (6, 2, CHANNELS_FIRST),
    (7, 4, UINT8),
    (7, 3, EVERYTHING),
    (20, 4, {}),
    (20, 2, EVERYTHING),
]
IDS = [f"{size}x{size}-{players}p-{'+'.join(options) or 'default'}" for size, players, options in CONFIGS]


def legal_ids(observation, info):
    mask = observation["action_mask"] if isinstance(observation, dict) else info["action_mask"]
    return np.flatnonzero(mask)


@pytest.mark.parametrize("size, players, options", CONFIGS, ids=IDS)
def test_third_party_checks(size, players, options):
    make = lambda **kw: CornexAECEnv(board_size=size, num_players=players, **options, **kw)  # noqa: E731
    api_test(make(), num_cycles=60 if size == 20 else 300)
    seed_test(make, num_cycles=40 if size == 20 else 200)
    single = gymnasium.make("Cornex-v0", board_size=size, num_players=players, **options)
    check_env(single.unwrapped)
    assert single.unwrapped.observation_space == make().observation_space("player_0")


# Seats that move between episodes, and boards of one cell, where the channels-first planes of a
# game are contiguous as they are and must still be copied before they are handed out.
MOVING_AND_TINY = [
    (5, 2, dict(learner_seat="rotate")),
    (5, 3, dict(learner_seat="random", opponents="greedy")),
    (1, 1, CHANNELS_FIRST),
    (1, 3, dict(EVERYTHING, learner_seat="rotate")),
]


@pytest.mark.parametrize("size, players, options", MOVING_AND_TINY,
                         ids=[f"{s}x{s}-{p}p-{'+'.join(o)}" for s, p, o in MOVING_AND_TINY])
def test_seeded_resets_and_fresh_observations_under_the_checkers(size, players, options):
    kwargs = dict(board_size=size, num_players=players, **options)
    check_env(gymnasium.make("Cornex-v0", **kwargs).unwrapped)
    # A seeded reset begins the same episode, seat included, whatever resets came before it.
    fresh, used = CornexEnv(**kwargs), CornexEnv(**kwargs)
    used.reset()
    first, again = fresh.reset(seed=5), used.reset(seed=5)
    assert first[1]["learner_seat"] == again[1]["learner_seat"]
    assert data_equivalence(first, again)
    # Every observation is the caller's own, in the single and in the vector environment.
    vector_kwargs = {k: v for k, v in kwargs.items() if k != "opponents"}
    envs = gymnasium.make_vec("Cornex-v0", num_envs=2, vectorization_mode="vector_entry_point", **vector_kwargs)
    for env, action in ((used, 0), (envs, np.zeros(2, dtype=np.int64))):
        shown, _ = env.reset(seed=1)
        kept = copy.deepcopy(shown)
        later = env.step(action)[0]
        assert not data_shares_objects(shown, later)
        assert data_equivalence(shown, kept)


def test_pettingzoo_render_and_performance_checks(capsys):
    render_test(lambda render_mode=None: CornexAECEnv(board_size=5, num_players=2, render_mode=render_mode))
    performance_benchmark(CornexAECEnv(board_size=7, num_players=2))
    out = capsys.readouterr().out
    assert "turns per second" in out and "A" in out  # the benchmark's figures, the human mode's boards


@pytest.mark.parametrize("make", [CornexAECEnv, CornexEnv], ids=["aec", "gym"])
def test_human_mode_prints_the_board(make, capsys):
    env = make(board_size=5, num_players=2, render_mode="human")
    env.reset(seed=0)
    assert env.render() is None
    board = capsys.readouterr().out
    assert board.count("\n") >= 5 and set(board.replace("\n", "")) <= set(".AB\x1b[0123456789m")


@pytest.mark.parametrize("size, players, options", [c for c in CONFIGS if c[0] < 20], ids=IDS[:-2])
def test_observation_layouts_hold_the_default_planes(size, players, options):
    """Every option shows the default planes and mask, laid out and typed as asked."""
    plain = CornexAECEnv(board_size=size, num_players=players)
    shown = CornexAECEnv(board_size=size, num_players=players, **options)
    rng = np.random.default_rng(size)
    keep = canonical_ids(plain.game) == np.arange(plain.game.num_actions)
    while not plain.terminations[plain.agent_selection]:
        agent = plain.agent_selection
        assert shown.agent_selection == agent
        expected, observation = plain.observe(agent), shown.observe(agent)
        planes = observation["observation"] if isinstance(observation, dict) else observation
        assert shown.observation_space(agent).contains(observation)
        want = expected["observation"]
        if options.get("channels_first"):
            want = want.transpose(2, 0, 1)
        assert planes.dtype == np.dtype(options.get("dtype", "int8")) and planes.flags.c_contiguous
        np.testing.assert_array_equal(planes, want)
        mask = shown.infos[agent]["action_mask"] if options.get("mask_in_observation") is False else observation["action_mask"]
        want_mask = expected["action_mask"] & keep if options.get("canonical_actions") else expected["action_mask"]
        np.testing.assert_array_equal(mask, want_mask)
        state = shown.state()
        assert shown.state_space.contains(state)
        action = int(rng.choice(np.flatnonzero(mask)))
        plain.step(action)
        shown.step(action)
    assert shown.terminations[shown.agent_selection]


def test_state_is_the_whole_board_in_seat_order():
    env = CornexAECEnv(board_size=6, num_players=3)
    rng = np.random.default_rng(0)
    for _ in range(4):
        env.step(int(rng.choice(np.flatnonzero(env.observe(env.agent_selection)["action_mask"]))))
    game, state = env.game, env.state()
    assert state.shape == (6, 6, 6) and state.dtype == np.int8 and env.state_space.contains(state)
    grid = np.asarray(game.board.grid)
    names = [game.piece_set.get_piece(p).name for p in range(game.piece_set.num_pieces)]
    for player in range(3):
        np.testing.assert_array_equal(state[:, :, player], grid == player + 1)
        held = state[:, :, 3 + player].reshape(-1)[: len(names)]
        assert held.tolist() == [int(n in game.players[player].available_pieces) for n in names]
    single = CornexEnv(board_size=6, num_players=3, channels_first=True)
    single.reset(seed=0)
    assert single.state().shape == (6, 6, 6) and single.state_space.shape == (6, 6, 6)


@pytest.mark.parametrize(
    "learner_seat, players, expected",
    [
        (2, 3, [2, 2, 2, 2]),
        ("rotate", 3, [0, 1, 2, 0, 1]),
        ("rotate", 2, [0, 1, 0]),
    ],
)
def test_learner_seats_by_reset(learner_seat, players, expected):
    env = CornexEnv(board_size=5, num_players=players, learner_seat=learner_seat)
    seats = []
    for episode in range(len(expected)):
        observation, info = env.reset(seed=episode)
        seats.append(info["learner_seat"])
        assert env.seat == info["learner_seat"]
        # The planes are the learner's own view, and before its first move only earlier seats have moved.
        np.testing.assert_array_equal(observation["observation"], env.encoder.encode(env.game, env.seat))
        assert all(env.game.players[s].has_started == (s < env.seat) for s in range(players))
    assert seats == expected


def test_random_learner_seat_is_drawn_from_the_seeded_generator():
    def seats(seed):
        env = CornexEnv(board_size=5, num_players=4, learner_seat="random")
        first = env.reset(seed=seed)[1]["learner_seat"]
        return [first] + [env.reset()[1]["learner_seat"] for _ in range(30)]

    assert seats(3) == seats(3) and seats(3) != seats(4)
    assert set(seats(3)) == {0, 1, 2, 3}


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(learner_seat=3), ValueError),
        (dict(learner_seat="last"), ValueError),
        (dict(learner_seat=True), ValueError),
        (dict(learner_seat="random", opponents={1: "random", 2: "random"}), ValueError),  # must name every seat
        (dict(channels_first="yes"), ValueError),
        (dict(dtype="float32"), ValueError),
        (dict(mask_in_observation=None), ValueError),
        (dict(canonical_actions=1), ValueError),
    ],
)
def test_bad_options_are_refused(kwargs, error):
    with pytest.raises(error):
        CornexEnv(board_size=5, num_players=3, **kwargs)
    aec_kwargs = {k: v for k, v in kwargs.items() if k not in ("learner_seat", "opponents")}
    if aec_kwargs:
        with pytest.raises(error):
            CornexAECEnv(board_size=5, num_players=3, **aec_kwargs)


@pytest.mark.parametrize("learner_seat", [0, 1, "random", "rotate"])
@pytest.mark.parametrize("options", [{}, CANONICAL, EVERYTHING], ids=["default", "canonical", "everything"])
def test_masked_random_policy_never_plays_an_illegal_action(learner_seat, options):
    env = CornexEnv(board_size=7, num_players=2, learner_seat=learner_seat, opponents="greedy", **options)
    rng = np.random.default_rng(0)
    canonical = canonical_ids(env.game)
    seats = set()
    for episode in range(6):
        observation, info = env.reset(seed=episode)
        seats.add(info["learner_seat"])
        terminated = False
        while not terminated:
            legal = legal_ids(observation, info)
            np.testing.assert_array_equal(np.flatnonzero(env.action_masks()), legal)
            if options.get("canonical_actions"):
                # No two legal ids place the same piece on the same cells.
                assert (canonical[legal] == legal).all()
            observation, reward, terminated, truncated, info = env.step(int(rng.choice(legal)))
            assert not truncated and not info.get("illegal_action")
        assert env.game.game_over and reward in (-1.0, 0.0, 1.0)
    assert len(seats) == (1 if isinstance(learner_seat, int) else 2)


def test_a_repeated_id_is_illegal_with_canonical_actions():
    env = CornexEnv(board_size=7, num_players=2, canonical_actions=True, corner_rule=False)
    env.reset(seed=0)
    canonical = canonical_ids(env.game)
    repeat = int(np.flatnonzero(canonical != np.arange(len(canonical)))[0])
    assert env.game.get_valid_actions(0)[repeat]  # legal in the game itself
    _, reward, terminated, _, info = env.step(repeat)
    assert (reward, terminated, info["illegal_action"]) == (-1.0, True, True)


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize(
    "code, expected",
    [
        # The plain call finds the environment without importing cornex_gym.envs first.
        (
            "import gymnasium, sys\n"
            "env = gymnasium.make('Cornex-v0', board_size=5)\n"
            "print(type(env.unwrapped).__name__, 'cornex_gym.envs' in sys.modules)",
            "CornexEnv True",
        ),
        # The single-agent environment needs no PettingZoo.
        (
            "import sys; sys.modules['pettingzoo'] = None\n"
            "import gymnasium, cornex_gym.envs\n"
            "env = gymnasium.make('Cornex-v0', board_size=5); env.reset(seed=0)\n"
            "try:\n    cornex_gym.envs.CornexAECEnv\nexcept ModuleNotFoundError as exc:\n    print(exc)",
            "the multi-agent environment needs 'pettingzoo', which comes with the 'env' extra:"
            " pip install 'cornex_gym[env]'",
        ),
        (
            "import sys; sys.modules['gymnasium'] = None\n"
            "try:\n    import cornex_gym.envs\nexcept ModuleNotFoundError as exc:\n    print(exc)",
            "cornex_gym.envs needs 'gymnasium', which comes with the 'env' extra: pip install 'cornex_gym[env]'",
        ),
    ],
    ids=["registered", "no-pettingzoo", "no-gymnasium"],
)
def test_imports_and_registration(code, expected):
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == expected
