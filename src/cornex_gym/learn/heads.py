"""What a network reads and writes, as arrays: input planes, the policy head's index, values by seat.

- **Input planes**: the search leaves' observations ``[L, N, N, C]`` (``int8``,
  indexed ``[y, x, channel]``, seats relative to the player to move) become
  channels-first ``float32`` ``[L, C, N, N]``.
- **Policy head**: one logit per (piece orientation, anchor cell): ``K`` planes
  over the ``N x N`` board, ``K`` the number of orientations of the piece set
  (81 for the standard set). Action ``a`` placing orientation ``k`` with its
  offset ``(0, 0)`` at ``(x, y)`` reads logit ``k * N * N + y * N + x`` of the
  flattened head: :attr:`PolicyLayout.index` holds that index for every action
  id, so gathering the head with it gives logits in action order.
- **Values**: the head predicts one value per seat in the leaf's *relative*
  order (the mover first); :func:`to_absolute` rolls them to absolute seat
  order, which the search backs up, and :func:`to_relative` rolls targets back.
  Values are score margins in ``[-1, 1]``: a seat's score minus the best other
  score, divided by the top score (:func:`margin_values`), the scale the
  search's ``margin_values`` option gives finished games.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from cornex_gym.actions import ORIENTATION, PIECE, X, Y, action_table
from cornex_gym.core import CornexGame
from cornex_gym.search import State

__all__ = ["NetGame", "PolicyLayout", "margin_values", "planes", "policy_layout", "to_absolute", "to_relative"]


@dataclass(frozen=True)
class NetGame:
    """The game a network is made for, and a run trains one for: its board size, player count and
    rule (10 x 10, 4 players, the corner rule by default). The first fields of
    :class:`~cornex_gym.learn.net.NetConfig` and :class:`~cornex_gym.learn.play.SelfPlayConfig`."""

    board_size: int = 10
    num_players: int = 4
    corner_rule: bool = True

    def new_state(self) -> State:
        """A new game of this board size, player count and rule, as a search state."""
        return State(self.board_size, self.num_players, self.corner_rule)


@dataclass(frozen=True)
class PolicyLayout:
    """The policy head's shape and its index from action ids (see the module's documentation)."""

    board_size: int
    num_orientations: int
    index: NDArray[np.int64]

    @property
    def head_size(self) -> int:
        return self.num_orientations * self.board_size * self.board_size


def policy_layout(game: CornexGame) -> PolicyLayout:
    """The policy layout of ``game``'s configuration (board size and piece set)."""
    table = action_table(game).astype(np.int64)
    size = int(game.board_size)
    pairs, orientation = np.unique(table[:, [PIECE, ORIENTATION]], axis=0, return_inverse=True)
    orientation = orientation.reshape(-1)
    index = (orientation * size + table[:, Y]) * size + table[:, X]
    index.setflags(write=False)
    return PolicyLayout(size, len(pairs), index)


def planes(observations: NDArray[np.int8]) -> NDArray[np.float32]:
    """Observations ``[L, N, N, C]`` as the network's channels-first ``float32`` input ``[L, C, N, N]``."""
    return np.ascontiguousarray(observations.transpose(0, 3, 1, 2), dtype=np.float32)


def _roll(values: NDArray[np.floating], players: NDArray[np.integer], sign: int) -> NDArray[np.float32]:
    values = np.asarray(values, dtype=np.float32)
    count = values.shape[1]
    seats = (np.asarray(players, dtype=np.int64)[:, None] + np.arange(count)[None, :]) % count
    out = np.empty_like(values)
    rows = np.arange(len(values))[:, None]
    if sign > 0:
        out[rows, seats] = values
    else:
        out[:] = values[rows, seats]
    return out


def to_absolute(relative: NDArray[np.floating], players: NDArray[np.integer]) -> NDArray[np.float32]:
    """Values ``[L, P]`` listed from each row's player (``players[l]`` first) in absolute seat order."""
    return _roll(relative, players, 1)


def to_relative(absolute: NDArray[np.floating], players: NDArray[np.integer]) -> NDArray[np.float32]:
    """Values ``[L, P]`` in absolute seat order listed from each row's player (the inverse of :func:`to_absolute`)."""
    return _roll(absolute, players, -1)


def margin_values(scores: NDArray[np.integer]) -> NDArray[np.float32]:
    """Each seat's score minus the best other score, over the top score (0 when nobody scored)."""
    scores = np.asarray(scores, dtype=np.float64)
    count = scores.shape[-1]
    if count == 1:
        return np.where(scores > 0, 1.0, 0.0).astype(np.float32)
    order = np.sort(scores, axis=-1)
    top, second = order[..., -1:], order[..., -2:-1]
    best_other = np.where(scores == top, second, top)
    margins: NDArray[np.float32] = np.where(top > 0, (scores - best_other) / np.maximum(top, 1), 0.0).astype(np.float32)
    return margins
