"""The arena's games played at once: the same games as one at a time, whatever the threads; time per move."""

from __future__ import annotations

import io

import numpy as np
import pytest

from cornex_gym import arena, cli, records
from cornex_gym.agents import make_policy
from cornex_gym.core import CornexGame
from cornex_gym.learn.evaluator import NetEvaluator
from cornex_gym.learn.heads import policy_layout
from cornex_gym.learn.play import NetAgent
from cornex_gym.search import MCTSAgent

SIZE, PLAYERS = 8, 4


def _row_forward(layout, players):
    """A stand-in network whose output for a position does not depend on the rest of its batch."""
    weights = np.random.default_rng(5).standard_normal(layout.head_size).astype(np.float32)

    def forward(x):
        signal = x.reshape(len(x), -1).sum(axis=1, keepdims=True)
        head = weights[None, :] + 0.01 * signal
        values = np.tanh(np.sin(signal + np.arange(players)[None, :]))
        return head.astype(np.float32), values.astype(np.float32)

    return forward


@pytest.fixture(scope="module")
def make_agent():
    evaluator = NetEvaluator(_row_forward(policy_layout(CornexGame(board_size=SIZE, num_players=PLAYERS)), PLAYERS),
                             policy_layout(CornexGame(board_size=SIZE, num_players=PLAYERS)))

    def make(name):
        if name == "net":
            return NetAgent(evaluator, simulations=12)
        if name == "policy":
            return NetAgent(evaluator, simulations=0)
        if name == "mcts":
            return MCTSAgent(simulations=12)
        return make_policy(name)

    return make


def _games(result):
    return [(r.agents, r.actions, r.players, r.scores, r.seed) for r in result.records]


LINEUPS = [["mcts", "random"], ["net", "mcts", "greedy"], ["policy", "net", "random", "mcts"]]


@pytest.mark.parametrize("agents", LINEUPS, ids=",".join)
def test_games_at_once_are_the_games_played_one_at_a_time(make_agent, agents):
    # 6 games (not a multiple of the seats): games end out of order and new ones take freed places.
    alone = arena.play_arena(agents, 6, make_agent, SIZE, PLAYERS, seed=11, batched=False)
    assert len({tuple(r.actions) for r in alone.records}) == 6
    for threads, concurrent in [(1, 64), (3, 2), (2, 1)]:
        seen = []
        together = arena.play_arena(agents, 6, make_agent, SIZE, PLAYERS, seed=11, num_threads=threads,
                                    concurrent_games=concurrent, on_game=lambda g, record: seen.append(g))
        assert _games(together) == _games(alone), (threads, concurrent)
        assert together.seats == alone.seats and together.scores == alone.scores
        assert seen == list(range(6))
        searched = {name for name in agents if name in ("mcts", "net", "policy")}
        assert set(together.searches) == searched
        assert all(stats.moves > 0 for stats in together.searches.values())


def test_a_lineup_without_searching_agents_plays_one_game_at_a_time(make_agent):
    result = arena.play_arena(["greedy", "random"], 4, make_agent, SIZE, PLAYERS, seed=2)
    assert result.searches == {} and result.time_per_move is None
    assert _games(result) == _games(arena.play_arena(["greedy", "random"], 4, make_agent, SIZE, PLAYERS, seed=2,
                                                     batched=True, concurrent_games=3))


def _run(*argv):
    out, err = io.StringIO(), io.StringIO()
    status = cli.main(list(argv), out=out, err=err)
    return status, out.getvalue(), err.getvalue()


def test_the_shipped_networks_arena_does_not_depend_on_the_thread_count(tmp_path):
    pytest.importorskip("onnxruntime")
    outputs = []
    for threads in ("1", "3"):
        folder = tmp_path / threads
        status, out, err = _run("arena", "--agents", "net,mcts", "--board-size", "10", "--games", "4",
                                "--simulations", "8", "--threads", threads, "--concurrent-games", "3",
                                "--progress", "off", "--save-games", str(folder))
        assert status == 0 and err == "", err
        outputs.append((out.split("games in")[0].replace(str(folder), ""),
                        [records.read_record(path).actions for path in sorted(folder.glob("game_*.json"))]))
    assert outputs[0] == outputs[1]
    assert len(outputs[0][1]) == 4


class _Clock:
    """A clock that advances by a fixed step each time it is read, and by a modelled cost of each playout
    search (10 us a simulation): timed runs become repeatable."""

    def __init__(self, step):
        self.step, self.now = step, 0.0

    def __call__(self):
        self.now += self.step
        return self.now

    def run(self, search):
        search.run()
        self.now += 1e-5 * int(search.simulations_done[0])
        return 1e-5 * int(search.simulations_done[0])


@pytest.mark.parametrize("agents", [["net", "mcts"], ["mcts", "random"]], ids=",".join)
def test_a_timed_run_searches_by_the_clock(make_agent, agents, monkeypatch):
    def timed(seconds):
        clock = _Clock(1e-4)
        monkeypatch.setattr(arena.time, "perf_counter", clock)
        monkeypatch.setattr(arena, "_timed_run", clock.run)
        return arena.play_arena(agents, 4, make_agent, SIZE, PLAYERS, seed=4, time_per_move=seconds)

    short, long, again = timed(0.001), timed(0.005), timed(0.005)
    assert _games(long) == _games(again)
    for name, stats in long.searches.items():
        # Five times the time: more simulations a move than the short budget, and than the agent's own count.
        assert stats.simulations_per_move > short.searches[name].simulations_per_move, name
        assert stats.simulations_per_move > 12, name
        # What each agent spends over or under its budgets is carried on: about the budget a move over the run.
        assert stats.seconds_per_move == pytest.approx(0.005, rel=0.25), name
    for record in long.records:
        record.replay()
    assert "searches at 0.005 s a move (timing-dependent)" in long.table()


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--time-per-move", "0"], "--time-per-move: must be a finite number of seconds above 0, got '0'"),
        (["--time-per-move", "-1"], "above 0, got '-1'"),
        (["--time-per-move", "nan"], "above 0, got 'nan'"),
        (["--time-per-move", "inf"], "above 0, got 'inf'"),
        (["--time-per-move", "soon"], "--time-per-move: expected a number of seconds, got 'soon'"),
        (["--time-per-move", "0.1", "--agents", "greedy,random"], "no agent of the lineup searches"),
        (["--threads", "0"], "--threads: must be between 1 and 256"),
        (["--concurrent-games", "0"], "--concurrent-games: must be at least 1"),
    ],
)
def test_arena_time_and_thread_argument_errors(argv, message):
    status, out, err = _run("arena", "--board-size", "6", "--games", "1", *argv)
    assert status == 2 and message in err and "Traceback" not in err, err


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(time_per_move=0.0), "time_per_move must be a finite number"),
        (dict(time_per_move=float("nan")), "time_per_move must be a finite number"),
        (dict(time_per_move=0.1, batched=False), "needs batched play"),
        (dict(num_threads=0), "num_threads"),
        (dict(num_threads=True), "num_threads"),
        (dict(concurrent_games=0), "concurrent_games"),
    ],
)
def test_play_arena_refuses_bad_options(make_agent, options, message):
    with pytest.raises(ValueError, match=message):
        arena.play_arena(["mcts", "random"], 1, make_agent, SIZE, PLAYERS, **options)
    with pytest.raises(ValueError, match="needs a searching agent"):
        arena.play_arena(["greedy"], 1, make_agent, SIZE, PLAYERS, time_per_move=0.1)
