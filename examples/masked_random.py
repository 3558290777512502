"""A masked random policy on Cornex-v0, from every seat in turn.

Runs as it stands (needs the ``env`` extra only): the learner's seat rotates at
every reset, only canonical ids are legal, and the observation is the planes
alone (the mask comes from ``action_masks()``), as for an image policy.

    python examples/masked_random.py            # 200 episodes on 7 x 7, two players
    python examples/masked_random.py --quick    # a few episodes

Expected output (200 episodes; the wins depend on nothing but the seed):

    planes (6, 7, 7) uint8, 2349 action ids, 1804 of them canonical
    seat 0: 100 episodes, mean reward +0.73
    seat 1: 100 episodes, mean reward -0.59
    no illegal action in 200 episodes
"""

from __future__ import annotations

import argparse

import gymnasium
import numpy as np


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--episodes", type=int, default=200)
    parser.add_argument("--quick", action="store_true", help="a few episodes only")
    args = parser.parse_args(argv)
    episodes = 6 if args.quick else args.episodes

    env = gymnasium.make(
        "Cornex-v0", board_size=7, num_players=2, learner_seat="rotate", channels_first=True,
        dtype="uint8", mask_in_observation=False, canonical_actions=True,
    )
    rng = np.random.default_rng(0)
    observation, info = env.reset(seed=0)
    legal_ids = int(env.unwrapped.options.legal_filter(env.unwrapped.game).sum())
    print(f"planes {observation.shape} {observation.dtype}, {env.action_space.n} action ids, {legal_ids} of them canonical")
    rewards: dict[int, list[float]] = {}
    illegal = 0
    for episode in range(episodes):
        if episode:
            observation, info = env.reset()
        seat, done, reward = info["learner_seat"], False, 0.0
        while not done:
            mask = env.unwrapped.action_masks()
            action = int(rng.choice(np.flatnonzero(mask)))
            observation, reward, terminated, truncated, info = env.step(action)
            illegal += bool(info.get("illegal_action"))
            done = terminated or truncated
        rewards.setdefault(seat, []).append(float(reward))
    for seat in sorted(rewards):
        print(f"seat {seat}: {len(rewards[seat])} episodes, mean reward {np.mean(rewards[seat]):+.2f}")
    print("no illegal action" if not illegal else f"{illegal} illegal actions", f"in {episodes} episodes")


if __name__ == "__main__":
    main()
