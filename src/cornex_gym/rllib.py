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
observation, reward and info, all terminated (they stay in ``agents`` until
the next reset).  Needs Ray's registry (``pip install 'ray[tune]'``, which
RLlib installs).

Both environments speak RLlib's masking convention (:class:`RLlibObservation`:
a Dict of ``"observations"``, the planes flattened, and ``"action_mask"``, both
float32) unless the ``env_config`` sets ``rllib_keys=False``, which gives the
observations of the Gymnasium and PettingZoo environments.  A Dict
observation needs a masking module (RLlib's default modules have no encoder
for one): :func:`ppo_config` is the PPO configuration of RLlib for either
environment, with the masking module :class:`CornexMaskedRLModule` (needs
``cornex_gym[rllib]``)::

    algo = ppo_config(board_size=7, num_players=2).build_algo()
    algo = ppo_config(board_size=7, num_players=2, multi_agent=True, policies="per_seat").build_algo()
"""

from __future__ import annotations

import functools
import importlib
import inspect
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np

__all__ = [
    "ENV_NAME",
    "MULTI_AGENT_ENV_NAME",
    "CornexMaskedRLModule",
    "CornexMultiAgentEnv",
    "RLlibObservation",
    "make_env",
    "make_multi_agent_env",
    "ppo_config",
    "register_envs",
    "register_multi_agent_env",
]

ENV_NAME = "Cornex-v0"
MULTI_AGENT_ENV_NAME = "CornexMultiAgent-v0"
RLLIB_KEYS = "rllib_keys"


def _check_keys(config: Mapping[str, Any], factory: Any, what: str) -> None:
    parameters = [name for name in inspect.signature(factory).parameters if name != "self"] + [RLLIB_KEYS]
    unknown = sorted(str(key) for key in config if key not in parameters)
    if unknown:
        raise TypeError(f"env_config key {unknown[0]!r} is not an option of {what} (options: {', '.join(parameters)})")


def _rllib_keys(config: dict[str, Any]) -> bool:
    """Take the ``rllib_keys`` option out of ``config`` (on unless given)."""
    value = config.pop(RLLIB_KEYS, True)
    if not isinstance(value, (bool, np.bool_)):
        raise ValueError(f"rllib_keys must be True or False, got {value!r}")
    return bool(value)


class RLlibObservation:
    """An observation of ours in RLlib's masking convention.

    RLlib's masking modules read a Dict of ``"observations"`` and
    ``"action_mask"``, both float32.  The planes are flattened, ``(S, S, C)`` in
    C order, so that every RLlib module takes them (its default encoders build a
    multi-layer perceptron for a flat Box, and have convolutions only for a few
    image sizes, none of them a board); :class:`CornexMaskedRLModule` gives them
    back their grid from ``model_config["grid"]`` and convolves.  Works on one
    observation or a batch of them (leading axes kept).
    """

    def __init__(self, space: Any) -> None:
        from gymnasium import spaces

        planes, mask = space["observation"], space["action_mask"]
        self.grid: tuple[int, int, int] = tuple(planes.shape)
        self.space = spaces.Dict({
            "observations": spaces.Box(0.0, 1.0, (int(np.prod(self.grid)),), dtype=np.float32),
            "action_mask": spaces.Box(0.0, 1.0, mask.shape, dtype=np.float32),
        })

    def __call__(self, observation: Mapping[str, Any]) -> dict[str, Any]:
        planes = np.asarray(observation["observation"])
        flat = planes.reshape(*planes.shape[: planes.ndim - 3], -1)
        return {"observations": flat.astype(np.float32), "action_mask": np.asarray(observation["action_mask"], dtype=np.float32)}


def _convention(env: Any, space: Any, rllib_keys: bool, what: str) -> RLlibObservation | None:
    """The conversion to RLlib's keys for an environment built from an env_config, or None
    (rllib_keys=False: the observations as the environment makes them)."""
    if not rllib_keys:
        return None
    options = env.options
    clashes = [f"{name}={value!r}" for name, value, default in [
        ("mask_in_observation", options.mask_in_observation, True),
        ("channels_first", options.channels_first, False),
        ("dtype", options.dtype, "int8"),
    ] if value != default]
    if clashes:
        env.close()
        raise ValueError(f"{what} with rllib_keys=True shows flat float32 planes and the mask in the observation: "
                         f"{', '.join(clashes)} does not apply (pass rllib_keys=False for the environment's own observations)")
    return RLlibObservation(space)


def make_env(env_config: Mapping[str, Any]) -> Any:
    """The environment of an RLlib ``env_config``: a ``CornexEnv``, or a ``CornexVectorEnv``
    of ``env_config["num_envs"]`` games when that key is present, in RLlib's masking
    convention (:class:`RLlibObservation`) unless ``rllib_keys`` is False."""
    from cornex_gym.envs import CornexEnv
    from cornex_gym.envs.vector_env import CornexVectorEnv

    if not isinstance(env_config, Mapping):
        raise TypeError(f"env_config must be a mapping, got {type(env_config).__name__}")
    config = dict(env_config)  # an EnvContext's worker and vector indices are attributes, not keys
    vector = "num_envs" in config
    _check_keys(config, CornexVectorEnv.__init__ if vector else CornexEnv.__init__, "the vector environment" if vector else ENV_NAME)
    rllib_keys = _rllib_keys(config)
    env: CornexEnv | CornexVectorEnv
    if vector:
        env = CornexVectorEnv(**config)
        space = env.single_observation_space
    else:
        env = CornexEnv(**config)
        space = env.observation_space
    convert = _convention(env, space, rllib_keys, "the vector environment" if vector else ENV_NAME)
    if convert is None:
        return env
    single, batched = _wrapper_classes()
    return batched(env, convert) if vector else single(env, convert)


@functools.cache
def _wrapper_classes() -> tuple[type, type]:
    """The wrappers that show an environment's observations in RLlib's convention:
    of one environment, and of a vector environment (batched)."""
    import gymnasium

    class RLlibObservationWrapper(gymnasium.ObservationWrapper):
        def __init__(self, env: Any, convert: RLlibObservation) -> None:
            super().__init__(env)
            self.convert = convert
            self.observation_space = convert.space

        def observation(self, observation: Any) -> Any:
            return self.convert(observation)

    class RLlibVectorObservationWrapper(gymnasium.vector.VectorObservationWrapper):
        def __init__(self, env: Any, convert: RLlibObservation) -> None:
            super().__init__(env)
            self.convert = convert
            self.single_observation_space = convert.space
            self.observation_space = gymnasium.vector.utils.batch_space(convert.space, env.num_envs)

        def observations(self, observations: Any) -> Any:
            return self.convert(observations)

    for cls in (RLlibObservationWrapper, RLlibVectorObservationWrapper):
        cls.__module__ = __name__
    return RLlibObservationWrapper, RLlibVectorObservationWrapper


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


# ------------------------------------------------------------ PPO, masked


def _shared_policy(agent_id: Any, episode: Any = None, **kwargs: Any) -> str:
    return SHARED_POLICY


def _seat_policy(agent_id: Any, episode: Any = None, **kwargs: Any) -> str:
    return str(agent_id)


SHARED_POLICY = "shared"
POLICY_MAPPINGS = ("shared", "per_seat")


def ppo_config(
    board_size: int = 7,
    num_players: int = 2,
    *,
    multi_agent: bool = False,
    policies: str = "shared",
    env_config: Mapping[str, Any] | None = None,
    model_config: Mapping[str, Any] | None = None,
) -> Any:
    """An RLlib ``PPOConfig`` that trains :class:`CornexMaskedRLModule` on our environment.

    Single-agent (the default): ``"Cornex-v0"``, the learner in seat 0 against
    the environment's opponents (uniformly random unless ``env_config`` names
    others).  ``multi_agent=True``: ``"CornexMultiAgent-v0"``, every seat an
    agent ``"player_<i>"``; ``policies="shared"`` maps every seat to one policy,
    ``"shared"`` (self-play), and ``policies="per_seat"`` gives each seat a
    policy of its own, named as its agent.  The environment is registered here;
    ``env_config`` adds options of the environment, ``model_config`` options of
    the module (:class:`CornexMaskedRLModule`).  Everything else is RLlib's
    default, to be changed on the config returned::

        algo = ppo_config(board_size=7, num_players=2).env_runners(num_env_runners=4).build_algo()
        algo.train()
    """
    try:
        ppo = importlib.import_module("ray.rllib.algorithms.ppo")
        rl_module = importlib.import_module("ray.rllib.core.rl_module")
    except ImportError as exc:
        raise ImportError(f"ppo_config needs RLlib and PyTorch: pip install 'cornex_gym[rllib]' ({exc})") from None
    if policies not in POLICY_MAPPINGS:
        raise ValueError(f"policies must be one of {list(POLICY_MAPPINGS)}, got {policies!r}")
    config = {"board_size": board_size, "num_players": num_players, **dict(env_config or {})}
    if config.get(RLLIB_KEYS, True) is not True:
        raise ValueError("ppo_config trains a module that reads RLlib's masking convention: rllib_keys must stay True")
    env = make_multi_agent_env(config) if multi_agent else make_env(config)
    try:
        convert = env.convert
        agents = list(env.possible_agents) if multi_agent else []
    finally:
        env.close()
    module = {**dict(model_config or {}), "grid": convert.grid}
    spec = rl_module.RLModuleSpec(module_class=_module_class(), model_config=module)
    algo_config = ppo.PPOConfig()
    if not multi_agent:
        return algo_config.environment(register_envs(), env_config=config).rl_module(rl_module_spec=spec)
    if policies == "shared":
        names, mapping = [SHARED_POLICY], _shared_policy
    else:
        names, mapping = agents, _seat_policy
    return (
        algo_config.environment(register_multi_agent_env(), env_config=config)
        .multi_agent(policies=set(names), policy_mapping_fn=mapping)
        .rl_module(rl_module_spec=rl_module.MultiRLModuleSpec(rl_module_specs=dict.fromkeys(names, spec)))
    )


@functools.cache
def _module_class() -> type:
    """The masking module, made on first use (it needs PyTorch and RLlib)."""
    torch = importlib.import_module("torch")
    nn = torch.nn
    columns = importlib.import_module("ray.rllib.core.columns").Columns
    torch_rl_module = importlib.import_module("ray.rllib.core.rl_module.torch").TorchRLModule
    value_function_api = importlib.import_module("ray.rllib.core.rl_module.apis").ValueFunctionAPI

    class CornexMaskedRLModule(torch_rl_module, value_function_api):  # type: ignore[misc, valid-type]
        """A convolutional policy and value network that never picks a masked action.

        Reads RLlib's masking convention (:class:`RLlibObservation`): the flat
        planes are given back their ``(S, S, C)`` grid, from ``model_config["grid"]``
        (which :func:`ppo_config` fills in), and pass through ``conv_filters``
        3 × 3 convolutions (padded, so that every cell keeps its place; default
        ``[32, 32]``) and one hidden layer of ``hidden`` units (default 256),
        shared by the policy's logits and the value.  The logits of the actions
        that the mask forbids are the lowest float, so that sampling, the
        greedy action and the log-probabilities of PPO's loss all see the legal
        actions alone (with no legal action, as in the final observation of a
        seat, every action is equally likely and none is taken).
        """

        def setup(self) -> None:
            space = self.observation_space
            keys = set(getattr(space, "spaces", ()))
            if keys != {"observations", "action_mask"}:
                raise ValueError(f"CornexMaskedRLModule reads a Dict of 'observations' and 'action_mask' "
                                 f"(rllib_keys=True), got the observation space {space}")
            config = dict(self.model_config or {})
            if "grid" not in config:
                raise ValueError("CornexMaskedRLModule needs model_config['grid'], the (size, size, channels) "
                                 "of the planes (ppo_config fills it in)")
            size, width, channels = self.grid = tuple(int(n) for n in config["grid"])
            flat = int(np.prod(space["observations"].shape))
            if size * width * channels != flat:
                raise ValueError(f"model_config['grid'] {self.grid} does not hold the {flat} values of an observation")
            num_actions = int(self.action_space.n)
            if space["action_mask"].shape != (num_actions,):
                raise ValueError(f"the action mask has shape {space['action_mask'].shape}, not ({num_actions},)")
            layers: list[Any] = []
            depth = channels
            for filters in config.get("conv_filters", [32, 32]):
                layers += [nn.Conv2d(depth, int(filters), 3, padding=1), nn.ReLU()]
                depth = int(filters)
            hidden = int(config.get("hidden", 256))
            layers += [nn.Flatten(), nn.Linear(depth * size * width, hidden), nn.ReLU()]
            self._trunk = nn.Sequential(*layers)
            self._logits = nn.Linear(hidden, num_actions)
            self._value = nn.Linear(hidden, 1)
            # A policy that starts near uniform over the legal actions.
            nn.init.normal_(self._logits.weight, std=0.01)
            nn.init.zeros_(self._logits.bias)

        def _embed(self, observations: Any) -> Any:
            planes = observations["observations"].reshape(-1, *self.grid)
            return self._trunk(planes.permute(0, 3, 1, 2))

        def _masked_logits(self, embeddings: Any, mask: Any) -> Any:
            logits = self._logits(embeddings)
            legal = mask > 0
            masked = logits.masked_fill(~legal, torch.finfo(logits.dtype).min)
            # Where nothing is legal, logits all at the lowest float would normalise to a
            # log-probability of 0 for every action (their log-sum-exp rounds to the same
            # float): such rows are uniform instead.
            return torch.where(legal.any(dim=-1, keepdim=True), masked, torch.zeros_like(logits))

        def _forward(self, batch: dict[str, Any], **kwargs: Any) -> dict[str, Any]:
            observations = batch[columns.OBS]
            embeddings = self._embed(observations)
            return {columns.ACTION_DIST_INPUTS: self._masked_logits(embeddings, observations["action_mask"])}

        def _forward_train(self, batch: dict[str, Any], **kwargs: Any) -> dict[str, Any]:
            observations = batch[columns.OBS]
            embeddings = self._embed(observations)
            return {
                columns.ACTION_DIST_INPUTS: self._masked_logits(embeddings, observations["action_mask"]),
                columns.EMBEDDINGS: embeddings,
            }

        def compute_values(self, batch: dict[str, Any], embeddings: Any = None) -> Any:
            if embeddings is None:
                embeddings = self._embed(batch[columns.OBS])
            return self._value(embeddings).squeeze(-1)

    # Importable by name (the module's __getattr__), so that Ray pickles it by reference.
    CornexMaskedRLModule.__module__ = __name__
    CornexMaskedRLModule.__qualname__ = "CornexMaskedRLModule"
    return CornexMaskedRLModule


# ------------------------------------------------------------- multi-agent


def make_multi_agent_env(env_config: Mapping[str, Any]) -> Any:
    """The multi-agent environment of an RLlib ``env_config`` (the keyword
    arguments of :class:`cornex_gym.envs.CornexAECEnv`): a :class:`CornexMultiAgentEnv`."""
    from cornex_gym.envs.aec import CornexAECEnv

    if not isinstance(env_config, Mapping):
        raise TypeError(f"env_config must be a mapping, got {type(env_config).__name__}")
    config = dict(env_config)
    _check_keys(config, CornexAECEnv.__init__, MULTI_AGENT_ENV_NAME)
    rllib_keys = _rllib_keys(config)
    aec = CornexAECEnv(**config)
    space = aec.observation_spaces[aec.possible_agents[0]]
    return _multi_agent_class()(aec, _convention(aec, space, rllib_keys, MULTI_AGENT_ENV_NAME))


class _TurnBasedEnv:
    """The turn-based game as RLlib's multi-agent interface, over one ``CornexAECEnv``.

    Observations go to the agent to move only (RLlib asks actions of the
    agents it observed); the rewards of the others wait in the AEC
    environment until their turn or the end, which hands every agent its
    final observation, reward and info through the AEC environment's own
    final steps.
    """

    def __init__(self, aec: Any, convert: RLlibObservation | None = None) -> None:
        import gymnasium

        super().__init__()
        self.aec = aec
        self.convert = convert
        self.possible_agents = list(aec.possible_agents)
        self.agents = list(aec.agents)
        self.observation_spaces = dict(aec.observation_spaces) if convert is None else dict.fromkeys(
            self.possible_agents, convert.space)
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
        return {agent: self._observe(self.aec.observe(agent))}, {agent: dict(self.aec.infos[agent])}

    def _observe(self, observation: Any) -> Any:
        return observation if self.convert is None else self.convert(observation)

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
            observations[agent], rewards[agent], infos[agent] = self._observe(observation), float(reward), dict(info)
            terminateds[agent], truncateds[agent] = bool(terminated), bool(truncated)
            if not (terminated or truncated):
                break
            self.aec.step(None)
        self._over = not self.aec.agents
        # The agents handed their final step stay the env's agents until the next reset:
        # RLlib checks that every agent a step returns is one of them.
        self.agents = list(self.aec.agents) if not self._over else list(observations)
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
    if name == "CornexMaskedRLModule":
        return _module_class()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
