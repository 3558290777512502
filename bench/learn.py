"""A network's search: its strength in matches with rotated seats, and the engine's share of self-play time.

    python bench/learn.py --net PATH [--games 1000] [--simulations 200] [--time-per-move 0.01]

Needs ONNX Runtime (the ``net`` extra). Strength: the network's search (and
its policy alone) in one seat against the playout mcts agent, random and
greedy players in the others, on 10 x 10 with 4 players unless the network
says otherwise; outright wins with 95 % Wilson intervals (parity is
1 / players). Two against two: the network's search in alternate seats
against two playout mcts agents (seats rotated, so its side sits in seats
0 and 2 or 1 and 3); a side wins a game when its seats alone hold the top
score (parity 50 %). Equal time: the network's search in one seat against
three playout mcts agents, every search given the same time per move on the
same threads (the arena's --time-per-move; timing-dependent). The default
number of games is quick; ``--games 1000`` gives the full figures.
Self-play: the time spent in the network's forward calls and the rest (the
engine's search, observations and masks, the Python around them), over a few
self-play games.
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

import numpy as np

from cornex_gym.agents import GreedyAgent, RandomAgent
from cornex_gym.arena import ArenaResult, play_arena, wilson_interval
from cornex_gym.learn.evaluator import OnnxEvaluator
from cornex_gym.learn.play import NET_VALUE_MIX, NetAgent, SearchEntry, SelfPlayConfig, match, selfplay
from cornex_gym.outcomes import top_seats
from cornex_gym.search import MCTSAgent


class _Timed:
    """An evaluator that counts the seconds its network's forward calls take."""

    def __init__(self, evaluator: OnnxEvaluator) -> None:
        self.evaluator, self.seconds = evaluator, 0.0
        forward = evaluator.forward

        def timed(x):
            start = time.perf_counter()
            try:
                return forward(x)
            finally:
                self.seconds += time.perf_counter() - start

        evaluator.forward = timed

    def __call__(self, leaves):
        return self.evaluator(leaves)


def _row(label: str, wins: int, shared: int, games: int) -> str:
    lo, hi = wilson_interval(wins, games)
    return f"{label:<56} {wins / games:7.1%}  [{lo:6.1%}, {hi:6.1%}]  shared tops {shared / games:5.1%}"


def _side_wins(result: ArenaResult, side: str) -> tuple[int, int]:
    """Games whose top score only ``side``'s seats hold, and games whose top score both sides share."""
    wins = shared = 0
    for seats, scores in zip(result.seats, result.scores):
        owners = {result.lineup[seats[seat]] == side for seat in top_seats(scores)}
        wins += owners == {True}
        shared += owners == {True, False}
    return wins, shared


def _arena_lines(net: OnnxEvaluator, args: argparse.Namespace, size: int, players: int, rule: bool) -> None:
    """The lines played by the arena: two against two, and equal time per move, with the net agent as the
    command line plays it (its leaf values mixed with playouts' by NET_VALUE_MIX)."""

    def make(simulations: int):
        def agent(name: str):
            return NetAgent(net, simulations=simulations) if name == "net" else MCTSAgent(simulations=simulations)
        return agent

    config = dict(board_size=size, num_players=players, corner_rule=rule, seed=args.seed)
    times = []
    for batched in (False, True):
        start = time.perf_counter()
        play_arena(["net", "mcts"], args.speed_games, make(args.simulations), num_threads=args.threads,
                   batched=batched, **config)
        times.append(time.perf_counter() - start)
    print(f"arena, net agent (value mix {NET_VALUE_MIX:g}) vs playout mcts, {args.speed_games} games: one at a time {times[0]:.1f} s,"
          f" {args.speed_games} at once {times[1]:.1f} s ({times[0] / times[1]:.1f} x faster)")
    start = time.perf_counter()
    result = play_arena(["net", "mcts"] * (players // 2), args.games, make(args.simulations),
                        num_threads=args.threads, **config)
    wins, shared = _side_wins(result, "net")
    print(_row(f"net agent x{players // 2} vs playout mcts x{players // 2} (side wins)", wins, shared, args.games)
          + f"  ({time.perf_counter() - start:.0f} s)")
    start = time.perf_counter()
    result = play_arena(["net", "mcts"], args.games, make(args.simulations), num_threads=args.threads,
                        time_per_move=args.time_per_move, **config)
    row = result.summary()["net"]
    searched = ", ".join(f"{name} {stats.simulations_per_move:.0f} simulations a move"
                         f" in {1000 * stats.seconds_per_move:.1f} ms" for name, stats in result.searches.items())
    print(_row(f"net agent vs playout mcts, {args.time_per_move:g} s a move", row["wins"], row["shared"],
               args.games) + f"  ({time.perf_counter() - start:.0f} s; {searched})")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--net", required=True, type=Path)
    parser.add_argument("--games", type=int, default=100, help="games a line (default 100; 1000 for the full figures)")
    parser.add_argument("--simulations", type=int, default=200)
    parser.add_argument("--time-per-move", type=float, default=0.01,
                        help="seconds a move of every search in the equal-time line (default 0.01)")
    parser.add_argument("--selfplay-games", type=int, default=64)
    parser.add_argument("--speed-games", type=int, default=16,
                        help="games the arena plays one at a time and then at once, timed (default 16)")
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--threads", type=int, default=4,
                        help="ONNX Runtime threads, and the arena's playout threads (default 4)")
    args = parser.parse_args()
    net = OnnxEvaluator(args.net, num_threads=args.threads)
    size, players, rule = net.config["board_size"], net.config["num_players"], net.config["corner_rule"]
    print(f"network {args.net.name}: {size} x {size}, {players} players, {args.games} games per line,"
          f" {args.simulations} simulations, parity {1 / players:.0%}")
    # The net agent's search: the network's priors, its leaf values mixed with playouts' by NET_VALUE_MIX.
    search = SearchEntry(net, args.simulations, value_mix=NET_VALUE_MIX)
    alone = SearchEntry(net, args.simulations)
    lines = [
        ("net search vs playout mcts", [search, SearchEntry(None, args.simulations)]),
        ("net values alone vs playout mcts", [alone, SearchEntry(None, args.simulations)]),
        ("net search vs random", [search, RandomAgent()]),
        ("net search vs greedy", [search, GreedyAgent()]),
        ("net policy alone vs greedy", [NetAgent(net, simulations=0), GreedyAgent()]),
    ]
    for label, entries in lines:
        start = time.perf_counter()
        result = match(entries, args.games, size, players, rule, seed=args.seed)
        print(_row(label, result.wins[0], result.shared[0], args.games) + f"  ({time.perf_counter() - start:.0f} s)")
    _arena_lines(net, args, size, players, rule)
    for mix in (1.0, NET_VALUE_MIX):
        timed = _Timed(OnnxEvaluator(args.net, num_threads=args.threads))
        start = time.perf_counter()
        samples = selfplay(timed, SelfPlayConfig(size, players, rule, simulations=args.simulations, value_mix=mix),
                           args.selfplay_games, seed=args.seed)
        total = time.perf_counter() - start
        leaves = timed.evaluator.leaves
        print(f"self-play (value mix {mix:g}): {samples.games} games, {leaves} leaves in {total:.1f} s;"
              f" network {timed.seconds:.1f} s, the rest (engine and Python) {total - timed.seconds:.1f} s ="
              f" {(total - timed.seconds) / total:.1%} of the time,"
              f" {(total - timed.seconds) / max(leaves, 1) * 1e6:.1f} µs a leaf")


if __name__ == "__main__":
    np.seterr(all="ignore")
    main()
