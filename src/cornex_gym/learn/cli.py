"""``cornex-gym train``: start or resume a training run in a folder."""

from __future__ import annotations

import argparse
from dataclasses import fields
from typing import IO, Any

__all__ = ["add_train_parser", "cmd_train"]

_HELP = {
    "rounds": "rounds of self-play and training in all (a resumed run may raise it)",
    "games_per_round": "self-play games per round, played at once",
    "simulations": "simulations of a full search",
    "fast_simulations": "simulations of a fast (unrecorded) search",
    "seed": "seed of the run: the same seed gives the same games",
    "root": "how a full search explores at its root: Dirichlet noise, or a Gumbel root with sequential halving",
    "value_mix": "weight of the network's leaf values against a playout's in self-play (1: the network alone)",
}


def _count(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected 0 or more, got {value}")
    return value


def add_train_parser(commands: Any) -> None:
    from cornex_gym.learn.config import TrainConfig
    from cornex_gym.learn.play import ROOTS

    train = commands.add_parser("train", help="train a network by self-play (the learn extra)")
    train.add_argument("--out", required=True, metavar="DIR",
                       help="run folder; an existing run is resumed with its stored settings, but for --rounds"
                            " (raised) and the settings of later rounds given other than their defaults")
    defaults = TrainConfig()
    for field in fields(TrainConfig):
        if field.name in ("board_size", "num_players"):
            continue
        value = getattr(defaults, field.name)
        flag = "--" + field.name.replace("_", "-")
        if field.name == "root":
            train.add_argument(flag, choices=ROOTS, default=value, help=_HELP[field.name])
        elif isinstance(value, bool):
            train.add_argument(flag, type=lambda t: t.lower() in ("1", "on", "true", "yes"), default=value,
                               metavar="on|off", help=_HELP.get(field.name, f"default {value}"))
        else:
            train.add_argument(flag, type=type(value), default=value, metavar=type(value).__name__.upper(),
                               help=_HELP.get(field.name, f"default {value}"))
    train.add_argument("--board-size", type=int, default=defaults.board_size, help="board size (default 10)")
    train.add_argument("--players", type=int, default=defaults.num_players, help="players (default 4)")
    group = train.add_argument_group("self-play on Ray actors (the ray extra), this process the learner")
    group.add_argument("--ray-actors", type=_count, default=0, metavar="N",
                       help="play each round's games on N Ray actors (default 0: in this process)")
    group.add_argument("--ray-address", metavar="ADDR", default=None,
                       help="the Ray cluster to join (default: RAY_ADDRESS, else a Ray of this process)")
    train.set_defaults(run=cmd_train)


def cmd_train(args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    from cornex_gym.learn.config import TrainConfig

    if args.ray_address is not None and not args.ray_actors:
        err.write("--ray-address needs --ray-actors\n")
        return 2
    values = {f.name: getattr(args, f.name) for f in fields(TrainConfig) if hasattr(args, f.name)}
    values["num_players"] = args.players
    try:
        config = TrainConfig.from_dict(values)
    except ValueError as error:
        err.write(f"cornex-gym train: {error}\n")
        return 2
    try:
        from cornex_gym.learn.train import train
    except ImportError as error:
        err.write(f"cornex-gym train needs the learn extra (PyTorch): {error}\n")
        return 1
    if args.ray_actors:
        try:
            import ray  # noqa: F401
        except ImportError:
            err.write("--ray-actors needs the ray extra: pip install 'cornex_gym[ray]'\n")
            return 1

    def say(line: str) -> None:
        out.write(line + "\n")
        out.flush()

    train(args.out, config, progress=say, ray_actors=args.ray_actors, ray_address=args.ray_address)
    return 0
