"""A slow, plain-Python rollout with the native rollout's interface and seeding.

Game g = first_game + i is played from numpy.random.SeedSequence(seed,
spawn_key=(g,)) by the policies of cornex_gym.agents sharing one generator.
Tests of the distributed layer run on it where the native rollout is not built.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from cornex_gym.agents import make_policy, play_game
from cornex_gym.core import CornexGame
from cornex_gym.dataset import replay


@dataclass
class Rollout:
    actions: np.ndarray
    players: np.ndarray
    offsets: np.ndarray
    scores: np.ndarray
    config: dict[str, Any]

    def game(self, i: int) -> CornexGame:
        lo, hi = self.offsets[i], self.offsets[i + 1]
        return replay(self.config, self.actions[lo:hi], self.players[lo:hi], self.scores[i])


class _Recorder:
    def __init__(self, policy, actions, players):
        self.policy, self.actions, self.players = policy, actions, players

    def __call__(self, game, seat):
        action = self.policy(game, seat)
        self.actions.append(action)
        self.players.append(seat)
        return action


def rollout(num_games, *, board_size=20, num_players=4, corner_rule=True, pieces=None, agents=("random",),
            seed=0, first_game=0, num_threads=1):
    names = list(agents) * num_players if len(agents) == 1 else list(agents)
    game = CornexGame(board_size=board_size, num_players=num_players, corner_rule=corner_rule, pieces=pieces)
    actions, players, offsets, scores = [], [], [0], []
    for g in range(first_game, first_game + num_games):
        rng = np.random.default_rng(np.random.SeedSequence(seed, spawn_key=(g,)))
        policies = []
        for name in names:
            policy = make_policy(name)
            policy.rng = rng
            policies.append(_Recorder(policy, actions, players))
        game.reset()
        play_game(game, policies)
        offsets.append(len(actions))
        scores.append([p.score for p in game.players])
    from cornex_gym.dataset import pieces_to_plain

    config = {"board_size": board_size, "num_players": num_players, "corner_rule": corner_rule,
              "pieces": pieces_to_plain(pieces)}
    return Rollout(np.array(actions, dtype=np.int32), np.array(players, dtype=np.int8),
                   np.array(offsets, dtype=np.int64), np.array(scores, dtype=np.int32).reshape(-1, num_players),
                   config)
