"""Many games per call: ``VectorGame`` and native self-play (``rollout``).

``VectorGame`` holds N games of one configuration as plain native states and
steps them together on its own threads, with arrays in and out::

    vg = VectorGame(256, num_threads=4)
    while not vg.game_over.all():
        masks = vg.masks()                      # bool [N, num_actions], reused
        actions = pick(masks)                   # any int array [N]
        rewards, terminated = vg.step(actions)  # games that are over ignore theirs

``rollout`` plays whole games with native agents ("random", "greedy") and
returns their records as columns.  Game ``g`` of a run (``g = first_game + i``)
is played with its own generator, seeded from
``numpy.random.SeedSequence(seed, spawn_key=(g,))``, so its record is the
same however the run is split into calls, shards or threads.

A game starts the way a game loop over ``CornexGame`` starts it: when the
first player has no legal move, ``next_player()`` passes the turn before the
first move (``cornex_gym.agents.play_game`` does the same).
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

from cornex_gym.core import CornexGame, PieceSet
from cornex_gym.core import cornex_native as _native
from cornex_gym.game_config import MAX_BOARD_SIZE as MAX_BOARD_SIZE  # the largest board native games represent
from cornex_gym.game_config import GameConfig, given, is_standard, plain_flags, rule_flags

__all__ = ["AGENTS", "MAX_BOARD_SIZE", "Rollout", "VectorGame", "rollout"]

AGENTS: tuple[str, ...] = ("random", "greedy")  # the native agents


def _config(vg: _native.VectorGame) -> dict[str, Any]:
    # Not a GameConfig: native games of no seats exist.
    pieces = vg.piece_set
    shapes = None if is_standard(pieces) else [[list(square) for square in piece.squares] for piece in pieces.pieces]
    return {"board_size": vg.board_size, "num_players": vg.num_players, **rule_flags(vg), "pieces": shapes}


@dataclass(frozen=True, eq=False)
class Rollout:
    """Records of games played natively, as columns.

    Ply ``k`` of game ``i`` (``offsets[i] <= k < offsets[i + 1]``) is action
    ``actions[k]`` played by player ``players[k]``; ``scores[i]`` are the final
    scores.  ``config`` is a plain dict (board_size, num_players, corner_rule,
    pieces: None for the standard set, else each piece's squares as lists).
    :func:`cornex_gym.records.records_from_rollout` turns the games into game
    records.

    Attributes:
        num_games: Number of games ``G``.
        num_players: Seats per game ``P``.
        board_size: Side of the board.
        config: The configuration, as above.
        actions: ``int32``, every game's action ids one after the other.
        players: ``int8``, the seat that played each action.
        offsets: ``int64`` ``(G + 1,)``, where each game's plies begin (and the end).
        scores: ``int32`` ``(G, P)``, the final scores.
        seed: The run's seed: game ``g`` was played from
            ``numpy.random.SeedSequence(seed, spawn_key=(g,))``.
        first_game: The number ``g`` of game 0 in its run.
        agents: The agent of every seat, in seat order.
    """

    num_games: int
    num_players: int
    board_size: int
    config: dict[str, Any]
    actions: NDArray[np.int32]
    players: NDArray[np.int8]
    offsets: NDArray[np.int64]
    scores: NDArray[np.int32]
    seed: int
    first_game: int
    agents: tuple[str, ...] = ()
    _piece_set: Any = field(repr=False, default=None)

    def game_actions(self, i: int) -> NDArray[np.int32]:
        """The actions of game ``i``, in play order."""
        i = self._index(i)
        return self.actions[self.offsets[i] : self.offsets[i + 1]]

    def game(self, i: int) -> CornexGame:
        """Game ``i`` replayed on a new ``CornexGame``: equal to playing it there."""
        i = self._index(i)
        config = self.config
        game = CornexGame(
            board_size=config["board_size"], pieces=self._piece_set,
            num_players=config["num_players"], **plain_flags(config),
        )
        if not game.game_over and (game.num_players == 0 or not game.has_valid_moves(game.current_player)):
            game.next_player()
        for k in range(int(self.offsets[i]), int(self.offsets[i + 1])):
            player = int(self.players[k])
            if player != game.current_player or not game.play_move(player, int(self.actions[k])):
                raise ValueError(f"ply {k - int(self.offsets[i])} of game {i} does not replay")
            game.next_player()
        return game

    def _index(self, i: int) -> int:
        i = int(i)
        if i < 0:
            i += self.num_games
        if not 0 <= i < self.num_games:
            raise IndexError(f"game {i} out of range for {self.num_games} games")
        return i


class VectorGame(_native.VectorGame):
    """Many games of one configuration, stepped together on native threads.

    Args:
        num_games: Number of games ``N`` (0 or more); they start fresh.
        board_size: Side of the square board, 1 to 64.
        num_players: Seats per game, 1 to 127.
        corner_rule: First moves at the starting corners, as in ``CornexGame``.
        pieces: A piece set, or None for the standard one.
        seed: Seeds the games' generators (those of the native agents of
            :meth:`autoplay`), as :meth:`reset` does.
        num_threads: Threads the calls run on, the calling one included;
            results never depend on it.

    Raises:
        ValueError: For a configuration native games cannot hold.
        MemoryError: When the games need more memory than the machine has,
            before anything is allocated.
        RuntimeError: When the system refuses a thread.

    Arrays in and out, ``A`` being ``num_actions``:

    - ``masks(out=None)``: ``bool`` ``(N, A)``, the legal actions of every
      game's player to move (a reused buffer unless ``out`` is given; all False
      in a game that is over).
    - ``step(actions)``: one action id per game for its player to move; returns
      ``(rewards, terminated)``, ``float32`` ``(N, P)`` (+1 for each seat on the
      top score, -1 for the others, 0 for all when all are equal, at the step
      that ends a game; 0 otherwise) and ``bool`` ``(N,)``. Every action is
      checked before anything changes: an id out of range or an illegal one
      raises ``ValueError`` naming the first game, and no game changes; games
      that are over ignore their action.
    - ``observations(out=None, seats=None)``: ``int8`` ``(N, S, S, 2P + 2)``,
      the environments' planes, each game seen from its player to move or from
      ``seats[i]``.
    - ``reset(seed=None, indices=None)``: new games (all, or those listed);
      game ``i`` is seeded from ``numpy.random.SeedSequence(seed, spawn_key=(i,))``.
    - ``autoplay(agents, learners, per_game=False)``: the native agents
      (``"random"``, ``"greedy"``) play every turn of the seats outside
      ``learners`` (with ``per_game``, one learner seat per game) until each
      game waits for a learner or is over; returns rewards and terminated as
      :meth:`step` does.
    - ``to_game(i)`` / ``from_games(games)``: to and from ``CornexGame``
      (``ValueError`` for a game native games cannot represent).
    - :meth:`rollout`: whole games with native agents, as columns.

    The arrays a call reuses (``masks``, ``observations``, ``step``'s and
    ``autoplay``'s) cannot be resized: their memory is the object's, not the
    array's. An ``out`` given is written with the interpreter lock held, so
    that no other thread can resize or free it meanwhile.

    ``current_players`` (``int32`` ``(N,)``), ``game_over`` (``bool``) and
    ``scores`` (``int32`` ``(N, P)``) are read-only live views.  A game starts
    as a loop over ``CornexGame`` starts it: a first player without a legal
    move passes the turn before the first move.  While a call runs on the
    threads the object is busy, and a call from another Python thread raises
    ``RuntimeError``.
    """

    __slots__ = ()

    def rollout(
        self, num_games: int, agents: Sequence[str] | str = ("random",), seed: int | None = 0, first_game: int = 0
    ) -> Rollout:
        """Whole games of this configuration played natively on this object's threads.

        ``agents``: one name per seat, or one for every seat.  ``seed=None`` draws a
        seed from the system's entropy (kept in ``Rollout.seed``, so the run can
        be played again).  The games held by this object are not touched.
        """
        num_games = _non_negative(num_games, "num_games")
        first_game = _non_negative(first_game, "first_game")
        if seed is None:
            seed = int(np.random.SeedSequence().generate_state(1, np.uint64)[0])
        seed = _non_negative(seed, "seed")
        actions, players, offsets, scores = self._rollout(num_games, agents, seed, first_game)
        return Rollout(
            num_games=num_games, num_players=self.num_players, board_size=self.board_size,
            config=_config(self), actions=actions, players=players, offsets=offsets, scores=scores,
            seed=seed, first_game=first_game, agents=_seat_agents(agents, self.num_players),
            _piece_set=self.piece_set,
        )


def _seat_agents(agents: Sequence[str] | str, players: int) -> tuple[str, ...]:
    """The agent of every seat, from the names a rollout was given (already checked by it)."""
    names = (agents,) if isinstance(agents, str) else tuple(str(name) for name in agents)
    return names * players if len(names) == 1 else names


def _non_negative(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    if value < 0:
        raise ValueError(f"{name} must be non-negative, got {value}")
    return int(value)


def rollout(
    num_games: int,
    *,
    board_size: int = 20,
    num_players: int = 4,
    corner_rule: bool = True,
    pieces: PieceSet | None = None,
    agents: Sequence[str] | str = ("random",),
    seed: int | None = 0,
    first_game: int = 0,
    num_threads: int = 1,
    config: GameConfig | None = None,
) -> Rollout:
    """Play ``num_games`` whole games natively; see :meth:`VectorGame.rollout`.

    ``config``: the configuration as one :class:`~cornex_gym.GameConfig`, in place of
    ``board_size``, ``num_players``, ``corner_rule`` and ``pieces``.
    """
    board_size, num_players, flags, pieces = given(config, board_size, num_players, corner_rule, pieces)
    vg = VectorGame(0, board_size=board_size, num_players=num_players, **flags, pieces=pieces, num_threads=num_threads)
    return vg.rollout(num_games, agents=agents, seed=seed, first_game=first_game)
