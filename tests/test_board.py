"""Board: the grid and its views, cell queries, scans, placement, the player
queries and the occupied-squares cache."""

import re
import sys
import types

import numpy as np
import pytest

import cornex_gym.core.cornex_engine as engine
from cornex_gym.core.cornex_engine import Board

NOT_INITIALIZED = "Memoryview is not initialized"
NOT_ITERABLE = "'NoneType' object is not iterable"


def axis_error(axis):
    return pytest.raises(IndexError, match=re.escape(f"Out of bounds on buffer access (axis {axis})"))


def board_with(size, cells):
    """A board of `size` with the given {(x, y): value} cells written directly."""
    board = Board(size)
    for (x, y), value in cells.items():
        board.grid[y, x] = value
    return board


# A class of Python code exports a buffer through __buffer__ from 3.12 on;
# before that only native types export one.
python_buffers = pytest.mark.skipif(sys.version_info < (3, 12), reason="__buffer__ needs Python 3.12")


class BufferOwner:
    """A Python object exposing a 2-D int8 buffer through __buffer__."""

    def __init__(self, rows, cols):
        self.array = np.zeros((rows, cols), dtype=np.int8)

    def __buffer__(self, flags):
        return memoryview(self.array)


# ------------------------------------------------------------- construction


def test_new_board_is_empty_with_an_empty_cache():
    board = Board(20)
    assert board.size == 20
    grid = np.asarray(board.grid)
    assert grid.dtype == np.int8 and grid.shape == (20, 20) and not grid.any()
    assert board._occupied_cache == {} and type(board._occupied_cache) is dict


def test_grid_storage_is_made_by_the_modules_np(monkeypatch):
    calls = []

    def zeros(shape, dtype):
        calls.append((shape, dtype))
        return np.full(shape, 3, dtype=dtype)

    monkeypatch.setattr(engine, "np", types.SimpleNamespace(zeros=zeros, int8=np.int8))
    board = Board(4)
    assert calls == [((4, 4), np.int8)]
    assert board.get_cell(3, 3) == 3


@pytest.mark.parametrize("value, stored", [(7, 7), (2.9, 2), (True, 1), (np.int16(5), 5)])
def test_size_argument_is_converted_to_a_32_bit_integer(value, stored):
    board = Board(value)
    assert board.size == stored and np.asarray(board.grid).shape == (stored, stored)


@pytest.mark.parametrize("value, error, message", [
    ("3", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (2**31, OverflowError, "value too large to convert to int"),
])
def test_bad_size_argument(value, error, message):
    with pytest.raises(error, match=re.escape(message)):
        Board(value)


def test_constructor_again_resets_all_three_fields():
    board = board_with(3, {(0, 0): 1})
    old_grid, old_cache = board.grid, board._occupied_cache
    board.get_player_occupied(1)
    board.__init__(5)
    assert board.size == 5 and board._occupied_cache == {}
    assert board._occupied_cache is not old_cache
    assert np.asarray(board.grid).shape == (5, 5) and not np.asarray(board.grid).any()
    assert old_grid[0, 0] == 1  # the old storage was left alone, not cleared


def test_negative_size_stores_the_size_and_keeps_grid_and_cache():
    board = board_with(3, {(1, 1): 2})
    cache = board._occupied_cache
    with pytest.raises(ValueError):
        board.__init__(-1)
    assert board.size == -1
    assert board._occupied_cache is cache
    assert np.asarray(board.grid).shape == (3, 3) and board.grid[1, 1] == 2


def test_huge_size_fails_in_numpy_without_crashing():
    with pytest.raises((MemoryError, ValueError)):
        Board(2**31 - 1)


# ------------------------------------------------------------- grid views


def test_grid_view_shares_storage_in_both_directions():
    board = Board(5)
    view = board.grid
    view[3, 1] = 4                      # written through the view ...
    assert board.get_cell(1, 3) == 4    # ... seen by the board
    board.place(2, [(4, 0)])            # written by the board ...
    assert view[0, 4] == 2              # ... seen through an earlier view
    assert isinstance(view[0, 4], (int, np.integer))
    assert np.shares_memory(np.asarray(board.grid), np.asarray(view))


def test_every_read_gives_a_new_writable_view():
    board = Board(3)
    first, second = board.grid, board.grid
    assert first is not second
    assert np.asarray(first).flags.writeable
    assert np.asarray(first).dtype == np.int8


def strided_view(rows, cols):
    view = np.zeros((rows * 2, cols * 3), dtype=np.int8)[::2, ::3]
    return view, view


@pytest.mark.parametrize("make", [
    pytest.param(lambda: (np.zeros((4, 4), dtype=np.int8),) * 2, id="int8 array"),
    pytest.param(lambda: strided_view(4, 4), id="strided int8 view"),
    pytest.param(lambda: (lambda mv: (mv, mv))(memoryview(bytearray(16)).cast("b", (4, 4))), id="memoryview"),
    pytest.param(lambda: (lambda o: (o, o.array))(BufferOwner(4, 4)), id="__buffer__ object", marks=python_buffers),
])
def test_assigned_buffer_is_used_without_a_copy(make):
    value, storage = make()
    board = Board(4)
    board.grid = value
    board.place(3, [(2, 1)])
    assert np.asarray(storage)[1, 2] == 3        # the board writes the caller's storage
    np.asarray(storage)[3, 0] = -7
    assert board.get_cell(0, 3) == -7           # and reads it
    assert np.shares_memory(np.asarray(board.grid), np.asarray(storage))


@pytest.mark.parametrize("value, error, message", [
    (np.zeros((3, 3, 3), dtype=np.int8), ValueError, "Buffer has wrong number of dimensions (expected 2, got 3)"),
    (np.zeros(9, dtype=np.int8), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (np.zeros((3, 3, 3)), ValueError, "Buffer has wrong number of dimensions (expected 2, got 3)"),
    (np.zeros((3, 3)), ValueError, "dtype mismatch"),
    (np.zeros((3, 3), dtype=np.uint8), ValueError, "dtype mismatch"),
    (np.zeros((3, 3), dtype=np.bool_), ValueError, "dtype mismatch"),
    (np.zeros((3, 3), dtype=np.int16), ValueError, "dtype mismatch"),
    (bytes(9), BufferError, "not writable"),
    (7, TypeError, "bytes-like object is required"),
    ([[0, 0], [0, 0]], TypeError, "bytes-like object is required"),
])
def test_rejected_grid_assignment_keeps_the_old_grid(value, error, message):
    board = board_with(3, {(2, 2): 5})
    with pytest.raises(error, match=re.escape(message)):
        board.grid = value
    assert board.get_cell(2, 2) == 5 and np.asarray(board.grid).shape == (3, 3)


def test_read_only_array_is_rejected():
    readonly = np.zeros((3, 3), dtype=np.int8)
    readonly.flags.writeable = False
    board = Board(3)
    with pytest.raises((ValueError, BufferError)):
        board.grid = readonly


def test_grid_and_size_cannot_be_deleted_but_the_cache_can():
    board = Board(3)
    for name in ("grid", "size"):
        with pytest.raises(NotImplementedError, match="^__del__$"):
            delattr(board, name)
    del board._occupied_cache
    assert board._occupied_cache is None


@pytest.mark.parametrize("value, type_name", [([], "list"), (type("D", (dict,), {})(), "D"), (5, "int")])
def test_cache_accepts_exactly_dict_or_none(value, type_name):
    board = Board(3)
    with pytest.raises(TypeError, match=re.escape(f"Expected dict, got {type_name}")):
        board._occupied_cache = value
    board._occupied_cache = None
    assert board._occupied_cache is None
    fresh = {}
    board._occupied_cache = fresh
    assert board._occupied_cache is fresh


def test_reassigning_the_grid_does_not_touch_size_or_cache():
    board = Board(3)
    cache = board._occupied_cache
    board.grid = np.ones((7, 7), dtype=np.int8)
    assert board.size == 3 and board._occupied_cache is cache
    assert board.get_occupied() == {(x, y) for x in range(3) for y in range(3)}


@python_buffers
def test_grid_release_hook_may_touch_the_board():
    """Replacing a grid releases the old export; code run by that release sees a
    board that already holds the new grid."""
    board = Board(2)

    class Reentrant(BufferOwner):
        def __release_buffer__(self, view):
            seen.append(np.asarray(board.grid).shape)
            view.release()

    seen = []
    board.grid = Reentrant(2, 2)
    board.grid = np.zeros((3, 3), dtype=np.int8)
    assert seen == [(3, 3)]


@python_buffers
def test_buffer_owner_that_replaces_the_grid_while_exporting():
    board = Board(2)

    class Hostile(BufferOwner):
        def __buffer__(self, flags):
            board.grid = None
            return super().__buffer__(flags)

    board.grid = Hostile(2, 2)
    view = board.grid           # exporting resets the grid again
    assert np.asarray(view).shape == (2, 2)
    assert board.grid is None


# ------------------------------------------------------------- unset and None grids

UNSET_CELL_METHODS = [
    ("get_cell", (0, 0)), ("is_empty", (0, 0)), ("get_occupied", ()), ("is_full", ()),
    ("coverage", ()), ("clear", ()), ("copy", ()), ("place", (1, [(0, 0)])),
    ("has_overlap", ([],)), ("get_player_squares", (1,)), ("get_player_corners", (1,)),
]


@pytest.mark.parametrize("name, args", UNSET_CELL_METHODS, ids=[m for m, _ in UNSET_CELL_METHODS])
def test_unconstructed_board_cell_methods(name, args):
    board = Board.__new__(Board)
    with pytest.raises(AttributeError, match=f"^{NOT_INITIALIZED}$"):
        getattr(board, name)(*args)


def test_unconstructed_board_fields():
    board = Board.__new__(Board)
    assert board.size == 0 and board._occupied_cache is None
    with pytest.raises(AttributeError, match=f"^{NOT_INITIALIZED}$"):
        board.grid
    assert board.in_bounds(0, 0) is False
    with pytest.raises(TypeError, match=f"^{NOT_ITERABLE}$"):
        board.get_player_occupied(1)


NONE_GRID_CASES = [
    ("get_cell", (0, 0)), ("is_empty", (1, 1)), ("get_occupied", ()), ("is_full", ()), ("coverage", ()),
    ("copy", ()), ("place", (1, [(0, 0)])), ("has_overlap", ([(0, 0)],)), ("get_player_squares", (1,)),
]


@pytest.mark.parametrize("name, args", NONE_GRID_CASES, ids=[m for m, _ in NONE_GRID_CASES])
def test_none_grid_has_no_cells(name, args):
    board = Board(3)
    board.grid = None
    assert board.grid is None
    with axis_error(1):
        getattr(board, name)(*args)


def test_none_grid_answers_off_board_queries():
    board = Board(3)
    board.grid = None
    assert board.get_cell(-1, 0) == 0 and board.is_empty(3, 0) is False
    assert board.in_bounds(2, 2) is True
    assert board.has_overlap([(5, 5)]) is True


# ------------------------------------------------------------- size versus grid shape


@pytest.mark.parametrize("shape, size, square, axis", [
    ((20, 20), 30, (25, 0), 1),
    ((20, 20), 30, (0, 25), 0),
    ((20, 20), 30, (25, 25), 1),   # both fail: axis 1 wins
    ((5, 10), 10, (7, 2), None),   # x below the 10 columns
    ((5, 10), 10, (2, 7), 0),
    ((10, 5), 10, (7, 2), 1),
])
def test_grid_smaller_than_size_axis_rule(shape, size, square, axis):
    board = Board(size)
    board.grid = np.zeros(shape, dtype=np.int8)
    if axis is None:
        assert board.get_cell(*square) == 0
        return
    for method in (board.get_cell, board.is_empty):
        with axis_error(axis):
            method(*square)
    with axis_error(axis):
        board.place(1, [square])
    with axis_error(axis):
        board.has_overlap([square])


@pytest.mark.parametrize("shape, size, axis", [((20, 20), 25, 1), ((30, 20), 25, 1), ((20, 30), 25, 0)])
def test_scan_fails_at_the_first_cell_outside_the_grid(shape, size, axis):
    board = Board(size)
    board.grid = np.ones(shape, dtype=np.int8)
    for scan in (board.get_occupied, board.coverage, board.is_full, board.copy, lambda: board.get_player_squares(1)):
        with axis_error(axis):
            scan()
    # is_full stops at the first empty cell, before running off the grid
    board.grid[0, 0] = 0
    assert board.is_full() is False


def test_size_smaller_than_grid_bounds_every_query():
    board = board_with(20, {(10, 10): 1, (2, 3): 2})
    board.size = 5
    assert board.in_bounds(10, 10) is False and board.get_cell(10, 10) == 0
    assert board.is_empty(10, 10) is False
    assert board.get_occupied() == {(2, 3)}
    assert board.coverage() == pytest.approx(1 / 25)
    assert board.has_overlap([(10, 10)]) is True  # off the board now


# ------------------------------------------------------------- cell queries


@pytest.mark.parametrize("square, cell, empty, on_board", [
    ((5, 3), 2, False, True),     # grid[3, 5] == 2
    ((3, 5), 0, True, True),
    ((0, 0), 0, True, True),
    ((19, 19), -5, False, True),  # signed values read back signed
    ((-1, 0), 0, False, False),
    ((0, -1), 0, False, False),
    ((20, 0), 0, False, False),
    ((0, 20), 0, False, False),
    ((-2**31, 2**31 - 1), 0, False, False),
])
def test_cell_queries(square, cell, empty, on_board):
    board = board_with(20, {(5, 3): 2, (19, 19): -5})
    assert board.get_cell(*square) == cell and type(board.get_cell(*square)) is int
    assert board.is_empty(*square) is empty
    assert board.in_bounds(*square) is on_board


def test_coordinates_are_converted_like_integer_fields():
    board = board_with(20, {(5, 3): 2})
    assert board.get_cell(5.9, 3.2) == 2
    assert board.get_cell(x=5, y=3) == 2
    with pytest.raises(TypeError, match="^an integer is required$"):
        board.get_cell("5", 3)
    with pytest.raises(OverflowError, match="^value too large to convert to int$"):
        board.in_bounds(2**31, 0)


# ------------------------------------------------------------- scans


@pytest.mark.parametrize("cells, occupied", [
    ({}, set()),
    ({(1, 0): 1, (0, 1): 1}, {(1, 0), (0, 1)}),
    ({(4, 4): -1, (0, 2): 127, (3, 1): 2}, {(4, 4), (0, 2), (3, 1)}),
])
def test_get_occupied_lists_every_nonzero_cell(cells, occupied):
    board = board_with(5, cells)
    board.get_player_occupied(1)
    result = board.get_occupied()
    assert type(result) is set and result == occupied
    assert all(type(c) is int for square in result for c in square)
    assert board.get_occupied() is not result


@pytest.mark.parametrize("size, cells, full", [
    (0, {}, True),
    (1, {}, False),
    (1, {(0, 0): 3}, True),
    (3, {(x, y): 1 for x in range(3) for y in range(3) if (x, y) != (2, 2)}, False),
    (3, {(x, y): -1 for x in range(3) for y in range(3)}, True),
])
def test_is_full(size, cells, full):
    assert board_with(size, cells).is_full() is full


@pytest.mark.parametrize("size, count, expected", [(20, 40, 0.1), (20, 0, 0.0), (3, 9, 1.0), (4, 1, 0.0625)])
def test_coverage(size, count, expected):
    cells = {(i % size, i // size): 1 for i in range(count)}
    result = board_with(size, cells).coverage()
    assert type(result) is float and result == pytest.approx(expected)


def test_coverage_of_an_empty_area_is_a_zero_division():
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        Board(0).coverage()


def test_coverage_with_negative_size_uses_the_32_bit_product():
    board = Board(3)
    board.size = -1          # scans nothing, area (-1) * (-1) == 1
    assert board.coverage() == 0.0


# ------------------------------------------------------------- clear and copy


def test_clear_empties_the_whole_grid_and_keeps_size_and_cache():
    board = Board(4)
    board.place(1, [(0, 0), (3, 3)])
    cached = board.get_player_occupied(1)
    board.size = 2                      # the cells outside the size area are cleared too
    assert board.clear() is None
    assert not np.asarray(board.grid).any()
    assert board.size == 2
    assert board.get_player_occupied(1) is cached and cached == {(0, 0), (3, 3)}


def test_copy_has_equal_cells_own_storage_and_an_empty_cache():
    board = Board(5)
    board.place(1, [(0, 0), (4, 2)])
    board.get_player_occupied(1)
    copy = board.copy()
    assert type(copy) is Board and copy.size == 5
    assert np.array_equal(np.asarray(copy.grid), np.asarray(board.grid))
    assert copy._occupied_cache == {}
    copy.place(2, [(1, 1)])
    board.place(3, [(2, 2)])
    assert board.get_cell(1, 1) == 0 and copy.get_cell(2, 2) == 0


def test_copy_covers_the_size_area_only():
    board = board_with(6, {(5, 5): 1, (1, 1): 2})
    board.size = 3
    copy = board.copy()
    assert np.asarray(copy.grid).shape == (3, 3) and copy.get_occupied() == {(1, 1)}


def test_copy_of_a_subclass_is_a_plain_board():
    class Sub(Board):
        pass

    assert type(Sub(3).copy()) is Board


def test_copy_of_a_grid_smaller_than_size_fails():
    board = Board(4)
    board.grid = np.zeros((2, 4), dtype=np.int8)
    with axis_error(0):
        board.copy()


# ------------------------------------------------------------- place


def test_place_writes_squares_and_returns_none():
    board = Board(20)
    assert board.place(1, [(0, 0), (1, 0)]) is None
    assert board.grid[0, 0] == 1 and board.grid[0, 1] == 1
    assert board.get_player_squares(1) == [(0, 0), (1, 0)]
    assert board.get_cell(1, 0) == 1


@pytest.mark.parametrize("value, stored", [(300, 44), (255, -1), (128, -128), (-1, -1), (-129, 127), (2**31 - 1, -1)])
def test_place_stores_the_low_8_bits(value, stored):
    board = Board(3)
    board.place(value, [(0, 0)])
    assert board.get_cell(0, 0) == stored
    assert board.get_player_squares(stored) == [(0, 0)]
    if value != stored:
        assert board.get_player_squares(value) == []


def test_place_skips_off_board_squares_and_overwrites_owners():
    board = Board(20)
    board.place(1, [(-1, 0), (20, 5), (3, 3), (0, 2**31 - 1)])
    assert board.get_occupied() == {(3, 3)}
    board.place(2, [(3, 3)])
    assert board.get_cell(3, 3) == 2


@pytest.mark.parametrize("element", [[2, 1], range(2, 4), iter((2, 1)), np.array([2, 1])],
                         ids=["list", "range", "iterator", "array"])
def test_place_unpacks_any_pair(element):
    board = Board(4)
    board.place(1, [element])
    assert len(board.get_occupied()) == 1


@pytest.mark.parametrize("element, error, message", [
    ((1, 2, 3), ValueError, "too many values to unpack (expected 2)"),
    (iter((1, 2, 3)), ValueError, "too many values to unpack (expected 2)"),
    ((1,), ValueError, "need more than 1 value to unpack"),
    ((), ValueError, "need more than 0 values to unpack"),
    ([], ValueError, "need more than 0 values to unpack"),
    ("a", ValueError, "need more than 1 value to unpack"),
    (("a", 1), TypeError, "an integer is required"),
    ((1, None), TypeError, "an integer is required"),
    ((2**31, 0), OverflowError, "value too large to convert to int"),
    (5, TypeError, "'int' object is not iterable"),
])
def test_place_stops_at_a_malformed_element(element, error, message):
    board = Board(5)
    cached = board.get_player_occupied(1)
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        board.place(1, [(0, 0), element, (4, 4)])
    assert board.get_occupied() == {(0, 0)}   # earlier cells stay written
    assert cached == set()                     # and the cache is not updated


@pytest.mark.parametrize("squares, type_name", [(((0, 0),), "tuple"), (type("L", (list,), {})([(0, 0)]), "L"),
                                                ({(0, 0)}, "set")])
def test_squares_must_be_exactly_a_list(squares, type_name):
    board = Board(3)
    message = f"Argument 'squares' has incorrect type (expected list, got {type_name})"
    for call in (lambda: board.place(1, squares), lambda: board.has_overlap(squares)):
        with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
            call()
    assert board.get_occupied() == set()


def test_none_squares_are_not_iterable():
    board = Board(3)
    for call in (lambda: board.place(1, None), lambda: board.has_overlap(None)):
        with pytest.raises(TypeError, match=f"^{NOT_ITERABLE}$"):
            call()


def test_place_survives_a_list_mutated_during_conversion():
    squares = []

    class Shrinking:
        def __int__(self):
            squares.clear()
            return 1

    squares.extend([(Shrinking(), 1), (2, 2), (3, 3)])
    board = Board(4)
    board.place(1, squares)
    assert board.get_occupied() == {(1, 1)}


def test_place_survives_the_grid_being_replaced_during_conversion():
    board = Board(4)

    class Replacing:
        def __int__(self):
            board.grid = np.zeros((2, 2), dtype=np.int8)
            return 3

    with axis_error(1):
        board.place(1, [(0, 0), (Replacing(), 0)])
    assert not np.asarray(board.grid).any()  # (0, 0) went to the old grid


# ------------------------------------------------------------- has_overlap


@pytest.mark.parametrize("squares, overlap", [
    ([], False),
    ([(0, 0)], False),
    ([(0, 0), (-1, 0)], True),     # off the board
    ([(20, 0)], True),
    ([(5, 5)], True),              # occupied by owner 3
    ([(4, 4), (6, 6), (5, 5)], True),
    ([(5, 5), "junk"], True),      # stops at the deciding square
    ([(-1, 0), None], True),
])
def test_has_overlap(squares, overlap):
    board = Board(20)
    board.place(3, [(5, 5)])
    assert board.has_overlap(squares) is overlap


def test_has_overlap_examines_elements_up_to_the_deciding_one():
    with pytest.raises(ValueError, match="too many values"):
        Board(20).has_overlap([(0, 0), "junk"])


# ------------------------------------------------------------- player queries


def test_get_player_squares_in_row_major_order():
    board = board_with(4, {(3, 0): 1, (0, 2): 1, (1, 0): 1, (2, 3): 2, (0, 1): 1})
    squares = board.get_player_squares(1)
    assert type(squares) is list and squares == [(1, 0), (3, 0), (0, 1), (0, 2)]
    assert all(type(s) is tuple and all(type(c) is int for c in s) for s in squares)
    assert board.get_player_squares(0) == [(0, 0), (2, 0), (1, 1), (2, 1), (3, 1), (1, 2), (2, 2), (3, 2),
                                           (0, 3), (1, 3), (3, 3)]
    assert board.get_player_squares(-3) == []


@pytest.mark.parametrize("cells, corners", [
    ({(0, 0): 1}, {(1, 1)}),
    ({(5, 5): 1}, {(4, 4), (6, 4), (4, 6), (6, 6)}),
    ({(5, 5): 1, (6, 5): 1}, {(4, 4), (6, 4), (5, 4), (7, 4), (4, 6), (6, 6), (5, 6), (7, 6)}),
    ({(5, 5): 1, (6, 6): 2, (4, 4): 1}, {(6, 4), (4, 6), (3, 3), (5, 3), (3, 5)}),
    ({(19, 19): 1}, {(18, 18)}),
    ({(3, 3): 2}, set()),
])
def test_get_player_corners(cells, corners):
    board = board_with(20, cells)
    result = board.get_player_corners(1)
    assert type(result) is set and result == corners


def test_get_player_corners_does_not_use_the_cache():
    board = board_with(10, {(5, 5): 1})
    board._occupied_cache = {1: {(0, 0)}}
    assert board.get_player_corners(1) == {(4, 4), (6, 4), (4, 6), (6, 6)}


# ------------------------------------------------------------- the occupied-squares cache


def test_get_player_occupied_fills_the_cache_once():
    board = board_with(5, {(1, 1): 1, (2, 2): 1, (3, 3): 2})
    squares = board.get_player_occupied(1)
    assert squares == {(1, 1), (2, 2)} and type(squares) is set
    assert board._occupied_cache == {1: squares} and board._occupied_cache[1] is squares
    assert board.get_player_occupied(1) is squares
    assert board.get_player_occupied(4) == set() and 4 in board._occupied_cache


def test_place_extends_a_cached_set_with_the_list_itself():
    board = Board(20)
    squares = board.get_player_occupied(1)
    board.place(1, [(4, 4)])
    assert squares == {(4, 4)}
    board.place(1, [(25, 25), (-1, 3)])     # off the board: in the set, not in the grid
    assert squares == {(4, 4), (25, 25), (-1, 3)}
    assert board.get_occupied() == {(4, 4)}


def test_place_does_not_create_missing_keys():
    board = Board(5)
    board.place(2, [(1, 1)])
    assert board._occupied_cache == {}
    assert board.get_player_occupied(2) == {(1, 1)}


@pytest.mark.parametrize("change", [
    pytest.param(lambda b: b.place(2, [(3, 3)]), id="another owner overwrites"),
    pytest.param(lambda b: b.clear(), id="clear"),
    pytest.param(lambda b: b.grid.__setitem__((3, 3), 0), id="write through a view"),
    pytest.param(lambda b: setattr(b, "grid", np.zeros((5, 5), dtype=np.int8)), id="grid replaced"),
])
def test_cache_goes_stale(change):
    board = Board(5)
    board.place(1, [(3, 3)])
    squares = board.get_player_occupied(1)
    change(board)
    assert board.get_cell(3, 3) != 1
    assert board.get_player_occupied(1) is squares and squares == {(3, 3)}


def test_cache_keys_are_the_argument_not_the_stored_cell():
    board = Board(3)
    board.place(300, [(0, 0)])
    assert board.get_player_occupied(300) == set()
    assert board.get_player_occupied(44) == {(0, 0)}
    board.place(300, [(1, 1)])
    assert board._occupied_cache[300] == {(1, 1)}


def test_mutating_the_returned_set_mutates_the_cache():
    board = Board(3)
    board.get_player_occupied(1).add((9, 9))
    assert board.get_player_occupied(1) == {(9, 9)}


def test_reconstruction_or_a_new_dict_drops_the_cache():
    board = board_with(3, {(0, 0): 1})
    board.get_player_occupied(1)
    board._occupied_cache = {}
    board.place(1, [(1, 1)])
    assert board.get_player_occupied(1) == {(0, 0), (1, 1)}


@pytest.mark.parametrize("stored, result", [(None, None), (frozenset({(1, 1)}), TypeError),
                                            ([(1, 1)], TypeError), ({(1, 1)}, {(1, 1)})])
def test_get_player_occupied_checks_the_stored_value(stored, result):
    board = Board(3)
    board._occupied_cache = {1: stored}
    if result is TypeError:
        with pytest.raises(TypeError, match=re.escape(f"Expected set, got {type(stored).__name__}")):
            board.get_player_occupied(1)
    else:
        assert board.get_player_occupied(1) == result


def test_cache_set_to_none():
    board = Board(3)
    board._occupied_cache = None
    with pytest.raises(TypeError, match=f"^{NOT_ITERABLE}$"):
        board.place(1, [(0, 0), (1, 1)])
    assert board.get_occupied() == {(0, 0), (1, 1)}   # all cells were written first
    with pytest.raises(TypeError, match=f"^{NOT_ITERABLE}$"):
        board.get_player_occupied(1)


def test_cached_set_rejecting_elements_after_the_cells_are_written():
    board = Board(3)
    board.get_player_occupied(1)
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        board.place(1, [[1, 1], (2, 2)])
    assert board.get_occupied() == {(1, 1), (2, 2)}


# ------------------------------------------------------------- subclass overrides


class FixedSquares(Board):
    """A board that claims every owner holds (2, 2) and (7, 7)."""

    def get_player_squares(self, player_idx):
        self.calls = getattr(self, "calls", 0) + 1
        return [(2, 2), (7, 7)]


def test_override_reaches_get_player_occupied_and_get_player_corners():
    board = FixedSquares(8)
    board.place(1, [(3, 3)])
    assert board.get_player_occupied(1) == {(2, 2), (7, 7)}
    assert board.get_player_corners(1) == {(1, 1), (3, 1), (1, 3), (6, 6)}  # (3, 3) is taken
    assert board.calls == 2
    board.get_player_occupied(1)
    assert board.calls == 2   # cached


def test_subclass_without_override_behaves_like_board():
    class Plain(Board):
        pass

    cells = {(1, 1): 1, (2, 3): 1}
    plain, board = Plain(5), board_with(5, cells)
    for (x, y), v in cells.items():
        plain.grid[y, x] = v
    assert plain.get_player_occupied(1) == board.get_player_occupied(1)
    assert plain.get_player_corners(1) == board.get_player_corners(1)


@pytest.mark.parametrize("result, occupied_error, corners_error", [
    (((1, 1),), None, "Expected list, got tuple"),
    (None, NOT_ITERABLE, NOT_ITERABLE),
    (5, "'int' object is not iterable", "Expected list, got int"),
    ([(1, 1, 1)], None, "too many values to unpack (expected 2)"),
])
def test_override_results_are_checked(result, occupied_error, corners_error):
    class Odd(Board):
        def get_player_squares(self, player_idx):
            return result

    board = Odd(3)
    if occupied_error is None:
        assert board.get_player_occupied(1) == set(result)
    else:
        with pytest.raises(TypeError, match="^" + re.escape(occupied_error) + "$"):
            board.get_player_occupied(1)
    with pytest.raises((TypeError, ValueError), match="^" + re.escape(corners_error) + "$"):
        board.get_player_corners(1)
