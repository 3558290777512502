"""PPO of RLlib on a 7 x 7 board, two players, the learner against a uniformly random opponent.

One line makes the config (cornex_gym.rllib.ppo_config: the registered environment in
RLlib's masking convention and our masking module); the rest is RLlib's own loop. The
policy is measured before training and after every few iterations on the same seeded
games (its actions sampled, the learner's seat alternating from game to game, so that
the first player's edge cancels out): the mean return, and the share of games won.

Needs the ``rllib`` extra (RLlib and PyTorch; ``make rllib-example`` installs it).

    python examples/rllib_ppo.py              # the run of docs/rllib.md, a few minutes
    python examples/rllib_ppo.py --quick      # one tiny iteration

Expected output (the seconds depend on the machine; the rest on nothing but the seed),
the iterations between the evaluations left out here:

    7 x 7, two players, against random; 2000 steps an iteration; evaluated on 400 seeded games, the learner's seat alternating
    iteration  env steps  train return  eval return  eval wins  seconds
            0          0                     -0.022      46.5%      0.0
            1     2002.0         0.060                              3.6
           10    20015.0         0.090        0.165      55.5%     42.9
           20    40032.0         0.280        0.375      66.2%     77.7
           30    60057.0         0.310        0.365      65.8%    104.6
           40    80085.0         0.470        0.412      67.2%    156.0
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import ray
import torch
from ray.rllib.core.columns import Columns

from cornex_gym.rllib import make_env, ppo_config


def evaluate(module, games, seed, board_size, num_players):
    """Mean return and share of wins of the module's sampled actions over `games` seeded games."""
    env = make_env({"board_size": board_size, "num_players": num_players, "learner_seat": "rotate"})
    generator = torch.Generator().manual_seed(seed)
    returns = []
    for game in range(games):
        observation, _ = env.reset(seed=seed + game)  # the seed's seat: seeds alternate seats
        total, done = 0.0, False
        while not done:
            batch = {Columns.OBS: {key: torch.from_numpy(value[None]) for key, value in observation.items()}}
            with torch.no_grad():
                logits = module.forward_inference(batch)[Columns.ACTION_DIST_INPUTS]
            action = int(torch.multinomial(torch.softmax(logits, -1), 1, generator=generator)[0, 0])
            observation, reward, terminated, truncated, _ = env.step(action)
            total += float(reward)
            done = terminated or truncated
        returns.append(total)
    env.close()
    returns = np.array(returns)
    return float(returns.mean()), float((returns > 0).mean())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=40)
    parser.add_argument("--batch", type=int, default=2000, help="environment steps per iteration")
    parser.add_argument("--runners", type=int, default=2, help="env runners (processes)")
    parser.add_argument("--eval-games", type=int, default=400)
    parser.add_argument("--eval-every", type=int, default=10)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--quick", action="store_true", help="one tiny iteration, a few evaluation games")
    args = parser.parse_args()
    if args.quick:
        args.iterations, args.batch, args.runners, args.eval_games, args.eval_every = 1, 128, 0, 4, 1
    board_size, num_players = 7, 2

    torch.manual_seed(args.seed)
    torch.set_num_threads(2)
    ray.init(num_cpus=max(1, args.runners) + 1, include_dashboard=False, configure_logging=False)
    config = (
        ppo_config(board_size=board_size, num_players=num_players, env_config={"learner_seat": "rotate"})
        .env_runners(num_env_runners=args.runners, num_envs_per_env_runner=4, rollout_fragment_length="auto")
        .training(train_batch_size_per_learner=args.batch, minibatch_size=min(256, args.batch // 2), num_epochs=4,
                  lr=3e-4, entropy_coeff=0.01)
        .debugging(seed=args.seed)
    )
    algo = config.build_algo()
    eval_seed = 1_000_000  # games of their own, never those of training
    mean, wins = evaluate(algo.get_module("default_policy"), args.eval_games, eval_seed, board_size, num_players)
    print(f"7 x 7, two players, against random; {args.batch} steps an iteration; "
          f"evaluated on {args.eval_games} seeded games, the learner's seat alternating")
    print(f"{'iteration':>9} {'env steps':>10} {'train return':>13} {'eval return':>12} {'eval wins':>10} {'seconds':>8}")
    print(f"{0:>9} {0:>10} {'':>13} {mean:>12.3f} {wins:>10.1%} {0.0:>8.1f}")
    start = time.perf_counter()
    try:
        for iteration in range(1, args.iterations + 1):
            result = algo.train()
            runners = result["env_runners"]
            line = f"{iteration:>9} {runners['num_env_steps_sampled_lifetime']:>10} {runners.get('episode_return_mean', float('nan')):>13.3f}"
            if iteration % args.eval_every == 0 or iteration == args.iterations:
                mean, wins = evaluate(algo.get_module("default_policy"), args.eval_games, eval_seed, board_size, num_players)
                line += f" {mean:>12.3f} {wins:>10.1%}"
            else:
                line += f" {'':>12} {'':>10}"
            print(f"{line} {time.perf_counter() - start:>8.1f}", flush=True)
    finally:
        algo.stop()
        ray.shutdown()


if __name__ == "__main__":
    main()
