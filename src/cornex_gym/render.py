"""Pictures of a board: text for terminals, RGB arrays for learners, PNG files.

Every function takes a *board source*: a ``CornexGame``, a ``Board``, or a
two-dimensional array of cell values (0 empty, player index + 1 otherwise,
indexed ``[y, x]``).

- Text: one character per cell, ``"."`` for an empty cell and ``PLAYER_CHARS[i]``
  for player ``i`` ("A" for player 0, "B" for player 1, ...).  ANSI colours are
  added only when asked for, or, with ``color=None``, when the output stream is
  a terminal that supports them (``NO_COLOR`` turns them off, ``FORCE_COLOR``
  on).
- RGB: a ``uint8`` array of shape ``(H, W, 3)`` with square cells separated by
  thin grid lines.
- Picture (what a PNG file and every frame of a record's GIF hold): for a
  game, the RGB board with every piece outlined, its starting corners ringed
  in the player's colour and the last move's cells dotted, and a legend below
  it: every player's colour, letter and score, the player to move (or the
  winner, or the seats that share the top score, once the game is over), the
  last move in notation and a key to the marks (see :func:`render_picture`).
  The legend's text is drawn with Pillow, an optional dependency
  (``pip install 'cornex_gym[png]'``) imported only when a picture with a
  legend or a PNG is made.
"""

from __future__ import annotations

import colorsys
import functools
import os
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import IO, Any

import numpy as np
from numpy.typing import NDArray

from cornex_gym.outcomes import top_seats, winner

__all__ = [
    "EMPTY_CHAR",
    "PLAYER_CHARS",
    "board_grid",
    "player_char",
    "player_color",
    "game_summary",
    "legend",
    "move_cells",
    "piece_grid",
    "render_picture",
    "render_rgb",
    "render_text",
    "save_png",
    "starting_corners",
    "supports_color",
]

EMPTY_CHAR = "."
PLAYER_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
# Cell values outside the players' range (only reachable by writing the grid by hand).
UNKNOWN_CHAR = "?"

# Foreground colours of the first players on a terminal; later players cycle.
_ANSI_CODES = ("94", "93", "91", "92", "95", "96", "33", "35", "34", "32", "31", "36")
_ANSI_EMPTY = "90"
_ANSI_RESET = "\x1b[0m"

_RGB_BASE = (
    (38, 110, 220),   # blue
    (240, 196, 25),   # yellow
    (214, 48, 49),    # red
    (46, 166, 80),    # green
    (142, 68, 173),   # purple
    (26, 188, 206),   # cyan
    (240, 128, 30),   # orange
    (232, 98, 165),   # pink
)
_RGB_EMPTY = (238, 238, 238)
_RGB_LINE = (170, 170, 170)
_RGB_UNKNOWN = (0, 0, 0)
_RGB_OUTLINE = (30, 30, 30)          # pieces' outlines, the rim of the last move's dots
_RGB_MARK = (255, 255, 255)          # the inside of the last move's dots
_RGB_CORNER_ON_OWN = (40, 40, 40)    # a starting corner's ring on its own player's cells
_RGB_PAPER = (255, 255, 255)         # the legend's background


def board_grid(source: Any) -> NDArray[np.int8]:
    """The cell values of a board source as a 2-D ``int8`` array (no copy where possible)."""
    board = getattr(source, "board", source)
    grid = getattr(board, "grid", board)
    array = np.asarray(grid)
    if array.ndim != 2 or array.shape[0] != array.shape[1]:
        raise ValueError(f"expected a square two-dimensional grid, got shape {array.shape}")
    if array.dtype != np.int8:
        array = array.astype(np.int8)
    return array


def player_char(player_idx: int) -> str:
    """The character that stands for a player's cells in text output."""
    if 0 <= player_idx < len(PLAYER_CHARS):
        return PLAYER_CHARS[player_idx]
    return UNKNOWN_CHAR


def player_color(player_idx: int) -> tuple[int, int, int]:
    """The RGB colour of a player's cells."""
    if player_idx < 0:
        return _RGB_UNKNOWN
    if player_idx < len(_RGB_BASE):
        return _RGB_BASE[player_idx]
    # Further players get hues spread by the golden angle, so neighbours differ.
    hue = (0.11 + player_idx * 0.618034) % 1.0
    r, g, b = colorsys.hsv_to_rgb(hue, 0.7, 0.85)
    return (round(r * 255), round(g * 255), round(b * 255))


def supports_color(stream: IO[str] | None = None) -> bool:
    """Whether ``stream`` (standard output by default) shows ANSI colours."""
    if os.environ.get("NO_COLOR"):
        return False
    if os.environ.get("FORCE_COLOR"):
        return True
    if os.environ.get("TERM") == "dumb":
        return False
    stream = sys.stdout if stream is None else stream
    isatty = getattr(stream, "isatty", None)
    try:
        return bool(isatty and isatty())
    except ValueError:  # closed stream
        return False


def _cell_text(value: int, color: bool) -> str:
    if value == 0:
        char = EMPTY_CHAR
        code = _ANSI_EMPTY
    else:
        char = player_char(value - 1) if value > 0 else UNKNOWN_CHAR
        code = _ANSI_CODES[(value - 1) % len(_ANSI_CODES)] if value > 0 else "0"
    return f"\x1b[{code}m{char}{_ANSI_RESET}" if color else char


def render_text(source: Any, color: bool | None = False, stream: IO[str] | None = None) -> str:
    """The board as lines of characters, row ``y = 0`` first, no trailing newline.

    ``color=None`` decides by ``stream`` (see :func:`supports_color`).
    """
    if color is None:
        color = supports_color(stream)
    grid = board_grid(source)
    chars = {value: _cell_text(value, color) for value in np.unique(grid).tolist()}
    return "\n".join("".join([chars[value] for value in row]) for row in grid.tolist())


@functools.lru_cache(maxsize=32)
def _pixel_cells(size: int, cell_size: int, line_width: int) -> tuple[NDArray[np.intp], NDArray[np.bool_]]:
    """For each pixel row (or column): its cell index, and whether it is a grid line."""
    pitch = cell_size + line_width
    total = size * pitch + line_width
    offsets = np.arange(total)
    index = np.minimum(np.maximum(offsets - line_width, 0) // pitch, max(size - 1, 0))
    on_line = (offsets % pitch) < line_width
    return index, on_line


def _palette(values: NDArray[np.int8]) -> NDArray[np.uint8]:
    """A colour table indexed by cell value + 128 (so every int8 value has a row)."""
    table = np.empty((256, 3), dtype=np.uint8)
    table[:] = _RGB_UNKNOWN
    table[128] = _RGB_EMPTY
    for value in np.unique(values).tolist():
        if value > 0:
            table[value + 128] = player_color(value - 1)
    return table


def render_rgb(source: Any, cell_size: int = 16, line_width: int = 1) -> NDArray[np.uint8]:
    """The board as an RGB image: ``uint8`` array of shape ``(H, W, 3)``, row ``y = 0`` at the top."""
    if cell_size < 1 or line_width < 0:
        raise ValueError("cell_size must be at least 1 and line_width at least 0")
    grid = board_grid(source)
    size = grid.shape[0]
    index, on_line = _pixel_cells(size, cell_size, line_width)
    if size == 0:
        image = np.empty((len(index), len(index), 3), dtype=np.uint8)
        image[:] = _RGB_LINE
        return image
    table = _palette(grid)
    cells = grid.astype(np.intp)[np.ix_(index, index)] + 128
    image = table[cells]
    image[on_line, :] = _RGB_LINE
    image[:, on_line] = _RGB_LINE
    return image


def _pillow() -> Any:
    try:
        from PIL import Image, ImageDraw, ImageFont
    except ImportError as exc:
        raise ImportError(
            "writing PNG files needs Pillow; install it with: pip install 'cornex_gym[png]'"
        ) from exc
    return Image, ImageDraw, ImageFont


def game_summary(game: Any) -> tuple[list[int], str]:
    """The scores of a game, and one line saying who is to move or who won."""
    scores = [int(player.score) for player in game.players]
    if not game.game_over:
        mover = int(game.current_player)
        return scores, f"to move: {player_char(mover)} (player {mover})"
    alone = winner(scores)
    if alone is not None:
        return scores, f"game over, winner: {player_char(alone)} (player {alone})"
    return scores, "game over, no winner: shared top score " + ", ".join(player_char(s) for s in top_seats(scores))


def starting_corners(game: Any) -> list[tuple[int, tuple[int, int]]]:
    """(player, (x, y)) of every starting corner that binds a player's first move."""
    if not getattr(game, "corner_rule", False):
        return []
    corners = getattr(game, "_starting_corners", None) or []
    size = int(game.board_size)
    result = []
    for player, corner in enumerate(list(corners)[: int(game.num_players)]):
        try:
            x, y = (int(v) for v in corner)
        except (TypeError, ValueError):
            continue
        if 0 <= x < size and 0 <= y < size:
            result.append((player, (x, y)))
    return result


def move_cells(game: Any, action: int) -> list[tuple[int, int]]:
    """The cells ``(x, y)`` that action id ``action`` of ``game``'s numbering covers.

    Raises ``ValueError`` for an id outside the numbering.
    """
    if isinstance(action, bool) or not 0 <= int(action) < int(game.num_actions):
        raise ValueError(f"action {action!r} is outside the game's 0..{int(game.num_actions) - 1} action ids")
    move = game.get_move(int(action))
    orientation = game.piece_set.get_orientations(move.piece_id)[move.orientation_id]
    return [(int(move.x) + int(dx), int(move.y) + int(dy)) for dx, dy in orientation.squares]


def piece_grid(game: Any, moves: Sequence[tuple[int, int]]) -> NDArray[np.int32]:
    """Which move covered each cell: ``[y, x]`` holds the index in ``moves`` (pairs
    ``(player, action)`` in the order played) of the move that covered the cell, -1
    where none did.  ``ValueError`` for a move that leaves the board or covers a
    cell twice."""
    size = int(game.board_size)
    grid = np.full((size, size), -1, dtype=np.int32)
    for index, (_, action) in enumerate(moves):
        for x, y in move_cells(game, action):
            if not (0 <= x < size and 0 <= y < size):
                raise ValueError(f"move {index} (action {action}) leaves the board at ({x}, {y})")
            if grid[y, x] >= 0:
                raise ValueError(f"move {index} (action {action}) covers ({x}, {y}), which move {grid[y, x]} covered")
            grid[y, x] = index
    return grid


def _paint_ring(image: NDArray[np.uint8], top: int, left: int, cell_size: int, color: tuple[int, int, int]) -> None:
    """A square ring inside the cell whose top left pixel is (top, left)."""
    ring = max(1, cell_size // 6)
    inset = max(0, cell_size // 8)
    box = image[top + inset : top + cell_size - inset, left + inset : left + cell_size - inset]
    inner = box[ring:-ring, ring:-ring].copy() if box.shape[0] > 2 * ring else None
    box[:] = color
    if inner is not None:
        box[ring:-ring, ring:-ring] = inner


def _paint_dot(image: NDArray[np.uint8], top: int, left: int, cell_size: int) -> None:
    """The last move's mark: a light square with a dark rim, centred in the cell."""
    side = min(cell_size, max(2, cell_size * 7 // 16))
    top, left = top + (cell_size - side + 1) // 2, left + (cell_size - side + 1) // 2
    image[top : top + side, left : left + side] = _RGB_OUTLINE
    if side > 2:
        image[top + 1 : top + side - 1, left + 1 : left + side - 1] = _RGB_MARK


def _mark_corners(image: NDArray[np.uint8], game: Any, cell_size: int, line_width: int) -> None:
    """A ring in the player's colour inside each starting corner cell (dark on the player's own cells)."""
    grid = board_grid(game)
    pitch = cell_size + line_width
    for player, (x, y) in starting_corners(game):
        color = player_color(player) if grid[y, x] != player + 1 else _RGB_CORNER_ON_OWN
        _paint_ring(image, line_width + y * pitch, line_width + x * pitch, cell_size, color)


def _draw_outlines(image: NDArray[np.uint8], owners: NDArray[np.int32], cell_size: int, line_width: int) -> None:
    """A dark outline around every region of equal ``owners`` values (cells below 0 are empty):
    on the grid line between two cells of different regions, and ``band`` pixels into each
    covered side, so that two pieces of one colour stay apart."""
    size = owners.shape[0]
    pitch = cell_size + line_width
    band = max(1, cell_size // 10) if cell_size >= 4 else 0
    padded = np.full((size + 2, size + 2), -1, dtype=np.int32)
    padded[1:-1, 1:-1] = owners
    # Boundary k of a row lies left of column k (k = 0..size); of a column, above row k.
    for before, after, vertical in (
        (padded[1:-1, :-1], padded[1:-1, 1:], True),
        (padded[:-1, 1:-1].T, padded[1:, 1:-1].T, False),
    ):
        edges = (before != after) & ((before >= 0) | (after >= 0))
        for along, k in zip(*np.nonzero(edges)):
            start = int(k) * pitch
            low = start - (band if before[along, k] >= 0 else 0)
            high = start + line_width + (band if after[along, k] >= 0 else 0)
            span = slice(int(along) * pitch, (int(along) + 1) * pitch + line_width)
            if vertical:
                image[span, max(low, 0) : high] = _RGB_OUTLINE
            else:
                image[max(low, 0) : high, span] = _RGB_OUTLINE


def render_picture(source: Any, cell_size: int = 16, line_width: int = 1,
                   moves: Sequence[tuple[int, int]] | None = None) -> NDArray[np.uint8]:
    """The picture of a board: what :func:`save_png` writes and every frame of a record's GIF.

    For a game, the RGB board of :func:`render_rgb` with

    - a dark outline around every piece, so that pieces of one colour that
      touch at a corner stay apart.  The board alone does not say which cells
      one piece covered: without ``moves`` the outlines go around each
      player's areas, which are its pieces as long as the game kept the rule
      that a player's pieces never share an edge;
    - a ring in its player's colour inside every starting corner that binds a
      first move (dark where that player covers it);
    - with ``moves``, a dot on every cell of the last move;

    and a legend below it: each player's colour, letter and score, who is to
    move (a bar before that player's swatch) or who won, the last move in
    notation, and a key to the ring and the dot.

    ``moves``: the game's moves so far as ``(player, action)`` pairs in the
    order played (a record's :meth:`~cornex_gym.records.GameRecord.moves_until`);
    a move that does not fit the game's numbering or board raises
    ``ValueError``.  A plain grid (no game) gives the RGB board alone and
    takes no moves.  The legend needs Pillow (ImportError naming the ``png``
    extra otherwise).
    """
    image = render_rgb(source, cell_size=cell_size, line_width=line_width)
    if not hasattr(source, "players"):
        if moves is not None:
            raise ValueError("moves are drawn on a game, not on a plain grid")
        return image
    Image, ImageDraw, ImageFont = _pillow()
    grid = board_grid(source)
    if moves is not None:
        moves = [(int(player), int(action)) for player, action in moves]
        pieces = piece_grid(source, moves)
        if ((pieces >= 0) != (grid != 0)).any():
            raise ValueError("the moves do not cover the cells the board shows covered")
        _draw_outlines(image, pieces, cell_size, line_width)
        if moves:
            pitch = cell_size + line_width
            for x, y in move_cells(source, moves[-1][1]):
                _paint_dot(image, line_width + y * pitch, line_width + x * pitch, cell_size)
    else:
        _draw_outlines(image, grid.astype(np.int32) - 1, cell_size, line_width)
    _mark_corners(image, source, cell_size, line_width)

    rows, keys, font, probe, (legend_height, text_width) = _legend_layout(source, moves)
    line = _LEGEND_LINE
    players = len(source.players)
    width = max(image.shape[1], text_width)
    height = image.shape[0] + legend_height
    canvas = Image.new("RGB", (width, height), _RGB_PAPER)
    canvas.paste(Image.fromarray(image), (0, 0))
    draw = ImageDraw.Draw(canvas)
    mover = None if source.game_over else int(source.current_player)
    for index, row in enumerate(rows):
        top = image.shape[0] + 4 + index * line
        if index < players:
            draw.rectangle([4, top + 2, 4 + line - 4, top + line - 2], fill=player_color(index), outline=(0, 0, 0))
            if index == mover:  # a bar before the swatch of the player to move
                draw.rectangle([0, top + 2, 2, top + line - 2], fill=(0, 0, 0))
        draw.text((line + 8, top), row, fill=(0, 0, 0), font=font)
    left, top = 4, image.shape[0] + 4 + len(rows) * line
    for symbol, text in keys:
        sample = np.empty((line - 2, line - 2, 3), dtype=np.uint8)
        if symbol == "ring":
            sample[:] = _RGB_EMPTY
            _paint_ring(sample, 0, 0, line - 2, _RGB_CORNER_ON_OWN)
        else:
            sample[:] = player_color(0)
            _paint_dot(sample, 0, 0, line - 2)
        canvas.paste(Image.fromarray(sample), (left, top + 1))
        draw.text((left + line + 2, top), text, fill=(0, 0, 0), font=font)
        left += line + 4 + int(probe.textlength(text, font=font)) + 12
    return np.asarray(canvas, dtype=np.uint8).copy()


_LEGEND_LINE = 14  # pixels per line of the legend


def _legend_layout(source: Any, moves: list[tuple[int, int]] | None) -> tuple[Any, ...]:
    """The legend's rows and keys, its font and a drawing to measure text with, and its
    ``(height, width)`` in pixels (the width it needs; the picture is at least as wide as the board)."""
    Image, ImageDraw, ImageFont = _pillow()
    rows = legend(source, moves)
    font = ImageFont.load_default()
    line = _LEGEND_LINE
    keys = []
    if starting_corners(source):
        keys.append(("ring", "starting corner"))
    if moves is not None:
        keys.append(("dot", "last move"))
    probe = ImageDraw.Draw(Image.new("RGB", (1, 1)))
    key_width = sum(line + 4 + int(probe.textlength(text, font=font)) + 12 for _, text in keys)
    text_width = max([int(probe.textlength(row, font=font)) + line + 12 for row in rows] + [key_width + 4])
    return rows, keys, font, probe, (line * (len(rows) + bool(keys)) + 8, text_width)


def legend_size(game: Any, moves: Sequence[tuple[int, int]] | None = None) -> tuple[int, int]:
    """The ``(height, width)`` in pixels of the legend :func:`render_picture` draws below the
    board of ``game`` (the picture is that much taller, and at least that wide), without drawing it."""
    listed = None if moves is None else [(int(player), int(action)) for player, action in moves]
    size: tuple[int, int] = _legend_layout(game, listed)[-1]
    return size


def legend(game: Any, moves: Sequence[tuple[int, int]] | None = None) -> list[str]:
    """The text lines of a picture's legend: one per player with its score, who is to move
    or who won, and with ``moves`` the last move in notation (see :func:`render_picture`)."""
    scores, status = game_summary(game)
    rows = [f"{player_char(p)}  player {p}: score {score}" for p, score in enumerate(scores)]
    rows.append(status)
    if moves is not None:
        if not moves:
            rows.append("last move: none yet")
        else:
            from cornex_gym.records import move_to_text

            player, action = moves[-1]
            rows.append(f"last move: {player_char(player)} {move_to_text(game, action)} (move {len(moves)})")
    return rows


def save_png(source: Any, path: str | os.PathLike[str], cell_size: int = 16, line_width: int = 1,
             moves: Sequence[tuple[int, int]] | None = None) -> Path:
    """Write :func:`render_picture` of ``source`` (and ``moves``) to ``path`` as a PNG file and return the path.

    Raises ImportError with an installation hint when Pillow is missing.
    """
    Image, _, _ = _pillow()
    image = render_picture(source, cell_size=cell_size, line_width=line_width, moves=moves)
    target = Path(path)
    Image.fromarray(image).save(target, format="PNG")
    return target
