"""A Gumbel root: sampled candidates and sequential halving over the simulation budget.

At a root with priors ``pi`` over its legal actions (``logits = log pi``),
:func:`gumbel_search` draws ``g`` from Gumbel(0, 1) per legal action and takes
the ``k`` actions of largest ``g + logits`` (Gumbel-top-k: ``k`` actions drawn
from ``pi`` without replacement). Sequential halving then spends the
simulation budget ``n`` in ``ceil(log2 k)`` phases: in each phase every
remaining candidate gets ``n / (phases * remaining)`` simulations (at least
one, so a budget below about ``k * ceil(log2 k)`` is exceeded), and the half
with the largest ``g + logits + sigma(q)`` goes on. The last one left is the
move.

Each candidate has a search of its own, of the position after its move (PUCT
with the same evaluator, one leaf at a time), that every phase takes further
by the candidate's simulations of that phase, its tree kept: ``N(a)`` is its
simulations and ``q(a)`` its root value (the mean of its simulations) for the
root's mover. A candidate whose move ends the game is worth its final score
margin. The candidates' leaves, of every root, are evaluated together. Values are min-max normalised over the
root's legal actions, an action never searched counting the root's mixed
value (the network's value of the root and the searched candidates' ``q``
weighted by their priors), and ``sigma(q) = (c_visit + max visits) * c_scale
* q``. The training target is the improved policy ``softmax(logits +
sigma(q))`` over every legal action.

The candidates' searches draw nothing: given the evaluator's outputs, the
result is a function of the root and its Gumbel draws, which come from the
generator of the root's game.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

from cornex_gym.learn.batches import Evaluator, SearchBatch, legal_priors, run_searches, search_batch
from cornex_gym.learn.heads import margin_values
from cornex_gym.search import Leaves, State, observe

__all__ = ["GumbelChoice", "gumbel_search", "halving_schedule", "improved_policy", "sigma"]

# Probabilities of the improved policy below this are left out of a training target (the rest renormalised).
TARGET_FLOOR = 1e-4


@dataclass(frozen=True)
class GumbelChoice:
    """The move of a Gumbel root and the improved policy over its legal actions (``ids`` ascending)."""

    action: int
    ids: NDArray[np.int32]
    probs: NDArray[np.float32]


def halving_schedule(candidates: int, simulations: int) -> list[tuple[int, int]]:
    """Sequential halving: per phase, (candidates searched, simulations each), for ``candidates`` actions
    and a budget of ``simulations``; empty for a single candidate."""
    if candidates <= 1:
        return []
    phases = math.ceil(math.log2(candidates))
    schedule, remaining = [], candidates
    for _ in range(phases):
        schedule.append((remaining, max(1, simulations // (phases * remaining))))
        remaining = math.ceil(remaining / 2)
    return schedule


def sigma(q: NDArray[np.float64], max_visits: float, c_visit: float, c_scale: float) -> NDArray[np.float64]:
    """The monotone transform of normalised values added to ``g + logits``."""
    return (c_visit + max_visits) * c_scale * q


def completed_values(q: NDArray[np.float64], visits: NDArray[np.float64], prior: NDArray[np.float64],
                     root_value: float | None) -> NDArray[np.float64]:
    """``q`` where an action was searched, the root's mixed value where not, min-max normalised to [0, 1]."""
    searched = visits > 0
    if searched.any():
        weight = prior[searched].sum()
        mean = float((prior[searched] * q[searched]).sum() / weight) if weight > 0 else float(q[searched].mean())
        total = float(visits.sum())
        mixed = mean if root_value is None else (root_value + total * mean) / (1.0 + total)
    else:
        mixed = 0.0 if root_value is None else root_value
    completed = np.where(searched, q, mixed)
    low, high = completed.min(), completed.max()
    return (completed - low) / max(high - low, 1e-8)


def improved_policy(logits: NDArray[np.float64], bonus: NDArray[np.float64]) -> NDArray[np.float64]:
    """``softmax(logits + bonus)``."""
    z = logits + bonus
    z = np.exp(z - z.max())
    return z / z.sum()


@dataclass
class _Root:
    state: State
    mover: int
    legal: NDArray[np.int32]
    logits: NDArray[np.float64]
    prior: NDArray[np.float64]
    gumbel: NDArray[np.float64]
    value: float | None
    remaining: NDArray[np.int64]             # candidates still searched, as indices into legal
    schedule: list[tuple[int, int]]
    visits: NDArray[np.float64]
    qsum: NDArray[np.float64]
    searches: dict[int, SearchBatch] = field(default_factory=dict)   # a candidate's search, by index
    finals: dict[int, float] = field(default_factory=dict)           # a candidate that ends the game: its value
    quota: dict[int, int] = field(default_factory=dict)

    def normalised(self) -> NDArray[np.float64]:
        q = np.divide(self.qsum, self.visits, out=np.zeros_like(self.qsum), where=self.visits > 0)
        return completed_values(q, self.visits, self.prior, self.value)

    def scores(self, c_visit: float, c_scale: float) -> NDArray[np.float64]:
        bonus = sigma(self.normalised(), float(self.visits.max()), c_visit, c_scale)
        return self.gumbel + self.logits + bonus


def _evaluate_roots(roots: Sequence[State], evaluator: Evaluator) -> tuple[list[NDArray[np.float64]], list[float | None]]:
    """The evaluator's priors over each root's legal actions and its value for the root's mover."""
    legal = [np.asarray(s.legal_actions(), np.int32) for s in roots]
    offsets = np.zeros(len(roots) + 1, np.int64)
    offsets[1:] = np.cumsum([len(ids) for ids in legal])
    players = np.array([s.current_player for s in roots], np.int32)
    leaves = Leaves(np.arange(len(roots), dtype=np.int64), observe(roots, dtype=np.float32, channels_first=True), None,
                    players, np.array([s.hash for s in roots], np.uint64), np.concatenate(legal), offsets)
    priors, values = evaluator(leaves)
    flat = legal_priors(priors, leaves, roots)
    split = [flat[offsets[i]:offsets[i + 1]] for i in range(len(roots))]
    if values is None:
        return split, [None] * len(roots)
    array = np.asarray(values, dtype=np.float64)
    return split, [float(array[i, p]) for i, p in enumerate(players)]


def gumbel_search(roots: Sequence[State], rngs: Sequence[np.random.Generator], evaluator: Evaluator,
                  simulations: int, actions: int = 16, c_visit: float = 50.0, c_scale: float = 0.1,
                  c_puct: float = 1.25, others: Sequence[SearchBatch] = (),
                  gumbel_scale: float = 1.0, options: Mapping[str, Any] | None = None) -> list[GumbelChoice]:
    """The Gumbel root's move and improved policy at each of ``roots`` (positions still in play), each drawing its
    Gumbel noise from its own generator in ``rngs`` (see the module's documentation).

    ``others``: searches of the same evaluator run along with the first phase, sharing its evaluator calls.
    ``gumbel_scale`` scales the Gumbel draws: 0 for none (the ``k`` most likely actions, and the best of them),
    as a player that does not explore would search. ``options``: more options of the candidates' searches
    (:class:`~cornex_gym.search.MCTS`'s, e.g. :func:`~cornex_gym.learn.batches.value_options`); each draws
    its seed from its root's generator.
    """
    if actions < 1:
        raise ValueError(f"actions must be at least 1, got {actions}")
    if not roots:
        run_searches(others, evaluator)
        return []
    priors, values = _evaluate_roots(roots, evaluator)
    book: list[_Root] = []
    for state, rng, prior, value in zip(roots, rngs, priors, values):
        legal = np.asarray(state.legal_actions(), np.int32)
        logits = np.log(np.maximum(prior, 1e-30))
        gumbel = gumbel_scale * rng.gumbel(size=len(legal))
        k = min(actions, len(legal))
        top = np.argsort(-(gumbel + logits), kind="stable")[:k]
        root = _Root(state, state.current_player, legal, logits, prior, gumbel, value, top,
                     halving_schedule(k, simulations), np.zeros(len(legal)), np.zeros(len(legal)))
        most = sum(each for _, each in root.schedule)   # a candidate that survives every phase
        for index in (top if root.schedule else ()):
            child = state.copy()
            child.play(int(legal[index]))
            seed = int(rng.integers(0, 2**63))
            if child.game_over:
                root.finals[int(index)] = float(margin_values(child.scores[None, :])[0][root.mover])
            else:
                root.searches[int(index)] = search_batch([child], evaluator, most, seed, c_puct=c_puct,
                                                         **{"margin_values": True, **(options or {})})
        book.append(root)
    phase = 0
    pending = list(others)
    while any(phase < len(r.schedule) for r in book):
        runs: list[SearchBatch] = []
        limits: list[int | None] = []
        for root in book:
            if phase >= len(root.schedule):
                continue
            _, each = root.schedule[phase]
            for index in root.remaining.tolist():
                root.quota[index] = root.quota.get(index, 0) + each
                if index in root.searches:
                    runs.append(root.searches[index])
                    limits.append(root.quota[index])
        run_searches(runs + pending, evaluator, limits + [None] * len(pending))
        pending = []
        for root in book:
            if phase >= len(root.schedule):
                continue
            for index in root.remaining.tolist():
                if index in root.finals:
                    root.visits[index] = root.quota[index]
                    root.qsum[index] = root.quota[index] * root.finals[index]
                else:
                    search = root.searches[index].search
                    done = float(search.simulations_done[0])
                    root.visits[index] = done
                    root.qsum[index] = done * float(search.root_values()[0, root.mover])
            score = root.scores(c_visit, c_scale)[root.remaining]
            keep = math.ceil(len(root.remaining) / 2)
            root.remaining = root.remaining[np.argsort(-score, kind="stable")[:keep]]
        phase += 1
    run_searches(pending, evaluator)
    out = []
    for root in book:
        scores = root.scores(c_visit, c_scale)
        best = int(root.remaining[np.argmax(scores[root.remaining])])
        bonus = sigma(root.normalised(), float(root.visits.max()), c_visit, c_scale)
        policy = improved_policy(root.logits, bonus)
        kept = policy >= TARGET_FLOOR
        kept[best] = True
        probs = policy[kept] / policy[kept].sum()
        out.append(GumbelChoice(int(root.legal[best]), root.legal[kept], probs.astype(np.float32)))
    return out
