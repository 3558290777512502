"""Seeded self-play: the games of a run, played the same wherever they run.

Game ``g`` of a run with seed ``s`` depends on ``s``, ``g``, the configuration
and the agents alone, so a run split into batches, shards or workers plays
exactly the games of one uninterrupted run:

- native agents only (:data:`cornex_gym.vector.AGENTS`) on a board the native
  games hold: whole games natively (:func:`cornex_gym.vector.rollout`), game
  ``g`` on a generator seeded from ``SeedSequence(s, spawn_key=(g,))``;
- any other line-up (the ``mcts`` agent, or a mix with it): the policies of
  :mod:`cornex_gym.agents` on a ``CornexGame``; before game ``g`` every seat's
  policy is seeded with its word of
  ``SeedSequence(s, spawn_key=(g,)).generate_state(num_players)``
  (:func:`policy_games`).

``SeedSequence(s, spawn_key=(g,))`` is the g-th child of
``SeedSequence(s).spawn``.  Agent options (``{"mcts": {"simulations": 50}}``)
go to the policies' constructors and are part of what decides the games.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from cornex_gym import vector
from cornex_gym.agents import Policy, make_policy
from cornex_gym.core import CornexGame
from cornex_gym.records import GameRecord, GameRecorder

__all__ = ["Columns", "make_policies", "plays_natively", "policy_games"]

AgentOptions = Mapping[str, Mapping[str, Any]]


def plays_natively(agents: Sequence[str], board_size: int) -> bool:
    """Whether a run of these agents (one per seat) is played by the native rollouts."""
    return all(name in vector.AGENTS for name in agents) and board_size <= vector.MAX_BOARD_SIZE


def make_policies(agents: Sequence[str], agent_options: AgentOptions | None = None) -> list[Policy]:
    """One new policy per seat; ``agent_options[name]`` are the keyword arguments of that agent's policies."""
    options = agent_options or {}
    return [make_policy(name, **dict(options.get(name, {}))) for name in agents]


def policy_games(game: CornexGame, policies: Sequence[Policy], agents: Sequence[str], *, seed: int,
                 first_game: int, num_games: int, metadata: Mapping[str, Any] | None = None) -> Iterator[GameRecord]:
    """Play games ``first_game`` to ``first_game + num_games - 1`` of the run ``seed`` on ``game``.

    ``game`` is reset before each game and holds it, over, when its record is
    yielded.  The policies are seeded before each game, so nothing carries
    over from one game to the next.
    """
    for number in range(first_game, first_game + num_games):
        sequence = np.random.SeedSequence(seed, spawn_key=(number,))
        for policy, seat_seed in zip(policies, sequence.generate_state(len(policies), dtype=np.uint64)):
            seeder = getattr(policy, "seed", None)
            if seeder is not None:
                seeder(int(seat_seed))
        game.reset()
        recorder = GameRecorder(game, seed={"entropy": int(seed), "spawn_key": [number]}, agents=agents,
                                metadata=dict(metadata or {}))
        recorder.play_out(policies)
        yield recorder.record()


@dataclass(frozen=True)
class Columns:
    """Games as columns, laid out as the native rollouts lay them out: ply ``k`` of
    game ``i`` (``offsets[i] <= k < offsets[i + 1]``) is ``actions[k]`` by ``players[k]``,
    and ``scores[i]`` are game ``i``'s final scores, one per seat."""

    actions: NDArray[np.int32]
    players: NDArray[np.int8]
    offsets: NDArray[np.int64]
    scores: NDArray[np.int32]        # [games, players]

    @classmethod
    def of_records(cls, games: Iterable[GameRecord], num_players: int) -> Columns:
        records = list(games)
        lengths = np.array([len(r.actions) for r in records], dtype=np.int64)
        offsets = np.zeros(len(records) + 1, dtype=np.int64)
        np.cumsum(lengths, out=offsets[1:])
        actions = np.fromiter((a for r in records for a in r.actions), dtype=np.int32, count=int(offsets[-1]))
        players = np.fromiter((p for r in records for p in r.players), dtype=np.int8, count=int(offsets[-1]))
        scores = np.array([r.scores for r in records], dtype=np.int32).reshape(len(records), num_players)
        return cls(actions, players, offsets, scores)
