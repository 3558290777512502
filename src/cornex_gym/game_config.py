"""The configuration of a game: board size, seats, rule flags and piece set.

:class:`GameConfig` is checked once, when it is made, and passed whole to
whatever builds games of it (``State``, ``rollout``, records, datasets,
distributed self-play).  ``to_dict`` / ``from_dict`` convert it to and from the
plain configuration that game records, dataset manifests and Ray tasks store::

    {"board_size": 20, "num_players": 4, "corner_rule": True,
     "num_actions": 27452, "pieces": None}

``pieces`` is None for the standard set, else a list in piece order of
``{"name": str or None, "squares": [[x, y], ...]}``; ``num_actions`` is a
check that the configuration rebuilds the same action space.

A new rule flag is a ``bool`` field here, with CornexGame's default: every
field of that type is a rule flag (:data:`RULE_FLAGS`), which the checks, the
plain form (after ``num_players``, in field order) and every game built from a
configuration take on.  A stored configuration without a flag added later
reads as its default; ``corner_rule`` was stored from the first.
"""

from __future__ import annotations

import functools
from collections.abc import Mapping
from dataclasses import dataclass, fields
from typing import Any, TypeGuard

import numpy as np

from cornex_gym.core import CornexGame, Piece, PieceSet

__all__ = ["MAX_BOARD_SIZE", "MAX_PLAYERS", "RULE_FLAGS", "GameConfig"]

# The largest board native games represent (one 64-bit row per line), and so the
# largest that records describe and self-play writes games of.
MAX_BOARD_SIZE = 64
# Cells store a seat's index + 1 in a signed byte.
MAX_PLAYERS = 127

_Shapes = tuple[tuple[Any, tuple[tuple[int, int], ...]], ...]


def is_int(value: Any) -> TypeGuard[int]:
    """A plain integer (a bool is none)."""
    return isinstance(value, int) and not isinstance(value, bool)


def check_int(name: str, value: Any, low: int, high: int | None = None) -> int:
    """``value`` as an ``int`` from ``low`` to ``high``: ``TypeError`` for a non-integer, ``ValueError`` outside."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    if value < low or (high is not None and value > high):
        bound = f"between {low} and {high}" if high is not None else f"at least {low}"
        raise ValueError(f"{name} must be {bound}, got {value}")
    return int(value)


@dataclass(frozen=True)
class GameConfig:
    """The configuration of a game, checked when it is made.

    Args:
        board_size: Side of the square board, 1 to 64.
        num_players: Seats, 1 to 127.
        corner_rule: First moves at the starting corners, as in ``CornexGame``.
        pieces: A piece set, or None for the standard one.

    Raises:
        TypeError: For a size or seat count that is no integer, a rule flag
            that is no bool, pieces that are no ``PieceSet``.
        ValueError: For a size or seat count out of range.
    """

    board_size: int = 20
    num_players: int = 4
    corner_rule: bool = True
    pieces: PieceSet | None = None

    def __post_init__(self) -> None:
        fix = functools.partial(object.__setattr__, self)
        fix("board_size", check_int("board_size", self.board_size, 1, MAX_BOARD_SIZE))
        fix("num_players", check_int("num_players", self.num_players, 1, MAX_PLAYERS))
        for name in RULE_FLAGS:
            value = getattr(self, name)
            if not isinstance(value, (bool, np.bool_)):
                raise TypeError(f"{name} must be a bool, got {type(value).__name__}")
            fix(name, bool(value))
        if self.pieces is not None and not isinstance(self.pieces, PieceSet):
            # The words CornexGame uses for the same argument.
            raise TypeError(f"Argument 'pieces' has incorrect type (expected {PieceSet.__module__}.PieceSet,"
                            f" got {type(self.pieces).__name__})")

    @classmethod
    def from_game(cls, game: Any) -> GameConfig:
        """The configuration of a game (a ``CornexGame``, a ``VectorGame``, a search ``State``: anything
        with ``board_size``, ``num_players``, ``corner_rule`` and ``piece_set``); ``pieces`` is None
        when the game's piece set holds exactly the standard pieces."""
        piece_set = game.piece_set
        board_size, num_players, flags = game.board_size, game.num_players, rule_flags(game)
        return cls(board_size, num_players, pieces=None if is_standard(piece_set) else piece_set, **flags)

    def rule_flags(self) -> dict[str, bool]:
        """Every rule flag by name, in :data:`RULE_FLAGS` order."""
        return rule_flags(self)

    def new_game(self) -> CornexGame:
        """A fresh ``CornexGame`` of this configuration."""
        return CornexGame(board_size=self.board_size, pieces=self.pieces, num_players=self.num_players,
                          **self.rule_flags())

    @property
    def num_actions(self) -> int:
        """The size of this configuration's action space."""
        if self.pieces is None:
            return _standard_actions(self.board_size, self.num_players, tuple(self.rule_flags().items()))
        return int(self.new_game().num_actions)

    def to_dict(self) -> dict[str, Any]:
        """The plain configuration (see the module's documentation).

        Raises ``ValueError`` for a piece set that its pieces do not rebuild (its
        orientations were changed by hand), which the plain form cannot describe.
        """
        return plain_config(self.board_size, self.num_players, self.rule_flags(), self.pieces, self.num_actions)

    @classmethod
    def from_dict(cls, data: Any) -> GameConfig:
        """The configuration of a plain one; ``ValueError`` names the first field that is wrong.

        Keys of others (a dataset's ``agents``, say) are ignored; ``num_actions``, when
        given, must be an integer (:func:`cornex_gym.records.make_game` compares it).
        """
        check_plain(data)
        return cls(data["board_size"], data["num_players"], pieces=plain_pieces(data), **plain_flags(data))


# The rule flags: GameConfig's bool fields, in field order (CornexGame's keywords of the same names).
RULE_FLAGS: tuple[str, ...] = tuple(f.name for f in fields(GameConfig) if f.type in ("bool", bool))
# The flags' defaults, a stored configuration's where it lacks a flag added later.
_FLAG_DEFAULTS: dict[str, bool] = {f.name: bool(f.default) for f in fields(GameConfig) if f.name in RULE_FLAGS}
# The flags every stored configuration holds.
_STORED_FLAGS = ("corner_rule",)


def rule_flags(game: Any) -> dict[str, bool]:
    """The rule flags of anything that has them as attributes (a game, a ``VectorGame``, a ``GameConfig``)."""
    return {name: getattr(game, name) for name in RULE_FLAGS}


def given(config: GameConfig | None, board_size: Any, num_players: Any, corner_rule: Any,
          pieces: Any) -> tuple[Any, Any, dict[str, Any], Any]:
    """The configuration a function was given: ``config``'s values, or the separate ones when it is None
    (``TypeError`` when both are given: the separate ones must then keep their defaults), the rule
    flags as keywords by name (every one of ``config``'s, or ``corner_rule``)."""
    if config is None:
        return board_size, num_players, {"corner_rule": corner_rule}, pieces
    if not isinstance(config, GameConfig):
        raise TypeError(f"config must be a GameConfig or None, got {type(config).__name__}")
    if pieces is not None or (board_size, num_players, corner_rule) != (20, 4, True):
        raise TypeError("give the configuration either as config or as board_size, num_players, corner_rule"
                        " and pieces, not both")
    return config.board_size, config.num_players, config.rule_flags(), config.pieces


# ------------------------------------------------------------- the plain form


def shapes_of(piece_set: PieceSet) -> _Shapes:
    """Every piece's name and squares, in piece order."""
    return tuple((piece.name, tuple((int(x), int(y)) for x, y in piece.squares)) for piece in piece_set.pieces)


@functools.lru_cache(maxsize=1)
def _standard_shapes() -> _Shapes:
    return shapes_of(CornexGame(board_size=1).piece_set)


def is_standard(piece_set: PieceSet) -> bool:
    """Whether a piece set holds exactly the standard pieces (names and squares, in order)."""
    return shapes_of(piece_set) == _standard_shapes()


@functools.lru_cache(maxsize=256)
def _standard_actions(board_size: int, num_players: int, flags: tuple[tuple[str, bool], ...]) -> int:
    return int(CornexGame(board_size=board_size, pieces=None, num_players=num_players, **dict(flags)).num_actions)


def _orientation_squares(piece_set: PieceSet) -> list[list[list[tuple[int, int]]]]:
    return [
        [[(int(x), int(y)) for x, y in o.squares] for o in piece_set.get_orientations(p)]
        for p in range(piece_set.num_pieces)
    ]


def _piece_set(pieces: list[dict[str, Any]]) -> PieceSet:
    return PieceSet([Piece(p["name"], [tuple(square) for square in p["squares"]]) for p in pieces])


def plain_config(board_size: int, num_players: int, flags: Mapping[str, Any], piece_set: PieceSet | None,
                 num_actions: int) -> dict[str, Any]:
    """The plain configuration of these values, as they are (a game's, unchecked, for its record)."""
    pieces: list[dict[str, Any]] | None = None
    if piece_set is not None and not is_standard(piece_set):
        pieces = [{"name": name, "squares": [list(square) for square in squares]}
                  for name, squares in shapes_of(piece_set)]
        if _orientation_squares(_piece_set(pieces)) != _orientation_squares(piece_set):
            raise ValueError("the game's piece set has orientations its pieces do not generate; it cannot be recorded")
    return plain_dict(board_size, num_players, flags, num_actions, pieces)


def plain_dict(board_size: int, num_players: int, flags: Mapping[str, Any], num_actions: int,
               pieces: list[dict[str, Any]] | None) -> dict[str, Any]:
    """The plain configuration of stored values: its keys, in their order (``flags`` by name,
    :func:`plain_flags` of a stored configuration)."""
    return {
        "board_size": int(board_size),
        "num_players": int(num_players),
        **{name: bool(flags[name]) for name in RULE_FLAGS},
        "num_actions": int(num_actions),
        "pieces": pieces,
    }


def plain_flags(config: Mapping[str, Any]) -> dict[str, Any]:
    """The rule flags of a stored configuration by name; a flag it lacks (one added after it was
    stored) is its default."""
    return {name: config.get(name, default) for name, default in _FLAG_DEFAULTS.items()}


def plain_pieces(config: dict[str, Any]) -> PieceSet | None:
    """The piece set of a plain configuration that :func:`check_plain` passed (None for the standard one)."""
    pieces = config.get("pieces")
    try:
        return None if pieces is None else _piece_set(pieces)
    except OverflowError:  # squares whose spread does not fit the engine's 32-bit coordinates
        raise ValueError("record config 'pieces': a piece's squares lie too far apart") from None


def check_plain(config: Any) -> None:
    """``ValueError`` naming the first field of a plain configuration that is wrong."""
    if not isinstance(config, dict):
        raise ValueError(f"record config must be an object, got {type(config).__name__}")
    for key in ("board_size", "num_players"):
        if not is_int(config.get(key)) or config[key] < 0:
            raise ValueError(f"record config {key!r} must be a non-negative integer, got {config.get(key)!r}")
    if config["board_size"] > MAX_BOARD_SIZE or config["num_players"] > MAX_PLAYERS:
        raise ValueError(f"record config: board_size is at most {MAX_BOARD_SIZE} and num_players at most {MAX_PLAYERS}")
    for name in RULE_FLAGS:
        if (name in _STORED_FLAGS or name in config) and not isinstance(config.get(name), bool):
            raise ValueError(f"record config {name!r} must be true or false, got {config.get(name)!r}")
    if config.get("num_actions") is not None and not is_int(config["num_actions"]):
        raise ValueError(f"record config 'num_actions' must be an integer, got {config['num_actions']!r}")
    pieces = config.get("pieces")
    if pieces is None:
        return
    if not isinstance(pieces, list):
        raise ValueError(f"record config 'pieces' must be null or a list, got {type(pieces).__name__}")
    for number, piece in enumerate(pieces):
        if not isinstance(piece, dict) or not (piece.get("name") is None or isinstance(piece.get("name"), str)):
            raise ValueError(f"record config piece {number} must be an object with a name (a string or null)")
        squares = piece.get("squares")
        if (
            not isinstance(squares, list) or not squares
            or not all(isinstance(s, list) and len(s) == 2 and all(is_int(c) and abs(c) < 2**31 for c in s)
                       for s in squares)
        ):
            raise ValueError(f"record config piece {number} needs 'squares', a non-empty list of [x, y] integer pairs")
