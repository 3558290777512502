"""The game record: one game's configuration, seed, agents, moves and final scores, replayed and
checked ply by ply.  Its JSON form, the move notation and the writers and readers are
:mod:`cornex_gym.records`' (which exports everything here); datasets make records of their games
from this module alone."""

from __future__ import annotations

import json
import re
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any, cast

from cornex_gym.actions import action_table
from cornex_gym.core import CornexGame
from cornex_gym.game_config import GameConfig, check_plain, plain_config, plain_flags, plain_pieces, rule_flags
from cornex_gym.game_config import is_int as _is_int

__all__ = ["FORMAT", "VERSION", "GameRecord", "config_of", "make_game"]

FORMAT = "cornex-game-record"
VERSION = 1

_ID_FORM = re.compile(r"#([0-9]+)")


# ---------------------------------------------------------------- piece labels


def _piece_labels(game: CornexGame) -> list[str]:
    """The notation of every piece id: its name when that names it alone, else ``#id``."""
    names = list(game.piece_set.piece_names)
    counts: dict[Any, int] = {}
    for name in names:
        if isinstance(name, str):
            counts[name] = counts.get(name, 0) + 1
    labels = []
    for piece, name in enumerate(names):
        plain = (
            isinstance(name, str) and name != "" and name == name.strip() and counts[name] == 1
            and _ID_FORM.fullmatch(name) is None and ":" not in name and "@" not in name
        )
        labels.append(name if plain else f"#{piece}")
    return labels


# -------------------------------------------------------------- configuration


def config_of(game: CornexGame) -> dict[str, Any]:
    """The configuration of ``game`` as a record stores it (:meth:`GameConfig.to_dict`'s form).

    Raises ``ValueError`` for a piece set that its pieces do not rebuild (its
    orientations were changed by hand), which a record cannot describe.
    """
    return plain_config(game.board_size, game.num_players, rule_flags(game), game.piece_set, game.num_actions)


# The largest game a record's configuration builds: a record of a few hundred kilobytes could
# otherwise describe a game of gigabytes (a thousand pieces on the largest board, or pieces of
# millions of squares).  The standard set is 89 squares, and 315,564 actions on a 64 x 64 board.
MAX_RECORD_SQUARES = 1 << 16
MAX_RECORD_ACTIONS = 1 << 22


def _check_size(config: dict[str, Any]) -> None:
    """``ValueError`` for a custom piece set too large to build a game of (see ``MAX_RECORD_ACTIONS``)."""
    pieces = config.get("pieces")
    if pieces is None:
        return
    squares = sum(len(piece["squares"]) for piece in pieces)
    if squares > MAX_RECORD_SQUARES:
        raise ValueError(f"record config 'pieces': {squares} squares in all, more than the {MAX_RECORD_SQUARES}"
                         " a game of a record is built with")
    size = config["board_size"]
    actions = 0
    for piece in pieces:
        xs = [x for x, _ in piece["squares"]]
        ys = [y for _, y in piece["squares"]]
        # Four quarter turns (one for a piece of one square), each placed wherever it fits.
        turns = 1 if len(piece["squares"]) == 1 else 4
        actions += turns * max(0, size - (max(xs) - min(xs))) * max(0, size - (max(ys) - min(ys)))
    if actions > MAX_RECORD_ACTIONS:
        raise ValueError(f"record config 'pieces': up to {actions} actions on the {size}x{size} board, more than"
                         f" the {MAX_RECORD_ACTIONS} a game of a record is built with")


def make_game(config: dict[str, Any]) -> CornexGame:
    """A fresh game of a record's configuration (checked as :meth:`GameRecord.from_dict` does).

    ``ValueError`` also for a custom piece set of more than ``MAX_RECORD_SQUARES`` squares, or
    whose placements on the board could number more than ``MAX_RECORD_ACTIONS``.
    """
    check_plain(config)
    _check_size(config)
    game = CornexGame(
        board_size=config["board_size"],
        pieces=plain_pieces(config),
        num_players=config["num_players"],
        **plain_flags(config),
    )
    expected = config.get("num_actions")
    if expected is not None and game.num_actions != expected:
        raise ValueError(
            f"the configuration gives {game.num_actions} actions, the record was made with {expected}"
        )
    return game


# --------------------------------------------------------------------- checks


def _int_list(value: Any, name: str) -> list[int]:
    if not isinstance(value, list) or not all(_is_int(v) for v in value):
        raise ValueError(f"record {name!r} must be a list of integers")
    return list(value)


def _check_seed(seed: Any) -> Any:
    if seed is None or _is_int(seed):
        return seed
    if (
        isinstance(seed, dict) and set(seed) == {"entropy", "spawn_key"} and _is_int(seed["entropy"])
        and isinstance(seed["spawn_key"], list) and all(_is_int(k) for k in seed["spawn_key"])
    ):
        return {"entropy": seed["entropy"], "spawn_key": list(seed["spawn_key"])}
    raise ValueError(f"record 'seed' must be null, an integer or {{'entropy', 'spawn_key'}}, got {seed!r}")


# -------------------------------------------------------------------- records


@dataclass
class GameRecord:
    """One game: its configuration, seed, agents, moves and final scores.

    The fields are those of the JSON record (see the table of :mod:`cornex_gym.records`):

    Attributes:
        config: ``board_size``, ``num_players``, ``corner_rule``, ``num_actions``
            and ``pieces`` (None for the standard set); :meth:`new_game` builds
            a game of it.
        actions: The action ids played, in order.
        players: The seat that played each action.
        scores: Every seat's final score, or None for a game not played to its end.
        seed: How the game was seeded: None, an integer, or
            ``{"entropy": int, "spawn_key": [int, ...]}`` for a
            ``numpy.random.SeedSequence``.
        agents: The agent name of every seat, or None.
        metadata: A free JSON object.

    :meth:`to_json` / :meth:`from_json` (and :func:`cornex_gym.records.write_record` /
    :func:`cornex_gym.records.read_record`) convert it; :meth:`replay`, :meth:`positions` and
    :meth:`to_state` play it again, checking every ply; :meth:`move_texts`
    writes its moves in notation.
    """

    config: dict[str, Any]
    actions: list[int] = field(default_factory=list)
    players: list[int] = field(default_factory=list)
    scores: list[int] | None = None
    seed: Any = None
    agents: list[str] | None = None
    metadata: dict[str, Any] = field(default_factory=dict)

    def __len__(self) -> int:
        return len(self.actions)

    # ---------------------------------------------------------------- json

    def to_dict(self) -> dict[str, Any]:
        return {
            "format": FORMAT,
            "version": VERSION,
            "config": self.config,
            "seed": self.seed,
            "agents": self.agents,
            "actions": [int(a) for a in self.actions],
            "players": [int(p) for p in self.players],
            "scores": None if self.scores is None else [int(s) for s in self.scores],
            "metadata": self.metadata,
        }

    def to_json(self, indent: int | None = None) -> str:
        return json.dumps(self.to_dict(), indent=indent)

    @classmethod
    def from_dict(cls, data: Any) -> GameRecord:
        """A record from its JSON object; ``ValueError`` names the first field that is wrong."""
        if not isinstance(data, dict) or data.get("format") != FORMAT:
            raise ValueError(f"not a game record (expected the field format: {FORMAT!r})")
        if not _is_int(data.get("version")) or data.get("version") != VERSION:
            raise ValueError(f"game record version {data.get('version')!r} is not supported (this reads {VERSION})")
        raw = data.get("config")
        check_plain(raw)
        config = cast(dict[str, Any], raw)
        actions = _int_list(data.get("actions"), "actions")
        players = _int_list(data.get("players"), "players")
        if len(players) != len(actions):
            raise ValueError(f"record has {len(actions)} actions but {len(players)} players")
        if any(not 0 <= p < config["num_players"] for p in players):
            raise ValueError(f"record 'players' must hold seats 0..{config['num_players'] - 1}")
        scores = data.get("scores")
        if scores is not None:
            scores = _int_list(scores, "scores")
            if len(scores) != config["num_players"]:
                raise ValueError(f"record has {len(scores)} scores for {config['num_players']} players")
        agents = data.get("agents")
        if agents is not None and (
            not isinstance(agents, list) or not all(isinstance(a, str) for a in agents)
            or len(agents) != config["num_players"]
        ):
            raise ValueError("record 'agents' must be null or one name (a string) per seat")
        metadata = data.get("metadata", {})
        if not isinstance(metadata, dict):
            raise ValueError("record 'metadata' must be an object")
        return cls(dict(config), actions, players, scores, _check_seed(data.get("seed")), agents, metadata)

    @classmethod
    def from_json(cls, text: str | bytes) -> GameRecord:
        try:
            data = json.loads(text)
        except (json.JSONDecodeError, UnicodeDecodeError) as exc:
            raise ValueError(f"not a game record: invalid JSON ({exc})") from None
        except RecursionError:
            raise ValueError("not a game record: JSON nested too deeply") from None
        return cls.from_dict(data)

    # -------------------------------------------------------------- replay

    def new_game(self) -> CornexGame:
        """A fresh game of the record's configuration."""
        return make_game(self.config)

    @property
    def game_config(self) -> GameConfig:
        """The record's configuration as a :class:`~cornex_gym.GameConfig`."""
        return GameConfig.from_dict(self.config)

    def positions(self, game: CornexGame | None = None) -> Iterator[CornexGame]:
        """Play the record on ``game`` (a fresh one by default), yielding it before the
        first move and after every move; ``ValueError`` at the first ply that breaks
        the engine's turn flow or rules."""
        game = self.new_game() if game is None else game
        _open(game)
        yield game
        for ply, (action, player) in enumerate(zip(self.actions, self.players)):
            if game.game_over:
                raise ValueError(f"record ply {ply}: the game is already over")
            if game.current_player != player:
                raise ValueError(f"record ply {ply}: seat {game.current_player} is to move, the record says {player}")
            if not 0 <= action < game.num_actions or not game.play_move(player, action):
                raise ValueError(f"record ply {ply}: action {action} is not legal for seat {player}")
            game.next_player()
            yield game

    def replay(self, ply: int | None = None, game: CornexGame | None = None) -> CornexGame:
        """The game after ``ply`` moves (all of them by default; negative counts from the end).

        A whole replay also checks that the game is over with the recorded scores.
        """
        total = len(self.actions)
        stop = self._stop(ply)
        for done, position in enumerate(self.positions(game)):
            if done == stop:
                break
        if stop == total and self.scores is not None:
            scores = [player.score for player in position.players]
            if not position.game_over:
                raise ValueError("the record's moves do not end the game, but it has final scores")
            if scores != self.scores:
                raise ValueError(f"replayed scores {scores} differ from the recorded {self.scores}")
        return position

    def to_state(self, ply: int | None = None) -> Any:
        """The record replayed into a search ``State`` (its history is the record's moves),
        checked as :meth:`replay` checks a game."""
        from cornex_gym.search import State

        total = len(self.actions)
        stop = self._stop(ply)
        game = self.new_game()
        pieces = None if self.config.get("pieces") is None else game.piece_set
        state = State(config=GameConfig(game.board_size, game.num_players, pieces=pieces, **rule_flags(game)))
        for number, (action, player) in enumerate(zip(self.actions[:stop], self.players[:stop])):
            if state.game_over or state.current_player != player:
                raise ValueError(f"record ply {number}: seat {state.current_player} is to move, the record says {player}")
            try:
                state.play(action)
            except ValueError:
                raise ValueError(f"record ply {number}: action {action} is not legal for seat {player}") from None
        if stop == total and self.scores is not None and state.scores.tolist() != self.scores:
            raise ValueError(f"replayed scores {state.scores.tolist()} differ from the recorded {self.scores}")
        return state

    def moves_until(self, ply: int | None = None) -> list[tuple[int, int]]:
        """The ``(player, action)`` pairs of the first ``ply`` moves (all by default;
        negative counts from the end), as :func:`cornex_gym.render.render_picture` takes them."""
        stop = self._stop(ply)
        return [(int(p), int(a)) for p, a in zip(self.players[:stop], self.actions[:stop])]

    def _stop(self, ply: int | None) -> int:
        """The number of moves that ``ply`` stands for; ``ValueError`` outside ``-len..len``."""
        total = len(self.actions)
        stop = total if ply is None else (ply + total if ply < 0 else ply)
        if not 0 <= stop <= total:
            raise ValueError(f"ply {ply} is outside the record's 0..{total} plies")
        return stop

    def move_texts(self) -> list[str]:
        """Every move in notation."""
        game = self.new_game()
        labels = _piece_labels(game)
        table = action_table(game)
        return [f"{labels[piece]}:{orient}@{x},{y}" for piece, orient, x, y in table[self.actions].tolist()]


def _open(game: CornexGame) -> None:
    # The first seat passes at once when it has nothing to play.
    if not game.game_over and not game.has_valid_moves(game.current_player):
        game.next_player()
