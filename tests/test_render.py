"""Board pictures: text, RGB arrays and PNG files."""

from __future__ import annotations

import io
import re
import sys

import numpy as np
import pytest

from cornex_gym import records, render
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
    # The board is the RGB picture but for the outlines and, inside the two starting corners
    # (0, 0) and (5, 5), a ring in its player's colour, or dark where that player covers it.
    corners = {0: (0, 0), 1: (game.board_size - 1, game.board_size - 1)}
    assert [c for _, c in render.starting_corners(game)] == list(corners.values())
    differs = (image[:side, : board.shape[1]] != board).any(axis=2)
    for player, (x, y) in corners.items():
        top, left = 1 + 9 * y, 1 + 9 * x
        assert differs[top + 1 : top + 7, left + 1 : left + 7].any()
        ring = tuple(image[top + 1, left + 4])
        own = np.asarray(game.board.grid)[y, x] == player + 1
        assert ring == ((40, 40, 40) if own else render.player_color(player))
        differs[top + 1 : top + 7, left + 1 : left + 7] = False
    assert (image[:side, : board.shape[1]][differs] == render._RGB_OUTLINE).all()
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


# --------------------------------------------------------------- pieces, moves

# The openings, two more pieces of A that touch the first at corners, and one of B that shares edges with A's last.
PLAYED = ["I1:0@0,0", "I1:0@5,5", "I2:0@1,1", "I2:1@3,4", "I3:1@2,3"]
PIECE_CELLS = [[(0, 0)], [(5, 5)], [(1, 1), (1, 2)], [(3, 4), (4, 4)], [(2, 3), (3, 3), (4, 3)]]


@pytest.fixture
def corner_touching_game():
    game = CornexGame(board_size=6, num_players=2)
    moves = []
    for text in PLAYED:
        player, action = game.current_player, records.text_to_action(game, text)
        assert game.play_move(player, action), text
        game.next_player()
        moves.append((player, action))
    return game, moves


def test_outlines_part_every_piece_and_the_last_move_is_dotted(corner_touching_game):
    game, moves = corner_touching_game
    image = render.render_picture(game, cell_size=8, moves=moves)
    owner = {cell: piece for piece, cells in enumerate(PIECE_CELLS) for cell in cells}

    def edge_pixel(cell, other):
        """The middle pixel of the grid line between two neighbouring cells (other right of or below cell)."""
        (x, y), (u, v) = cell, other
        return tuple(image[1 + 9 * y + 4, 9 * u]) if u > x else tuple(image[9 * v, 1 + 9 * x + 4])

    for y in range(6):
        for x in range(6):
            for other in ((x + 1, y), (x, y + 1)):
                if max(other) > 5:
                    continue
                a, b = owner.get((x, y)), owner.get(other)
                outlined = a != b and (a is not None or b is not None)
                expected = render._RGB_OUTLINE if outlined else render._RGB_LINE
                assert edge_pixel((x, y), other) == expected, ((x, y), other)
    # A's two pieces meet at one point, which the outlines darken; inside I2 the grid line stays light.
    assert tuple(image[9, 9]) == render._RGB_OUTLINE
    centres = {(x, y): tuple(image[1 + 9 * y + 4, 1 + 9 * x + 4]) for y in range(6) for x in range(6)}
    assert {cell for cell, colour in centres.items() if colour == render._RGB_MARK} == set(PIECE_CELLS[-1])
    # By the rules a player's pieces never share an edge, so without the moves the outlines
    # around each player's cells are the same; only the last move's dot is missing.
    plain = render.render_picture(game, cell_size=8)
    board = slice(0, 6 * 9 + 1)
    differs = (plain[board, board] != image[board, board]).any(axis=2)
    for x, y in PIECE_CELLS[-1]:
        assert differs[1 + 9 * y : 9 * (y + 1), 1 + 9 * x : 9 * (x + 1)].any()
        differs[1 + 9 * y : 9 * (y + 1), 1 + 9 * x : 9 * (x + 1)] = False
    assert not differs.any()


def test_legend_says_scores_who_moves_and_the_last_move(corner_touching_game):
    game, moves = corner_touching_game
    assert render.legend(game, moves) == [
        "A  player 0: score 6", "B  player 1: score 3", "to move: B (player 1)", "last move: A I3:1@2,3 (move 5)",
    ]
    assert render.legend(CornexGame(board_size=6, num_players=2), [])[-1] == "last move: none yet"
    assert render.legend(game) == render.legend(game, moves)[:-1]


@pytest.mark.parametrize(
    "scores, status",
    [
        ([7, 5, 7], "game over, no winner: shared top score A, C"),
        ([3, 9, 7], "game over, winner: B (player 1)"),
        ([4], "game over, winner: A (player 0)"),
    ],
)
def test_a_shared_top_score_is_never_called_a_win(scores, status):
    game = CornexGame(board_size=6, num_players=len(scores))
    for player, score in zip(game.players, scores):
        player.score = score
    game.game_over = True
    assert render.game_summary(game) == (scores, status)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda moves: moves[:-1], "do not cover the cells"),
        (lambda moves: moves + [moves[-1]], "which move 4 covered"),
        (lambda moves: moves[:-1] + [(0, 10**6)], "outside the game's"),
    ],
)
def test_moves_that_do_not_fit_the_board_are_refused(corner_touching_game, change, message):
    game, moves = corner_touching_game
    with pytest.raises(ValueError, match=message):
        render.render_picture(game, moves=change(moves))
    with pytest.raises(ValueError, match="not on a plain grid"):
        render.render_picture(GRID, moves=[])
