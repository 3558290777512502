"""Training MaskablePPO (sb3-contrib) on Cornex-v0, with many games stepped by one vector environment.

Needs sb3-contrib (which brings stable-baselines3 and PyTorch):
``pip install 'cornex_gym[env]' sb3-contrib``.  The learner plays 2-player
games on a 7 x 7 board against random opponents, from a seat that rotates
at every reset; only canonical ids are legal, and the mask reaches the policy
through ``action_masks()`` instead of the observation (which would feed 2,349
extra inputs into the network).

    python examples/maskable_ppo.py               # 20,000 steps, then 200 evaluation games
    python examples/maskable_ppo.py --quick       # a few hundred steps

Expected output (the figures move a little between machines):

    16 games of 7x7, 2 players; planes (6, 7, 7) uint8, 2349 actions
    trained 20480 steps in 109 s
    evaluation over 200 games: mean reward +0.41, no illegal action

(examples/masked_random.py, a masked random policy from the same rotating seats, averages +0.07.)
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import torch
from sb3_contrib import MaskablePPO

from cornex_gym.envs.sb3 import CornexVecEnv


def evaluate(model: MaskablePPO, games: int) -> tuple[float, int]:
    venv = CornexVecEnv(num_envs=8, board_size=7, num_players=2, learner_seat="rotate", channels_first=True,
                        dtype="uint8", mask_in_observation=False, canonical_actions=True)
    venv.seed(123)
    observation = venv.reset()
    rewards: list[float] = []
    illegal = 0
    while len(rewards) < games:
        actions, _ = model.predict(observation, action_masks=venv.action_masks(), deterministic=True)
        observation, reward, done, infos = venv.step(actions)
        for i in np.flatnonzero(done):
            rewards.append(float(reward[i]))
            illegal += infos[i]["illegal_action"]
    return float(np.mean(rewards[:games])), illegal


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=20_000)
    parser.add_argument("--quick", action="store_true", help="a few hundred steps and a short evaluation")
    args = parser.parse_args(argv)
    steps, games = (256, 16) if args.quick else (args.steps, 200)
    torch.set_num_threads(1)  # a small network: threads cost more than they bring

    venv = CornexVecEnv(num_envs=16, board_size=7, num_players=2, learner_seat="rotate", channels_first=True,
                        dtype="uint8", mask_in_observation=False, canonical_actions=True)
    venv.seed(0)
    print(f"16 games of 7x7, 2 players; planes {venv.observation_space.shape} {venv.observation_space.dtype},"
          f" {venv.action_space.n} actions")
    model = MaskablePPO("MlpPolicy", venv, n_steps=64, batch_size=256, seed=0, verbose=0)
    start = time.perf_counter()
    model.learn(total_timesteps=steps)
    print(f"trained {model.num_timesteps} steps in {time.perf_counter() - start:.0f} s")
    mean, illegal = evaluate(model, games)
    print(f"evaluation over {games} games: mean reward {mean:+.2f},",
          "no illegal action" if not illegal else f"{illegal} illegal actions")


if __name__ == "__main__":
    main()
