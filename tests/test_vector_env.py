"""The Gymnasium vector environment on VectorGame, and its stable-baselines3 adapter."""

from __future__ import annotations

import importlib
import sys
import types

import gymnasium
import numpy as np
import pytest
from gymnasium.vector import AutoresetMode, VectorEnv

from cornex_gym.actions import canonical_ids
from cornex_gym.envs import CornexEnv, terminal_rewards
from cornex_gym.envs.vector_env import CornexVectorEnv

# (board_size, num_players, kwargs)
CONFIGS = [
    (5, 2, dict()),
    (6, 4, dict(learner_seat="rotate", opponents="greedy")),
    (7, 3, dict(learner_seat="random", opponents=["greedy", "random"], reward_mode="score_diff")),
    (3, 2, dict(channels_first=True, dtype="uint8", mask_in_observation=False, canonical_actions=True)),
    (7, 2, dict(learner_seat=1, canonical_actions=True, corner_rule=False)),
]


def masks_of(observation, infos):
    return observation["action_mask"] if isinstance(observation, dict) else infos["action_mask"]


def planes_of(observation):
    return observation["observation"] if isinstance(observation, dict) else observation


@pytest.mark.parametrize("size, players, kwargs", CONFIGS)
def test_every_step_matches_the_engine_game_it_holds(size, players, kwargs):
    """Planes, masks, seats, rewards and next-step resets, game by game, against CornexGame."""
    n = 4
    envs = gymnasium.make_vec("Cornex-v0", num_envs=n, vectorization_mode="vector_entry_point",
                              board_size=size, num_players=players, **kwargs)
    assert isinstance(envs, VectorEnv) and envs.metadata["autoreset_mode"] == AutoresetMode.NEXT_STEP
    single = CornexEnv(board_size=size, num_players=players, **{k: v for k, v in kwargs.items() if k != "opponents"})
    assert envs.single_observation_space == single.observation_space
    options, encoder = envs.options, envs.encoder
    keep = canonical_ids(envs._template) == np.arange(envs.num_actions)
    rng = np.random.default_rng(size)
    observation, infos = envs.reset(seed=size)
    resets = np.ones(n, dtype=int)
    restarting = np.zeros(n, dtype=bool)
    finished = 0
    for step in range(120):
        assert envs.observation_space.contains(observation)
        masks = masks_of(observation, infos)
        np.testing.assert_array_equal(masks.astype(bool), envs.action_masks())
        for i in range(n):
            game, seat = envs.vector_game.to_game(i), int(infos["learner_seat"][i])
            ended_by_illegal = step and infos["illegal_action"][i]
            if ended_by_illegal:
                assert not masks[i].any()
            elif not game.game_over:
                assert game.current_player == seat
                expected = game.get_valid_actions(seat) & (keep if kwargs.get("canonical_actions") else True)
                np.testing.assert_array_equal(masks[i], expected)
            if not ended_by_illegal:
                np.testing.assert_array_equal(planes_of(observation)[i], options.planes(encoder.encode(game, seat)))
        if kwargs.get("learner_seat") == "rotate":  # game i starts where Cornex-v0 seeded size + i does
            assert (infos["learner_seat"] == (size + np.arange(n) + resets - 1) % players).all()
        elif isinstance(kwargs.get("learner_seat", 0), int):
            assert (infos["learner_seat"] == kwargs.get("learner_seat", 0)).all()
        actions = np.array([rng.choice(np.flatnonzero(m)) if m.any() else 0 for m in masks])
        if step % 37 == 5:
            actions[0] = envs.num_actions  # out of range: an illegal action ends that game
        observation, rewards, terminated, truncated, infos = envs.step(actions)
        assert not truncated.any()
        for i in range(n):
            if restarting[i]:  # the step after the end: a new episode, its action ignored
                assert rewards[i] == 0 and not infos["illegal_action"][i]
                resets[i] += 1
            elif infos["illegal_action"][i]:
                assert terminated[i] and rewards[i] == -1
            elif not masks[i].any():  # over before its learner's first move: reported now
                assert terminated[i] and rewards[i] == 0
            elif terminated[i]:
                game = envs.vector_game.to_game(i)
                scores = [p.score for p in game.players]
                assert game.game_over
                assert rewards[i] == terminal_rewards(scores, kwargs.get("reward_mode", "win_loss"))[int(infos["learner_seat"][i])]
                finished += 1
            else:
                assert rewards[i] == 0
        restarting = terminated.copy()
    assert finished >= n


def test_same_seed_same_episodes():
    def run(seed, threads=1):
        envs = CornexVectorEnv(num_envs=3, board_size=6, num_players=3, learner_seat="random", num_threads=threads)
        observation, infos = envs.reset(seed=seed)
        trace = [infos["learner_seat"].copy()]
        for _ in range(40):
            observation, rewards, terminated, _, infos = envs.step(envs.action_masks().argmax(axis=1))
            trace += [observation["observation"].copy(), rewards.copy(), infos["learner_seat"].copy()]
        return trace

    first, second, other = run(1), run(1, threads=3), run(2)
    assert all(np.array_equal(a, b) for a, b in zip(first, second))
    assert not all(np.array_equal(a, b) for a, b in zip(first, other))


@pytest.mark.parametrize(
    "kwargs, actions, error",
    [
        (dict(), np.zeros(3, dtype=np.int64), ValueError),         # one action per game
        (dict(), np.zeros(2, dtype=np.float64), TypeError),        # integers only
        (dict(opponents="clever"), None, ValueError),
        (dict(opponents=["random", "random"]), None, ValueError),  # one seat to fill
        (dict(num_envs=0), None, ValueError),
        (dict(render_mode="human"), None, ValueError),
        (dict(learner_seat=2), None, ValueError),
    ],
)
def test_bad_input_is_refused(kwargs, actions, error):
    settings = dict(num_envs=2, board_size=5, num_players=2) | kwargs
    with pytest.raises(error):
        envs = CornexVectorEnv(**settings)
        envs.reset(seed=0)
        envs.step(actions)


class _StubVecEnv:
    """The part of stable-baselines3's VecEnv base class the adapter relies on."""

    def __init__(self, num_envs, observation_space, action_space):
        self.num_envs, self.observation_space, self.action_space = num_envs, observation_space, action_space
        self._seeds = [None] * num_envs

    def _reset_seeds(self):
        self._seeds = [None] * self.num_envs

    def seed(self, seed=None):
        self._seeds = [None if seed is None else seed + i for i in range(self.num_envs)]

    def _get_indices(self, indices):
        if indices is None:
            return range(self.num_envs)
        return [indices] if isinstance(indices, int) else indices

    def step(self, actions):
        self.step_async(actions)
        return self.step_wait()


def test_sb3_adapter_resets_in_the_same_step(monkeypatch):
    stub = types.ModuleType("stable_baselines3.common.vec_env")
    stub.VecEnv = _StubVecEnv
    for name in ("stable_baselines3", "stable_baselines3.common"):
        monkeypatch.setitem(sys.modules, name, types.ModuleType(name))
    monkeypatch.setitem(sys.modules, "stable_baselines3.common.vec_env", stub)
    monkeypatch.delitem(sys.modules, "cornex_gym.envs.sb3", raising=False)
    sb3 = importlib.import_module("cornex_gym.envs.sb3")
    venv = sb3.CornexVecEnv(num_envs=3, board_size=5, num_players=2, mask_in_observation=False)
    assert venv.observation_space == venv.venv.single_observation_space
    venv.seed(4)
    observation = venv.reset()
    ends = 0
    for _ in range(60):
        masks = np.stack(venv.env_method("action_masks"))
        np.testing.assert_array_equal(masks, venv.action_masks())
        assert masks.any(axis=1).all()  # a finished game is never shown: it was reset in its step
        observation, rewards, dones, infos = venv.step(np.array([np.flatnonzero(m)[0] for m in masks]))
        assert len(infos) == 3
        for i in np.flatnonzero(dones):
            final = infos[i]["terminal_observation"]
            assert final.shape == observation[i].shape and rewards[i] in (-1.0, 0.0, 1.0)
            ends += 1
    assert ends >= 3
    assert venv.get_attr("num_actions", indices=[0, 2]) == [venv.venv.num_actions] * 2
    with pytest.raises(AttributeError):
        venv.env_method("render")


@pytest.fixture
def sb3_module(monkeypatch):
    """The adapter on the stub base class (stable-baselines3 itself is not a test dependency)."""
    stub = types.ModuleType("stable_baselines3.common.vec_env")
    stub.VecEnv = _StubVecEnv
    for name in ("stable_baselines3", "stable_baselines3.common"):
        monkeypatch.setitem(sys.modules, name, types.ModuleType(name))
    monkeypatch.setitem(sys.modules, "stable_baselines3.common.vec_env", stub)
    monkeypatch.delitem(sys.modules, "cornex_gym.envs.sb3", raising=False)
    return importlib.import_module("cornex_gym.envs.sb3")


@pytest.mark.parametrize("learner_seat", ["rotate", "random"])
def test_sb3_infos_at_done_name_the_seat_that_earned_the_reward(sb3_module, learner_seat):
    """A finished episode's reward is that episode's learner's: ``learner_seat`` at done is
    the seat the episode was played from, the next episode's is ``next_learner_seat``."""
    venv = sb3_module.CornexVecEnv(num_envs=4, board_size=5, num_players=2, learner_seat=learner_seat,
                                   mask_in_observation=False)
    venv.seed(2)
    venv.reset()
    playing = [info["learner_seat"] for info in venv.reset_infos]  # each game's current episode
    finished = changed = 0
    for _ in range(80):
        _, rewards, dones, infos = venv.step(venv.action_masks().argmax(axis=1))
        for i, info in enumerate(infos):
            assert info["learner_seat"] == playing[i]
            if dones[i]:
                finished += 1
                final = info["terminal_observation"]
                # The final planes are drawn from the finished episode's seat: its own cells first.
                own, other = final[..., 0].sum(), final[..., 1].sum()
                assert rewards[i] == (1.0 if own > other else -1.0 if own < other else 0.0)
                changed += info["next_learner_seat"] != playing[i]
                playing[i] = info["next_learner_seat"]
                assert int(venv.venv.seats[i]) == playing[i]
            else:
                assert "next_learner_seat" not in info
    assert finished >= 8 and changed > 0


def test_reset_mask_starts_new_episodes_in_the_masked_games_only():
    """Gymnasium's partial reset: the masked games start anew, the others keep their episodes,
    their last observation and a pending autoreset. The statistics wrapper reads the mask after
    the environment did: all its episodes restarted when the environment ignored the mask."""
    from gymnasium.wrappers.vector import RecordEpisodeStatistics

    envs = RecordEpisodeStatistics(CornexVectorEnv(num_envs=4, board_size=5, num_players=2))
    inner = envs.unwrapped
    observation, _ = envs.reset(seed=3)
    ended = np.zeros(4, dtype=bool)
    while not ended[3] or ended[:3].all():  # game 3 awaits its autoreset, some other game does not
        observation, _, terminated, _, _ = envs.step(inner.action_masks().argmax(axis=1))
        ended = terminated
    states = [inner.vector_game.to_game(i).get_state() for i in range(4)]
    lengths = envs.episode_lengths.copy()
    again, _ = envs.reset(options={"reset_mask": np.array([True, False, False, False])})
    assert not inner.vector_game.scores[0].any()  # a new game, its learner (seat 0) to move first
    for i in (1, 2, 3):
        assert inner.vector_game.to_game(i).get_state() == states[i]
        for key in observation:
            np.testing.assert_array_equal(again[key][i], observation[key][i])
    assert envs.episode_lengths[0] == 0 and (envs.episode_lengths[1:] == lengths[1:]).all()
    _, rewards, terminated, _, infos = envs.step(inner.action_masks().argmax(axis=1))
    assert inner.vector_game.to_game(3).get_state() != states[3] and rewards[3] == 0  # its autoreset came


def test_rotating_seats_follow_the_seeds_as_in_gymnasiums_own_vector_env():
    """The seats of the games a reset starts, and of their next episodes, through seeded,
    unseeded, per-game and partial resets, as a SyncVectorEnv of Cornex-v0 gives them (its game
    i is seeded s + i). An unseeded reset follows a seeded one at once, since how many episodes
    a game has played on depends on its opponents, which draw differently in the two."""
    n, players = 5, 3
    ours = CornexVectorEnv(num_envs=n, board_size=5, num_players=players, learner_seat="rotate")
    sync = gymnasium.make_vec("Cornex-v0", num_envs=n, vectorization_mode="sync", board_size=5,
                              num_players=players, learner_seat="rotate")
    partial = np.array([True, False, True, False, False])
    resets = [(dict(seed=7), False), (dict(), True), (dict(seed=[4, 0, 2, 1, 11]), True),
              (dict(seed=100, options={"reset_mask": partial}), True)]

    def episodes(envs):
        seats = []
        for kwargs, play in resets:
            rows = np.flatnonzero(kwargs.get("options", {}).get("reset_mask", np.ones(n, dtype=bool)))
            # Gymnasium's vector environments take the mask out of the options they are given.
            _, infos = envs.reset(**{key: dict(value) if key == "options" else value for key, value in kwargs.items()})
            seen = {int(i): [int(infos["learner_seat"][i])] for i in rows}
            restarting = np.zeros(n, dtype=bool)
            while play and min(map(len, seen.values())) < 4:
                masks = ours.action_masks() if envs is ours else np.stack(envs.call("action_masks"))
                _, _, terminated, _, infos = envs.step(masks.argmax(axis=1))
                for i in np.flatnonzero(restarting[rows]):
                    seen[int(rows[i])].append(int(infos["learner_seat"][rows[i]]))
                restarting = terminated
            seats.append({i: row[:4] for i, row in seen.items()})
        return seats

    assert episodes(ours) == episodes(sync)
    sync.close()


@pytest.mark.parametrize("mask, error", [
    ([True, False], TypeError),
    (np.array([1, 0]), TypeError),
    (np.array([True]), ValueError),
    (np.array([False, False]), ValueError),
])
def test_bad_reset_masks_are_refused(mask, error):
    envs = CornexVectorEnv(num_envs=2, board_size=5, num_players=2)
    with pytest.raises(error, match="reset_mask"):
        envs.reset(options={"reset_mask": mask})


def test_a_game_over_before_its_learners_first_move_is_reported_by_the_next_step():
    """Seat 3 of four on a 3 x 3 board often finds its corner taken before its first turn.
    Such an episode is shown ended (no legal action); the next step ends it with reward 0, a
    one-step episode as Cornex-v0 gives it, and the step after starts the next one. It was
    replaced by a new game at the next step instead, without ever being reported."""
    from gymnasium.wrappers.vector import RecordEpisodeStatistics

    envs = RecordEpisodeStatistics(CornexVectorEnv(num_envs=16, board_size=3, num_players=4, learner_seat=3,
                                                   opponents="greedy"))
    observation, _ = envs.reset(seed=0)
    pending = ~observation["action_mask"].any(axis=1)
    assert pending.any()  # the case at hand occurs at once here
    for _ in range(40):
        observation, rewards, terminated, _, infos = envs.step(envs.unwrapped.action_masks().argmax(axis=1))
        assert terminated[pending].all() and not rewards[pending].any()
        assert not infos["illegal_action"][pending].any()
        if pending.any():
            assert (infos["episode"]["l"][pending] == 1).all()
        pending = ~terminated & ~observation["action_mask"].any(axis=1)
