"""What a learner sees: board planes, the action mask, and the end-of-game rewards.

Observation planes, shape ``(board_size, board_size, 2 * num_players + 2)``,
dtype ``int8``, values 0 or 1, indexed ``[y, x, channel]``.  Seats are listed
*relative to the observing player*: seat 0 is the observer, seat ``k`` is the
player ``k`` places after it in turn order (``(observer + k) % num_players``).

====================  ==========================================================
channel               content
====================  ==========================================================
``k`` (0 ... P-1)     cells covered by relative seat ``k`` (own cells first)
``P``                 corner cells: cells touching one of the observer's cells
                      at a corner, whoever holds them (where this plane and
                      the next are both 1, a new piece of the observer meets
                      the contact rule).  Before its first piece:
                      its opening position (its starting corner) when the
                      corner rule binds it (at most four players), else every
                      cell
``P + 1``             open cells: empty cells that share no edge with the
                      observer's cells (the only cells it can still cover)
``P + 2 + k``         pieces still held by relative seat ``k``: the cell of
                      row-major index ``piece_id`` (``x = piece_id % size``,
                      ``y = piece_id // size``) is 1 while the piece is held;
                      pieces beyond ``size * size`` are not shown
====================  ==========================================================

The action mask is the engine's boolean mask of the observer's legal actions,
seen as ``int8`` without a copy.  The environments' observation options
(:mod:`cornex_gym.envs.common`) change the planes' layout and type, and can
take the mask out of the observation or keep only canonical actions in it.

The planes are written by the engine (the same planes as
:class:`cornex_gym.vector.VectorGame` and the search ``State`` give): the
environments write a game's first planes once and then have the engine apply
each move's few changes to them.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Literal

import numpy as np
from numpy.typing import NDArray

from cornex_gym.core import CornexGame
from cornex_gym.game_config import MAX_PLAYERS
from cornex_gym.core.cornex_native import _start_planes, _update_planes, _write_planes, plane_channels, starting_corners

__all__ = [
    "REWARD_MODES",
    "ObservationEncoder",
    "SeatPlanes",
    "RewardMode",
    "check_game_options",
    "opening_corner",
    "terminal_rewards",
]

RewardMode = Literal["win_loss", "score_diff"]
REWARD_MODES: tuple[str, ...] = ("win_loss", "score_diff")


def check_game_options(board_size: int, num_players: int, reward_mode: str) -> None:
    """Reject settings no environment can be built from, with a clear message."""
    if isinstance(board_size, bool) or not isinstance(board_size, (int, np.integer)) or board_size < 1:
        raise ValueError(f"board_size must be a positive integer, got {board_size!r}")
    if isinstance(num_players, bool) or not isinstance(num_players, (int, np.integer)):
        raise ValueError(f"num_players must be an integer, got {num_players!r}")
    if not 1 <= num_players <= MAX_PLAYERS:
        raise ValueError(f"num_players must be between 1 and {MAX_PLAYERS}, got {num_players!r}")
    if reward_mode not in REWARD_MODES:
        raise ValueError(f"reward_mode must be one of {REWARD_MODES}, got {reward_mode!r}")


def opening_corner(board_size: int, num_players: int, corner_rule: bool, seat: int) -> tuple[int, int] | None:
    """The position a player's first move must take, or None when the opening is free.

    Two players sit in opposite corners, three take the first three corners of
    the four-player order; with more players than corners nobody is bound.
    """
    corners = starting_corners(board_size, num_players)
    if not corner_rule or num_players > len(corners):
        return None
    return corners[seat]


def terminal_rewards(scores: Sequence[int], mode: str = "win_loss") -> list[float]:
    """Rewards of a finished game, one per seat.

    ``"win_loss"``: +1 for every player with the top score, -1 for the others,
    0 for everybody when all scores are equal.  ``"score_diff"``: the player's
    score minus the best score among the other players (0 when there are none).
    """
    if mode == "score_diff":
        result = []
        for seat, score in enumerate(scores):
            others = [s for i, s in enumerate(scores) if i != seat]
            result.append(float(score - max(others, default=0)))
        return result
    if mode != "win_loss":
        raise ValueError(f"unknown reward mode {mode!r}")
    top = max(scores, default=0)
    if all(score == top for score in scores):
        return [0.0] * len(scores)
    return [1.0 if score == top else -1.0 for score in scores]


class ObservationEncoder:
    """The observation planes of any seat, written by the engine from the game as it stands.

    Args:
        game: A game of the configuration to encode (board size, players, corner
            rule, pieces); any game of that configuration can then be encoded.

    The planes are laid out as the module's table says: ``int8`` 0 or 1,
    shape ``(S, S, 2P + 2)``, indexed ``[y, x, channel]``, seats relative to
    the observer.  :meth:`encode` writes them from the game's position (the
    environments keep them current with :class:`SeatPlanes` instead),
    :meth:`state` gives the whole board from no seat's view.  The engine reads
    the game natively: :meth:`encode` raises ValueError for a game it cannot
    read so (a board or piece set of a Python subclass, a board beyond 64).

    Attributes:
        board_size: ``S``.
        num_players: ``P``.
        num_channels: ``2P + 2``.
        shape: ``(S, S, 2P + 2)``, the shape of :meth:`encode`.
        state_shape: ``(S, S, 2P)``, the shape of :meth:`state`.
        openings: Every seat's opening position ``(x, y)``, or None where the
            opening is free.
    """

    def __init__(self, game: CornexGame) -> None:
        self.board_size = size = game.board_size
        self.num_players = players = game.num_players
        self.corner_rule = bool(game.corner_rule)
        self.num_channels = channels = plane_channels(players)
        self.shape = (size, size, channels)
        # The state is every seat's cells (the first group of channels) and held pieces (the last).
        self._state_channels = [*range(players), *range(channels - players, channels)]
        self.state_shape = (size, size, len(self._state_channels))
        piece_set = game.piece_set
        # A name stands for the last piece of that name.
        self.piece_index = {piece_set.get_piece(p).name: p for p in range(piece_set.num_pieces)}
        self.openings = [opening_corner(size, players, self.corner_rule, s) for s in range(players)]

    def encode(self, game: CornexGame, seat: int) -> NDArray[np.int8]:
        """The planes of ``seat``, as laid out in the module's table."""
        out = np.empty((1, *self.shape), dtype=np.int8)
        _write_planes(game, (seat,), out)
        return out[0]

    def start_planes(self, seats: Sequence[int]) -> NDArray[np.int8]:
        """The planes of ``seats`` in a game of this configuration just reset, shape ``(len(seats), S, S, C)``."""
        out = np.empty((len(seats), *self.shape), dtype=np.int8)
        held = sorted(set(self.piece_index.values()))
        _start_planes(self.board_size, self.num_players, self.corner_rule, held, seats, out)
        return out

    def state(self, game: CornexGame) -> NDArray[np.int8]:
        """The whole board from no seat's view, shape ``(S, S, 2 * P)``, ``[y, x, channel]``.

        Channel ``k`` holds the cells of player ``k`` and channel ``P + k`` the
        pieces player ``k`` still holds (the cell of row-major index
        ``piece_id``, as in the observation planes).
        """
        # Seat 0's relative seats are the players in seat order.
        return np.ascontiguousarray(self.encode(game, 0)[..., self._state_channels])


class SeatPlanes:
    """The observation planes of some seats, kept current move by move.

    The planes of a game just reset are written once; every move reported
    through :meth:`apply` then has the engine change the few entries it
    changes.  The planes are right as long as every move is reported.
    """

    def __init__(self, game: CornexGame, seats: Sequence[int]) -> None:
        """The planes of ``seats`` in games laid out like ``game``, as those of a game just reset."""
        self.encoder = ObservationEncoder(game)
        self.seats = tuple(int(seat) for seat in seats)
        self._row = {seat: i for i, seat in enumerate(self.seats)}
        self._fresh = self.encoder.start_planes(self.seats)
        self._fresh.flags.writeable = False
        self._planes: NDArray[np.int8] = self._fresh.copy()

    def reset(self) -> None:
        """Set every seat's planes to those of a game just reset."""
        np.copyto(self._planes, self._fresh)

    def apply(self, game: CornexGame, mover: int, action: int) -> None:
        """Account for ``mover`` having played ``action`` in ``game``."""
        _update_planes(game, self._planes, self.seats, mover, action)

    def observation(self, seat: int) -> NDArray[np.int8]:
        """A new array holding the planes of ``seat``."""
        planes: NDArray[np.int8] = self._planes[self._row[seat]].copy()
        return planes

    def view(self, seat: int) -> NDArray[np.int8]:
        """The planes of ``seat`` as they are kept: valid until the next move, read only."""
        shown: NDArray[np.int8] = self._planes[self._row[seat]].view()
        shown.flags.writeable = False
        return shown
