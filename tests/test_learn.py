"""The network-facing pieces that need no PyTorch: head layout, value order, batched searches, self-play."""

from __future__ import annotations

import os

import numpy as np
import pytest

from cornex_gym.actions import action_table
from cornex_gym.core import CornexGame
from cornex_gym.learn.evaluator import NetEvaluator, masked_softmax
from cornex_gym.learn.heads import margin_values, planes, policy_layout, to_absolute, to_relative
from cornex_gym.agents import RandomAgent
from cornex_gym.learn.gumbel import gumbel_search, halving_schedule
from cornex_gym.learn.play import (NetAgent, Samples, SearchEntry, SelfPlayConfig, match, run_searches, search_batch,
                                   selfplay, value_options)
from cornex_gym.search import MCTS, State


@pytest.fixture(scope="module")
def layout10():
    return policy_layout(CornexGame(board_size=10, num_players=4))


def _fake_forward(layout, players, seed=0):
    """A deterministic stand-in for a network: logits and values that depend on the planes."""
    rng = np.random.default_rng(seed)
    weights = rng.standard_normal(layout.head_size).astype(np.float32)

    def forward(x):
        signal = x.reshape(len(x), -1).sum(axis=1, keepdims=True)
        head = np.tile(weights, (len(x), 1)) + 0.01 * signal
        values = np.tanh(np.sin(signal + np.arange(players)[None, :])).astype(np.float32)
        return head.astype(np.float32), values

    return forward


@pytest.mark.parametrize("board_size, players", [(7, 2), (10, 4), (20, 4)])
def test_policy_index_decodes_to_the_action_table(board_size, players):
    game = CornexGame(board_size=board_size, num_players=players)
    lay = policy_layout(game)
    table = action_table(game)
    assert lay.index.shape == (game.num_actions,)
    assert len(np.unique(lay.index)) == game.num_actions  # no two actions share a logit
    k, cell = np.divmod(lay.index, board_size * board_size)
    y, x = np.divmod(cell, board_size)
    np.testing.assert_array_equal(x, table[:, 2])
    np.testing.assert_array_equal(y, table[:, 3])
    pairs = {tuple(p) for p in table[:, :2]}
    assert lay.num_orientations == len(pairs)
    # one orientation plane per (piece, orientation): the same k for the same pair
    for pair in list(pairs)[:10]:
        rows = np.flatnonzero((table[:, 0] == pair[0]) & (table[:, 1] == pair[1]))
        assert len(np.unique(k[rows])) == 1


def test_values_roll_between_relative_and_absolute_order():
    relative = np.array([[1, 2, 3, 4], [1, 2, 3, 4]], dtype=np.float32)
    absolute = to_absolute(relative, np.array([0, 2]))
    np.testing.assert_array_equal(absolute, [[1, 2, 3, 4], [3, 4, 1, 2]])
    np.testing.assert_array_equal(to_relative(absolute, np.array([0, 2])), relative)


@pytest.mark.parametrize("scores, expected", [
    ([10, 5, 10, 0], [0, -0.5, 0, -1]),
    ([3, 9, 1, 2], [-6 / 9, 6 / 9, -8 / 9, -7 / 9]),
    ([0, 0, 0, 0], [0, 0, 0, 0]),
    ([4], [1]),
])
def test_margin_values(scores, expected):
    np.testing.assert_allclose(margin_values(np.array(scores)), expected, rtol=1e-6)


def test_masked_softmax_puts_no_mass_on_illegal_actions():
    logits = np.array([[0.0, 50.0, 1.0], [3.0, 3.0, 3.0]], dtype=np.float32)
    mask = np.array([[True, False, True], [False, False, False]])
    out = masked_softmax(logits, mask)
    np.testing.assert_allclose(out[0], [1 / (1 + np.e), 0, np.e / (1 + np.e)], rtol=1e-6)
    np.testing.assert_array_equal(out[1], 0)


def test_evaluator_gathers_the_head_and_rolls_values(layout10):
    state = State(10, 4)
    state.play(int(state.legal_actions()[0]))
    obs, mask = state.observation()[None], state.mask()[None]
    seen = {}

    def forward(x):
        seen["x"] = x
        head = np.zeros((len(x), layout10.head_size), np.float32)
        head[0, layout10.index[np.flatnonzero(mask[0])[3]]] = 30.0  # one legal action stands out
        return head, np.array([[0.5, 0.1, 0.2, 0.3]], np.float32)

    priors, values = NetEvaluator(forward, layout10).evaluate(obs, mask, np.array([1]))
    np.testing.assert_array_equal(seen["x"], planes(obs))
    assert seen["x"].shape == (1, 10, 10, 10) and seen["x"].dtype == np.float32
    assert np.argmax(priors[0]) == np.flatnonzero(mask[0])[3]
    assert priors[0][~mask[0]].sum() == 0
    np.testing.assert_allclose(values, [[0.3, 0.5, 0.1, 0.2]])  # mover 1's own value lands in seat 1


@pytest.mark.parametrize("leaves_per_root", [1, 4])
def test_searches_run_together_match_searches_run_alone(layout10, leaves_per_root):
    evaluator = NetEvaluator(_fake_forward(layout10, 4), layout10)
    roots = [State(10, 4)]
    roots.append(roots[0].copy())
    roots[1].play(int(roots[1].legal_actions()[5]))

    def make(seed):
        return [search_batch([r], evaluator, 24, seed + i, leaves_per_root=leaves_per_root)
                for i, r in enumerate(roots)]

    together, alone = make(7), make(7)
    run_searches(together, evaluator)
    together_calls, rounds = evaluator.calls, []
    for batch in alone:
        before = evaluator.calls
        run_searches([batch], evaluator)
        rounds.append(evaluator.calls - before)
    assert together_calls == max(rounds)  # one call per round served both searches
    for a, b in zip(together, alone):
        np.testing.assert_array_equal(a.search.visit_counts(), b.search.visit_counts())
        np.testing.assert_allclose(a.search.root_values(), b.search.root_values())
    # the CSR evaluation is the dense one, restricted to the legal actions
    search = MCTS([roots[1]], num_simulations=4)
    dense_leaves = search.pending()
    dense_priors, dense_values = evaluator(dense_leaves)
    sparse_leaves = search.pending(masks=False, channels_first=False)
    sparse_priors, sparse_values = evaluator(sparse_leaves)
    np.testing.assert_allclose(sparse_priors, dense_priors[0][sparse_leaves.legal(0)], rtol=1e-5)
    np.testing.assert_allclose(sparse_values, dense_values)


@pytest.mark.parametrize("root", ["dirichlet", "gumbel"])
def test_selfplay_is_reproducible_and_its_targets_are_consistent(layout10, root):
    config = SelfPlayConfig(simulations=12, fast_simulations=4, full_search_prob=0.5, root=root)
    evaluator = NetEvaluator(_fake_forward(layout10, 4), layout10)
    first = selfplay(evaluator, config, games=4, seed=3)
    again = selfplay(evaluator, config, games=4, seed=3)
    for name in ("observations", "offsets", "policy_ids", "policy_probs", "values"):
        np.testing.assert_array_equal(getattr(first, name), getattr(again, name))
    assert first.games == 4 and len(first) > 0 and first.offsets[-1] == len(first.policy_ids)
    sums = np.add.reduceat(first.policy_probs, first.offsets[:-1])
    np.testing.assert_allclose(sums, 1.0, rtol=1e-5)
    assert np.all(first.policy_probs > 0)
    for lo, hi in zip(first.offsets[:-1], first.offsets[1:]):  # each target's actions ascending, no repeats
        assert np.all(np.diff(first.policy_ids[lo:hi]) > 0)
    # values are the final margins seen from each sample's mover: each row is a rotation of a game's margins
    finals = [margin_values(np.array(s)) for s in first.scores]
    for row in first.values:
        assert any(np.allclose(np.sort(row), np.sort(f)) for f in finals)
    window = first.last(3)
    assert len(window) == 3 and window.offsets[0] == 0
    np.testing.assert_array_equal(window.policy_ids, first.policy_ids[first.offsets[-4]:])


ARRAYS = ("observations", "offsets", "policy_ids", "policy_probs", "values")


@pytest.mark.parametrize("root, network, value_mix", [
    ("dirichlet", True, 1.0), ("gumbel", True, 1.0),
    ("dirichlet", True, 0.5), ("gumbel", True, 0.5),   # leaves valued by playouts too
    ("dirichlet", False, 1.0),                         # native playouts alone
])
def test_a_game_is_the_same_whichever_games_are_played_beside_it(layout10, root, network, value_mix):
    """Games are numbered: the samples of games 0-4 are those of games 0-1 then 2-4, played apart (as
    actors play shares of a round), and do not depend on the threads."""
    config = SelfPlayConfig(simulations=10, fast_simulations=3, full_search_prob=0.5, root=root,
                            temperature_plies=2, leaves_per_root=2, value_mix=value_mix)
    evaluator = NetEvaluator(_fake_forward(layout10, 4), layout10) if network else None
    whole = selfplay(evaluator, config, games=5, seed=9, num_threads=2)
    parts = Samples.concatenate([selfplay(evaluator, config, games=2, seed=9),
                                 selfplay(evaluator, config, games=3, seed=9, first_game=2)])
    for name in ARRAYS:
        np.testing.assert_array_equal(getattr(whole, name), getattr(parts, name), err_msg=name)
    assert (whole.games, whole.plies, whole.scores) == (parts.games, parts.plies, parts.scores)
    # another seed, other games
    assert selfplay(evaluator, config, games=2, seed=10).scores != parts.scores[:2]


def test_root_noise_reaches_the_first_evaluation_of_each_root():
    evaluator = _valued({}, 4)   # uniform priors, all values 0: the visits follow the priors
    roots = [State(10, 4), State(10, 4)]
    roots[1].play(int(roots[1].legal_actions()[7]))
    legal = [r.legal_actions() for r in roots]
    favoured = [int(ids[-1]) for ids in legal]
    noise = [np.eye(len(ids))[-1] for ids in legal]   # all the noise on each root's last legal action
    plain = [search_batch([r], evaluator, 40, 0, leaves_per_root=2) for r in roots]
    noised = [search_batch([r], evaluator, 40, 0, leaves_per_root=2, root_noise=[n], noise_epsilon=1.0)
              for r, n in zip(roots, noise)]
    run_searches(plain, evaluator)
    run_searches(noised[:1], evaluator)   # alone: one search per evaluator call
    run_searches(noised[1:] + [search_batch([roots[0]], evaluator, 8, 0)], evaluator)   # with another search
    for p, n, action in zip(plain, noised, favoured):
        assert p.search.visit_counts()[0, action] <= 10
        assert n.search.visit_counts()[0, action] >= 35   # nearly every simulation
    with pytest.raises(ValueError, match="root_noise has 1 rows for 2 roots"):
        search_batch(roots, evaluator, 4, 0, root_noise=noise[:1])
    with pytest.raises(ValueError, match="needs an evaluator"):
        search_batch(roots[:1], None, 4, 0, root_noise=noise[:1])
    short = search_batch(roots[:1], evaluator, 4, 0, root_noise=[np.ones(3) / 3])
    with pytest.raises(ValueError, match="3 noise weights"):
        run_searches([short], evaluator)


def test_a_search_stopped_at_its_limit_goes_on_where_it_stopped(layout10):
    evaluator = NetEvaluator(_fake_forward(layout10, 4), layout10)
    root = State(10, 4)
    whole, parts = (search_batch([root], evaluator, 30, 0) for _ in range(2))
    run_searches([whole], evaluator)
    for limit in (5, 12):
        run_searches([parts, search_batch([root], evaluator, 3, 0)], evaluator, [limit, None])
        assert parts.search.simulations_done[0] == limit
    run_searches([parts], evaluator)
    np.testing.assert_array_equal(parts.search.visit_counts(), whole.search.visit_counts())
    np.testing.assert_array_equal(parts.search.root_values(), whole.search.root_values())
    with pytest.raises(ValueError, match="2 limits for 1 searches"):
        run_searches([parts], evaluator, [1, 2])


@pytest.mark.parametrize("candidates, budget, expected", [
    (16, 200, [(16, 3), (8, 6), (4, 12), (2, 25)]),
    (5, 60, [(5, 4), (3, 6), (2, 10)]),
    (4, 2, [(4, 1), (2, 1)]),      # a budget too small: one simulation each all the same
    (2, 10, [(2, 5)]),
    (1, 100, []),
])
def test_sequential_halving_spends_the_budget_in_halving_phases(candidates, budget, expected):
    schedule = halving_schedule(candidates, budget)
    assert schedule == expected
    if candidates * len(schedule) <= budget:
        assert sum(r * each for r, each in schedule) <= budget


def _valued(table, players):
    """An evaluator with uniform priors and values ``table[hash]`` (absolute seats; 0 for positions not there)."""
    def evaluate(leaves):
        values = np.zeros((len(leaves), players), np.float32)
        for row, h in enumerate(leaves.hashes):
            values[row] = table.get(int(h), 0.0)
        return np.ones(int(leaves.legal_offsets[-1]), np.float32), values
    return evaluate


def test_gumbel_root_finds_the_one_good_move_and_its_target_favours_it():
    root = State(10, 4)
    legal = root.legal_actions()
    target = int(legal[len(legal) // 2])
    after = root.copy()
    after.play(target)
    # only the position after `target` is good for the root's mover, seat 0
    evaluator = _valued({after.hash: [1.0, 0, 0, 0]}, 4)
    for seed in range(3):
        [choice] = gumbel_search([root], [np.random.default_rng(seed)], evaluator, simulations=4 * len(legal),
                                 actions=len(legal))
        assert choice.action == target
        assert choice.ids[np.argmax(choice.probs)] == target
        assert set(choice.ids) <= set(legal.tolist()) and choice.probs.sum() == pytest.approx(1, rel=1e-5)
    # with two candidates, the good move is played only when it is drawn: the root's draws decide
    found = [gumbel_search([root], [np.random.default_rng(seed)], evaluator, 16, actions=2)[0].action == target
             for seed in range(100)]
    assert 0 < sum(found) < 100


def test_selfplay_bootstraps_from_native_playouts():
    config = SelfPlayConfig(board_size=7, num_players=2, simulations=8, fast_simulations=2)
    samples = selfplay(None, config, games=2, seed=0)
    assert samples.games == 2 and len(samples) > 0


def test_match_rotates_seats_and_counts_every_game(layout10):
    evaluator = NetEvaluator(_fake_forward(layout10, 4), layout10)
    result = match([SearchEntry(evaluator, 8), SearchEntry(None, 8), RandomAgent()], games=4, seed=1)
    assert [row.index(0) for row in result.seats] == [0, 1, 2, 3]
    assert sum(result.wins) + sum(result.shared) >= 4
    assert sum(result.points) == pytest.approx(4)
    assert result == match([SearchEntry(evaluator, 8), SearchEntry(None, 8), RandomAgent()], games=4, seed=1)


@pytest.mark.parametrize("simulations", [0, 8])
def test_net_agent_plays_legal_moves(layout10, simulations):
    agent = NetAgent(NetEvaluator(_fake_forward(layout10, 4), layout10), seed=0, simulations=simulations)
    game = CornexGame(board_size=10, num_players=4)
    for _ in range(6):
        p = game.current_player
        action = agent(game, p)
        assert game.play_move(p, action)
        game.next_player()


def _with_values(forward, values):
    def changed(x):
        head, _ = forward(x)
        return head, np.full((len(x), values.shape[0]), values, np.float32)
    return changed


@pytest.mark.parametrize("value_mix, same", [(0.0, True), (0.5, False), (1.0, False)])
def test_value_mix_weighs_the_networks_values_against_playouts(layout10, value_mix, same):
    # Two networks that differ only in their values: a search that ignores them plays alike.
    forward = _fake_forward(layout10, 4)
    nets = [NetEvaluator(_with_values(forward, np.array(v, np.float32)), layout10)
            for v in ([1, -1, -1, -1], [-1, 1, 1, 1])]
    game = CornexGame(board_size=10, num_players=4)
    for action in (0, 1):  # an opening of a few plies, so the searches have a choice
        p = game.current_player
        game.play_move(p, NetAgent(nets[0], seed=3, simulations=4)(game, p))
        game.next_player()
    visits = []
    for net in nets:
        state = State.from_game(game)
        batch = search_batch([state], net, 64, seed=5, leaves_per_root=4, **value_options(value_mix))
        run_searches([batch], net)
        visits.append(batch.search.visit_counts()[0])
    assert np.array_equal(visits[0], visits[1]) == same
    with pytest.raises(ValueError, match="value_mix must be between 0 and 1"):
        NetAgent(nets[0], value_mix=1.5)


@pytest.mark.parametrize("given, expected", [
    ({"rounds": 5}, {"rounds": 10, "value_mix": 1.0, "games_per_round": 64}),
    ({"rounds": 20, "value_mix": 0.25, "games_per_round": 512}, {"rounds": 20, "value_mix": 0.25,
                                                                  "games_per_round": 512}),
    # what shapes the network or the games already played stays as stored
    ({"channels": 128, "seed": 9, "board_size": 7}, {"channels": 32, "seed": 4, "board_size": 10}),
])
def test_a_resumed_run_keeps_its_settings_but_for_those_of_later_rounds(given, expected):
    from cornex_gym.learn.config import TrainConfig

    stored = TrainConfig(rounds=10, channels=32, seed=4)
    resumed = stored.resumed(TrainConfig(**given))
    assert {name: getattr(resumed, name) for name in expected} == expected


def test_ratings_order_agents_and_recover_known_strengths():
    from cornex_gym.ratings import rate

    rng = np.random.default_rng(0)
    true = {"a": 400.0, "b": 0.0, "c": -200.0}
    games = []
    for _ in range(3000):
        x, y = rng.choice(list(true), 2, replace=False)
        p = 1 / (1 + 10 ** ((true[y] - true[x]) / 400))
        games.append(([x, y], [1, 0] if rng.random() < p else [0, 1]))
    ratings = {r.agent: r for r in rate(games, anchor="b", resamples=50)}
    assert ratings["b"].elo == 0
    for name, elo in true.items():
        assert abs(ratings[name].elo - elo) < 40
        assert ratings[name].low <= ratings[name].elo <= ratings[name].high
    # four-player games count every pair of seats; an agent that never loses keeps a finite rating
    four = rate([(["x", "y", "y", "z"], [9, 5, 5, 1])] * 20, resamples=10)
    assert [r.agent for r in four] == ["x", "y", "z"] and all(np.isfinite(r.elo) for r in four)
    with pytest.raises(ValueError, match="played no game"):
        rate(games, anchor="nobody")


def test_the_shipped_network_plays_as_the_net_agent():
    from cornex_gym.agents import make_policy
    from cornex_gym.networks import default_network

    path = default_network()
    assert path.stat().st_size <= 5 * 2**20
    agent = make_policy("net", seed=0, simulations=8)
    assert agent.evaluator.config["board_size"] == 10 and agent.evaluator.config["num_players"] == 4
    game = CornexGame(board_size=10, num_players=4)
    for _ in range(8):
        assert game.play_move(game.current_player, agent(game, game.current_player))
        game.next_player()
    with pytest.raises(ValueError, match="no network is shipped"):
        default_network(20, 4)


def test_net_agents_made_by_name_share_one_session_per_network_file(tmp_path):
    # Every game of the web page or an environment with net opponents makes its own agents: they must
    # not each load the network again, and a network file written anew must be read anew.
    import shutil

    from cornex_gym.agents import make_policy
    from cornex_gym.networks import default_network

    first, second = make_policy("net", seed=0), make_policy("net", seed=1)
    assert first.evaluator is second.evaluator
    assert make_policy("net", seed=0, num_threads=1).evaluator is not first.evaluator
    copy = tmp_path / "net.onnx"
    shutil.copyfile(default_network(), copy)
    mine = make_policy("net", path=str(copy))
    assert mine.evaluator is not first.evaluator and make_policy("net", path=copy).evaluator is mine.evaluator
    copy.write_bytes(copy.read_bytes())  # the same bytes, a newer file
    os.utime(copy, ns=(copy.stat().st_mtime_ns + 10**9,) * 2)
    assert make_policy("net", path=str(copy)).evaluator is not mine.evaluator
    with pytest.raises(FileNotFoundError):
        make_policy("net", path=str(tmp_path / "missing.onnx"))
