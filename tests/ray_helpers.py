"""Helpers of the Ray tests, importable in Ray workers (the tests put this folder on PYTHONPATH)."""

from __future__ import annotations

import contextlib
import os

# The rollout every shard calls.
ROLLOUT = "cornex_gym.vector:rollout"


KILL_DIR_VARIABLE = "CORNEX_TEST_KILL_DIR"


def rollout_dying_once(num_games, **kwargs):
    """The rollout, except that the call whose games start at the game the trigger file names kills its
    own worker process.

    The trigger is renamed away first (atomic), so exactly one attempt dies,
    after its games are played and before its shard is written.
    """
    import signal

    records = resolve(ROLLOUT)(num_games, **kwargs)
    trigger = os.path.join(os.environ[KILL_DIR_VARIABLE], "kill-next")
    try:
        with open(trigger) as handle:
            target = int(handle.read())
        if target != kwargs.get("first_game", 0):
            return records
        os.rename(trigger, trigger + ".fired")
    except FileNotFoundError:
        return records
    os.kill(os.getpid(), signal.SIGKILL)
    raise AssertionError("unreachable")


def resolve(path: str):
    import importlib

    module, _, name = path.partition(":")
    return getattr(importlib.import_module(module), name)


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


def rollout_noting_node(num_games, nodes=2, patience=60.0, **kwargs):
    """The rollout, leaving a file named after the Ray node that ran it in the trigger folder.

    It then waits (at most ``patience`` seconds) until ``nodes`` nodes have left
    theirs: a node holds on to its CPU meanwhile, so Ray must place the next
    task on another node. Without the wait, a busy machine can start the second
    node's worker only after the first node's warm worker has played every shard.
    """
    import time

    import ray

    folder = os.environ[KILL_DIR_VARIABLE]
    node = ray.get_runtime_context().get_node_id()
    open(os.path.join(folder, f"node-{node}"), "w").close()
    deadline = time.monotonic() + patience
    while sum(name.startswith("node-") for name in os.listdir(folder)) < nodes and time.monotonic() < deadline:
        time.sleep(0.01)
    return resolve(ROLLOUT)(num_games, **kwargs)


def rollout_noting_priority(num_games, **kwargs):
    """The rollout, leaving a file named after the niceness of the worker process that ran it."""
    niceness = os.getpriority(os.PRIO_PROCESS, 0)
    open(os.path.join(os.environ[KILL_DIR_VARIABLE], f"nice-{niceness}"), "w").close()
    return resolve(ROLLOUT)(num_games, **kwargs)


def dying_worker():
    """A self-play worker whose first call, of all the actors of a test, kills its own process after its games are
    played (the trigger file ``kill-next`` in the trigger folder is renamed away first, so exactly one dies)."""
    from cornex_gym.learn.remote import SelfPlayWorker

    class DyingWorker(SelfPlayWorker):
        def play(self, *args, **kwargs):
            import signal

            samples = super().play(*args, **kwargs)
            trigger = os.path.join(os.environ[KILL_DIR_VARIABLE], "kill-next")
            try:
                os.rename(trigger, trigger + ".fired")
            except FileNotFoundError:
                return samples
            os.kill(os.getpid(), signal.SIGKILL)
            raise AssertionError("unreachable")

    return DyingWorker
