"""Many games at once under one evaluator: self-play samples, batched matches, the network agent.

:func:`selfplay` plays games with every seat searching with the same evaluator
and returns training samples; :func:`match` plays agents against each other;
:class:`NetAgent` is a policy ``agent(game, player) -> action`` for the arena
and the command line. Their searches run together (:func:`run_searches`), so
one evaluator call serves the pending leaves of every game in play.

Each self-play game draws from a generator of its own, made from the run's
seed and the game's number (:func:`game_generator`): given the evaluator's
outputs, game ``g`` is the same whichever games are played beside it, so the
games of a run can be split by number between processes or machines.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from cornex_gym.core import CornexGame
from cornex_gym.learn.batches import (LEAF_PLAYOUT_OPTIONS, NET_VALUE_MIX, PLAYOUT_OPTIONS, Evaluator, SearchBatch,
                                      run_searches, search_batch, value_options)
from cornex_gym.learn.gumbel import gumbel_search
from cornex_gym.core.cornex_native import plane_channels
from cornex_gym.learn.heads import NetGame, margin_values, to_relative
from cornex_gym.search import MCTS, Leaves, State, agent_root

__all__ = ["LEAF_PLAYOUT_OPTIONS", "NET_VALUE_MIX", "PLAYOUT_OPTIONS", "ROOTS", "MatchResult", "NetAgent", "Samples",
           "SearchBatch", "SearchEntry", "SelfPlayConfig", "game_generator", "match", "run_searches", "search_batch",
           "selfplay", "value_options"]

# The ways a full self-play search explores at its root.
ROOTS = ("dirichlet", "gumbel")


@dataclass(frozen=True)
class SelfPlayConfig(NetGame):
    """How self-play searches and explores.

    Each move gets a full search (``simulations``, recorded as a training
    sample) with probability ``full_search_prob``, else a fast one
    (``fast_simulations``, no root noise, not recorded): playout-cap
    randomisation. ``root`` says how a full search explores:

    - ``"dirichlet"``: PUCT with Dirichlet noise (``dirichlet_alpha``, 0 for
      none; weight ``dirichlet_epsilon``) mixed into the root's priors; the
      target is the visit distribution;
    - ``"gumbel"``: a Gumbel root (:mod:`cornex_gym.learn.gumbel`) over
      ``gumbel_actions`` sampled candidates, its move the sequential halving's
      choice and its target the improved policy (its candidates' searches take
      one leaf at a time: the candidates give the evaluator's batches their
      width). It needs an evaluator: the searches of native playouts
      (``selfplay(None, ...)``) use Dirichlet noise.

    The moves of PUCT searches in the first ``temperature_plies`` rounds of a
    game (``temperature_plies * num_players`` plies) are drawn in proportion to
    visit counts, the rest take the most visited action (the lowest id on ties).
    ``value_mix`` is the weight of the network's leaf values against a
    playout's (1: the network's alone).
    """

    simulations: int = 200
    fast_simulations: int = 40
    full_search_prob: float = 0.25
    temperature_plies: int = 8
    c_puct: float = 1.25
    dirichlet_alpha: float = 0.3
    dirichlet_epsilon: float = 0.25
    leaves_per_root: int = 4
    value_mix: float = 1.0
    root: str = "dirichlet"
    gumbel_actions: int = 16
    gumbel_c_visit: float = 50.0
    gumbel_c_scale: float = 0.1

    def __post_init__(self) -> None:
        if self.root not in ROOTS:
            raise ValueError(f"root must be one of {', '.join(ROOTS)}, got {self.root!r}")
        for name in ("simulations", "fast_simulations", "gumbel_actions", "leaves_per_root"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise ValueError(f"{name} must be a positive integer, got {value!r}")
        if not 0.0 <= self.full_search_prob <= 1.0:
            raise ValueError(f"full_search_prob must be within [0, 1], got {self.full_search_prob!r}")
        if not self.dirichlet_alpha >= 0.0:
            raise ValueError(f"dirichlet_alpha must be 0 (no noise) or more, got {self.dirichlet_alpha!r}")
        if not 0.0 <= self.value_mix <= 1.0:
            raise ValueError(f"value_mix must be between 0 and 1, got {self.value_mix!r}")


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
        c = plane_channels(num_players)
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


def game_generator(seed: int, game: int) -> np.random.Generator:
    """The generator of game number ``game`` of the self-play run of ``seed``."""
    return np.random.default_rng(np.random.SeedSequence(seed, spawn_key=(game,)))


Target = tuple[NDArray[np.int32], NDArray[np.float32]]


def selfplay(evaluator: Evaluator | None, config: SelfPlayConfig, games: int, seed: int,
             num_threads: int = 1, first_game: int = 0) -> Samples:
    """Play games ``first_game`` to ``first_game + games - 1`` of the run of ``seed`` at once, every seat
    searching with ``evaluator`` (native playouts when None); the samples of their full searches, game by game.

    Game ``g`` draws only from :func:`game_generator` ``(seed, g)``: the same
    evaluator outputs and seed give the same game, whether it is played
    alone, beside others or in another process, so the samples of games
    ``0..n-1`` are those of ``0..k-1`` followed by those of ``k..n-1``. (A
    network on ONNX Runtime gives each position the same outputs in any batch
    here; a forward pass whose rows depend on their batch would break that.)
    ``num_threads`` threads share the searches' tree work; results do not
    depend on it.
    """
    rngs = [game_generator(seed, first_game + g) for g in range(games)]
    states = [config.new_state() for _ in range(games)]
    records: list[list[tuple[NDArray[np.int8], int, NDArray[np.int32], NDArray[np.float32]]]] = [[] for _ in states]
    while True:
        active = [i for i, s in enumerate(states) if not s.game_over]
        if not active:
            break
        full = {i: bool(rngs[i].random() < config.full_search_prob) for i in active}
        if evaluator is None:
            moves = _playout_moves(states, active, full, rngs, config, num_threads)
        else:
            moves = _network_moves(states, active, full, rngs, evaluator, config, num_threads)
        for i in active:
            action, target = moves[i]
            state = states[i]
            if target is not None:
                records[i].append((state.observation(), state.current_player, *target))
            state.play(action)
    return _samples(states, records, config)


def _early(state: State, config: SelfPlayConfig) -> bool:
    return len(state.history) < config.temperature_plies * config.num_players


def _visit_target(visits: NDArray[np.int32]) -> Target:
    ids = np.flatnonzero(visits).astype(np.int32)
    probs = visits[ids].astype(np.float32)
    probs /= max(float(probs.sum()), 1.0)
    return ids, probs


def _draw(visits: NDArray[np.int32], rng: np.random.Generator) -> int:
    """An action drawn with probability proportional to its visits (the most visited when there are none)."""
    total = int(visits.sum())
    if total <= 0:
        return int(np.argmax(visits))
    cumulative = np.cumsum(visits, dtype=np.int64)
    return int(np.searchsorted(cumulative, rng.random() * total, side="right"))


def _playout_moves(states: Sequence[State], active: Sequence[int], full: dict[int, bool],
                   rngs: Sequence[np.random.Generator], config: SelfPlayConfig,
                   num_threads: int) -> dict[int, tuple[int, Target | None]]:
    """Moves by native playout searches: one search per game, seeded from the game's generator (a batch's
    roots would draw from streams of their places in it), run on ``num_threads`` threads."""
    alpha = config.dirichlet_alpha or None
    searches = {i: search_batch([states[i]], None, config.simulations if full[i] else config.fast_simulations,
                                _seed_of(rngs[i]), c_puct=config.c_puct, dirichlet_alpha=alpha if full[i] else None,
                                dirichlet_epsilon=config.dirichlet_epsilon).search
                for i in active}
    if num_threads > 1 and len(searches) > 1:
        # each search releases the interpreter lock for its tree work
        with ThreadPoolExecutor(max_workers=num_threads) as pool:
            list(pool.map(MCTS.run, searches.values()))
    else:
        for search in searches.values():
            search.run()
    moves: dict[int, tuple[int, Target | None]] = {}
    for i, search in searches.items():
        action = int(search.select(1.0 if _early(states[i], config) else 0.0)[0])
        moves[i] = action, (_visit_target(search.visit_counts()[0]) if full[i] else None)
    return moves


def _network_moves(states: Sequence[State], active: Sequence[int], full: dict[int, bool],
                   rngs: Sequence[np.random.Generator], evaluator: Evaluator, config: SelfPlayConfig,
                   num_threads: int) -> dict[int, tuple[int, Target | None]]:
    """Moves by the evaluator's searches: the games' roots in one batch per kind of search (one per game when
    playouts value leaves too), all run together; each game's seeds, noise and draws come from its own
    generator."""
    gumbel = config.root == "gumbel"
    options = value_options(config.value_mix)
    kinds: list[tuple[bool, list[int]]] = [(False, [i for i in active if not full[i]])]
    if not gumbel:
        kinds.append((True, [i for i in active if full[i]]))
    batches: list[tuple[bool, list[int], SearchBatch]] = []
    for is_full, members in kinds:
        if not members:
            continue
        seeds = {i: _seed_of(rngs[i]) for i in members}
        noise = {}
        if is_full and config.dirichlet_alpha > 0:
            noise = {i: rngs[i].dirichlet(np.full(len(states[i].legal_actions()), config.dirichlet_alpha))
                     for i in members}
        # playouts draw from the stream of a root's place in its batch: then each game has a search of its own
        groups = [members] if not options else [[i] for i in members]
        for group in groups:
            batch = search_batch([states[i] for i in group], evaluator,
                                 config.simulations if is_full else config.fast_simulations,
                                 seeds[group[0]] if options else 0, num_threads, config.leaves_per_root,
                                 root_noise=[noise[i] for i in group] if noise else None,
                                 noise_epsilon=config.dirichlet_epsilon, c_puct=config.c_puct, **options)
            batches.append((is_full, group, batch))
    moves: dict[int, tuple[int, Target | None]] = {}
    if gumbel:
        members = [i for i in active if full[i]]
        choices = gumbel_search([states[i] for i in members], [rngs[i] for i in members], evaluator,
                                config.simulations, config.gumbel_actions, config.gumbel_c_visit,
                                config.gumbel_c_scale, config.c_puct, others=[batch for _, _, batch in batches],
                                options=options)
        for i, choice in zip(members, choices):
            moves[i] = choice.action, (choice.ids, choice.probs)
    else:
        run_searches([batch for _, _, batch in batches], evaluator)
    for is_full, members, batch in batches:
        visits = batch.search.visit_counts()
        for row, i in enumerate(members):
            action = _draw(visits[row], rngs[i]) if _early(states[i], config) else int(np.argmax(visits[row]))
            moves[i] = action, (_visit_target(visits[row]) if is_full else None)
    return moves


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
