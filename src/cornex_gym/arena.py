"""Agents played against each other over many games, with seats rotated.

The first seats have a real advantage (with the corner rule the first player
has far more openings than the last), so a comparison only means something
when every agent sits in every seat equally often: game ``g`` seats the
lineup rotated by ``g`` places (seat ``s`` plays ``lineup[(s - g) mod P]``),
and a multiple of ``P`` games gives every agent each seat equally often.

A *win* is a game an agent's seat ends alone on the top score; a shared top
score is counted apart (see :mod:`cornex_gym.outcomes`).  Win rates are
outright wins per seat-game, with 95 % Wilson score intervals.

When a seat of the lineup searches (the ``mcts`` or ``net`` agent), many
games are played at once: at every pass each game's player to move moves,
and the moves of one searching agent across all its games are searched
together, so one network call serves the leaves of every game.  Each game's
searches draw the seeds its agents would draw playing it alone, so for a
network whose output for a position does not depend on the rest of its
batch the games are those of one game at a time, whatever the thread count
or the number of games played at once.  With several threads the playout
searches of different games run at once, and in untimed runs beside the
network's searches.

With a time per move ``T`` an agent that moves in ``k`` games at once has
``k * T`` seconds of wall time for those ``k`` searches, on the run's
threads, shared evenly: the network's searches advance together, one leaf
batch at a time, until the clock passes the budget; the playout searches run
natively to a simulation count set from what each game's last search cost a
simulation (a game's first from the agent's other first searches, the run's
very first from a short probe).  What an agent
spends over or under its budget is carried into its next one, so that over a
run it spends ``T`` per move.  Only the searches are timed.
"""

from __future__ import annotations

import argparse
import math
import time
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from cornex_gym.agents import Policy
from cornex_gym.core import CornexGame
from cornex_gym.outcomes import WINS_NOTE, top_seats
from cornex_gym.records import GameRecord, GameRecorder

__all__ = ["CONCURRENT_GAMES", "ArenaResult", "SearchStats", "lineup", "parse_seconds", "play_arena", "seating",
           "wilson_interval"]

# Games played at once when a seat searches: enough for full network batches
# and busy threads, few enough that the search trees stay small.
CONCURRENT_GAMES = 64
# The simulations a timed search may reach in one move (a bound on its tree).
TIMED_SIMULATIONS_CAP = 100_000
# The simulations of the probe that times a playout agent's first searches.
_PROBE_SIMULATIONS = 16


def wilson_interval(wins: int, n: int, z: float = 1.959964) -> tuple[float, float]:
    """The Wilson score interval of a success rate (95 % by default); (0, 1) when n is 0."""
    if n <= 0:
        return 0.0, 1.0
    p = wins / n
    denominator = 1 + z * z / n
    centre = (p + z * z / (2 * n)) / denominator
    half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / denominator
    return max(0.0, centre - half), min(1.0, centre + half)


def lineup(agents: Sequence[str], players: int) -> list[str]:
    """One agent per seat: the names given, the last one repeated to fill the seats."""
    names = list(agents)
    if not names or len(names) > players:
        raise ValueError(f"expected 1 to {players} agent names, got {len(names)}")
    return names + [names[-1]] * (players - len(names))


def seating(entries: int, game: int) -> list[int]:
    """The lineup entry of every seat in game ``game``: the lineup rotated by ``game``."""
    return [(seat - game) % entries for seat in range(entries)]


@dataclass
class ArenaResult:
    """Seats, scores and records of every game of an arena run.

    A win is a game that an agent's seat ended alone on the top score; a
    shared top is counted apart (:mod:`cornex_gym.outcomes`).

    Attributes:
        lineup: The agent name of every lineup entry (one per seat).
        seats: Per game, the lineup entry of each seat.
        scores: Per game, the final score of each seat.
        records: Per game, its game record.
        time_per_move: The search time per move of a timed run, else None.
        searches: Per searching agent of a run that played games at once,
            the moves it searched, their simulations and their time.
    """

    lineup: list[str]
    seats: list[list[int]] = field(default_factory=list)    # per game, the lineup entry of each seat
    scores: list[list[int]] = field(default_factory=list)   # per game, the score of each seat
    records: list[GameRecord] = field(default_factory=list)
    time_per_move: float | None = None
    searches: dict[str, SearchStats] = field(default_factory=dict)  # per searching agent name

    @property
    def names(self) -> list[str]:
        return list(dict.fromkeys(self.lineup))

    def _outcomes(self) -> list[list[int]]:
        """Per game and seat: 2 for an outright win, 1 for a shared top score, 0 otherwise."""
        outcomes = []
        for scores in self.scores:
            tops = top_seats(scores)
            outcomes.append([(2 if len(tops) == 1 else 1) if seat in tops else 0 for seat in range(len(scores))])
        return outcomes

    def summary(self) -> dict[str, dict[str, float]]:
        """Per agent name: seat-games, wins, shared tops, win rate, its interval, mean score."""
        outcomes = self._outcomes()
        result = {}
        for name in self.names:
            n = wins = shared = 0
            total = 0.0
            for seats, scores, outcome in zip(self.seats, self.scores, outcomes):
                for seat, entry in enumerate(seats):
                    if self.lineup[entry] == name:
                        n += 1
                        wins += outcome[seat] == 2
                        shared += outcome[seat] == 1
                        total += scores[seat]
            lo, hi = wilson_interval(wins, n)
            result[name] = {"games": n, "wins": wins, "shared": shared, "win_rate": wins / n if n else 0.0,
                            "low": lo, "high": hi, "mean_score": total / n if n else 0.0}
        return result

    def by_seat(self) -> dict[str, list[tuple[int, float, float]]]:
        """Per agent name and seat: (games, win rate, mean score) there."""
        outcomes = self._outcomes()
        players = len(self.lineup)
        result = {}
        for name in self.names:
            rows = []
            for seat in range(players):
                picked = [(scores[seat], outcome[seat] == 2)
                          for seats, scores, outcome in zip(self.seats, self.scores, outcomes)
                          if self.lineup[seats[seat]] == name]
                n = len(picked)
                rows.append((n, sum(w for _, w in picked) / n if n else 0.0,
                             sum(s for s, _ in picked) / n if n else 0.0))
            result[name] = rows
        return result

    def table(self) -> str:
        """The text table ``cornex-gym arena`` prints: per agent and per seat."""
        lines = ["agent        seat-games   wins shared  win rate   95% interval      mean score"]
        for name, row in self.summary().items():
            lines.append(
                f"{name:<12} {row['games']:>10d} {row['wins']:>6d} {row['shared']:>6d} {100 * row['win_rate']:>8.1f}%"
                f"   [{100 * row['low']:5.1f}%, {100 * row['high']:5.1f}%] {row['mean_score']:>11.2f}"
            )
        lines.append(WINS_NOTE)
        players = len(self.lineup)
        header = "".join(f"  seat {s:<10d}" for s in range(players))
        lines.append("")
        lines.append("by seat (win rate / mean score)")
        lines.append(f"{'agent':<12}{header}")
        for name, rows in self.by_seat().items():
            cells = "".join(
                f"  {100 * rate:5.1f}% / {mean:5.1f}" if n else f"  {'-':<15}" for n, rate, mean in rows
            )
            lines.append(f"{name:<12}{cells}")
        if self.time_per_move is not None:
            lines.append("")
            lines.append(f"searches at {self.time_per_move:g} s a move (timing-dependent)")
            for name, stats in self.searches.items():
                lines.append(f"{name:<12} {stats.moves:>10d} moves {stats.simulations_per_move:>10.1f} simulations"
                             f" {1000 * stats.seconds_per_move:>9.2f} ms a move")
        return "\n".join(lines)


@dataclass
class SearchStats:
    """The searches of one agent in an arena run: the ``moves`` it searched, their ``simulations``
    and the ``seconds`` of wall time they took."""

    moves: int = 0
    simulations: int = 0
    seconds: float = 0.0

    @property
    def simulations_per_move(self) -> float:
        return self.simulations / self.moves if self.moves else 0.0

    @property
    def seconds_per_move(self) -> float:
        return self.seconds / self.moves if self.moves else 0.0


def parse_seconds(text: str) -> float:
    """A time per move from the command line: a finite number of seconds above 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of seconds, got {text!r}") from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"must be a finite number of seconds above 0, got {text!r}")
    return value


def play_arena(
    agents: Sequence[str],
    games: int,
    make_agent: Callable[[str], Policy],
    board_size: int = 20,
    num_players: int = 4,
    corner_rule: bool = True,
    seed: int = 0,
    on_game: Callable[[int, GameRecord], None] | None = None,
    *,
    time_per_move: float | None = None,
    num_threads: int = 1,
    batched: bool | None = None,
    concurrent_games: int = CONCURRENT_GAMES,
) -> ArenaResult:
    """Play ``games`` games of the lineup with rotated seats; each game's agents are
    seeded from ``numpy.random.SeedSequence(seed, spawn_key=(g,))`` (seat ``s``
    from the ``s``-th word of its state).

    ``batched`` plays up to ``concurrent_games`` games at once, the searching
    agents' moves searched together (see the module's documentation); None, the
    default, does so when a seat searches. ``time_per_move`` (seconds, batched
    play only) times the searches instead of their agents' simulation counts;
    ``num_threads`` runs the playout searches of different games in parallel.
    ``on_game(g, record)`` is called for every game in the order of ``g``.
    Lineup entries of the same name are the same agent.
    """
    if isinstance(num_threads, bool) or not isinstance(num_threads, int) or num_threads < 1:
        raise ValueError(f"num_threads must be an integer of at least 1, got {num_threads!r}")
    if isinstance(concurrent_games, bool) or not isinstance(concurrent_games, int) or concurrent_games < 1:
        raise ValueError(f"concurrent_games must be an integer of at least 1, got {concurrent_games!r}")
    if time_per_move is not None:
        time_per_move = float(time_per_move)
        if not math.isfinite(time_per_move) or time_per_move <= 0:
            raise ValueError(f"time_per_move must be a finite number of seconds above 0, got {time_per_move!r}")
    names = lineup(agents, num_players)
    policies = [make_agent(name) for name in names]
    searchers = _searchers(names, policies)
    if batched is None:
        batched = any(searcher is not None for searcher in searchers)
    if time_per_move is not None and not any(searcher is not None for searcher in searchers):
        raise ValueError("a time per move needs a searching agent (mcts or net) in the lineup")
    if time_per_move is not None and not batched:
        raise ValueError("a time per move needs batched play")
    config: dict[str, Any] = dict(board_size=board_size, num_players=num_players, corner_rule=corner_rule)
    if batched:
        return _Batched(names, policies, searchers, make_agent, config, seed, time_per_move, num_threads,
                        concurrent_games).play(games, on_game)
    game = CornexGame(**config)
    result = ArenaResult(names)
    for g in range(games):
        seats = seating(num_players, g)
        for seat, seat_seed in enumerate(_seat_seeds(seed, g, num_players)):
            seeder = getattr(policies[seats[seat]], "seed", None)
            if seeder is not None:
                seeder(seat_seed)
        game.reset()
        recorder = GameRecorder(game, seed={"entropy": int(seed), "spawn_key": [g]},
                                agents=[names[entry] for entry in seats])
        recorder.play_out([policies[entry] for entry in seats])
        _add_game(result, seats, recorder.record(), g, on_game)
    return result


def _seat_seeds(seed: int, game: int, players: int) -> list[int]:
    sequence = np.random.SeedSequence(seed, spawn_key=(game,))
    return [int(word) for word in sequence.generate_state(players, dtype=np.uint64)]


def _add_game(result: ArenaResult, seats: list[int], record: GameRecord, g: int,
              on_game: Callable[[int, GameRecord], None] | None) -> None:
    result.seats.append(seats)
    result.scores.append(list(record.scores or []))
    result.records.append(record)
    if on_game is not None:
        on_game(g, record)


# ------------------------------------------------------------- games at once


def _move_seed(stream: np.random.SeedSequence) -> int:
    """The seed of a searching agent's next search, drawn as the agent draws it."""
    return int(stream.spawn(1)[0].generate_state(1, dtype=np.uint64)[0])


@dataclass
class _Searcher:
    """A searching agent of the lineup: how it searches (read from the agent, whose own calls are not
    used), and its timing across the run."""

    name: str
    kind: str                      # "mcts" or "net"
    simulations: int
    c_puct: float
    options: dict[str, Any] = field(default_factory=dict)
    evaluator: Any = None          # the network's evaluator ("net")
    leaves_per_root: int = 1
    value_mix: float = 1.0         # the weight of the network's leaf values against a playout's
    check: Callable[[CornexGame], None] | None = None  # refuses a game the agent cannot play
    cost: float | None = None      # seconds a simulation took in the last timed search of several games
    first_cost: float | None = None  # seconds a playout simulation took in a game's first timed search
    debt: float = 0.0              # seconds spent over the budgets so far
    stats: SearchStats = field(default_factory=SearchStats)


def _searchers(names: Sequence[str], policies: Sequence[Policy]) -> list[_Searcher | None]:
    """Per lineup entry, its searcher (one per name), or None for a policy called as it is."""
    from cornex_gym.learn.play import NetAgent
    from cornex_gym.search import MCTSAgent

    by_name: dict[str, _Searcher] = {}
    out: list[_Searcher | None] = []
    for name, policy in zip(names, policies):
        searcher = by_name.get(name)
        if searcher is None:
            # Exact types only: a subclass may search its own way, and is called as any policy.
            if type(policy) is MCTSAgent:
                searcher = _Searcher(name, "mcts", policy.simulations, policy.c_puct, dict(policy.options))
            elif type(policy) is NetAgent:
                searcher = _Searcher(name, "net", policy.simulations, policy.c_puct, evaluator=policy.evaluator,
                                     leaves_per_root=policy.leaves_per_root, value_mix=policy.value_mix,
                                     check=policy.check_game)
            if searcher is not None:
                by_name[name] = searcher
        out.append(searcher)
    return out


@dataclass(eq=False)
class _Table:
    """One game in play: its game and record, its seats' entries, the search seeds of its seats."""

    index: int
    slot: int
    game: CornexGame
    recorder: GameRecorder
    seats: list[int]
    streams: list[np.random.SeedSequence]
    policies: list[Policy | None]
    costs: dict[str, float] = field(default_factory=dict)  # per searcher, a playout simulation's last cost


class _Batched:
    """Games of one lineup played at once (see the module's documentation)."""

    def __init__(self, names: list[str], policies: list[Policy], searchers: list[_Searcher | None],
                 make_agent: Callable[[str], Policy], config: dict[str, Any], seed: int,
                 time_per_move: float | None, num_threads: int, concurrent_games: int) -> None:
        self.names, self.searchers, self.make_agent = names, searchers, make_agent
        self.config, self.seed, self.time_per_move = config, seed, time_per_move
        self.num_threads, self.concurrent_games = num_threads, concurrent_games
        # The policies called as they are, one set per slot of games at once (slot 0: the lineup's own).
        self.slot_policies: list[dict[int, Policy]] = [
            {entry: policy for entry, policy in enumerate(policies) if searchers[entry] is None}]
        template = CornexGame(**config)
        for searcher in searchers:
            if searcher is not None and searcher.check is not None:
                searcher.check(template)

    def play(self, games: int, on_game: Callable[[int, GameRecord], None] | None) -> ArenaResult:
        players = self.config["num_players"]
        result = ArenaResult(self.names, time_per_move=self.time_per_move)
        finished: dict[int, _Table] = {}
        active: list[_Table] = []
        free_slots: list[int] = []
        admitted = emitted = 0
        with self._pool() as pool:
            while emitted < games:
                while len(active) < self.concurrent_games and admitted < games:
                    slot = free_slots.pop(0) if free_slots else len(active)
                    active.append(self._table(admitted, slot, players))
                    admitted += 1
                self._pass(active, pool)
                for table in [t for t in active if t.game.game_over]:
                    active.remove(table)
                    free_slots.append(table.slot)
                    free_slots.sort()
                    finished[table.index] = table
                while emitted in finished:
                    table = finished.pop(emitted)
                    _add_game(result, table.seats, table.recorder.record(), emitted, on_game)
                    emitted += 1
        for searcher in self.searchers:
            if searcher is not None:
                result.searches[searcher.name] = searcher.stats
        return result

    @contextmanager
    def _pool(self) -> Iterator[ThreadPoolExecutor | None]:
        if self.num_threads == 1:
            yield None
            return
        with ThreadPoolExecutor(self.num_threads) as pool:
            yield pool

    def _table(self, g: int, slot: int, players: int) -> _Table:
        seats = seating(players, g)
        while len(self.slot_policies) <= slot:
            self.slot_policies.append({})
        own = self.slot_policies[slot]
        streams, policies = [], []
        for seat, seat_seed in enumerate(_seat_seeds(self.seed, g, players)):
            entry = seats[seat]
            streams.append(np.random.SeedSequence(seat_seed))
            policy = None
            if self.searchers[entry] is None:
                policy = own.get(entry)
                if policy is None:
                    policy = own[entry] = self.make_agent(self.names[entry])
                seeder = getattr(policy, "seed", None)
                if seeder is not None:
                    seeder(seat_seed)
            policies.append(policy)
        game = CornexGame(**self.config)
        recorder = GameRecorder(game, seed={"entropy": int(self.seed), "spawn_key": [g]},
                                agents=[self.names[entry] for entry in seats])
        return _Table(g, slot, game, recorder, seats, streams, policies)

    def _pass(self, active: Sequence[_Table], pool: ThreadPoolExecutor | None) -> None:
        """Every game in play moves once: the policies at once, each searcher's moves in one batch."""
        from cornex_gym.search import agent_root

        groups: dict[str, tuple[_Searcher, list[tuple[_Table, Any]]]] = {}
        for table in active:
            game = table.game
            if game.game_over:
                continue
            seat = game.current_player
            searcher = self.searchers[table.seats[seat]]
            policy = table.policies[seat]
            if searcher is None:
                assert policy is not None
                table.recorder.play(policy(game, seat))
                continue
            state, forced = agent_root(game, seat, searcher.kind)
            if forced is not None:
                table.recorder.play(forced)
                continue
            groups.setdefault(searcher.name, (searcher, []))[1].append((table, state))
        jobs = [(searcher, members, [_move_seed(table.streams[table.game.current_player]) for table, _ in members])
                for searcher, members in groups.values()]
        if pool is not None and self.time_per_move is None and len(jobs) > 1:
            # Untimed, the playout searches run beside the network's (which waits on its evaluator):
            # each game's search is its own, so the moves are the same as one group after another.
            side = [job for job in jobs if job[0].kind == "mcts"]
            with ThreadPoolExecutor(max(len(side), 1)) as helpers:
                waiting = [(job, helpers.submit(self._search, *job, pool)) for job in side]
                chosen = {id(job): self._search(*job, pool) for job in jobs if job[0].kind != "mcts"}
                chosen.update({id(job): future.result() for job, future in waiting})
            actions = [chosen[id(job)] for job in jobs]
        else:
            actions = [self._search(*job, pool) for job in jobs]
        for (_, members, _), moves in zip(jobs, actions):
            for (table, _), action in zip(members, moves):
                table.recorder.play(action)

    def _search(self, searcher: _Searcher, members: list[tuple[_Table, Any]], seeds: list[int],
                pool: ThreadPoolExecutor | None) -> list[int]:
        """The moves of one searcher's group of games, timed and counted in its statistics."""
        states = [state for _, state in members]
        start = time.perf_counter()
        nominal = None if self.time_per_move is None else self.time_per_move * len(members)
        budget = None if nominal is None else min(max(nominal - searcher.debt, nominal / 2), 2 * nominal)
        if searcher.kind == "net":
            actions, simulations = self._net(searcher, states, seeds, budget, start)
        else:
            actions, simulations = self._mcts(searcher, [table for table, _ in members], states, seeds,
                                              budget, start, pool)
        spent = time.perf_counter() - start
        if nominal is not None:
            searcher.debt += spent - nominal
        stats = searcher.stats
        stats.moves, stats.simulations, stats.seconds = (stats.moves + len(members),
                                                         stats.simulations + simulations, stats.seconds + spent)
        return actions

    def _net(self, searcher: _Searcher, states: list[Any], seeds: list[int], budget: float | None,
             start: float) -> tuple[list[int], int]:
        from cornex_gym.learn.batches import run_searches, search_batch, value_options
        from cornex_gym.search import Leaves

        evaluator = searcher.evaluator
        if searcher.simulations == 0:
            # The policy head alone: the most probable legal action of every position, in one call.
            leaves = Leaves(np.arange(len(states), dtype=np.int64), np.stack([s.observation() for s in states]),
                            np.stack([s.mask() for s in states]),
                            np.array([s.current_player for s in states], np.int32))
            priors, _ = evaluator(leaves)
            return [int(a) for a in np.argmax(np.asarray(priors), axis=1)], 0
        simulations = searcher.simulations
        if budget is not None and searcher.cost is not None:
            # The network bounds a search's time between its calls; the bound on its count keeps one
            # native call short when the tree already holds the rest of the game and walks to its ends.
            simulations = int(min(max(simulations, 2 * budget / (len(states) * searcher.cost)),
                                  TIMED_SIMULATIONS_CAP))
        batches = [search_batch([state], evaluator, simulations, seed, leaves_per_root=searcher.leaves_per_root,
                                c_puct=searcher.c_puct, **value_options(searcher.value_mix))
                   for state, seed in zip(states, seeds)]
        run_searches(batches, evaluator, deadline=None if budget is None else start + budget)
        done = [int(batch.search.simulations_done[0]) for batch in batches]
        if budget is not None:
            searcher.cost = max(time.perf_counter() - start, 1e-9) / max(sum(done), 1)
        return [int(batch.search.select(0.0)[0]) for batch in batches], sum(done)

    def _mcts(self, searcher: _Searcher, tables: list[_Table], states: list[Any], seeds: list[int],
              budget: float | None, start: float, pool: ThreadPoolExecutor | None) -> tuple[list[int], int]:
        from cornex_gym.search import MCTS

        def one(state: Any, seed: int, simulations: int) -> tuple[int, int, float]:
            # Each tree is dropped once its move is chosen: at most one per thread is held at a time.
            search = MCTS([state], num_simulations=simulations, c_puct=searcher.c_puct, seed=seed,
                          **searcher.options)
            seconds = _timed_run(search)
            return int(search.select(0.0)[0]), int(search.simulations_done[0]), seconds

        def run(simulations: int) -> list[tuple[int, int, float]]:
            counts = [simulations] * len(states)
            if pool is None:
                return list(map(one, states, seeds, counts))
            return list(pool.map(one, states, seeds, counts))

        if budget is None:
            searched = run(searcher.simulations)
        else:
            # Playout searches cannot stop midway: their count comes from what each game's last search
            # cost a simulation (a game's first from the agent's other first searches, or a probe).
            width, name = min(len(states), self.num_threads), searcher.name
            fresh = [table for table in tables if name not in table.costs]
            if fresh and searcher.first_cost is None:
                searched = run(_PROBE_SIMULATIONS)
                for table, (_, _, spent) in zip(tables, searched):
                    table.costs.setdefault(name, spent / _PROBE_SIMULATIONS)
            left = start + budget - time.perf_counter()
            if left > 0:
                assumed = sum(table.costs.get(name, searcher.first_cost or 0.0) for table in tables)
                simulations = int(min(max(left * width / max(assumed, 1e-9), 1), TIMED_SIMULATIONS_CAP))
                searched = run(simulations)
                firsts = [spent / simulations for table, (_, _, spent) in zip(tables, searched) if table in fresh]
                if firsts:
                    searcher.first_cost = max(firsts)
                for table, (_, _, spent) in zip(tables, searched):
                    table.costs[name] = max(spent / simulations, 1e-9)
        return [action for action, _, _ in searched], sum(done for _, done, _ in searched)


def _timed_run(search: Any) -> float:
    """Runs a playout search; the seconds it took."""
    begin = time.perf_counter()
    search.run()
    return time.perf_counter() - begin
