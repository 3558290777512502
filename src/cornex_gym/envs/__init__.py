"""Reinforcement-learning environments over the native engine.

- :class:`CornexEnv`: one learner against opponent policies (Gymnasium's
  interface), registered as ``"Cornex-v0"``: ``gymnasium.make("Cornex-v0")``
  works without importing this package first, and
  ``gymnasium.make_vec("Cornex-v0", num_envs=N, vectorization_mode="vector_entry_point")``
  gives the batched environment of :mod:`cornex_gym.envs.vector_env`.
- :mod:`cornex_gym.envs.sb3`: the batched environment as a stable-baselines3
  ``VecEnv`` (needs stable-baselines3).
- :class:`CornexAECEnv` (also :func:`env` / :func:`raw_env`): every seat is an
  agent, turns alternate (PettingZoo's AEC interface).  Only this one needs
  PettingZoo; it is imported on first use.

Both need the ``env`` extra: ``pip install 'cornex_gym[env]'``.
"""

from __future__ import annotations

from typing import Any

try:
    import gymnasium
except ModuleNotFoundError as exc:
    raise ModuleNotFoundError(
        f"cornex_gym.envs needs {exc.name!r}, which comes with the 'env' extra: pip install 'cornex_gym[env]'",
        name=exc.name,
    ) from exc

from cornex_gym.envs.gym_env import CornexEnv
from cornex_gym.envs.observation import ObservationEncoder, terminal_rewards

__all__ = ["CornexAECEnv", "CornexEnv", "ObservationEncoder", "env", "raw_env", "terminal_rewards"]

_AEC_NAMES = ("CornexAECEnv", "env", "raw_env")


def __getattr__(name: str) -> Any:
    # The multi-agent environment needs PettingZoo: imported when first asked for.
    if name in _AEC_NAMES:
        from cornex_gym.envs import aec

        return getattr(aec, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _register() -> None:
    from _cornex_gym_registration import register  # type: ignore[import-untyped]  # installed beside the package

    register(gymnasium)


_register()
