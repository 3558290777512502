"""PPO of RLlib itself on the registered environments (PyTorch, CPU): the config of
ppo_config builds, samples and learns, and the masking module never picks a masked action.
Tiny batches: these check that training runs, not that it learns well (examples/rllib_ppo.py)."""

from __future__ import annotations

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("ray.rllib")
import ray  # noqa: E402
from ray.rllib.algorithms.ppo import PPOConfig  # noqa: E402
from ray.rllib.core.columns import Columns  # noqa: E402
from ray.rllib.core.rl_module import RLModuleSpec  # noqa: E402

from cornex_gym.rllib import (  # noqa: E402
    ENV_NAME,
    CornexMaskedRLModule,
    make_env,
    ppo_config,
    register_envs,
)

SMALL_MODEL = {"conv_filters": [8], "hidden": 32}


@pytest.fixture(scope="module", autouse=True)
def local_ray():
    torch.set_num_threads(2)
    ray.init(num_cpus=3, include_dashboard=False, configure_logging=False)
    yield
    ray.shutdown()


def tiny(config, batch=96):
    return (config.env_runners(num_env_runners=0, rollout_fragment_length="auto")
            .learners(num_learners=0)
            .training(train_batch_size_per_learner=batch, minibatch_size=batch // 2, num_epochs=2)
            .debugging(seed=0))


def rllib_masking_module_config():
    """RLlib's own masking module (its documented example) on the registered env."""
    module = pytest.importorskip("ray.rllib.examples.rl_modules.classes.action_masking_rlm")
    return PPOConfig().environment(register_envs(), env_config={"board_size": 7, "num_players": 2}).rl_module(
        rl_module_spec=RLModuleSpec(module_class=module.ActionMaskingTorchRLModule,
                                    model_config={"fcnet_hiddens": [32], "head_fcnet_hiddens": [32]}))


CASES = {
    "single-agent": (lambda: ppo_config(7, 2, model_config=SMALL_MODEL), ["default_policy"], {}),
    # The native vector environment of num_envs games in each env runner.
    "single-agent, vector entry point": (
        lambda: ppo_config(7, 2, model_config=SMALL_MODEL), ["default_policy"],
        {"gym_env_vectorize_mode": "vector_entry_point", "num_envs_per_env_runner": 3}),
    "self-play, one shared policy": (
        lambda: ppo_config(7, 2, multi_agent=True, model_config=SMALL_MODEL), ["shared"], {}),
    # An env runner of its own process: the env creator and the module class travel by pickle.
    "one policy per seat, three seats, remote env runner": (
        lambda: ppo_config(7, 3, multi_agent=True, policies="per_seat", model_config=SMALL_MODEL),
        ["player_0", "player_1", "player_2"], {"num_env_runners": 1}),
    "RLlib's own masking module": (rllib_masking_module_config, ["default_policy"], {}),
}


@pytest.mark.parametrize("case", list(CASES))
def test_one_ppo_iteration_builds_samples_and_learns(case):
    make_config, policies, runners = CASES[case]
    algo = tiny(make_config()).env_runners(**runners).build_algo()
    try:
        before = algo.get_module(policies[0]).get_state()
        result = algo.train()
        sampled = result["env_runners"]["num_env_steps_sampled_lifetime"]
        assert sampled >= 96
        learners = result["learners"]
        for policy in policies:
            stats = learners[policy]
            assert stats["num_module_steps_trained"] > 0 and np.isfinite(stats["total_loss"]), stats
        after = algo.get_module(policies[0]).get_state()
        assert any(not np.array_equal(before[k], after[k]) for k in before), "no weight changed"
        assert result["env_runners"]["num_episodes"] >= 1  # whole games were played
    finally:
        algo.stop()


# ------------------------------------------------------------------ the module


@pytest.fixture
def module_and_env():
    env = make_env({"board_size": 7, "num_players": 2})
    spec = RLModuleSpec(module_class=CornexMaskedRLModule, observation_space=env.observation_space,
                        action_space=env.action_space, model_config={"grid": env.convert.grid, **SMALL_MODEL})
    yield spec.build(), env
    env.close()


def test_the_module_picks_legal_actions_only_where_its_logits_prefer_illegal_ones(module_and_env):
    """Logits that put every illegal action far above the legal ones: sampled, greedy and
    trained, the distribution sees the legal actions alone."""
    module, env = module_and_env
    observation, _ = env.reset(seed=0)
    legal = observation["action_mask"].astype(bool)
    with torch.no_grad():
        module._logits.bias[:] = torch.from_numpy(np.where(legal, 0.0, 50.0).astype(np.float32))
    batch = {Columns.OBS: {key: torch.from_numpy(np.stack([value] * 64)) for key, value in observation.items()}}
    dist_cls = module.get_exploration_action_dist_cls()
    with torch.no_grad():
        for forward in (module.forward_exploration, module.forward_inference, module.forward_train):
            dist = dist_cls.from_logits(forward(batch)[Columns.ACTION_DIST_INPUTS])
            actions = dist.sample().numpy()
            assert legal[actions].all(), forward.__name__
            assert legal[dist.to_deterministic().sample().numpy()].all()
            assert np.isfinite(dist.logp(torch.from_numpy(actions)).numpy()).all()
        values = module.compute_values(batch)
        assert values.shape == (64,) and torch.isfinite(values).all()
    # Played to the end: every move the module samples is legal, and the episode ends without an illegal one.
    for step in range(200):
        obs = {key: torch.from_numpy(value[None]) for key, value in observation.items()}
        with torch.no_grad():
            logits = module.forward_exploration({Columns.OBS: obs})[Columns.ACTION_DIST_INPUTS]
        action = int(dist_cls.from_logits(logits).sample()[0])
        observation, reward, terminated, truncated, info = env.step(action)
        assert not info.get("illegal_action", False)
        if terminated or truncated:
            break
    assert terminated


def test_a_final_observation_without_legal_actions_gives_a_finite_uniform_distribution(module_and_env):
    module, env = module_and_env
    observation, _ = env.reset(seed=0)
    observations = {"observations": torch.from_numpy(observation["observations"][None]),
                    "action_mask": torch.zeros((1, env.action_space.n))}
    with torch.no_grad():
        logits = module.forward_train({Columns.OBS: observations})[Columns.ACTION_DIST_INPUTS]
    dist = module.get_train_action_dist_cls().from_logits(logits)
    assert torch.allclose(dist.logp(torch.tensor([5])), torch.tensor([-np.log(env.action_space.n)], dtype=torch.float32))
    assert torch.isfinite(dist.entropy()).all()


@pytest.mark.parametrize(
    ("env_config", "model_config", "message"),
    [
        ({"rllib_keys": False}, {"grid": (7, 7, 6)}, r"reads a Dict of 'observations' and 'action_mask' \(rllib_keys=True\)"),
        ({}, {}, r"needs model_config\['grid'\]"),
        ({}, {"grid": (7, 7, 8)}, r"model_config\['grid'\] \(7, 7, 8\) does not hold the 294 values"),
    ],
)
def test_the_module_refuses_observations_it_cannot_read(env_config, model_config, message):
    env = make_env({"board_size": 7, "num_players": 2, **env_config})
    spec = RLModuleSpec(module_class=CornexMaskedRLModule, observation_space=env.observation_space,
                        action_space=env.action_space, model_config=model_config)
    with pytest.raises(ValueError, match=message):
        spec.build()
    env.close()


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"multi_agent": True, "policies": "everyone"}, ValueError, r"policies must be one of \['shared', 'per_seat'\]"),
        ({"env_config": {"rllib_keys": False}}, ValueError, "rllib_keys must stay True"),
        ({"env_config": {"board_sise": 9}}, TypeError, f"'board_sise' is not an option of {ENV_NAME}"),
        ({"multi_agent": True, "env_config": {"opponents": "greedy"}}, TypeError, "'opponents' is not an option of CornexMultiAgent-v0"),
    ],
)
def test_ppo_config_refuses_what_would_fail_in_every_env_runner(kwargs, error, message):
    with pytest.raises(error, match=message):
        ppo_config(7, 2, **kwargs)


@pytest.mark.parametrize(("policies", "expected"), [("shared", {"shared"}), ("per_seat", {"player_0", "player_1"})])
def test_ppo_config_maps_every_seat_to_its_policy(policies, expected):
    config = ppo_config(7, 2, multi_agent=True, policies=policies)
    assert set(config.policies) == expected
    mapping = {agent: config.policy_mapping_fn(agent, None) for agent in ("player_0", "player_1")}
    assert mapping == ({"player_0": "shared", "player_1": "shared"} if policies == "shared"
                       else {"player_0": "player_0", "player_1": "player_1"})
    assert config.env_config == {"board_size": 7, "num_players": 2}
