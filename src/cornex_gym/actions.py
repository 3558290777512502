"""The action numbering of a game as arrays: what every action id places, and where.

The engine numbers its actions piece by piece (ascending piece id), then
orientation by orientation (in the order ``piece_set.get_orientations(p)``
lists them), then by placement: for an orientation whose largest offsets are
``(mx, my)``, ``x`` runs from 0 to ``N - mx - 1`` in the outer loop and ``y``
from 0 to ``N - my - 1`` in the inner one, ``N`` being the board size.

- :func:`action_table` gives that numbering as one read-only ``int32`` array of
  shape ``(num_actions, 4)``: the ``(piece, orientation, x, y)`` of every id,
  the same values as ``game.get_move(a)`` without building any ``Move``.
- :func:`canonical_ids` maps every id to the lowest id that places the same
  piece on the same cells (symmetric pieces repeat their orientations, so about
  a fifth of the ids of the standard set duplicate another one).

The table is the engine's own numbering (``cornex_native.action_table``);
the canonical ids are computed from it with NumPy. Both are shared by every
game of the same configuration through a small cache (least recently used
configurations are dropped first).
"""

from __future__ import annotations

from collections import OrderedDict
from collections.abc import Callable, Hashable
from dataclasses import dataclass
from typing import Generic, TypeVar

import numpy as np
from numpy.typing import NDArray

from cornex_gym.core import CornexGame
from cornex_gym.core.cornex_native import action_table as _native_table

__all__ = [
    "PIECE",
    "ORIENTATION",
    "X",
    "Y",
    "BoundedCache",
    "Layout",
    "action_table",
    "canonical_ids",
    "configuration_key",
    "layout",
    "layout_of",
]

# Columns of the action table.
PIECE, ORIENTATION, X, Y = range(4)

Key = TypeVar("Key", bound=Hashable)
Value = TypeVar("Value")


class BoundedCache(Generic[Key, Value]):
    """A dictionary that keeps at most ``capacity`` entries, dropping the least recently used.

    The tables of a configuration are large (megabytes for big boards) and a
    curriculum over board sizes would otherwise keep every one of them alive.
    """

    def __init__(self, capacity: int) -> None:
        if capacity < 1:
            raise ValueError("capacity must be at least 1")
        self.capacity = capacity
        self._entries: OrderedDict[Key, Value] = OrderedDict()

    def get(self, key: Key, build: Callable[[], Value]) -> Value:
        """The entry of ``key``, built by ``build()`` (and kept) when missing."""
        entries = self._entries
        try:
            value = entries[key]
        except KeyError:
            value = build()
            entries[key] = value
            while len(entries) > self.capacity:
                entries.popitem(last=False)
            return value
        entries.move_to_end(key)
        return value

    def __len__(self) -> int:
        return len(self._entries)

    def __contains__(self, key: object) -> bool:
        return key in self._entries


# Configurations kept at once: a learner uses one or two, a curriculum a few.
CACHE_CAPACITY = 8

Shapes = tuple[tuple[tuple[tuple[int, int], ...], ...], ...]


@dataclass(frozen=True)
class Layout:
    """The action space of one configuration: board size and every orientation's squares.

    ``starts[i]`` and ``counts[i]`` are the first id and the number of ids of
    the ``i``-th (piece, orientation) pair in numbering order, whose piece and
    orientation index are ``pairs[i]`` and whose squares are ``squares[i]``.

    Attributes:
        board_size: Side of the board.
        shapes: Per piece, the squares of each of its orientations (the
            configuration's key with ``board_size``).
        table: ``int32`` ``(num_actions, 4)``, the ``(piece, orientation, x, y)``
            of every action id (:func:`action_table`).
        pairs: ``(piece, orientation)`` of every orientation, in numbering order.
        squares: The squares of every orientation, ``intp`` ``(n, 2)`` as ``(x, y)``.
        starts: The first action id of every orientation.
        counts: The number of action ids of every orientation.
    """

    board_size: int
    shapes: Shapes
    table: NDArray[np.int32]
    pairs: tuple[tuple[int, int], ...]
    squares: tuple[NDArray[np.intp], ...]
    starts: NDArray[np.intp]
    counts: NDArray[np.intp]

    @property
    def key(self) -> tuple[int, Shapes]:
        return (self.board_size, self.shapes)

    @property
    def num_actions(self) -> int:
        return len(self.table)


def configuration_key(game: CornexGame) -> tuple[int, Shapes]:
    """What the numbering of ``game`` depends on: its board size and its orientations' squares."""
    piece_set = game.piece_set
    shapes = tuple(
        tuple(tuple((int(x), int(y)) for x, y in orientation.squares) for orientation in piece_set.get_orientations(p))
        for p in range(piece_set.num_pieces)
    )
    return (int(game.board_size), shapes)


def _build_layout(size: int, shapes: Shapes) -> Layout:
    table = _native_table(size, shapes)
    pairs = tuple((piece, orientation) for piece, orientations in enumerate(shapes) for orientation in range(len(orientations)))
    squares = tuple(np.array(cells, dtype=np.intp).reshape(-1, 2) for orientations in shapes for cells in orientations)
    # Each orientation's ids are one run of rows with its (piece, orientation), and the runs are in pair order.
    if pairs:
        pair_array = np.array(pairs, dtype=np.int64)
        width = int(pair_array[:, 1].max()) + 1
        runs = table[:, PIECE].astype(np.int64) * width + table[:, ORIENTATION]
        wanted = pair_array[:, 0] * width + pair_array[:, 1]
        starts = np.searchsorted(runs, wanted, side="left").astype(np.intp)
        counts = np.searchsorted(runs, wanted, side="right").astype(np.intp) - starts
    else:
        starts = np.empty(0, np.intp)
        counts = np.empty(0, np.intp)
    table.flags.writeable = False
    return Layout(size, shapes, table, pairs, squares, starts, counts)


_LAYOUTS: BoundedCache[tuple[int, Shapes], Layout] = BoundedCache(CACHE_CAPACITY)


def layout_of(key: tuple[int, Shapes]) -> Layout:
    """The action space of a configuration given by its key (see :func:`configuration_key`)."""
    size, shapes = key
    return _LAYOUTS.get((size, shapes), lambda: _build_layout(size, shapes))


def layout(game: CornexGame) -> Layout:
    """The action space of ``game``'s configuration (shared by every game of that configuration)."""
    result = layout_of(configuration_key(game))
    if result.num_actions != game.num_actions:
        raise RuntimeError(
            f"the game holds {game.num_actions} actions where its piece set and board size number"
            f" {result.num_actions}: its action space was changed after construction"
        )
    return result


def action_table(game: CornexGame) -> NDArray[np.int32]:
    """Read-only ``int32`` array ``(num_actions, 4)``: the ``(piece, orientation, x, y)`` of every action id.

    Row ``a`` holds the fields of ``game.get_move(a)``.  Raises RuntimeError
    when the game's action space no longer matches its piece set and board size.
    Each call reads the piece set's orientations to find the configuration
    (about 0.3 ms for the standard set): keep the array rather than asking
    again for every move.
    """
    return layout(game).table


def _cells(lay: Layout) -> NDArray[np.intp]:
    """Per action, the flat indices of its covered cells, ascending, padded with -1."""
    size = lay.board_size
    width = max([len(s) for s in lay.squares] + [1])
    cells = np.full((lay.num_actions, width), -1, dtype=np.intp)
    for start, count, offsets in zip(lay.starts.tolist(), lay.counts.tolist(), lay.squares):
        if not count:
            continue
        origins = lay.table[start : start + count, X : Y + 1].astype(np.intp)
        block = origins[:, None, :] + offsets[None, :, :]
        flat = np.sort(block[..., 1] * size + block[..., 0], axis=1)
        cells[start : start + count, : len(offsets)] = flat
    return cells


def _canonical(lay: Layout) -> NDArray[np.int32]:
    keys = np.concatenate([lay.table[:, PIECE : PIECE + 1].astype(np.intp), _cells(lay)], axis=1)
    canonical = np.empty(lay.num_actions, dtype=np.int32)
    if lay.num_actions:
        # np.unique reports the first (so the lowest) id of every distinct row.
        _, first, inverse = np.unique(keys, axis=0, return_index=True, return_inverse=True)
        canonical[:] = first[inverse.reshape(-1)]
    canonical.flags.writeable = False
    return canonical


_CANONICAL: BoundedCache[tuple[int, Shapes], NDArray[np.int32]] = BoundedCache(CACHE_CAPACITY)


def canonical_ids(game: CornexGame) -> NDArray[np.int32]:
    """Read-only ``int32`` array ``(num_actions,)``: the lowest id with the same piece and cells as each id.

    ``canonical_ids(game)[a] == a`` exactly for the ids that no lower id repeats.
    """
    lay = layout(game)
    return _CANONICAL.get(lay.key, lambda: _canonical(lay))


def cache_sizes() -> dict[str, int]:
    """How many configurations each cache of this module holds (for tests and diagnostics)."""
    return {"layouts": len(_LAYOUTS), "canonical": len(_CANONICAL)}

