"""stable-baselines3's ``VecEnv`` on :class:`~cornex_gym.envs.vector_env.CornexVectorEnv`.

    from cornex_gym.envs.sb3 import CornexVecEnv
    venv = CornexVecEnv(num_envs=16, board_size=7, num_players=2, mask_in_observation=False)
    model = MaskablePPO("MlpPolicy", venv)          # sb3-contrib reads env_method("action_masks")

The adapter holds a ``CornexVectorEnv`` (every option of it is accepted) and
changes only what the two interfaces disagree on: stable-baselines3 resets a
finished game in the same step, so its returned observation is already the new
episode's and the final one is in ``infos[i]["terminal_observation"]``; infos
are a list of dicts; ``dones`` merges terminated and truncated.  At ``done``,
``infos[i]["learner_seat"]`` is the seat of the episode that ended (the one the
reward belongs to) and ``infos[i]["next_learner_seat"]`` the seat of the one
that began.  Needs ``stable-baselines3`` (``pip install sb3-contrib`` brings it).
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

try:
    from stable_baselines3.common.vec_env import VecEnv  # type: ignore[import-not-found]
except ModuleNotFoundError as exc:
    raise ModuleNotFoundError(
        f"cornex_gym.envs.sb3 needs {exc.name!r}: pip install stable-baselines3 (or sb3-contrib)", name=exc.name
    ) from exc

from cornex_gym.envs.vector_env import CornexVectorEnv

__all__ = ["CornexVecEnv"]


def _row(observation: Any, i: int) -> Any:
    if isinstance(observation, dict):
        return {key: value[i].copy() for key, value in observation.items()}
    return observation[i].copy()


class CornexVecEnv(VecEnv):  # type: ignore[misc]
    """``num_envs`` games of one configuration as a stable-baselines3 vectorised environment.

    Args:
        num_envs: Number of games, 1 or more.
        **kwargs: Every option of
            :class:`~cornex_gym.envs.vector_env.CornexVectorEnv` (board size,
            players, learner seat, opponents, reward mode, observation options,
            threads).

    Observation:
        What :class:`~cornex_gym.envs.vector_env.CornexVectorEnv` shows:
        planes ``(N, S, S, 2P + 2)`` (or channels first), with the masks in a
        dict unless ``mask_in_observation=False``, which image and MLP policies
        want (sb3-contrib's ``MaskablePPO`` reads :meth:`action_masks` through
        ``env_method("action_masks")``). A game that ends is reset in the same
        step: the returned observation is the new episode's first one, and the
        final one is in the info.

    Info keys (``infos`` is a list with one dict per game):
        - ``"learner_seat"``: the seat of the episode that this step played. At
          ``done`` it is the finished episode's seat, the one that earned the
          reward.
        - ``"next_learner_seat"`` (at ``done`` only): the seat of the episode
          that the same step began, which the returned observation shows; the
          next step's ``"learner_seat"``.
        - ``"illegal_action"``: True when the learner's action was illegal and
          ended the episode (reward -1).
        - ``"terminal_observation"`` (at ``done`` only): the finished episode's
          last observation.
        - ``"TimeLimit.truncated"`` (at ``done`` only): always False, since
          every game ends.

    ``reset_infos`` (after :meth:`reset`) holds ``{"learner_seat": seat}`` per
    game. The games share their settings: :meth:`get_attr` gives the same value
    for each, and :meth:`set_attr` is refused.

    Attributes:
        venv: The :class:`~cornex_gym.envs.vector_env.CornexVectorEnv` underneath.
    """

    def __init__(self, num_envs: int = 1, **kwargs: Any) -> None:
        self.venv = CornexVectorEnv(num_envs=num_envs, **kwargs)
        self.render_mode = None
        super().__init__(num_envs, self.venv.single_observation_space, self.venv.single_action_space)
        self._actions: NDArray[np.int64] = np.zeros(num_envs, dtype=np.int64)

    # ------------------------------------------------------------------ play

    def reset(self) -> Any:
        """New episodes in every game (seeded by :meth:`seed` when it was called); returns
        their first observations. ``reset_infos[i]["learner_seat"]`` is game ``i``'s seat."""
        seed = self._seeds[0]
        observation, infos = self.venv.reset(seed=seed)
        self._reset_seeds()
        self.reset_infos = [{"learner_seat": int(seat)} for seat in infos["learner_seat"]]
        return observation

    def step_async(self, actions: NDArray[Any]) -> None:
        self._actions = np.asarray(actions, dtype=np.int64).reshape(self.num_envs)

    def step_wait(self) -> tuple[Any, NDArray[np.float32], NDArray[np.bool_], list[dict[str, Any]]]:
        observation, rewards, terminated, truncated, infos = self.venv.step(self._actions)
        dones = terminated | truncated
        finals = {int(i): _row(observation, int(i)) for i in np.flatnonzero(dones)}
        # The seats of the episodes this step played (and, for the finished ones, ended):
        # the restart below gives the finished games the seats of their next episodes.
        seats = self.venv.seats.copy()
        if finals:
            observation, _ = self.venv.restart_finished()
        next_seats = self.venv.seats
        out: list[dict[str, Any]] = []
        for i in range(self.num_envs):
            info: dict[str, Any] = {"learner_seat": int(seats[i]), "illegal_action": bool(infos["illegal_action"][i])}
            if i in finals:
                info["terminal_observation"] = finals[i]
                info["TimeLimit.truncated"] = bool(truncated[i] and not terminated[i])
                info["next_learner_seat"] = int(next_seats[i])
            out.append(info)
        return observation, rewards, dones, out

    def action_masks(self) -> NDArray[np.bool_]:
        """The learners' legal actions, ``bool`` ``(num_envs, num_actions)``."""
        return self.venv.action_masks()

    def close(self) -> None:
        self.venv.close()

    # --------------------------------------------------- per-environment calls

    def _indices(self, indices: None | int | Iterable[int]) -> list[int]:
        return list(self._get_indices(indices))

    def get_attr(self, attr_name: str, indices: None | int | Iterable[int] = None) -> list[Any]:
        value = getattr(self.venv, attr_name)
        return [value for _ in self._indices(indices)]

    def set_attr(self, attr_name: str, value: Any, indices: None | int | Iterable[int] = None) -> None:
        raise AttributeError(f"the games of a CornexVecEnv share their settings; {attr_name!r} cannot be set per game")

    def env_method(self, method_name: str, *method_args: Any, indices: None | int | Iterable[int] = None,
                   **method_kwargs: Any) -> list[Any]:
        rows = self._indices(indices)
        if method_name == "action_masks":
            masks = self.venv.action_masks()
            return [masks[i] for i in rows]
        raise AttributeError(f"CornexVecEnv has no per-game method {method_name!r}")

    def env_is_wrapped(self, wrapper_class: type, indices: None | int | Iterable[int] = None) -> list[bool]:
        return [False for _ in self._indices(indices)]

    def get_images(self) -> Sequence[None]:
        return [None] * self.num_envs
