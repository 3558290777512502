"""Agents played against each other over many games, with seats rotated.

The first seats have a real advantage (with the corner rule the first player
has far more openings than the last), so a comparison only means something
when every agent sits in every seat equally often: game ``g`` seats the
lineup rotated by ``g`` places (seat ``s`` plays ``lineup[(s - g) mod P]``),
and a multiple of ``P`` games gives every agent each seat equally often.

A *win* is a game an agent's seat ends alone on the top score; a shared top
score is counted apart (see :mod:`cornex_gym.outcomes`).  Win rates are
outright wins per seat-game, with 95 % Wilson score intervals.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

import numpy as np

from cornex_gym.agents import Policy
from cornex_gym.core import CornexGame
from cornex_gym.outcomes import WINS_NOTE, top_seats
from cornex_gym.records import GameRecord, GameRecorder

__all__ = ["ArenaResult", "lineup", "play_arena", "seating", "wilson_interval"]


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
    """

    lineup: list[str]
    seats: list[list[int]] = field(default_factory=list)    # per game, the lineup entry of each seat
    scores: list[list[int]] = field(default_factory=list)   # per game, the score of each seat
    records: list[GameRecord] = field(default_factory=list)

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
        return "\n".join(lines)


def play_arena(
    agents: Sequence[str],
    games: int,
    make_agent: Callable[[str], Policy],
    board_size: int = 20,
    num_players: int = 4,
    corner_rule: bool = True,
    seed: int = 0,
    on_game: Callable[[int, GameRecord], None] | None = None,
) -> ArenaResult:
    """Play ``games`` games of the lineup with rotated seats; each game's agents are
    seeded from ``numpy.random.SeedSequence(seed, spawn_key=(g,))``."""
    names = lineup(agents, num_players)
    policies = [make_agent(name) for name in names]
    game = CornexGame(board_size=board_size, num_players=num_players, corner_rule=corner_rule)
    result = ArenaResult(names)
    for g in range(games):
        seats = seating(num_players, g)
        sequence = np.random.SeedSequence(seed, spawn_key=(g,))
        for seat, seat_seed in enumerate(sequence.generate_state(num_players, dtype=np.uint64)):
            seeder = getattr(policies[seats[seat]], "seed", None)
            if seeder is not None:
                seeder(int(seat_seed))
        game.reset()
        recorder = GameRecorder(game, seed={"entropy": int(seed), "spawn_key": [g]},
                                agents=[names[entry] for entry in seats])
        recorder.play_out([policies[entry] for entry in seats])
        record = recorder.record()
        result.seats.append(seats)
        result.scores.append(list(record.scores or []))
        result.records.append(record)
        if on_game is not None:
            on_game(g, record)
    return result

