"""Tree search: a native game state with exact undo, and batched PUCT search.

:class:`State` is one game in native form: ``play`` validates and passes the
turn exactly as ``CornexGame.play_move`` + ``next_player`` do, ``undo`` takes a
play back bit for bit (back to the first position), ``hash`` is a 64-bit
Zobrist hash of the cells, the pieces held, the stuck players and the player
to move, ``copy`` is a plain memory copy, and ``to_bytes`` / ``from_bytes``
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

import json
import struct
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from cornex_gym.core import Board, CornexGame, PieceSet, PlayerState
from cornex_gym.core.cornex_search import _MCTS, _Rules, _State

__all__ = ["MCTS", "Leaves", "MCTSAgent", "State"]


# --------------------------------------------------------------- configurations


@dataclass(frozen=True)
class _Config:
    board_size: int
    num_players: int
    corner_rule: bool
    pieces: PieceSet | None
    names: tuple[Any, ...]        # piece names in piece order
    rules: _Rules


_BY_KEY: dict[tuple[Any, ...], _Config] = {}
_BY_FINGERPRINT: dict[int, _Config] = {}


def _shapes(piece_set: PieceSet) -> tuple[Any, ...]:
    return tuple(
        tuple((tuple(map(tuple, o.squares)), tuple(map(tuple, o.corners))) for o in piece_set.get_orientations(p))
        for p in range(piece_set.num_pieces)
    )


def _config(board_size: int, num_players: int, corner_rule: bool, pieces: PieceSet | None) -> _Config:
    for name, value in (("board_size", board_size), ("num_players", num_players)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
            raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    if not 1 <= board_size <= 64:
        raise ValueError(f"board_size must be between 1 and 64, got {board_size}")
    if not 1 <= num_players <= 127:
        raise ValueError(f"num_players must be between 1 and 127, got {num_players}")
    corner_rule = bool(corner_rule)
    if pieces is None:
        key: tuple[Any, ...] = (int(board_size), int(num_players), corner_rule, None)
        found = _BY_KEY.get(key)
        if found is not None:
            return found
    elif not isinstance(pieces, PieceSet):
        raise TypeError(f"pieces must be a PieceSet or None, got {type(pieces).__name__}")
    game = CornexGame(board_size=int(board_size), pieces=pieces, num_players=int(num_players),
                      corner_rule=corner_rule)
    piece_set = game.piece_set
    shapes = _shapes(piece_set)
    names = tuple(piece_set.piece_names)
    if len(set(names)) != len(names):
        raise ValueError("a search state needs pieces with distinct names")
    sizes = [piece_set.get_piece(p).size for p in range(piece_set.num_pieces)]
    key = (int(board_size), int(num_players), corner_rule, None if pieces is None else (shapes, names, tuple(sizes)))
    found = _BY_KEY.get(key)
    if found is not None:
        return found
    rules = _Rules(int(board_size), int(num_players), corner_rule, shapes, sizes, [True] * len(names))
    if rules.num_actions != game.num_actions:
        raise ValueError("the piece set's action space cannot be compiled for a search state")
    config = _Config(int(board_size), int(num_players), corner_rule, pieces, names, rules)
    _BY_KEY[key] = config
    _BY_FINGERPRINT.setdefault(rules.fingerprint, config)
    return config


def _new_game(config: _Config) -> CornexGame:
    return CornexGame(board_size=config.board_size, pieces=config.pieces, num_players=config.num_players,
                      corner_rule=config.corner_rule)


def _open(game: CornexGame) -> None:
    if not game.game_over and not game.has_valid_moves(game.current_player):
        game.next_player()


# ------------------------------------------------------------------------ State


class State(_State):
    """One game for tree search (see the module's documentation).

    ``State(board_size=20, num_players=4, corner_rule=True, pieces=None)``
    """

    __slots__ = ()

    def __new__(cls, board_size: int = 20, num_players: int = 4, corner_rule: bool = True,
                pieces: PieceSet | None = None) -> State:
        return super().__new__(cls, _config(board_size, num_players, corner_rule, pieces).rules)

    @property
    def _config(self) -> _Config:
        return _BY_FINGERPRINT[self._fingerprint]

    @property
    def board_size(self) -> int:
        return self._config.board_size

    @property
    def num_players(self) -> int:
        return self._config.num_players

    def observation(self, player: int | None = None) -> NDArray[np.int8]:
        """The environments' planes ``[size, size, 2P + 2]`` seen from ``player`` (the mover by default)."""
        return self._observation(player)

    # ----------------------------------------------------------- bytes

    @classmethod
    def from_bytes(cls, data: bytes, pieces: PieceSet | None = None) -> State:
        """The state :meth:`to_bytes` wrote (``pieces``: the piece set it was made with, when not the standard).

        Damaged or foreign bytes raise ``ValueError``.
        """
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"expected bytes, got {type(data).__name__}")
        data = bytes(data)
        if len(data) < 28 or data[:4] != b"CXSS":
            raise ValueError("not a search state (no state header)")
        flags, board_size, players = struct.unpack_from("<BBB", data, 5)
        if not 1 <= board_size <= 64 or not 1 <= players <= 127:
            raise ValueError("damaged state bytes (bad configuration)")
        state = cls(board_size, players, bool(flags & 1), pieces)
        state._load_bytes(data)
        return state

    def __reduce__(self) -> tuple[Any, ...]:
        return (_from_bytes, (type(self), self.to_bytes(), self._config.pieces))

    # ---------------------------------------------------------- CornexGame

    @classmethod
    def from_game(cls, game: CornexGame) -> State:
        """The position of ``game`` (a plain ``CornexGame``), with an empty history.

        Raises ``ValueError`` for a game the native state cannot represent:
        a subclass (which may change the rules), containers of other types,
        pieces or cells that do not belong to the game.
        """
        if type(game) is not CornexGame:
            raise ValueError(f"expected a CornexGame, got {type(game).__name__} (a subclass may change the rules)")
        board, players = game.board, game.players
        if type(board) is not Board or not isinstance(players, list) or not all(type(p) is PlayerState for p in players):
            raise ValueError("the game's board or players are not the engine's own types")
        if len(players) != game.num_players or board.size != game.board_size:
            raise ValueError("the game's players or board do not match its num_players and board_size")
        config = _config(game.board_size, game.num_players, game.corner_rule,
                         None if _is_standard(game.piece_set) else game.piece_set)
        if game.num_actions != config.rules.num_actions:
            raise ValueError("the game's action space differs from the one its configuration gives")
        grid = np.asarray(board.grid, dtype=np.int8)
        if grid.min(initial=0) < 0 or grid.max(initial=0) > game.num_players:
            raise ValueError("the board holds cell values that are no player's")
        index = {name: i for i, name in enumerate(config.names)}
        held = np.zeros((game.num_players, len(config.names)), dtype=np.uint8)
        corners = []
        for seat, player in enumerate(players):
            for name in player.available_pieces:
                if name not in index:
                    raise ValueError(f"player {seat} holds {name!r}, which is not a piece of the game")
                held[seat, index[name]] = 1
            corners.append(sorted([int(x), int(y)] for x, y in player.corners))
        state = super().__new__(cls, config.rules)
        state._set(grid.tobytes(), held.tobytes(), [int(p.score) for p in players],
                   [bool(p.has_started) for p in players], [bool(p.can_move) for p in players],
                   int(game.current_player), int(game.rounds), bool(game.game_over),
                   json.dumps(corners, separators=(",", ":")).encode())
        return state

    def to_game(self) -> CornexGame:
        """A ``CornexGame`` in this position: the first position replayed with the history."""
        config = self._config
        game = _new_game(config)
        first = self._first()
        if first is None:
            _open(game)
        else:
            snapshot = self._snapshot_of_first()
            grid, held, scores, started, can_move, current, rounds, over = snapshot
            corners = json.loads(first.decode()) if first else [[] for _ in range(config.num_players)]
            cells = np.frombuffer(grid, dtype=np.int8).reshape(config.board_size, config.board_size)
            for seat in range(config.num_players):
                ys, xs = np.nonzero(cells == seat + 1)
                if len(xs):
                    game.board.place(seat + 1, [(int(x), int(y)) for x, y in zip(xs, ys)])
            held = np.frombuffer(held, dtype=np.uint8).reshape(config.num_players, len(config.names))
            for seat, player in enumerate(game.players):
                # Discarding from the fresh set keeps the set's iteration order as play leaves it.
                for k in np.flatnonzero(held[seat] == 0):
                    player.available_pieces.discard(config.names[k])
                player.corners = {tuple(c) for c in corners[seat]}
                player.score, player.has_started, player.can_move = scores[seat], started[seat], can_move[seat]
            game.current_player, game.rounds, game.game_over = current, rounds, over
        for action in self.history.tolist():
            player = game.current_player
            if not game.play_move(player, action):
                raise RuntimeError(f"the history's action {action} is not legal in the game")
            game.next_player()
        return game

    def _snapshot_of_first(self) -> tuple[Any, ...]:
        walk = self.copy()
        while len(walk.history):
            walk.undo()
        return walk._snapshot()

    def __repr__(self) -> str:
        return (f"State(board_size={self.board_size}, num_players={self.num_players}, "
                f"current_player={self.current_player}, plies={len(self.history)}, game_over={self.game_over})")


def _from_bytes(cls: type[State], data: bytes, pieces: PieceSet | None) -> State:
    return cls.from_bytes(data, pieces)


def _is_standard(piece_set: PieceSet) -> bool:
    from cornex_gym.records import _shapes_of, _standard_shapes

    return _shapes_of(piece_set) == _standard_shapes() and _shapes(piece_set) == _standard_orientations()


def _standard_orientations() -> tuple[Any, ...]:
    global _STANDARD_ORIENTATIONS
    if _STANDARD_ORIENTATIONS is None:
        _STANDARD_ORIENTATIONS = _shapes(CornexGame(board_size=1).piece_set)
    return _STANDARD_ORIENTATIONS


_STANDARD_ORIENTATIONS: tuple[Any, ...] | None = None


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


class MCTS(_MCTS):
    """PUCT search over a batch of root states (see the module's documentation).

    ``MCTS(roots, num_simulations=100, c_puct=1.25, dirichlet_alpha=None,
    dirichlet_epsilon=0.25, seed=0, num_threads=1)``: the roots are copied;
    each gets ``num_simulations`` simulations.

    The native evaluator of ``run()`` uses uniform priors, uniformly random
    playouts and the terminal rewards by default; three options make it a
    stronger player for this game: ``size_power`` (priors proportional to
    piece size ** size_power), ``playout_power`` (playout moves drawn with
    that weight) and ``margin_values`` (a playout's value is the player's
    score minus the best other score, divided by the top score).

    ``feed(priors, values)`` takes, per pending leaf, priors ``[L, A]``
    (non-negative; renormalised over the legal actions, uniform where they sum
    to 0) and values ``[L, P]`` in absolute seat order, both float32 or
    float64 and finite; anything else raises and changes nothing.
    """

    def __new__(cls, roots: Sequence[State], num_simulations: int = 100, c_puct: float = 1.25,
                dirichlet_alpha: float | None = None, dirichlet_epsilon: float = 0.25, seed: int = 0,
                num_threads: int = 1, size_power: float = 0.0, playout_power: float = 0.0,
                margin_values: bool = False) -> MCTS:
        roots = list(roots)
        if not roots:
            raise ValueError("MCTS needs at least one root state")
        if isinstance(num_simulations, bool) or not isinstance(num_simulations, (int, np.integer)) \
                or not 1 <= num_simulations <= 2**31 - 1:
            raise ValueError(f"num_simulations must be a positive integer, got {num_simulations!r}")
        for name, value in (("c_puct", c_puct), ("dirichlet_epsilon", dirichlet_epsilon),
                            ("size_power", size_power), ("playout_power", playout_power)):
            if not np.isfinite(value) or value < 0:
                raise ValueError(f"{name} must be finite and non-negative, got {value!r}")
        if not 0 <= dirichlet_epsilon <= 1:
            raise ValueError(f"dirichlet_epsilon must be between 0 and 1, got {dirichlet_epsilon!r}")
        alpha = 0.0 if dirichlet_alpha is None else float(dirichlet_alpha)
        if not np.isfinite(alpha) or alpha < 0:
            raise ValueError(f"dirichlet_alpha must be finite and positive, or None, got {dirichlet_alpha!r}")
        if isinstance(num_threads, bool) or not isinstance(num_threads, (int, np.integer)) or num_threads < 1:
            raise ValueError(f"num_threads must be a positive integer, got {num_threads!r}")
        if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)):
            raise TypeError(f"seed must be an integer, got {type(seed).__name__}")
        self = super().__new__(cls, roots, int(num_simulations), float(c_puct), alpha, float(dirichlet_epsilon),
                               int(seed) & (2**64 - 1), int(min(num_threads, 256)), float(size_power),
                               bool(margin_values), float(playout_power))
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
            priors, values = evaluator(leaves)
            self.feed(priors, values)

    def select(self, temperature: float = 0.0) -> NDArray[np.int32]:
        """One action per root: the most visited (lowest id on ties) at temperature 0,
        else drawn with probability proportional to visits ** (1 / temperature)."""
        return self._select(float(temperature))


class MCTSAgent:
    """A policy ``agent(game, player) -> action`` that searches with native playouts.

    By default it plays with priors and playouts weighted by piece size
    squared and score-margin values (see :class:`MCTS`), which play this game
    far better than uniform ones for the same number of simulations.
    """

    name = "mcts"

    def __init__(self, seed: int | None = None, simulations: int = 200, c_puct: float = 1.25,
                 size_power: float = 2.0, playout_power: float = 2.0, margin_values: bool = True) -> None:
        self.simulations, self.c_puct = int(simulations), float(c_puct)
        self.options = dict(size_power=size_power, playout_power=playout_power, margin_values=margin_values)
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
