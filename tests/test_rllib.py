"""The environments in RLlib's registry, built the way RLlib's env runners build them:
the creator looked up in ray.tune's registry, called with an EnvContext-like dict, and
registered with Gymnasium for make_vec (one env per copy, or the vector entry point) or,
for the multi-agent environment, for make."""

from __future__ import annotations

import functools

import gymnasium
import numpy as np
import pytest

pytest.importorskip("ray.tune")
from ray.tune.registry import ENV_CREATOR, _global_registry  # noqa: E402

from cornex_gym.envs import CornexEnv  # noqa: E402
from cornex_gym.envs.vector_env import CornexVectorEnv  # noqa: E402
from cornex_gym.envs import raw_env, terminal_rewards  # noqa: E402
from cornex_gym.rllib import (  # noqa: E402
    RLlibObservation,
    make_env,
    make_multi_agent_env,
    register_envs,
    register_multi_agent_env,
)


class EnvContext(dict):
    """What RLlib hands the creator: the env_config dict, with the runner's indices as attributes."""

    def __init__(self, config, worker_index=1, num_workers=2, vector_index=0, remote=False):
        super().__init__(config)
        self.worker_index, self.num_workers, self.vector_index, self.remote = (
            worker_index, num_workers, vector_index, remote)


def runner_make_vec(name, env_config, num_envs, mode):
    """SingleAgentEnvRunner.make_env for a name in the registry."""
    context = EnvContext(env_config)
    creator = _global_registry.get(ENV_CREATOR, name)
    gymnasium.register(
        "rllib-single-agent-env-v0",
        entry_point=lambda: creator(context),
        vector_entry_point=lambda num_envs: creator(context | {"num_envs": num_envs}),
    )
    try:
        return gymnasium.make_vec("rllib-single-agent-env-v0", num_envs=num_envs,
                                  vectorization_mode=gymnasium.VectorizeMode(mode))
    finally:
        del gymnasium.registry["rllib-single-agent-env-v0"]


@pytest.mark.parametrize("rllib_keys", [True, False])
@pytest.mark.parametrize(("mode", "inner"), [("sync", CornexEnv), ("vector_entry_point", CornexVectorEnv)])
def test_an_env_runner_builds_and_steps_the_registered_environment(mode, inner, rllib_keys):
    name = register_envs("CornexTest-v0", defaults={"board_size": 9, "num_players": 2})
    # rllib_keys is on unless the env_config turns it off.
    env_config = {"num_players": 3, "opponents": "greedy"} | ({} if rllib_keys else {"rllib_keys": False})
    envs = runner_make_vec(name, env_config, num_envs=3, mode=mode)
    planes = "observations" if rllib_keys else "observation"
    try:
        unwrapped = envs.unwrapped
        assert isinstance(unwrapped, CornexVectorEnv) if inner is CornexVectorEnv else all(
            isinstance(e.unwrapped, CornexEnv) for e in unwrapped.envs)
        observations, _ = envs.reset(seed=5)
        assert envs.observation_space.contains(observations)
        masks = observations["action_mask"]
        assert masks.shape[0] == 3 and masks.any(axis=1).all()
        # The registration's default board, and three seats: 9 x 9 cells of 2 * 3 + 2 planes.
        assert observations[planes].shape[1:] == ((9 * 9 * 8,) if rllib_keys else (9, 9, 8))
        assert {observations[planes].dtype, masks.dtype} == ({np.dtype(np.float32)} if rllib_keys else {np.dtype(np.int8)})
        for _ in range(40):
            actions = np.array([np.flatnonzero(m)[0] if m.any() else 0 for m in masks])
            observations, rewards, terminated, truncated, _ = envs.step(actions)
            assert envs.observation_space.contains(observations)
            masks = observations["action_mask"]
            assert rewards.shape == (3,) and set(np.unique(rewards)) <= {-1.0, 0.0, 1.0}
        # The opponents of the config are greedy, and there are three seats.
        game = unwrapped.envs[0].unwrapped.game if inner is CornexEnv else None
        assert game is None or game.num_players == 3
    finally:
        envs.close()


@pytest.mark.parametrize("vector", [False, True])
def test_rllib_keys_show_the_same_planes_and_mask_flattened_as_float32(vector):
    """The same seeded games with and without rllib_keys: each observation is the
    environment's own, its planes flattened in C order, both in float32."""
    base = {"board_size": 7, "num_players": 2, "canonical_actions": True} | ({"num_envs": 2} if vector else {})
    ours, theirs = make_env(base), make_env(base | {"rllib_keys": False})
    assert theirs.observation_space == (
        CornexVectorEnv(**base) if vector else CornexEnv(**base)).observation_space  # the environment's own
    convert = RLlibObservation(theirs.single_observation_space if vector else theirs.observation_space)
    assert convert.grid == (7, 7, 6)
    assert (ours.single_observation_space if vector else ours.observation_space) == convert.space
    rng = np.random.default_rng(3)
    observation, _ = ours.reset(seed=11)
    expected, _ = theirs.reset(seed=11)
    for _ in range(30):
        assert ours.observation_space.contains(observation)
        assert observation.keys() == {"observations", "action_mask"}
        planes = expected["observation"]
        assert np.array_equal(observation["observations"], planes.reshape(*planes.shape[:-3], -1))
        assert np.array_equal(observation["action_mask"], expected["action_mask"])
        masks = np.atleast_2d(expected["action_mask"])
        actions = np.array([rng.choice(np.flatnonzero(m)) if m.any() else 0 for m in masks])
        action = actions if vector else int(actions[0])
        observation, reward, terminated, *_ = ours.step(action)
        expected, expected_reward, expected_terminated, *_ = theirs.step(action)
        assert np.array_equal(reward, expected_reward) and np.array_equal(terminated, expected_terminated)
        if not vector and terminated:
            observation, _ = ours.reset()
            expected, _ = theirs.reset()


@pytest.mark.parametrize("make", [make_env, make_multi_agent_env])
@pytest.mark.parametrize(
    ("env_config", "message"),
    [
        ({"mask_in_observation": False}, r"rllib_keys=True .*: mask_in_observation=False does not apply"),
        ({"channels_first": True, "dtype": "uint8"}, r": channels_first=True, dtype='uint8' does not apply \(pass rllib_keys=False"),
        ({"rllib_keys": "yes"}, "rllib_keys must be True or False, got 'yes'"),
    ],
)
def test_rllib_keys_refuse_the_options_they_replace(make, env_config, message):
    with pytest.raises(ValueError, match=message):
        make({"board_size": 7, "num_players": 2} | env_config)
    if "rllib_keys" not in env_config:  # with the environment's own observations they apply
        make({"board_size": 7, "num_players": 2, "rllib_keys": False} | env_config).close()


@pytest.mark.parametrize(
    ("env_config", "error", "message"),
    [
        ({"board_sise": 9}, TypeError, r"env_config key 'board_sise' is not an option of Cornex-v0 \(options: "),
        ({"num_envs": 2, "seat_of_learner": 1}, TypeError, "'seat_of_learner' is not an option of the vector"),
        (["board_size", 9], TypeError, "env_config must be a mapping"),
        ({"board_size": 9, "num_players": 2, "learner_seat": 5}, ValueError, "seat"),
    ],
)
def test_a_bad_env_config_is_a_clear_error(env_config, error, message):
    with pytest.raises(error, match=message):
        make_env(env_config)
    if isinstance(env_config, dict):  # bad defaults fail at registration, not in every env runner
        with pytest.raises(error, match=message):
            register_envs("CornexBad-v0", defaults=env_config)
        assert not _global_registry.contains(ENV_CREATOR, "CornexBad-v0")


# ---------------------------------------------------------------- multi-agent


def runner_make_multi_agent(name, env_config):
    """MultiAgentEnvRunner.make_env for a name in the registry: the creator bound to an EnvContext,
    made through Gymnasium without its checker (RLlib's own vectoriser then steps each such env)."""
    context = EnvContext(env_config)
    creator = _global_registry.get(ENV_CREATOR, name)
    gymnasium.register("rllib-multi-agent-env-v0", entry_point=functools.partial(creator, context),
                       disable_env_checker=True)
    try:
        return gymnasium.make("rllib-multi-agent-env-v0")
    finally:
        del gymnasium.registry["rllib-multi-agent-env-v0"]


def _mask(observation, info):
    return observation["action_mask"] if isinstance(observation, dict) else info["action_mask"]


def _assert_same_observation(ours, theirs):
    if isinstance(theirs, dict):
        assert ours.keys() == theirs.keys()
        for key in theirs:
            assert np.array_equal(ours[key], theirs[key])
    else:
        assert np.array_equal(ours, theirs)


@pytest.mark.parametrize("env_config", [
    {"num_players": 3, "reward_mode": "score_diff"},
    {"num_players": 2, "rllib_keys": False},
    {"num_players": 2, "rllib_keys": False, "mask_in_observation": False, "channels_first": True},
])
def test_the_multi_agent_env_plays_the_turn_based_game_as_its_aec_env_does(env_config):
    """Played by an env runner and side by side with the AEC environment on the same actions: the agent
    to move alone is observed, each observation is the AEC one (in RLlib's convention unless rllib_keys is
    False), and the end hands every agent its final observation and the AEC environment's reward."""
    name = register_multi_agent_env("CornexMultiTest-v0", defaults={"board_size": 7, "num_players": 4})
    env = runner_make_multi_agent(name, env_config)
    aec_config = {key: value for key, value in env_config.items() if key != "rllib_keys"}
    aec = raw_env(board_size=7, **aec_config)
    if env_config.get("rllib_keys", True):
        convert = RLlibObservation(aec.observation_space("player_0"))
    else:
        def convert(observation):
            return observation
    ours = env.unwrapped
    agents = [f"player_{i}" for i in range(env_config["num_players"])]
    assert ours.possible_agents == agents
    expected_space = convert.space if isinstance(convert, RLlibObservation) else aec.observation_space("player_0")
    assert all(ours.get_observation_space(a) == expected_space for a in agents)
    assert all(ours.get_action_space(a) == aec.action_space(a) for a in agents)
    rng = np.random.default_rng(1)
    try:
        for episode in range(2):
            observations, infos = env.reset(seed=episode)
            aec.reset(seed=episode)
            returns = dict.fromkeys(agents, 0.0)
            while True:
                assert list(observations) == [aec.agent_selection] and infos.keys() == observations.keys()
                (mover, observation), = observations.items()
                assert ours.get_observation_space(mover).contains(observation)
                _assert_same_observation(observation, convert(aec.observe(mover)))
                action = int(rng.choice(np.flatnonzero(_mask(observation, infos[mover]))))
                observations, rewards, terminateds, truncateds, infos = env.step({mover: action})
                aec.step(action)
                for agent, reward in rewards.items():
                    returns[agent] += reward
                assert truncateds == {**dict.fromkeys(observations, False), "__all__": False}
                if terminateds["__all__"]:
                    break
                assert terminateds == {aec.agent_selection: False, "__all__": False}
            assert list(observations) == agents and all(terminateds[a] for a in agents)
            assert ours.agents == agents  # until the next reset
            scores = [p.score for p in aec.game.players]
            assert returns == dict(zip(agents, terminal_rewards(scores, aec.reward_mode)))
            assert [infos[a]["score"] for a in agents] == scores
            for agent in agents:
                _assert_same_observation(observations[agent], convert(aec.observe(agent)))
                assert "action_mask" not in infos[agent]  # nobody is to move
                if isinstance(observations[agent], dict):
                    assert not observations[agent]["action_mask"].any()
        with pytest.raises(RuntimeError, match=r"the episode is over: call reset\(\) first"):
            env.step({"player_0": 0})
    finally:
        env.close()


def test_the_multi_agent_env_refuses_actions_of_others_and_ends_on_an_illegal_one():
    env = make_multi_agent_env({"board_size": 7, "num_players": 3})
    observations, _ = env.reset(seed=0)
    mask = observations["player_0"]["action_mask"]
    for action_dict, given in [({}, r"\[\]"), ({"player_1": 0}, r"\['player_1'\]"),
                               ({"player_0": 0, "player_2": 0}, r"\['player_0', 'player_2'\]"),
                               ([0], "list")]:
        with pytest.raises(ValueError, match=rf"expected the action of 'player_0', the agent to move, alone; got {given}"):
            env.step(action_dict)
    legal = int(np.flatnonzero(mask)[0])
    observations, *_ = env.step({"player_0": legal})  # nothing was changed by the refused ones
    assert list(observations) == ["player_1"]
    illegal = int(np.flatnonzero(observations["player_1"]["action_mask"] == 0)[0])
    observations, rewards, terminateds, _, infos = env.step({"player_1": illegal})
    assert terminateds["__all__"] and rewards == {"player_0": 0.0, "player_1": -1.0, "player_2": 0.0}
    assert [infos[a]["illegal_action"] for a in ("player_0", "player_1", "player_2")] == [False, True, False]


@pytest.mark.parametrize(
    ("env_config", "error", "message"),
    [
        ({"num_envs": 2}, TypeError, r"'num_envs' is not an option of CornexMultiAgent-v0 \(options: board_size"),
        ({"opponents": "greedy"}, TypeError, "'opponents' is not an option of CornexMultiAgent-v0"),
        ({"reward_mode": "points"}, ValueError, "reward_mode"),
    ],
)
def test_a_bad_multi_agent_env_config_is_a_clear_error(env_config, error, message):
    with pytest.raises(error, match=message):
        make_multi_agent_env(env_config)
    with pytest.raises(error, match=message):
        register_multi_agent_env("CornexMultiBad-v0", defaults=env_config)
    assert not _global_registry.contains(ENV_CREATOR, "CornexMultiBad-v0")
