"""Helpers of the Ray tests, importable in Ray workers (the tests put this folder on PYTHONPATH).

A slow, plain-Python rollout with the native rollout's interface and seeding.

Game g = first_game + i is played from numpy.random.SeedSequence(seed,
spawn_key=(g,)) by the policies of cornex_gym.agents sharing one generator.
Tests of the distributed layer run on it where the native rollout is not built.
"""

from __future__ import annotations

import contextlib
import os
from dataclasses import dataclass
from typing import Any

import numpy as np

from cornex_gym.agents import make_policy, play_game
from cornex_gym.core import CornexGame
from cornex_gym.records import GameRecord, config_of


@dataclass
class Rollout:
    actions: np.ndarray
    players: np.ndarray
    offsets: np.ndarray
    scores: np.ndarray
    config: dict[str, Any]

    def game(self, i: int) -> CornexGame:
        lo, hi = self.offsets[i], self.offsets[i + 1]
        record = GameRecord(self.config, self.actions[lo:hi].tolist(), self.players[lo:hi].tolist(),
                            self.scores[i].tolist())
        return record.replay()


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
    config = config_of(game)
    return Rollout(np.array(actions, dtype=np.int32), np.array(players, dtype=np.int8),
                   np.array(offsets, dtype=np.int64), np.array(scores, dtype=np.int32).reshape(-1, num_players),
                   config)


def native_or_stand_in() -> str:
    """The rollout the shards should call: the native one when this build has it."""
    try:
        from cornex_gym.vector import rollout as native  # noqa: F401
    except ImportError:
        return "ray_helpers:rollout"
    return "cornex_gym.vector:rollout"


KILL_DIR_VARIABLE = "CORNEX_TEST_KILL_DIR"


def rollout_dying_once(num_games, **kwargs):
    """The rollout, except that the first shard to find the trigger file kills its own worker process.

    The trigger is renamed away first (atomic), so exactly one attempt dies,
    after its games are played and before its shard is written.
    """
    import importlib
    import os
    import signal

    module, _, name = native_or_stand_in().partition(":")
    records = getattr(importlib.import_module(module), name)(num_games, **kwargs)
    trigger = os.path.join(os.environ[KILL_DIR_VARIABLE], "kill-next")
    try:
        os.rename(trigger, trigger + ".fired")
    except FileNotFoundError:
        return records
    os.kill(os.getpid(), signal.SIGKILL)
    raise AssertionError("unreachable")


def resolve(path: str):
    import importlib

    module, _, name = path.partition(":")
    return getattr(importlib.import_module(module), name)


# Ray's own native processes do not run under the sanitizer runtimes that the
# instrumented test build preloads into every process it starts.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
SANITIZED_REASON = "Ray's processes cannot run with the AddressSanitizer runtime preloaded (sanitizer build only)"


# Ray turns a loopback address into the machine's own address before it connects;
# this keeps every Ray process of the tests on loopback, as the nodes are started.
LOOPBACK_ONLY = "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"


@contextlib.contextmanager
def ray_environment(kill_dir):
    """Environment variables that the Ray processes started inside inherit: this folder on
    PYTHONPATH (so workers import these helpers), the trigger folder of rollout_dying_once,
    and loopback addresses only."""
    from ray._private import ray_constants

    here = os.path.dirname(os.path.abspath(__file__))
    saved = {name: os.environ.get(name) for name in ("PYTHONPATH", KILL_DIR_VARIABLE, LOOPBACK_ONLY)}
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [here, saved["PYTHONPATH"]]))
    os.environ[KILL_DIR_VARIABLE] = str(kill_dir)
    os.environ[LOOPBACK_ONLY] = "0"
    cluster_mode, ray_constants.ENABLE_RAY_CLUSTER = ray_constants.ENABLE_RAY_CLUSTER, False
    try:
        yield kill_dir
    finally:
        ray_constants.ENABLE_RAY_CLUSTER = cluster_mode
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def rollout_noting_node(num_games, **kwargs):
    """The rollout, leaving a file named after the Ray node that ran it in the trigger folder."""
    import ray

    node = ray.get_runtime_context().get_node_id()
    open(os.path.join(os.environ[KILL_DIR_VARIABLE], f"node-{node}"), "w").close()
    return resolve(native_or_stand_in())(num_games, **kwargs)
