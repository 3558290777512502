"""Board pictures: text, RGB arrays and PNG files."""

from __future__ import annotations

import io
import re
import sys

import numpy as np
import pytest

from cornex_gym import render
from cornex_gym.core import CornexGame

ANSI = re.compile(r"\x1b\[[0-9;]*[mK]")

GRID = np.array(
    [
        [1, 1, 0, 0],
        [0, 2, 0, 3],
        [0, 0, 0, 3],
        [4, 0, 6, 0],
    ],
    dtype=np.int8,
)
TEXT = "AA..\n.B.C\n...C\nD.F."


class FakeTerminal(io.StringIO):
    def isatty(self):
        return True


def played_game():
    game = CornexGame(board_size=6, num_players=2)
    game.play_move(0, 0)  # the single square at (0, 0)
    game.next_player()
    opening = int(np.flatnonzero(game.get_valid_actions(1))[0])
    game.play_move(1, opening)
    return game


# ------------------------------------------------------------------------- text


def test_text_has_a_character_per_player_and_dots_for_empty_cells():
    assert render.render_text(GRID) == TEXT
    assert [render.player_char(i) for i in range(4)] == ["A", "B", "C", "D"]
    assert render.render_text(np.zeros((2, 2), dtype=np.int8)) == "..\n.."


def test_text_of_a_game_follows_its_grid():
    game = played_game()
    grid = np.asarray(game.board.grid)
    lines = render.render_text(game).split("\n")
    assert len(lines) == 6 and all(len(line) == 6 for line in lines)
    for y in range(6):
        for x in range(6):
            value = int(grid[y, x])
            assert lines[y][x] == ("." if value == 0 else render.player_char(value - 1))
    assert lines[0][0] == "A"
    assert render.render_text(game.board) == render.render_text(game)


@pytest.mark.parametrize(
    "color, stream, environ, coloured",
    [
        (True, None, {}, True),
        (False, FakeTerminal(), {}, False),
        (None, io.StringIO(), {}, False),           # not a terminal
        (None, FakeTerminal(), {}, True),
        (None, FakeTerminal(), {"NO_COLOR": "1"}, False),
        (None, FakeTerminal(), {"TERM": "dumb"}, False),
        (None, io.StringIO(), {"FORCE_COLOR": "1"}, True),
    ],
)
def test_colours_only_where_supported(monkeypatch, color, stream, environ, coloured):
    for name in ("NO_COLOR", "FORCE_COLOR", "TERM"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environ.items():
        monkeypatch.setenv(name, value)
    text = render.render_text(GRID, color=color, stream=stream)
    assert ("\x1b[" in text) == coloured
    assert ANSI.sub("", text) == TEXT


def test_players_get_distinct_terminal_colours():
    grid = np.zeros((6, 6), dtype=np.int8)
    grid[0] = [1, 2, 3, 4, 5, 6]
    text = render.render_text(grid, color=True)
    codes = dict(re.findall(r"\x1b\[([0-9;]*)m([A-F.])", text))
    assert len(set(codes)) == 7  # six players and the empty cells


@pytest.mark.parametrize(
    "source",
    [np.zeros((3, 2), dtype=np.int8), np.zeros(4, dtype=np.int8), np.zeros((2, 2, 2), dtype=np.int8)],
)
def test_non_square_grids_are_rejected(source):
    with pytest.raises(ValueError):
        render.render_text(source)
    with pytest.raises(ValueError):
        render.render_rgb(source)


# -------------------------------------------------------------------------- RGB


@pytest.mark.parametrize("cell_size, line_width", [(16, 1), (5, 0), (3, 2)])
def test_rgb_cells_and_lines(cell_size, line_width):
    image = render.render_rgb(GRID, cell_size=cell_size, line_width=line_width)
    pitch = cell_size + line_width
    side = 4 * pitch + line_width
    assert image.shape == (side, side, 3) and image.dtype == np.uint8
    for y in range(4):
        for x in range(4):
            top, left = line_width + y * pitch, line_width + x * pitch
            block = image[top : top + cell_size, left : left + cell_size]
            value = int(GRID[y, x])
            expected = render._RGB_EMPTY if value == 0 else render.player_color(value - 1)
            assert (block == expected).all()
    if line_width:
        assert (image[:line_width] == render._RGB_LINE).all()
        assert (image[:, pitch : pitch + line_width] == render._RGB_LINE).all()


def test_rgb_colours_differ_between_players_and_from_empty():
    colours = [render.player_color(i) for i in range(12)]
    assert len(set(colours)) == 12 and render._RGB_EMPTY not in colours


def test_rgb_of_a_game_matches_its_grid():
    game = played_game()
    np.testing.assert_array_equal(render.render_rgb(game), render.render_rgb(np.asarray(game.board.grid).copy()))


# -------------------------------------------------------------------------- PNG


def finished_game():
    game = CornexGame(board_size=5, num_players=2)
    rng = np.random.default_rng(0)
    while not game.game_over:
        player = game.current_player
        game.play_move(player, int(rng.choice(np.flatnonzero(game.get_valid_actions(player)))))
        game.next_player()
    return game


@pytest.mark.parametrize("make, status", [(played_game, "to move: B (player 1)"), (finished_game, "game over, ")])
def test_png_holds_the_board_its_starting_corners_and_a_legend(tmp_path, make, status):
    from PIL import Image

    game = make()
    path = render.save_png(game, tmp_path / "board.png", cell_size=8)
    with Image.open(path) as picture:
        assert picture.format == "PNG"
        image = np.asarray(picture.convert("RGB"))
    np.testing.assert_array_equal(image, render.render_picture(game, cell_size=8))
    board = render.render_rgb(game, cell_size=8)
    side = board.shape[0]
    assert image.shape[0] > side and image.shape[1] >= side
    # The board is the RGB picture except inside the two starting corners, (0, 0) and (5, 5),
    # each ringed in its player's colour, or dark where that player covers it.
    corners = {0: (0, 0), 1: (game.board_size - 1, game.board_size - 1)}
    assert [c for _, c in render.starting_corners(game)] == list(corners.values())
    differs = (image[:side, : board.shape[1]] != board).any(axis=2)
    for player, (x, y) in corners.items():
        top, left = 1 + 9 * y, 1 + 9 * x
        assert differs[top : top + 8, left : left + 8].any()
        differs[top : top + 8, left : left + 8] = False
        ring = tuple(image[top + 1, left + 4])
        own = np.asarray(game.board.grid)[y, x] == player + 1
        assert ring == ((40, 40, 40) if own else render.player_color(player))
    assert not differs.any()
    # Below it, a swatch of every player's colour in the legend.
    legend = image[side:]
    for player in range(game.num_players):
        assert (legend == render.player_color(player)).all(axis=2).any()
    scores, line = render.game_summary(game)
    assert scores == [p.score for p in game.players] and line.startswith(status)


def test_png_of_a_plain_grid_is_the_rgb_picture(tmp_path):
    from PIL import Image

    path = render.save_png(GRID, tmp_path / "grid.png", cell_size=4)
    with Image.open(path) as picture:
        np.testing.assert_array_equal(np.asarray(picture.convert("RGB")), render.render_rgb(GRID, cell_size=4))


def test_png_without_pillow_names_the_extra(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "PIL", None)
    with pytest.raises(ImportError, match=r"cornex_gym\[png\]"):
        render.save_png(GRID, tmp_path / "board.png")
    assert not (tmp_path / "board.png").exists()
