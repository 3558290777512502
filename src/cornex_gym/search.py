"""Tree search: a native game state with exact undo, and batched PUCT search.

:class:`State` is one game in native form: ``play`` validates and passes the
turn exactly as ``CornexGame.play_move`` + ``next_player`` do, ``undo`` takes a
play back bit for bit (back to the first position), ``hash`` is a 64-bit
Zobrist hash of the cells, the pieces held, the stuck players and the player
to move, ``copy`` copies the position and shares the undo log (the plays so
far are kept once and read by both states, each undoing back to the first
position), and ``to_bytes`` / ``from_bytes``
store the first position and the history in a few hundred bytes (versioned,
with a checksum). A fresh state is *opened* as game records are: when the
first seat has nothing to play, the turn passes at once.

:class:`MCTS` searches a batch of root states at once. Each node keeps the
sum of the value vectors backed up through it (one value per player, in
absolute seat order) and the player to move picks the child best for its own
component (max^n backups, any player count). Leaves are handed out for a
network with :meth:`MCTS.pending` and their evaluations taken with
:meth:`MCTS.feed`; :meth:`MCTS.run` loops for you, natively with uniform
priors and random playouts when no evaluator is given. Tree work runs with
the interpreter lock released, roots spread over ``num_threads`` threads;
each root draws from its own seeded stream, so results do not depend on the
thread count.
"""

from __future__ import annotations

import struct
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from cornex_gym.core import CornexGame, PieceSet
from cornex_gym.core.cornex_native import SearchState, SearchTreeBatch

__all__ = ["MCTS", "Leaves", "MCTSAgent", "State"]

# Fresh games of the standard configurations, read for their rules only.
_TEMPLATES: dict[tuple[int, int, bool], CornexGame] = {}


def _template(board_size: int, num_players: int, corner_rule: bool, pieces: PieceSet | None) -> CornexGame:
    for name, value in (("board_size", board_size), ("num_players", num_players)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
            raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    if not 1 <= board_size <= 64:
        raise ValueError(f"board_size must be between 1 and 64, got {board_size}")
    if not 1 <= num_players <= 127:
        raise ValueError(f"num_players must be between 1 and 127, got {num_players}")
    key = (int(board_size), int(num_players), bool(corner_rule))
    if pieces is not None:
        return CornexGame(board_size=key[0], pieces=pieces, num_players=key[1], corner_rule=key[2])
    game = _TEMPLATES.get(key)
    if game is None:
        game = _TEMPLATES[key] = CornexGame(board_size=key[0], num_players=key[1], corner_rule=key[2])
    return game


class State(SearchState):
    """One game for tree search (see the module's documentation).

    ``State(board_size=20, num_players=4, corner_rule=True, pieces=None)``;
    ``State.from_game(game)`` takes the position of a plain ``CornexGame``
    (``ValueError`` for one it cannot represent) and ``to_game()`` makes one.

    Args:
        board_size: Side of the square board, 1 to 64.
        num_players: Seats, 1 to 127.
        corner_rule: First moves at the starting corners, as in ``CornexGame``.
        pieces: A piece set, or None for the standard one.

    ``play(action)`` validates the move and passes the turn as ``play_move`` +
    ``next_player`` do (``ValueError``, nothing changed, for an illegal
    action); ``undo()`` takes the last play back (``IndexError`` at the first
    position); ``hash`` is a 64-bit Zobrist hash of the position; ``copy()``,
    ``to_bytes()`` / :meth:`from_bytes` copy and store it.  ``mask()``,
    ``legal_actions()``, :meth:`observation`, ``returns()``, ``scores``,
    ``history``, ``current_player`` and ``game_over`` read it.
    """

    __slots__ = ()

    def __new__(cls, board_size: int = 20, num_players: int = 4, corner_rule: bool = True,
                pieces: PieceSet | None = None) -> State:
        return super().__new__(cls, _template(board_size, num_players, corner_rule, pieces))

    def observation(self, player: int | None = None) -> NDArray[np.int8]:
        """The environments' planes ``[size, size, 2P + 2]`` seen from ``player`` (the mover by default)."""
        return self._observation(player)

    @classmethod
    def from_bytes(cls, data: bytes, pieces: PieceSet | None = None) -> State:
        """The state :meth:`to_bytes` wrote (``pieces``: the piece set it was made with, when not the standard).

        Damaged or foreign bytes raise ``ValueError``.
        """
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"expected bytes, got {type(data).__name__}")
        data = bytes(data)
        # Header, checksum and version first: nothing is built for bytes that fail them.
        SearchState._check_bytes(data)
        flags, board_size, players = struct.unpack_from("<BBB", data, 5)
        if not 1 <= board_size <= 64 or not 1 <= players <= 127:
            raise ValueError("damaged state bytes (bad configuration)")
        state = cls(board_size, players, bool(flags & 1), pieces)
        state._load_bytes(data)
        return state

    def __reduce__(self) -> tuple[Any, ...]:
        pieces = None if _is_standard(self.piece_set) else self.piece_set
        return (_from_bytes, (type(self), self.to_bytes(), pieces))

    def __repr__(self) -> str:
        return (f"State(board_size={self.board_size}, num_players={self.num_players}, "
                f"current_player={self.current_player}, plies={len(self.history)}, game_over={self.game_over})")


def _from_bytes(cls: type[State], data: bytes, pieces: PieceSet | None) -> State:
    return cls.from_bytes(data, pieces)


def _is_standard(piece_set: PieceSet) -> bool:
    return any(piece_set is game.piece_set for game in _TEMPLATES.values())


# ------------------------------------------------------------------------- MCTS


@dataclass(frozen=True)
class Leaves:
    """Leaves waiting for an evaluation: ``roots[l]`` is the root whose tree
    reached leaf ``l``, ``players[l]`` its player to move (the observer of
    ``observations[l]``), ``masks[l]`` that player's legal actions."""

    roots: NDArray[np.int64]
    observations: NDArray[np.int8]
    masks: NDArray[np.bool_]
    players: NDArray[np.int32]

    def __len__(self) -> int:
        return len(self.roots)


Evaluator = Callable[[Leaves], tuple[Any, Any]]


class MCTS(SearchTreeBatch):
    """PUCT search over a batch of root states (see the module's documentation).

    ``MCTS(roots, num_simulations=100, c_puct=1.25, dirichlet_alpha=None,
    dirichlet_epsilon=0.25, seed=0, num_threads=1)``: the roots are copied;
    each gets ``num_simulations`` simulations.

    The native evaluator of ``run()`` uses uniform priors, uniformly random
    playouts and the terminal rewards by default; four options make it a
    stronger player for this game: ``size_power`` (priors proportional to
    piece size ** size_power), ``corner_weight`` (priors also weighted by
    1 + corner_weight * the corners a placement opens for its player and the
    opponents' open corners it covers), ``playout_power`` (playout moves
    drawn with weight piece size ** playout_power; ``playout_corner_weight``
    also weights them by 1 + playout_corner_weight * that corner gain) and
    ``margin_values`` (a finished game, at the end of a playout or reached in
    the tree, is worth the player's score minus the best other score,
    divided by the top score); ``rave`` mixes into each edge's mean the
    values of the simulations in which its player made the same placement
    later (weight sqrt(rave / (3 visits + rave)); 0, the default, for none).

    ``feed(priors, values)`` takes, per pending leaf, priors ``[L, A]``
    (non-negative; renormalised over the legal actions, uniform where they sum
    to 0) and values ``[L, P]`` in absolute seat order, both float32 or
    float64 and finite; anything else raises and changes nothing.
    """

    def __new__(cls, roots: Sequence[State], num_simulations: int = 100, c_puct: float = 1.25,
                dirichlet_alpha: float | None = None, dirichlet_epsilon: float = 0.25, seed: int = 0,
                num_threads: int = 1, size_power: float = 0.0, playout_power: float = 0.0,
                margin_values: bool = False, corner_weight: float = 0.0, rave: float = 0.0,
                playout_corner_weight: float = 0.0) -> MCTS:
        roots = list(roots)
        if not roots:
            raise ValueError("MCTS needs at least one root state")
        if isinstance(num_simulations, bool) or not isinstance(num_simulations, (int, np.integer)) \
                or not 1 <= num_simulations <= 2**31 - 1:
            raise ValueError(f"num_simulations must be a positive integer, got {num_simulations!r}")
        for name, value in (("c_puct", c_puct), ("dirichlet_epsilon", dirichlet_epsilon),
                            ("size_power", size_power), ("playout_power", playout_power),
                            ("corner_weight", corner_weight), ("rave", rave),
                            ("playout_corner_weight", playout_corner_weight)):
            number = _real(name, value)
            if not np.isfinite(number) or number < 0:
                raise ValueError(f"{name} must be finite and non-negative, got {value!r}")
        if not 0 <= dirichlet_epsilon <= 1:
            raise ValueError(f"dirichlet_epsilon must be between 0 and 1, got {dirichlet_epsilon!r}")
        alpha = 0.0 if dirichlet_alpha is None else _real("dirichlet_alpha", dirichlet_alpha)
        if not np.isfinite(alpha) or alpha < 0:
            raise ValueError(f"dirichlet_alpha must be finite and positive, or None, got {dirichlet_alpha!r}")
        if isinstance(num_threads, bool) or not isinstance(num_threads, (int, np.integer)) or num_threads < 1:
            raise ValueError(f"num_threads must be a positive integer, got {num_threads!r}")
        if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)):
            raise TypeError(f"seed must be an integer, got {type(seed).__name__}")
        self = super().__new__(cls, roots, int(num_simulations), float(c_puct), alpha, float(dirichlet_epsilon),
                               int(seed) & (2**64 - 1), int(min(num_threads, 256)), float(size_power),
                               bool(margin_values), float(playout_power), float(corner_weight), float(rave),
                               float(playout_corner_weight))
        return self

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        pass

    @property
    def num_roots(self) -> int:
        return len(self.simulations_done)

    @property
    def done(self) -> bool:
        return len(self.pending()) == 0

    def pending(self) -> Leaves:  # type: ignore[override]
        """The leaves to evaluate next (the same ones until they are fed); empty when the search is done."""
        roots, observations, masks, players = super().pending()
        return Leaves(roots, observations, masks, players)

    def run(self, evaluator: Evaluator | None = None) -> MCTS:
        """Run every simulation: natively with uniform priors and random playouts
        when ``evaluator`` is None, else ``priors, values = evaluator(leaves)``
        for each batch of pending leaves."""
        if evaluator is None:
            self._run_playouts()
            return self
        while True:
            leaves = self.pending()
            if len(leaves) == 0:
                return self
            feeds = self._feeds
            priors, values = evaluator(leaves)
            if self._feeds != feeds:
                # Its evaluations are of leaves that are no longer pending.
                raise RuntimeError("the search was fed while its evaluator ran (by the evaluator itself or "
                                   "another thread): the evaluations are of leaves no longer pending")
            self.feed(priors, values)

    def select(self, temperature: float = 0.0) -> NDArray[np.int32]:
        """One action per root: the most visited (lowest id on ties) at temperature 0,
        else drawn with probability proportional to visits ** (1 / temperature);
        ``RuntimeError`` before a root's first evaluation."""
        return self._select(float(temperature))


def _real(name: str, value: Any) -> float:
    """``value`` as a float: ``TypeError`` for what is not a real number, ``ValueError`` beyond float range."""
    if not isinstance(value, (str, bytes, bytearray)):
        try:
            return float(value)
        except OverflowError:
            raise ValueError(f"{name} must be finite and non-negative, got {value!r}") from None
        except (TypeError, ValueError):
            pass
    raise TypeError(f"{name} must be a real number, got {type(value).__name__}")


class MCTSAgent:
    """A policy ``agent(game, player) -> action`` that searches with native playouts.

    By default it plays with priors weighted by piece size cubed and by the
    corners a placement opens and takes (corner_weight 2), playout moves
    drawn with weight piece size ** 4 times 1 + 3 * the same corner gain
    (playout_corner_weight 3), score-margin values and all-moves-as-first
    estimates (rave 50; see :class:`MCTS`), which play this game far better
    than uniform priors and playouts for the same number of simulations.
    Each move is searched afresh from the game it is given and the most
    visited action is played.

    Args:
        seed: Seeds the searches: the n-th move searched after a (re)seed
            draws its seed from the n-th child of ``SeedSequence(seed)``.
        simulations: Simulations per move.
        c_puct: The exploration constant of PUCT.
        size_power, corner_weight: The priors' weighting (see :class:`MCTS`).
        playout_power, playout_corner_weight: The playout moves' weighting.
        margin_values: Finished games worth the score margin instead of the
            win-loss reward.
        rave: The weight of all-moves-as-first estimates (0 for none).

    Raises:
        ValueError: When asked for a seat that is not the one to move, or one
            without a legal action.
    """

    name = "mcts"

    def __init__(self, seed: int | None = None, simulations: int = 200, c_puct: float = 1.25,
                 size_power: float = 3.0, playout_power: float = 4.0, margin_values: bool = True,
                 corner_weight: float = 2.0, rave: float = 50.0, playout_corner_weight: float = 3.0) -> None:
        self.simulations, self.c_puct = int(simulations), float(c_puct)
        self.options = dict(size_power=size_power, playout_power=playout_power, margin_values=margin_values,
                            corner_weight=corner_weight, rave=rave, playout_corner_weight=playout_corner_weight)
        self.seed(seed)

    def seed(self, seed: int | None = None) -> None:
        self._seed = np.random.SeedSequence(seed)
        self._moves = 0

    def __call__(self, game: CornexGame, player_idx: int) -> int:
        state = State.from_game(game)
        if state.current_player != player_idx:
            raise ValueError(f"the mcts agent plays for the player to move ({state.current_player}), not {player_idx}")
        legal = state.legal_actions()
        if legal.size == 0:
            raise ValueError(f"player {player_idx} has no legal action")
        if legal.size == 1:
            return int(legal[0])
        seed = int(self._seed.spawn(1)[0].generate_state(1, dtype=np.uint64)[0])
        search = MCTS([state], num_simulations=self.simulations, c_puct=self.c_puct, seed=seed, **self.options)
        return int(search.run().select(0.0)[0])

    def __repr__(self) -> str:
        return f"{type(self).__name__}(simulations={self.simulations})"
