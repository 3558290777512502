"""Searches driven together by one evaluator, and root noise drawn by the caller.

:func:`run_searches` runs several :class:`~cornex_gym.search.MCTS` batches
together, so one evaluator call serves the pending leaves of all of them: with
``G`` games in play a network sees batches of about ``G`` leaves instead of one.

A batch may carry Dirichlet noise for its roots (:attr:`SearchBatch.root_noise`),
drawn by the caller from each game's own generator: it is mixed into the priors
of each root's first evaluation. The search itself then draws nothing (with an
evaluator that gives values and ``value_mix`` 1, the tree is a function of the
evaluations alone), so a game's search does not depend on which batch, or which
place in it, the game had. (Leaves valued in part by playouts draw from the
stream of their root's place in its batch: such searches are made per game.)
"""

from __future__ import annotations

import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

from cornex_gym.core.cornex_native import plane_channels
from cornex_gym.search import MCTS, Leaves, State

__all__ = ["LEAF_PLAYOUT_OPTIONS", "NET_VALUE_MIX", "PLAYOUT_OPTIONS", "Evaluator", "SearchBatch", "legal_priors",
           "run_searches", "search_batch", "value_options"]

Evaluator = Callable[[Leaves], tuple[Any, Any]]

# The native playout search's options where no network evaluates (those of the mcts agent).
PLAYOUT_OPTIONS: dict[str, Any] = dict(size_power=3.0, playout_power=4.0, margin_values=True, corner_weight=2.0,
                                       rave=50.0, playout_corner_weight=3.0)
# How a network's search plays the playouts that value its leaves when ``value_mix`` < 1: as the mcts agent's.
LEAF_PLAYOUT_OPTIONS: dict[str, Any] = dict(playout_power=4.0, margin_values=True, playout_corner_weight=3.0)
# The weight of the network's values against a playout's in the net agent's search (measured best on 10 x 10).
NET_VALUE_MIX = 0.25


def value_options(value_mix: float) -> dict[str, Any]:
    """The search options of a network's search whose leaf values mix ``value_mix`` of the network's
    with ``1 - value_mix`` of a playout's (none when 1: the network alone)."""
    return {} if value_mix == 1.0 else dict(value_mix=value_mix, **LEAF_PLAYOUT_OPTIONS)


@dataclass
class SearchBatch:
    """A search and the buffer its leaves' planes are written into (channels first, ``float32``).

    ``root_noise``: None, or per root the noise (one weight per legal action,
    ascending, summing to 1) mixed into its first evaluation's priors with
    weight ``noise_epsilon``.
    """

    search: MCTS
    planes: NDArray[np.float32] | None
    roots: tuple[State, ...] = ()
    root_noise: Sequence[NDArray[np.float64]] | None = None
    noise_epsilon: float = 0.25
    fed: bool = field(default=False, repr=False)


def search_batch(roots: Sequence[State], evaluator: Evaluator | None, simulations: int, seed: int,
                 num_threads: int = 1, leaves_per_root: int = 1, root_noise: Sequence[NDArray[np.float64]] | None = None,
                 noise_epsilon: float = 0.25, **options: Any) -> SearchBatch:
    """A search of ``roots``: by ``evaluator``, or native playouts with :data:`PLAYOUT_OPTIONS` when None."""
    if evaluator is None:
        options = {**PLAYOUT_OPTIONS, **options}
        leaves_per_root = 1
        if root_noise is not None:
            raise ValueError("root noise drawn by the caller needs an evaluator (native playouts draw their own)")
    if root_noise is not None and len(root_noise) != len(roots):
        raise ValueError(f"root_noise has {len(root_noise)} rows for {len(roots)} roots")
    search = MCTS(list(roots), num_simulations=simulations, seed=seed, num_threads=num_threads,
                  leaves_per_root=leaves_per_root, **options)
    buffer = None
    if evaluator is not None and roots:
        size, players = roots[0].board_size, roots[0].num_players
        buffer = np.zeros((len(roots) * leaves_per_root, plane_channels(players), size, size), np.float32)
    return SearchBatch(search, buffer, tuple(roots), root_noise, float(noise_epsilon))


def legal_priors(priors: Any, leaves: Leaves, roots: Sequence[State] = ()) -> NDArray[np.float64]:
    """An evaluator's priors for ``leaves`` in any shape :meth:`MCTS.feed` takes, as one weight per legal action
    (CSR, in ``leaves.legal_ids`` order), renormalised per leaf (uniform where they sum to 0).

    ``roots``: a state of the leaves' configuration, needed for priors given as a policy head's grid.
    """
    assert leaves.legal_ids is not None and leaves.legal_offsets is not None
    array = np.asarray(priors, dtype=np.float64)
    offsets = leaves.legal_offsets
    lengths = np.diff(offsets)
    rows = np.repeat(np.arange(len(leaves)), lengths)
    if array.ndim == 1:
        flat = array
    elif array.ndim == 2:
        flat = array[rows, leaves.legal_ids]
    elif array.ndim == 4:
        if not roots:
            raise ValueError("priors as a policy head's grid need a state of the configuration")
        index = roots[0].policy_head()[0]
        flat = array.reshape(len(array), -1)[rows, index[leaves.legal_ids]]
    else:
        raise ValueError(f"priors of {array.ndim} dimensions: expected 1, 2 or 4")
    if flat.shape != (int(offsets[-1]),) or not np.all(np.isfinite(flat)) or np.any(flat < 0):
        raise ValueError("priors must be finite, non-negative and one per legal action of each leaf")
    sums = np.zeros(len(leaves))
    np.add.at(sums, rows, flat)
    uniform = 1.0 / np.maximum(lengths, 1)
    safe = np.where(sums > 0, sums, 1.0)
    return np.where(sums[rows] > 0, flat / safe[rows], uniform[rows])


def _mix_root_noise(batch: SearchBatch, leaves: Leaves, priors: Any) -> Any:
    """The priors of a batch's first evaluation with its roots' noise mixed in (CSR)."""
    noise = batch.root_noise
    if noise is None:
        return priors
    assert leaves.legal_offsets is not None
    # A fresh search hands out each root once, and nothing else, first.
    if not np.array_equal(leaves.roots, np.arange(len(noise))):
        raise RuntimeError("a search's first leaves were not its roots: the root noise has nowhere to go")
    flat = legal_priors(priors, leaves, batch.roots)
    eps = batch.noise_epsilon
    for leaf, weights in enumerate(noise):
        lo, hi = int(leaves.legal_offsets[leaf]), int(leaves.legal_offsets[leaf + 1])
        if len(weights) != hi - lo:
            raise ValueError(f"root {leaf}: {len(weights)} noise weights for {hi - lo} legal actions")
        flat[lo:hi] = (1.0 - eps) * flat[lo:hi] + eps * np.asarray(weights, dtype=np.float64)
    return flat


def _feed(batch: SearchBatch, leaves: Leaves, priors: Any, values: Any) -> None:
    if not batch.fed:
        batch.fed = True
        priors = _mix_root_noise(batch, leaves, priors)
    batch.search.feed(priors, values)


def run_searches(batches: Sequence[SearchBatch], evaluator: Evaluator | None,
                 limits: Sequence[int | None] | None = None, deadline: float | None = None) -> None:
    """Run every simulation of ``batches``, one evaluator call per round for all their pending leaves
    (natively, with playouts, when ``evaluator`` is None).

    Leaves come with their legal actions as CSR arrays and their planes written channels first, as
    ``float32``, into each batch's buffer; the evaluator's priors are fed back in CSR form.

    ``limits`` (with an evaluator): per batch, None or the simulations (of all its roots) after which it is
    left where it is, to be run further by a later call; a round may take a batch past its limit by up to
    its roots times ``leaves_per_root`` minus one. ``deadline`` (with an evaluator; a
    :func:`time.perf_counter` reading) ends the run after the first round that finishes at or past it,
    every leaf fed.
    """
    if evaluator is None:
        if limits is not None:
            raise ValueError("limits need an evaluator (native playouts run a search whole)")
        for batch in batches:
            batch.search.run()
        return
    if limits is not None and len(limits) != len(batches):
        raise ValueError(f"{len(limits)} limits for {len(batches)} searches")
    rounds = 0
    while True:
        if deadline is not None and rounds and time.perf_counter() >= deadline:
            return
        rounds += 1
        parts = []
        for number, batch in enumerate(batches):
            limit = None if limits is None else limits[number]
            if limit is not None and int(batch.search.simulations_done.sum()) >= limit:
                continue
            leaves = batch.search.pending(masks=False, observations=batch.planes, channels_first=True)
            if len(leaves):
                parts.append((batch, leaves))
        if not parts:
            return
        if len(parts) == 1:
            batch, leaves = parts[0]
            _feed(batch, leaves, *evaluator(leaves))
            continue
        offsets = [np.zeros(1, np.int64)]
        base = 0
        for _, leaves in parts:
            assert leaves.legal_offsets is not None
            offsets.append(leaves.legal_offsets[1:] + base)
            base += int(leaves.legal_offsets[-1])
        joined = Leaves(np.concatenate([leaves.roots for _, leaves in parts]),
                        np.concatenate([_present(leaves.observations) for _, leaves in parts]), None,
                        np.concatenate([leaves.players for _, leaves in parts]),
                        np.concatenate([_present(leaves.hashes) for _, leaves in parts]),
                        np.concatenate([_present(leaves.legal_ids) for _, leaves in parts]), np.concatenate(offsets))
        priors, values = evaluator(joined)
        priors = np.asarray(priors)
        values = None if values is None else np.asarray(values)
        leaf = legal = 0
        for batch, leaves in parts:
            assert leaves.legal_offsets is not None
            count, actions = len(leaves), int(leaves.legal_offsets[-1])
            # CSR priors are split by legal actions, any other shape by leaves
            part = priors[legal:legal + actions] if priors.ndim == 1 else priors[leaf:leaf + count]
            _feed(batch, leaves, part, None if values is None else values[leaf:leaf + count])
            leaf, legal = leaf + count, legal + actions


def _present(array: NDArray[Any] | None) -> NDArray[Any]:
    assert array is not None
    return array
