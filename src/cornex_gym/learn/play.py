"""Many games at once under one evaluator: self-play samples, batched matches, the network agent.

:func:`run_searches` runs several :class:`~cornex_gym.search.MCTS` batches
together, so one evaluator call serves the pending leaves of all of them: with
``G`` games in play a network sees batches of about ``G`` leaves instead of one.
:func:`selfplay` plays games with every seat searching with the same evaluator
and returns training samples; :class:`NetAgent` is a policy
``agent(game, player) -> action`` for the arena and the command line.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from cornex_gym.core import CornexGame
from cornex_gym.learn.heads import margin_values, to_relative
from cornex_gym.search import MCTS, Leaves, State, agent_root

__all__ = ["LEAF_PLAYOUT_OPTIONS", "NET_VALUE_MIX", "PLAYOUT_OPTIONS", "MatchResult", "NetAgent", "Samples", "SearchBatch", "SearchEntry", "SelfPlayConfig",
           "match", "run_searches", "search_batch", "selfplay", "value_options"]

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
    """A search and the buffer its leaves' planes are written into (channels first, ``float32``)."""

    search: MCTS
    planes: NDArray[np.float32] | None


def search_batch(roots: Sequence[State], evaluator: Evaluator | None, simulations: int, seed: int,
                 num_threads: int = 1, leaves_per_root: int = 1, **options: Any) -> SearchBatch:
    """A search of ``roots``: by ``evaluator``, or native playouts with :data:`PLAYOUT_OPTIONS` when None."""
    if evaluator is None:
        options = {**PLAYOUT_OPTIONS, **options}
        leaves_per_root = 1
    search = MCTS(list(roots), num_simulations=simulations, seed=seed, num_threads=num_threads,
                  leaves_per_root=leaves_per_root, **options)
    buffer = None
    if evaluator is not None and roots:
        size, players = roots[0].board_size, roots[0].num_players
        buffer = np.zeros((len(roots) * leaves_per_root, 2 * players + 2, size, size), np.float32)
    return SearchBatch(search, buffer)


def run_searches(batches: Sequence[SearchBatch], evaluator: Evaluator | None,
                 deadline: float | None = None) -> None:
    """Run every simulation of ``batches``, one evaluator call per round for all their pending leaves
    (natively, with playouts, when ``evaluator`` is None).

    Leaves come with their legal actions as CSR arrays and their planes written channels first, as
    ``float32``, into each batch's buffer; the evaluator's priors are fed back in CSR form.
    ``deadline`` (a :func:`time.perf_counter` reading) ends an evaluator-driven run after the first
    round that finishes at or past it, every leaf fed; native playout runs ignore it.
    """
    if evaluator is None:
        for batch in batches:
            batch.search.run()
        return
    while True:
        if not _feed_round(batches, evaluator):
            return
        if deadline is not None and time.perf_counter() >= deadline:
            return


def _feed_round(batches: Sequence[SearchBatch], evaluator: Evaluator) -> bool:
    """One round of :func:`run_searches`: every batch's pending leaves in one evaluator call, fed back;
    False when no batch has any left."""
    parts = []
    for batch in batches:
        leaves = batch.search.pending(masks=False, observations=batch.planes, channels_first=True)
        if len(leaves):
            parts.append((batch.search, leaves))
    if not parts:
        return False
    if len(parts) == 1:
        search, leaves = parts[0]
        search.feed(*evaluator(leaves))
        return True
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
    priors, values = np.asarray(priors), np.asarray(values)
    leaf = legal = 0
    for search, leaves in parts:
        assert leaves.legal_offsets is not None
        count, actions = len(leaves), int(leaves.legal_offsets[-1])
        search.feed(priors[legal:legal + actions], values[leaf:leaf + count])
        leaf, legal = leaf + count, legal + actions
    return True


def _present(array: NDArray[Any] | None) -> NDArray[Any]:
    assert array is not None
    return array


@dataclass(frozen=True)
class SelfPlayConfig:
    """How self-play searches and explores.

    Each move gets a full search (``simulations``, Dirichlet noise at the root,
    recorded as a training sample) with probability ``full_search_prob``, else
    a fast one (``fast_simulations``, no noise, not recorded): playout-cap
    randomisation. The moves of the first ``temperature_plies`` rounds of a
    game (``temperature_plies * num_players`` plies) are drawn in proportion to
    visit counts, the rest take the most visited action. ``value_mix`` is the
    weight of the network's leaf values against a playout's (1: the network's alone).
    """

    board_size: int = 10
    num_players: int = 4
    corner_rule: bool = True
    simulations: int = 200
    fast_simulations: int = 40
    full_search_prob: float = 0.25
    temperature_plies: int = 8
    c_puct: float = 1.25
    dirichlet_alpha: float = 0.3
    dirichlet_epsilon: float = 0.25
    leaves_per_root: int = 4
    value_mix: float = 1.0


@dataclass
class Samples:
    """Training samples: input observations ``[S, N, N, C]`` (int8, from the mover's view), the
    visit distribution of the search as sparse rows (``policy_ids``/``policy_probs`` between
    ``offsets[s]`` and ``offsets[s + 1]``), and the final margin values ``[S, P]`` listed from the mover."""

    observations: NDArray[np.int8]
    offsets: NDArray[np.int64]
    policy_ids: NDArray[np.int32]
    policy_probs: NDArray[np.float32]
    values: NDArray[np.float32]
    games: int = 0
    plies: int = 0
    scores: list[list[int]] = field(default_factory=list)

    def __len__(self) -> int:
        return len(self.observations)

    @classmethod
    def empty(cls, board_size: int, num_players: int) -> Samples:
        c = 2 * num_players + 2
        return cls(np.zeros((0, board_size, board_size, c), np.int8), np.zeros(1, np.int64),
                   np.zeros(0, np.int32), np.zeros(0, np.float32), np.zeros((0, num_players), np.float32))

    @classmethod
    def concatenate(cls, parts: Sequence[Samples]) -> Samples:
        offsets = [np.zeros(1, np.int64)]
        base = 0
        for part in parts:
            offsets.append(part.offsets[1:] + base)
            base += int(part.offsets[-1])
        return cls(np.concatenate([p.observations for p in parts]), np.concatenate(offsets),
                   np.concatenate([p.policy_ids for p in parts]), np.concatenate([p.policy_probs for p in parts]),
                   np.concatenate([p.values for p in parts]), sum(p.games for p in parts),
                   sum(p.plies for p in parts), [s for p in parts for s in p.scores])

    def last(self, count: int) -> Samples:
        """The last ``count`` samples (all when fewer)."""
        first = max(0, len(self) - count)
        lo = int(self.offsets[first])
        return Samples(self.observations[first:], self.offsets[first:] - lo, self.policy_ids[lo:],
                       self.policy_probs[lo:], self.values[first:], self.games, self.plies, self.scores)

    def save(self, path: str | Path) -> None:
        path = Path(path)
        tmp = path.with_name(path.name + ".tmp.npz")
        np.savez(tmp, observations=self.observations, offsets=self.offsets, policy_ids=self.policy_ids,
                 policy_probs=self.policy_probs, values=self.values)
        tmp.replace(path)

    @classmethod
    def load(cls, path: str | Path) -> Samples:
        with np.load(path) as data:
            return cls(data["observations"], data["offsets"], data["policy_ids"], data["policy_probs"],
                       data["values"])


def _seed_of(rng: np.random.Generator) -> int:
    return int(rng.integers(0, 2**63))


def selfplay(evaluator: Evaluator | None, config: SelfPlayConfig, games: int, seed: int,
             num_threads: int = 1) -> Samples:
    """Play ``games`` games at once, every seat searching with ``evaluator`` (native playouts when None);
    the samples of their full searches.

    The same evaluator outputs and seed give the same games (each search
    draws from seeds taken from one generator in a fixed order).
    """
    rng = np.random.default_rng(seed)
    states = [State(config.board_size, config.num_players, config.corner_rule) for _ in range(games)]
    records: list[list[tuple[NDArray[np.int8], int, NDArray[np.int32], NDArray[np.float32]]]] = [[] for _ in states]
    while True:
        active = [i for i, s in enumerate(states) if not s.game_over]
        if not active:
            break
        full = rng.random(len(active)) < config.full_search_prob
        groups = [(True, [i for i, f in zip(active, full) if f]), (False, [i for i, f in zip(active, full) if not f])]
        searches: list[tuple[bool, list[int], SearchBatch]] = []
        for is_full, members in groups:
            if not members:
                continue
            batch = search_batch([states[i] for i in members], evaluator,
                                 config.simulations if is_full else config.fast_simulations, _seed_of(rng),
                                 num_threads, config.leaves_per_root, c_puct=config.c_puct,
                                 dirichlet_alpha=config.dirichlet_alpha if is_full else None,
                                 dirichlet_epsilon=config.dirichlet_epsilon,
                                 **(value_options(config.value_mix) if evaluator is not None else {}))
            searches.append((is_full, members, batch))
        run_searches([batch for _, _, batch in searches], evaluator)
        for is_full, members, batch in searches:
            search = batch.search
            visits = search.visit_counts()
            greedy, drawn = search.select(0.0), search.select(1.0)
            for row, i in enumerate(members):
                state = states[i]
                if is_full:
                    ids = np.flatnonzero(visits[row]).astype(np.int32)
                    probs = visits[row, ids].astype(np.float32)
                    probs /= max(float(probs.sum()), 1.0)
                    records[i].append((state.observation(), state.current_player, ids, probs))
                early = len(state.history) < config.temperature_plies * config.num_players
                state.play(int(drawn[row] if early else greedy[row]))
    return _samples(states, records, config)


def _samples(states: Sequence[State], records: Sequence[Sequence[tuple[Any, int, Any, Any]]],
             config: SelfPlayConfig) -> Samples:
    parts = [Samples.empty(config.board_size, config.num_players)]
    observations, offsets, ids, probs, values = [], [0], [], [], []
    for state, rows in zip(states, records):
        final = margin_values(state.scores[None, :])[0]
        for observation, player, row_ids, row_probs in rows:
            observations.append(observation)
            ids.append(row_ids)
            probs.append(row_probs)
            offsets.append(offsets[-1] + len(row_ids))
            values.append(to_relative(final[None, :], np.array([player]))[0])
    if observations:
        parts.append(Samples(np.stack(observations), np.asarray(offsets, np.int64), np.concatenate(ids),
                             np.concatenate(probs), np.stack(values)))
    out = Samples.concatenate(parts)
    out.games, out.plies = len(states), sum(len(s.history) for s in states)
    out.scores = [s.scores.tolist() for s in states]
    return out


class NetAgent:
    """A policy ``agent(game, player) -> action`` that searches with a network.

    ``net`` is an evaluator (e.g. :class:`~cornex_gym.learn.evaluator.OnnxEvaluator`)
    or the path of an exported network (run on ``num_threads`` threads, ONNX
    Runtime's choice when None). ``simulations=0`` plays the policy
    head alone (its most probable legal action); otherwise each move is
    searched afresh with PUCT and the most visited action is played. The
    network's priors guide the search; each leaf is valued by ``value_mix``
    of the network's values and ``1 - value_mix`` of a native playout's
    (default :data:`NET_VALUE_MIX`; 1 for the network alone).
    """

    name = "net"

    def __init__(self, net: Evaluator | str | Path, seed: int | None = None, simulations: int = 200,
                 c_puct: float = 1.25, leaves_per_root: int = 4, value_mix: float = NET_VALUE_MIX,
                 num_threads: int | None = None) -> None:
        if isinstance(net, (str, Path)):
            from cornex_gym.learn.evaluator import OnnxEvaluator

            net = OnnxEvaluator(net, num_threads=num_threads)
        self.evaluator = net
        self.simulations, self.c_puct = int(simulations), float(c_puct)
        self.leaves_per_root = int(leaves_per_root)
        if not 0.0 <= value_mix <= 1.0:
            raise ValueError(f"value_mix must be between 0 and 1, got {value_mix!r}")
        self.value_mix = float(value_mix)
        self.seed(seed)

    def seed(self, seed: int | None = None) -> None:
        self._seed = np.random.SeedSequence(seed)

    def check_game(self, game: CornexGame) -> None:
        """``ValueError`` unless the network was trained for ``game``'s configuration."""
        check = getattr(self.evaluator, "check", None)
        if check is not None:
            check(int(game.board_size), int(game.num_players), bool(game.corner_rule))

    def __call__(self, game: CornexGame, player_idx: int) -> int:
        self.check_game(game)
        state, forced = agent_root(game, player_idx, "net")
        if forced is not None:
            return forced
        if self.simulations == 0:
            leaves = Leaves(np.zeros(1, np.int64), state.observation()[None], state.mask()[None],
                            np.array([player_idx], np.int32))
            priors, _ = self.evaluator(leaves)
            return int(np.argmax(np.asarray(priors)[0]))
        seed = int(self._seed.spawn(1)[0].generate_state(1, dtype=np.uint64)[0])
        batch = search_batch([state], self.evaluator, self.simulations, seed, leaves_per_root=self.leaves_per_root,
                             c_puct=self.c_puct, **value_options(self.value_mix))
        run_searches([batch], self.evaluator)
        return int(batch.search.select(0.0)[0])

    def __repr__(self) -> str:
        return f"{type(self).__name__}(simulations={self.simulations})"


@dataclass(frozen=True)
class SearchEntry:
    """A lineup entry of :func:`match` that searches: with ``evaluator`` (its leaf values mixed with a
    playout's as ``value_mix`` says, see :class:`NetAgent`), or native playouts when None."""

    evaluator: Evaluator | None = None
    simulations: int = 200
    leaves_per_root: int = 4
    value_mix: float = 1.0


Entry = SearchEntry | Callable[[CornexGame, int], int]


@dataclass
class MatchResult:
    """Outcomes of :func:`match` per lineup entry: ``wins`` outright, ``shared`` tops shared with
    others, ``points`` (1 an outright win, 1/k a top shared by k), over ``games`` games."""

    games: int
    wins: list[int]
    shared: list[int]
    points: list[float]
    scores: list[list[int]]
    seats: list[list[int]]


def match(entries: Sequence[Entry], games: int, board_size: int = 10, num_players: int = 4,
          corner_rule: bool = True, seed: int = 0, num_threads: int = 1) -> MatchResult:
    """Play ``games`` games at once between ``entries``, one per seat, the last repeated to fill the
    seats, the lineup rotated by one seat per game (entry 0 sits in seat ``g % num_players`` in game
    ``g``). An entry is a :class:`SearchEntry` or a policy ``policy(game, player) -> action``. At every
    turn the games' movers are grouped by entry and each searching group is searched in one batch, so
    one evaluator call serves all the games that entry moves in."""
    if not entries or len(entries) > num_players:
        raise ValueError(f"expected 1 to {num_players} entries, got {len(entries)}")
    lineup = list(entries) + [entries[-1]] * (num_players - len(entries))
    rng = np.random.default_rng(seed)
    for entry in lineup:
        seeder = getattr(entry, "seed", None)
        if callable(seeder):
            seeder(_seed_of(rng))
    states = [State(board_size, num_players, corner_rule) for _ in range(games)]
    seats = [[(seat - g) % num_players for seat in range(num_players)] for g in range(games)]
    while True:
        active = [i for i, s in enumerate(states) if not s.game_over]
        if not active:
            break
        for index, entry in enumerate(lineup):
            members = [i for i in active if seats[i][states[i].current_player] == index]
            if not members:
                continue
            if isinstance(entry, SearchEntry):
                batch = search_batch([states[i] for i in members], entry.evaluator, entry.simulations,
                                     _seed_of(rng), num_threads, entry.leaves_per_root,
                                     **(value_options(entry.value_mix) if entry.evaluator is not None else {}))
                run_searches([batch], entry.evaluator)
                actions = [int(a) for a in batch.search.select(0.0)]
            else:
                actions = [int(entry(states[i].to_game(), states[i].current_player)) for i in members]
            for i, action in zip(members, actions):
                states[i].play(action)
    distinct = len(entries)
    wins, shared, points = [0] * distinct, [0] * distinct, [0.0] * distinct
    for state, seat_entries in zip(states, seats):
        scores = state.scores
        tops = np.flatnonzero(scores == scores.max())
        for seat in tops:
            owner = min(seat_entries[seat], distinct - 1)
            points[owner] += 1.0 / len(tops)
            if len(tops) == 1:
                wins[owner] += 1
            else:
                shared[owner] += 1
    return MatchResult(games, wins, shared, points, [s.scores.tolist() for s in states], seats)
