"""Steps per second of the vector environment against gymnasium's AsyncVectorEnv over Cornex-v0.

Both hold 16 default games (20 x 20, 4 players, random opponents) and are
driven by the same learner policy, the first legal action of every mask (so the
policy costs next to nothing); each is timed for the same number of vector
steps after a seeded reset, alternately, and the best of the rounds is kept.
Figures are environment steps per second (one learner move, and the opponents'
moves up to its next turn, in one game), and their ratio, measured in one run.

    python bench/vector_env.py [--envs 16] [--steps 300] [--rounds 3]
"""

from __future__ import annotations

import argparse
import time

import gymnasium
import numpy as np


def steps_per_second(envs: gymnasium.vector.VectorEnv, steps: int) -> float:
    observation, _ = envs.reset(seed=0)
    start = time.perf_counter()
    for _ in range(steps):
        observation, *_ = envs.step(observation["action_mask"].argmax(axis=1))
    return envs.num_envs * steps / (time.perf_counter() - start)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--envs", type=int, default=16)
    parser.add_argument("--steps", type=int, default=300, help="vector steps per timing")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args(argv)

    native = gymnasium.make_vec("Cornex-v0", num_envs=args.envs, vectorization_mode="vector_entry_point")
    processes = gymnasium.make_vec("Cornex-v0", num_envs=args.envs, vectorization_mode="async")
    best = {"vector": 0.0, "async": 0.0}
    try:
        for _ in range(args.rounds):
            best["vector"] = max(best["vector"], steps_per_second(native, args.steps))
            best["async"] = max(best["async"], steps_per_second(processes, args.steps))
    finally:
        processes.close()
    print("| environment, 16 default games | env steps/s | ratio |")
    print("|---|---|---|")
    print(f"| `make_vec(..., vectorization_mode=\"vector_entry_point\")` | {best['vector']:,.0f} |"
          f" {best['vector'] / best['async']:.2f}× |")
    print(f"| `AsyncVectorEnv` over `Cornex-v0` | {best['async']:,.0f} | 1.00× |")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
