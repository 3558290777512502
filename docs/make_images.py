"""Draws the pictures of the documentation into docs/img/ (needs Pillow).

    python docs/make_images.py

- pieces.png: the 21 pieces of the standard set, each in its orientation 0 as
  the engine generates it (columns x to the right, rows y downwards), with its
  piece id and name. A ring marks each piece's origin, the offset (0, 0) that
  a move's position names; it lies outside the piece for X5.

The shapes come from the engine itself, so the picture shows what the rules
use. Run it again after a change to the piece set and commit the result.
"""

from __future__ import annotations

from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

from cornex_gym.core import CornexGame
from cornex_gym.render import player_color

IMAGES = Path(__file__).resolve().parent / "img"

CELL = 22            # pixels per square
COLUMNS = 7          # pieces per row of the picture
SLOT_CELLS = 5       # a slot is 5 x 5 squares wide: every piece fits in one orientation 0
LABEL_HEIGHT = 26
MARGIN = 12
BACKGROUND = (255, 255, 255)
OUTLINE = (40, 40, 40)
GRID = (225, 225, 225)
TEXT = (30, 30, 30)


def _font(size: int) -> ImageFont.ImageFont | ImageFont.FreeTypeFont:
    try:
        return ImageFont.load_default(size=size)
    except TypeError:  # Pillow before 10.1 has one bitmap font of one size
        return ImageFont.load_default()


def draw_pieces(path: Path) -> None:
    pieces = CornexGame().piece_set
    count = pieces.num_pieces
    rows = -(-count // COLUMNS)
    slot_w = SLOT_CELLS * CELL + 2 * MARGIN
    slot_h = SLOT_CELLS * CELL + LABEL_HEIGHT + MARGIN
    image = Image.new("RGB", (COLUMNS * slot_w, rows * slot_h + MARGIN), BACKGROUND)
    draw = ImageDraw.Draw(image)
    font = _font(15)
    color = player_color(0)
    for piece_id in range(count):
        squares = pieces.get_orientations(piece_id)[0].squares
        name = pieces.piece_names[piece_id]
        left = (piece_id % COLUMNS) * slot_w + MARGIN
        top = (piece_id // COLUMNS) * slot_h + MARGIN
        width = max(x for x, _ in squares) + 1
        height = max(y for _, y in squares) + 1
        # The piece's bounding box, centred in its slot, on a faint grid.
        ox = left + (SLOT_CELLS - width) * CELL // 2
        oy = top + (SLOT_CELLS - height) * CELL // 2
        for x in range(width):
            for y in range(height):
                box = (ox + x * CELL, oy + y * CELL, ox + (x + 1) * CELL, oy + (y + 1) * CELL)
                draw.rectangle(box, outline=GRID)
        for x, y in squares:
            box = (ox + x * CELL, oy + y * CELL, ox + (x + 1) * CELL, oy + (y + 1) * CELL)
            draw.rectangle(box, fill=color, outline=OUTLINE, width=2)
        ring = CELL // 4
        cx, cy = ox + CELL // 2, oy + CELL // 2
        draw.ellipse((cx - ring, cy - ring, cx + ring, cy + ring), outline=TEXT, width=2)
        label = f"{piece_id}  {name}"
        text_w = draw.textlength(label, font=font)
        draw.text((left + (SLOT_CELLS * CELL - text_w) / 2, top + SLOT_CELLS * CELL + 4), label,
                  fill=TEXT, font=font)
    path.parent.mkdir(parents=True, exist_ok=True)
    image.save(path, optimize=True)


def main() -> None:
    draw_pieces(IMAGES / "pieces.png")
    print(f"wrote {IMAGES / 'pieces.png'}")


if __name__ == "__main__":
    main()
