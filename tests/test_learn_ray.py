"""Self-play on Ray actors with an exported network on ONNX Runtime (no PyTorch): the actors play the games that
self-play in process plays, whichever share of them each actor has."""

from __future__ import annotations

import io

import numpy as np
import pytest

ray = pytest.importorskip("ray")
pytest.importorskip("onnxruntime")

import ray_helpers  # noqa: E402

# One process runs every test of this module, on the module's one Ray.
pytestmark = pytest.mark.xdist_group("ray_learn")
from cornex_gym.cli import main  # noqa: E402
from cornex_gym.learn.play import SelfPlayConfig, selfplay  # noqa: E402
from cornex_gym.learn.remote import RaySelfPlay  # noqa: E402
from cornex_gym.networks import default_network  # noqa: E402

ARRAYS = ("observations", "offsets", "policy_ids", "policy_probs", "values")
# The shipped network's configuration; small searches, every kind of move.
CONFIG = dict(simulations=8, fast_simulations=2, full_search_prob=0.5, leaves_per_root=2, temperature_plies=2)
GAMES, SEED = 5, 17


@pytest.fixture(scope="module")
def local_ray(tmp_path_factory):
    with ray_helpers.ray_environment(tmp_path_factory.mktemp("scratch")) as scratch:
        ray.init(address="local", num_cpus=2, include_dashboard=False, logging_level="warning",
                 _node_ip_address="127.0.0.1")
        try:
            yield scratch
        finally:
            ray.shutdown()


@pytest.fixture(scope="module")
def network():
    return default_network().read_bytes()


def assert_same_samples(a, b):
    for name in ARRAYS:
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name), err_msg=name)
    assert (a.games, a.plies, a.scores) == (b.games, b.plies, b.scores)


@pytest.mark.parametrize("actors, root, with_network", [
    (1, "dirichlet", True),
    (2, "dirichlet", True),
    (2, "gumbel", True),
    (2, "dirichlet", False),   # native playouts, as bootstrap rounds play
])
def test_actors_play_the_games_played_in_process(local_ray, network, actors, root, with_network):
    from cornex_gym.learn.evaluator import OnnxEvaluator

    config = SelfPlayConfig(root=root, **CONFIG)
    evaluator = OnnxEvaluator(network, num_threads=1) if with_network else None
    here = selfplay(evaluator, config, GAMES, SEED)
    assert here.games == GAMES and len(here) > 0
    with RaySelfPlay(actors, num_threads=1, onnx_threads=1) as pool:
        there = pool.play(network if with_network else None, config, GAMES, SEED)
        assert_same_samples(there, here)
        # a second round on the same actors, of another seed: their kept network is not stale state
        assert_same_samples(pool.play(network if with_network else None, config, 2, SEED + 1),
                            selfplay(evaluator, config, 2, SEED + 1))
    assert ray.is_initialized()  # a Ray the pool did not start is left running


def test_more_actors_than_games_and_a_network_that_cannot_load(local_ray, network):
    config = SelfPlayConfig(**CONFIG)
    with RaySelfPlay(2, num_threads=1, onnx_threads=1) as pool:
        one = pool.play(network, config, 1, SEED)
        assert one.games == 1 and len(pool.actors) == 2
        assert pool.play(network, config, 0, SEED).games == 0
        with pytest.raises(ray.exceptions.RayTaskError):
            pool.play(b"not a network", config, 2, SEED)
        # the actors go on after a failed round
        assert_same_samples(pool.play(network, config, 1, SEED), one)


def test_an_actor_that_dies_is_restarted_and_plays_its_share_again(local_ray, network):
    config = SelfPlayConfig(**CONFIG)
    (local_ray / "kill-next").write_text("")
    with RaySelfPlay(2, num_threads=1, onnx_threads=1, worker=ray_helpers.dying_worker()) as pool:
        samples = pool.play(network, config, 3, SEED)
    assert (local_ray / "kill-next.fired").exists()   # one actor did die
    from cornex_gym.learn.evaluator import OnnxEvaluator

    assert_same_samples(samples, selfplay(OnnxEvaluator(network, num_threads=1), config, 3, SEED))


@pytest.mark.parametrize("actors", [0, -1, True, 1.5])
def test_actor_counts_are_checked(actors):
    with pytest.raises(ValueError, match="actors must be"):
        RaySelfPlay(actors)


@pytest.mark.parametrize("args, code, message", [
    (["--ray-address", "127.0.0.1:1"], 2, "--ray-address needs --ray-actors"),
    (["--ray-actors", "-1"], 2, "expected 0 or more"),
    (["--root", "uniform"], 2, "invalid choice"),
    (["--gumbel-actions", "0"], 2, "gumbel_actions must be a positive integer"),
])
def test_train_command_refuses_bad_options(tmp_path, args, code, message):
    out, err = io.StringIO(), io.StringIO()
    try:
        status = main(["train", "--out", str(tmp_path / "run"), *args], out, err)
    except SystemExit as exit_:  # argparse's own refusals
        status = exit_.code
    assert status == code and message in err.getvalue()
    assert not (tmp_path / "run").exists()
