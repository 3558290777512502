"""The environments in RLlib's registry, built the way RLlib's env runners build them:
the creator looked up in ray.tune's registry, called with an EnvContext-like dict, and
registered with Gymnasium for make_vec (one env per copy, or the vector entry point)."""

from __future__ import annotations

import gymnasium
import numpy as np
import pytest

pytest.importorskip("ray.tune")
from ray.tune.registry import ENV_CREATOR, _global_registry  # noqa: E402

from cornex_gym.envs import CornexEnv  # noqa: E402
from cornex_gym.envs.vector_env import CornexVectorEnv  # noqa: E402
from cornex_gym.rllib import make_env, register_envs  # noqa: E402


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


@pytest.mark.parametrize(("mode", "inner"), [("sync", CornexEnv), ("vector_entry_point", CornexVectorEnv)])
def test_an_env_runner_builds_and_steps_the_registered_environment(mode, inner):
    name = register_envs("CornexTest-v0", defaults={"board_size": 9, "num_players": 2})
    envs = runner_make_vec(name, {"num_players": 3, "opponents": "greedy"}, num_envs=3, mode=mode)
    try:
        unwrapped = envs.unwrapped
        assert isinstance(unwrapped, CornexVectorEnv) if inner is CornexVectorEnv else all(
            isinstance(e.unwrapped, CornexEnv) for e in unwrapped.envs)
        observations, _ = envs.reset(seed=5)
        assert envs.observation_space.contains(observations)
        masks = observations["action_mask"]
        assert masks.shape[0] == 3 and masks.any(axis=1).all()
        assert observations["observation"].shape[1:3] == (9, 9)  # the registration's default
        for _ in range(40):
            actions = np.array([np.flatnonzero(m)[0] if m.any() else 0 for m in masks])
            observations, rewards, terminated, truncated, _ = envs.step(actions)
            masks = observations["action_mask"]
            assert rewards.shape == (3,) and set(np.unique(rewards)) <= {-1.0, 0.0, 1.0}
        # The opponents of the config are greedy, and there are three seats.
        game = unwrapped.envs[0].unwrapped.game if inner is CornexEnv else None
        assert game is None or game.num_players == 3
    finally:
        envs.close()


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
