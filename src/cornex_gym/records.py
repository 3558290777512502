"""Move notation and game records.

Move notation
-------------

A move is written ``PIECE:ORIENTATION@X,Y``, for example ``L4:1@3,5``: the
piece's name, the orientation id (its position in the piece's orientation
list, 0 to 3 for the standard pieces), and the move's position (the cell onto
which the orientation's offset (0, 0) is laid, ``x`` the column, ``y`` the
row).  A piece whose name cannot stand for it alone (no name, a name another
piece of the set shares, or a name of the form ``#N``) is written ``#ID`` with
its piece id.  :func:`move_to_text` and :func:`text_to_action` convert between
action ids and this text; bad text raises ``ValueError`` saying what is wrong.

Game records
------------

A record is one JSON object (UTF-8) with these fields:

=================  ===========================================================
field              content
=================  ===========================================================
``format``         ``"cornex-game-record"``
``version``        ``1``
``config``         ``{"board_size": int, "num_players": int,
                   "corner_rule": bool, "num_actions": int, "pieces": null}``;
                   ``pieces`` is ``null`` for the standard set, else a list in
                   piece order of ``{"name": str or null, "squares":
                   [[x, y], ...]}``; ``num_actions`` is a check that the
                   configuration rebuilds the same action space
``seed``           how the game was seeded: ``null``, an integer, or
                   ``{"entropy": int, "spawn_key": [int, ...]}`` for a
                   ``numpy.random.SeedSequence``
``agents``         the agent name of every seat, or ``null``
``actions``        the action ids played, in order
``players``        the seat that played each action (same length)
``scores``         the final score of every seat, or ``null`` for a game not
                   played to its end
``metadata``       a free JSON object (event, timing, search settings, ...)
=================  ===========================================================

Turn flow in a record is the engine's: starting from a fresh game, the seat
to move plays (``play_move``) and the turn passes (``next_player``), which
skips seats that cannot move; before the first move, the turn passes once if
the first seat has nothing to play.  :meth:`GameRecord.replay` checks every
ply against that flow and the final scores against the record.

:func:`records_from_rollout` turns the columnar records of a native rollout
(``actions``, ``players``, ``offsets``, ``scores``, ``config``) into records.
"""

from __future__ import annotations

import errno
import os
import re
import stat
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np

from cornex_gym.core import CornexGame, Move, Piece, PieceSet
from cornex_gym.game_config import MAX_BOARD_SIZE as MAX_BOARD_SIZE  # the largest board a record describes
from cornex_gym.game_config import plain_flags
from cornex_gym.game_record import FORMAT as FORMAT
from cornex_gym.game_record import VERSION as VERSION
from cornex_gym.game_record import GameRecord as GameRecord
from cornex_gym.game_record import _ID_FORM, _check_seed, _open
from cornex_gym.game_record import _piece_labels as _piece_labels  # also the web page's
from cornex_gym.game_record import config_of as config_of
from cornex_gym.game_record import make_game as make_game

__all__ = [
    "FORMAT",
    "VERSION",
    "GameRecord",
    "GameRecorder",
    "config_of",
    "make_game",
    "move_to_text",
    "read_record",
    "records_from_rollout",
    "save_gif",
    "text_to_action",
    "write_record",
]

_INT = re.compile(r"[+-]?[0-9]+")


# ------------------------------------------------------------------- notation


def move_to_text(game: CornexGame, action: int) -> str:
    """The notation of action id ``action`` of ``game``, such as ``"L4:1@3,5"``."""
    if isinstance(action, bool) or not hasattr(action, "__index__"):
        raise ValueError(f"an action id is an integer, got {action!r}")
    action = action.__index__()
    if not 0 <= action < game.num_actions:
        raise ValueError(f"action {action} is outside the action space 0..{game.num_actions - 1}")
    move = game.get_move(action)
    return f"{_piece_labels(game)[move.piece_id]}:{move.orientation_id}@{move.x},{move.y}"


def _parse_int(text: str, what: str, whole: str) -> int:
    text = text.strip()
    if _INT.fullmatch(text) is None:
        raise ValueError(f"move {whole!r}: {what} must be an integer, got {text!r}")
    return int(text)


def text_to_action(game: CornexGame, text: str) -> int:
    """The action id of a move written as ``PIECE:ORIENTATION@X,Y``."""
    if not isinstance(text, str):
        raise ValueError(f"a move is a string such as 'L4:1@3,5', got {type(text).__name__}")
    whole = text
    head, at, position = text.strip().rpartition("@")
    if not at:
        raise ValueError(f"move {whole!r}: expected PIECE:ORIENTATION@X,Y (no '@' before the position)")
    label, colon, orient_text = head.rpartition(":")
    if not colon:
        raise ValueError(f"move {whole!r}: expected PIECE:ORIENTATION@X,Y (no ':' before the orientation)")
    coords = position.split(",")
    if len(coords) != 2:
        raise ValueError(f"move {whole!r}: the position must be X,Y, got {position.strip()!r}")
    orient = _parse_int(orient_text, "the orientation", whole)
    x = _parse_int(coords[0], "x", whole)
    y = _parse_int(coords[1], "y", whole)

    label = label.strip()
    labels = _piece_labels(game)
    by_id = _ID_FORM.fullmatch(label)
    if by_id is not None:
        piece = int(by_id.group(1))
        if piece >= len(labels):
            raise ValueError(f"move {whole!r}: no piece #{piece} (piece ids run 0..{len(labels) - 1})")
    elif label in labels:
        piece = labels.index(label)
    else:
        raise ValueError(f"move {whole!r}: unknown piece {label!r} (pieces: {', '.join(labels)})")

    orientations = len(game.piece_set.get_orientations(piece))
    if not 0 <= orient < orientations:
        raise ValueError(
            f"move {whole!r}: piece {labels[piece]} has orientations 0..{orientations - 1}, not {orient}"
        )
    size = game.board_size
    try:
        return int(game.get_action(Move(piece, orient, x, y)))
    except (KeyError, OverflowError):
        raise ValueError(
            f"move {whole!r}: piece {labels[piece]} in orientation {orient} does not fit on the "
            f"{size}x{size} board at ({x}, {y})"
        ) from None


class GameRecorder:
    """Builds the record of a game while it is played.

    ``recorder = GameRecorder(game, seed=..., agents=...)`` on a fresh game
    (its turn opened as :meth:`GameRecord.positions` does), then
    ``recorder.play(action)`` for every move (or ``recorder.play_out(policies)``),
    then ``recorder.record()``.

    Args:
        game: A fresh (or just reset) game; the recorder plays on it.
        seed: The record's ``seed`` (None, an integer, or a ``SeedSequence``'s
            entropy and spawn key as a dict).
        agents: The agent name of every seat, or None.
        metadata: The record's free JSON object.

    Raises:
        ValueError: For a configuration a record cannot describe, or a seed of
            another form.
    """

    def __init__(self, game: CornexGame, seed: Any = None, agents: Sequence[str] | None = None,
                 metadata: dict[str, Any] | None = None) -> None:
        self.game = game
        self._record = GameRecord(config_of(game), seed=_check_seed(seed),
                                  agents=None if agents is None else list(agents), metadata=dict(metadata or {}))
        _open(game)

    def play(self, action: int) -> None:
        """The player to move plays ``action`` and the turn passes; ``ValueError`` if it is illegal."""
        game = self.game
        if game.game_over:
            raise ValueError("the game is over")
        player = game.current_player
        if not game.play_move(player, action):
            raise ValueError(f"action {action} is not legal for seat {player}")
        game.next_player()
        self._record.actions.append(int(action))
        self._record.players.append(int(player))

    def play_out(self, policies: Sequence[Any]) -> int:
        """Play the game to its end, seat ``i`` moving by ``policies[i](game, i)``;
        returns the number of moves played."""
        game = self.game
        if len(policies) != game.num_players:
            raise ValueError(f"expected {game.num_players} policies, got {len(policies)}")
        moves = 0
        while not game.game_over:
            seat = game.current_player
            self.play(policies[seat](game, seat))
            moves += 1
        return moves

    def record(self) -> GameRecord:
        """The record so far, with the final scores once the game is over."""
        record = self._record
        scores = [int(p.score) for p in self.game.players] if self.game.game_over else None
        return GameRecord(dict(record.config), list(record.actions), list(record.players), scores,
                          record.seed, None if record.agents is None else list(record.agents),
                          dict(record.metadata))


def write_record(record: GameRecord, path: str | os.PathLike[str]) -> Path:
    """Write ``record`` as JSON to ``path``; returns the path."""
    target = Path(path)
    target.write_text(record.to_json() + "\n", encoding="utf-8")
    return target


def read_record(path: str | os.PathLike[str]) -> GameRecord:
    """Read a record written by :func:`write_record` (``ValueError`` for anything else).

    Only a regular file (or a link to one) is read: a FIFO would wait for a writer
    for ever and a device (``/dev/zero``) would never end.  Opened without waiting
    and checked on the open file, so that what is read is what was checked.
    """
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as handle:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), str(path))
        if not stat.S_ISREG(mode):
            raise ValueError(f"{os.fspath(path)} is {file_kind(mode)}, not a regular file (not a game record)")
        data = handle.read()
    return GameRecord.from_json(data)


def file_kind(mode: int) -> str:
    """What a file that is no regular file is, from its ``st_mode``: "a FIFO", "a character device", ..."""
    kinds = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
             (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))
    return next((name for test, name in kinds if test(mode)), "no regular file")


def records_from_rollout(rollout: Any, agents: Sequence[str] | None = None,
                         seed: int | None = None) -> list[GameRecord]:
    """One record per game of a native rollout's columnar records.

    Game ``g`` of a rollout seeded with ``seed`` (its ``seed`` attribute by
    default) records the seed ``{"entropy": seed, "spawn_key": [first_game + g]}``
    it was played from.  ``agents`` (one name per seat) are the records'
    agents; by default, the rollout's own (its ``agents`` attribute), and
    ``None`` for columns that do not say who played.
    """
    config = dict(rollout.config)
    piece_set = getattr(rollout, "_piece_set", None)
    if piece_set is None and config.get("pieces") is not None:
        piece_set = PieceSet([Piece(None if isinstance(p, list) else p.get("name"),
                                    [tuple(c) for c in (p if isinstance(p, list) else p["squares"])])
                              for p in config["pieces"]])
    game = CornexGame(board_size=config["board_size"], pieces=piece_set, num_players=config["num_players"],
                      **plain_flags(config))
    base = config_of(game)
    seed = seed if seed is not None else getattr(rollout, "seed", None)
    if agents is None:
        agents = getattr(rollout, "agents", None) or None
    if agents is not None:
        agents = [str(a) for a in agents]
        if len(agents) != config["num_players"]:
            raise ValueError(f"expected one agent name per seat ({config['num_players']}), got {len(agents)}")
    first = int(getattr(rollout, "first_game", 0))
    actions, players, offsets, scores = rollout.actions, rollout.players, rollout.offsets, rollout.scores
    records = []
    for g in range(len(offsets) - 1):
        lo, hi = int(offsets[g]), int(offsets[g + 1])
        records.append(GameRecord(
            dict(base), actions[lo:hi].tolist(), players[lo:hi].tolist(), [int(s) for s in scores[g]],
            None if seed is None else {"entropy": int(seed), "spawn_key": [first + g]},
            None if agents is None else list(agents),
        ))
    return records


def save_gif(record: GameRecord, path: str | os.PathLike[str], cell_size: int = 16,
             frame_ms: int = 300, final_ms: int = 2000) -> Path:
    """Write an animated GIF of the whole game: the empty board, then every move.

    Every frame is the picture :func:`cornex_gym.render.save_png` draws of that
    position: pieces outlined, starting corners ringed, the last move dotted,
    and the legend with the scores so far.  The last frame shows ``final_ms``
    milliseconds, the others ``frame_ms``.
    """
    try:
        from PIL import Image
    except ImportError as exc:
        raise ImportError("writing GIF files needs Pillow; install it with: pip install 'cornex_gym[png]'") from exc
    from cornex_gym import render

    moves = record.moves_until()
    # The legend differs in size from frame to frame: every frame gets the largest. It is measured
    # first, and the frames are drawn one at a time as they are written: a game of many plies on a
    # large board would otherwise hold gigabytes of pictures.
    legends = [render.legend_size(game, moves[:ply]) for ply, game in enumerate(record.positions())]
    first = render.render_picture(next(record.positions()), cell_size=cell_size, moves=[])
    board_height = first.shape[0] - legends[0][0]
    height = board_height + max(legend_height for legend_height, _ in legends)
    width = max(first.shape[1], *(legend_width for _, legend_width in legends))

    def frames() -> Any:
        for ply, game in enumerate(record.positions()):
            yield _gif_frame(Image, render.render_picture(game, cell_size=cell_size, moves=moves[:ply]), height, width)

    pictures = frames()
    durations = [frame_ms] * (len(legends) - 1) + [final_ms]
    target = Path(path)
    next(pictures).save(target, format="GIF", save_all=True, append_images=pictures, duration=durations, loop=0,
                        disposal=1, optimize=False)
    return target


def _gif_frame(image_module: Any, picture: Any, height: int, width: int) -> Any:
    """A GIF frame of an RGB picture, padded with white to ``height`` x ``width``: a palette
    image holding the picture's own colours exactly when they are at most 256 (they are,
    but for the shades of the legend's text where a font smooths it heavily)."""
    canvas = np.full((height, width, 3), 255, dtype=np.uint8)
    canvas[: picture.shape[0], : picture.shape[1]] = picture
    pixels = canvas.reshape(-1, 3).astype(np.uint32)
    keys, index = np.unique((pixels[:, 0] << 16) | (pixels[:, 1] << 8) | pixels[:, 2], return_inverse=True)
    if len(keys) > 256:
        return image_module.fromarray(canvas).convert("P", palette=image_module.Palette.ADAPTIVE)
    colors = np.stack([keys >> 16, (keys >> 8) & 255, keys & 255], axis=1).astype(np.uint8)
    frame = image_module.frombytes("P", (width, height), index.astype(np.uint8).tobytes())
    frame.putpalette(colors.tobytes())
    return frame


def __getattr__(name: str) -> Any:
    # Datasets (Parquet, needing pyarrow) are read here too, without importing pyarrow with this module.
    if name == "read_dataset":
        from cornex_gym.dataset import read_dataset

        return read_dataset
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
