"""The search as a network drives it: batches of leaves with virtual loss,
hashes and legal actions per leaf, priors in three layouts, playout values
and their mix, the evaluation cache, tree reuse, per-root temperatures,
observations of many states; and the checks of what a caller passes in."""

from __future__ import annotations

import numpy as np
import pytest

from cornex_gym.actions import action_table
from cornex_gym.core.cornex_native import SearchTreeBatch
from cornex_gym.search import MCTS, State, observe


def opening(board_size=8, players=3, plies=0, seed=0):
    rng = np.random.default_rng(seed)
    state = State(board_size=board_size, num_players=players)
    for _ in range(plies):
        state.play(int(rng.choice(state.legal_actions())))
    return state


def child(state, action):
    after = state.copy()
    after.play(int(action))
    return after


def uniform_csr(leaves):
    return np.ones(len(leaves.legal_ids), np.float32), np.zeros((len(leaves), 3), np.float32)


# ---------------------------------------------------------------- batches of leaves


def test_a_batch_spreads_over_the_roots_children_and_describes_each_leaf():
    root = opening(plies=3)
    search = MCTS([root, root.copy()], num_simulations=40, leaves_per_root=8, seed=1)
    first = search.pending()
    # An unexpanded root: the second walk reaches the waiting root, and the batch ends.
    assert first.roots.tolist() == [0, 1]
    assert first.hashes.tolist() == [root.hash] * 2
    search.feed(*uniform_csr(first))
    leaves = search.pending()
    # Virtual losses turn each walk to another child: with equal priors, the
    # first eight legal actions in turn (ties go to the lowest id).
    assert leaves.roots.tolist() == [0] * 8 + [1] * 8
    children = {child(root, a).hash: child(root, a) for a in root.legal_actions()}
    expected = [child(root, a).hash for a in root.legal_actions()[:8]]
    for r in (0, 1):
        assert leaves.hashes[leaves.roots == r].tolist() == expected
    for leaf in range(len(leaves)):
        state = children[int(leaves.hashes[leaf])]
        assert leaves.players[leaf] == state.current_player
        np.testing.assert_array_equal(leaves.legal(leaf), state.legal_actions())
        np.testing.assert_array_equal(leaves.masks[leaf], state.mask())
        np.testing.assert_array_equal(leaves.observations[leaf], state.observation())
    assert leaves.legal_offsets[0] == 0 and leaves.legal_offsets[-1] == len(leaves.legal_ids)


@pytest.mark.parametrize("leaves_per_root, simulations", [(1, 30), (8, 30), (64, 30), (8, 3)])
def test_batches_run_exactly_the_simulations_asked(leaves_per_root, simulations):
    roots = [opening(plies=p) for p in range(3)]
    search = MCTS(roots, num_simulations=simulations, leaves_per_root=leaves_per_root, seed=2)
    batches = 0
    while len(leaves := search.pending(masks=False, observations=False)):
        assert leaves.masks is None and leaves.observations is None
        assert all(np.sum(leaves.roots == r) <= leaves_per_root for r in range(3))
        search.feed(*uniform_csr(leaves))
        batches += 1
    assert search.simulations_done.tolist() == [simulations] * 3
    # The root's first simulation expands it; every other one is a visit of an edge.
    assert search.visit_counts().sum(axis=1).tolist() == [simulations - 1] * 3
    if leaves_per_root > 1 and simulations > 8:
        assert batches < simulations


def test_batched_search_is_independent_of_the_thread_count():
    roots = [opening(board_size=9, plies=p, seed=p) for p in range(5)]
    table = np.random.default_rng(3).random((5, roots[0].num_actions)).astype(np.float32)

    def evaluator(leaves):
        priors = np.concatenate([table[r][leaves.legal(l)] for l, r in enumerate(leaves.roots)])
        values = np.stack([(leaves.hashes % 7).astype(np.float32) / 7 - 0.5] * 3, axis=1)
        return priors, values

    runs = [MCTS(roots, num_simulations=50, leaves_per_root=6, cache_size=64, value_mix=0.5, seed=4,
                 dirichlet_alpha=0.3, num_threads=t).run(evaluator, masks=False, observations=False)
            for t in (1, 4)]
    np.testing.assert_array_equal(runs[0].visit_counts(), runs[1].visit_counts())
    np.testing.assert_array_equal(runs[0].root_values(), runs[1].root_values())
    assert runs[0].cache_hits == runs[1].cache_hits


def test_virtual_loss_spreads_a_batch_that_the_priors_would_send_one_way():
    root = opening(plies=3)
    favourite = int(root.legal_actions()[0])

    def second_batch(virtual_loss):
        search = MCTS([root], num_simulations=40, leaves_per_root=4, virtual_loss=virtual_loss, seed=0)
        leaves = search.pending()
        priors = np.where(leaves.legal(0) == favourite, 1e6, 1.0).astype(np.float32)
        search.feed(priors, np.zeros((1, 3)))
        return search.pending()

    # Without a loss every walk goes the favourite's way and meets its waiting leaf.
    assert len(second_batch(0.0)) == 1
    assert len(second_batch(1e6)) == 4


# ---------------------------------------------------------------- priors, values


def policy_grid(state, per_action):
    """The policy head's grid [planes, n, n] that holds per_action[a] at each action's cell."""
    index, shape = state.policy_head()
    grid = np.zeros(int(np.prod(shape)), per_action.dtype)
    grid[index] = per_action
    return grid.reshape(shape)


def test_the_policy_head_index_agrees_with_the_action_table():
    state = State(board_size=7, num_players=2)
    index, (planes, n, _) = state.policy_head()
    table = action_table(state.to_game())
    assert len(np.unique(index)) == len(index) and index.min() >= 0 and index.max() < planes * n * n
    # The cell is the action table's (x, y), laid out [y, x] as the planes are.
    np.testing.assert_array_equal(index % (n * n), table[:, 3] * n + table[:, 2])
    # One plane per (piece, orientation), counted in the numbering's order.
    plane = index // (n * n)
    pairs = table[:, 0].astype(np.int64) * 1000 + table[:, 1]
    order = np.unique(pairs, return_inverse=True)[1]
    np.testing.assert_array_equal(plane, order.ravel())
    assert planes == sum(len(state.piece_set.get_orientations(p)) for p in range(len(state.piece_set.pieces)))


@pytest.mark.parametrize("form", ["csr", "grid", "csr float64", "grid float64"])
def test_every_layout_of_the_priors_searches_as_the_dense_one(form):
    roots = [opening(plies=p, seed=p) for p in range(4)]
    table = np.random.default_rng(5).random((4, roots[0].num_actions)).astype(np.float32)
    grids = np.stack([policy_grid(roots[0], row) for row in table])
    dtype = np.float64 if "float64" in form else np.float32

    def evaluator(layout):
        def evaluate(leaves):
            values = np.tile(np.array([0.3, -0.2, 0.1]), (len(leaves), 1))
            if layout == "dense":
                return table[leaves.roots], values
            if layout == "csr":
                return np.concatenate([table[r][leaves.legal(l)] for l, r in enumerate(leaves.roots)]).astype(dtype), values
            return grids[leaves.roots].astype(dtype), values
        return evaluate

    dense = MCTS(roots, num_simulations=30, leaves_per_root=4, seed=6).run(evaluator("dense"))
    other = MCTS(roots, num_simulations=30, leaves_per_root=4, seed=6).run(evaluator(form.split()[0]), masks=False)
    np.testing.assert_array_equal(other.visit_counts(), dense.visit_counts())
    np.testing.assert_array_equal(other.root_values(), dense.root_values())


@pytest.mark.parametrize("mix", [0.0, 0.25, 1.0])
def test_leaves_fed_without_values_are_valued_by_playouts_and_value_mix_mixes(mix):
    # One simulation per root: its value is the root leaf's alone, and the
    # playout from it draws the same moves in every search of this seed.
    roots = [opening(plies=p, seed=p) for p in range(4)]
    given = np.array([[0.5, -0.25, 1.0]] * 4, np.float32)

    def search(values, value_mix=1.0):
        s = MCTS(roots, num_simulations=1, seed=7, value_mix=value_mix)
        leaves = s.pending()
        s.feed(np.ones(len(leaves.legal_ids), np.float32), values)
        return s.root_values()

    playouts = search(None)
    assert set(np.unique(playouts)) <= {-1.0, 0.0, 1.0} and (playouts != 0).any()
    np.testing.assert_array_equal(search(None, value_mix=mix), playouts)  # no values: the playout alone
    np.testing.assert_allclose(search(given, value_mix=mix), mix * given + (1 - mix) * playouts, atol=1e-6)


# ---------------------------------------------------------------- the evaluation cache


@pytest.mark.parametrize("cache_size", [0, 1024])
def test_a_position_fed_once_is_taken_from_the_cache_and_not_handed_out_again(cache_size):
    # Root 1 is root 0 after its favourite move: tree 0 reaches that position
    # in its second batch, after root 1's first batch fed it.
    root = opening(board_size=7, players=2, plies=2)
    favourite = int(root.legal_actions()[-1])
    after = child(root, favourite)
    search = MCTS([root, after], num_simulations=5, seed=8, cache_size=cache_size)

    def feed(leaves, values):
        priors = np.concatenate([np.where(leaves.legal(l) == favourite, 1e6, 1.0) for l in range(len(leaves))])
        search.feed(priors.astype(np.float32), np.asarray(values, np.float32))

    first = search.pending()
    assert first.hashes.tolist() == [root.hash, after.hash]
    feed(first, [[1.0, 0.0], [0.0, 1.0]])
    second = search.pending()
    hashes = second.hashes[second.roots == 0].tolist()
    if cache_size:
        assert search.cache_hits == 1 and after.hash not in hashes
        feed(second, [[0.25, 0.25]] * len(second))
        # Root 0: its own value, the cached one of its favourite child, the new leaf's.
        np.testing.assert_allclose(search.root_values()[0], np.array([1.25, 1.25]) / 3, atol=1e-6)
    else:
        assert search.cache_hits == 0 and hashes == [after.hash]


# ---------------------------------------------------------------- tree reuse and selection


def test_advance_keeps_the_subtree_and_searches_on_from_the_child():
    root = opening(plies=3)
    search = MCTS([root, root.copy()], num_simulations=60, seed=9).run(uniform_csr, masks=False)
    counts = search.visit_counts()
    best = int(counts[0].argmax())
    search.advance(0, best)
    assert search.simulations_done.tolist() == [0, 60]
    after = search.visit_counts()
    # The child's own first visit expanded it; every later one went down one of its edges.
    assert after[0].sum() == counts[0][best] - 1
    np.testing.assert_array_equal(after[1], counts[1])
    assert not after[0][~child(root, best).mask()].any()
    leaves = search.pending()
    assert leaves.roots.tolist() == [0]
    search.feed(*uniform_csr(leaves))
    search.run(uniform_csr)
    assert search.visit_counts()[0].sum() == counts[0][best] - 1 + 60
    assert search.select(0)[0] in child(root, best).legal_actions()


def test_advance_refuses_what_it_cannot_do_and_changes_nothing():
    root = opening(plies=3)
    search = MCTS([root], num_simulations=10, seed=1).run(uniform_csr)
    before = search.visit_counts()
    illegal = int(np.flatnonzero(~root.mask())[0])
    for args, error in [((0, illegal), ValueError), ((0, -1), ValueError), ((0, 10**20), ValueError),
                        ((1, int(root.legal_actions()[0])), ValueError), ((0, 1.5), TypeError)]:
        with pytest.raises(error):
            search.advance(*args)
    np.testing.assert_array_equal(search.visit_counts(), before)
    busy = MCTS([root], num_simulations=10, seed=1)
    busy.pending()
    with pytest.raises(RuntimeError, match="pending"):
        busy.advance(0, int(root.legal_actions()[0]))


@pytest.mark.parametrize("action, message", [
    (-1, "action -1 is not legal at root 0"),
    (2**63, "action 9223372036854775808 is not legal at root 0"),
    (-10**20, "action -100000000000000000000 is not legal at root 0"),
    (np.uint64(2**64 - 1), "action 18446744073709551615 is not legal at root 0"),
])
def test_advance_names_an_action_out_of_any_range_as_given(action, message):
    """Past 64 bits the action was refused as "action must be an integer, got 9223372036854775808"."""
    search = MCTS([opening(plies=3)], num_simulations=4, seed=1).run(uniform_csr)
    with pytest.raises(ValueError, match=f"^{message}$"):
        search.advance(0, action)


def last_move(seed):
    """A running game whose every legal action ends it."""
    rng = np.random.default_rng(seed)
    while True:
        state = State(board_size=4, num_players=2)
        while not state.game_over:
            if all(child(state, a).game_over for a in state.legal_actions()):
                return state
            state.play(int(rng.choice(state.legal_actions())))


def test_advance_to_the_end_of_a_game_leaves_nothing_to_search():
    state = last_move(0)
    search = MCTS([state, state.copy()], num_simulations=8, seed=2).run()
    search.advance(0, int(state.legal_actions()[0]))
    leaves = search.pending()
    assert 0 not in leaves.roots.tolist()
    search.run()
    assert search.select(0.0)[0] == -1


def test_select_takes_a_temperature_per_root():
    roots = [opening(plies=3, seed=s) for s in range(2)]
    search = MCTS(roots, num_simulations=80, seed=3, dirichlet_alpha=1.0).run(uniform_csr)
    best = search.visit_counts().argmax(axis=1)
    draws = np.stack([search.select(np.array([0.0, 50.0])) for _ in range(40)])
    assert (draws[:, 0] == best[0]).all()
    assert len(set(draws[:, 1].tolist())) > 3  # nearly uniform over the visited edges
    np.testing.assert_array_equal(search.select([0, 0]), best)
    for temperatures, error in [([0.0], ValueError), ([0.0, -1.0], ValueError), ([0.0, np.nan], ValueError),
                                (np.zeros((2, 1)), ValueError), ("1", TypeError)]:
        with pytest.raises(error):
            search.select(temperatures)


# ---------------------------------------------------------------- observations


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.float32])
@pytest.mark.parametrize("channels_first", [False, True])
def test_observations_of_many_states_and_of_leaves_into_a_callers_array(dtype, channels_first):
    states = [opening(plies=p, seed=p) for p in range(6)]
    expected = np.stack([s.observation() for s in states])
    if channels_first:
        expected = expected.transpose(0, 3, 1, 2)
    out = np.full((8,) + expected.shape[1:], 7, dtype)
    got = observe(states, out=out, channels_first=channels_first)
    assert np.shares_memory(got, out) and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected.astype(dtype))
    assert (out[6:] == 7).all()  # rows past the states are left alone
    np.testing.assert_array_equal(observe(states, dtype=dtype, channels_first=channels_first), expected)
    # The leaves of a search, written the same way.
    search = MCTS(states, num_simulations=4, seed=1)
    leaves = search.pending(observations=out, channels_first=channels_first)
    assert np.shares_memory(leaves.observations, out)
    np.testing.assert_array_equal(leaves.observations, expected.astype(dtype))
    np.testing.assert_array_equal(search.pending(channels_first=channels_first).observations, expected)


def test_observation_buffers_that_do_not_fit_are_refused():
    states = [opening(plies=p) for p in range(3)]
    shape = (3, 8, 8, 8)
    search = MCTS(states, num_simulations=4, seed=1)
    for out, error in [(np.zeros((2, 8, 8, 8), np.int8), ValueError), (np.zeros(shape, np.int64), TypeError),
                       (np.zeros((3, 8, 8, 7), np.int8), ValueError), (np.zeros((6, 8, 8, 8), np.int8)[::2], ValueError),
                       (np.zeros(shape, np.int8).tolist(), TypeError)]:
        with pytest.raises(error):
            observe(states, out=out)
        with pytest.raises(error):
            search.pending(observations=out)
    read_only = np.zeros(shape, np.float32)
    read_only.flags.writeable = False
    with pytest.raises(ValueError):
        observe(states, out=read_only)
    with pytest.raises(ValueError, match="another configuration"):
        observe([states[0], State(board_size=9, num_players=3)])
    with pytest.raises(TypeError):
        observe([states[0], object()])


# ---------------------------------------------------------------- what callers pass in


@pytest.mark.parametrize(
    "priors, values, error",
    [
        (lambda N, L: np.ones(N + 1, np.float32), lambda L: None, ValueError),
        (lambda N, L: np.ones((1, N), np.float32), lambda L: None, ValueError),
        (lambda N, L: -np.ones(N, np.float32), lambda L: None, ValueError),
        (lambda N, L: np.where(np.arange(N) == N - 1, np.nan, 1.0).astype(np.float32), lambda L: None, ValueError),
        (lambda N, L: np.ones(N, np.int32), lambda L: None, TypeError),
        (lambda N, L: np.ones(N, np.float32), lambda L: np.zeros((L, 3), np.float16), TypeError),
        (lambda N, L: np.ones(N, np.float32), lambda L: np.zeros(L * 3), ValueError),
        (lambda N, L: np.ones((L, 1, 8, 8), np.float32), lambda L: None, ValueError),
    ],
)
def test_bad_listed_priors_or_values_raise_and_change_nothing(priors, values, error):
    states = [opening(plies=p) for p in range(3)]
    search, reference = (MCTS(states, num_simulations=12, leaves_per_root=3, seed=2) for _ in range(2))
    for s in (search, reference):
        s.feed(*uniform_csr(s.pending()))
    leaves = search.pending()
    with pytest.raises(error):
        search.feed(priors(len(leaves.legal_ids), len(leaves)), values(len(leaves)))
    np.testing.assert_array_equal(search.pending().hashes, leaves.hashes)
    search.run(uniform_csr)
    reference.run(uniform_csr)
    np.testing.assert_array_equal(search.visit_counts(), reference.visit_counts())


class Poisoning(np.ndarray):
    """An array that, once armed, fills with NaN every array a new instance is
    made from: a copy made after a check reads NaN from the array checked."""

    armed = False

    def __array_finalize__(self, obj):
        if Poisoning.armed and isinstance(obj, np.ndarray) and obj.dtype.kind == "f" and obj.flags.writeable:
            obj.fill(np.nan)


@pytest.mark.parametrize("which", ["priors", "values"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_a_subclass_cannot_change_an_array_after_it_was_checked(which, dtype):
    # Not contiguous, so the search must copy it: a copy of the subclass would
    # run its code after the check. What the search checks is what it uses.
    roots = [opening(plies=p, seed=p) for p in range(3)]
    table = np.random.default_rng(1).random((3, roots[0].num_actions))
    plain = lambda leaves: (table[leaves.roots].astype(np.float32), np.full((len(leaves), 3), 0.5, np.float32))

    def poisoned(leaves):
        priors, values = plain(leaves)
        wide = np.zeros((priors.shape[0], 2 * priors.shape[1]) if which == "priors" else (len(leaves), 6), dtype)
        original = priors if which == "priors" else values
        wide[:, ::2] = original
        Poisoning.armed = False
        view = wide[:, ::2].view(Poisoning)
        Poisoning.armed = True
        return (view, values) if which == "priors" else (priors, view)

    reference = MCTS(roots, num_simulations=20, seed=3).run(plain)
    try:
        search = MCTS(roots, num_simulations=20, seed=3).run(poisoned)
    finally:
        Poisoning.armed = False
    assert np.isfinite(search.root_values()).all()
    np.testing.assert_array_equal(search.visit_counts(), reference.visit_counts())
    np.testing.assert_allclose(search.root_values(), reference.root_values(), rtol=1e-6)


@pytest.mark.parametrize(
    "change, error",
    [
        (dict(c_puct=float("nan")), ValueError), (dict(c_puct=-1.0), ValueError), (dict(c_puct=float("inf")), ValueError),
        (dict(rave=-0.5), ValueError), (dict(dirichlet_epsilon=2.0), ValueError),
        (dict(dirichlet_epsilon=-0.1), ValueError), (dict(dirichlet_alpha=float("nan")), ValueError),
        (dict(dirichlet_alpha=-1.0), ValueError), (dict(num_simulations=0), ValueError),
        (dict(num_simulations=2**31), ValueError), (dict(num_threads=0), ValueError),
        (dict(size_power=float("inf")), ValueError), (dict(playout_power=-1.0), ValueError),
        (dict(corner_weight=float("nan")), ValueError), (dict(playout_corner_weight=-2.0), ValueError),
        (dict(leaves_per_root=0), ValueError), (dict(virtual_loss=-1.0), ValueError),
        (dict(value_mix=1.5), ValueError), (dict(value_mix=float("nan")), ValueError),
        (dict(cache_size=-1), ValueError), (dict(roots=[]), ValueError),
        (dict(c_puct="1"), TypeError), (dict(num_simulations=2.0), TypeError), (dict(num_simulations=True), TypeError),
        (dict(c_puct=10**400), ValueError),
    ],
)
def test_the_native_search_checks_its_own_parameters(change, error):
    params = dict(roots=[opening()], num_simulations=4, c_puct=1.0, dirichlet_alpha=0.0, dirichlet_epsilon=0.25,
                  seed=0, num_threads=1)
    params.update(change)
    with pytest.raises(error):
        SearchTreeBatch(**params)
    with pytest.raises(error):
        MCTS(**params)


@pytest.mark.parametrize("value", [3e38, -3e38, np.finfo(np.float32).max])
def test_values_anywhere_in_float32_range_keep_the_root_values_finite(value):
    roots = [opening(plies=p) for p in range(2)]
    search = MCTS(roots, num_simulations=200, leaves_per_root=4, seed=1)
    search.run(lambda leaves: (np.ones(len(leaves.legal_ids), np.float32),
                               np.full((len(leaves), 3), value, np.float32)))
    values = search.root_values()
    assert np.isfinite(values).all()
    # Means of the fed values and of the game ends the tree reached (worth
    # +-1, which a search fed -3e38 everywhere else prefers).
    assert ((values / value > 0) & (values / value <= 1 + 1e-6)).all(), values
