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

The tables that turn a move into its few plane changes are built from the
action numbering (:mod:`cornex_gym.actions`) once per configuration and kept
in small caches that drop the least recently used configuration.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np
from numpy.typing import NDArray

from cornex_gym.actions import CACHE_CAPACITY, PIECE, X, Y, BoundedCache, Layout, layout, layout_of
from cornex_gym.core import CornexGame
from cornex_gym.game_config import MAX_PLAYERS

__all__ = [
    "REWARD_MODES",
    "ActionTables",
    "ObservationEncoder",
    "PlaneTracker",
    "action_tables",
    "RewardMode",
    "check_game_options",
    "opening_corner",
    "terminal_rewards",
]

EDGE_OFFSETS = ((-1, 0), (1, 0), (0, -1), (0, 1))
DIAGONAL_OFFSETS = ((-1, -1), (1, -1), (-1, 1), (1, 1))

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
    last = board_size - 1
    if num_players == 2:
        corners = [(0, 0), (last, last)]
    elif num_players == 3:
        corners = [(0, 0), (0, last), (last, 0)]
    else:
        corners = [(0, 0), (0, last), (last, 0), (last, last)]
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
    """Builds the observation planes of any seat from the game as it stands.

    Args:
        game: A game of the configuration to encode (board size, players, corner
            rule, pieces); any game of that configuration can then be encoded.

    The planes are laid out as the module's table says: ``int8`` 0 or 1,
    shape ``(S, S, 2P + 2)``, indexed ``[y, x, channel]``, seats relative to
    the observer.  :meth:`encode` builds them from scratch (the environments
    keep them current with :class:`PlaneTracker` instead), :meth:`state`
    builds the whole board from no seat's view.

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
        self.num_channels = 2 * players + 2
        self.shape = (size, size, self.num_channels)
        self.state_shape = (size, size, 2 * players)
        piece_set = game.piece_set
        self.piece_index = {piece_set.get_piece(p).name: p for p in range(piece_set.num_pieces)}
        self.openings = [opening_corner(size, players, self.corner_rule, s) for s in range(players)]
        # Per observer, a table from cell value to the one-hot relative seat,
        # indexed [relative seat, value]; negative int8 values wrap to the top half.
        self.seat_tables = []
        for seat in range(players):
            table = np.zeros((players, 256), dtype=np.int8)
            for k in range(players):
                table[k, (seat + k) % players + 1] = 1
            self.seat_tables.append(table)
        self._pad = np.zeros((size + 2, size + 2), dtype=bool)

    def _held_plane(self, names: set[str]) -> NDArray[np.int8]:
        size = self.board_size
        flat = np.zeros(size * size, dtype=np.int8)
        for name in names:
            piece = self.piece_index.get(name, -1)
            if 0 <= piece < size * size:
                flat[piece] = 1
        return flat.reshape(size, size)

    def encode(self, game: CornexGame, seat: int) -> NDArray[np.int8]:
        """The planes of ``seat``, as laid out in the module's table."""
        players = self.num_players
        grid = np.asarray(game.board.grid)
        # Built channel-first, where every plane is contiguous, and transposed at the end.
        planes = np.empty((self.num_channels, self.board_size, self.board_size), dtype=np.int8)
        planes[:players] = np.take(self.seat_tables[seat], grid, axis=1)

        # Cells sharing an edge with an own cell, and cells touching one at a corner.
        pad = self._pad
        pad[1:-1, 1:-1] = planes[0]
        blocked = pad[:-2, 1:-1] | pad[2:, 1:-1]
        blocked |= pad[1:-1, :-2]
        blocked |= pad[1:-1, 2:]
        blocked |= grid != 0
        open_cells = ~blocked
        planes[players + 1] = open_cells

        player = game.players[seat]
        if player.has_started:
            corners = pad[:-2, :-2] | pad[:-2, 2:]
            corners |= pad[2:, :-2]
            corners |= pad[2:, 2:]
            planes[players] = corners
        else:
            opening = self.openings[seat]
            if opening is None:
                planes[players] = 1
            else:
                planes[players] = 0
                x, y = opening
                if 0 <= x < self.board_size and 0 <= y < self.board_size:
                    planes[players, y, x] = 1

        all_players = game.players
        for k in range(players):
            held = all_players[(seat + k) % players].available_pieces
            planes[players + 2 + k] = self._held_plane(held)
        return np.ascontiguousarray(planes.transpose(1, 2, 0))

    def state(self, game: CornexGame) -> NDArray[np.int8]:
        """The whole board from no seat's view, shape ``(S, S, 2 * P)``, ``[y, x, channel]``.

        Channel ``k`` holds the cells of player ``k`` and channel ``P + k`` the
        pieces player ``k`` still holds (the cell of row-major index
        ``piece_id``, as in the observation planes).
        """
        players = self.num_players
        grid = np.asarray(game.board.grid)
        planes = np.empty((2 * players, self.board_size, self.board_size), dtype=np.int8)
        planes[:players] = np.take(self.seat_tables[0], grid, axis=1)
        for k, player in enumerate(game.players):
            planes[players + k] = self._held_plane(player.available_pieces)
        return np.ascontiguousarray(planes.transpose(1, 2, 0))


@dataclass(frozen=True)
class ActionTables:
    """Cells around every action of a game configuration, as flat cell indices.

    Rows are action ids; short rows are padded with the index ``size * size``,
    a spare cell that no observation shows.

    Attributes:
        cells: The cells each action covers.
        edges: The on-board cells sharing an edge with them.
        corners: The on-board cells touching them at a corner, covered ones included.
        pieces: Each action's piece id.
    """

    cells: NDArray[np.int32]      # the cells the action covers
    edges: NDArray[np.int32]      # on-board cells sharing an edge with them
    corners: NDArray[np.int32]    # on-board cells touching them at a corner, covered ones included
    pieces: NDArray[np.int32]     # the action's piece id


_TABLES: BoundedCache[tuple[Any, ...], ActionTables] = BoundedCache(CACHE_CAPACITY)


def _near(
    block: NDArray[np.intp], offsets: Sequence[tuple[int, int]], size: int, covered: bool = False
) -> NDArray[np.intp]:
    """Per placement, the distinct on-board neighbours at ``offsets``, those it covers only if ``covered``.

    ``block`` holds (x, y) cells, shape (placements, squares, 2); the result holds
    flat indices, one row per placement, padded with the spare index.
    """
    spare = size * size
    near = block[:, :, None, :] + np.array(offsets, dtype=np.intp)[None, None, :, :]
    near = near.reshape(len(block), block.shape[1] * len(offsets), 2)
    x, y = near[..., 0], near[..., 1]
    flat = np.where((x >= 0) & (x < size) & (y >= 0) & (y < size), y * size + x, spare)
    if not covered:
        own = block[..., 1] * size + block[..., 0]
        flat[(flat[:, :, None] == own[:, None, :]).any(axis=2)] = spare
    flat.sort(axis=1)
    flat[:, 1:][flat[:, 1:] == flat[:, :-1]] = spare
    flat.sort(axis=1)
    return flat


def _stack(rows: list[NDArray[np.intp]], spare: int) -> NDArray[np.intp]:
    """Rows of several widths as one table, trimmed to the widest real row."""
    width = max([int((row != spare).sum(axis=1).max()) for row in rows if len(row)] + [1])
    table = np.full((sum(len(row) for row in rows), width), spare, dtype=np.intp)
    start = 0
    for row in rows:
        used = min(width, row.shape[1])
        table[start : start + len(row), :used] = row[:, :used]
        start += len(row)
    return table


def _build_tables(lay: Layout) -> ActionTables:
    size = lay.board_size
    spare = size * size
    cells, edges, corners = [], [], []
    for start, count, offsets in zip(lay.starts.tolist(), lay.counts.tolist(), lay.squares):
        if not count:
            continue
        origins = lay.table[start : start + count, X : Y + 1].astype(np.intp)
        block = origins[:, None, :] + offsets[None, :, :]
        cells.append(block[..., 1] * size + block[..., 0])
        edges.append(_near(block, EDGE_OFFSETS, size))
        corners.append(_near(block, DIAGONAL_OFFSETS, size, covered=True))
    tables = ActionTables(
        cells=_stack(cells, spare).astype(np.int32),
        edges=_stack(edges, spare).astype(np.int32),
        corners=_stack(corners, spare).astype(np.int32),
        pieces=np.ascontiguousarray(lay.table[:, PIECE]),
    )
    for array in (tables.cells, tables.edges, tables.corners, tables.pieces):
        array.flags.writeable = False
    return tables


def _tables_of(lay: Layout) -> ActionTables:
    return _TABLES.get(lay.key, lambda: _build_tables(lay))


def action_tables(game: CornexGame) -> ActionTables:
    """The tables of ``game``'s action space, shared by every game of the same configuration.

    They follow the numbering of :func:`cornex_gym.actions.action_table`.
    """
    return _tables_of(layout(game))


@dataclass(frozen=True)
class _MoveIndex:
    """Per action, every plane entry a move changes, as offsets into the flat planes.

    Row ``a`` lists, for ``K`` observers: the occupancy entries of the covered
    cells (set to 1) and their open entries (0); for the mover: the open
    entries along the piece's edges (0) and the corner entries of the cells
    diagonal to its squares (1); for every observer the piece's held-pieces
    entry (0).  Adding the mover's row of offsets
    (:attr:`PlaneTracker._mover`) selects the mover's channels and planes.
    """

    changes: NDArray[np.int32]  # (actions, entries)
    values: NDArray[np.int8]    # (entries,)


_INDEXES: BoundedCache[tuple[Any, ...], _MoveIndex] = BoundedCache(CACHE_CAPACITY)
# Widths of the parts of a row, in order, and the value each part writes.
_PARTS = ("occupancy", "open", "edges", "corners", "held")


def _part_widths(tables: ActionTables, observers: int) -> dict[str, int]:
    squares, edges, corners = tables.cells.shape[1], tables.edges.shape[1], tables.corners.shape[1]
    return {
        "occupancy": observers * squares,
        "open": observers * squares,
        "edges": edges,
        "corners": corners,
        "held": observers,
    }


def _move_index(key: tuple[Any, ...], tables: ActionTables, players: int, observers: int) -> _MoveIndex:
    return _INDEXES.get((key, players, observers), lambda: _build_move_index(key[0], tables, players, observers))


def _build_move_index(size: int, tables: ActionTables, players: int, observers: int) -> _MoveIndex:
    cells = size * size
    channels = 2 * players + 2
    block = (cells + 1) * channels
    bases = np.arange(observers, dtype=np.int64) * block
    count = len(tables.pieces)
    covered = tables.cells.astype(np.int64) * channels                       # (A, squares): channel 0
    everyone = covered[:, None, :] + bases[None, :, None]                     # (A, K, squares)
    pieces = np.where(tables.pieces < cells, tables.pieces, cells).astype(np.int64)  # spare cell when unseen
    parts = {
        "occupancy": everyone,
        "open": everyone + players + 1,
        "edges": tables.edges.astype(np.int64) * channels + players + 1,
        "corners": tables.corners.astype(np.int64) * channels + players,
        "held": pieces[:, None] * channels + players + 2 + bases[None, :],
    }
    changes = np.concatenate([parts[name].reshape(count, -1) for name in _PARTS], axis=1)
    widths = _part_widths(tables, observers)
    values = np.concatenate(
        [np.full(widths[name], 1 if name in ("occupancy", "corners") else 0, dtype=np.int8) for name in _PARTS]
    )
    index = _MoveIndex(changes=changes.astype(np.int32), values=values)
    for array in (index.changes, index.values):
        array.flags.writeable = False
    return index


class PlaneTracker:
    """Keeps the observation planes of some seats current, move by move.

    Building the planes from the board costs about as much as the engine's own
    step, so the environments build them with :class:`ObservationEncoder` once
    per episode and then apply each move's few changes here, in one array
    write.  The planes are right as long as every move is reported through
    :meth:`apply`; :meth:`restart` rebuilds them from the game.
    """

    def __init__(self, game: CornexGame, observers: Sequence[int]) -> None:
        """Track the planes of ``observers`` (seats) in games laid out like ``game``.

        ``game`` must be as constructed or reset: its planes are those that
        :meth:`reset` goes back to.
        """
        self.encoder = ObservationEncoder(game)
        self.observers = list(observers)
        lay = layout(game)
        self._table_key = lay.key
        players, channels = game.num_players, self.encoder.num_channels
        cells = game.board_size * game.board_size
        count = len(self.observers)
        tables = _tables_of(lay)
        self._index = _move_index(self._table_key, tables, players, count)
        self._cells, self._channels, self._players = cells, channels, players
        # One observer's planes, row-major (y, x, channel), plus a spare cell for
        # padding; one more block takes the writes meant for the own planes of
        # movers nobody observes.
        self._block = block = (cells + 1) * channels
        self._row = {seat: i for i, seat in enumerate(self.observers)}
        self._planes = np.zeros((count + 1) * block, dtype=np.int8)
        widths = _part_widths(tables, count)
        squares = tables.cells.shape[1]
        self._mover = []
        for mover in range(players):
            relative = np.array([(mover - seat) % players for seat in self.observers], dtype=np.int32)
            own = np.int32(self._row.get(mover, count) * block)   # its planes, or the spare block
            offsets = {
                "occupancy": np.repeat(relative, squares),   # its occupancy channel
                "open": np.zeros(widths["open"], dtype=np.int32),
                "edges": np.full(widths["edges"], own, dtype=np.int32),
                "corners": np.full(widths["corners"], own, dtype=np.int32),
                "held": relative,                             # its held-pieces channel
            }
            self._mover.append(np.concatenate([offsets[name] for name in _PARTS]))
        self._corner_plane = np.arange(cells, dtype=np.intp) * channels + players
        self._started = [False] * players   # by seat: whether an observer has placed a piece
        self._views()
        # The planes of a game just reset, which every episode starts from.
        self.restart(game)
        self._fresh = self._planes.copy()

    def _views(self) -> None:
        # Each observer's block, flat and as (y, x, channel) planes; rebuilt after loading.
        size, block = self._cells * self._channels, self._block
        blocks = {seat: self._planes[i * block : (i + 1) * block] for i, seat in enumerate(self.observers)}
        self._own = [blocks.get(seat) for seat in range(self._players)]
        self._shown = {
            seat: self._planes[i * block : i * block + size].reshape(self.encoder.shape)
            for i, seat in enumerate(self.observers)
        }

    def reset(self) -> None:
        """Set every observer's planes to those of a game just reset."""
        self._planes[:] = self._fresh
        self._started = [False] * self._players

    def restart(self, game: CornexGame) -> None:
        """Rebuild every observer's planes from the game."""
        block, size = self._block, self._cells * self._channels
        for i, seat in enumerate(self.observers):
            self._planes[i * block : i * block + size] = self.encoder.encode(game, seat).reshape(-1)
            self._started[seat] = bool(game.players[seat].has_started)

    def apply(self, mover: int, action: int) -> None:
        """Account for ``mover`` having played ``action``."""
        own = self._own[mover]
        if own is not None and not self._started[mover]:
            # The opening position gives way to the corners of the first piece.
            own.put(self._corner_plane, 0)
            self._started[mover] = True
        index = self._index
        self._planes.put(index.changes[action] + self._mover[mover], index.values)

    def observation(self, seat: int) -> NDArray[np.int8]:
        """A new array holding the planes of ``seat`` (an observer)."""
        return self._shown[seat].copy()

    def view(self, seat: int) -> NDArray[np.int8]:
        """The planes of ``seat`` (an observer) as they are kept: valid until the next move, read only."""
        shown = self._shown[seat].view()
        shown.flags.writeable = False
        return shown

    def __getstate__(self) -> dict[str, Any]:
        # The move index is shared between trackers and rebuilt, not stored.
        state = self.__dict__.copy()
        state["_index"] = None
        del state["_own"], state["_shown"]
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._views()
        # The configuration key holds everything the tables are built from.
        tables = _tables_of(layout_of(self._table_key))
        self._index = _move_index(self._table_key, tables, self._players, len(self.observers))
