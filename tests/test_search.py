"""The search state against CornexGame, its undo, hash and bytes; the tree search."""

from __future__ import annotations

import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

from cornex_gym import arena
from cornex_gym.agents import make_policy
from cornex_gym.core import CornexGame, Move, Piece, PieceSet
from cornex_gym.envs.observation import ObservationEncoder
from cornex_gym.search import MCTS, MCTSAgent, State


def custom_set():
    # Two pieces share a name: they share one availability, as the engine's sets of names do.
    return PieceSet([Piece("A", [(0, 0), (1, 0), (1, 1)]), Piece("B", [(0, 0)]), Piece("A", [(0, 0), (0, 1), (0, 2)]),
                     Piece("C", [(0, 0), (0, 1)])])


CONFIGS = [
    dict(),
    dict(board_size=7, num_players=3, corner_rule=False),
    dict(board_size=6, num_players=2),
    dict(board_size=5, num_players=1),
    dict(board_size=9, num_players=6),
    dict(board_size=6, num_players=4, pieces="custom"),
    dict(board_size=2, num_players=2),
    dict(board_size=1, num_players=3),
    # No piece fits: an empty action space, and a game over before its first move.
    dict(board_size=1, num_players=2, pieces="domino"),
]


def build(config):
    config = dict(config)
    if config.get("pieces") == "custom":
        config["pieces"] = custom_set()
    elif config.get("pieces") == "domino":
        config["pieces"] = PieceSet([Piece("D", [(0, 0), (1, 0)])])
    return config


def opened(game):
    if not game.game_over and not game.has_valid_moves(game.current_player):
        game.next_player()
    return game


def same_game(a, b):
    # Equal sets of pieces held; their iteration order is not part of the position.
    def state(game):
        exported = game.get_state()
        for player in exported["players"]:
            player["available_pieces"] = sorted(player["available_pieces"])
        return exported

    assert state(a) == state(b)
    np.testing.assert_array_equal(np.asarray(a.board.grid), np.asarray(b.board.grid))
    assert [p.corners for p in a.players] == [p.corners for p in b.players]


def ident(config):
    return "-".join(f"{k}={v}" for k, v in config.items()) or "default"


@pytest.mark.parametrize("config", CONFIGS, ids=ident)
def test_state_agrees_with_the_game_at_every_ply_and_undoes_to_the_start(config):
    config = build(config)
    for seed in range(1 if not config or config.get("board_size", 20) > 10 else 3):
        rng = np.random.default_rng(seed)
        game = opened(CornexGame(**config))
        state = State(**config)
        encoder = ObservationEncoder(game)
        trail = []
        while True:
            assert (state.current_player, state.game_over) == (game.current_player, game.game_over)
            assert state.scores.tolist() == [p.score for p in game.players]
            assert state.can_move.tolist() == [p.can_move for p in game.players]
            mask = game.get_valid_actions(game.current_player) if not game.game_over else np.zeros(game.num_actions, bool)
            np.testing.assert_array_equal(state.mask(), mask)
            np.testing.assert_array_equal(state.legal_actions(), np.flatnonzero(mask))
            for seat in range(game.num_players):
                np.testing.assert_array_equal(state.observation(seat), encoder.encode(game, seat))
            # The same position from the game, from the bytes, and back into a game.
            twin = State.from_game(game)
            assert twin.hash == state.hash
            same_game(state.to_game(), game)
            same_game(twin.to_game(), game)
            for source in (state, twin):
                back = State.from_bytes(source.to_bytes(), config.get("pieces"))
                assert back.hash == source.hash and back.history.tolist() == source.history.tolist()
            trail.append((state.hash, state.to_bytes(), state.mask()))
            if game.game_over:
                break
            action = int(rng.choice(np.flatnonzero(mask)))
            assert game.play_move(game.current_player, action)
            game.next_player()
            state.play(action)
        assert state.returns().tolist() == _rewards([p.score for p in game.players])
        # Undo walks back through every position bit for bit.
        while trail:
            digest, data, mask = trail.pop()
            assert state.hash == digest and state.to_bytes() == data
            np.testing.assert_array_equal(state.mask(), mask)
            if trail:
                state.undo()
        same_game(state.to_game(), opened(CornexGame(**config)))
        with pytest.raises(IndexError):
            state.undo()


def _rewards(scores):
    top = max(scores)
    if all(s == top for s in scores):
        return [0.0] * len(scores)
    return [1.0 if s == top else -1.0 for s in scores]


def test_from_bytes_plays_on_identically_and_copies_are_independent():
    rng = np.random.default_rng(3)
    state = State(board_size=10)
    for _ in range(12):
        state.play(int(rng.choice(state.legal_actions())))
    data = state.to_bytes()
    back, copy, pickled = State.from_bytes(data), state.copy(), pickle.loads(pickle.dumps(state))
    for other in (back, copy, pickled):
        assert type(other) is State
    while not state.game_over:
        action = int(rng.choice(state.legal_actions()))
        for s in (state, back, copy, pickled):
            s.play(action)
        assert len({s.hash for s in (state, back, copy, pickled)}) == 1
        assert len({s.to_bytes() for s in (state, back, copy, pickled)}) == 1
    assert State.from_bytes(data).to_bytes() == data
    assert len(state.to_bytes()) <= 1024
    assert len(State.from_game(state.to_game()).to_bytes()) <= 1024


def test_copies_of_copies_each_undo_back_to_the_first_position():
    # Copies share the plays made before them: plays, undos back into what
    # was shared, plays on from there and copies again, on every side, must
    # leave every state the position its own history reaches.
    config = dict(board_size=9, num_players=3)
    rng = np.random.default_rng(5)
    states, histories = [State(**config)], [[]]
    for _ in range(200):
        i = int(rng.integers(len(states)))
        state, history = states[i], histories[i]
        move = rng.random()
        if move < 0.2 and len(states) < 12:
            states.append(state.copy())
            histories.append(list(history))
        elif move < 0.4 and history:
            state.undo()
            history.pop()
        elif not state.game_over:
            history.append(int(rng.choice(state.legal_actions())))
            state.play(history[-1])
    for state, history in zip(states, histories):
        while True:
            assert state.history.tolist() == history
            replayed = State(**config)
            for action in history:
                replayed.play(action)
            assert state.hash == replayed.hash and state._position() == replayed._position()
            assert state.to_bytes() == replayed.to_bytes()
            np.testing.assert_array_equal(state.mask(), replayed.mask())
            if not history:
                break
            state.undo()
            history.pop()
        with pytest.raises(IndexError):
            state.undo()


def test_equal_positions_hash_equal_whatever_the_move_order_and_different_ones_differ():
    config = dict(board_size=10, num_players=2, corner_rule=False)
    game = CornexGame(**config)
    act = lambda piece, orient, x, y: game.get_action(Move(piece, orient, x, y))
    # Player 0: I1 at (0, 0) and I2 upright at (1, 1); player 1: I1 at (9, 9) and I2 upright at (8, 7).
    a, b, c, d = act(0, 0, 0, 0), act(1, 0, 1, 1), act(0, 0, 9, 9), act(1, 0, 8, 7)
    first, second = State(**config), State(**config)
    for action in (a, c, b, d):
        first.play(action)
    for action in (b, d, a, c):
        second.play(action)
    assert first.hash == second.hash and first.history.tolist() != second.history.tolist()
    assert State.from_game(first.to_game()).hash == first.hash
    # Over many random positions, equal hashes exactly when positions are equal.
    seen = {}
    rng = np.random.default_rng(0)
    for config in (dict(board_size=8, num_players=3), dict(board_size=6, num_players=2, corner_rule=False)):
        for _ in range(60):
            state = State(**config)
            while not state.game_over:
                key = (config["board_size"],) + state._position()
                assert seen.setdefault(state.hash, key) == key
                state.play(int(rng.choice(state.legal_actions())))
    assert len(seen) > 1000


def test_bad_input_raises_and_changes_nothing():
    state = State(board_size=8, num_players=2)
    state.play(int(state.legal_actions()[0]))
    before = state.to_bytes()
    illegal = int(np.flatnonzero(~state.mask())[0])
    for action, error in [(illegal, ValueError), (state.num_actions, ValueError), (-1, ValueError),
                          (2**70, ValueError), ("3", TypeError), (True, TypeError), (1.0, TypeError)]:
        with pytest.raises(error):
            state.play(action)
        assert state.to_bytes() == before
    # Beyond 64 bits: the message names the number given.
    with pytest.raises(ValueError, match=f"action {2**70} is outside the action space"):
        state.play(2**70)
    for seat in (2, -1, 2**70):
        with pytest.raises(ValueError, match=f"player must be between 0 and 1, got {seat}"):
            state.observation(seat)
    with pytest.raises(IndexError):
        State().undo()
    while not state.game_over:
        state.play(int(state.legal_actions()[0]))
    with pytest.raises(ValueError, match="the game is over"):
        state.play(0)
    for bad in (dict(board_size=65), dict(board_size=0), dict(num_players=0), dict(num_players=128)):
        with pytest.raises(ValueError):
            State(**bad)


class Subclassed(CornexGame):
    def next_player(self):  # a turn flow of its own, which a native state cannot follow
        return super().next_player()


def test_games_a_state_cannot_represent_are_refused():
    game = CornexGame(board_size=6)
    game.players[1].available_pieces.add("Q9")
    with pytest.raises(ValueError, match="does not name"):
        State.from_game(game)
    with pytest.raises(ValueError, match="overrides next_player"):
        State.from_game(Subclassed(board_size=6))
    game = CornexGame(board_size=6)
    game.board.place(9, [(2, 2)])
    with pytest.raises(ValueError, match="no player of this game"):
        State.from_game(game)


def test_damaged_or_foreign_bytes_raise_value_error():
    rng = np.random.default_rng(1)
    state = State(board_size=9, num_players=3)
    for _ in range(6):
        state.play(int(rng.choice(state.legal_actions())))
    based = State.from_game(state.to_game())
    custom = State(board_size=6, pieces=custom_set())
    for data in (state.to_bytes(), based.to_bytes()):
        for i in range(len(data)):
            for flip in (1, 0x80):
                damaged = bytearray(data)
                damaged[i] ^= flip
                with pytest.raises(ValueError):
                    State.from_bytes(bytes(damaged))
        for cut in (0, 3, 20, len(data) - 1):
            with pytest.raises(ValueError):
                State.from_bytes(data[:cut])
        with pytest.raises(ValueError):
            State.from_bytes(data + b"\0")
    with pytest.raises(ValueError, match="another configuration or piece set"):
        State.from_bytes(custom.to_bytes())
    assert State.from_bytes(custom.to_bytes(), custom_set()).hash == custom.hash
    with pytest.raises(ValueError):
        State.from_bytes(bytes(1000))
    with pytest.raises(TypeError):
        State.from_bytes("CXSS")


def test_bytes_that_fail_their_checksum_build_no_configuration():
    # The header names a configuration; bytes whose checksum fails must be
    # refused before any game of it is made (each would stay cached).
    from cornex_gym import search

    rng = np.random.default_rng(2)
    data = State(board_size=6, num_players=2).to_bytes()
    before = dict(search._TEMPLATES)
    for _ in range(50):
        header = bytes([1, int(rng.integers(4)), int(rng.integers(1, 65)), int(rng.integers(1, 128))])
        damaged = data[:4] + header + data[8:]
        if damaged == data:
            continue
        with pytest.raises(ValueError, match="checksum"):
            State.from_bytes(damaged)
    assert search._TEMPLATES == before


# ------------------------------------------------------------------------- MCTS


def roots(count, board_size=8, players=3, seed=0):
    rng = np.random.default_rng(seed)
    states = []
    for i in range(count):
        state = State(board_size=board_size, num_players=players)
        for _ in range(i % 5):
            state.play(int(rng.choice(state.legal_actions())))
        states.append(state)
    return states


# The native evaluator plain, and with every option the mcts agent plays with.
EVALUATOR_OPTIONS = [dict(), dict(MCTSAgent().options)]


@pytest.mark.parametrize("options", EVALUATOR_OPTIONS, ids=["uniform", "agent"])
def test_search_is_reproducible_and_independent_of_the_thread_count(options):
    states = roots(6)
    before = [s.to_bytes() for s in states]
    runs = [MCTS(states, num_simulations=60, seed=7, num_threads=t, dirichlet_alpha=0.5, **options).run()
            for t in (1, 3, 8)]
    drawn = [run.select(1.0) for run in runs]
    for run, actions in zip(runs[1:], drawn[1:]):
        np.testing.assert_array_equal(run.visit_counts(), runs[0].visit_counts())
        np.testing.assert_array_equal(run.root_values(), runs[0].root_values())
        np.testing.assert_array_equal(actions, drawn[0])
    assert [s.to_bytes() for s in states] == before  # roots are copied
    other = MCTS(states, num_simulations=60, seed=8, dirichlet_alpha=0.5, **options).run()
    assert (other.visit_counts() != runs[0].visit_counts()).any()
    counts = runs[0].visit_counts()
    assert counts.sum(axis=1).tolist() == [59] * len(states)  # the first simulation expands the root
    assert not (counts[~np.stack([s.mask() for s in states])]).any()
    chosen = MCTS(states, num_simulations=60, seed=7, dirichlet_alpha=0.5, **options).run().select(0)
    assert chosen.tolist() == counts.argmax(axis=1).tolist()


def last_moves(seed, board_size=5, players=2):
    """A position of a random game whose every legal action (two or more) ends the game."""
    rng = np.random.default_rng(seed)
    while True:
        state = State(board_size=board_size, num_players=players)
        while not state.game_over:
            ends = [after.game_over for after in (play(state, a) for a in state.legal_actions())]
            if len(ends) > 1 and all(ends):
                return state
            state.play(int(rng.choice(state.legal_actions())))


def play(state, action):
    after = state.copy()
    after.play(int(action))
    return after


def margins(scores):
    """Score minus the best other score, over the top score: the margin values of a finished game."""
    scores = np.asarray(scores, dtype=np.float64)
    others = np.array([np.delete(scores, p).max() for p in range(len(scores))])
    return (scores - others) / max(scores.max(), 1)


@pytest.mark.parametrize("seed", [2, 3])
def test_game_over_leaves_are_valued_on_the_playouts_scale(seed):
    # Every child of the root ends the game, so every simulation but the
    # root's first (a playout) backs up a finished game found in the tree:
    # with margin values those are margins too, not the terminal rewards.
    state = last_moves(seed)
    legal = state.legal_actions()
    ends = np.array([margins(play(state, a).scores) for a in legal])
    assert len({tuple(e) for e in ends}) > 1  # the children differ, and not only in who wins
    for options in (dict(margin_values=True), dict(MCTSAgent().options)):
        search = MCTS([state], num_simulations=40, seed=seed, **options).run()
        visits = search.visit_counts()[0][legal]
        assert visits.sum() == 39
        first = 40 * search.root_values()[0] - visits @ ends  # the root's own playout
        assert np.isclose(ends, first, atol=1e-4).all(axis=1).any(), (first, ends)
    # Without margin values the tree's finished games keep the terminal rewards.
    plain = MCTS([state], num_simulations=40, seed=seed).run()
    assert set(np.round(plain.root_values()[0] * 40, 4)) <= set(range(-40, 41))


def test_leaf_batching_with_an_evaluator():
    states = roots(4, players=4)
    search = MCTS(states, num_simulations=30, seed=1, num_threads=2)
    batches = 0
    favourite = [int(s.legal_actions()[-1]) for s in states]
    while True:
        leaves = search.pending()
        if len(leaves) == 0:
            break
        batches += 1
        assert leaves.observations.shape == (len(leaves), 8, 8, 10)
        assert leaves.masks.shape == (len(leaves), states[0].num_actions)
        priors = np.full(leaves.masks.shape, 0.01, dtype=np.float32)
        priors[np.arange(len(leaves)), [favourite[r] for r in leaves.roots]] = 10.0
        values = np.tile(np.array([0.5, -0.5, 0.25, 0.0]), (len(leaves), 1))
        search.feed(priors, values)
    assert batches <= 30
    # Values are means of what was fed; priors steer the visits.
    np.testing.assert_allclose(search.root_values(), np.tile([0.5, -0.5, 0.25, 0.0], (4, 1)), atol=1e-5)
    assert search.select(0).tolist() == favourite
    assert search.simulations_done.tolist() == [30] * 4


@pytest.mark.parametrize(
    "priors, values, error",
    [
        (lambda L, A: np.ones((L, A + 1), np.float32), lambda L: np.zeros((L, 3)), ValueError),
        (lambda L, A: np.ones((L, A), np.float32), lambda L: np.zeros((L, 2)), ValueError),
        (lambda L, A: np.ones((L, A), np.int64), lambda L: np.zeros((L, 3)), TypeError),
        (lambda L, A: np.ones((L, A), np.float32), lambda L: np.zeros((L, 3), np.int32), TypeError),
        (lambda L, A: np.full((L, A), np.nan, np.float32), lambda L: np.zeros((L, 3)), ValueError),
        # One NaN, in the last row at the last action id (no leaf here can play
        # it): the rows before it must not be taken either.
        (lambda L, A: np.where(np.arange(L * A).reshape(L, A) == L * A - 1, np.float32(np.nan), np.float32(1)),
         lambda L: np.zeros((L, 3)), ValueError),
        (lambda L, A: np.ones((L, A), np.float32), lambda L: np.full((L, 3), np.inf), ValueError),
        (lambda L, A: -np.ones((L, A), np.float32), lambda L: np.zeros((L, 3)), ValueError),
        (lambda L, A: np.full((L, A), 1e300), lambda L: np.zeros((L, 3)), ValueError),
        # float64 priors are checked before they are narrowed, and only then.
        (lambda L, A: np.where(np.arange(L * A).reshape(L, A) == L * A - 1, np.nan, 1.0),
         lambda L: np.zeros((L, 3)), ValueError),
        (lambda L, A: [[1.0] * A] * L, lambda L: np.zeros((L, 3)), TypeError),
    ],
)
def test_bad_evaluations_raise_and_change_nothing(priors, values, error):
    states = roots(3)
    reference = MCTS(states, num_simulations=5, seed=2)
    search = MCTS(states, num_simulations=5, seed=2)
    uniform = lambda leaves: (np.ones(leaves.masks.shape, np.float32), np.zeros((len(leaves), 3), np.float32))
    leaves = search.pending()
    with pytest.raises(error):
        search.feed(priors(len(leaves), states[0].num_actions), values(len(leaves)))
    again = search.pending()
    np.testing.assert_array_equal(again.roots, leaves.roots)
    np.testing.assert_array_equal(again.observations, leaves.observations)
    search.run(uniform)
    reference.run(uniform)
    np.testing.assert_array_equal(search.visit_counts(), reference.visit_counts())


def test_float64_priors_search_as_their_float32_values():
    rng = np.random.default_rng(4)
    table = rng.random((4, roots(1)[0].num_actions))  # one row per root, float64
    counts = []
    for dtype in (np.float64, np.float32):
        search = MCTS(roots(4), num_simulations=12, seed=3)
        search.run(lambda leaves: (table[leaves.roots].astype(dtype), np.zeros((len(leaves), 3), dtype)))
        counts.append(search.visit_counts())
    np.testing.assert_array_equal(*counts)


def test_bad_priors_are_reported_before_bad_values():
    search = MCTS(roots(2), num_simulations=3, seed=0)
    L, A = len(search.pending()), search.pending().masks.shape[1]
    priors = np.ones((L, A), np.float32)
    priors[-1, -1] = np.nan
    with pytest.raises(ValueError, match="priors must be finite"):
        search.feed(priors, np.zeros((L, 2)))
    with pytest.raises(ValueError, match="values must have shape"):
        search.feed(np.ones((L, A), np.float32), np.zeros((L, 2)))


class Meddling(np.ndarray):
    """An array whose conversion runs Python code that calls the search again."""

    search = None
    calls: list = []

    def __array_finalize__(self, obj):
        if Meddling.search is not None:
            for call in (Meddling.search.pending, lambda: Meddling.search.feed(None, None)):
                try:
                    call()
                except RuntimeError as e:
                    Meddling.calls.append(str(e))


def test_python_code_in_a_conversion_cannot_change_the_pending_leaves():
    states = roots(3)
    search, reference = MCTS(states, num_simulations=6, seed=4), MCTS(states, num_simulations=6, seed=4)
    uniform = lambda leaves: (np.ones(leaves.masks.shape, np.float32), np.zeros((len(leaves), 3), np.float32))
    leaves = search.pending()
    # Not contiguous, so that making it contiguous makes a new Meddling array.
    values = np.zeros((len(leaves), 6))[:, ::2].view(Meddling)
    Meddling.search, Meddling.calls = search, []
    try:
        search.feed(np.ones(leaves.masks.shape, np.float32), values)
    finally:
        Meddling.search = None
    # The values are made a base-class array before anything else: no code
    # of the subclass runs at all (a call it made would be refused as busy).
    assert Meddling.calls == []
    reference.feed(*uniform(reference.pending()))
    search.run(uniform)
    reference.run(uniform)
    np.testing.assert_array_equal(search.visit_counts(), reference.visit_counts())


@pytest.mark.parametrize("meddle", ["feed", "feed and pending", "run"])
def test_an_evaluator_that_drives_its_own_search_is_refused(meddle):
    # Its evaluations would be fed to leaves it never saw.
    states = roots(2)
    uniform = lambda leaves: (np.ones(leaves.masks.shape, np.float32), np.zeros((len(leaves), 3), np.float32))
    search, reference = MCTS(states, num_simulations=8, seed=5), MCTS(states, num_simulations=8, seed=5)

    def evaluator(leaves):
        if meddle == "run":
            search.run(uniform)
        else:
            search.feed(*uniform(leaves))
            if meddle == "feed and pending":
                search.pending()
        return np.ones(leaves.masks.shape, np.float32), np.full((len(leaves), 3), 5.0, np.float32)

    with pytest.raises(RuntimeError, match="the search was fed while its evaluator ran"):
        search.run(evaluator)
    reference.run(uniform)
    search.run(uniform)
    np.testing.assert_array_equal(search.visit_counts(), reference.visit_counts())
    np.testing.assert_array_equal(search.root_values(), reference.root_values())


def test_margin_values_of_extreme_scores():
    # Scores a hand-made position may hold: the margins of player 0, far
    # behind, stay negative and those of player 1, far ahead, positive.
    game = CornexGame(board_size=5, num_players=2)
    game.players[0].score, game.players[1].score = -2**31, 2**31 - 2000
    search = MCTS([State.from_game(game)], num_simulations=20, seed=1, margin_values=True).run()
    values = search.root_values()[0]
    assert values[0] < -1 and values[1] > 0, values


# Tree work that runs out of memory, in a process of its own whose address
# space is capped: each way of driving the search raises MemoryError, and the
# half-grown trees are never searched on.
OUT_OF_MEMORY = """
import resource
import numpy as np
from cornex_gym.search import MCTS, State

# Without the corner rule every placement opens the game: expansions of thousands of edges.
roots = [State(corner_rule=False) for _ in range(4)]
search = MCTS(roots, num_simulations=10**6, seed=0, num_threads=4)
priors, values = np.ones((4, roots[0].num_actions), np.float32), np.zeros((4, 4), np.float32)
pages = int(open("/proc/self/statm").read().split()[0])
resource.setrlimit(resource.RLIMIT_AS, (pages * resource.getpagesize() + 40 * 2**20, resource.RLIM_INFINITY))
try:
    while True:
        if {how!r} == "feed":
            leaves = search.pending()
            search.feed(priors[:len(leaves)], values[:len(leaves)])
        else:
            search.run()
except MemoryError:
    print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
for call in (search.pending, search.visit_counts, lambda: search.select(0.0)):
    try:
        call()
    except RuntimeError as error:
        print(error)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator ends the process when memory runs out")
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.parametrize("how", ["feed", "run"])
def test_a_search_that_runs_out_of_memory_raises_and_refuses_to_go_on(how):
    # (A task that threw in the thread pool ended the process.)
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY.format(how=how)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["MemoryError"] + ["the search ran out of memory in its tree work and "
                                                          "cannot go on"] * 3, done.stdout


@pytest.mark.filterwarnings("ignore:Setting the shape:DeprecationWarning")
def test_pending_arrays_are_never_shared_with_arrays_a_caller_holds():
    states = roots(4)
    uniform = lambda leaves: (np.ones(leaves.masks.shape, np.float32), np.zeros((len(leaves), 3), np.float32))
    # Every batch held to the end: no array can be handed out twice.
    held, search = [], MCTS(states, num_simulations=12, seed=3)
    while len(leaves := search.pending()):
        held.append((leaves, leaves.masks.copy(), leaves.observations.copy()))
        search.feed(*uniform(leaves))
    assert len(held) > 4
    for leaves, masks, observations in held:  # later calls wrote into none of them
        np.testing.assert_array_equal(leaves.masks, masks)
        np.testing.assert_array_equal(leaves.observations, observations)
    # The same search with each batch scribbled on, reshaped and dropped: every
    # batch still comes out exact.
    search = MCTS(states, num_simulations=12, seed=3)
    for _, masks, observations in held:
        leaves = search.pending()
        assert leaves.masks.flags.writeable and leaves.masks.flags.c_contiguous
        np.testing.assert_array_equal(leaves.masks, masks)
        np.testing.assert_array_equal(leaves.observations, observations)
        search.feed(*uniform(leaves))
        leaves.masks[:] = True
        leaves.observations.shape = (-1,)
        del leaves
    assert len(search.pending()) == 0


def test_search_arguments_are_checked():
    state = State(board_size=6)
    over = State(board_size=1, num_players=2)
    over.play(0)
    assert over.game_over
    for kwargs, error in [(dict(roots=[]), ValueError), (dict(roots=[over]), ValueError),
                          (dict(roots=[object()]), TypeError), (dict(num_simulations=0), ValueError),
                          (dict(c_puct=float("nan")), ValueError), (dict(dirichlet_alpha=-1.0), ValueError),
                          (dict(dirichlet_epsilon=2.0), ValueError), (dict(num_threads=0), ValueError),
                          (dict(corner_weight=-1.0), ValueError), (dict(size_power=float("inf")), ValueError),
                          (dict(rave=-1.0), ValueError), (dict(playout_corner_weight=float("nan")), ValueError),
                          (dict(roots=[state, State(board_size=7)]), ValueError),
                          (dict(c_puct=None), TypeError), (dict(c_puct="1"), TypeError),
                          (dict(dirichlet_alpha="0.3"), TypeError), (dict(c_puct=10**400), ValueError),
                          # A game's position before its turn passed on: the mover cannot play, and a
                          # state has no pass.
                          (dict(roots=[State.from_game(CornexGame(board_size=1, num_players=2, pieces=PieceSet(
                              [Piece("D", [(0, 0), (1, 0)])])))]), ValueError)]:
        kwargs.setdefault("roots", [state])
        with pytest.raises(error):
            MCTS(**kwargs)
    search = MCTS([state], num_simulations=3)
    with pytest.raises(RuntimeError, match="pending"):
        search.feed(np.ones((1, state.num_actions), np.float32), np.zeros((1, 4)))
    with pytest.raises(ValueError):
        search.select(-1.0)
    # Before any evaluation there is no action to give (it gave -1).
    with pytest.raises(RuntimeError, match="root 0 has not been searched yet"):
        search.select(0.0)
    leaves = search.pending()
    search.feed(np.ones(leaves.masks.shape, np.float32), np.zeros((len(leaves), 4)))
    assert search.select(0.0)[0] in state.legal_actions()


def test_mcts_beats_random_and_greedy_on_a_small_board():
    def make(name):
        return make_policy(name, simulations=200) if name == "mcts" else make_policy(name)

    # Fixed games, seats rotated. 24 games cannot resolve the benchmark's
    # long-run rates (about 0.88 against random, 0.61 against greedy, 600
    # games each; an equal player wins under 0.25), so these are floors with
    # room under them: against random players it wins from every open seat
    # (the last seat's first move is forced, a single square), against greedy
    # ones twice an equal player's share, and it outscores both by far.
    for opponent, floor, open_seats, lead in (("random", 0.8, 0.9, 10.0), ("greedy", 0.5, 0.6, 5.0)):
        result = arena.play_arena(["mcts", opponent], 24, make, board_size=10, num_players=4, seed=11)
        summary = result.summary()
        assert summary["mcts"]["win_rate"] >= floor, (opponent, summary)
        seats = result.by_seat()["mcts"]
        assert sum(rate for _, rate, _ in seats[:3]) / 3 >= open_seats, (opponent, seats)
        assert summary["mcts"]["mean_score"] >= summary[opponent]["mean_score"] + lead, (opponent, summary)


def test_a_search_running_in_one_thread_refuses_calls_from_another():
    import threading
    import time

    search = MCTS([State(board_size=14) for _ in range(4)], num_simulations=600, seed=3, num_threads=2)
    worker = threading.Thread(target=search.run)
    refused = 0
    worker.start()
    while worker.is_alive():
        try:
            search.visit_counts()
        except RuntimeError as error:
            assert "busy" in str(error)
            refused += 1
        time.sleep(0.005)
    worker.join()
    assert refused > 0
    assert search.simulations_done.tolist() == [600] * 4
