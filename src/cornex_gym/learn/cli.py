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
    "value_mix": "weight of the network's leaf values against a playout's in self-play (1: the network alone)",
}


def add_train_parser(commands: Any) -> None:
    from cornex_gym.learn.config import TrainConfig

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
        if isinstance(value, bool):
            train.add_argument(flag, type=lambda t: t.lower() in ("1", "on", "true", "yes"), default=value,
                               metavar="on|off", help=_HELP.get(field.name, f"default {value}"))
        else:
            train.add_argument(flag, type=type(value), default=value, metavar=type(value).__name__.upper(),
                               help=_HELP.get(field.name, f"default {value}"))
    train.add_argument("--board-size", type=int, default=defaults.board_size, help="board size (default 10)")
    train.add_argument("--players", type=int, default=defaults.num_players, help="players (default 4)")
    train.set_defaults(run=cmd_train)


def cmd_train(args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    from cornex_gym.learn.config import TrainConfig

    try:
        from cornex_gym.learn.train import train
    except ImportError as error:
        err.write(f"cornex-gym train needs the learn extra (PyTorch): {error}\n")
        return 1
    values = {f.name: getattr(args, f.name) for f in fields(TrainConfig) if hasattr(args, f.name)}
    values["num_players"] = args.players
    config = TrainConfig.from_dict(values)

    def say(line: str) -> None:
        out.write(line + "\n")
        out.flush()

    train(args.out, config, progress=say)
    return 0
