"""Steps per second of the vector environment against gymnasium's AsyncVectorEnv over Cornex-v0.

Both hold 16 default games (20 x 20, 4 players, random opponents) and are
driven by the same learner policy, the first legal action of every mask (so the
policy costs next to nothing); each is timed for the same number of vector
steps after a seeded reset, alternately, in rounds: the best figure of the
rounds, its ratio, and each round's ratio to AsyncVectorEnv in that round.
The vector environment runs on one thread, and also on ``--threads`` threads
when that is more than one. Figures are environment steps per second (one
learner move, and the opponents' moves up to its next turn, in one game), and
their ratios to AsyncVectorEnv, measured in one run.

    python bench/vector_env.py [--envs 16] [--steps 300] [--rounds 3] [--threads 4]
"""

from __future__ import annotations

import argparse
import time

import gymnasium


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
    parser.add_argument("--threads", type=int, default=4, help="threads of the second vector run (1: none)")
    args = parser.parse_args(argv)

    def native(threads: int) -> gymnasium.vector.VectorEnv:
        return gymnasium.make_vec("Cornex-v0", num_envs=args.envs, vectorization_mode="vector_entry_point",
                                  num_threads=threads)

    envs = {"vector": native(1)}
    if args.threads > 1:
        envs["threads"] = native(args.threads)
    envs["async"] = gymnasium.make_vec("Cornex-v0", num_envs=args.envs, vectorization_mode="async")
    rounds: dict[str, list[float]] = {name: [] for name in envs}
    try:
        for _ in range(args.rounds):
            for name, env in envs.items():
                rounds[name].append(steps_per_second(env, args.steps))
    finally:
        envs["async"].close()
    best = {name: max(figures) for name, figures in rounds.items()}
    # Each round's ratio, against AsyncVectorEnv in the same round.
    ratios = {name: [a / b for a, b in zip(figures, rounds["async"])] for name, figures in rounds.items()}
    labels = {
        "vector": '`make_vec(..., vectorization_mode="vector_entry_point")`',
        "threads": f'the same, `num_threads={args.threads}`',
        "async": f"`AsyncVectorEnv` over `Cornex-v0` ({args.envs} processes)",
    }
    print(f"| environment, {args.envs} default games | env steps/s (best round) | ratio of the best | ratio per round |")
    print("|---|---|---|---|")
    for name, figure in best.items():
        per_round = ", ".join(f"{r:.2f}" for r in ratios[name])
        print(f"| {labels[name]} | {figure:,.0f} | {figure / best['async']:.2f}× | {per_round} |")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
