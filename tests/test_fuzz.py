"""Hostile-input fuzzing of the whole engine surface.

A stateful test keeps a small pool of objects of all seven classes (and of
Python subclasses of them) and applies random sequences of every public
operation to them: methods with valid and hostile arguments, assignments and
deletions of every writable attribute, in-place mutation of the containers the
attributes return, grids of every shape, dtype and layout, pickling and copying,
and damaged states fed to ``__setstate__`` and the reconstruction functions.
Hostile objects run Python code from inside the engine (integer conversion,
truth tests, hashing and comparison in set and dict lookups, iteration, buffer
export, destructors, overridden methods) and use it to change or rebuild other
objects of the pool, or to run the garbage collector, in the middle of a call.

The only allowed outcomes are a result or a Python exception of a documented
type. A game whose state only engine operations have changed must stay
consistent after any failed call (its masks agree with ``valid_move``, its
copies and pickles play the same); any other game must become usable again by
running its constructor.

The short profile runs with every ``pytest``; CORNEX_FUZZ_LONG=1 (``make fuzz``)
runs at least CORNEX_FUZZ_OPS operations (100,000 by default) and prints the
operations and exceptions it saw.
"""

import collections
import copy
import functools
import gc
import os
import pickle
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, rule, run_state_machine_as_test

import cornex_gym.core.cornex_engine as engine
from cornex_gym.core.cornex_engine import (
    Board, CornexGame, Move, Piece, PieceOrientation, PieceSet, PlayerState,
)

LONG = os.environ.get("CORNEX_FUZZ_LONG", "") not in ("", "0")
LONG_OPS = int(os.environ.get("CORNEX_FUZZ_OPS", "100000"))
# A crash ends the process before Hypothesis can report: with CORNEX_FUZZ_JOURNAL
# set, every step is written (and flushed) to that file first, so that the last
# sequence can be replayed by calling the same rules with the same arguments.
JOURNAL = open(os.environ["CORNEX_FUZZ_JOURNAL"], "a", buffering=1) if os.environ.get("CORNEX_FUZZ_JOURNAL") else None

STATS = collections.Counter()       # operations by kind
EXCEPTIONS = collections.Counter()  # exceptions by type name


class HostileError(Exception):
    """Raised on purpose by the hostile objects' own Python code."""


DOCUMENTED = (TypeError, ValueError, IndexError, KeyError, OverflowError, AttributeError, NotImplementedError,
              RuntimeError, ZeroDivisionError, NameError, pickle.PickleError, HostileError)


def numpy_error(exc):
    return type(exc).__module__.startswith("numpy")


def journaled(step):
    @functools.wraps(step)
    def run_step(self, **kwargs):
        if JOURNAL is not None:
            JOURNAL.write(f"{step.__name__} {kwargs}\n")
            os.fsync(JOURNAL.fileno())
        return step(self, **kwargs)
    return run_step


# Hostile objects ----------------------------------------------------------------

ARMED = [False]  # hostile side effects run only inside the engine calls under test
FOCUS = [None]   # the pool entry a rule works on: a side effect during its call damages it


class Trap:
    """A side effect run from inside an engine call."""

    def __init__(self, effect, label):
        self.effect, self.label = effect, label

    def fire(self):
        # One side effect at a time: an effect that reaches another trap does
        # not nest (nesting would only measure the C stack).
        if ARMED[0]:
            STATS["trap " + self.label] += 1
            if FOCUS[0] is not None:
                FOCUS[0].damage()
            ARMED[0] = False
            try:
                self.effect()
            finally:
                ARMED[0] = True

    def __repr__(self):
        return f"Trap({self.label})"


class IntLike:
    """Converts to an int through __int__ (or __index__), firing a trap first."""

    def __init__(self, value, trap=None):
        self.value, self.trap = value, trap

    def __int__(self):
        if self.trap:
            self.trap.fire()
        return self.value

    __index__ = __int__

    def __repr__(self):
        return f"IntLike({self.value}, {self.trap})"


class BadInt:
    def __int__(self):
        return "not an int"


class RaisingInt:
    def __int__(self):
        raise HostileError("__int__")


class IntSub(int):
    pass


class StrSub(str):
    pass


class ListSub(list):
    pass


class SetSub(set):
    pass


class DictSub(dict):
    pass


class TupleSub(tuple):
    pass


class Key:
    """Hashes like a real key (a name, a cell value, a square) and fires its
    trap whenever a set or dict compares it with that key."""

    def __init__(self, like, trap=None, equal=False):
        self.like, self.trap, self.equal = like, trap, equal

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        if self.trap:
            self.trap.fire()
        return self.equal and other == self.like

    def __repr__(self):
        return f"Key({self.like!r}, {self.trap})"


class Truth:
    def __init__(self, value, trap=None):
        self.value, self.trap = value, trap

    def __bool__(self):
        if self.trap:
            self.trap.fire()
        if self.value is None:
            raise HostileError("__bool__")
        return self.value


class Seq:
    """An iterable (with a length) that fires its trap while it is walked."""

    def __init__(self, items, trap=None):
        self.items, self.trap = list(items), trap

    def __iter__(self):
        for i, item in enumerate(self.items):
            if i == 1 and self.trap:
                self.trap.fire()
            yield item

    def __len__(self):
        if self.trap:
            self.trap.fire()
        return len(self.items)


class Dying:
    """Fires its trap when it is destroyed: from inside whatever releases it."""

    def __init__(self, trap):
        self.trap = trap

    def __del__(self):
        try:
            self.trap.fire()
        except Exception:
            pass


class Exporter:
    """A Python buffer exporter that may change what it exports."""

    def __init__(self, array, trap=None):
        self.array, self.trap = array, trap

    def __buffer__(self, flags):
        if self.trap:
            self.trap.fire()
        return memoryview(self.array)

    def __release_buffer__(self, view):
        view.release()


# Subclasses ---------------------------------------------------------------------

class PlainBoard(Board):
    """No overrides: the game must reach it through its Python methods."""


class TrapBoard(Board):
    trap = None

    def _fire(self):
        if TrapBoard.trap:
            TrapBoard.trap.fire()

    def in_bounds(self, x, y):
        self._fire()
        return super().in_bounds(x, y)

    def get_player_squares(self, player_idx):
        self._fire()
        return super().get_player_squares(player_idx)

    def has_overlap(self, squares):
        self._fire()
        return super().has_overlap(squares)


class PlainPieceSet(PieceSet):
    pass


class TrapPieceSet(PieceSet):
    trap = None

    def get_orientations(self, piece_id):
        if TrapPieceSet.trap:
            TrapPieceSet.trap.fire()
        return super().get_orientations(piece_id)

    def get_piece_id(self, name):
        if TrapPieceSet.trap:
            TrapPieceSet.trap.fire()
        return super().get_piece_id(name)


class PlainGame(CornexGame):
    pass


class OverridingGame(CornexGame):
    """Overrides every overridable operation faithfully (calling the engine's)."""

    trap = None

    def _fire(self):
        if OverridingGame.trap:
            OverridingGame.trap.fire()

    def valid_move(self, player_idx, move):
        self._fire()
        return super().valid_move(player_idx, move)

    def has_valid_moves(self, player_idx):
        self._fire()
        return super().has_valid_moves(player_idx)

    def get_valid_actions(self, player_idx):
        return super().get_valid_actions(player_idx)

    def apply_move(self, player_idx, move):
        self._fire()
        return super().apply_move(player_idx, move)

    def _check_game_over(self):
        self._fire()
        return super()._check_game_over()


class PropertyGame(CornexGame):
    """Its `valid_move` is found through a property: looking it up runs Python code."""

    @property
    def valid_move(self):
        if OverridingGame.trap:
            OverridingGame.trap.fire()
        return CornexGame.valid_move.__get__(self)


class TaggedMove(Move):
    pass


class TaggedPlayer(PlayerState):
    pass


class TaggedPiece(Piece):
    pass


class TaggedOrientation(PieceOrientation):
    pass


GAME_CLASSES = [CornexGame] * 5 + [PlainGame, PlainGame, OverridingGame, PropertyGame]
BOARD_CLASSES = [Board, Board, PlainBoard, TrapBoard]
PIECE_SET_CLASSES = [PieceSet, PieceSet, PlainPieceSet, TrapPieceSet]

CATALOGUE = [(p.name, sorted(p.squares)) for p in CornexGame(board_size=1).piece_set.pieces]
RECONSTRUCTORS = {cls: getattr(engine, f"__unpickle_{cls.__name__}")
                  for cls in (Board, Move, PieceOrientation, Piece, PieceSet, PlayerState, CornexGame)}
CHECKSUMS = {Board: 0x510d2c, Move: 0x4546268, PieceOrientation: 0xf86ecb3, Piece: 0xb4de42d,
             PieceSet: 0xa4ef5f, PlayerState: 0x820c4ca, CornexGame: 0x2eba6e9}


def change_unseen_lists(game):
    """Reorders lists that no getter handed out: those the collector shows for
    the game, its piece set and its orientations."""
    seen = {}
    stack = [game]
    while stack:
        for obj in gc.get_referents(stack.pop()):
            if id(obj) in seen or not isinstance(obj, (list, PieceSet, PieceOrientation)):
                continue
            seen[id(obj)] = obj
            if isinstance(obj, list):
                obj.reverse()
                stack.extend(o for o in obj[:4] if isinstance(o, (list, PieceOrientation)))
            else:
                stack.append(obj)


def engine_class(obj):
    return next(cls for cls in type(obj).__mro__ if cls in CHECKSUMS)


def fresh_pieces(rng, count=None):
    """New Piece objects of catalogue shapes (never the shared catalogue objects)."""
    chosen = CATALOGUE if count is None else rng.sample(CATALOGUE, count)
    return [Piece(name, frozenset(squares)) for name, squares in chosen]


# Pool entries ---------------------------------------------------------------------

class Entry:
    """A pooled object. `group` lists the entries sharing parts with it: damage
    to one (any change not made by the engine's own operations) is damage to all."""

    def __init__(self, obj, args=None):
        self.obj, self.args, self.damaged, self.group = obj, args, False, [self]

    def damage(self):
        for e in self.group:
            e.damaged = True

    def join(self, other):
        self.group = other.group
        other.group.append(self)

    def leave(self):
        if self in self.group:
            self.group.remove(self)
        self.group = [self]


def attempt(label, fn, *args, extra=(), kwargs=None):
    """Runs one engine operation; returns (True, result) or (False, exception)."""
    kwargs = kwargs or {}
    STATS["operations"] += 1
    STATS[label] += 1
    ARMED[0] = True
    try:
        return True, fn(*args, **kwargs)
    except DOCUMENTED + extra as exc:
        EXCEPTIONS[type(exc).__name__] += 1
        return False, exc
    except Exception as exc:
        if not numpy_error(exc):
            raise
        EXCEPTIONS[type(exc).__name__] += 1
        return False, exc
    finally:
        ARMED[0] = False


class disarmed:
    def __enter__(self):
        self.saved = ARMED[0]
        ARMED[0] = False

    def __exit__(self, *exc):
        ARMED[0] = self.saved


# Consistency checks -----------------------------------------------------------------

def canonical(state):
    """A state dictionary with each player's pieces sorted (sets have no order)."""
    return {**state, "players": [{**p, "available_pieces": sorted(p["available_pieces"])}
                                 for p in state["players"]]}


def check_game(game):
    """A game changed only by the engine's operations: every query works and
    the answers agree with each other, with a copy and with a pickle."""
    with disarmed():
        state = canonical(game.get_state())
        assert list(state) == ["board_size", "num_players", "current_player", "rounds", "game_over", "players"]
        n = game.num_actions
        players = len(game.players)
        rng = random.Random(n)
        candidates = sorted({0, game.current_player % max(players, 1), players - 1} & set(range(players)))
        masks = {}
        for p in candidates:
            mask = game.get_valid_actions(p)
            assert isinstance(mask, np.ndarray) and mask.dtype == np.bool_ and mask.shape == (n,)
            masks[p] = mask
            can = game.players[p].can_move
            assert game.has_valid_moves(p) == bool(can and mask.any())
            if not can:
                assert not mask.any()
                continue
            legal = np.flatnonzero(mask)
            sample = set(legal[:40].tolist()) | {rng.randrange(n) for _ in range(30)} if n else set()
            for a in sorted(sample):
                assert game.valid_move(p, game.get_move(a)) == bool(mask[a]), (p, a)
                assert game.get_action(game.get_move(a)) == a
        twins = [game.copy()] + ([pickle.loads(pickle.dumps(game))] if n < 5000 else [])
        for twin in twins:
            assert canonical(twin.get_state()) == state
            for p, mask in masks.items():
                assert np.array_equal(twin.get_valid_actions(p), mask)
        return state


def check_board(board):
    """A board whose grid covers its size: scans agree with the grid's cells."""
    with disarmed():
        try:
            grid = board.grid
        except AttributeError:  # never set
            return
        if grid is None or board.size < 1:
            return
        cells = np.asarray(grid)
        if cells.shape[0] < board.size or cells.shape[1] < board.size:
            return
        area = cells[:board.size, :board.size]
        ys, xs = np.nonzero(area)
        assert board.get_occupied() == set(zip(xs.tolist(), ys.tolist()))
        assert board.coverage() == len(xs) / board.size ** 2
        assert board.is_full() == (len(xs) == board.size ** 2)
        dup = board.copy()
        assert np.array_equal(np.asarray(dup.grid), area)


def heal(entry):
    """Runs the game's constructor again: whatever was done to it, the game is usable afterwards."""
    with disarmed():
        game = entry.obj
        size, players, rule_on = entry.args
        game.__init__(board_size=size, pieces=PieceSet(fresh_pieces(random.Random(size))), num_players=players,
                      corner_rule=rule_on)
        if hasattr(game, "__dict__"):
            game.__dict__.clear()  # a subclass instance's own attributes are not the engine's
        entry.leave()
        entry.damaged = False
        check_game(game)


def affordable(obj):
    """Whether building the players of this game costs little: the constructor,
    reset and copy make num_players of them, with no upper bound."""
    return not isinstance(obj, CornexGame) or obj.num_players <= 64


# The state machine ----------------------------------------------------------------------

POOL = 4
SMALL_SIZES = [1, 2, 3, 4, 5, 5, 5, 6, 6, 7, 7, 8, 10, 20]
BAD_SIZES = [-1, -7, 2 ** 31, -2 ** 31 - 1, 2 ** 31 - 1, 2.5, "5", None, IntSub(4), True, BadInt(), RaisingInt()]


class Fuzz(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.games, self.boards, self.pieces, self.orientations = [], [], [], []
        self.piece_sets, self.moves, self.players = [], [], []
        self.rng = random.Random(0)
        self.focus = None  # the entry the current rule works on

    # -- values -------------------------------------------------------------------

    def pick(self, pool):
        return self.rng.choice(pool) if pool else None

    def focus_on(self, entry):
        self.focus = FOCUS[0] = entry
        return entry

    def all_entries(self):
        return (self.games + self.boards + self.pieces + self.orientations + self.piece_sets + self.moves +
                self.players)

    def trap(self):
        """A side effect, mostly on the object the current rule works on (or its parts)."""
        r = self.rng
        entry = self.focus if self.focus is not None and r.random() < 0.7 else self.pick(self.all_entries())
        size = r.choice([1, 3, 5, 7])
        seed = r.randrange(1 << 30)
        common = {"raise": lambda o: (_ for _ in ()).throw(HostileError("trap")), "collect": lambda o: gc.collect()}
        obj = entry.obj if entry is not None else None
        if isinstance(obj, CornexGame):
            effects = {
                "reinit game": lambda g: g.__init__(board_size=size, pieces=PieceSet(fresh_pieces(
                    random.Random(seed), 3)), num_players=2),
                "restore game": lambda g: g.__setstate__(CornexGame(board_size=size, pieces=PieceSet(fresh_pieces(
                    random.Random(seed), 4))).__reduce__()[2]),
                "replace board": lambda g: setattr(g, "board", Board(size)),
                "rebuild board": lambda g: g.board.__init__(size),
                "grid none": lambda g: setattr(g.board, "grid", None),
                "reset cache": lambda g: setattr(g.board, "_occupied_cache", {}),
                "drop piece set": lambda g: setattr(g, "piece_set", None),
                "rebuild piece set": lambda g: g.piece_set.__init__(fresh_pieces(random.Random(seed), 2)),
                "rename piece": lambda g: setattr(g.piece_set.pieces[seed % len(g.piece_set.pieces)], "name",
                                                  "".join(["I", str(seed % 3)])),
                "drop players": lambda g: setattr(g, "players", []),
                "empty player": lambda g: setattr(g.players[seed % len(g.players)], "available_pieces", set()),
                "drop action space": lambda g: setattr(g, "_action_moves", None),
                "play": lambda g: g.play_move(0, 0),
                "shorten players": lambda g: g.players.__delitem__(slice(1, None)),
                "drop starting corners": lambda g: setattr(g, "_starting_corners", []),
                "small grid": lambda g: setattr(g.board, "grid", np.zeros((1, 1), np.int8)),
                "hostile cache key": lambda g: setattr(g.board, "_occupied_cache", {Key(1, self.trap()): set()}),
                "reinit move": lambda g: g.get_move(seed % max(g.num_actions, 1)).__init__(0, 0, seed % 5, 0),
                "reinit orientation": lambda g: g.piece_set.get_orientations(seed % 3)[0].__init__(
                    0, 0, [(0, 0), (0, 1)], []),
                "change unseen lists": change_unseen_lists,
                **common,
            }
        elif isinstance(obj, Board):
            effects = {"rebuild board": lambda b: b.__init__(size), "grid none": lambda b: setattr(b, "grid", None),
                       "small grid": lambda b: setattr(b, "grid", np.zeros((1, 1), np.int8)),
                       "reset cache": lambda b: setattr(b, "_occupied_cache", {}), **common}
        elif isinstance(obj, Piece):
            effects = {"rename piece": lambda p: setattr(p, "name", "".join(["I", "1"])),
                       "reshape piece": lambda p: setattr(p, "squares", None), **common}
        elif isinstance(obj, PieceSet):
            effects = {"rebuild piece set": lambda s: s.__init__([]),
                       "drop orientations": lambda s: setattr(s, "orientations", None), **common}
        elif isinstance(obj, PlayerState):
            effects = {"empty player": lambda p: (setattr(p, "available_pieces", set()),
                                                  setattr(p, "corners", None)), **common}
        else:
            effects = common
        kind = r.choice(sorted(effects))
        action = effects[kind]

        def effect():
            if entry is not None:
                entry.damage()
            action(obj)
        return Trap(effect, kind)

    def maybe_trap(self, p=0.3):
        return self.trap() if self.rng.random() < p else None

    def integer(self, valid=(0, 1, 2, 3)):
        r = self.rng
        roll = r.random()
        if roll < 0.6:
            return r.choice(list(valid))
        if roll < 0.7:
            return IntLike(r.choice(list(valid)), self.trap())
        return r.choice([-1, -2, 2 ** 31 - 1, -2 ** 31, 2 ** 31, -2 ** 31 - 1, 2 ** 63, -2 ** 100, 10 ** 30, True,
                         False, IntSub(1), 2.9, -3.9, float("nan"), float("inf"), 1e300, "3", b"3", None,
                         object(), [], (1,), BadInt(), RaisingInt(), IntLike(2 ** 40), IntLike(-5)])

    def player_count(self):
        """A number of players: hostile, but never so many that building them exhausts memory."""
        r = self.rng
        if r.random() < 0.7:
            return r.choice([0, 1, 2, 3, 4, 5, 9])
        return r.choice([-1, -2 ** 31, 2 ** 31, 2 ** 63, 2.9, "3", None, object(), True, IntSub(2), BadInt(),
                         RaisingInt(), IntLike(3, self.trap())])

    def truth(self):
        r = self.rng
        return r.choice([True, False, None, 0, 1, "", "x", [], [0], 2.0, Truth(True, self.trap()),
                         Truth(False), Truth(None), object()])

    def square(self, spread=3):
        r = self.rng
        roll = r.random()
        if roll < 0.75:
            return (r.randint(-1, spread), r.randint(-1, spread))
        return r.choice([[1, 2], (1,), (1, 2, 3), (), "ab", (1.5, 2), (2 ** 31, 0), (0, -2 ** 31 - 1),
                         (IntLike(1, self.trap()), 0), Seq([0, 1], self.trap()), None, 7, (None, 0),
                         TupleSub((0, 0)), Key((0, 0), self.trap(), True), (IntSub(1), True)])

    def squares(self, spread=3):
        r = self.rng
        roll = r.random()
        if roll < 0.8:
            return [self.square(spread) for _ in range(r.randint(0, 6))]
        return r.choice([None, (), ((0, 0),), ListSub([(0, 0)]), {(0, 0)}, "ab", 5, Seq([(0, 0), (1, 1)],
                                                                                         self.trap())])

    def name(self):
        r = self.rng
        return r.choice([CATALOGUE[r.randrange(21)][0], "".join(["I", "1"]), "", "zz", None, StrSub("I1"), 5,
                         b"I1", ("I1",)])

    def name_set(self):
        r = self.rng
        names = {CATALOGUE[i][0] for i in r.sample(range(21), r.randint(0, 21))}
        roll = r.random()
        if roll < 0.6:
            return names
        if roll < 0.8:
            return names | {Key(r.choice(sorted(names) or ["I1"]), self.trap())}
        return r.choice([None, frozenset(names), SetSub(names), list(names), {None}, {5, "I1"}, {StrSub("I1")},
                         {("I1",)}])

    def grid_value(self, size):
        r = self.rng
        n = max(0, size if isinstance(size, int) and 0 <= size <= 64 else 5)
        roll = r.random()
        if roll < 0.4:
            return np.zeros((n, n), np.int8)
        choices = [
            lambda: None,
            lambda: np.zeros((n + 1, n + 2), np.int8),
            lambda: np.zeros((max(n - 1, 0), n), np.int8),
            lambda: np.zeros((n, n, 2), np.int8),
            lambda: np.zeros(n, np.int8),
            lambda: np.zeros((n, n), np.uint8),
            lambda: np.zeros((n, n), np.int16),
            lambda: np.zeros((n, n), np.float64),
            lambda: np.zeros((n, n), bool),
            lambda: np.zeros((2 * n, 2 * n), np.int8)[::2, ::2],
            lambda: np.zeros((n, n), np.int8).T,
            lambda: np.zeros((n, 2 * n), np.int8)[:, ::-2],
            lambda: np.broadcast_to(np.int8(0), (n, n)),
            lambda: read_only(np.zeros((n, n), np.int8)),
            lambda: memoryview(bytearray(n * n)).cast("b", (n, n)) if n else bytearray(),
            lambda: memoryview(bytes(n * n)).cast("b", (n, n)) if n else b"",
            lambda: memoryview(bytearray(n * n)).cast("B", (n, n)) if n else bytearray(),
            lambda: bytearray(n * n),
            lambda: Exporter(np.zeros((n, n), np.int8), self.maybe_trap()),
            lambda: Exporter(np.zeros((n, n), np.int8) if r.random() < 0.5 else np.zeros(3, np.int8)),
            lambda: np.zeros((n, n), np.int8).tolist(),
            lambda: "grid",
            lambda: np.random.default_rng(r.randrange(99)).integers(-128, 127, (n, n), dtype=np.int8),
        ]
        return r.choice(choices)()

    def move_value(self, game=None):
        r = self.rng
        roll = r.random()
        if game is not None and roll < 0.5:
            ok, n = attempt("read num_actions", lambda: game.num_actions)
            if ok and isinstance(n, int) and n > 0:
                ok, move = attempt("get_move", game.get_move, r.randrange(n))
                if ok:
                    return move
        if roll < 0.8:
            cls = r.choice([Move, Move, TaggedMove])
            return cls(r.randint(-1, 21), r.randint(-1, 4), r.randint(-2, 21), r.randint(-2, 21))
        return r.choice([None, (0, 0, 0, 0), 0, "move", Move(0, 0, 2 ** 31 - 1, 0), Move(2 ** 31 - 1, 0, 0, 0),
                         Move(0, 2 ** 31 - 1, -2 ** 31, -2 ** 31), PlayerState(), Board(1)])

    def any_value(self):
        r = self.rng
        return r.choice([None, 0, -1, 2 ** 31, "x", [], {}, set(), (), object(), 1.5, Board(2), Move(0, 0, 0, 0),
                         PlayerState(), Piece("a", []), PieceSet([]), Dying(self.trap()), self.squares(),
                         self.name_set(), Key(1, self.trap())])

    # -- pool management ---------------------------------------------------------------

    def add(self, pool, entry):
        if len(pool) >= POOL:
            # Out of the pool but still sharing parts: traps may still reach it.
            pool.pop(self.rng.randrange(len(pool)))
        pool.append(entry)
        return entry

    def new_game(self):
        r = self.rng
        size = r.choice(SMALL_SIZES)
        players = r.choice([1, 2, 2, 3, 4, 4, 5])
        rule_on = r.random() < 0.8
        cls = r.choice(GAME_CLASSES)
        if cls is OverridingGame:
            size = min(size, 6)  # every candidate goes through Python
        set_cls = r.choice(PIECE_SET_CLASSES)
        count = r.choice([None, None, 1, 3, 8])
        ok, pieces = attempt("PieceSet()", set_cls, fresh_pieces(r, count))
        if not ok:
            return None
        ok, game = attempt("CornexGame()", cls, size, pieces, players, rule_on)
        if not ok:
            return None
        return self.add(self.games, Entry(game, (size, players, rule_on)))

    def game_entry(self):
        if not self.games or self.rng.random() < 0.05:
            entry = self.new_game()
            if entry is not None:
                return entry
        return self.pick(self.games)

    def arm_subclasses(self):
        TrapBoard.trap = self.maybe_trap(0.2)
        TrapPieceSet.trap = self.maybe_trap(0.2)
        OverridingGame.trap = self.maybe_trap(0.2)

    def after_failure(self, entry):
        """A game that raised: consistent when only the engine changed it; else reconstructible."""
        if not entry.damaged:
            check_game(entry.obj)
        elif self.rng.random() < 0.3:
            heal(entry)

    # -- rules -------------------------------------------------------------------------------

    @initialize(seed=st.integers(0, 2 ** 32 - 1))
    @journaled
    def start(self, seed):
        self.rng = random.Random(seed)
        for _ in range(2):
            self.new_game()

    @rule(seed=st.integers(0, 2 ** 32 - 1))
    @journaled
    def construct(self, seed):
        """Every constructor with valid and hostile arguments, and again on a live object."""
        self.rng = r = random.Random(seed)
        self.focus_on(None)
        what = r.choice(["game", "game", "board", "piece", "orientation", "piece set", "move", "player",
                         "default game", "reinit"])
        if what == "game":
            self.new_game()
        elif what == "default game":
            # Shares the catalogue: only read, never changed.
            kwargs = r.choice([{}, {"board_size": r.choice(SMALL_SIZES + BAD_SIZES)},
                               {"num_players": self.player_count()},
                               {"corner_rule": self.truth()}, {"pieces": r.choice([[], (), 0, Board(1)])},
                               {"board_size": 5, "extra": 1}, {"size": 5}])
            ok, game = attempt("CornexGame(hostile)", CornexGame, kwargs=kwargs)
            if ok and game.board_size <= 20:
                attempt("get_valid_actions", game.get_valid_actions, 0)
                attempt("get_state", game.get_state)
                attempt("next_player", game.next_player)
        elif what == "board":
            cls = r.choice(BOARD_CLASSES)
            size = r.choice(SMALL_SIZES + BAD_SIZES + [0, 30, 64, 65])
            ok, board = attempt("Board()", cls, size)
            if ok:
                self.add(self.boards, Entry(board))
        elif what == "piece":
            cls = r.choice([Piece, TaggedPiece])
            squares = self.squares() if r.random() < 0.5 else frozenset(CATALOGUE[r.randrange(21)][1])
            ok, piece = attempt("Piece()", cls, self.name(), squares)
            if ok:
                self.add(self.pieces, Entry(piece))
        elif what == "orientation":
            cls = r.choice([PieceOrientation, TaggedOrientation])
            ok, o = attempt("PieceOrientation()", cls, self.integer(), self.integer(), self.squares(),
                            self.squares())
            if ok:
                self.add(self.orientations, Entry(o))
        elif what == "piece set":
            cls = r.choice(PIECE_SET_CLASSES)
            roll = r.random()
            if roll < 0.5:
                arg = fresh_pieces(r, r.randint(0, 6))
            elif roll < 0.8:
                arg = [e.obj for e in self.pieces] + [r.choice([None, 5, Board(1), PieceOrientation(0, 0, [], [])])
                                                      for _ in range(r.randint(0, 1))]
            else:
                arg = r.choice([None, (), ListSub(), Seq([]), [Piece("I1", [])], [Piece("I1", [(0, 0), 5])]])
            ok, ps = attempt("PieceSet(hostile)", cls, arg)
            if ok:
                self.add(self.piece_sets, Entry(ps))
        elif what == "move":
            cls = r.choice([Move, TaggedMove])
            args = [self.integer(range(-2, 22)) for _ in range(r.choice([4, 4, 4, 3, 5]))]
            ok, m = attempt("Move()", cls, *args)
            if ok:
                self.add(self.moves, Entry(m))
        elif what == "player":
            cls = r.choice([PlayerState, TaggedPlayer])
            args = r.choice([(), (), (1,)])
            ok, p = attempt("PlayerState()", cls, *args)
            if ok:
                self.add(self.players, Entry(p))
        else:
            # A constructor run again on an object that is in use.
            pool = r.choice([self.games, self.boards, self.pieces, self.piece_sets, self.moves, self.players])
            entry = self.focus_on(self.pick(pool))
            if entry is None:
                return
            obj = entry.obj
            cls = engine_class(obj)
            args = {CornexGame: lambda: (r.choice(SMALL_SIZES + BAD_SIZES[:3]), PieceSet(fresh_pieces(r, 4)),
                                         r.choice([1, 2, 4])),
                    Board: lambda: (r.choice(SMALL_SIZES + BAD_SIZES),),
                    Piece: lambda: (self.name(), self.squares()),
                    PieceSet: lambda: (r.choice([fresh_pieces(r, 2), [], None, [5]]),),
                    Move: lambda: tuple(self.integer() for _ in range(4)),
                    PlayerState: lambda: ()}[cls]()
            entry.damage()
            ok, _ = attempt(f"{cls.__name__}.__init__ again", obj.__init__, *args)
            if cls is CornexGame:
                entry.leave()
                if ok:
                    entry.args = args[0], args[2], True
                    entry.damaged = False

    @rule(seed=st.integers(0, 2 ** 32 - 1))
    @journaled
    def game_method(self, seed):
        """Every game method with valid and hostile arguments."""
        self.rng = r = random.Random(seed)
        entry = self.focus_on(self.game_entry())
        if entry is None:
            return
        game = entry.obj
        self.arm_subclasses()
        players = game.players if isinstance(game.players, list) else []
        valid_players = range(max(len(players), 1))
        method = r.choice(["reset", "get_move", "get_action", "valid_move", "get_valid_actions",
                           "has_valid_moves", "apply_move", "play_move", "play_move", "next_player",
                           "_check_game_over", "get_state", "copy", "bad call"])
        if method == "get_move":
            args = (self.integer([0, 1, -1, 5, 10 ** 4]),)
        elif method == "get_action":
            args = (self.move_value(game),)
        elif method in ("valid_move", "apply_move"):
            args = (self.integer(valid_players), self.move_value(game))
        elif method in ("get_valid_actions", "has_valid_moves"):
            args = (self.integer(valid_players),)
        elif method == "play_move":
            ok, n = attempt("read num_actions", lambda: game.num_actions)
            actions = [0, -1] if not ok or not isinstance(n, int) or n < 1 else [r.randrange(n), r.randrange(n)]
            args = (self.integer(valid_players), self.integer(actions))
        else:
            args = ()
        if method == "apply_move":
            # An unvalidated move can overwrite other owners' cells, which the
            # board's square cache does not follow: copies may then differ.
            entry.damage()
        if method == "bad call":
            method, args, kwargs = r.choice([("valid_move", (0,), {}), ("get_move", (), {"action": 0, "x": 1}),
                                             ("play_move", (0, 0, 0), {}), ("reset", (1,), {}),
                                             ("get_valid_actions", (), {"player_idx": 0}),
                                             ("copy", (), {"deep": True}), ("get_state", (), {1: 2})])
        else:
            kwargs = {}
        if method in ("reset", "copy") and not affordable(game):
            return
        ok, result = attempt("CornexGame." + method, getattr(game, method), *args, kwargs=kwargs)
        if method == "copy" and ok:
            twin = self.add(self.games, Entry(result, entry.args))
            twin.join(entry)
            twin.damaged = entry.damaged
        if method == "get_valid_actions" and ok:
            assert isinstance(result, np.ndarray)
        if not ok:
            self.after_failure(entry)
        TrapBoard.trap = TrapPieceSet.trap = OverridingGame.trap = None

    @rule(seed=st.integers(0, 2 ** 32 - 1), moves=st.integers(1, 12))
    @journaled
    def play(self, seed, moves):
        """Plays legal moves (the turn flow an environment drives) to reach deeper positions."""
        self.rng = r = random.Random(seed)
        entry = self.focus_on(self.game_entry())
        if entry is None:
            return
        game = entry.obj
        for _ in range(moves):
            ok, over = attempt("read game_over", lambda: game.game_over)
            if not ok or over:
                break
            p = game.current_player
            ok, mask = attempt("get_valid_actions", game.get_valid_actions, p)
            if not ok:
                self.after_failure(entry)
                return
            legal = np.flatnonzero(mask)
            if len(legal):
                ok, played = attempt("play_move", game.play_move, p, int(r.choice(legal)))
                if ok and not entry.damaged:
                    assert played is True
                if not ok:
                    self.after_failure(entry)
                    return
            ok, _ = attempt("next_player", game.next_player)
            if not ok:
                self.after_failure(entry)
                return
        if not entry.damaged and r.random() < 0.1:
            check_game(game)

    @rule(seed=st.integers(0, 2 ** 32 - 1))
    @journaled
    def board_method(self, seed):
        """Every board method on pooled boards and on a game's board."""
        self.rng = r = random.Random(seed)
        of_game = self.games and r.random() < 0.4
        entry = self.focus_on(self.pick(self.games) if of_game else self.pick(self.boards))
        if entry is None:
            return
        board = entry.obj.board if of_game else entry.obj
        if not isinstance(board, Board):
            return
        TrapBoard.trap = self.maybe_trap(0.2)
        method = r.choice(["is_empty", "in_bounds", "get_cell", "get_occupied", "is_full", "coverage", "clear",
                           "copy", "place", "place", "has_overlap", "get_player_squares", "get_player_occupied",
                           "get_player_corners"])
        coord = lambda: self.integer([0, 1, 2, 4, 6, 19, -1, 25])  # noqa: E731
        value = lambda: self.integer([0, 1, 2, 3, 4, 300, -1])  # noqa: E731
        args = {"is_empty": lambda: (coord(), coord()), "in_bounds": lambda: (coord(), coord()),
                "get_cell": lambda: (coord(), coord()), "place": lambda: (value(), self.squares(6)),
                "has_overlap": lambda: (self.squares(6),), "get_player_squares": lambda: (value(),),
                "get_player_occupied": lambda: (value(),), "get_player_corners": lambda: (value(),)
                }.get(method, lambda: ())()
        if method in ("clear", "place"):
            entry.damage()
        ok, result = attempt("Board." + method, getattr(board, method), *args)
        if not ok and not of_game:
            check_board(board)
        TrapBoard.trap = None

    @rule(seed=st.integers(0, 2 ** 32 - 1))
    @journaled
    def piece_set_method(self, seed):
        self.rng = r = random.Random(seed)
        of_game = self.games and r.random() < 0.5
        entry = self.focus_on(self.pick(self.games) if of_game else self.pick(self.piece_sets))
        if entry is None:
            return
        piece_set = entry.obj.piece_set if of_game else entry.obj
        if not isinstance(piece_set, PieceSet):
            return
        TrapPieceSet.trap = self.maybe_trap(0.2)
        method = r.choice(["get_orientations", "get_piece", "get_piece_id", "num_pieces"])
        if method == "get_piece_id":
            ok, _ = attempt("PieceSet.get_piece_id", piece_set.get_piece_id, self.name())
        elif method == "num_pieces":
            ok, _ = attempt("PieceSet.num_pieces", lambda: piece_set.num_pieces)
        else:
            ok, _ = attempt("PieceSet." + method, getattr(piece_set, method), self.integer([0, 1, 2, -1, 20, 21]))
        TrapPieceSet.trap = None

    def target(self):
        """An object to change: a pooled object, or a part of a pooled game (which it damages)."""
        r = self.rng
        if self.games and r.random() < 0.5:
            entry = self.pick(self.games)
            game = entry.obj
            parts = [game, game, game.board, game.piece_set]
            if isinstance(game.players, list) and game.players:
                parts.append(r.choice(game.players))
            ps = game.piece_set
            if isinstance(ps, PieceSet) and isinstance(ps.pieces, list) and ps.pieces:
                parts.append(r.choice(ps.pieces))
            if isinstance(ps, PieceSet) and isinstance(ps.orientations, list) and ps.orientations:
                inner = r.choice(ps.orientations)
                if isinstance(inner, list) and inner:
                    parts.append(r.choice(inner))
            if isinstance(game._action_moves, list) and game._action_moves:
                parts.append(r.choice(game._action_moves))
            obj = r.choice(parts)
            if type(obj).__module__ == "builtins":
                return None, None
            return entry, obj
        entry = self.pick(self.all_entries())
        return entry, (entry.obj if entry else None)

    def value_for(self, obj, attr):
        r = self.rng
        valid_int = {"size": [1, 3, 5, 7], "board_size": [3, 5, 7], "current_player": [0, 1, 3, 7],
                     "piece_id": [0, 1, 20, -1], "orientation_id": [0, 3, 4]}
        if attr == "num_players":
            return self.player_count()
        if attr in ("size", "board_size", "num_players", "current_player", "rounds", "piece_id", "orientation_id",
                    "x", "y", "idx", "score", "num_orientations"):
            return self.integer(valid_int.get(attr, [0, 1, 2, 2 ** 31 - 1]))
        if attr in ("corner_rule", "game_over", "has_started", "can_move"):
            return self.truth()
        if attr == "grid":
            return self.grid_value(getattr(obj, "size", 5))
        if attr in ("squares", "corners") and isinstance(obj, (PieceOrientation, Piece)):
            return self.squares()
        if attr in ("available_pieces",):
            return self.name_set()
        if attr == "corners":
            return r.choice([set(), {(0, 0)}, {Key((1, 1), self.trap())}, None, [(0, 0)], frozenset()])
        if attr == "name":
            return self.name()
        if attr == "_occupied_cache":
            return r.choice([{}, {1: set()}, {1: {(0, 0)}, 2: None}, {1: [(0, 0)]},
                             {Key(1, self.trap()): set()}, {"1": set()}, None, DictSub(), [], {1: SetSub()}])
        if attr == "board":
            return r.choice([Board(r.choice([3, 5, 7])), PlainBoard(5), TrapBoard(5), None, 5, Board.__new__(Board),
                             self.pick(self.games).obj if self.games else None])
        if attr == "piece_set":
            return r.choice([PieceSet(fresh_pieces(r, 3)), PlainPieceSet(fresh_pieces(r, 2)), PieceSet([]),
                             PieceSet.__new__(PieceSet), None, [], Board(1)])
        if attr == "players":
            return r.choice([[PlayerState()], [], [None], [5], None, (), ListSub([PlayerState()]),
                             [TaggedPlayer(), PlayerState()]])
        if attr in ("_action_moves",):
            return r.choice([[Move(0, 0, 0, 0)], [], [None], None, [5], (Move(0, 0, 0, 0),),
                             [Move(0, 0, 0, 0)] * 20000])
        if attr == "_move_to_action":
            return r.choice([{}, {(0, 0, 0, 0): 0}, {(0, 0, 0, 0): "x"}, {Key((0, 0, 0, 0), self.trap()): 1}, None,
                             DictSub()])
        if attr == "_actions_by_piece":
            return r.choice([[[0]], [], [[0, 1, 2], (3,), range(2)], [None], [[2 ** 40]], None, [[-1]], [["0"]],
                             [Seq([0, 1], self.trap())]])
        if attr == "_starting_corners":
            return r.choice([[], [(0, 0)], [(0, 0)] * 9, [None], [[0, 0]], [(0, 0, 0)], None, ((0, 0),)])
        if attr == "pieces":
            return r.choice([fresh_pieces(r, 2), [], [None], [5], None, (), [Piece("I1", None)]])
        if attr == "piece_names":
            return r.choice([["I1"], [], [None], [[1]], None, ["zz"] * 30])
        if attr == "piece_id_map":
            return r.choice([{}, {"I1": 0}, {"I1": "0"}, {"I1": 2 ** 40}, {"I1": 1.5},
                             {Key("I1", self.trap()): 0, "I1": 0}, None, DictSub()])
        if attr == "orientations":
            return r.choice([[], [[]], [[PieceOrientation(0, 0, [(0, 0)], [])]], [None], [[None]], [(1,)], None,
                             [[PieceOrientation(0, 0, None, None)]], [[PieceOrientation(0, 0, [(0, 0), (9, 9)], [])]]])
        return self.any_value()

    @rule(seed=st.integers(0, 2 ** 32 - 1))
    @journaled
    def assign(self, seed):
        """Assigns (or deletes) any attribute, read-only ones included, with a valid or hostile value."""
        self.rng = r = random.Random(seed)
        entry, obj = self.target()
        self.focus_on(entry)
        if obj is None:
            return
        if entry is not None:
            entry.damage()
        cls = engine_class(obj) if isinstance(obj, tuple(CHECKSUMS)) else None
        if cls is None:
            return
        attrs = [a for a in {"Board": ["size", "grid", "_occupied_cache"],
                             "Move": ["piece_id", "orientation_id", "x", "y"],
                             "PieceOrientation": ["piece_id", "orientation_id", "squares", "corners"],
                             "Piece": ["name", "squares", "size"],
                             "PieceSet": ["pieces", "piece_names", "piece_id_map", "orientations",
                                          "num_orientations", "num_pieces"],
                             "PlayerState": ["idx", "available_pieces", "corners", "score", "has_started",
                                             "can_move"],
                             "CornexGame": ["board_size", "piece_set", "num_players", "corner_rule", "board",
                                            "players", "current_player", "rounds", "game_over", "_action_moves",
                                            "_move_to_action", "_actions_by_piece", "_starting_corners",
                                            "num_actions"]}[cls.__name__]]
        attr = r.choice(attrs + ["undeclared"])
        roll = r.random()
        if roll < 0.15:
            attempt(f"del {cls.__name__}.{attr}", delattr, obj, attr)
        else:
            value = self.value_for(obj, attr)
            attempt(f"set {cls.__name__}.{attr}", setattr, obj, attr, value, extra=(BufferError,))
        attempt(f"get {cls.__name__}.{attr}", getattr, obj, attr)

    @rule(seed=st.integers(0, 2 ** 32 - 1))
    @journaled
    def mutate_container(self, seed):
        """Changes a container that an attribute returned, in place."""
        self.rng = r = random.Random(seed)
        entry, obj = self.target()
        self.focus_on(entry)
        if obj is None:
            return
        attrs = [a for a in ("players", "_action_moves", "_move_to_action", "_actions_by_piece", "_starting_corners",
                             "_occupied_cache", "available_pieces", "corners", "squares", "pieces", "piece_names",
                             "piece_id_map", "orientations") if hasattr(type(obj), a)]
        if not attrs:
            return
        ok, container = attempt("read container", getattr, obj, r.choice(attrs))
        if not ok:
            return
        if entry is not None:
            entry.damage()
        item = r.choice([None, 5, "I1", (0, 0), (1, 1), [0], Move(0, 0, 0, 0), PlayerState(), Key("I1", self.trap()),
                         Key(1, self.trap()), Key((1, 1), self.trap()), Dying(self.trap()), Piece("I1", [(0, 0)]),
                         PieceOrientation(0, 0, [(0, 0)], [(1, 1)]), set(), (2 ** 40, 0)])
        try:
            if isinstance(container, list):
                op = r.choice(["append", "clear", "pop", "insert", "reverse", "replace", "extend", "inner"])
                if op == "append":
                    container.append(item)
                elif op == "clear":
                    container.clear()
                elif op == "pop" and container:
                    container.pop(r.randrange(len(container)))
                elif op == "insert":
                    container.insert(0, item)
                elif op == "reverse":
                    container.reverse()
                elif op == "replace" and container:
                    container[r.randrange(len(container))] = item
                elif op == "extend":
                    container.extend([item] * 3)
                elif op == "inner" and container and isinstance(container[0], (list, set)):
                    inner = container[r.randrange(len(container))]
                    if isinstance(inner, list):
                        inner.append(item) if r.random() < 0.5 else inner.clear()
                    elif isinstance(inner, set):
                        inner.add(item) if r.random() < 0.5 else inner.clear()
            elif isinstance(container, set):
                op = r.choice(["add", "clear", "pop", "discard"])
                if op == "add":
                    container.add(item)
                elif op == "clear":
                    container.clear()
                elif op == "pop" and container:
                    container.pop()
                elif container:
                    container.discard(next(iter(container)))
            elif isinstance(container, dict):
                op = r.choice(["set", "clear", "pop", "value"])
                if op == "set":
                    container[item if not isinstance(item, (list, set)) else 1] = r.choice([None, set(), 5, [1]])
                elif op == "clear":
                    container.clear()
                elif op == "pop" and container:
                    container.pop(next(iter(container)))
                elif container:
                    container[next(iter(container))] = item
        except (TypeError, HostileError):
            pass  # an unhashable item, or a trap fired by the container itself
        STATS["container mutations"] += 1

    @rule(seed=st.integers(0, 2 ** 32 - 1))
    @journaled
    def persist(self, seed):
        """Pickle round trips, shallow and deep copies, and reduce values."""
        self.rng = r = random.Random(seed)
        entry, obj = self.target()
        self.focus_on(entry)
        if obj is None or not isinstance(obj, tuple(CHECKSUMS)):
            return
        how = r.choice(["pickle", "pickle", "copy", "deepcopy", "reduce"])
        if how == "pickle":
            protocol = r.randrange(pickle.HIGHEST_PROTOCOL + 1)
            ok, data = attempt("pickle.dumps", pickle.dumps, obj, protocol, extra=(pickle.PicklingError,))
            if ok:
                ok, back = attempt("pickle.loads", pickle.loads, data, extra=(BufferError,))
                if ok:
                    assert type(back) is type(obj)
                    self.adopt(back, entry, deep=True)
        elif how == "copy":
            ok, back = attempt("copy.copy", copy.copy, obj)
            if ok:
                self.adopt(back, entry, deep=False)
        elif how == "deepcopy":
            ok, back = attempt("copy.deepcopy", copy.deepcopy, obj, extra=(BufferError,))
            if ok:
                self.adopt(back, entry, deep=True)
        else:
            attempt("__reduce__", obj.__reduce__)

    def adopt(self, obj, source, deep):
        pool = {CornexGame: self.games, Board: self.boards, Piece: self.pieces, PieceOrientation: self.orientations,
                PieceSet: self.piece_sets, Move: self.moves, PlayerState: self.players}[engine_class(obj)]
        entry = Entry(obj, source.args if source is not None and pool is self.games else None)
        if source is not None:
            entry.damaged = source.damaged or pool is not self.games
            if not deep:
                entry.join(source)
        if pool is self.games and entry.args is None:
            entry.damaged = True
            entry.args = (5, 2, True)
        self.add(pool, entry)
        if pool is self.games and not entry.damaged:
            check_game(obj)
        return entry

    @rule(seed=st.integers(0, 2 ** 32 - 1))
    @journaled
    def damaged_state(self, seed):
        """__setstate__ and the reconstruction functions with damaged states and checksums."""
        self.rng = r = random.Random(seed)
        entry, obj = self.target()
        self.focus_on(entry)
        if obj is None or not isinstance(obj, tuple(CHECKSUMS)):
            return
        cls = engine_class(obj)
        ok, reduced = attempt("__reduce__", obj.__reduce__)
        if not ok:
            return
        state = list(reduced[2] if len(reduced) == 3 else reduced[1][2])
        damage = r.choice(["truncate", "extend", "element", "element", "swap", "none", "list", "tuple sub",
                           "intact"])
        if damage == "truncate" and state:
            state = state[:r.randrange(len(state))]
        elif damage == "extend":
            state += r.choice([[{}], [{"tag": 1}], [None], [5], [{"a": 1}, 7, 8]])
        elif damage == "element" and state:
            i = r.randrange(len(state))
            state[i] = r.choice([self.any_value(), self.integer(), self.truth(), self.grid_value(5),
                                 self.squares(), self.name_set(), None])
        elif damage == "swap" and len(state) > 1:
            i, j = r.sample(range(len(state)), 2)
            state[i], state[j] = state[j], state[i]
        packed = {"none": None, "list": state, "tuple sub": TupleSub(state)}.get(damage, tuple(state))
        target_kind = r.choice(["live", "fresh", "reconstruct", "reconstruct", "bad call"])
        extra = (BufferError,)
        if target_kind == "live":
            if entry is not None:
                entry.damage()
            attempt("__setstate__ live", obj.__setstate__, packed, extra=extra)
        elif target_kind == "fresh":
            fresh = cls.__new__(type(obj))
            ok, _ = attempt("__setstate__ fresh", fresh.__setstate__, packed, extra=extra)
            self.probe_fresh(fresh, entry)
        elif target_kind == "reconstruct":
            checksum = r.choice([CHECKSUMS[cls]] * 4 + [0x1234, -1, 2 ** 63, 2 ** 64, "x", 1.5, None,
                                                         IntLike(CHECKSUMS[cls], self.trap())])
            kind = r.choice([type(obj), type(obj), cls, Board, int, object, "Board", None,
                             r.choice([PlainBoard, TaggedMove, PlainGame, TaggedPlayer, TaggedPiece])])
            ok, made = attempt(f"__unpickle_{cls.__name__}", RECONSTRUCTORS[cls], kind, checksum, packed,
                               extra=extra)
            if ok:
                self.probe_fresh(made, entry)
        else:
            fn = RECONSTRUCTORS[r.choice(list(RECONSTRUCTORS))]
            args, kwargs = r.choice([((), {}), ((cls,), {}), ((cls, CHECKSUMS[cls], None, None), {}),
                                     ((), {"__type": cls, "__checksum": CHECKSUMS[cls], "__state": None}),
                                     ((cls, CHECKSUMS[cls]), {"__checksum": 1, "__state": None}),
                                     ((cls,), {"__checksum": CHECKSUMS[cls], "state": None})])
            attempt("reconstruction call", fn, *args, kwargs=kwargs)

    def probe_fresh(self, obj, source=None):
        """Every query on a restored (possibly half-restored) object answers or raises.
        A state holds its source's own containers, so the restored object joins
        the source's group: a change to what they share damages both."""
        cls = engine_class(obj)
        names = {Board: ["get_occupied", "is_full", "coverage", "clear", "copy", "get_player_squares",
                         "get_player_occupied", "get_player_corners", "get_cell", "has_overlap", "place"],
                 CornexGame: ["get_state", "copy", "reset", "get_valid_actions", "has_valid_moves", "next_player",
                              "_check_game_over", "get_move", "play_move"],
                 PieceSet: ["get_orientations", "get_piece", "get_piece_id"]}.get(cls, [])
        args = {"get_player_squares": (1,), "get_player_occupied": (1,), "get_player_corners": (1,),
                "get_cell": (0, 0), "has_overlap": ([(0, 0)],), "place": (1, [(0, 0)]), "get_valid_actions": (0,),
                "has_valid_moves": (0,), "get_move": (0,), "play_move": (0, 0), "get_orientations": (0,),
                "get_piece": (0,), "get_piece_id": ("I1",)}
        for name in names:
            if name in ("reset", "copy") and not affordable(obj):
                continue
            attempt(f"{cls.__name__}.{name} restored", getattr(obj, name), *args.get(name, ()))
        for attr in dir(type(obj)):
            if not attr.startswith("__"):
                attempt("read restored attribute", getattr, obj, attr)
        attempt("repr", repr, obj)
        restored = self.adopt(obj, None, deep=True)
        if source is not None and restored is not None:
            restored.join(source)
            restored.damage()

    @rule(seed=st.integers(0, 2 ** 32 - 1))
    @journaled
    def module_globals(self, seed):
        """The names the engine looks up at call time: `np` and the reconstruction functions."""
        self.rng = r = random.Random(seed)
        entry = self.focus_on(self.game_entry())
        game = entry.obj if entry else CornexGame(board_size=3, pieces=PieceSet(fresh_pieces(r, 3)))
        name = r.choice(["np", "np", "__unpickle_Board", "__unpickle_CornexGame", "__unpickle_Move"])
        saved = engine.__dict__[name]
        namespace = dict(engine.__dict__)  # restored as it was, order included
        reduced = r.choice([game, Move(0, 0, 0, 0), Board(2)])
        if name == "np":
            replacement = r.choice([None, FakeNumpy(r.randrange(12)), FakeNumpy(r.randrange(12), self.trap())])
        else:
            replacement = r.choice([None, lambda *a: None, 5])
        try:
            if r.random() < 0.5:
                del engine.__dict__[name]
            else:
                engine.__dict__[name] = replacement
            if entry is not None:
                entry.damage()
            op = r.choice(["Board", "mask", "reset", "copy", "reduce", "pickle", "board copy"])
            if op == "Board":
                attempt("Board() with odd np", Board, 4)
            elif op == "mask":
                attempt("mask with odd np", game.get_valid_actions, 0)
            elif op in ("reset", "copy") and not affordable(game):
                pass
            elif op == "reset":
                attempt("reset with odd np", game.reset)
            elif op == "copy":
                attempt("copy with odd np", game.copy)
            elif op == "board copy" and isinstance(game.board, Board):
                attempt("Board.copy with odd np", game.board.copy)
            elif op == "reduce":
                attempt("reduce without its function", reduced.__reduce__)
            else:
                attempt("pickle without its function", pickle.dumps, reduced,
                        extra=(pickle.PicklingError,))
        finally:
            engine.__dict__.clear()
            engine.__dict__.update(namespace)
            assert engine.__dict__[name] is saved

    @rule(seed=st.integers(0, 2 ** 32 - 1))
    @journaled
    def heal_game(self, seed):
        """Whatever was done to a game, running its constructor again makes it usable."""
        self.rng = random.Random(seed)
        entry = self.focus_on(self.pick(self.games))
        if entry is not None:
            STATS["heal"] += 1
            heal(entry)

    @rule(seed=st.integers(0, 7))
    @journaled
    def collect(self, seed):
        """The collector traverses and clears whatever the pool has become."""
        if seed == 0:
            STATS["gc.collect"] += 1
            gc.collect()

    def teardown(self):
        self.focus_on(None)
        TrapBoard.trap = TrapPieceSet.trap = OverridingGame.trap = None
        # Every default game shares the catalogue's list and pieces: the
        # sequence must not have reached them (later tests rely on them).
        shared = CornexGame(board_size=1).piece_set.pieces
        assert [(p.name, sorted(p.squares)) for p in shared] == CATALOGUE


class FakeNumpy:
    """Stands in for the module's `np`: zeros() gives arrays of odd shapes, dtypes, layouts or types."""

    def __init__(self, kind, trap=None):
        self.kind, self.trap = kind, trap
        self.int8 = np.int8

    def zeros(self, shape, dtype=None):
        if self.trap:
            self.trap.fire()
        n = shape if isinstance(shape, int) else shape[0]
        odd = [
            lambda: np.zeros(shape, dtype),
            lambda: np.zeros(shape, np.int16),
            lambda: np.zeros(n + 1 if isinstance(shape, int) else (n + 1, n + 1), dtype),
            lambda: np.zeros(max(n - 1, 0) if isinstance(shape, int) else (max(n - 1, 0), n), dtype),
            lambda: read_only(np.zeros(shape, dtype)),
            lambda: np.zeros(shape, dtype)[::-1],
            lambda: np.zeros((2, n), dtype),
            lambda: [0] * n,
            lambda: None,
            lambda: MaskSub(shape, dtype),
            lambda: np.zeros(shape, dtype).view(np.matrix) if isinstance(shape, int) else np.zeros(shape, dtype),
            lambda: (_ for _ in ()).throw(HostileError("zeros")),
        ]
        return odd[self.kind % len(odd)]()


class MaskSub(np.ndarray):
    def __new__(cls, shape, dtype):
        return np.zeros(shape, dtype).view(cls)


def read_only(array):
    array.flags.writeable = False
    return array


# Runs --------------------------------------------------------------------------------------

def run(max_examples, steps, derandomize):
    run_state_machine_as_test(Fuzz, settings=settings(
        max_examples=max_examples, stateful_step_count=steps, deadline=None, derandomize=derandomize,
        database=None, suppress_health_check=list(HealthCheck), print_blob=True))


def test_fuzz_short_profile():
    run(max_examples=300, steps=40, derandomize=True)


@pytest.mark.skipif(not LONG, reason="the long profile runs with CORNEX_FUZZ_LONG=1 (make fuzz)")
def test_fuzz_long_profile():
    STATS.clear()
    EXCEPTIONS.clear()
    rounds = 0
    while STATS["operations"] < LONG_OPS:
        run(max_examples=200, steps=60, derandomize=False)
        rounds += 1
    width = max(len(k) for k in list(STATS) + list(EXCEPTIONS))
    print(f"\n{STATS['operations']} engine operations in {rounds} rounds of 200 sequences")
    print("operations by kind:")
    for kind, count in sorted(STATS.items(), key=lambda kv: -kv[1]):
        print(f"  {kind:<{width}} {count}")
    print(f"exceptions ({sum(EXCEPTIONS.values())}) by type:")
    for kind, count in sorted(EXCEPTIONS.items(), key=lambda kv: -kv[1]):
        print(f"  {kind:<{width}} {count}")


# Sequences the fuzzing found ----------------------------------------------------------------
#
# Each one once read or wrote freed memory, or overflowed. They run in a fresh
# interpreter whose allocator overwrites freed memory, so that using a freed
# object crashes it (under `make sanitize` the sanitizers report it too).

PRELUDE = """
import gc
import cornex_gym.core.cornex_engine as e
catalogue = e.CornexGame(board_size=1).piece_set.pieces
def own_pieces(count=21):
    return e.PieceSet([e.Piece(p.name, p.squares) for p in catalogue[:count]])
armed = False
class Key:
    # Hashes like `like`; compared with it, runs `effect` (once armed).
    def __init__(self, like, effect):
        self.like, self.effect = like, effect
    def __hash__(self):
        return hash(self.like)
    def __eq__(self, other):
        if armed:
            self.effect()
        return False
"""


def run_isolated(code):
    env = dict(os.environ, PYTHONMALLOC="malloc_debug")
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.split()


RENAME_DURING_LOOKUP = """
game = e.CornexGame(board_size=5, pieces=own_pieces())
piece = game.piece_set.get_piece(0)
def rename():
    piece.name = "".join(["z", "z"])
game.players[0].available_pieces = {Key("I1", rename) for _ in range(4)}
piece.name = "".join(["I", "1"])  # held by the piece alone
armed = True
"""


@pytest.mark.parametrize("call, expected", [
    ("print(game.valid_move(0, game.get_move(0)))", ["False"]),
    ("""
try:
    game.apply_move(0, game.get_move(0))
except TypeError as exc:  # the game-over check then meets the odd set members
    print("TypeError")
print(game.board.get_cell(0, 0))
""", ["TypeError", "1"]),
], ids=["valid_move", "apply_move"])
def test_piece_name_renamed_during_its_set_lookup(call, expected):
    """The availability lookup (valid_move) and the discard (apply_move) hold
    the piece's name while the player's set compares it with its members,
    whose __eq__ may rename the piece and so release the name."""
    assert run_isolated(RENAME_DURING_LOOKUP + call) == expected


@pytest.mark.parametrize("squares, error", [
    ([(-2 ** 31, -2 ** 31)], OverflowError),       # positions beyond 32 bits: no Move holds them
    ([(1 - 2 ** 31, 1 - 2 ** 31)], MemoryError),   # 2**62 placements: more than a list can number
    ([(-2 ** 31, 0)], OverflowError),
])
def test_action_space_too_large_is_refused(squares, error):
    """Enumerating an orientation whose placements cannot be numbered raises
    instead of overflowing the action count."""
    pieces = PieceSet([Piece("a", [(0, 0)])])
    pieces.orientations = [[PieceOrientation(0, k, list(squares), []) for k in range(4)]]
    with pytest.raises(error):
        CornexGame(board_size=1, pieces=pieces)
    # An orientation with no placement at all is no error, however far it reaches.
    pieces.orientations = [[PieceOrientation(0, 0, [(-2 ** 31, 5)], [])]]
    assert CornexGame(board_size=1, pieces=pieces).num_actions == 0


@pytest.mark.parametrize("loop", ["game.board = game", "game.board = other; other.board = game"],
                         ids=["itself", "through another game"])
def test_copy_of_a_game_whose_board_leads_back_to_it(loop):
    """copy() calls board.copy(); a board that is the game again recursed in
    native code alone until the C stack overflowed."""
    assert run_isolated(f"""
game, other = e.CornexGame(board_size=3), e.CornexGame(board_size=3)
{loop}
try:
    game.copy()
except RecursionError:
    print("RecursionError")
print(game.copy is not None)
""") == ["RecursionError", "True"]


@pytest.mark.parametrize("code", [
    # A cache key equal in hash to the player's cell value drops the board
    # while the mask reads the cache.
    """
game = e.CornexGame(board_size=7, pieces=own_pieces())
game.play_move(0, 0)
def drop():
    game.board = None
game.board._occupied_cache = {Key(1, drop): set()}
armed = True
print(game.get_valid_actions(0).sum())
""",
    # `valid_move` found through a property of a subclass replaces the board
    # while the move search holds the one it checked.
    """
class Game(e.CornexGame):
    @property
    def valid_move(self):
        if armed:
            self.board = e.Board(self.board_size)
        return e.CornexGame.valid_move.__get__(self)
game = Game(board_size=7, pieces=own_pieces())
armed = True
print(game.has_valid_moves(0), game.get_valid_actions(1).sum())
""",
], ids=["cache key", "valid_move property"])
def test_python_code_inside_the_fast_path(code):
    run_isolated(code)
