"""The frame of cornex_gym.core.cornex_native: the arguments its calls bind and
the messages of bad calls, and the state each module object owns (its types,
the engine's classes it reads games with)."""

import gc
import importlib.util
import re
import sys
import weakref

import numpy as np
import pytest

from cornex_gym.core import CornexGame
from cornex_gym.core import cornex_native as native
from cornex_gym.core.cornex_native import SearchState, SearchTreeBatch, VectorGame


def exact(message):
    return "^" + re.escape(message) + "$"


def game():
    return CornexGame(board_size=5, num_players=2)


def search(**change):
    params = dict(roots=[SearchState(game())], num_simulations=4, c_puct=1.0, dirichlet_alpha=0.0,
                  dirichlet_epsilon=0.25, seed=0, num_threads=1)
    params.update(change)
    return SearchTreeBatch(**params)


REQUIRED = [[SearchState(game())], 4, 1.0, 0.0, 0.25, 0, 1]  # SearchTreeBatch's seven required arguments
REQUIRED_NAMES = ["roots", "num_simulations", "c_puct", "dirichlet_alpha", "dirichlet_epsilon", "seed", "num_threads"]
state, trees, vector = SearchState(game()), search(), VectorGame(2, 5, 2)
# The interpreter's own message for an unknown keyword, which 3.13 changed.
UNEXPECTED = ("this function got an unexpected keyword argument '{}'" if sys.version_info >= (3, 13)
              else "'{}' is an invalid keyword argument for this function")

# The constructors of the search types and their methods that take several
# arguments report bad calls as the interpreter's own argument parsing does;
# the VectorGame's and seed_state's as the engine's classes do.
ARGUMENT_ERRORS = [
    (lambda: SearchState(), "function missing required argument 'game' (pos 1)"),
    (lambda: SearchState(game(), game()), "function takes at most 1 argument (2 given)"),
    (lambda: SearchState(game=game(), x=1), "function takes at most 1 keyword argument (2 given)"),
    (lambda: SearchState(gamex=game()), "function missing required argument 'game' (pos 1)"),
    (lambda: SearchTreeBatch(), "function missing required argument 'roots' (pos 1)"),
    (lambda: SearchTreeBatch(*REQUIRED[:6]), "function missing required argument 'num_threads' (pos 7)"),
    (lambda: SearchTreeBatch(roots=REQUIRED[0], c_puct=1.0),
     "function missing required argument 'num_simulations' (pos 2)"),
    (lambda: SearchTreeBatch(*range(18)), "function takes at most 17 arguments (18 given)"),
    (lambda: SearchTreeBatch(*range(17), x=1), "function takes at most 17 arguments (18 given)"),
    (lambda: SearchTreeBatch(*REQUIRED, roots=REQUIRED[0]),
     "argument for function given by name ('roots') and position (1)"),
    (lambda: SearchTreeBatch(*REQUIRED, zzz=1), UNEXPECTED.format("zzz")),
    (lambda: SearchTreeBatch(**dict(zip(REQUIRED_NAMES, REQUIRED)), cache_size=0, zzz=1), UNEXPECTED.format("zzz")),
    (lambda: SearchTreeBatch(*REQUIRED, **{1: 2}), "keywords must be strings"),
    (lambda: trees.feed(), "function takes at least 1 argument (0 given)"),
    (lambda: trees.feed(1, 2, 3), "function takes at most 2 arguments (3 given)"),
    (lambda: trees.feed(priors=1), "SearchTreeBatch.feed() takes no keyword arguments"),
    (lambda: trees._leaves(), "function takes exactly 3 arguments (0 given)"),
    (lambda: trees._leaves(True, None, masks=False), "SearchTreeBatch._leaves() takes no keyword arguments"),
    (lambda: trees.advance(0), "function takes exactly 2 arguments (1 given)"),
    (lambda: trees.advance(0, 1, 2), "function takes exactly 2 arguments (3 given)"),
    (lambda: SearchState._observe([], None), "function takes exactly 3 arguments (2 given)"),
    (lambda: SearchState._observe([], None, channels_first=True), "_observe() takes no keyword arguments"),
    (lambda: state.play(), "SearchState.play() takes exactly one argument (0 given)"),
    (lambda: state.copy(1), "SearchState.copy() takes no arguments (1 given)"),
    (lambda: VectorGame(), "__init__() takes at least 1 positional argument (0 given)"),
    (lambda: VectorGame(1, zz=1), "__init__() got an unexpected keyword argument 'zz'"),
    (lambda: vector.reset(1, 2, 3), "reset() takes at most 2 positional arguments (3 given)"),
    (lambda: vector.step(actions=[0, 0], seats=None), "step() got an unexpected keyword argument 'seats'"),
    (lambda: VectorGame.from_games(), "from_games() takes at least 1 positional argument (0 given)"),
    (lambda: native.seed_state(1), "seed_state() takes exactly 2 positional arguments (1 given)"),
    (lambda: VectorGame.reset(1),
     "descriptor 'reset' for 'cornex_gym.core.cornex_native.VectorGame' objects doesn't apply to a 'int' object"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS, ids=[m for _, m in ARGUMENT_ERRORS])
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=exact(message)):
        call()


def test_every_keyword_parameter_may_be_given_by_name():
    roots, sims, c_puct, alpha, eps, seed, threads = REQUIRED
    trees = SearchTreeBatch(cache_size=8, value_mix=0.5, num_threads=threads, seed=seed, dirichlet_epsilon=eps,
                            dirichlet_alpha=alpha, c_puct=c_puct, num_simulations=sims, roots=roots,
                            margin_values=True, leaves_per_root=2)
    trees._run_playouts()
    assert trees.simulations_done.tolist() == [sims]
    assert SearchState(game=game()).board_size == 5
    assert native.seed_state(game=0, seed=1).shape == (4,)


class Untruthful:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


@pytest.mark.parametrize("call", [
    lambda: search(margin_values=Untruthful()),
    lambda: trees._leaves(Untruthful(), None, False),
    lambda: trees._leaves(True, None, Untruthful()),
    lambda: SearchState._observe(iter(()), np.zeros(1), Untruthful()),
], ids=["margin_values", "masks", "channels_first", "observe"])
def test_a_truth_value_that_fails_raises_its_own_error(call):
    with pytest.raises(ZeroDivisionError, match="no truth value"):
        call()


# ------------------------------------------------------------- module state

def import_again():
    """A second module object of the native module, with its own state."""
    spec = importlib.util.find_spec("cornex_gym.core.cornex_native")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_a_module_object_imported_again_has_its_own_working_types():
    other = import_again()
    for name in ("VectorGame", "SearchState", "SearchTreeBatch"):
        assert getattr(other, name) is not getattr(native, name)
        assert getattr(other, name).__module__ == "cornex_gym.core.cornex_native"
    vector = other.VectorGame(3, 5, 2, seed=1)
    assert vector.to_game(0).board_size == 5
    assert other.VectorGame.from_games([game()]).num_games == 1
    assert other.SearchState.from_game(game()).to_game().num_players == 2
    # The states of either module object search and observe alike in the other's calls.
    ours, theirs = SearchState(game()), other.SearchState(game())
    trees = other.SearchTreeBatch([ours, theirs], 8, 1.0, None, 0.25, 0, 1)
    trees._run_playouts()
    assert trees.visit_counts().sum() == 2 * 7
    out = np.zeros((2, 5, 5, 6), np.int8)
    SearchState._observe([theirs, ours], out, False)
    assert np.array_equal(out[0], out[1])
    with pytest.raises(TypeError, match=exact("state 1 is a cornex_gym.core.cornex_engine.CornexGame, not a search State")):
        other.SearchState._observe([ours, game()], out, False)


def test_a_dropped_module_object_is_collected_with_its_types_and_objects():
    """The module object reports its state to the collector and clears it: a
    module, its types and an object of one of them kept in its namespace are
    one cycle, which the collector frees."""
    other = import_again()
    other.kept = other.VectorGame(2, 5, 2)
    gone = [weakref.ref(other), weakref.ref(other.VectorGame), weakref.ref(other.SearchTreeBatch)]
    del other
    gc.collect()
    assert [ref() for ref in gone] == [None, None, None]
    # This module object is untouched.
    assert VectorGame(2, 5, 2).to_game(1).board_size == 5
    assert SearchState.from_game(game()).to_game().board_size == 5


def test_the_module_state_holds_its_types():
    # the engine's classes are reached through its C API, not held here
    held = gc.get_referents(native)
    for cls in (VectorGame, SearchState, SearchTreeBatch):
        assert cls in held
