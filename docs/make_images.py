"""Draws the pictures of the documentation into docs/img/.

    .venv/bin/python docs/make_images.py    # any venv with the package and Pillow (make install makes .venv)

- pieces.png: the 21 pieces of the standard set, each in its orientation 0 as
  the engine generates it (columns x to the right, rows y downwards), with its
  piece id and name. A ring marks each piece's origin, the offset (0, 0) that
  a move's position names; it lies outside the piece for X5.
- corners.png: the four starting corners of a default game, each with a first
  move the corner rule allows there.
- contact.png: one player's second move after I1 in the corner: touching at a
  corner only (legal), sharing an edge (illegal), touching nothing (illegal),
  and touching another player's piece along an edge (legal).

Shapes and positions come from the engine, and every move drawn is checked by
it, so the pictures show what the rules do. Run the script again after a
change to the pieces or the rules and commit the result.
"""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

from cornex_gym.core import CornexGame, Move
from cornex_gym.records import move_to_text
from cornex_gym.render import player_color

IMAGES = Path(__file__).resolve().parent / "img"

CELL = 22            # pixels per square
MARGIN = 12
LABEL_HEIGHT = 26
BACKGROUND = (255, 255, 255)
EMPTY = (242, 242, 242)
OUTLINE = (40, 40, 40)
GRID = (215, 215, 215)
TEXT = (30, 30, 30)
LEGAL = (46, 140, 60)
ILLEGAL = (200, 40, 40)


def _font(size: int) -> ImageFont.ImageFont | ImageFont.FreeTypeFont:
    try:
        return ImageFont.load_default(size=size)
    except TypeError:  # Pillow before 10.1 has one bitmap font of one size
        return ImageFont.load_default()


FONT = _font(15)


def _square(draw: ImageDraw.ImageDraw, left: int, top: int, x: int, y: int, fill: tuple[int, int, int],
            outline: tuple[int, int, int] = OUTLINE, width: int = 2) -> None:
    box = (left + x * CELL, top + y * CELL, left + (x + 1) * CELL, top + (y + 1) * CELL)
    draw.rectangle(box, fill=fill, outline=outline, width=width)


def _ring(draw: ImageDraw.ImageDraw, left: int, top: int, x: int, y: int, color: tuple[int, int, int]) -> None:
    r = CELL // 4
    cx, cy = left + x * CELL + CELL // 2, top + y * CELL + CELL // 2
    draw.ellipse((cx - r, cy - r, cx + r, cy + r), outline=color, width=2)


def _label(draw: ImageDraw.ImageDraw, centre: float, top: float, text: str, color: tuple[int, int, int] = TEXT) -> None:
    width = draw.textlength(text, font=FONT)
    draw.text((centre - width / 2, top), text, fill=color, font=FONT)


def _board(draw: ImageDraw.ImageDraw, left: int, top: int, game: CornexGame,
           new: Sequence[tuple[int, int]] = (), new_color: tuple[int, int, int] = OUTLINE) -> None:
    """The game's board, with the cells of a move not yet played drawn in ``new_color``."""
    grid = game.board.grid
    size = game.board_size
    for y in range(size):
        for x in range(size):
            owner = int(grid[y, x])
            if owner:
                _square(draw, left, top, x, y, player_color(owner - 1))
            else:
                _square(draw, left, top, x, y, EMPTY, GRID, 1)
    for x, y in new:
        _square(draw, left, top, x, y, new_color, OUTLINE, 3)


def _cells(game: CornexGame, move: Move) -> list[tuple[int, int]]:
    squares = game.piece_set.get_orientations(move.piece_id)[move.orientation_id].squares
    return [(move.x + dx, move.y + dy) for dx, dy in squares]


def draw_pieces(path: Path) -> None:
    columns, slot_cells = 7, 5  # every piece fits a 5 x 5 slot in its orientation 0
    pieces = CornexGame().piece_set
    count = pieces.num_pieces
    rows = -(-count // columns)
    slot_w = slot_cells * CELL + 2 * MARGIN
    slot_h = slot_cells * CELL + LABEL_HEIGHT + MARGIN
    image = Image.new("RGB", (columns * slot_w, rows * slot_h + MARGIN), BACKGROUND)
    draw = ImageDraw.Draw(image)
    for piece_id in range(count):
        squares = pieces.get_orientations(piece_id)[0].squares
        left = (piece_id % columns) * slot_w + MARGIN
        top = (piece_id // columns) * slot_h + MARGIN
        width = max(x for x, _ in squares) + 1
        height = max(y for _, y in squares) + 1
        # The piece's bounding box, centred in its slot, on a faint grid.
        ox = left + (slot_cells - width) * CELL // 2
        oy = top + (slot_cells - height) * CELL // 2
        for x in range(width):
            for y in range(height):
                _square(draw, ox, oy, x, y, BACKGROUND, GRID, 1)
        for x, y in squares:
            _square(draw, ox, oy, x, y, player_color(0))
        _ring(draw, ox, oy, 0, 0, TEXT)
        _label(draw, left + slot_cells * CELL / 2, top + slot_cells * CELL + 4,
               f"{piece_id}  {pieces.piece_names[piece_id]}")
    image.save(path, optimize=True)


def draw_corners(path: Path) -> None:
    game = CornexGame()
    names = game.piece_set.piece_names
    # A first move each seat may make: the largest piece its corner admits, its position on the corner.
    openings = {0: ("X5", 0), 1: ("I5", 1), 2: ("I5", 0), 3: ("I1", 0)}
    played = {}
    for seat, (name, orientation) in openings.items():
        x, y = game._starting_corners[seat]
        played[seat] = game.get_action(Move(names.index(name), orientation, x, y))
        assert game.play_move(seat, played[seat]), (seat, name)
    size = game.board_size
    image = Image.new("RGB", (size * CELL + 2 * MARGIN, size * CELL + 2 * MARGIN + 4 * LABEL_HEIGHT), BACKGROUND)
    draw = ImageDraw.Draw(image)
    _board(draw, MARGIN, MARGIN, game)
    for seat, action in played.items():
        x, y = game._starting_corners[seat]
        _ring(draw, MARGIN, MARGIN, x, y, TEXT)
        top = size * CELL + MARGIN + 8 + seat * LABEL_HEIGHT
        _square(draw, MARGIN, top, 0, 0, player_color(seat))
        draw.text((MARGIN + CELL + 8, top + 3), f"player {seat}: corner ({x}, {y}), first move {move_to_text(game, action)}",
                  fill=TEXT, font=FONT)
    image.save(path, optimize=True)


def draw_contact(path: Path) -> None:
    size = 6
    names = CornexGame(board_size=size).piece_set.piece_names
    cases = [
        ("legal: a corner", Move(names.index("I2"), 0, 1, 1), False),
        ("illegal: an edge", Move(names.index("I2"), 1, 1, 0), False),
        ("illegal: no contact", Move(names.index("I2"), 0, 2, 2), False),
        ("legal: others' edges", Move(names.index("I2"), 0, 1, 1), True),
    ]
    width = size * CELL + 2 * MARGIN
    image = Image.new("RGB", (len(cases) * width, size * CELL + 2 * MARGIN + LABEL_HEIGHT), BACKGROUND)
    draw = ImageDraw.Draw(image)
    for i, (caption, move, other) in enumerate(cases):
        game = CornexGame(board_size=size, num_players=2, corner_rule=False)
        assert game.play_move(0, game.get_action(Move(0, 0, 0, 0)))  # I1 in the corner
        if other:  # the other player's I3 along the cells the move takes
            assert game.play_move(1, game.get_action(Move(names.index("I3"), 0, 2, 0)))
        legal = game.valid_move(0, move)
        assert legal == caption.startswith("legal"), caption
        left = i * width + MARGIN
        _board(draw, left, MARGIN, game, _cells(game, move), LEGAL if legal else ILLEGAL)
        _label(draw, left + size * CELL / 2, MARGIN + size * CELL + 4, caption, LEGAL if legal else ILLEGAL)
    image.save(path, optimize=True)


def main() -> None:
    IMAGES.mkdir(parents=True, exist_ok=True)
    for name, draw in (("pieces.png", draw_pieces), ("corners.png", draw_corners), ("contact.png", draw_contact)):
        draw(IMAGES / name)
        print(f"wrote {IMAGES / name}")


if __name__ == "__main__":
    main()
