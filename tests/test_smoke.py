"""Every module of the installed package imports and does one real thing.

This is the check run on each supported interpreter beside the engine's own
tests: a module that fails to import there, or that a newer interpreter
breaks in its first use, fails here by name.
"""

from __future__ import annotations

import importlib
import io
import pkgutil
import subprocess
import sys
from importlib import metadata

import numpy as np
import pytest

import cornex_gym
from cornex_gym.core import CornexGame


def random_game(size=7, players=2, seed=0):
    """A game of `size` played to its end with uniformly random legal moves."""
    rng = np.random.default_rng(seed)
    game = CornexGame(board_size=size, num_players=players)
    while not game.game_over:
        player = game.current_player
        legal = np.flatnonzero(game.get_valid_actions(player))
        assert legal.size, "the turn passed to a player without moves"
        assert game.play_move(player, int(rng.choice(legal)))
    return game


def play_engine():
    game = random_game()
    assert game.game_over and sum(p.score for p in game.players) > 0


def play_native():
    native = importlib.import_module("cornex_gym.core.cornex_native")
    assert native.seed_state(1, 2).shape == (4,)


def engine_debug():
    debug = importlib.import_module("cornex_gym.core._engine_debug")
    debug.reset_fast_path_misses()
    assert set(debug.fast_path_misses().values()) <= {0}


def engine_api():
    api = importlib.import_module("cornex_gym.core._engine_api")
    assert type(api._C_API).__name__ == "PyCapsule" and vars(api).keys() >= {"_C_API"}


def actions():
    from cornex_gym import actions

    game = CornexGame(board_size=7, num_players=2)
    assert len(actions.canonical_ids(game)) == len(game.get_valid_actions(0))


def agents():
    from cornex_gym.agents import RandomAgent, play_game

    game = CornexGame(board_size=7, num_players=2)
    play_game(game, [RandomAgent(seed=1), RandomAgent(seed=2)])
    assert game.game_over


def arena():
    from cornex_gym.arena import wilson_interval

    low, high = wilson_interval(5, 10)
    assert 0 < low < 0.5 < high < 1


def benchmark():
    from cornex_gym.benchmark import best_time

    assert best_time(lambda: None, number=1, repeat=1) >= 0


def cli():
    from cornex_gym.cli import main

    out, err = io.StringIO(), io.StringIO()
    assert main(["selfplay", "--games", "1", "--board-size", "7", "--players", "2", "--quiet"], out, err) in (0, None)
    assert "1 game" in out.getvalue(), out.getvalue() + err.getvalue()


def main_module():
    done = subprocess.run([sys.executable, "-m", "cornex_gym", "--version"], capture_output=True, text=True)
    assert done.returncode == 0 and cornex_gym.__version__ in done.stdout + done.stderr


def cli_main_module():
    done = subprocess.run([sys.executable, "-m", "cornex_gym.cli", "--version"], capture_output=True, text=True)
    assert done.returncode == 0 and cornex_gym.__version__ in done.stdout + done.stderr


def game_config():
    from cornex_gym import GameConfig

    config = GameConfig(board_size=7, num_players=2)
    assert GameConfig.from_dict(config.to_dict()) == config and config.new_game().num_actions == config.num_actions


def game_record():
    from cornex_gym.game_record import GameRecord, config_of

    game = CornexGame(board_size=7, num_players=2)
    assert GameRecord(config_of(game)).replay(0).num_actions == game.num_actions


def dataset_and_distributed(tmp_path):
    from cornex_gym import dataset, distributed

    config = distributed._config(7, 2, True, None, ("random", "random"), None)
    plan = {"rollout": distributed.ROLLOUT_FUNCTION, "config": config, "seed": 3, "first_game": 0,
            "num_games": 2, "threads": 1, "path": str(tmp_path / "shard.parquet")}
    distributed.play_shard(plan)
    assert (tmp_path / "shard.parquet").stat().st_size > 0
    assert "actions" in dataset.schema().names


def envs():
    from cornex_gym.envs import CornexEnv

    env = CornexEnv(board_size=7, num_players=2)
    observation, info = env.reset(seed=0)
    assert env.observation_space.contains(observation)


def aec():
    from cornex_gym.envs.aec import env as make_env

    env = make_env(board_size=7, num_players=2)
    env.reset(seed=0)
    assert len(env.agents) == 2


def vector_env():
    from cornex_gym.envs.vector_env import CornexVectorEnv

    envs = CornexVectorEnv(num_envs=2, board_size=7, num_players=2)
    observations, infos = envs.reset(seed=0)
    assert len(observations["observation"] if isinstance(observations, dict) else observations) == 2


def observation():
    from cornex_gym.envs.observation import terminal_rewards

    rewards = terminal_rewards([3, 5])
    assert rewards[1] > rewards[0]


def records():
    from cornex_gym.records import move_to_text, text_to_action

    game = CornexGame(board_size=7, num_players=2)
    action = int(np.flatnonzero(game.get_valid_actions(0))[0])
    assert text_to_action(game, move_to_text(game, action)) == action


def render():
    from cornex_gym.render import render_rgb, render_text

    game = random_game()
    assert render_text(game).strip()
    assert render_rgb(game).ndim == 3


def rllib():
    from cornex_gym import rllib

    assert rllib.register_envs("cornex-smoke") == "cornex-smoke"
    env = rllib.make_env({"board_size": 7, "num_players": 2})
    env.reset(seed=0)


def search():
    from cornex_gym.search import State

    state = State(board_size=7, num_players=2)
    assert state.legal_actions().size


def selfplay():
    from cornex_gym.selfplay import plays_natively

    assert plays_natively(["random", "random"], 7)


def vector():
    from cornex_gym.vector import rollout

    played = rollout(3, board_size=7, num_players=2, seed=0)
    assert len(played.scores) == 3


# Module -> what it does; sb3 needs stable-baselines3, which none of the
# extras installs (tests/test_vector_env.py checks it against a stand-in).
def learn():
    from cornex_gym.learn.evaluator import NetEvaluator
    from cornex_gym.learn.heads import policy_layout
    from cornex_gym.learn.play import SelfPlayConfig, selfplay

    game = CornexGame(board_size=7, num_players=2)
    layout = policy_layout(game)

    def forward(x):
        return np.zeros((len(x), layout.head_size), np.float32), np.zeros((len(x), 2), np.float32)

    for root in ("dirichlet", "gumbel"):
        config = SelfPlayConfig(7, 2, simulations=4, fast_simulations=2, root=root)
        samples = selfplay(NetEvaluator(forward, layout), config, 2, 0)
        assert samples.games == 2 and len(samples) > 0


def learn_remote():
    from dataclasses import asdict

    from cornex_gym.learn.play import SelfPlayConfig
    from cornex_gym.learn.remote import SelfPlayWorker
    from cornex_gym.networks import default_network

    config = asdict(SelfPlayConfig(simulations=2, fast_simulations=1, full_search_prob=1.0))
    samples = SelfPlayWorker().play(default_network().read_bytes(), config, 1, 0, first_game=3)
    assert samples.games == 1 and len(samples) > 0


def learn_cli():
    from cornex_gym.cli import main

    out, err = io.StringIO(), io.StringIO()
    assert main(["train", "--help"], out, err) == 0
    assert "--bootstrap-games" in out.getvalue()


def networks():
    from cornex_gym.agents import make_policy

    game = CornexGame(board_size=10, num_players=4)
    agent = make_policy("net", seed=0, simulations=2)
    assert game.play_move(0, agent(game, 0))


def outcomes():
    from cornex_gym.outcomes import tally

    counted = tally([[3, 3, 1], [5, 1, 1]])
    assert counted.wins == [1, 0, 0] and counted.shared == [1, 1, 0]


def ratings():
    from cornex_gym.ratings import rate

    ranked = rate([(["a", "b"], [2, 1])] * 10, resamples=5)
    assert [r.agent for r in ranked] == ["a", "b"]


def web():
    from starlette.testclient import TestClient

    from cornex_gym.web.app import create_app

    with TestClient(create_app(), base_url="http://127.0.0.1:8000") as client:
        response = client.post("/api/games", json={"board_size": 7, "num_players": 2, "seats": ["human", "random"]})
        assert response.status_code == 201, response.text
        assert response.json()["legal"]


SMOKE = {
    "cornex_gym": play_engine,
    "cornex_gym.__main__": main_module,
    "cornex_gym.core": play_engine,
    "cornex_gym.core.cornex_engine": play_engine,
    "cornex_gym.core.cornex_native": play_native,
    "cornex_gym.core._engine_debug": engine_debug,
    "cornex_gym.core._engine_api": engine_api,
    "cornex_gym.actions": actions,
    "cornex_gym.agents": agents,
    "cornex_gym.arena": arena,
    "cornex_gym.benchmark": benchmark,
    "cornex_gym.cli": cli,
    "cornex_gym.cli.__main__": cli_main_module,
    "cornex_gym.cli.arena_command": cli,
    "cornex_gym.cli.bench_command": cli,
    "cornex_gym.cli.dataset_command": cli,
    "cornex_gym.cli.main": cli,
    "cornex_gym.cli.render_command": cli,
    "cornex_gym.cli.selfplay_command": cli,
    "cornex_gym.cli.serve_command": cli,
    "cornex_gym.cli.shared": cli,
    "cornex_gym.dataset": dataset_and_distributed,
    "cornex_gym.distributed": dataset_and_distributed,
    "cornex_gym.envs": envs,
    "cornex_gym.envs.aec": aec,
    "cornex_gym.envs.common": envs,
    "cornex_gym.envs.gym_env": envs,
    "cornex_gym.envs.observation": observation,
    "cornex_gym.envs.vector_env": vector_env,
    "cornex_gym.game_config": game_config,
    "cornex_gym.game_record": game_record,
    "cornex_gym.records": records,
    "cornex_gym.render": render,
    "cornex_gym.rllib": rllib,
    "cornex_gym.search": search,
    "cornex_gym.selfplay": selfplay,
    "cornex_gym.vector": vector,
    "cornex_gym.learn": learn,
    "cornex_gym.learn.batches": learn,
    "cornex_gym.learn.cli": learn_cli,
    "cornex_gym.learn.config": learn,
    "cornex_gym.learn.evaluator": learn,
    "cornex_gym.learn.gumbel": learn,
    "cornex_gym.learn.heads": learn,
    "cornex_gym.learn.play": learn,
    "cornex_gym.learn.remote": learn_remote,
    "cornex_gym.networks": networks,
    "cornex_gym.outcomes": outcomes,
    "cornex_gym.ratings": ratings,
    "cornex_gym.web": web,
    "cornex_gym.web.app": web,
    "cornex_gym.web.games": web,
    "cornex_gym.web.layout": web,
    "cornex_gym.web.sources": web,
}
# Modules that need what the test extra does not install (sb3; PyTorch, tested by make rllib-test).
NEEDS_OTHERS = {"cornex_gym.envs.sb3", "cornex_gym.learn.net", "cornex_gym.learn.train"}
# Made by cornex_engine at import, with no file of its own.
REGISTERED = {"cornex_gym.core._engine_debug", "cornex_gym.core._engine_api"}


def package_modules():
    names = {"cornex_gym"}
    for info in pkgutil.walk_packages(cornex_gym.__path__, "cornex_gym."):
        names.add(info.name)
    return names


def test_every_module_has_a_smoke_check():
    # Native modules are found by pkgutil as well; a new module needs an entry.
    modules = (package_modules() | REGISTERED) - NEEDS_OTHERS
    assert sorted(modules - set(SMOKE)) == [] and sorted(set(SMOKE) - modules) == []


def test_the_installed_version_is_the_packages():
    assert cornex_gym.__version__ == metadata.version("cornex_gym")


@pytest.mark.parametrize("name", sorted(SMOKE))
def test_module_imports_and_works(name, tmp_path):
    importlib.import_module(name)
    check = SMOKE[name]
    if check is dataset_and_distributed:
        check(tmp_path)
    else:
        check()
