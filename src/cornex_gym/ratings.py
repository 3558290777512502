"""Ratings of agents from the games they played: Bradley–Terry strengths on the Elo scale.

A game of ``P`` players counts as the ``P (P - 1) / 2`` meetings of its seats:
in each, the seat with the higher score wins and equal scores count half a win
to each; seats played by the same agent do not meet. The strengths are the
maximum-likelihood Bradley–Terry fit of all meetings (minorisation–maximisation
iterations, with one virtual draw between every two agents so that an agent
that always won or always lost keeps a finite rating), shown as Elo points
(``400 log10`` of the strength), the ``anchor`` agent at 0 (default: the mean at 0).
The 95 % intervals come from refitting on games drawn with replacement
(seeded: the same games give the same intervals).
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

__all__ = ["Rating", "rate", "rate_records"]


@dataclass(frozen=True)
class Rating:
    """An agent's rating: Elo points, the 95 % interval, and the games it played."""

    agent: str
    elo: float
    low: float
    high: float
    games: int


def _meetings(games: Sequence[tuple[Sequence[str], Sequence[int]]], names: list[str]) -> NDArray[np.float64]:
    """``wins[g, a, b]``: the wins of agent ``a`` over agent ``b`` in game ``g`` (halves for ties)."""
    index = {name: i for i, name in enumerate(names)}
    wins = np.zeros((len(games), len(names), len(names)))
    for g, (agents, scores) in enumerate(games):
        for i in range(len(agents)):
            for j in range(i + 1, len(agents)):
                a, b = index[agents[i]], index[agents[j]]
                if a == b:
                    continue
                if scores[i] > scores[j]:
                    wins[g, a, b] += 1
                elif scores[i] < scores[j]:
                    wins[g, b, a] += 1
                else:
                    wins[g, a, b] += 0.5
                    wins[g, b, a] += 0.5
    return wins


def _fit(wins: NDArray[np.float64], iterations: int = 500) -> NDArray[np.float64]:
    count = len(wins)
    wins = wins + 0.5 * (1 - np.eye(count))  # one virtual draw between every two agents
    meetings = wins + wins.T
    strength = np.ones(count)
    for _ in range(iterations):
        denominator = (meetings / (strength[:, None] + strength[None, :])).sum(axis=1)
        updated: NDArray[np.float64] = wins.sum(axis=1) / np.maximum(denominator, 1e-300)
        updated /= math.exp(np.log(updated).mean())
        if np.allclose(updated, strength, rtol=1e-10, atol=0):
            return updated
        strength = updated
    return strength


def _elo(strength: NDArray[np.float64], anchor: int | None) -> NDArray[np.float64]:
    elo: NDArray[np.float64] = 400 * np.log10(strength)
    shifted: NDArray[np.float64] = elo - (elo[anchor] if anchor is not None else elo.mean())
    return shifted


def rate(games: Iterable[tuple[Sequence[str], Sequence[int]]], anchor: str | None = None,
         resamples: int = 200, seed: int = 0) -> list[Rating]:
    """Ratings from games given as ``(agent of each seat, score of each seat)``, best first."""
    games = [(list(a), list(s)) for a, s in games]
    names = sorted({name for agents, _ in games for name in agents})
    if anchor is not None and anchor not in names:
        raise ValueError(f"anchor {anchor!r} played no game (agents: {', '.join(names)})")
    at = None if anchor is None else names.index(anchor)
    wins = _meetings(games, names)
    elo = _elo(_fit(wins.sum(axis=0)), at)
    rng = np.random.default_rng(seed)
    draws = np.array([_elo(_fit(wins[rng.integers(0, len(games), len(games))].sum(axis=0)), at)
                      for _ in range(resamples if games else 0)]).reshape(-1, len(names))
    played = {name: sum(name in agents for agents, _ in games) for name in names}
    ratings = []
    for i, name in enumerate(names):
        low, high = (np.percentile(draws[:, i], [2.5, 97.5]) if len(draws) else (elo[i], elo[i]))
        ratings.append(Rating(name, float(elo[i]), float(low), float(high), played[name]))
    return sorted(ratings, key=lambda r: -r.elo)


def rate_records(records: Iterable[object], anchor: str | None = None, resamples: int = 200,
                 seed: int = 0) -> list[Rating]:
    """Ratings from game records (:class:`cornex_gym.records.GameRecord`) that name their agents and scores."""
    games = []
    for record in records:
        agents, scores = getattr(record, "agents", None), getattr(record, "scores", None)
        if agents is None or scores is None:
            raise ValueError("a record without agents or scores cannot be rated")
        games.append((agents, scores))
    return rate(games, anchor, resamples, seed)
