"""What the page needs to draw a game: pieces, their orientations and the action numbering.

The page finds the action id of a placement from the numbering sent here, and
decides nothing about legality: a placement is legal when its id is in the
list the server sent.  The turn and flip of an orientation are found by
comparing the engine's own orientations cell by cell, so they only ever lead
to orientations that the piece set holds.
"""

from __future__ import annotations

from typing import Any

from cornex_gym import actions, records
from cornex_gym.core import CornexGame

Cells = frozenset[tuple[int, int]]


def _normalised(cells: list[tuple[int, int]]) -> Cells:
    low_x = min(x for x, _ in cells)
    low_y = min(y for _, y in cells)
    return frozenset((x - low_x, y - low_y) for x, y in cells)


def piece_layout(game: CornexGame) -> dict[str, Any]:
    """Every piece and orientation of ``game``'s piece set, with its cells and where its action ids lie.

    An orientation's placement at ``(x, y)`` (the cell its offset (0, 0) lands on)
    has the id ``first_action + x * down + y`` for ``0 <= x < across`` and
    ``0 <= y < down``.  ``rotate`` is the orientation a quarter turn makes of it,
    ``mirror`` the one its mirror image is (perhaps of another piece), or null
    when the piece set holds no such orientation.
    """
    lay = actions.layout(game)
    size = int(game.board_size)
    piece_set = game.piece_set
    shapes: dict[tuple[int, int], Cells] = {}
    for (piece, orientation), offsets in zip(lay.pairs, lay.squares):
        shapes[(piece, orientation)] = frozenset((int(x), int(y)) for x, y in offsets.tolist())
    starts = {pair: (int(start), int(count)) for pair, start, count in
              zip(lay.pairs, lay.starts.tolist(), lay.counts.tolist())}

    # Every orientation of a shape, in the layout's order: a lookup, not a walk over every
    # orientation of the set for each one (a record's set may hold hundreds of pieces).
    by_shape: dict[Cells, list[tuple[int, int]]] = {}
    for pair, shape in shapes.items():
        by_shape.setdefault(shape, []).append(pair)

    def find(cells: Cells, piece: int, prefer: int) -> list[int] | None:
        found = by_shape.get(cells, [])
        own = [o for p, o in found if p == piece]
        if own:
            return [piece, prefer if prefer in own else own[0]]
        return list(found[0]) if found else None

    labels = records._piece_labels(game)
    pieces = []
    for piece in range(piece_set.num_pieces):
        orientations = []
        count_here = len(piece_set.get_orientations(piece))
        for orientation in range(count_here):
            cells = [(int(x), int(y)) for x, y in piece_set.get_orientations(piece)[orientation].squares]
            start, count = starts[(piece, orientation)]
            max_x = max(x for x, _ in cells)
            max_y = max(y for _, y in cells)
            across, down = max(size - max_x, 0), max(size - max_y, 0)
            turned = _normalised([(-y, x) for x, y in cells])
            mirrored = _normalised([(-x, y) for x, y in cells])
            following = (orientation + 1) % count_here
            orientations.append({
                "id": orientation,
                "cells": [list(cell) for cell in cells],
                "first_action": start,
                "count": count,
                "across": across if count else 0,
                "down": down if count else 0,
                "rotate": find(turned, piece, following) or [piece, following],
                "mirror": find(mirrored, piece, orientation),
            })
        pieces.append({"id": piece, "name": labels[piece], "size": len(piece_set.get_piece(piece).squares),
                       "orientations": orientations})
    return {"board_size": size, "num_actions": int(game.num_actions), "pieces": pieces}


def piece_ids_of_names(game: CornexGame) -> dict[str, int]:
    """Piece id by name (a player's remaining pieces are held by name)."""
    return {name: piece for piece, name in enumerate(game.piece_set.piece_names) if isinstance(name, str)}


def ranking(scores: list[int]) -> list[dict[str, int]]:
    """Seats from the best score down; equal scores share a rank."""
    order = sorted(range(len(scores)), key=lambda seat: (-scores[seat], seat))
    return [{"player": seat, "score": scores[seat], "rank": 1 + sum(s > scores[seat] for s in scores)}
            for seat in order]


# A replay builds the record's game: its action space, its pieces and their squares are
# bounded before anything is built (the standard set is 21 pieces of 89 squares), so that a
# record of a few hundred kilobytes cannot make the server build a game of gigabytes.
MAX_REPLAY_ACTIONS = 400_000
MAX_REPLAY_PIECES = 256
MAX_REPLAY_SQUARES = 4096
TOO_LARGE = "the record's configuration is too large to replay here"


def replay_of(record: records.GameRecord) -> dict[str, Any]:
    """Every ply of a record, checked against the engine, with what the viewer draws.

    ``ValueError`` for a record whose configuration is too large to serve or
    whose moves the engine refuses.
    """
    config = record.config
    pieces = config.get("pieces")
    orientations = 84 if pieces is None else 4 * len(pieces)
    if orientations * config["board_size"] ** 2 > MAX_REPLAY_ACTIONS:
        raise ValueError(TOO_LARGE)
    if pieces is not None and (len(pieces) > MAX_REPLAY_PIECES
                               or sum(len(piece["squares"]) for piece in pieces) > MAX_REPLAY_SQUARES):
        raise ValueError(TOO_LARGE)
    if config["num_players"] < 1:
        raise ValueError("the record's configuration has no players")
    plies: list[dict[str, Any]] = []
    game: CornexGame | None = None
    for game in record.positions():
        if not plies:
            layout = piece_layout(game)
            corners = [[int(x), int(y)] for x, y in game._starting_corners]
        plies.append({
            "scores": [int(p.score) for p in game.players],
            "current_player": int(game.current_player),
            "can_move": [bool(p.can_move) for p in game.players],
            "game_over": bool(game.game_over),
        })
    assert game is not None
    scores = [int(p.score) for p in game.players]
    if record.scores is not None and not game.game_over:
        raise ValueError("the record's moves do not end the game, but it has final scores")
    if record.scores is not None and scores != record.scores:
        raise ValueError(f"replayed scores {scores} differ from the recorded {record.scores}")
    texts = record.move_texts()
    moves = [{"action": int(a), "player": int(p), "text": t}
             for a, p, t in zip(record.actions, record.players, texts)]
    return {
        "config": dict(config),
        "agents": record.agents,
        "seed": record.seed,
        "metadata": record.metadata,
        "layout": layout,
        "start_corners": corners,
        "moves": moves,
        "positions": plies,
        "scores": scores,
        "game_over": bool(game.game_over),
        "ranking": ranking(scores) if game.game_over else None,
    }
