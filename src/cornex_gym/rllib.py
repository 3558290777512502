"""The environments in RLlib's registry.

RLlib builds environments from its own registry (``ray.tune.registry``), not
from Gymnasium's, and hands the creator one ``env_config`` dict (an
``EnvContext``: the dict, plus ``worker_index`` and friends as attributes)::

    from cornex_gym.rllib import register_envs
    register_envs()                                   # "Cornex-v0"
    config = PPOConfig().environment("Cornex-v0", env_config={"board_size": 14, "num_players": 2})

The keys of ``env_config`` are the keyword arguments of
:class:`cornex_gym.envs.CornexEnv`.  When RLlib vectorises with
``gym_env_vectorize_mode="vector_entry_point"`` it adds ``num_envs``, and the
creator returns one :class:`cornex_gym.envs.vector_env.CornexVectorEnv` of
that many native games instead of one environment.

:func:`register_multi_agent_env` registers every seat as an agent
(``"CornexMultiAgent-v0"``): the turn-based environment of
:class:`cornex_gym.envs.CornexAECEnv` as RLlib's ``MultiAgentEnv``, built from
an ``env_config`` of that class's keyword arguments::

    register_multi_agent_env()
    config = PPOConfig().environment("CornexMultiAgent-v0", env_config={"num_players": 2}).multi_agent(
        policies={"shared"}, policy_mapping_fn=lambda agent_id, episode, **kw: "shared")

Each step takes the action of the agent to move and returns the observation
of the next one; when the game ends it returns every agent's final
observation, reward and info, all terminated.  Needs Ray's registry
(``pip install 'ray[tune]'``, which RLlib installs).
"""

from __future__ import annotations

import functools
import importlib
import inspect
from collections.abc import Callable, Mapping
from typing import Any

__all__ = [
    "ENV_NAME",
    "MULTI_AGENT_ENV_NAME",
    "CornexMultiAgentEnv",
    "make_env",
    "make_multi_agent_env",
    "register_envs",
    "register_multi_agent_env",
]

ENV_NAME = "Cornex-v0"
MULTI_AGENT_ENV_NAME = "CornexMultiAgent-v0"


def _check_keys(config: Mapping[str, Any], factory: Any, what: str) -> None:
    parameters = inspect.signature(factory).parameters
    unknown = sorted(str(key) for key in config if key not in parameters)
    if unknown:
        known = ", ".join(name for name in parameters if name != "self")
        raise TypeError(f"env_config key {unknown[0]!r} is not an option of {what} (options: {known})")


def make_env(env_config: Mapping[str, Any]) -> Any:
    """The environment of an RLlib ``env_config``: a ``CornexEnv``, or a ``CornexVectorEnv``
    of ``env_config["num_envs"]`` games when that key is present."""
    from cornex_gym.envs import CornexEnv
    from cornex_gym.envs.vector_env import CornexVectorEnv

    if not isinstance(env_config, Mapping):
        raise TypeError(f"env_config must be a mapping, got {type(env_config).__name__}")
    config = dict(env_config)  # an EnvContext's worker and vector indices are attributes, not keys
    if "num_envs" in config:
        _check_keys(config, CornexVectorEnv.__init__, "the vector environment")
        return CornexVectorEnv(**config)
    _check_keys(config, CornexEnv.__init__, ENV_NAME)
    return CornexEnv(**config)


def _create(make: Callable[[Mapping[str, Any]], Any], defaults: Mapping[str, Any], env_config: Mapping[str, Any]) -> Any:
    return make({**defaults, **env_config})


def _register(name: str, make: Callable[[Mapping[str, Any]], Any], defaults: Mapping[str, Any] | None) -> str:
    try:
        from ray.tune.registry import register_env
    except ImportError as exc:
        raise ImportError(f"registering with RLlib needs Ray's registry: pip install 'ray[tune]' ({exc})") from None
    base = dict(defaults or {})
    make(base).close()  # bad defaults fail here, not in every env runner
    register_env(name, functools.partial(_create, make, base))
    return name


def register_envs(name: str = ENV_NAME, defaults: Mapping[str, Any] | None = None) -> str:
    """Register the environment with RLlib's registry under ``name``; return the name.

    ``defaults`` are options every ``env_config`` starts from (its own keys win).
    The creator is a plain function of the ``env_config`` dict, so Ray ships it
    to every env runner.
    """
    return _register(name, make_env, defaults)


def register_multi_agent_env(name: str = MULTI_AGENT_ENV_NAME, defaults: Mapping[str, Any] | None = None) -> str:
    """Register the multi-agent environment (:func:`make_multi_agent_env`) with RLlib's
    registry under ``name``, as :func:`register_envs` does; return the name."""
    return _register(name, make_multi_agent_env, defaults)


# ------------------------------------------------------------- multi-agent


def make_multi_agent_env(env_config: Mapping[str, Any]) -> Any:
    """The multi-agent environment of an RLlib ``env_config`` (the keyword
    arguments of :class:`cornex_gym.envs.CornexAECEnv`): a :class:`CornexMultiAgentEnv`."""
    from cornex_gym.envs.aec import CornexAECEnv

    if not isinstance(env_config, Mapping):
        raise TypeError(f"env_config must be a mapping, got {type(env_config).__name__}")
    config = dict(env_config)
    _check_keys(config, CornexAECEnv.__init__, MULTI_AGENT_ENV_NAME)
    return _multi_agent_class()(CornexAECEnv(**config))


class _TurnBasedEnv:
    """The turn-based game as RLlib's multi-agent interface, over one ``CornexAECEnv``.

    Observations go to the agent to move only (RLlib asks actions of the
    agents it observed); the rewards of the others wait in the AEC
    environment until their turn or the end, which hands every agent its
    final observation, reward and info through the AEC environment's own
    final steps.
    """

    def __init__(self, aec: Any) -> None:
        import gymnasium

        super().__init__()
        self.aec = aec
        self.possible_agents = list(aec.possible_agents)
        self.agents = list(aec.agents)
        self.observation_spaces = dict(aec.observation_spaces)
        self.action_spaces = dict(aec.action_spaces)
        self.observation_space = gymnasium.spaces.Dict(self.observation_spaces)
        self.action_space = gymnasium.spaces.Dict(self.action_spaces)
        self.metadata = dict(aec.metadata)
        self.render_mode = aec.render_mode
        self._over = True

    def get_observation_space(self, agent_id: str) -> Any:
        return self.observation_spaces[agent_id]

    def get_action_space(self, agent_id: str) -> Any:
        return self.action_spaces[agent_id]

    def reset(self, *, seed: int | None = None, options: dict[str, Any] | None = None) -> tuple[dict[str, Any], dict[str, Any]]:
        self.aec.reset(seed=seed, options=options)
        self.agents = list(self.aec.agents)
        self._over = False
        agent = self.aec.agent_selection
        return {agent: self.aec.observe(agent)}, {agent: dict(self.aec.infos[agent])}

    def step(self, action_dict: Mapping[str, Any]) -> tuple[dict[str, Any], ...]:
        if self._over:
            raise RuntimeError("the episode is over: call reset() first")
        mover = self.aec.agent_selection
        if not isinstance(action_dict, Mapping) or list(action_dict) != [mover]:
            given = sorted(map(str, action_dict)) if isinstance(action_dict, Mapping) else type(action_dict).__name__
            raise ValueError(f"expected the action of {mover!r}, the agent to move, alone; got {given}")
        self.aec.step(action_dict[mover])
        observations: dict[str, Any] = {}
        rewards: dict[str, float] = {mover: 0.0}
        terminateds: dict[str, bool] = {}
        truncateds: dict[str, bool] = {}
        infos: dict[str, Any] = {}
        # The next agent to move; at the end, every agent in turn through its final step.
        while self.aec.agents:
            agent = self.aec.agent_selection
            observation, reward, terminated, truncated, info = self.aec.last()
            observations[agent], rewards[agent], infos[agent] = observation, float(reward), dict(info)
            terminateds[agent], truncateds[agent] = bool(terminated), bool(truncated)
            if not (terminated or truncated):
                break
            self.aec.step(None)
        self._over = not self.aec.agents
        self.agents = list(self.aec.agents)
        terminateds["__all__"] = self._over
        truncateds["__all__"] = False
        return observations, rewards, terminateds, truncateds, infos

    def render(self) -> Any:
        return self.aec.render()

    def close(self) -> None:
        self.aec.close()


@functools.cache
def _multi_agent_class() -> type:
    """The class of the multi-agent environment: on RLlib's ``MultiAgentEnv`` (whose env runners
    check the type) when RLlib imports, else on a plain Gymnasium environment with the same methods."""
    import gymnasium

    base: type
    try:
        base = importlib.import_module("ray.rllib.env.multi_agent_env").MultiAgentEnv
    except ImportError:
        base = gymnasium.Env
    return type("CornexMultiAgentEnv", (_TurnBasedEnv, base), {"__module__": __name__, "__doc__": _TurnBasedEnv.__doc__})


def __getattr__(name: str) -> Any:
    # The class is made on first use, when it is known whether RLlib imports.
    if name == "CornexMultiAgentEnv":
        return _multi_agent_class()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
