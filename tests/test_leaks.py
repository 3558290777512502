"""Leaks and reference cycles.

Every operation of every class, its error paths included, is repeated many
times: neither the memory traced by tracemalloc nor the number of objects the
collector tracks may grow, and the arguments of a call hold no more references
afterwards than before. Reference cycles through games, boards, pieces,
orientations, piece sets and player states are found and collected, and
releasing a long chain of engine objects does not exhaust the C stack.
"""

import copy
import gc
import importlib
import os
import pickle
import random
import sys
import tracemalloc
import weakref

import numpy as np
import pytest

import cornex_gym.core.cornex_engine as engine
from cornex_gym.core.cornex_engine import (
    Board, CornexGame, Move, Piece, PieceOrientation, PieceSet, PlayerState,
)

WARMUP = 150
ROUNDS = 4
PER_ROUND = 200
# A leaked object costs at least 32 bytes (an int, a Move, a tuple...): a leak
# of one per call grows every round by more than this. The interpreter's and
# NumPy's own caches grow rounds by a few kilobytes at most, not all of them:
# a pickle round trip after the rest of this file has run was seen to grow
# three rounds in a row by 5 KiB, and by next to nothing over thousands of
# calls after, so the smallest of four rounds is the one compared.
LEAK_BYTES = PER_ROUND * 24
LEAK_OBJECTS = PER_ROUND // 4


CATALOGUE = [(p.name, frozenset(p.squares)) for p in CornexGame(board_size=1).piece_set.pieces]


def fresh_pieces(count=21):
    return [Piece(name, squares) for name, squares in CATALOGUE[:count]]


def started_game(size=7, players=2, pieces=21):
    game = CornexGame(board_size=size, pieces=PieceSet(fresh_pieces(pieces)), num_players=players)
    game.play_move(0, 0)
    game.next_player()
    return game


class PlainBoard(Board):
    pass


class OverridingGame(CornexGame):
    def valid_move(self, player_idx, move):
        return super().valid_move(player_idx, move)

    def has_valid_moves(self, player_idx):
        return super().has_valid_moves(player_idx)


def raises(fn, *args, **kwargs):
    """Calls fn, which must fail with a documented error; the error is dropped."""
    def op():
        try:
            fn(*args, **kwargs)
        except (TypeError, ValueError, IndexError, KeyError, OverflowError, AttributeError, NotImplementedError,
                RuntimeError, ZeroDivisionError, NameError, BufferError, pickle.PickleError):
            return
        raise AssertionError(f"{fn} did not raise")
    return op


def setter(obj, attr, value):
    return lambda: setattr(obj, attr, value)


def deleter(obj, attr):
    return lambda: delattr(obj, attr)


def cases():
    """(label, operation): every public operation, succeeding and failing."""
    game = started_game()
    fresh = CornexGame(board_size=5, pieces=PieceSet(fresh_pieces(6)), num_players=2)
    default = CornexGame(board_size=5)
    sub = OverridingGame(board_size=5, pieces=PieceSet(fresh_pieces(5)), num_players=2)
    sub.play_move(0, 0)
    slow = CornexGame(board_size=6, pieces=PieceSet(fresh_pieces(6)), num_players=2)
    slow.board = PlainBoard(6)
    slow.play_move(0, 0)
    board = Board(6)
    board.place(1, [(0, 0), (2, 2)])
    bare_board = Board.__new__(Board)
    none_grid = Board(4)
    none_grid.grid = None
    piece = Piece("L4", frozenset({(0, 0), (0, 1), (0, 2), (1, 0)}))
    orientation = PieceOrientation(0, 1, [(0, 0)], [(1, 1)])
    piece_set = PieceSet(fresh_pieces(4))
    move = Move(1, 2, 3, 4)
    player = PlayerState()
    big = 2 ** 40
    small = CornexGame(board_size=3, pieces=PieceSet(fresh_pieces(3)), num_players=2)
    small.play_move(0, 0)
    state_of = {obj: obj.__reduce__() for obj in (small, board, piece, orientation, piece_set, move, player)}

    yield from [
        # Board
        ("Board()", lambda: Board(6)),
        ("Board(-1)", raises(Board, -1)),
        ("Board(big)", raises(Board, big)),
        ("Board() no args", raises(Board)),
        ("Board.__init__ again", lambda: board.__init__(6) or board.place(1, [(0, 0), (2, 2)])),
        ("is_empty", lambda: board.is_empty(0, 0)),
        ("in_bounds", lambda: board.in_bounds(9, 9)),
        ("get_cell", lambda: board.get_cell(2, 2)),
        ("get_cell bad", raises(board.get_cell, "x", 0)),
        ("get_cell unset", raises(bare_board.get_cell, 0, 0)),
        ("get_cell None grid", raises(none_grid.get_cell, 0, 0)),
        ("get_occupied", board.get_occupied),
        ("is_full", board.is_full),
        ("coverage", board.coverage),
        ("coverage zero", raises(Board(0).coverage)),
        ("clear", Board(3).clear),
        ("copy", board.copy),
        ("place", lambda: board.place(1, [(0, 0), (2, 2), (-1, 9)])),
        ("place bad square", raises(board.place, 1, [(3, 3), (1, 2, 3)])),
        ("place bad type", raises(board.place, 1, ((0, 0),))),
        ("place None", raises(board.place, 1, None)),
        ("has_overlap", lambda: board.has_overlap([(1, 1), (0, 0)])),
        ("has_overlap bad", raises(board.has_overlap, [(1, 1), (1,)])),
        ("get_player_squares", lambda: board.get_player_squares(1)),
        ("get_player_occupied", lambda: board.get_player_occupied(1)),
        ("get_player_occupied new key", lambda: Board(3).get_player_occupied(2)),
        ("get_player_corners", lambda: board.get_player_corners(1)),
        ("get_player_corners subclass", lambda: PlainBoard(4).get_player_corners(0)),
        ("set size", setter(board, "size", 6)),
        ("set size bad", raises(setter(board, "size", "6"))),
        ("set grid", lambda: setattr(Board(3), "grid", np.zeros((3, 3), np.int8))),
        ("set grid memoryview", lambda: setattr(Board(3), "grid", memoryview(bytearray(9)).cast("b", (3, 3)))),
        ("set grid dtype", raises(setter(board, "grid", np.zeros((6, 6), np.int16)))),
        ("set grid shape", raises(setter(board, "grid", np.zeros(6, np.int8)))),
        ("set grid read-only", raises(setter(board, "grid", memoryview(bytes(36)).cast("b", (6, 6))))),
        ("get grid", lambda: board.grid),
        ("get grid of memoryview", lambda: (lambda b: (setattr(b, "grid", memoryview(bytearray(4)).cast(
            "b", (2, 2))), b.grid))(Board(2))),
        ("get grid unset", raises(lambda: bare_board.grid)),
        ("del grid", raises(deleter(board, "grid"))),
        ("set cache", lambda: setattr(Board(2), "_occupied_cache", {1: {(0, 0)}})),
        ("set cache bad", raises(setter(board, "_occupied_cache", []))),
        ("del cache", lambda: delattr(Board(2), "_occupied_cache")),
        # Move and PlayerState
        ("Move()", lambda: Move(1, 2, 3, 4)),
        ("Move() keywords", lambda: Move(piece_id=1, orientation_id=2, x=3, y=4)),
        ("Move() too few", raises(Move, 1, 2, 3)),
        ("Move() overflow", raises(Move, 0, 0, big, 0)),
        ("Move() unknown keyword", raises(Move, 1, 2, 3, z=4)),
        ("Move() repeated keyword", raises(Move, 1, 2, 3, 4, x=4)),
        ("repr(Move)", lambda: repr(move)),
        ("set Move.x float", setter(move, "x", 3.9)),
        ("set Move.x bad", raises(setter(move, "x", None))),
        ("del Move.x", raises(deleter(move, "x"))),
        ("PlayerState()", PlayerState),
        ("PlayerState() args", raises(PlayerState, 1)),
        ("set available_pieces", lambda: setattr(player, "available_pieces", {"I1", "L4"})),
        ("set available_pieces bad", raises(setter(player, "available_pieces", frozenset()))),
        ("set has_started", setter(player, "has_started", "yes")),
        ("del corners", lambda: (delattr(player, "corners"), setattr(player, "corners", set()))),
        ("set undeclared", raises(setter(player, "nickname", "x"))),
        # Pieces
        ("Piece()", lambda: Piece("L4", frozenset({(0, 0), (0, 1)}))),
        ("Piece() bad name", raises(Piece, 5, [])),
        ("Piece.size", lambda: piece.size),
        ("Piece.size None", raises(lambda: Piece("x", None).size)),
        ("set Piece.size", raises(setter(piece, "size", 3))),
        ("PieceOrientation()", lambda: PieceOrientation(0, 0, [(0, 0)], [])),
        ("PieceOrientation() bad", raises(PieceOrientation, 0, 0, ((0, 0),), [])),
        ("set corners bad", raises(setter(orientation, "corners", ()))),
        ("PieceSet()", lambda: PieceSet(fresh_pieces(3))),
        ("PieceSet() bad element", raises(PieceSet, [Piece("a", [(0, 0)]), 5])),
        ("PieceSet() bad square", raises(PieceSet, [Piece("a", [(0, 0), (1, 2, 3)])])),
        ("PieceSet() empty shape", raises(PieceSet, [Piece("a", [])])),
        ("PieceSet() no name", raises(PieceSet, [object()])),
        ("PieceSet() None", raises(PieceSet, None)),
        ("get_orientations", lambda: piece_set.get_orientations(-1)),
        ("get_orientations bad", raises(piece_set.get_orientations, 99)),
        ("get_piece", lambda: piece_set.get_piece(2)),
        ("get_piece_id", lambda: piece_set.get_piece_id("I3")),
        ("get_piece_id missing", raises(piece_set.get_piece_id, "Q9")),
        ("get_piece_id bad", raises(piece_set.get_piece_id, 5)),
        ("num_pieces", lambda: piece_set.num_pieces),
        # CornexGame
        ("CornexGame()", lambda: CornexGame(board_size=5, pieces=piece_set, num_players=2)),
        ("CornexGame() default", lambda: CornexGame(board_size=4)),
        ("CornexGame() default, records read", lambda: CornexGame(board_size=4).piece_set.orientations),
        ("CornexGame() default, get_orientations", lambda: CornexGame(board_size=4).piece_set.get_orientations(-1)),
        ("CornexGame() default, first play", lambda: CornexGame(board_size=5).play_move(0, 0)),
        ("copy, first play and next", lambda: (lambda c: (c.play_move(1, 100), c.next_player()))(default.copy())),
        ("play_move unlisted bad", raises(lambda: CornexGame(board_size=4).play_move(0, 10 ** 6))),
        ("CornexGame() bad pieces", raises(CornexGame, pieces=[])),
        ("CornexGame() too many", raises(CornexGame, 5, None, 2, True, 1)),
        ("CornexGame() bad size", raises(CornexGame, board_size=-3)),
        ("reset", fresh.reset),
        ("reset bad", raises(fresh.reset, 1)),
        ("get_move", lambda: game.get_move(-1)),
        ("get_move bad", raises(game.get_move, 10 ** 6)),
        ("get_move overflow", raises(game.get_move, big)),
        ("get_action", lambda: game.get_action(Move(0, 0, 1, 1))),
        ("get_action missing", raises(game.get_action, Move(0, 1, 0, 0))),
        ("get_action None", raises(game.get_action, None)),
        ("valid_move", lambda: game.valid_move(0, game.get_move(500))),
        ("valid_move opening", lambda: game.valid_move(1, game.get_move(3))),
        ("valid_move bad player", raises(game.valid_move, 9, move)),
        ("valid_move bad piece", raises(game.valid_move, 0, Move(99, 0, 0, 0))),
        ("valid_move bad move", raises(game.valid_move, 0, "move")),
        ("get_valid_actions fast", lambda: game.get_valid_actions(0)),
        ("get_valid_actions opening", lambda: fresh.get_valid_actions(1)),
        ("get_valid_actions default", lambda: default.get_valid_actions(0)),
        ("get_valid_actions object path", lambda: slow.get_valid_actions(0)),
        ("get_valid_actions override", lambda: sub.get_valid_actions(1)),
        ("get_valid_actions bad", raises(game.get_valid_actions, 7)),
        ("has_valid_moves", lambda: game.has_valid_moves(1)),
        ("has_valid_moves object path", lambda: slow.has_valid_moves(0)),
        ("has_valid_moves override", lambda: sub.has_valid_moves(0)),
        ("has_valid_moves bad", raises(game.has_valid_moves, 2 ** 31)),
        ("play_move", lambda: started_game(4, pieces=4).play_move(0, 20)),
        ("play_move rejected", lambda: game.play_move(0, 1)),
        ("play_move bad", raises(game.play_move, 0, 10 ** 7)),
        ("apply_move", lambda: game.copy().apply_move(1, game.get_move(100))),
        ("apply_move bad", raises(game.copy().apply_move, 0, Move(1, 0, 0, 2 ** 31 - 1))),
        ("next_player", lambda: game.copy().next_player()),
        ("_check_game_over", game._check_game_over),
        ("get_state", game.get_state),
        ("copy", game.copy),
        ("copy subclass", sub.copy),
        ("num_actions", lambda: game.num_actions),
        ("set board_size", setter(fresh, "board_size", 5)),
        ("set piece_set bad", raises(setter(fresh, "piece_set", []))),
        ("set players bad", raises(setter(fresh, "players", ()))),
        ("set num_actions", raises(setter(fresh, "num_actions", 1))),
        # Persistence
        *[(f"__reduce__ {type(obj).__name__}", obj.__reduce__) for obj in state_of],
        *[(f"pickle {type(obj).__name__}", lambda obj=obj: pickle.loads(pickle.dumps(obj))) for obj in state_of],
        *[(f"deepcopy {type(obj).__name__}", lambda obj=obj: copy.deepcopy(obj)) for obj in state_of],
        ("copy.copy board", lambda: copy.copy(board)),
        # The fast path's private records: shallow copies sharing hidden lists,
        # lists handed out and hidden again, snapshots of changed orientations.
        ("copy.copy game, masks of both", lambda: [g.get_valid_actions(1) for g in (game, copy.copy(game))]),
        ("action lists read, mask", lambda: (game._action_moves, game._actions_by_piece, game.get_valid_actions(1))),
        ("orientation list replaced, mask", lambda: (
            game.piece_set.get_orientations(2)[0].__setattr__("squares", list(
                game.piece_set.get_orientations(2)[0].squares)), game.get_valid_actions(1))),
        ("__setstate__ Move", lambda: Move(0, 0, 0, 0).__setstate__((1, 3, 0, 5))),
        ("__setstate__ short", raises(Move(0, 0, 0, 0).__setstate__, (1, 3, 0))),
        ("__setstate__ list", raises(Move(0, 0, 0, 0).__setstate__, [1, 3, 0, 5])),
        ("__setstate__ None", raises(Move(0, 0, 0, 0).__setstate__, None)),
        ("__setstate__ board bad cache", raises(Board(2).__setstate__, ([], None, 2))),
        ("__setstate__ board bad grid", raises(Board(2).__setstate__, ({}, np.zeros((2, 2, 2), np.int8), 2))),
        ("__setstate__ game bad piece set", raises(CornexGame.__new__(CornexGame).__setstate__,
                                                   state_of[small][2][:10] + ([],) + state_of[small][2][11:])),
        ("__setstate__ game", lambda: CornexGame.__new__(CornexGame).__setstate__(state_of[small][2])),
        ("__unpickle_Move", lambda: engine.__unpickle_Move(Move, 0xdd5e42e, (1, 3, 0, 5))),
        ("__unpickle_Move checksum", raises(engine.__unpickle_Move, Move, 0x1234, (1, 3, 0, 5))),
        ("__unpickle_Move bad state", raises(engine.__unpickle_Move, Move, 0x4546268, [1, 3, 0, 5])),
        ("__unpickle_Board bad type", raises(engine.__unpickle_Board, int, 0x510d2c, None)),
        ("__unpickle_Board no state", lambda: engine.__unpickle_Board(Board, 0x510d2c, None)),
    ]


def delete(obj, attr):
    """Deletes the attribute: object fields then read None, the others refuse."""
    try:
        delattr(obj, attr)
    except NotImplementedError:
        return
    assert getattr(obj, attr) is None


def attribute_cases():
    """Every attribute of every class read, assigned a valid and a wrong value, and deleted."""
    game = lambda: CornexGame(board_size=3, pieces=PieceSet(fresh_pieces(2)), num_players=2)  # noqa: E731
    makers = {
        Board: lambda: Board(3), Move: lambda: Move(1, 2, 3, 4), PlayerState: PlayerState,
        PieceOrientation: lambda: PieceOrientation(0, 0, [(0, 0)], [(1, 1)]),
        Piece: lambda: Piece("a", [(0, 0)]), PieceSet: lambda: PieceSet(fresh_pieces(2)), CornexGame: game,
    }
    integer, truth = (7, "7"), (1, None)
    values = {  # attribute: (valid value, wrong value); None when no value is wrong
        Board: {"size": integer, "grid": (np.zeros((3, 3), np.int8), np.zeros(3, np.int8)),
                "_occupied_cache": ({1: set()}, [])},
        Move: dict.fromkeys(["piece_id", "orientation_id", "x", "y"], integer),
        PieceOrientation: {"piece_id": integer, "orientation_id": integer, "squares": ([(1, 1)], ((1, 1),)),
                           "corners": ([], set())},
        Piece: {"name": ("b", 5), "squares": ([(1, 1)], None)},
        PieceSet: {"pieces": ([], ()), "piece_names": (["a"], ("a",)), "piece_id_map": ({"a": 0}, []),
                   "orientations": ([[]], ((),)), "num_orientations": integer},
        PlayerState: {"idx": integer, "score": integer, "available_pieces": ({"a"}, frozenset()),
                      "corners": ({(0, 0)}, [(0, 0)]), "has_started": truth, "can_move": truth},
        CornexGame: {"board_size": integer, "num_players": integer, "current_player": integer, "rounds": integer,
                     "piece_set": (PieceSet([]), []), "corner_rule": truth, "game_over": truth,
                     "board": (Board(3), None), "players": ([PlayerState()], ()), "_action_moves": ([], ()),
                     "_move_to_action": ({}, []), "_actions_by_piece": ([[]], ()), "_starting_corners": ([], ())},
    }
    read_only = {Piece: ["size"], PieceSet: ["num_pieces"], CornexGame: ["num_actions"]}
    for cls, attrs in values.items():
        make = makers[cls]
        for attr, (valid, wrong) in attrs.items():
            name = f"{cls.__name__}.{attr}"
            yield f"get {name}", lambda make=make, attr=attr: getattr(make(), attr)
            yield f"set {name}", lambda make=make, attr=attr, v=valid: setattr(make(), attr, v)
            if wrong is not None:
                yield f"set {name} wrong", raises(lambda make=make, attr=attr, v=wrong: setattr(make(), attr, v))
            yield f"del {name}", lambda make=make, attr=attr: delete(make(), attr)
        for attr in read_only.get(cls, []):
            yield f"set {cls.__name__}.{attr}", raises(lambda make=make, attr=attr: setattr(make(), attr, 1))
            yield f"del {cls.__name__}.{attr}", raises(lambda make=make, attr=attr: delattr(make(), attr))
        yield f"set {cls.__name__} undeclared", raises(lambda make=make: setattr(make(), "undeclared", 1))


def native_cases():
    """(label, operation): the batched engines beside the seven classes."""
    from cornex_gym.core.cornex_native import (
        _start_planes, _update_planes, _write_planes, plane_channels, starting_corners,
    )
    from cornex_gym.search import MCTS, State, observe
    from cornex_gym.vector import VectorGame

    state = State(board_size=6, num_players=2)
    state.play(int(state.legal_actions()[0]))
    blob = state.to_bytes()
    vg = VectorGame(4, board_size=6, num_players=2, seed=0)
    games = [vg.to_game(i) for i in range(2)]
    out = np.zeros((4, vg.num_actions), np.int8)
    seat_planes = np.zeros((2, 6, 6, 6), np.int8)
    plain_board_game = CornexGame(board_size=6, num_players=2)
    plain_board_game.board = PlainBoard(6)

    def mcts_batches():
        search = MCTS([state, state.copy()], num_simulations=3, seed=1)
        while len(leaves := search.pending()):
            search.feed(np.ones(leaves.masks.shape, np.float32), np.zeros((len(leaves), 2), np.float32))
        return search.visit_counts()

    def vector_step():
        masks = vg.masks()
        if vg.game_over.all():
            vg.reset(seed=1)
        else:
            vg.step(masks.argmax(axis=1))

    pending = MCTS([state], num_simulations=2, seed=0)
    leaves = pending.pending()
    planes = np.zeros((8, 6, 6, 6), np.float32)
    _, (head_planes, _, _) = state.policy_head()

    def network_batches():
        # Batches of leaves per root, each feed in another layout, the cache on.
        search = MCTS([state, state.copy()], num_simulations=6, leaves_per_root=3, cache_size=8, value_mix=0.5,
                      seed=1)
        turn = 0
        while len(batch := search.pending(masks=False, observations=planes, channels_first=True)):
            layout = turn % 3
            priors = (np.ones(len(batch.legal_ids), np.float32) if layout == 0 else
                      np.ones((len(batch), head_planes, 6, 6)) if layout == 1 else
                      np.ones((len(batch), state.num_actions), np.float32))
            search.feed(priors, None if layout == 2 else np.zeros((len(batch), 2)))
            turn += 1
        search.advance(0, int(search.select([0.0, 1.0])[0]))
        return search.visit_counts(), search.cache_hits

    network_open = MCTS([state], num_simulations=4, leaves_per_root=2, seed=0)
    network_leaves = network_open.pending(masks=False, observations=False)
    return [
        ("MCTS batches for a network, advance", network_batches),
        ("MCTS bad listed priors", raises(network_open.feed, -np.ones(len(network_leaves.legal_ids), np.float32))),
        ("MCTS bad observation buffer", raises(network_open.pending, observations=np.zeros((1, 6, 6, 5), np.int8))),
        ("MCTS advance while pending", raises(network_open.advance, 0, 0)),
        ("MCTS bad temperatures", raises(network_open.select, [0.0, 1.0])),
        ("MCTS bad parameters", raises(MCTS, [state], c_puct=float("nan"))),
        ("observe many states, policy head", lambda: (observe([state, state], out=planes, channels_first=True),
                                                      observe([state]), state.policy_head())),
        ("observe bad buffer", raises(observe, [state], out=np.zeros((1, 6, 6, 6), np.int64))),
        ("State copy, play, undo", lambda: state.copy().play(int(state.legal_actions()[-1]))),
        ("State undo", lambda: (c := state.copy(), c.undo())),
        ("State to_bytes/from_bytes", lambda: State.from_bytes(state.to_bytes())),
        ("State from_bytes damaged", raises(State.from_bytes, blob[:-1] + bytes([blob[-1] ^ 1]))),
        ("State illegal play", raises(state.copy().play, 10 ** 6)),
        ("State observation, mask", lambda: (state.observation(), state.mask(), state.legal_actions())),
        ("State from_game/to_game", lambda: State.from_game(state.to_game())),
        ("MCTS pending/feed", mcts_batches),
        ("MCTS native playouts", lambda: MCTS([state], num_simulations=4, seed=2).run().select(1.0)),
        ("MCTS bad priors", raises(pending.feed, np.full(leaves.masks.shape, np.nan, np.float32),
                                   np.zeros((len(leaves), 2), np.float32))),
        ("MCTS bad values", raises(pending.feed, np.ones(leaves.masks.shape, np.float32), np.zeros((1, 3)))),
        ("VectorGame masks/step/reset", vector_step),
        ("VectorGame masks out=, observations", lambda: (vg.masks(out=out), vg.observations())),
        ("VectorGame illegal step", raises(vg.step, np.full(4, 10 ** 6))),
        ("VectorGame to_game/from_games", lambda: VectorGame.from_games(games).to_game(1)),
        ("VectorGame rollout", lambda: vg.rollout(2, seed=3).game(1)),
        ("VectorGame reset listing games twice", lambda: vg.reset(seed=2, indices=[1, 3, 1])),
        ("VectorGame step beyond int64", raises(vg.step, np.full(4, 2**64 - 1, np.uint64))),
        ("VectorGame step beyond 64 bits", raises(vg.step, [0, 0, 0, -2**70])),
        ("VectorGame seats, learners", lambda: (vg.observations(seats=[1, 0, 1, 0]),
                                                vg.autoplay("random", np.zeros(4, np.uint8), per_game=True))),
        ("planes written, started, updated", lambda: (
            _write_planes(games[0], [0, 1], seat_planes), _start_planes(6, 2, True, range(21), (1, 0), seat_planes),
            _update_planes(games[0], seat_planes, (0, 1), 1, 5), plane_channels(3), starting_corners(6, 3))),
        ("planes of a bad seat", raises(_update_planes, games[0], seat_planes, (0, 2), 0, 0)),
        ("planes into a bad buffer", raises(_write_planes, games[0], [0], seat_planes)),
        ("planes of a game read only from Python", raises(_write_planes, plain_board_game, [0], seat_planes[:1])),
    ]


CASES = list(cases()) + list(attribute_cases()) + native_cases()


def growth(op):
    """Traced bytes and tracked objects gained by each of ROUNDS rounds of calls."""
    for _ in range(WARMUP):
        op()
    gc.collect()
    marks = [(tracemalloc.get_traced_memory()[0], len(gc.get_objects()))]
    for _ in range(ROUNDS):
        for _ in range(PER_ROUND):
            op()
        gc.collect()
        marks.append((tracemalloc.get_traced_memory()[0], len(gc.get_objects())))
    return [(b - a, m - n) for (a, n), (b, m) in zip(marks, marks[1:])]


@pytest.fixture(scope="module")
def traced():
    tracemalloc.start()
    yield
    tracemalloc.stop()


@pytest.mark.parametrize("label, op", CASES, ids=[label for label, _ in CASES])
def test_repeated_operation_does_not_grow(traced, label, op):
    rounds = growth(op)
    assert min(b for b, _ in rounds) <= LEAK_BYTES, rounds
    assert min(n for _, n in rounds) <= LEAK_OBJECTS, rounds


def clear_type_cache():
    (getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache)()


def vector_lifetimes():
    """(label, operation): a VectorGame built, used and dropped."""
    from cornex_gym.vector import VectorGame

    def used(vg):
        vg.step(vg.masks().argmax(axis=1))
        vg.observations()

    started = started_game(5, pieces=6)
    return [
        ("standard pieces", lambda: VectorGame(2, board_size=6, num_players=2)),
        ("own pieces on threads, masks, step, observations", lambda: used(
            VectorGame(3, board_size=7, num_players=3, pieces=PieceSet(fresh_pieces(5)), num_threads=3))),
        ("to_game", lambda: VectorGame(1, board_size=5, num_players=2).to_game(0)),
        ("from_games, rollout", lambda: VectorGame.from_games([started]).rollout(1, seed=4).game(0)),
    ]


LIFETIMES = vector_lifetimes()


@pytest.mark.parametrize("label, op", LIFETIMES, ids=[label for label, _ in LIFETIMES])
def test_vector_game_lifetimes_leave_nothing_behind(traced, label, op):
    """Hundreds of VectorGames built and dropped leave no traced memory behind,
    counted from an empty type attribute cache. That cache keeps a reference
    to the name of the last lookup in each of its 4096 slots, a slot chosen by
    the name's address: a name made afresh for each lookup would leave another
    string there on most calls, a growth too slow for the rounds above to see
    (it slows as the slots fill) but bounded only by the cache's size."""
    for _ in range(WARMUP):
        op()
    gc.collect()
    clear_type_cache()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(3 * PER_ROUND):
        op()
    gc.collect()
    grown = tracemalloc.get_traced_memory()[0] - before
    assert grown < 1024, grown


def resident_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


def native_churn(i):
    """Builds what the engine allocates outside the interpreter's allocator:
    action tables, compiled geometry (for ever new shapes and sizes), caches."""
    rng = random.Random(i)
    shape = {(0, 0)} | {(rng.randrange(4), rng.randrange(4)) for _ in range(4)}
    game = CornexGame(board_size=4 + i % 9, pieces=PieceSet([Piece("a", shape), *fresh_pieces()]), num_players=2)
    game.get_valid_actions(0)
    game.has_valid_moves(1)
    game.copy().get_valid_actions(1)
    # Each player's remembered search, and the watch tokens of a listed,
    # verified action space whose Moves then change.
    game.play_move(0, int(np.flatnonzero(game.get_valid_actions(0))[0]))
    game.next_player()
    game.get_move(1).x = 0
    game.get_valid_actions(1)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer keeps freed memory in quarantine")
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_native_allocations_are_released():
    """Memory tracemalloc does not see (C++ tables and compiled geometry) is
    freed with the games that use it: the resident size stays put while
    thousands of games with new shapes and sizes come and go."""
    for i in range(300):
        native_churn(i)
    gc.collect()
    before = resident_mib()
    for i in range(300, 1800):
        native_churn(i)
    gc.collect()
    assert resident_mib() - before < 4


def test_arguments_keep_their_reference_counts():
    """The objects passed to a call, failing or not, are not kept by it."""
    game = started_game()
    board = Board(5)
    piece_set = PieceSet(fresh_pieces(3))
    args = [Move(0, 0, 1, 1), Move(0, 5, 0, 0), 2 ** 40, "x", [(0, 0)], [(0, 0), (1,)], (1, 2), None, object(),
            np.zeros((5, 5), np.int8), np.zeros((5, 5), np.int16), {"a": 1}, frozenset(), 3.5]
    calls = [game.valid_move, game.get_action, game.get_move, game.get_valid_actions, game.has_valid_moves,
             game.play_move, board.place, board.has_overlap, board.get_cell, board.get_player_corners,
             piece_set.get_piece_id, piece_set.get_orientations, Move, Board, PieceSet, Piece,
             engine.__unpickle_Move, engine.__unpickle_Board, Move(0, 0, 0, 0).__setstate__]
    before = [sys.getrefcount(arg) for arg in args]
    for call in calls:
        for a in args:
            for shape in ((a,), (0, a), (a, a), (Move, a, None), (a, 0x4546268, (1, 2, 3, 4))):
                try:
                    call(*shape)
                except Exception:
                    pass
            for name in ("player_idx", "move", "squares", "nope"):
                try:
                    call(**{name: a})
                except Exception:
                    pass
    for name in ("size", "grid", "_occupied_cache"):
        for a in args:
            try:
                setattr(board, name, a)
            except Exception:
                pass
    board.grid = np.zeros((5, 5), np.int8)
    board._occupied_cache = {}
    del a, shape  # the loops' own references
    gc.collect()
    assert [sys.getrefcount(arg) for arg in args] == before


# Reference cycles --------------------------------------------------------------------

class Sentinel:
    """Weakly referenceable: tells whether the cycle holding it was collected."""


class WeakBoard(Board):
    __slots__ = ("__weakref__",)


class WeakGame(CornexGame):
    __slots__ = ("__weakref__",)


class WeakPiece(Piece):
    __slots__ = ("__weakref__",)


class WeakPieceSet(PieceSet):
    __slots__ = ("__weakref__",)


class WeakPlayer(PlayerState):
    __slots__ = ("__weakref__",)


class WeakOrientation(PieceOrientation):
    __slots__ = ("__weakref__",)


def game_cycles(s):
    """Cycles through a game's fields, each holding the sentinel `s`."""
    def through(field, make):
        def build():
            game = CornexGame(board_size=4, pieces=PieceSet(fresh_pieces(3)), num_players=2)
            setattr(game, field, make(game))
            return game
        return build
    return {
        "game.board": through("board", lambda g: [g, s]),
        "game.board is the game": lambda: (lambda g: (setattr(g, "board", g), setattr(g, "rounds", 1),
                                                      g.players.append(s), g)[-1])(
            CornexGame(board_size=4, pieces=PieceSet(fresh_pieces(3)))),
        "game.players": through("players", lambda g: [g, s]),
        "game._action_moves": through("_action_moves", lambda g: [g, s]),
        "game._move_to_action": through("_move_to_action", lambda g: {0: g, 1: s}),
        "game._actions_by_piece": through("_actions_by_piece", lambda g: [[g], s]),
        "game._starting_corners": through("_starting_corners", lambda g: [g, s]),
        "game.piece_set": lambda: (lambda g: (g.piece_set.pieces.append(Piece("g", [g, s])), g)[-1])(
            CornexGame(board_size=4, pieces=PieceSet(fresh_pieces(3)))),
        "game player sets": lambda: (lambda g: (setattr(g.players[0], "available_pieces", {g, s}), g)[-1])(
            CornexGame(board_size=4, pieces=PieceSet(fresh_pieces(3)))),
        "game board cache": lambda: (lambda g: (g.board._occupied_cache.update({1: {g}, 2: s}), g)[-1])(
            CornexGame(board_size=4, pieces=PieceSet(fresh_pieces(3)))),
        "game lazy fields built": lambda: (lambda g: (g._action_moves.append(g), g._move_to_action,
                                                      g._actions_by_piece, g.players.append(s), g)[-1])(
            CornexGame(board_size=4, pieces=PieceSet(fresh_pieces(3)))),
        "game orientation list": lambda: (lambda g: (g.get_valid_actions(0), g.piece_set.get_orientations(0)[0]
                                                     .squares.append([g, s]), g)[-1])(
            CornexGame(board_size=4, pieces=PieceSet(fresh_pieces(3)))),
        "game hidden lists handed out": lambda: (lambda g: (g.get_move(0), g._actions_by_piece,
                                                            g.get_valid_actions(0), g._action_moves.append([g, s]),
                                                            g)[-1])(
            CornexGame(board_size=4, pieces=PieceSet(fresh_pieces(3)))),
        "game shallow copies": lambda: (lambda g: (g.get_move(0), copy.copy(g).players.append([g, s]),
                                                   g.get_valid_actions(0), g)[-1])(
            CornexGame(board_size=4, pieces=PieceSet(fresh_pieces(3)))),
        "game restored": lambda: (lambda g: (g.players.append([g, s]), pickle.loads(pickle.dumps(
            CornexGame(board_size=3))), setattr(g, "board", g), g)[-1])(
            pickle.loads(pickle.dumps(CornexGame(board_size=3)))),
    }


def other_cycles(s):
    def board_cache():
        b = Board(3)
        b._occupied_cache = {1: b, 2: s}
        return b

    def piece_self():
        p = Piece("a", None)
        p.squares = [p, s]
        return p

    def orientation_self():
        o = PieceOrientation(0, 0, [], [])
        o.squares.append(o)
        o.corners.append(s)
        return o

    def piece_set_loop():
        ps = PieceSet([Piece("a", [(0, 0)])])
        ps.pieces[0].squares = [ps, s]
        return ps

    def piece_set_fields():
        ps = PieceSet([])
        ps.piece_names = [ps]
        ps.piece_id_map = {"a": ps}
        ps.orientations = [[PieceOrientation(0, 0, [ps], [s])]]
        return ps

    def player_self():
        p = PlayerState()
        p.corners = {p, s}
        return p

    def restored_piece_set():
        ps = pickle.loads(pickle.dumps(PieceSet(fresh_pieces(2))))
        ps.pieces.append(Piece("x", [ps, s]))
        return ps

    def vector_game_piece_set():
        from cornex_gym.vector import VectorGame

        vg = VectorGame(2, board_size=4, num_players=2, pieces=PieceSet(fresh_pieces(3)), num_threads=2)
        vg.piece_set.piece_names.append([vg, s])
        return vg

    def search_state_piece_set(copies):
        from cornex_gym.search import State

        state = State(board_size=4, num_players=2, pieces=PieceSet(fresh_pieces(3)))
        for _ in range(copies):  # a copy of a copy, the states it came from dropped
            state = state.copy()
        state.piece_set.piece_names.append([state, s])
        return state

    return {"board cache": board_cache, "piece squares": piece_self, "orientation lists": orientation_self,
            "piece set pieces": piece_set_loop, "piece set fields": piece_set_fields, "player sets": player_self,
            "restored piece set": restored_piece_set, "vector game's piece set": vector_game_piece_set,
            "search state's piece set": lambda: search_state_piece_set(0),
            "search state copy's piece set": lambda: search_state_piece_set(2)}


CYCLE_NAMES = sorted(game_cycles(None)) + sorted(other_cycles(None))


@pytest.mark.parametrize("name", CYCLE_NAMES)
def test_cycle_is_collected(name):
    s = Sentinel()
    build = {**game_cycles(s), **other_cycles(s)}[name]
    gc.collect()
    obj = build()
    alive = weakref.ref(s)
    del obj, s, build
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("cls, build", [
    (WeakBoard, lambda o: o._occupied_cache.update({1: o})),
    (WeakGame, lambda o: setattr(o, "board", o)),
    (WeakGame, lambda o: o.players.append(o)),
    (WeakPiece, lambda o: setattr(o, "squares", o)),
    (WeakPieceSet, lambda o: o.pieces.append(Piece("x", o))),
    (WeakPlayer, lambda o: o.available_pieces.add(o)),
    (WeakOrientation, lambda o: o.corners.append(o)),
], ids=["board", "game board", "game players", "piece", "piece set", "player", "orientation"])
def test_subclass_instance_in_a_cycle_is_collected(cls, build):
    """The collector reaches the engine's fields of a Python subclass's instance too."""
    obj = {WeakBoard: lambda: WeakBoard(3), WeakGame: lambda: WeakGame(board_size=3),
           WeakPiece: lambda: WeakPiece("a", None), WeakPieceSet: lambda: WeakPieceSet([]),
           WeakPlayer: WeakPlayer, WeakOrientation: lambda: WeakOrientation(0, 0, [], [])}[cls]()
    if isinstance(obj, CornexGame):
        obj.piece_set = PieceSet(fresh_pieces(2))
    build(obj)
    alive = weakref.ref(obj)
    del obj
    gc.collect()
    assert alive() is None


def test_collecting_a_cycle_whose_finaliser_uses_the_game():
    """While the collector clears a cycle, a finaliser may still call the game:
    it sees cleared fields and gets errors, not a crash."""
    seen = []

    class Watcher:
        def __init__(self, game):
            self.game = game

        def __del__(self):
            for call in (self.game.get_state, self.game.copy, lambda: self.game.get_valid_actions(0),
                         self.game.reset, self.game.next_player, lambda: self.game.board.get_occupied()):
                try:
                    call()
                    seen.append("result")
                except Exception as exc:
                    seen.append(type(exc).__name__)

    for _ in range(3):
        game = CornexGame(board_size=4, pieces=PieceSet(fresh_pieces(3)))
        game.players.append(Watcher(game))
        game.board._occupied_cache[5] = Watcher(game)
        del game
        gc.collect()
    assert seen and set(seen) <= {"result", "TypeError", "AttributeError", "IndexError"}


@pytest.mark.parametrize("link", ["piece", "game", "player set", "piece set"])
def test_long_chain_is_released(link):
    """Releasing a chain of engine objects far longer than the C stack allows
    to recurse through is done without recursion."""
    head = g = p = ps = None
    for _ in range(200_000):
        if link == "piece":
            head = Piece("a", head)
        elif link == "game":
            g = CornexGame.__new__(CornexGame)
            g.board = head
            head = g
        elif link == "player set":
            p = PlayerState()
            p.corners = {head} if head is not None else set()
            head = p
        else:
            ps = PieceSet.__new__(PieceSet)
            ps.pieces = [head]
            head = ps
    head = g = p = ps = None
    gc.collect()


def test_watch_tokens_die_with_their_moves_and_spaces():
    debug = importlib.import_module("cornex_gym.core._engine_debug")
    gc.collect()
    before = debug.live_watch_tokens()
    game, other = started_game(), started_game()
    for verified in (game, other):
        verified.get_move(0)
        verified.get_valid_actions(0)  # verified: its Moves share the space's token
    other._action_moves = list(game._action_moves)  # Moves another space watched first
    other.get_valid_actions(0)
    kept = game.get_move(3)  # outlives both games and spaces, and keeps its token
    assert debug.live_watch_tokens() > before
    del game, other, verified
    gc.collect()
    assert debug.live_watch_tokens() == before + 1
    del kept
    assert debug.live_watch_tokens() == before
