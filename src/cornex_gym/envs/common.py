"""What both environments share: action parsing, observation options, rendering.

Observation options (keyword arguments of every environment):

- ``channels_first``: planes shaped ``(C, S, S)`` instead of ``(S, S, C)``;
- ``dtype``: ``"int8"`` (the default) or ``"uint8"``, the type image policies expect;
- ``mask_in_observation``: with ``False`` the observation is the planes array
  alone, and the mask comes from ``info["action_mask"]`` and ``action_masks()``;
- ``canonical_actions``: only the lowest id of every group of ids that place
  the same piece on the same cells is ever legal (see
  :func:`cornex_gym.actions.canonical_ids`), so that a policy does not split
  its probability over identical moves.
"""

from __future__ import annotations

import operator
import sys
from dataclasses import dataclass
from typing import Any

import numpy as np
from gymnasium import spaces
from numpy.typing import NDArray

from cornex_gym import render as _render
from cornex_gym.actions import canonical_ids
from cornex_gym.core import CornexGame
from cornex_gym.game_config import GameConfig, given

__all__ = ["RENDER_MODES", "ObservationOptions", "check_render_mode", "game_options", "new_game", "parse_action", "render_game"]

RENDER_MODES = ["human", "ansi", "rgb_array"]
DTYPES = {"int8": np.dtype(np.int8), "uint8": np.dtype(np.uint8)}


def parse_action(action: Any, num_actions: int) -> int | None:
    """The action id of an action as given, or None when it names no action."""
    if type(action) is int:
        return action if 0 <= action < num_actions else None
    if isinstance(action, (bool, np.bool_)):
        return None
    try:
        action_id = operator.index(action)
    except TypeError:
        return None
    return action_id if 0 <= action_id < num_actions else None


def game_options(config: GameConfig | None, board_size: Any, num_players: Any,
                 corner_rule: Any) -> tuple[Any, Any, dict[str, bool]]:
    """The board size, seats and rule flags (by name) an environment was given, apart or as one ``GameConfig``."""
    board_size, num_players, flags, pieces = given(config, board_size, num_players, corner_rule, None)
    if pieces is not None:
        raise ValueError("the environments play the standard pieces, not the config's own piece set")
    return board_size, num_players, {name: bool(value) for name, value in flags.items()}


def new_game(board_size: Any, num_players: Any, flags: dict[str, bool]) -> CornexGame:
    """A game of checked settings; ValueError where no piece fits on its board."""
    game = CornexGame(board_size=int(board_size), pieces=None, num_players=int(num_players), **flags)
    if game.num_actions == 0:
        raise ValueError(f"no piece fits on a board of size {board_size}")
    return game


def check_render_mode(render_mode: str | None) -> None:
    if render_mode is not None and render_mode not in RENDER_MODES:
        raise ValueError(f"render_mode must be one of {RENDER_MODES} or None, got {render_mode!r}")


def render_game(game: CornexGame, render_mode: str | None) -> str | NDArray[np.uint8] | None:
    """The picture of ``render_mode``; "human" prints the text board (with colours on a terminal)."""
    if render_mode == "ansi":
        return _render.render_text(game)
    if render_mode == "rgb_array":
        return _render.render_rgb(game)
    if render_mode == "human":
        sys.stdout.write(_render.render_text(game, color=None) + "\n\n")
        sys.stdout.flush()
    return None


def _flag(name: str, value: Any) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise ValueError(f"{name} must be True or False, got {value!r}")
    return bool(value)


@dataclass(frozen=True)
class ObservationOptions:
    """How planes and masks are shown; validated at construction.

    Args:
        channels_first: Planes shaped ``(C, S, S)`` instead of ``(S, S, C)``.
        dtype: ``"int8"`` (the default) or ``"uint8"`` (also given as a NumPy
            type or dtype), the planes' type.
        mask_in_observation: With True, an observation is
            ``{"observation": planes, "action_mask": mask}``; with False the
            planes alone.
        canonical_actions: Only the lowest id of every group of ids that place
            the same piece on the same cells is ever legal.

    Raises:
        ValueError: For a flag that is not a bool, or another dtype.
    """

    channels_first: bool = False
    dtype: str = "int8"
    mask_in_observation: bool = True
    canonical_actions: bool = False

    def __post_init__(self) -> None:
        for name in ("channels_first", "mask_in_observation", "canonical_actions"):
            object.__setattr__(self, name, _flag(name, getattr(self, name)))
        dtype = self.dtype
        if isinstance(dtype, (type, np.dtype)):
            dtype = np.dtype(dtype).name
        if dtype not in DTYPES:
            raise ValueError(f"dtype must be one of {sorted(DTYPES)}, got {self.dtype!r}")
        object.__setattr__(self, "dtype", dtype)

    @property
    def numpy_dtype(self) -> np.dtype[Any]:
        return DTYPES[self.dtype]

    def shape(self, planes_shape: tuple[int, int, int]) -> tuple[int, int, int]:
        """The shape shown for planes built as ``(S, S, C)``."""
        size, _, channels = planes_shape
        return (channels, size, size) if self.channels_first else planes_shape

    def planes_space(self, planes_shape: tuple[int, int, int]) -> spaces.Box:
        return spaces.Box(0, 1, self.shape(planes_shape), dtype=self.numpy_dtype)

    def observation_space(self, planes_shape: tuple[int, int, int], num_actions: int) -> spaces.Space[Any]:
        planes = self.planes_space(planes_shape)
        if not self.mask_in_observation:
            return planes
        return spaces.Dict({"observation": planes, "action_mask": spaces.Box(0, 1, (num_actions,), dtype=np.int8)})

    def planes(self, view: NDArray[np.int8]) -> NDArray[Any]:
        """A new array of planes in the shown layout and type, from a ``(..., S, S, C)`` int8 view."""
        # Always a copy: on a board of one cell the moved axes are already contiguous, and
        # ascontiguousarray would hand out the tracker's own memory.
        if self.channels_first:
            shown = np.moveaxis(view, -1, -3).copy(order="C")
        else:
            shown = view.copy()
        return shown.view(self.numpy_dtype) if self.dtype != "int8" else shown

    def observation(self, planes: NDArray[Any], mask: NDArray[np.bool_]) -> Any:
        if not self.mask_in_observation:
            return planes
        return {"observation": planes, "action_mask": mask.view(np.int8)}

    def legal_filter(self, game: CornexGame) -> NDArray[np.bool_] | None:
        """The ids that may be legal at all (the canonical ones), or None when every id may be."""
        if not self.canonical_actions:
            return None
        canonical = canonical_ids(game)
        keep: NDArray[np.bool_] = canonical == np.arange(len(canonical), dtype=canonical.dtype)
        keep.flags.writeable = False
        return keep
