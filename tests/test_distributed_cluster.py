"""Self-play on a simulated two-node Ray cluster on loopback: the run joins the cluster by
RAY_ADDRESS or by address, uses both nodes, and writes the same dataset as the in-process
rollout."""

from __future__ import annotations

import json
import os

import numpy as np
import pytest

ray = pytest.importorskip("ray")
pytest.importorskip("pyarrow")

import ray_helpers  # noqa: E402

# One process runs every test of this module, on the module's one Ray.
pytestmark = pytest.mark.xdist_group("ray_cluster")
from cornex_gym import distributed  # noqa: E402
from cornex_gym.dataset import read_dataset  # noqa: E402

RUN = dict(board_size=8, num_players=2, agents=("greedy",), seed=3, games_per_shard=4)
NUM_GAMES = 18


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    from ray.cluster_utils import Cluster

    with ray_helpers.ray_environment(tmp_path_factory.mktemp("scratch")) as scratch:
        nodes = Cluster(
            initialize_head=True,
            head_node_args={"num_cpus": 1, "node_ip_address": "127.0.0.1", "include_dashboard": False},
        )
        try:
            nodes.add_node(num_cpus=1, node_ip_address="127.0.0.1")
            nodes.wait_for_nodes()
            yield nodes, scratch
        finally:
            if ray.is_initialized():
                ray.shutdown()
            nodes.shutdown()


@pytest.fixture
def reference(monkeypatch):
    path = ray_helpers.ROLLOUT
    monkeypatch.setattr(distributed, "ROLLOUT_FUNCTION", path)
    options = {k: v for k, v in RUN.items() if k != "games_per_shard"}
    return ray_helpers.resolve(path)(NUM_GAMES, **options)


def assert_dataset_is(directory, records) -> None:
    games = list(read_dataset(directory))
    assert [g.game_id for g in games] == list(range(NUM_GAMES))
    offsets = np.asarray(records.offsets)
    for g in games:
        lo, hi = offsets[g.game_id], offsets[g.game_id + 1]
        assert g.actions.tolist() == list(records.actions[lo:hi])
        assert g.movers.tolist() == list(records.players[lo:hi])
        assert g.scores.tolist() == list(records.scores[g.game_id])


def test_runs_on_both_nodes_of_an_existing_cluster_by_address_or_ray_address(cluster, reference, monkeypatch,
                                                                           tmp_path):
    cluster, scratch = cluster
    assert not ray.is_initialized()
    # RAY_ADDRESS: the call connects, and disconnects when it is done.
    monkeypatch.setenv("RAY_ADDRESS", cluster.address)
    first = distributed.selfplay(NUM_GAMES, tmp_path / "by_env", **RUN)
    assert first.shards_played == 5 and not ray.is_initialized()
    assert_dataset_is(tmp_path / "by_env", reference)
    monkeypatch.delenv("RAY_ADDRESS")

    # An explicit address, from a driver that is connected already: both nodes take shards.
    ray.init(address=cluster.address)
    assert len([n for n in ray.nodes() if n["Alive"]]) == 2
    monkeypatch.setattr(distributed, "ROLLOUT_FUNCTION", "ray_helpers:rollout_noting_node")
    distributed.selfplay(NUM_GAMES, tmp_path / "by_address", address=cluster.address, workers=2, **RUN)
    assert len(list(scratch.glob("node-*"))) == 2
    assert ray.is_initialized()  # a Ray the caller started stays up
    assert_dataset_is(tmp_path / "by_address", reference)
    digests = [
        [s["sha256"] for s in json.loads((tmp_path / name / "_manifest.json").read_text())["shards"]]
        for name in ("by_env", "by_address")
    ]
    assert digests[0] == digests[1]


def test_without_an_address_a_local_ray_is_started_and_stopped(cluster, reference, monkeypatch, tmp_path):
    _, scratch = cluster
    monkeypatch.delenv("RAY_ADDRESS", raising=False)
    if ray.is_initialized():
        ray.shutdown()
    monkeypatch.setattr(distributed, "ROLLOUT_FUNCTION", "ray_helpers:rollout_noting_priority")
    # One worker of two threads: the local Ray needs two CPUs for it.
    result = distributed.selfplay(NUM_GAMES, tmp_path / "local", workers=1, threads_per_worker=2, **RUN)
    assert result.shards_played == 5
    assert not ray.is_initialized()
    assert_dataset_is(tmp_path / "local", reference)
    # Its games play at this process's priority, not at the lower one Ray gives its workers by default.
    assert [p.name for p in scratch.glob("nice-*")] == [f"nice-{os.getpriority(os.PRIO_PROCESS, 0)}"]
