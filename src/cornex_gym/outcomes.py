"""Who won: outright wins and shared top scores, counted the same everywhere.

A seat **wins** a finished game that it ends *alone* on the top score.  Seats
that end on a top score reached by another seat too have a **shared top**:
counted apart, never as a win (nor as a loss).  A game of one player is won by
that player.  Every count or line the package prints about winners (the
arena, the self-play summaries, a Ray run's summary, the legend of a picture)
uses this meaning.

The environments' ``win_loss`` reward is a separate rule, about what a learner
is paid rather than about who won: +1 for every seat on the top score, -1 for
the others, 0 for everybody when all scores are equal.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

__all__ = ["WINS_NOTE", "Tally", "tally", "top_seats", "winner"]

# The line under every printed table of wins.
WINS_NOTE = "wins: games ended alone on the top score; shared: games ended on a top score shared with another seat (not wins)"


def top_seats(scores: Sequence[int]) -> list[int]:
    """The seats on the top score (empty for a game of no players)."""
    values = [int(score) for score in scores]
    top = max(values, default=0)
    return [seat for seat, score in enumerate(values) if score == top]


def winner(scores: Sequence[int]) -> int | None:
    """The seat alone on the top score, or None when the top is shared (or there are no seats)."""
    tops = top_seats(scores)
    return tops[0] if len(tops) == 1 else None


@dataclass
class Tally:
    """Outright wins and shared tops per seat over some games (see :func:`tally`).

    Attributes:
        games: Number of games counted.
        wins: Per seat, the games it ended alone on the top score.
        shared: Per seat, the games it ended on a top score another seat shared.
    """

    games: int = 0
    wins: list[int] = field(default_factory=list)     # games each seat ended alone on the top score
    shared: list[int] = field(default_factory=list)   # games each seat ended on a top score shared with another

    @property
    def shared_games(self) -> int:
        """Games whose top score two or more seats shared."""
        return self.games - sum(self.wins) if self.wins else 0

    def win_rates(self) -> list[float]:
        """Outright wins per game, per seat (0 for a tally of no games)."""
        return [w / self.games if self.games else 0.0 for w in self.wins]


def tally(scores: Any, num_players: int | None = None) -> Tally:
    """Outright wins and shared tops per seat of finished games' final scores.

    ``scores``: one row of final scores per game (anything ``numpy.asarray``
    turns into a ``(games, players)`` array of integers); ``num_players``
    gives the width when there are no games.
    """
    table = np.asarray(scores, dtype=np.int64)
    if table.size == 0:
        games = table.shape[0] if table.ndim == 2 else 0
        players = int(num_players if num_players is not None else (table.shape[1] if table.ndim == 2 else 0))
        return Tally(int(games), [0] * players, [0] * players)
    if table.ndim != 2:
        raise ValueError(f"expected one row of scores per game, got an array of shape {table.shape}")
    on_top = table == table.max(axis=1, keepdims=True)
    alone = on_top.sum(axis=1) == 1
    wins = (on_top & alone[:, None]).sum(axis=0)
    shared = (on_top & ~alone[:, None]).sum(axis=0)
    return Tally(int(table.shape[0]), [int(w) for w in wins], [int(s) for s in shared])
