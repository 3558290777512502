"""Training runs and exported networks (needs the learn extra: PyTorch, ONNX, ONNX Runtime)."""

from __future__ import annotations

import io
import json

import numpy as np
import pytest
import torch

from cornex_gym.cli import main
from cornex_gym.core import CornexGame
from cornex_gym.learn.config import TrainConfig
from cornex_gym.learn.evaluator import OnnxEvaluator
from cornex_gym.learn.heads import policy_layout
from cornex_gym.learn.net import CornexNet, NetConfig, export_onnx, torch_evaluator
from cornex_gym.learn.play import NetAgent
from cornex_gym.learn.train import train
from cornex_gym.search import State

TINY = dict(board_size=7, num_players=2, games_per_round=4, simulations=8, fast_simulations=2, steps_per_round=3,
            batch_size=16, channels=8, blocks=1, torch_threads=1, gate_games=2, gate_simulations=2)


@pytest.mark.parametrize("board_size, players", [(7, 2), (10, 4)])
def test_onnx_export_matches_the_torch_network(tmp_path, board_size, players):
    layout = policy_layout(CornexGame(board_size=board_size, num_players=players))
    torch.manual_seed(0)
    model = CornexNet(NetConfig(board_size, players, True, layout.num_orientations, channels=8, blocks=1))
    path = export_onnx(model, tmp_path / "net.onnx")
    onnx_eval, torch_eval = OnnxEvaluator(path), torch_evaluator(model, layout)
    assert onnx_eval.config["board_size"] == board_size and onnx_eval.config["num_players"] == players
    states = [State(board_size, players)]
    for _ in range(5):  # positions with pieces down and a mover other than seat 0
        states.append(states[-1].copy())
        states[-1].play(int(states[-1].legal_actions()[-1]))
    obs = np.stack([s.observation() for s in states])
    masks = np.stack([s.mask() for s in states])
    movers = np.array([s.current_player for s in states])
    (p1, v1), (p2, v2) = onnx_eval.evaluate(obs, masks, movers), torch_eval.evaluate(obs, masks, movers)
    np.testing.assert_allclose(p1, p2, atol=1e-5)
    np.testing.assert_allclose(v1, v2, atol=1e-5)
    with pytest.raises(ValueError, match="trained for"):
        onnx_eval.check(board_size + 1, players, True)


def _weights(path):
    return {k: v for k, v in torch.load(path / "checkpoint.pt", weights_only=False)["model"].items()}


def test_an_interrupted_run_resumes_to_the_same_network(tmp_path):
    whole, parts = tmp_path / "whole", tmp_path / "parts"
    train(whole, TrainConfig(rounds=3, **TINY))
    train(parts, TrainConfig(rounds=1, **TINY))
    (parts / "net-0001.onnx").unlink()  # what a resumed run needs is the checkpoint and the replay window
    lines = []
    train(parts, TrainConfig(rounds=3, **TINY), progress=lines.append)
    assert lines[0].startswith(f"resuming {parts} at round 1 of 3")
    a, b = _weights(whole), _weights(parts)
    for name in a:
        torch.testing.assert_close(a[name], b[name], rtol=0, atol=0)
    rows = [json.loads(line) for line in (parts / "metrics.jsonl").read_text().splitlines()]
    assert [r["round"] for r in rows] == [1, 2, 3]
    assert rows == [json.loads(line) | {"selfplay_s": r["selfplay_s"], "train_s": r["train_s"]}
                    for line, r in zip((whole / "metrics.jsonl").read_text().splitlines(), rows)]


def test_rounds_played_on_ray_actors_train_the_same_network(tmp_path):
    """The learner gets the in-process games from two actors, and a run resumes across the two ways."""
    ray = pytest.importorskip("ray")
    import ray_helpers

    here, there = tmp_path / "here", tmp_path / "there"
    config = dict(TINY, bootstrap_rounds=1)
    train(here, TrainConfig(rounds=3, **config))
    with ray_helpers.ray_environment(tmp_path):
        lines = []
        train(there, TrainConfig(rounds=2, **config), progress=lines.append, ray_actors=2)
        assert lines[0] == "self-play on 2 Ray actors" and not ray.is_initialized()
    train(there, TrainConfig(rounds=3, **config), ray_actors=0)   # resumed in process
    a, b = _weights(here), _weights(there)
    for name in a:
        torch.testing.assert_close(a[name], b[name], rtol=0, atol=0)
    rows = [json.loads(line) for line in (there / "metrics.jsonl").read_text().splitlines()]
    assert rows == [json.loads(line) | {"selfplay_s": r["selfplay_s"], "train_s": r["train_s"]}
                    for line, r in zip((here / "metrics.jsonl").read_text().splitlines(), rows)]
    with pytest.raises(ValueError, match="ray_address needs ray_actors"):
        train(there, TrainConfig(rounds=3, **config), ray_address="127.0.0.1:6379")


@pytest.mark.parametrize("root", ["dirichlet", "gumbel"])
def test_train_command_and_net_agent(tmp_path, root):
    out, err = io.StringIO(), io.StringIO()
    args = ["train", "--out", str(tmp_path / "run"), "--board-size", "7", "--players", "2", "--rounds", "2",
            "--games-per-round", "2", "--simulations", "4", "--fast-simulations", "2", "--steps-per-round", "1",
            "--channels", "8", "--blocks", "1", "--bootstrap-games", "1", "--root", root]
    assert main(args, out, err) == 0, err.getvalue()
    assert "round 2/2" in out.getvalue()
    agent = NetAgent(tmp_path / "run" / "best.onnx", seed=0, simulations=4)
    game = CornexGame(board_size=7, num_players=2)
    while not game.game_over:
        assert game.play_move(game.current_player, agent(game, game.current_player))
        game.next_player()
