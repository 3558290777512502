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
that many native games instead of one environment.  Needs Ray's registry
(``pip install 'ray[tune]'``, which RLlib installs).
"""

from __future__ import annotations

import functools
import inspect
from collections.abc import Mapping
from typing import Any

__all__ = ["ENV_NAME", "make_env", "register_envs"]

ENV_NAME = "Cornex-v0"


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


def _create(defaults: Mapping[str, Any], env_config: Mapping[str, Any]) -> Any:
    return make_env({**defaults, **env_config})


def register_envs(name: str = ENV_NAME, defaults: Mapping[str, Any] | None = None) -> str:
    """Register the environment with RLlib's registry under ``name``; return the name.

    ``defaults`` are options every ``env_config`` starts from (its own keys win).
    The creator is a plain function of the ``env_config`` dict, so Ray ships it
    to every env runner.
    """
    try:
        from ray.tune.registry import register_env
    except ImportError as exc:
        raise ImportError(f"registering with RLlib needs Ray's registry: pip install 'ray[tune]' ({exc})") from None
    base = dict(defaults or {})
    make_env(base).close()  # bad defaults fail here, not in every env runner
    register_env(name, functools.partial(_create, base))
    return name
