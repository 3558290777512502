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
- Picture (what a PNG file holds): the RGB board and, for a game, its
  starting corners marked on the board (a ring in the player's colour) and a
  legend below it: every player's colour, letter and score, the player to move
  (or the winners once the game is over).  The legend's text is drawn with
  Pillow, an optional dependency (``pip install 'cornex_gym[png]'``) imported
  only when a picture with a legend or a PNG is made.
"""

from __future__ import annotations

import colorsys
import functools
import os
import sys
from pathlib import Path
from typing import IO, Any

import numpy as np
from numpy.typing import NDArray

__all__ = [
    "EMPTY_CHAR",
    "PLAYER_CHARS",
    "board_grid",
    "player_char",
    "player_color",
    "game_summary",
    "render_picture",
    "render_rgb",
    "render_text",
    "save_png",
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
    top = max(scores, default=0)
    winners = [seat for seat, score in enumerate(scores) if score == top]
    if len(winners) == 1:
        return scores, f"game over, winner: {player_char(winners[0])} (player {winners[0]})"
    return scores, "game over, shared top score: " + ", ".join(player_char(s) for s in winners)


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


def _mark_corners(image: NDArray[np.uint8], game: Any, cell_size: int, line_width: int) -> None:
    """A ring in the player's colour inside each starting corner cell (dark on the player's own cells)."""
    grid = board_grid(game)
    pitch = cell_size + line_width
    ring = max(1, cell_size // 6)
    for player, (x, y) in starting_corners(game):
        top, left = line_width + y * pitch, line_width + x * pitch
        inset = max(0, cell_size // 8)
        box = image[top + inset : top + cell_size - inset, left + inset : left + cell_size - inset]
        inner = box[ring:-ring, ring:-ring].copy() if box.shape[0] > 2 * ring else None
        box[:] = player_color(player) if grid[y, x] != player + 1 else (40, 40, 40)
        if inner is not None:
            box[ring:-ring, ring:-ring] = inner


def render_picture(source: Any, cell_size: int = 16, line_width: int = 1) -> NDArray[np.uint8]:
    """The RGB board of :func:`render_rgb`; for a game, with its starting corners and a legend below.

    The legend needs Pillow (ImportError naming the ``png`` extra otherwise).
    """
    image = render_rgb(source, cell_size=cell_size, line_width=line_width)
    if not hasattr(source, "players"):
        return image
    Image, ImageDraw, ImageFont = _pillow()
    _mark_corners(image, source, cell_size, line_width)
    scores, status = game_summary(source)
    font = ImageFont.load_default()
    line = 14
    rows = [f"{player_char(p)}  player {p}: score {score}" for p, score in enumerate(scores)]
    rows.append(status)
    if starting_corners(source):
        rows.append("ring: a player's starting corner")
    probe = ImageDraw.Draw(Image.new("RGB", (1, 1)))
    text_width = max(int(probe.textlength(row, font=font)) for row in rows) + 2 * line + 8
    width = max(image.shape[1], text_width)
    height = image.shape[0] + line * len(rows) + 8
    canvas = Image.new("RGB", (width, height), (255, 255, 255))
    canvas.paste(Image.fromarray(image), (0, 0))
    draw = ImageDraw.Draw(canvas)
    mover = None if source.game_over else int(source.current_player)
    for index, row in enumerate(rows):
        top = image.shape[0] + 4 + index * line
        if index < len(scores):
            draw.rectangle([4, top + 2, 4 + line - 4, top + line - 2], fill=player_color(index), outline=(0, 0, 0))
            if index == mover:  # a bar before the swatch of the player to move
                draw.rectangle([0, top + 2, 2, top + line - 2], fill=(0, 0, 0))
        draw.text((line + 8, top), row, fill=(0, 0, 0), font=font)
    return np.asarray(canvas, dtype=np.uint8).copy()


def save_png(source: Any, path: str | os.PathLike[str], cell_size: int = 16, line_width: int = 1) -> Path:
    """Write :func:`render_picture` of ``source`` to ``path`` as a PNG file and return the path.

    Raises ImportError with an installation hint when Pillow is missing.
    """
    Image, _, _ = _pillow()
    image = render_picture(source, cell_size=cell_size, line_width=line_width)
    target = Path(path)
    Image.fromarray(image).save(target, format="PNG")
    return target
