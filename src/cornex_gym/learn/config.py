"""The configuration of a training run (no PyTorch needed to read or parse it)."""

from __future__ import annotations

from dataclasses import dataclass, fields, replace
from typing import Any, ClassVar

from cornex_gym.learn.play import SelfPlayConfig

__all__ = ["TrainConfig"]


@dataclass(frozen=True)
class TrainConfig(SelfPlayConfig):
    """Everything a run is made from (see :mod:`cornex_gym.learn.train`): how its rounds play (the fields of
    :class:`~cornex_gym.learn.play.SelfPlayConfig`, some with defaults of their own here), the network, the
    training and the gating."""

    simulations: int = 100
    fast_simulations: int = 25
    temperature_plies: int = 3
    rounds: int = 10
    games_per_round: int = 64
    channels: int = 64
    blocks: int = 3
    learning_rate: float = 1e-3
    weight_decay: float = 1e-4
    batch_size: int = 256
    steps_per_round: int = 200
    window: int = 60_000
    bootstrap_rounds: int = 1
    bootstrap_games: int = 0
    gate_games: int = 0
    gate_simulations: int = 50
    gate_threshold: float = 0.55
    seed: int = 0
    num_threads: int = 1
    torch_threads: int = 4

    # What a resumed run takes from the command line (when set to other than the default): what
    # only shapes the rounds still to play, never the network's shape or the run's seed.
    RESUMABLE: ClassVar[tuple[str, ...]] = ("games_per_round", "simulations", "fast_simulations", "full_search_prob",
                                            "steps_per_round", "gate_games", "num_threads", "torch_threads",
                                            "value_mix")

    def selfplay_config(self, bootstrap: bool = False) -> SelfPlayConfig:
        """How a round plays: a bootstrap round (native playouts, cheap) records every move."""
        play = SelfPlayConfig(**{f.name: getattr(self, f.name) for f in fields(SelfPlayConfig)})
        return replace(play, full_search_prob=1.0) if bootstrap else play

    def games(self, bootstrap: bool = False) -> int:
        """Self-play games of a round (``bootstrap_games`` in bootstrap rounds, when set)."""
        return self.bootstrap_games if bootstrap and self.bootstrap_games else self.games_per_round

    def resumed(self, given: TrainConfig) -> TrainConfig:
        """This stored configuration, resumed with ``given``: ``rounds`` raised to ``given``'s, and each
        field of :attr:`RESUMABLE` that ``given`` sets to other than its default taken from it."""
        default = TrainConfig()
        changes: dict[str, Any] = {name: getattr(given, name) for name in self.RESUMABLE
                                   if getattr(given, name) != getattr(default, name)}
        return replace(self, rounds=max(self.rounds, given.rounds), **changes)

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> TrainConfig:
        known = {f.name for f in fields(cls)}
        return cls(**{key: value for key, value in data.items() if key in known})
