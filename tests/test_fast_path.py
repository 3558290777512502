"""The native fast paths of the legality queries against the object path.

Two twin games are driven through the same seeded play and the same hostile
changes. The fast twin holds a board of exactly `Board`; the slow twin's board
is a `Board` subclass that overrides nothing, which keeps every query of that
game on the object path. After each change every player's mask, move search
and a few `valid_move` verdicts must agree, the same exceptions included (type
and text), and so must the board's occupied-squares cache afterwards: a fast
answer may not change whether or what the board caches. Moves played on both
twins must keep them in the same state.
"""

import importlib
import pickle
import random

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from cornex_gym.core.cornex_engine import (
    Board,
    CornexGame,
    Move,
    Piece,
    PieceOrientation,
    PieceSet,
    PlayerState,
)


# ------------------------------------------------------------------ helpers
# Module level, so that games holding them can be pickled.


class PlainBoard(Board):
    """Overrides nothing; a game holding one is kept on the object path."""


class PlainPieceSet(PieceSet):
    """Overrides nothing."""


class TaggedMove(Move):
    """A Move subclass: accepted wherever a Move is."""


class TaggedOrientation(PieceOrientation):
    """A PieceOrientation subclass."""


class FussyGame(CornexGame):
    """Rejects a third of the placements the rules allow. The engine's own
    calls reach the override, so the mask's general branch and the move
    search must not answer natively; the mask's diagonal-first branch, which
    never asks valid_move, may."""

    def valid_move(self, player_idx, move):
        return super().valid_move(player_idx, move) and (move.x + move.y) % 3 != 1


class QuittingGame(CornexGame):
    """A player with 12 squares or more has no moves left as far as the turn
    flow is concerned; the search itself is the engine's."""

    def has_valid_moves(self, player_idx):
        return super().has_valid_moves(player_idx) and self.players[player_idx].score < 12


class Never(int):
    """An int that hashes like its value but equals nothing."""

    __hash__ = int.__hash__

    def __eq__(self, other):
        return False

    def __ne__(self, other):
        return True


class SetOfCells(set):
    """A set subclass."""


class SwappingKey(str):
    """A piece_id_map key equal to its text. Each comparison trades `victim`
    for `other` in the watched set, keeping its size, so that an iteration
    of the set goes on."""

    __hash__ = str.__hash__

    def __eq__(self, text):
        if self.victim in self.watched:
            self.watched.discard(self.victim)
            self.watched.add(self.other)
        return str.__eq__(self, text)


def swapping_key(text, watched, victim, other):
    key = SwappingKey(text)
    key.watched, key.victim, key.other = watched, victim, other
    return key


SIZES = [20, 14, 10, 7, 7, 5, 5, 5, 4, 4, 3, 2, 1]  # board sizes, small ones weighted up
BIG = 2**40  # fits no 32-bit cell
HUGE = 2**70  # fits no machine word
debug = importlib.import_module("cornex_gym.core._engine_debug")


def custom_pieces():
    """A small hand-made piece set: a repeated name, a tall bar and a shape
    whose squares are listed out of order."""
    return PieceSet([
        Piece("A1", [(0, 0)]),
        Piece("D2", [(0, 0), (1, 0)]),
        Piece("L3", [(1, 1), (0, 0), (0, 1)]),
        Piece("D2", [(0, 0), (0, 1), (0, 2)]),
        Piece("I6", [(0, i) for i in range(6)]),
    ])


def make_pieces(kind):
    return None if kind == "standard" else custom_pieces()


_KEYS = {}


def action_keys(size, kind):
    """(piece_id, orientation_id, x, y) of every action, read from a third
    game so that the twins' own structures are not touched."""
    if (size, kind) not in _KEYS:
        try:
            _KEYS[size, kind] = list(CornexGame(size, make_pieces(kind))._move_to_action)
        except ValueError:  # a size no board can have
            _KEYS[size, kind] = []
    return _KEYS[size, kind]


def pick(seq, i):
    seq = list(seq)
    return seq[i % len(seq)]


def outcome(fn, *args):
    """What a call gave, as a comparable value: the result or the exception."""
    try:
        result = fn(*args)
    except Exception as exc:  # noqa: BLE001 - every exception is compared
        return ("raised", type(exc), str(exc))
    if isinstance(result, np.ndarray):
        return ("array", type(result), result.dtype.str, result.shape, result.tobytes())
    return ("value", type(result), result)


def describe(o):
    if o[0] == "array":
        mask = np.frombuffer(o[4], dtype=o[2])
        return f"{o[1].__name__} {o[2]} {o[3]}, true at {np.flatnonzero(mask)[:12].tolist()}..."
    return repr(o)


def canon(value):
    """A comparable copy built without comparing the objects themselves:
    some hostile entries equal nothing, and some change state when compared."""
    if isinstance(value, (tuple, list)):
        return (type(value), tuple(canon(v) for v in value))
    if isinstance(value, (set, frozenset)):
        return (type(value), len(value), frozenset(canon(v) for v in value))
    if isinstance(value, dict):
        return (type(value), tuple((canon(k), canon(v)) for k, v in value.items()))
    return (type(value), repr(value))


def cache_view(game):
    """The board's cache as a comparable value (copies, not the sets)."""
    try:
        cache = game.board._occupied_cache
    except Exception as exc:  # noqa: BLE001
        return ("raised", type(exc), str(exc))
    if not isinstance(cache, dict):
        return ("value", cache)
    return ("dict", [(canon(k), canon(v)) for k, v in cache.items()])


def players_view(game):
    players = game.players
    return [(type(p), canon(p.available_pieces), canon(p.corners), p.score, p.has_started,
             p.can_move, p.idx) for p in players]


def snapshot(game):
    return {
        "state": outcome(lambda: canon(game.get_state())),
        "grid": outcome(lambda: np.array(game.board.grid)),
        "size": outcome(lambda: game.board.size),
        "cache": cache_view(game),
        "players": outcome(players_view, game),
        "turn": (game.current_player, game.game_over, game.rounds, game.num_players, game.corner_rule),
    }


def forced_slow(board):
    """The same board (same grid storage, same cache dict) as a PlainBoard."""
    twin = PlainBoard.__new__(PlainBoard)
    twin.size = board.size
    twin.grid = board.grid
    twin._occupied_cache = board._occupied_cache
    return twin


class Twins:
    def __init__(self, size, num_players, corner_rule, game_cls, kind):
        self.size = size
        self.kind = kind
        self.games = [game_cls(size, make_pieces(kind), num_players, corner_rule)
                      for _ in range(2)]
        self.games[1].board = PlainBoard(size)
        self.kept = ([], [])  # references each twin's side keeps across steps
        self.masks = {}  # the fast twin's last masks, by player

    @property
    def fast(self):
        return self.games[0]

    @property
    def slow(self):
        return self.games[1]

    def keep_slow(self):
        # Copies, pickles, resets and board replacements may hand the slow
        # twin a plain Board; put the same board back behind the subclass.
        if type(self.slow.board) is Board:
            self.slow.board = forced_slow(self.slow.board)

    def same(self, what, fn):
        """Calls fn(game) on the fast twin, then the slow one; the outcomes
        and the caches afterwards must match."""
        got = []
        for game in self.games:
            got.append((outcome(fn, game), cache_view(game)))
        (fo, fc), (so, sc) = got
        assert fo == so, f"{what}:\n fast {describe(fo)}\n slow {describe(so)}"
        assert fc == sc, f"{what} left different caches:\n fast {fc}\n slow {sc}"
        return fo

    def same_state(self, what):
        f, s = snapshot(self.fast), snapshot(self.slow)
        for key in f:
            assert f[key] == s[key], f"{what}: {key} differs:\n fast {f[key]}\n slow {s[key]}"

    def check(self, picks):
        """Every legality query for every player, and one index past them."""
        players = self.fast.players
        n = len(players) if isinstance(players, list) else 1
        keys = action_keys(self.size, self.kind)
        self.masks = {}
        for p in [*range(n), n]:
            mask = self.same(f"get_valid_actions({p})", lambda g: g.get_valid_actions(p))
            self.masks[p] = mask
            self.same(f"has_valid_moves({p})", lambda g: g.has_valid_moves(p))
            candidates = [keys[i % len(keys)] for i in picks] if keys else []
            if mask[0] == "array":
                legal = np.flatnonzero(np.frombuffer(mask[4], dtype=bool))
                candidates += [keys[a] for a in [*legal[:1], *legal[-1:]] if a < len(keys)]
            candidates += [(0, 0, self.size, 0), (0, -1, 0, 0), (-1, 0, 0, 0)]
            for key in candidates:
                self.same(f"valid_move({p}, Move{key})", lambda g: g.valid_move(p, Move(*key)))

    def play(self, choice):
        """play_move of the current player (a legal action when the last
        masks offer one), then next_player, on both twins."""
        p = self.fast.current_player
        mask = self.masks.get(p)
        legal, count = [], 1
        if mask is not None and mask[0] == "array":
            legal = np.flatnonzero(np.frombuffer(mask[4], dtype=bool)).tolist()
            count = max(mask[3][0], 1)
        action = pick(legal, choice) if legal else choice % count
        self.same(f"play_move({p}, {action})", lambda g: g.play_move(p, action))
        self.same("next_player()", lambda g: g.next_player())
        self.same_state(f"after play_move({p}, {action})")


# --------------------------------------------------------- hostile changes
# Each change is applied to the fast twin and then to the slow twin with the
# same numbers. `slow` tells the change which twin it is on (a replacement
# board is a PlainBoard there); `kept` is that twin's list of kept references.
# A change may return a callable that undoes it, or (game, whether its action
# space was enumerated anew) for a game that replaces the twin.


def cell_variant(x, y, k, hashable=False):
    """(x, y) as the k-th kind of entry: plain, moved, or an odd object."""
    variants = [
        (x, y), (x + 1, y), (x, -1), (bool(x), y), (float(x), y), (x + BIG, y),
        (x + HUGE, y), (Never(x), y), (np.int64(x), y), (x, y, 0),
    ]
    if not hashable:
        variants.append([x, y])
    return variants[k % len(variants)]


def near_owner(board, owner, c, d):
    """A cell diagonal to one of the owner's cells (any cell when none)."""
    size = max(board.size, 1)
    squares = board.get_player_squares(owner)
    if not squares:
        return c % size, d % size
    x, y = pick(squares, c)
    dx, dy = pick([(-1, -1), (1, -1), (-1, 1), (1, 1)], d)
    return x + dx, y + dy


def nudged(value):
    if type(value) is int:
        return value + 1
    if isinstance(value, Move):
        return Move(value.piece_id, value.orientation_id, value.x + 1, value.y)
    if isinstance(value, tuple) and len(value) == 2:
        return (value[1], value[0])
    if isinstance(value, list):
        return list(reversed(value))
    return None


def change_action_moves(g, slow, kept, a, b, c, d):
    moves = g._action_moves
    i = a % len(moves)
    m = moves[i]
    variants = [
        lambda: Move(m.piece_id, m.orientation_id, m.x, m.y),
        lambda: Move(m.piece_id, m.orientation_id, m.x + 1, m.y),
        lambda: Move(m.piece_id, m.orientation_id, m.y, m.x),
        lambda: Move(m.piece_id + 1, m.orientation_id, m.x, m.y),
        lambda: None,
        lambda: TaggedMove(m.piece_id, m.orientation_id, m.x, m.y),
        lambda: moves[(i + c) % len(moves)],
    ]
    moves[i] = pick(variants, b)()


def change_move_field(g, slow, kept, a, b, c, d):
    move = g.get_move(a % g.num_actions)
    field = pick(["piece_id", "orientation_id", "x", "y"], b)
    setattr(move, field, getattr(move, field) + pick([0, 1, -1], c))


def change_action_moves_list(g, slow, kept, a, b, c, d):
    moves = g._action_moves
    old = moves
    g._action_moves = pick([
        lambda: list(moves),
        lambda: [Move(m.piece_id, m.orientation_id, m.x, m.y) for m in moves],
        lambda: moves[:-1],
        lambda: moves + [moves[a % len(moves)]],
        lambda: None,
    ], b)()
    return lambda: setattr(g, "_action_moves", old)


def change_by_piece_entry(g, slow, kept, a, b, c, d):
    lists = g._actions_by_piece
    p = a % len(lists)
    entry = lists[p]
    lists[p] = pick([
        lambda: list(entry),
        lambda: tuple(entry),
        lambda: list(reversed(entry)),
        lambda: entry[:-1],
        lambda: list(entry) + [c % g.num_actions],
        lambda: [True] + list(entry)[1:],
        lambda: [np.int64(x) for x in entry],
        lambda: lists[(p + 1) % len(lists)],
        lambda: (x for x in list(entry)),  # used up by the first query
        lambda: None,
    ], b)()


def change_by_piece_list(g, slow, kept, a, b, c, d):
    lists = g._actions_by_piece
    g._actions_by_piece = pick([
        lambda: list(lists),
        lambda: [list(e) for e in lists],
        lambda: lists[:-1],
        lambda: lists + [[]],
        lambda: None,
    ], b)()
    return lambda: setattr(g, "_actions_by_piece", lists)


def orientation_of(g, a, b):
    return pick(pick(g.piece_set.orientations, a), b)


def change_orientation_cells(g, slow, kept, a, b, c, d):
    o = orientation_of(g, a, b)
    field = pick(["squares", "corners"], c)
    cells = getattr(o, field)
    j = d % max(len(cells), 1)
    x, y = cells[j] if cells else (0, 0)
    new = pick([
        lambda: list(cells),
        lambda: list(reversed(cells)),
        lambda: cells[:-1],
        lambda: cells + [(x, y)],
        lambda: cells[:j] + [cell_variant(x, y, d // 7)] + cells[j + 1:],
        lambda: None,
    ], c // 2)()
    setattr(o, field, new)
    return lambda: setattr(o, field, cells)


def change_orientation_cell_in_place(g, slow, kept, a, b, c, d):
    o = orientation_of(g, a, b)
    cells = o.squares if c % 2 else o.corners
    j = d % len(cells)
    cells[j] = cell_variant(*cells[j], c // 2)


def change_orientation_entry(g, slow, kept, a, b, c, d):
    inner = pick(g.piece_set.orientations, a)
    k = b % len(inner)
    o = inner[k]
    inner[k] = pick([
        lambda: inner[(k + 1) % len(inner)],
        lambda: PieceOrientation(o.piece_id, o.orientation_id, list(o.squares), list(o.corners)),
        lambda: TaggedOrientation(o.piece_id, o.orientation_id, list(o.squares), list(o.corners)),
        lambda: None,
    ], c)()
    return lambda: inner.__setitem__(k, o)


def change_orientations_list(g, slow, kept, a, b, c, d):
    ps = g.piece_set
    old = ps.orientations
    ps.orientations = pick([
        lambda: [list(inner) for inner in old],
        lambda: [list(reversed(inner)) for inner in old],
        lambda: old[:-1],
        lambda: None,
    ], b)()
    return lambda: setattr(ps, "orientations", old)


def change_pieces(g, slow, kept, a, b, c, d):
    # The standard pieces list is shared by every default game: replace it,
    # never change it in place.
    ps = g.piece_set
    old = ps.pieces
    i = a % len(old)
    pieces = list(old)
    pieces[i] = pick([
        lambda: old[i],
        lambda: old[(i + 1) % len(old)],
        lambda: Piece("Q9", old[i].squares),
        lambda: None,
    ], b)()
    ps.pieces = pieces if c % 4 else None
    return lambda: setattr(ps, "pieces", old)


def change_piece_ids(g, slow, kept, a, b, c, d):
    ps = g.piece_set
    old = ps.piece_id_map
    ids = dict(old)
    name = pick(sorted(ids), a)
    n = len(ps.pieces)
    if b % 9 == 8:  # the same id under a key whose comparisons change a player's set
        names = sorted(ids)
        watched = pick(g.players, d).available_pieces
        ids[swapping_key(name, watched, pick(names, c), pick(names, c + 1))] = ids.pop(name)
    else:
        ids[name] = pick([c % n, -1 - c % n, True, n, BIG, "0", None, np.int64(c % n)], b)
    ps.piece_id_map = ids
    return lambda: setattr(ps, "piece_id_map", old)


def change_piece_set(g, slow, kept, a, b, c, d):
    old = g.piece_set
    g.piece_set = pick([
        lambda: PieceSet(list(old.pieces)),
        lambda: PlainPieceSet(list(old.pieces)),
        lambda: None,
    ], b)()
    return lambda: setattr(g, "piece_set", old)


def change_available(g, slow, kept, a, b, c, d):
    player = pick(g.players, a)
    names = sorted(g.piece_set.piece_names)
    available = player.available_pieces
    variants = [
        lambda: available.discard(pick(names, c)),
        lambda: available.discard(pick(names, c)),
        lambda: available.add(pick(names, c)),
        lambda: available.add("Q9"),
        lambda: setattr(player, "available_pieces", set()),
        lambda: setattr(player, "available_pieces", set(names)),
        lambda: setattr(player, "available_pieces", None),
        lambda: setattr(player, "available_pieces", {pick(names, c)}),
    ]
    pick(variants, b)()


def change_corners(g, slow, kept, a, b, c, d):
    player = pick(g.players, a)
    size = max(g.board_size, 1)
    variants = [
        lambda: player.corners.clear(),
        lambda: player.corners.add((c % size, d % size)),
        lambda: setattr(player, "corners", None),
        lambda: setattr(player, "corners", {(0, 0)}),
        lambda: setattr(player, "corners", set()),
    ]
    pick(variants, b)()


def change_flags(g, slow, kept, a, b, c, d):
    player = pick(g.players, a)
    field = pick(["can_move", "has_started"], b)
    setattr(player, field, not getattr(player, field))


def change_players(g, slow, kept, a, b, c, d):
    players = g.players
    i, j = a % len(players), c % len(players)

    def fresh(src):
        p = PlayerState()
        p.idx = src.idx
        p.available_pieces = None if src.available_pieces is None else set(src.available_pieces)
        p.corners = None if src.corners is None else set(src.corners)
        p.score, p.has_started, p.can_move = src.score, src.has_started, src.can_move
        return p

    def swap():
        players[i], players[j] = players[j], players[i]

    variants = [
        lambda: players.__setitem__(i, fresh(players[i])),
        swap,
        lambda: players.__setitem__(i, None),
        lambda: setattr(g, "players", players[:-1]),
        lambda: setattr(g, "players", players + [fresh(players[i])]),
        lambda: setattr(g, "players", list(players)),
        lambda: setattr(g, "players", None),
    ]
    pick(variants, b)()
    return lambda: setattr(g, "players", players)


def change_starting_corners(g, slow, kept, a, b, c, d):
    corners = g._starting_corners
    i = a % len(corners)
    size = max(g.board_size, 1)
    x, y = c % size, d % size
    variants = [
        lambda: corners.__setitem__(i, (x, y)),
        lambda: corners.__setitem__(i, cell_variant(*corners[i], c)),
        lambda: corners.__setitem__(i, cell_variant(x, y, d)),
        lambda: setattr(g, "_starting_corners", corners[:-1]),
        lambda: setattr(g, "_starting_corners", corners + [(0, 0)] * 3),
        lambda: setattr(g, "_starting_corners", None),
    ]
    pick(variants, b)()
    return lambda: setattr(g, "_starting_corners", corners)


def change_game_fields(g, slow, kept, a, b, c, d):
    variants = [
        lambda: setattr(g, "corner_rule", not g.corner_rule),
        lambda: setattr(g, "board_size", g.board_size + pick([-1, 1, 5], c)),
        lambda: setattr(g, "num_players", c % 7),
        lambda: setattr(g, "current_player", c % 7),
        lambda: setattr(g, "game_over", not g.game_over),
    ]
    pick(variants, b)()


def change_grid(g, slow, kept, a, b, c, d):
    grid = g.board.grid
    rows, cols = grid.shape
    y, x = c % max(rows, 1), d % max(cols, 1)
    owner = a % 8
    value = pick([0, owner, owner, -1, 127, -128], b)
    variant = b // 6 % 4
    if variant == 0:
        grid[y, x] = value
    elif variant == 1:
        grid[y, :] = value
    elif variant == 2:
        grid[:, :] = 0
    else:
        grid[y:y + 3, x:x + 2] = owner


def change_cache(g, slow, kept, a, b, c, d):
    board = g.board
    cache = board._occupied_cache
    key = 1 + a % 7 if a % 8 else 0
    size = board.size
    x, y = near_owner(board, key, c, d)
    variants = [
        lambda: cache.pop(key, None),
        lambda: cache.__setitem__(key, None),
        lambda: cache.__setitem__(key, list(cache.get(key) or ())),
        lambda: cache.setdefault(key, set()).add(cell_variant(x, y, c // 4, hashable=True)),
        lambda: cache.setdefault(key, set()).add(cell_variant(x, y, d // 4, hashable=True)),
        lambda: cache.setdefault(key, set()).add((size + c % 3, y)),
        lambda: cache.setdefault(key, set()).add((x, y)),
        lambda: cache.get(key) and cache[key].discard(pick(sorted(cache[key], key=repr), c)),
        lambda: cache.__setitem__(key, frozenset(cache.get(key) or ())),
        lambda: cache.__setitem__(key, SetOfCells(cache.get(key) or ())),
        lambda: cache.__setitem__(float(key), set(cache.get(key) or ())),
        lambda: cache.__setitem__(key, set()),
        lambda: board.get_player_occupied(key),
        lambda: setattr(board, "_occupied_cache", {}),
        lambda: setattr(board, "_occupied_cache", None),
    ]
    pick(variants, b)()


def change_place(g, slow, kept, a, b, c, d):
    size = g.board.size
    squares = [(c % max(size, 1), d % max(size, 1)), (c % max(size, 1) + 1, d % max(size, 1))]
    if b % 2:
        squares.append((size + b % 3, 0))
    if b % 3 == 0:
        squares.append((-1, d % max(size, 1)))
    g.board.place(a % 8, squares)


def change_apply(g, slow, kept, a, b, c, d):
    g.apply_move(a % 7, Move(*pick(g._move_to_action, c)))


def copied_board(board, cls, size=None):
    size = board.size if size is None else size
    new = cls(size)
    old = np.asarray(board.grid)
    n = min(size, old.shape[0]), min(size, old.shape[1])
    np.asarray(new.grid)[:n[0], :n[1]] = old[:n[0], :n[1]]
    cache = board._occupied_cache
    new._occupied_cache = None if cache is None else {
        k: set(v) if type(v) is set else v for k, v in cache.items()}
    return new


def change_board(g, slow, kept, a, b, c, d):
    board = g.board
    exact = PlainBoard if slow else Board
    size = board.size
    grow = pick([-2, -1, 1, 2], c)

    def regrid(rows, cols, layout):
        old = np.asarray(board.grid)
        new = np.zeros((max(rows, 0), max(cols, 0)), dtype=np.int8)
        n = min(rows, old.shape[0]), min(cols, old.shape[1])
        new[:n[0], :n[1]] = old[:n[0], :n[1]]
        if layout == 1:
            new = np.asfortranarray(new)
        elif layout == 2:  # every other row and column of a larger array
            wide = np.zeros((2 * new.shape[0], 2 * new.shape[1]), dtype=np.int8)
            wide[::2, ::2] = new
            new = wide[::2, ::2]
        elif layout == 3:  # negative strides
            new = new[::-1, ::-1].copy()[::-1, ::-1]
        board.grid = new

    variants = [
        lambda: setattr(g, "board", copied_board(board, exact)),
        lambda: setattr(g, "board", copied_board(board, PlainBoard)),
        lambda: setattr(g, "board", copied_board(board, exact, max(size + grow, 0))),
        lambda: setattr(g, "board", board.copy()),
        lambda: setattr(board, "size", size + pick([-1, 1, 0, 3], c)),
        lambda: regrid(size, size, d % 4),
        lambda: regrid(size + pick([1, 3, 0], c), size + pick([0, 2], d), d % 4),
        lambda: regrid(size - 1, size, d % 4),
        lambda: setattr(board, "grid", None),
        lambda: setattr(g, "board", None),
        lambda: setattr(g, "board", "a board"),
    ]
    grid = board.grid
    pick(variants, b)()

    def undo():
        board.grid = grid
        board.size = size
        g.board = board

    return undo


def change_shape_and_rebuild(g, slow, kept, a, b, c, d):
    """An orientation's squares or corners changed without any error to
    follow, then the game copied, restored from a pickle or constructed again
    in place: the compiled geometry is then built from the changed shape."""
    o = orientation_of(g, a, b)
    field = pick(["squares", "corners"], c)
    cells = getattr(o, field)
    x, y = cells[0]
    setattr(o, field, pick([
        lambda: list(reversed(cells)),
        lambda: cells + cells[:1],
        lambda: [(u + 1, v) for u, v in cells],
        lambda: [(u, v - 1) for u, v in cells],
        lambda: cells[1:],
        lambda: [],
        lambda: cells + [(x + 1, y), (x, y + 1)],
        lambda: cells + [(5, 5), (-3, 7)],
        lambda: [(x, y)],
    ], c // 2)())
    return replace_game(g, slow, kept, a, pick([0, 1, 3], d), c, d)


def keep_reference(g, slow, kept, a, b, c, d):
    """Reads a container and keeps it: mutated by a later step."""
    getters = [  # the first seven: what the compiled tables were built from
        lambda: pick(g._actions_by_piece, a),
        lambda: g._actions_by_piece,
        lambda: g._action_moves,
        lambda: orientation_of(g, a, c).squares,
        lambda: orientation_of(g, a, c).corners,
        lambda: pick(g.piece_set.orientations, a),
        lambda: g.piece_set.orientations,
        lambda: pick(g.players, a).available_pieces,
        lambda: pick(g.players, a).corners,
        lambda: g.board.get_player_occupied(a % 7),
        lambda: g.board._occupied_cache,
        lambda: g.board.grid,
        lambda: g.players,
        lambda: g._starting_corners,
    ]
    kept.append(pick(getters, b)())


def mutate_kept(g, slow, kept, a, b, c, d):
    """Mutates a kept container; when there is none, keeps one of those the
    compiled tables were built from, so the queries in between see it held."""
    if not kept:
        return keep_reference(g, slow, kept, a, b % 7, c, d)
    obj = pick(kept, a)
    if isinstance(obj, list):
        n = len(obj)
        i, j = c % max(n, 1), d % max(n, 1)
        pick([
            lambda: obj.__setitem__(i, obj[j]),
            lambda: obj.__setitem__(i, nudged(obj[i])),
            lambda: obj.__delitem__(i),
            lambda: obj.append(obj[i]),
            lambda: obj.reverse(),
            lambda: obj.clear(),
            lambda: obj.__setitem__(i, cell_variant(c % 5, d % 5, b)),
        ], b)()
    elif isinstance(obj, (set, dict)):
        size = max(g.board_size, 1)
        cell = (c % size, d % size)
        if isinstance(obj, dict):
            pick([lambda: obj.pop(c % 7, None), lambda: obj.__setitem__(c % 7, {cell}),
                  lambda: obj.clear()], b)()
        else:
            pick([lambda: obj.add(cell), lambda: obj.clear(), lambda: obj.add("I1"),
                  lambda: obj.discard(pick(sorted(obj, key=repr), c)) if obj else None,
                  lambda: obj.add((True, d % size))], b)()
    else:
        grid = obj
        rows, cols = grid.shape
        grid[c % max(rows, 1), d % max(cols, 1)] = b % 5


def replace_game(g, slow, kept, a, b, c, d):
    """Returns (game, whether its action space was enumerated anew)."""
    variant = b % 5
    if variant == 0:
        return g.copy(), True
    if variant == 1:
        return pickle.loads(pickle.dumps(g)), False
    if variant == 2:
        g.reset()
        return g, False
    if variant == 3:  # constructed again in place, possibly at another size
        g.__init__(pick([g.board_size, *SIZES], c), g.piece_set, g.num_players, g.corner_rule)
        return g, True
    # A construction that fails part way through the action space.
    pieces = PieceSet(list(g.piece_set.pieces))
    pick(pick(pieces.orientations, c), d).squares = []
    g.__init__(g.board_size, pieces, g.num_players, g.corner_rule)
    return g, False


CHANGES = [
    change_action_moves, change_move_field, change_action_moves_list,
    change_by_piece_entry, change_by_piece_list,
    change_orientation_cells, change_orientation_cell_in_place, change_orientation_entry,
    change_orientations_list, change_pieces, change_piece_ids, change_piece_set,
    change_available, change_corners, change_flags, change_players, change_starting_corners,
    change_game_fields, change_grid, change_cache, change_place, change_apply, change_board,
    keep_reference, mutate_kept, replace_game, change_shape_and_rebuild,
]


def apply_change(twins, change, args):
    """The change on both twins; returns the two undos (or Nones)."""
    replaced = [None, None]
    undos = [None, None]
    results = []
    for side, game in enumerate(twins.games):
        try:
            r = change(game, side == 1, twins.kept[side], *args)
        except Exception as exc:  # noqa: BLE001
            results.append(("raised", type(exc), str(exc)))
            continue
        results.append(("done", type(r)))
        if isinstance(r, tuple):
            replaced[side] = r
        elif callable(r):
            undos[side] = r
    assert results[0] == results[1], f"{change.__name__}{args}: fast {results[0]}, slow {results[1]}"
    for side, r in enumerate(replaced):
        if r is not None:
            twins.games[side] = r[0]
            if r[1]:
                twins.size = r[0].board_size
    twins.keep_slow()
    twins.same_state(f"after {change.__name__}{args}")
    return undos


# ------------------------------------------------------------------- tests


@st.composite
def scenarios(draw):
    return {
        "size": draw(st.sampled_from(SIZES)),
        "num_players": draw(st.integers(1, 6)),
        "corner_rule": draw(st.booleans()),
        "game_cls": draw(st.sampled_from([CornexGame, CornexGame, FussyGame, QuittingGame])),
        "kind": draw(st.sampled_from(["standard", "standard", "standard", "custom"])),
        "seed": draw(st.integers(0, 2**32 - 1)),
    }


def play_opening(twins, rng, plies):
    """Seeded random play, the moves chosen on a third game kept in step."""
    pilot = CornexGame(twins.size, make_pieces(twins.kind), twins.fast.num_players,
                       twins.fast.corner_rule)
    for _ in range(plies):
        if pilot.game_over:
            break
        p = pilot.current_player
        legal = np.flatnonzero(pilot.get_valid_actions(p)).tolist()
        action = rng.choice(legal) if legal else 0
        pilot.play_move(p, action)
        pilot.next_player()
        twins.same(f"play_move({p}, {action})", lambda g: g.play_move(p, action))
        twins.same("next_player()", lambda g: g.next_player())
    twins.same_state("after the opening")


number = st.integers(0, 2**20)


@pytest.mark.spread
@pytest.mark.parametrize("focus", CHANGES, ids=lambda change: change.__name__)
@settings(max_examples=15, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(scenario=scenarios(), data=st.data())
def test_fast_and_object_paths_agree_under_hostile_changes(focus, scenario, data):
    """Each run leans on one kind of change; the other kinds come in between,
    and references kept earlier are mutated later."""
    size = scenario["size"]
    twins = Twins(size, scenario["num_players"], scenario["corner_rule"],
                  scenario["game_cls"], scenario["kind"])
    rng = random.Random(scenario["seed"])
    play_opening(twins, rng, data.draw(st.integers(0, 3 * size), label="opening plies"))
    picks = data.draw(st.lists(number, min_size=2, max_size=2), label="valid_move picks")
    twins.check(picks)
    change = st.tuples(st.one_of(st.just(focus), st.just(focus), st.sampled_from(CHANGES)),
                       st.tuples(number, number, number, number))
    for _ in range(data.draw(st.integers(1, 5), label="steps")):
        undos = []
        for fn, args in data.draw(st.lists(change, min_size=1, max_size=3), label="changes"):
            undos.append(apply_change(twins, fn, args))
        twins.check(picks)
        if data.draw(st.booleans(), label="undo") and all(all(u) for u in undos):
            for pair in reversed(undos):
                for undo in pair:
                    undo()
            del undos, pair, undo
            twins.keep_slow()
            twins.check(picks)
        if data.draw(st.booleans(), label="play"):
            twins.play(data.draw(number, label="choice"))


# --------------------------------------------------- positions found so far
# Small positions on which the two paths once disagreed, kept as cases of
# their own. Each setup runs on both twins (one-player 5 x 5 games).


class LookupFails(CornexGame):
    """valid_move cannot even be looked up on this game."""

    @property
    def valid_move(self):
        raise RuntimeError("no validator here")


def opened(g):
    g.play_move(0, 0)  # I1 in player 0's starting corner


def cached_list_and_no_candidate(g):
    # A cached entry that is not a set is an error only for a move that
    # reaches the contact test; with no pieces left none does.
    opened(g)
    g.board._occupied_cache[1] = [(0, 0)]
    g.players[0].available_pieces = set()
    g.players[0].corners = set()


def cached_list_and_no_room(g):
    opened(g)
    g.board.grid[:, :] = 9
    g.board.grid[0, 0] = 1
    g.board._occupied_cache[1] = [(0, 0)]
    g.players[0].corners = set()


def starting_corner_equal_to_nothing(g):
    g._starting_corners = [(Never(0), 0)] * 4


def cached_cell_equal_to_nothing(g):
    opened(g)
    g.board._occupied_cache[1] = {(Never(0), 0)}


def no_candidate(g):
    g.players[0].available_pieces = set()


def id_lookup_that_trades_names(g):
    # Looking up the second name compares it with a key that trades the
    # first name, already taken from the player's set, for "V3" before any
    # move of that piece is judged.
    available = g.players[0].available_pieces = {"I1", "I2"}
    first, second = available
    ids = dict(g.piece_set.piece_id_map)
    ids[swapping_key(second, available, first, "V3")] = ids.pop(second)
    g.piece_set.piece_id_map = ids


@pytest.mark.parametrize("game_cls, setup", [
    (CornexGame, cached_list_and_no_candidate),
    (CornexGame, cached_list_and_no_room),
    (CornexGame, starting_corner_equal_to_nothing),
    (CornexGame, cached_cell_equal_to_nothing),
    (LookupFails, no_candidate),
    (CornexGame, id_lookup_that_trades_names),
], ids=lambda v: v.__name__)
def test_positions_the_paths_disagreed_on(game_cls, setup):
    twins = Twins(5, 1, True, game_cls, "standard")
    for g in twins.games:
        setup(g)
    twins.same_state(setup.__name__)
    twins.check([0, 400])


# ------------------------------------------------- boards beyond 64 columns
# Their rows take two 64-bit words. A whole mask on the object path costs
# seconds there, so each native mask is checked against valid_move (always
# the object path) on every action that could be legal: those with a square
# diagonal to one of the player's cells once it has started, those at its
# starting corner before that; where the opening is free, on a sample.


class Numbering:
    """The action space as the construction describes it, from the orientations."""

    def __init__(self, game):
        n = game.board_size
        self.blocks = []  # (first id, piece, orientation, squares, nx, ny)
        first = 0
        for p in range(len(game.piece_set.pieces)):
            for k, o in enumerate(game.piece_set.get_orientations(p)):
                nx = n - max(x for x, _ in o.squares)
                ny = n - max(y for _, y in o.squares)
                if nx > 0 and ny > 0:
                    self.blocks.append((first, p, k, o.squares, nx, ny))
                    first += nx * ny
        self.count = first

    def keys(self):
        for _, p, k, _, nx, ny in self.blocks:
            yield from ((p, k, x, y) for x in range(nx) for y in range(ny))

    def key(self, a):
        first, p, k, _, _, ny = next(b for b in reversed(self.blocks) if b[0] <= a)
        return (p, k, (a - first) // ny, (a - first) % ny)

    def at(self, x, y):
        """The ids of the actions at position (x, y)."""
        return [first + x * ny + y for first, _, _, _, nx, ny in self.blocks if x < nx and y < ny]

    def covering(self, cells):
        """The ids of the actions with a square on one of `cells`."""
        for first, _, _, squares, nx, ny in self.blocks:
            for cx, cy in cells:
                for sx, sy in squares:
                    x, y = cx - sx, cy - sy
                    if 0 <= x < nx and 0 <= y < ny:
                        yield first + x * ny + y


def possibly_legal(game, numbering, p, rng):
    player = game.players[p]
    if player.has_started:
        own = np.argwhere(np.asarray(game.board.grid) == p + 1)  # (y, x) rows
        n = game.board_size
        cells = {(x + dx, y + dy) for y, x in own.tolist() for dx in (-1, 1) for dy in (-1, 1)
                 if 0 <= x + dx < n and 0 <= y + dy < n}
        return set(numbering.covering(cells))
    if game.corner_rule and len(game.players) <= len(game._starting_corners):
        return set(numbering.at(*game._starting_corners[p]))
    return {rng.randrange(numbering.count) for _ in range(300)}


def check_wide(game, numbering, p, rng):
    """The mask offers the moves of the pieces its player's names resolve to
    (a repeated name resolves to one of them) that valid_move accepts."""
    mask = game.get_valid_actions(p)
    assert mask.shape == (numbering.count,)
    named = {game.piece_set.get_piece_id(name) for name in game.players[p].available_pieces}
    legal = np.flatnonzero(mask).tolist()
    asked = possibly_legal(game, numbering, p, rng) | set(legal if len(legal) <= 500 else rng.sample(legal, 500))
    for a in sorted(asked):
        key = numbering.key(a)
        expected = key[0] in named and game.valid_move(p, Move(*key))
        assert mask[a] == expected, f"player {p}, {key}"
    assert game.has_valid_moves(p) == mask.any()
    return mask


@pytest.mark.parametrize("size, num_players, corner_rule, kind, plies", [
    (65, 4, True, "standard", 16),
    (96, 2, False, "custom", 30),
    (127, 5, True, "custom", 30),
    (128, 6, True, "custom", 30),
    (128, 4, True, "custom", 30),
])
def test_wide_boards_take_the_fast_path_and_agree(size, num_players, corner_rule, kind, plies):
    game = CornexGame(size, make_pieces(kind), num_players, corner_rule)
    numbering = Numbering(game)
    rng = random.Random(size * 10 + num_players)
    debug.reset_fast_path_misses()
    for _ in range(plies):
        masks = [check_wide(game, numbering, p, rng) for p in range(num_players)]
        p = game.current_player
        mask = masks[p]
        if mask.any():
            assert game.play_move(p, int(rng.choice(np.flatnonzero(mask))))
        game.next_player()
    # A started player without corner cells is judged by the general rules,
    # on the square set fetched in the middle of the scan: cached, then
    # filled by that fetch (the position is read again after it).
    game.players[0].corners = set()
    check_wide(game, numbering, 0, rng)
    game.board._occupied_cache = {}
    check_wide(game, numbering, 0, rng)
    assert not any(debug.fast_path_misses().values())
    if kind == "custom":
        assert list(game._move_to_action) == list(numbering.keys())
    else:
        ids = (0, numbering.count // 2, numbering.count - 1)
        moves = [game.get_move(a) for a in ids]
        assert [(m.piece_id, m.orientation_id, m.x, m.y) for m in moves] == [numbering.key(a) for a in ids]


def test_boards_beyond_two_words_stay_on_the_object_path():
    game = CornexGame(129, custom_pieces(), 2)
    debug.reset_fast_path_misses()
    opening = [game.get_move(a) for a in np.flatnonzero(game.get_valid_actions(0))]
    assert {why: n for why, n in debug.fast_path_misses().items() if n} == {"board size": 1}
    assert opening and all((m.x, m.y) == (0, 0) for m in opening)
