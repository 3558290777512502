"""What admits the native legality paths, and what keeps them sound.

Each hostile position below once crashed the process or made the native
answer differ from the object path's. Every one runs in a child process (a
crash there is reported, not fatal) and must end in a documented exception
or in answers that agree with ``valid_move`` asked move by move.
"""

import gc
import importlib
import textwrap

import pytest
from test_fuzz import run_isolated

from cornex_gym.core.cornex_engine import Board, CornexGame, Move

debug = importlib.import_module("cornex_gym.core._engine_debug")

# Run after the fuzzing module's prelude (the engine as `e`, `own_pieces`, `Key`).
HELPERS = """
import numpy as np
DOCUMENTED = (TypeError, ValueError, IndexError, KeyError, OverflowError, AttributeError, RuntimeError)
class Same(Key):
    # Equal to what it hashes like; the first comparison once armed runs `effect`.
    def __eq__(self, other):
        global armed
        if armed:
            armed = False
            self.effect()
        return other == self.like
    __hash__ = Key.__hash__
def lookup_game(effect):
    # A game whose piece-id lookup of "I2" runs `effect(game)` once armed.
    game = e.CornexGame(board_size=7, pieces=own_pieces())
    ids = dict(game.piece_set.piece_id_map)
    ids[Same("I2", lambda: effect(game))] = ids.pop("I2")
    game.piece_set.piece_id_map = ids
    return game
def expect(error, call):
    got = outcome(call)
    assert isinstance(got, error), got
    print("raised", type(got).__name__)
def property_game(effect):
    # A game whose valid_move is found through a property that runs `effect` once armed.
    class Game(e.CornexGame):
        @property
        def valid_move(self):
            global armed
            if armed:
                armed = False
                effect(self)
            return e.CornexGame.valid_move.__get__(self)
    return Game
def orientations_of(game):
    # The piece set's orientation lists, reached without any getter.
    piece_set = next(o for o in gc.get_referents(game) if type(o) is e.PieceSet)
    return next(o for o in gc.get_referents(piece_set)
                if type(o) is list and o and type(o[0]) is list and type(o[0][0]) is e.PieceOrientation)
def object_mask(game, p):
    # The mask as valid_move judges each action.
    if not game.players[p].can_move:
        return [False] * game.num_actions
    return [bool(game.valid_move(p, m)) for m in game._action_moves]
def outcome(call):
    global armed
    armed = True
    try:
        return call()
    except DOCUMENTED as exc:
        return exc
    finally:
        armed = False
def check(game, p, call="mask"):
    # A documented exception, or the object path's answer on the state the
    # hostile code left.
    got = outcome(lambda: game.get_valid_actions(p) if call == "mask" else game.has_valid_moves(p))
    if isinstance(got, Exception):
        print("raised", type(got).__name__)
        return
    want = object_mask(game, p)
    if call == "mask":
        assert got.dtype == bool and got.tolist() == want, (int(got.sum()), sum(want))
    else:
        assert got == (game.players[p].can_move and any(want)), got
    print("agreed")
"""

REPRODUCERS = {
    # get_piece_id's dict compares a key that empties the players and the
    # starting corners while the opening mask's inputs are gathered.
    "piece-id lookup empties players": ("""
game = lookup_game(lambda g: (setattr(g, "players", []), setattr(g, "_starting_corners", [])))
expect(IndexError, lambda: game.get_valid_actions(1))
""", "raised IndexError"),
    "piece-id lookup shortens players": ("""
game = lookup_game(lambda g: g.players.__delitem__(slice(1, None)))
expect(IndexError, lambda: game.get_valid_actions(1))
""", "raised IndexError"),
    # A valid_move property runs while the move search looks for an override.
    "valid_move property drops the piece set": ("""
game = property_game(lambda g: setattr(g, "piece_set", None))(board_size=7, pieces=own_pieces())
expect(AttributeError, lambda: game.has_valid_moves(0))
""", "raised AttributeError"),
    "valid_move property shrinks the grid": ("""
Game = property_game(lambda g: setattr(g.board, "grid", np.zeros((1, 1), dtype=np.int8)))
game = Game(board_size=7, pieces=own_pieces())
game.play_move(0, 0)
expect(IndexError, lambda: game.has_valid_moves(0))
""", "raised IndexError"),
    "valid_move property reconstructs the game": ("""
Game = property_game(lambda g: g.__init__(7, None, 2))
game = Game(board_size=7, pieces=own_pieces(3))
check(game, 0, "moves")
game = Game(board_size=7, pieces=own_pieces(3))
size = game.num_actions
got = outcome(lambda: game.get_valid_actions(0))
# The mask has the length the game had; its pieces' ids are the same in both games.
assert len(got) == size and got.tolist() == object_mask(game, 0)[:size]
print("ok")
""", "agreed ok"),
    # A key of the board's square cache replaces the board while the
    # player's square set is fetched.
    "cache key replaces the board": ("""
for call in ("mask", "moves"):
    game = e.CornexGame(board_size=7, pieces=own_pieces())
    game.play_move(0, 0)
    def replace():
        game.board = e.Board(7)
    game.board._occupied_cache = {Same(1, replace): set()}
    check(game, 0, call)
""", "agreed agreed"),
    "cache key drops the board": ("""
game = e.CornexGame(board_size=7, pieces=own_pieces())
game.play_move(0, 0)
board = game.board
def drop():
    game.board = None
board._occupied_cache = {Same(1, drop): set()}
got = outcome(lambda: game.get_valid_actions(0))
game.board = board  # the mask was judged on the board the set came from
assert got.tolist() == object_mask(game, 0)
print("agreed")
""", "agreed"),
    # Changes that no getter saw.
    "Move.__init__ run again": ("""
game = e.CornexGame(board_size=7, pieces=own_pieces())
game.get_valid_actions(0)
game.get_move(5).__init__(0, 0, 0, 0)
check(game, 0)
""", "agreed"),
    "PieceOrientation.__init__ run again": ("""
game = e.CornexGame(board_size=7, pieces=own_pieces())
game.play_move(0, 0)
game.get_valid_actions(0)
orientations_of(game)[1][0].__init__(1, 0, [(0, 0), (0, 1)], [])  # no corner: never in contact
check(game, 0)
""", "agreed"),
    "action moves reached through the collector": ("""
game = e.CornexGame(board_size=7, pieces=own_pieces())
game.play_move(0, 0)
game.get_move(0)
mask = game.get_valid_actions(0)
legal, illegal = int(mask.argmax()), game.num_actions - 1
assert mask[legal] and not mask[illegal]
found = {id(o): o for o in gc.get_referents(game) + gc.get_objects()
         if type(o) is list and len(o) == game.num_actions and o and type(o[0]) is e.Move}
for moves in found.values():
    moves[legal], moves[illegal] = moves[illegal], moves[legal]
    del moves
del found
check(game, 0)
""", "agreed"),
    "orientation squares reached through the collector": ("""
game = e.CornexGame(board_size=7, pieces=own_pieces())
game.play_move(0, 0)
game.get_valid_actions(0)
squares = next(o for o in gc.get_referents(orientations_of(game)[1][0]) if type(o) is list)
squares[1] = (1, 1)
del squares
check(game, 0)
""", "agreed"),
    "a new piece set at a freed one's address": ("""
pieces = own_pieces()
e.CornexGame(board_size=7, pieces=pieces)
seen = id(pieces)
del pieces
gc.collect()
made = []
for _ in range(1000):
    made.append(e.PieceSet.__new__(e.PieceSet))
    if id(made[-1]) == seen:
        break
fresh = made[-1]
fresh.pieces = list(catalogue)  # as many pieces and names, but no orientations
fresh.piece_names = [p.name for p in catalogue]
expect(TypeError, lambda: e.CornexGame(board_size=7, pieces=fresh))
try:
    e.CornexGame(board_size=7, pieces=fresh)
except TypeError as exc:
    assert str(exc) == "'NoneType' object is not subscriptable", exc
""", "raised TypeError"),
}


@pytest.mark.parametrize("code, expected", REPRODUCERS.values(), ids=REPRODUCERS.keys())
def test_hostile_positions_raise_or_agree(code, expected):
    assert " ".join(run_isolated(HELPERS + textwrap.dedent(code))) == expected


@pytest.mark.parametrize("build", [False, True], ids=["compiled table", "python form"])
def test_get_action_key_error_holds_the_key(build):
    game = CornexGame(board_size=5)
    if build:
        game._move_to_action
    with pytest.raises(KeyError) as excinfo:
        game.get_action(Move(0, 1, 0, 0))
    assert excinfo.value.args == ((0, 1, 0, 0),)
    with pytest.raises(KeyError) as excinfo:
        game.piece_set.get_piece_id("Q9")
    assert excinfo.value.args == ("Q9",)


@pytest.mark.parametrize("players, fits", [(4, True), (127, True), (128, False), (300, False)])
def test_player_counts_the_board_can_record(players, fits):
    if fits:
        game = CornexGame(board_size=5, num_players=players)
        assert len(game.players) == players
        game.num_players = 128
        with pytest.raises(ValueError, match="at most 127"):
            game.reset()
        assert len(game.players) == players
        return
    with pytest.raises(ValueError, match=r"num_players must be at most 127 \(a board cell stores player index \+ 1"):
        CornexGame(board_size=5, num_players=players)


class PlainBoard(Board):
    pass


class Fussy(CornexGame):
    def valid_move(self, player_idx, move):
        return super().valid_move(player_idx, move)


def started_game(cls=CornexGame):
    game = cls(board_size=7)
    game.play_move(0, 0)
    return game


@pytest.mark.parametrize("setup, reason", [
    (lambda: started_game(), None),
    (lambda: setattr_game("board", lambda g: PlainBoard(7)), "board subclass"),
    (lambda: setattr_game("_action_moves", lambda g: g._action_moves[::-1]), "action space changed"),
    (lambda: mutate_orientation(), "piece set changed"),
    (lambda: Fussy(board_size=7), "valid_move override"),
    (lambda: setattr_game("players", lambda g: list(g.players)), None),
], ids=["steady", "board subclass", "moves reordered", "orientation changed", "override", "players copied"])
def test_misses_are_counted_by_reason(setup, reason):
    game = setup()
    debug.reset_fast_path_misses()
    game.get_valid_actions(0)
    game.has_valid_moves(1)
    counts = {why: n for why, n in debug.fast_path_misses().items() if n}
    assert counts == ({} if reason is None else {reason: 2})


def setattr_game(name, value):
    game = started_game()
    setattr(game, name, value(game))
    return game


def mutate_orientation():
    game = started_game()
    game.piece_set.get_orientations(3)[0].squares.append((9, 9))
    return game


@pytest.mark.parametrize("hold", [
    lambda g: g.piece_set,
    lambda g: g.piece_set.get_orientations(4)[0].squares,
    lambda g: CornexGame(board_size=7).piece_set.orientations,
    lambda g: g._action_moves,
], ids=["piece set", "squares list", "another game's orientations", "action moves"])
def test_reading_inputs_keeps_the_native_path(hold):
    game = started_game()
    held = hold(game)
    debug.reset_fast_path_misses()
    for _ in range(3):
        game.get_valid_actions(0)
        game.has_valid_moves(1)
    assert not any(debug.fast_path_misses().values())
    del held


def test_private_action_space_is_shown_again_when_handed_out():
    game = started_game()
    game.get_move(0)
    game.get_valid_actions(0)
    assert not [o for o in gc.get_referents(game) if type(o) is list and len(o) == game.num_actions]
    moves = game._action_moves
    assert gc.is_tracked(moves) and any(o is moves for o in gc.get_referents(game))
    moves.append(moves)  # a cycle through the handed-out list is collected with the game
    del moves, game
    gc.collect()


def test_a_listed_action_space_stays_trusted_while_the_game_is_played():
    # get_move lists the action space; play_move once held the list through its legality
    # query, so that the query and every one after it checked all of its Moves again.
    game = CornexGame(board_size=9, num_players=4)
    game.get_move(0)
    game.get_valid_actions(0)
    before = debug.action_space_verifications()
    played = 0
    while not game.game_over and played < 24:
        player = game.current_player
        legal = [a for a, ok in enumerate(game.get_valid_actions(player)) if ok]
        if legal:
            assert game.play_move(player, legal[len(legal) // 2])
            played += 1
        game.next_player()
        [game.has_valid_moves(seat) for seat in range(4)]
    assert played >= 12 and debug.action_space_verifications() == before


def set_field(move):
    move.x = move.x


def rerun_init(move):
    move.__init__(move.piece_id, move.orientation_id, move.x, move.y)


@pytest.mark.parametrize("change", [set_field, rerun_init])
def test_trust_in_moves_belongs_to_their_action_space(change):
    # Both games list their action spaces, and each verified its own Moves.
    game, other = started_game(), CornexGame(board_size=7)
    mine, theirs = game.get_move(7), other.get_move(7)
    game.get_valid_actions(0), other.get_valid_actions(0)
    before = debug.action_space_verifications()
    change(theirs)  # the same values: the verdicts stay, the trust may not
    game.get_valid_actions(0)
    assert debug.action_space_verifications() == before  # another space's Move: still trusted
    other.get_valid_actions(0)
    assert debug.action_space_verifications() == before + 1  # its own: verified again
    change(mine)
    game.get_valid_actions(0)
    game.get_valid_actions(0)
    assert debug.action_space_verifications() == before + 2  # once, then trusted again


def test_a_move_shared_by_two_action_spaces_is_watched_for_both():
    game, other = started_game(), CornexGame(board_size=7)
    game.get_move(7), game.get_valid_actions(0)  # game's space verified its Moves first
    other._action_moves = list(game._action_moves)  # the same Move objects, in a list of other's own
    other.get_valid_actions(0)
    before = debug.action_space_verifications()
    other.get_valid_actions(0)
    assert debug.action_space_verifications() == before  # trusted
    move = other.get_move(7)
    move.x += 1
    debug.reset_fast_path_misses()
    mask = other.get_valid_actions(0)
    assert debug.action_space_verifications() == before + 1
    assert debug.fast_path_misses()["action space changed"] == 1
    assert mask[7] == other.valid_move(0, move)
