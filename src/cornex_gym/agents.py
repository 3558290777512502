"""Simple policies for self-play, baselines and environment opponents.

A policy is any callable ``policy(game, player_idx) -> action id`` that returns a
legal action of ``player_idx`` in ``game`` (a ``CornexGame``).  Policies that draw
random numbers keep their own ``numpy.random.Generator`` and offer
``seed(seed)``; the environments call it on every reset so that a seeded episode
is repeatable.
"""

from __future__ import annotations

import os
import threading
from collections import OrderedDict
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

from cornex_gym.actions import PIECE, action_table
from cornex_gym.core import CornexGame

__all__ = [
    "POLICIES",
    "GreedyAgent",
    "Policy",
    "RandomAgent",
    "action_piece_ids",
    "make_policy",
    "play_game",
]

Policy = Callable[[CornexGame, int], int]


def action_piece_ids(game: CornexGame) -> NDArray[np.int32]:
    """The piece id of every action id of ``game`` (a read-only column of the action table)."""
    return action_table(game)[:, PIECE]


def _legal_actions(game: CornexGame, player_idx: int) -> NDArray[np.intp]:
    legal = np.flatnonzero(game.get_valid_actions(player_idx))
    if legal.size == 0:
        raise ValueError(f"player {player_idx} has no legal action")
    return legal


class RandomAgent:
    """Plays a legal action drawn uniformly from the player's mask.

    ``agent(game, player_idx)`` returns the action id; ``ValueError`` when the
    player has no legal action.

    Args:
        seed: Seeds the agent's generator (``numpy.random.default_rng``);
            :meth:`seed` seeds it again.
    """

    name = "random"

    def __init__(self, seed: int | None = None) -> None:
        self.rng = np.random.default_rng(seed)

    def seed(self, seed: int | None = None) -> None:
        """A new generator from ``seed`` (from the system's entropy for None)."""
        self.rng = np.random.default_rng(seed)

    def __call__(self, game: CornexGame, player_idx: int) -> int:
        legal = _legal_actions(game, player_idx)
        return int(legal[self.rng.integers(legal.size)])

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"


class GreedyAgent(RandomAgent):
    """Plays a legal action of the largest piece it can place.

    Among the legal actions of the largest pieces (several pieces may share the
    largest size) one is drawn uniformly with the agent's generator.

    Args:
        seed: Seeds the agent's generator, as for :class:`RandomAgent`.
    """

    name = "greedy"

    def __init__(self, seed: int | None = None) -> None:
        super().__init__(seed)
        # Piece size per action id, kept for the game object it was built for.
        self._sizes_key: tuple[int, int, int] | None = None
        self._sizes: NDArray[np.intp] = np.empty(0, dtype=np.intp)

    def _action_sizes(self, game: CornexGame) -> NDArray[np.intp]:
        key = (id(game.piece_set), game.board_size, game.num_actions)
        if key != self._sizes_key:
            piece_set = game.piece_set
            piece_sizes = np.array(
                [piece_set.get_piece(p).size for p in range(piece_set.num_pieces)], dtype=np.intp
            )
            self._sizes = piece_sizes[action_piece_ids(game)]
            self._sizes_key = key
        return self._sizes

    def __call__(self, game: CornexGame, player_idx: int) -> int:
        legal = _legal_actions(game, player_idx)
        sizes = self._action_sizes(game)[legal]
        best = legal[sizes == sizes.max()]
        return int(best[self.rng.integers(best.size)])

    def __getstate__(self) -> dict[str, Any]:
        # The size table is rebuilt on demand: the piece set's id means nothing elsewhere.
        state = self.__dict__.copy()
        state["_sizes_key"] = None
        state["_sizes"] = np.empty(0, dtype=np.intp)
        return state


def _mcts_agent(seed: int | None = None, **options: Any) -> Policy:
    # Imported on first use: the search module is a native module of its own.
    from cornex_gym.search import MCTSAgent

    return MCTSAgent(seed, **options)


# Loaded networks, shared by the net agents made by name: one session per file (as it is on disk) and
# thread count, however many games or seats play it. The oldest goes when more are asked for.
_NETWORKS: OrderedDict[tuple[str, int, int, int | None], Any] = OrderedDict()
_NETWORKS_HELD = 4
_NETWORKS_LOCK = threading.Lock()


def _network(path: str | os.PathLike[str], num_threads: int | None) -> Any:
    from cornex_gym.learn.evaluator import OnnxEvaluator

    real = os.path.realpath(path)
    stat = os.stat(real)
    key = (real, stat.st_mtime_ns, stat.st_size, num_threads)
    with _NETWORKS_LOCK:
        evaluator = _NETWORKS.get(key)
        if evaluator is None:
            evaluator = _NETWORKS[key] = OnnxEvaluator(real, num_threads=num_threads)
            while len(_NETWORKS) > _NETWORKS_HELD:
                _NETWORKS.popitem(last=False)
        _NETWORKS.move_to_end(key)
        return evaluator


def _net_agent(seed: int | None = None, path: str | None = None, num_threads: int | None = None,
               **options: Any) -> Policy:
    # The network's search, on ONNX Runtime (the net extra): the shipped network unless a path is given.
    from cornex_gym.learn.play import NetAgent
    from cornex_gym.networks import default_network

    return NetAgent(_network(path if path is not None else default_network(), num_threads), seed, **options)


POLICIES: dict[str, Callable[..., Policy]] = {
    RandomAgent.name: RandomAgent,
    GreedyAgent.name: GreedyAgent,
    "mcts": _mcts_agent,
    "net": _net_agent,
}


def make_policy(name: str, seed: int | None = None, **options: Any) -> Policy:
    """A new policy by its name in :data:`POLICIES` ("random", "greedy", "mcts" or "net");
    ``options`` go to its constructor (``simulations=`` for "mcts" and "net", ``path=`` of an
    exported network for "net", whose default is the shipped network)."""
    try:
        factory = POLICIES[name]
    except KeyError:
        known = ", ".join(sorted(POLICIES))
        raise ValueError(f"unknown policy {name!r} (known: {known})") from None
    return factory(seed, **options)


def play_game(game: CornexGame, policies: Sequence[Policy]) -> int:
    """Play ``game`` to its end, seat ``i`` moving by ``policies[i]``; return the number of moves.

    Turns follow the engine: the seat to move is ``current_player`` and
    ``next_player`` skips seats that cannot move.
    """
    if len(policies) != game.num_players:
        raise ValueError(f"expected {game.num_players} policies, got {len(policies)}")
    moves = 0
    if not game.game_over and not game.has_valid_moves(game.current_player):
        game.next_player()
    while not game.game_over:
        seat = game.current_player
        action = policies[seat](game, seat)
        if not game.play_move(seat, action):
            raise RuntimeError(f"the policy of seat {seat} chose the illegal action {action!r}")
        game.next_player()
        moves += 1
    return moves
