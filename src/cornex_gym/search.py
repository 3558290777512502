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

Networks drive the search through the leaf API: ``MCTS(...,
leaves_per_root=8)`` hands out several leaves per root at each
:meth:`MCTS.pending` (each path taken with a virtual loss, so that the next
walk of the same tree prefers another one), with each leaf's position hash
and its legal actions as CSR arrays (``legal_ids``, ``legal_offsets``);
:meth:`MCTS.feed` takes priors over those legal actions alone, over every
action, or as a policy head's grid (gathered natively through
:meth:`State.policy_head`), and values or none (the engine then values the
leaf by a playout; ``value_mix`` mixes the two). ``cache_size`` keeps the
fed evaluations by position hash, so that a position reached again is not
handed out again. :meth:`MCTS.advance` plays a root's move and keeps its
subtree; :func:`observe` writes the planes of many states into one array.

Conventions:

- Values, fed and returned (:meth:`MCTS.root_values`), are in absolute seat
  order: column ``p`` is player ``p``'s value, whoever is to move.
  Observations are mover-relative: plane ``k`` holds the cells of seat
  ``(mover + k) % P`` (see :meth:`State.observation`), so a network that
  predicts values in its observer's order rolls them by the mover
  (``np.roll(v, leaves.players[l])``) before it feeds them.
- The engine's own values (terminal positions in the tree, and playouts) are
  the terminal rewards (+1 for every top score, -1 for the others, 0 for all
  on a tie of everyone) by default; with ``margin_values`` each player's
  score minus the best other score, divided by the top score (at least 1),
  so within [-1, 1] for positions reached by play. Fed values may be any
  finite float32 numbers (sums are kept in float64); keep them on the
  engine's scale when the two are mixed or the tree also finds game ends.
- Planes are laid out ``[y, x, c]`` (or ``[c, y, x]`` channels first); the
  action table (:func:`cornex_gym.actions.action_table`) gives each action's
  ``x, y`` in that order. The policy head's grid is ``[orientation, y, x]``
  with ``orientation`` counting every piece's orientations in the action
  numbering's order; ``State.policy_head()[0][a]`` is action ``a``'s flat
  index ``orientation * n * n + y * n + x`` there.
"""

from __future__ import annotations

import struct
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from cornex_gym.core import CornexGame, PieceSet
from cornex_gym.core.cornex_native import SearchState, SearchTreeBatch, plane_channels
from cornex_gym.game_config import RULE_FLAGS, GameConfig, given

__all__ = ["MCTS", "Leaves", "MCTSAgent", "State", "agent_root", "observe"]

# Fresh games of the standard configurations, read for their rules only.
_TEMPLATES: dict[GameConfig, CornexGame] = {}


def _template(config: GameConfig) -> CornexGame:
    if config.pieces is not None:
        return config.new_game()
    game = _TEMPLATES.get(config)
    if game is None:
        game = _TEMPLATES[config] = config.new_game()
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
        config: The four above as one :class:`~cornex_gym.GameConfig` (then leave them out).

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
                pieces: PieceSet | None = None, *, config: GameConfig | None = None) -> State:
        board_size, num_players, flags, pieces = given(config, board_size, num_players, corner_rule, pieces)
        # Any truth value stands for a rule flag here, as it always has.
        flags = {name: bool(value) for name, value in flags.items()}
        return super().__new__(cls, _template(GameConfig(board_size, num_players, pieces=pieces, **flags)))

    def observation(self, player: int | None = None) -> NDArray[np.int8]:
        """The environments' planes ``[size, size, 2P + 2]`` (``[y, x, c]``) seen from ``player`` (the mover
        by default): plane ``k`` holds the cells of seat ``(player + k) % P``, then the player's corners and
        its open cells, then the pieces each relative seat still holds."""
        return self._observation(player)

    def policy_head(self) -> tuple[NDArray[np.int32], tuple[int, int, int]]:
        """The policy head's grid of this configuration: ``(index, (planes, n, n))``.

        The grid has one plane per orientation (every piece's, in the action
        numbering's order) over the cells ``[y, x]``; ``index[a]`` is action
        ``a``'s flat index ``orientation * n * n + y * n + x``, with the
        action table's ``x, y``. ``MCTS.feed`` takes priors of that shape
        (``[L, planes, n, n]``) and gathers each leaf's legal actions from it.
        """
        index, planes = self._policy_head()
        if planes == 0:
            raise ValueError("the policy grid of this configuration would not fit 32-bit indices")
        return index, (planes, self.board_size, self.board_size)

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
        # Rule flag 0 is bit 0, bit 1 says a first position follows, rule flag i > 0 is bit i + 1.
        rules = {name: bool(flags >> (i + 1 if i else 0) & 1) for i, name in enumerate(RULE_FLAGS)}
        state = cls(config=GameConfig(board_size, players, pieces=pieces, **rules))
        state._load_bytes(data)
        return state

    def __reduce__(self) -> tuple[Any, ...]:
        pieces = None if _is_standard(self.piece_set) else self.piece_set
        return (_from_bytes, (type(self), self.to_bytes(), pieces))

    def __repr__(self) -> str:
        return (f"State(board_size={self.board_size}, num_players={self.num_players}, "
                f"current_player={self.current_player}, plies={len(self.history)}, game_over={self.game_over})")


def observe(states: Sequence[State], out: NDArray[Any] | None = None, dtype: Any = np.int8,
            channels_first: bool = False) -> NDArray[Any]:
    """The planes of every state, each seen from its player to move, in one array.

    ``out``: an array of at least ``len(states)`` rows to write into
    (int8, uint8 or float32, ``[rows, n, n, C]`` or channels first
    ``[rows, C, n, n]``, C-contiguous), reused across calls; a new one of
    ``dtype`` when None. Returns its first ``len(states)`` rows. The states
    share one configuration.
    """
    states = tuple(states)
    if out is None:
        if not states:
            raise ValueError("observe needs a state, or an out array, to know the planes' shape")
        n, channels = states[0].board_size, plane_channels(states[0].num_players)
        shape = (len(states), channels, n, n) if channels_first else (len(states), n, n, channels)
        out = np.empty(shape, dtype=np.dtype(dtype))
    SearchState._observe(states, out, bool(channels_first))
    return out[:len(states)]


def _from_bytes(cls: type[State], data: bytes, pieces: PieceSet | None) -> State:
    return cls.from_bytes(data, pieces)


def _is_standard(piece_set: PieceSet) -> bool:
    return any(piece_set is game.piece_set for game in _TEMPLATES.values())


# ------------------------------------------------------------------------- MCTS


@dataclass(frozen=True)
class Leaves:
    """Leaves waiting for an evaluation.

    ``roots[l]`` is the root whose tree reached leaf ``l`` (a root has up to
    ``leaves_per_root`` leaves, consecutive), ``players[l]`` its player to
    move (the observer of ``observations[l]``), ``hashes[l]`` the 64-bit hash
    of its position (``State.hash``). Its legal actions are
    ``legal_ids[legal_offsets[l]:legal_offsets[l + 1]]``, ascending, and
    ``masks[l]`` is the same as a bool row over every action (None when
    ``pending(masks=False)``). ``observations`` is None with
    ``pending(observations=False)``.
    """

    roots: NDArray[np.int64]
    observations: NDArray[Any] | None
    masks: NDArray[np.bool_] | None
    players: NDArray[np.int32]
    hashes: NDArray[np.uint64] | None = None
    legal_ids: NDArray[np.int32] | None = None
    legal_offsets: NDArray[np.int64] | None = None

    def __len__(self) -> int:
        return len(self.roots)

    def legal(self, leaf: int) -> NDArray[np.int32]:
        """The legal actions of leaf ``leaf``, ascending."""
        assert self.legal_ids is not None and self.legal_offsets is not None
        return self.legal_ids[self.legal_offsets[leaf]:self.legal_offsets[leaf + 1]]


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

    Driving it with a network: ``leaves_per_root`` (default 1) leaves per
    root at each :meth:`pending`, each path taken with a virtual loss of
    ``virtual_loss`` (each pending leaf counts as one more visit worth
    ``-virtual_loss`` to the player who chose each edge on its path, until
    it is fed; a walk that still reaches a waiting leaf ends that root's
    batch early); ``value_mix`` (default 1) the weight of the fed values
    against a playout's from the leaf; ``cache_size`` (default 0, none)
    slots of an evaluation cache by position hash, shared by the roots: a
    leaf whose position was fed before is evaluated from it at once (its
    priors, and its values mixed as ``value_mix`` says, or a playout's when
    it was fed without) and not handed out again (:attr:`cache_hits`
    counts them). Each slot keeps the priors of one position's legal
    actions; a newer position replaces an older one in its slot.

    ``feed(priors, values=None)`` takes the evaluations of the pending
    leaves. ``priors``, non-negative, renormalised over each leaf's legal
    actions (uniform where they sum to 0), in one of three shapes: ``[N]``,
    one per legal action in the order of ``Leaves.legal_ids`` (CSR, the
    cheapest); ``[L, A]`` over every action; or ``[L, planes, n, n]``, a
    policy head's grid (:meth:`State.policy_head`), gathered natively.
    ``values`` ``[L, P]`` in absolute seat order, or None: each leaf is then
    valued by a playout of the native evaluator. Both float32 or float64 and
    finite (within float32 range); anything else raises and changes nothing.
    The arrays are copied or read once: changing them afterwards changes
    nothing.

    Every parameter is checked by the native search (``ValueError`` for a
    value out of range, ``TypeError`` for one of the wrong kind).
    """

    def __new__(cls, roots: Sequence[State], num_simulations: int = 100, c_puct: float = 1.25,
                dirichlet_alpha: float | None = None, dirichlet_epsilon: float = 0.25, seed: int = 0,
                num_threads: int = 1, size_power: float = 0.0, playout_power: float = 0.0,
                margin_values: bool = False, corner_weight: float = 0.0, rave: float = 0.0,
                playout_corner_weight: float = 0.0, leaves_per_root: int = 1, virtual_loss: float = 1.0,
                value_mix: float = 1.0, cache_size: int = 0) -> MCTS:
        if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)):
            raise TypeError(f"seed must be an integer, got {type(seed).__name__}")
        return super().__new__(cls, roots, num_simulations, c_puct, dirichlet_alpha, dirichlet_epsilon,
                               int(seed) & (2**64 - 1), num_threads, size_power, bool(margin_values), playout_power,
                               corner_weight, rave, playout_corner_weight, leaves_per_root, virtual_loss, value_mix,
                               cache_size)

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        pass

    @property
    def num_roots(self) -> int:
        return len(self.simulations_done)

    @property
    def done(self) -> bool:
        return len(self.pending(masks=False, observations=False)) == 0

    def pending(self, masks: bool = True, observations: Any = None,  # type: ignore[override]
                channels_first: bool = False) -> Leaves:
        """The leaves to evaluate next (the same ones until they are fed); empty when the search is done.

        ``masks=False`` leaves the dense masks out (``Leaves.legal_ids`` and
        ``legal_offsets`` hold the same). ``observations``: None for new
        int8 planes ``[L, n, n, C]`` (``[L, C, n, n]`` with
        ``channels_first``), False for none, or an array of at least ``L``
        rows to write them into (int8, uint8 or float32, in that layout,
        C-contiguous); ``Leaves.observations`` is then its first ``L`` rows.
        """
        roots, planes, dense, players, hashes, ids, offsets = self._leaves(bool(masks), observations,
                                                                           bool(channels_first))
        if planes is not None and planes is observations:
            planes = planes[:len(roots)]
        return Leaves(roots, planes, dense, players, hashes, ids, offsets)

    def run(self, evaluator: Evaluator | None = None, *, masks: bool = True, observations: Any = None,
            channels_first: bool = False) -> MCTS:
        """Run every simulation: natively with uniform priors and random playouts
        when ``evaluator`` is None, else ``priors, values = evaluator(leaves)``
        for each batch of pending leaves (``values`` may be None; the other
        arguments go to :meth:`pending`)."""
        if evaluator is None:
            self._run_playouts()
            return self
        while True:
            leaves = self.pending(masks, observations, channels_first)
            if len(leaves) == 0:
                return self
            feeds = self._feeds
            priors, values = evaluator(leaves)
            if self._feeds != feeds:
                # Its evaluations are of leaves that are no longer pending.
                raise RuntimeError("the search was fed while its evaluator ran (by the evaluator itself or "
                                   "another thread): the evaluations are of leaves no longer pending")
            self.feed(priors, values)

    def feed(self, priors: Any, values: Any = None) -> None:
        """Evaluations of the pending leaves (see the class's documentation)."""
        super().feed(priors, values)

    def select(self, temperature: Any = 0.0) -> NDArray[np.int32]:
        """One action per root: the most visited (lowest id on ties) at temperature 0,
        else drawn with probability proportional to visits ** (1 / temperature);
        ``temperature`` is one number or one per root. ``RuntimeError`` before a
        root's first evaluation; -1 for a root whose game is over."""
        return self._select(temperature)

    def advance(self, root: int, action: int) -> None:
        """Tree reuse: root ``root`` plays ``action`` (``ValueError`` when it is not
        legal there) and keeps the subtree below it, statistics included, as the
        new root's; that root then runs ``num_simulations`` new simulations (none
        when the game is over). Refused while leaves are pending."""
        super().advance(root, action)


def agent_root(game: CornexGame, player_idx: int, agent: str) -> tuple[State, int | None]:
    """The position a searching agent plays ``player_idx``'s move from, and the move when there is only one.

    ``ValueError`` when ``player_idx`` is not the player to move or has no legal action.
    """
    state = State.from_game(game)
    if state.current_player != player_idx:
        raise ValueError(f"the {agent} agent plays for the player to move ({state.current_player}), not {player_idx}")
    legal = state.legal_actions()
    if legal.size == 0:
        raise ValueError(f"player {player_idx} has no legal action")
    return state, (int(legal[0]) if legal.size == 1 else None)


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
        state, forced = agent_root(game, player_idx, "mcts")
        if forced is not None:
            return forced
        seed = int(self._seed.spawn(1)[0].generate_state(1, dtype=np.uint64)[0])
        search = MCTS([state], num_simulations=self.simulations, c_puct=self.c_puct, seed=seed, **self.options)
        return int(search.run().select(0.0)[0])

    def __repr__(self) -> str:
        return f"{type(self).__name__}(simulations={self.simulations})"
