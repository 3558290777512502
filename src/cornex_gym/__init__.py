"""Rules engine of a polyomino placement board game, for reinforcement learning."""

from importlib import metadata as _metadata

from cornex_gym.core import CornexGame
from cornex_gym.game_config import GameConfig

try:
    __version__ = _metadata.version("cornex_gym")
except _metadata.PackageNotFoundError:  # running from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["CornexGame", "GameConfig", "__version__"]
