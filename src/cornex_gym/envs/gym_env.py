"""Single-agent environment (Gymnasium's interface), registered as ``"Cornex-v0"``.

The learner plays one seat, chosen by ``learner_seat``: a fixed seat (0 by
default), ``"random"`` (drawn at every reset from the environment's seeded
generator) or ``"rotate"`` (seat 0 at the first reset, then the next seat at
every reset; ``reset(seed=s)`` takes seat ``s`` mod the player count, so that a
seed always begins the same episode and seeds 0, 1, 2, ... rotate too).  Every reset gives the seat in ``info["learner_seat"]``; the
attribute ``seat`` holds it during the episode.  Opponent policies play the
other seats, immediately, between the learner's turns.  An opponent policy is
any callable ``policy(game, player_idx) -> action id`` (see
:mod:`cornex_gym.agents`); the default is a uniformly random legal move.
``opponents`` is None, one policy (or policy name) for every other seat, a
sequence with one per other seat in ascending seat order, or a mapping from
seat to policy (naming exactly the other seats for a fixed learner seat, and
every seat for a moving one).  Policies with a ``seed`` method are reseeded
from the environment's generator on every seeded reset, so ``reset(seed=...)``
fixes that episode and the unseeded resets after it.  Policies must not change
the game they are shown.

Observations are the same as in the multi-agent environment
(:mod:`cornex_gym.envs.observation`, options in :mod:`cornex_gym.envs.common`),
always seen from the learner's seat.  The learner's mask is also in
``info["action_mask"]`` and returned (as booleans) by
:meth:`CornexEnv.action_masks`, the method that mask-aware learners call.

The reward is 0 until the game ends, then +1 / -1 / 0 by the win-loss rule or
the score difference (``reward_mode="score_diff"``).  An illegal action ends
the episode with reward -1 and ``info["illegal_action"] = True``.  A learner
left without moves simply watches the others finish the game within the same
step.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any, Union

import gymnasium
import numpy as np
from gymnasium import spaces
from numpy.typing import NDArray

from cornex_gym.agents import Policy, RandomAgent, make_policy
from cornex_gym.envs.common import (RENDER_MODES, ObservationOptions, check_render_mode, game_options, new_game,
                                    parse_action, render_game)
from cornex_gym.envs.observation import SeatPlanes, check_game_options, terminal_rewards
from cornex_gym.game_config import GameConfig

__all__ = ["LEARNER_SEATS", "CornexEnv", "OpponentSpec"]

Observation = Any  # a dict of planes and mask, or the planes alone
PolicySpec = Union[str, Policy]
OpponentSpec = Union[None, PolicySpec, Sequence[PolicySpec], Mapping[int, PolicySpec]]
LEARNER_SEATS = ("random", "rotate")


def _policy(spec: PolicySpec) -> Policy:
    if isinstance(spec, str):
        return make_policy(spec)
    if not callable(spec):
        raise TypeError(f"an opponent must be a policy name or a callable, got {spec!r}")
    return spec


def check_learner_seat(learner_seat: Any, num_players: int) -> int | str:
    """A fixed seat as an int, or one of :data:`LEARNER_SEATS`; ValueError otherwise."""
    if isinstance(learner_seat, str):
        if learner_seat not in LEARNER_SEATS:
            raise ValueError(f"learner_seat must be a seat index, 'random' or 'rotate', got {learner_seat!r}")
        return learner_seat
    if isinstance(learner_seat, (bool, np.bool_)) or not isinstance(learner_seat, (int, np.integer)):
        raise ValueError(f"learner_seat must be a seat index, 'random' or 'rotate', got {learner_seat!r}")
    if not 0 <= learner_seat < num_players:
        raise ValueError(f"learner_seat must be a player index below {num_players}, got {learner_seat!r}")
    return int(learner_seat)


class CornexEnv(gymnasium.Env[Any, Any]):
    """One learner against opponent policies: Gymnasium's ``Env``, registered as ``"Cornex-v0"``.

    The learner plays one seat; the opponents play every other seat within the
    learner's :meth:`step`, so each step returns at the learner's next turn or at
    the end of the game.

    Args:
        board_size: Side of the square board (1 or more; on boards of 1 to 4 some
            pieces never fit, and a board where none fits is refused).
        num_players: Number of seats, 1 to 127.
        corner_rule: With it, a player's first move must be made at its starting
            corner (two, three or four players); without it, or with more than
            four players, the opening is free.
        learner_seat: The learner's seat: a seat index, ``"random"`` (drawn at
            every reset from the environment's seeded generator) or ``"rotate"``
            (seat 0 at the first reset, then the next seat at every reset;
            ``reset(seed=s)`` takes seat ``s`` mod ``num_players``).
        opponents: The policies of the other seats. None (uniformly random legal
            moves), one policy or policy name (see :mod:`cornex_gym.agents`) for
            every other seat, a sequence with one per other seat in ascending
            seat order, or a mapping from seat to policy (exactly the other seats
            for a fixed learner seat, every seat for a moving one). A policy is a
            callable ``policy(game, player_idx) -> action id`` that does not
            change the game; one with a ``seed`` method is reseeded from the
            environment's generator on every seeded reset.
        reward_mode: ``"win_loss"`` or ``"score_diff"`` (see Rewards).
        render_mode: ``"human"`` (the text board printed after every reset and
            step), ``"ansi"`` (:meth:`render` returns the text), ``"rgb_array"``
            (:meth:`render` returns an RGB array) or None.
        seat: The older name of a fixed ``learner_seat``; it wins when given.
        channels_first: Planes shaped ``(C, S, S)`` instead of ``(S, S, C)``.
        dtype: ``"int8"`` or ``"uint8"``, the planes' type.
        mask_in_observation: With False, the observation is the planes alone and
            the mask is in ``info["action_mask"]`` and :meth:`action_masks`.
        canonical_actions: Only the lowest id of the ids that place the same
            piece on the same cells is ever legal
            (:func:`cornex_gym.actions.canonical_ids`).
        config: ``board_size``, ``num_players`` and ``corner_rule`` as one
            :class:`~cornex_gym.GameConfig` (then leave them out); the
            environments play the standard pieces.

    Raises:
        ValueError: For a setting outside those above.

    Observation:
        Seen from the learner's seat, ``S = board_size``, ``P = num_players``:
        ``{"observation": planes, "action_mask": mask}``, or ``planes`` alone with
        ``mask_in_observation=False``.  ``planes`` has shape ``(S, S, 2P + 2)``
        (``(2P + 2, S, S)`` channels first), values 0 or 1, indexed ``[y, x, c]``:

        - channel ``k < P``: cells of the seat ``k`` places after the learner in
          turn order (the learner's own cells are channel 0);
        - channel ``P``: corner cells, touching one of the learner's cells at a
          corner (before its first piece: its starting corner where the corner
          rule binds it, else every cell);
        - channel ``P + 1``: open cells, empty and sharing no edge with the
          learner's cells;
        - channel ``P + 2 + k``: pieces still held by relative seat ``k``, the
          cell of row-major index ``piece_id`` being 1 while the piece is held.

        ``mask`` is ``int8`` of length ``num_actions``, 1 for the learner's legal
        actions and all 0 once the episode is over.
        :mod:`cornex_gym.envs.observation` describes the planes in full.

    Actions:
        ``Discrete(num_actions)``: an action id of the engine's numbering
        (:mod:`cornex_gym.actions`). An id that is not legal (outside the space,
        not an integer, masked out) ends the episode.

    Rewards:
        0 until the game ends. Then, with ``"win_loss"``, +1 when the learner's
        score is the top score (shared or not), -1 when it is not, 0 for every
        seat when all scores are equal; with ``"score_diff"``, the learner's
        score minus the best score of the other seats. An illegal action ends the
        episode with -1.

    Info keys:
        - ``"action_mask"`` (every reset and step): the mask above, ``int8``.
        - ``"learner_seat"`` (reset): the learner's seat for this episode; also
          the attribute ``seat``.
        - ``"scores"`` (the step that ends the episode, every step after it, and
          a reset whose game the opponents already finished): every seat's
          final score, in seat order.
        - ``"illegal_action"`` (with ``"scores"``): True when the learner's
          action ended the episode.

    A reset can return a finished game when the opponents took every move the
    learner had; its next step then reports the end with reward 0. A step
    after the end returns the last observation, reward 0 and ``terminated``
    True again. Truncation never happens: every game ends.

    Attributes:
        game: The ``CornexGame`` being played (read it, never change it).
        seat: The learner's seat in the current episode.
        learner_seat: The ``learner_seat`` setting, checked.
        opponents: The policy of every other seat in the current episode, by seat.
        state_space: The space of :meth:`state`.
    """

    metadata: dict[str, Any] = {"render_modes": RENDER_MODES, "render_fps": 2}

    def __init__(
        self,
        board_size: int = 20,
        num_players: int = 4,
        corner_rule: bool = True,
        learner_seat: int | str = 0,
        opponents: OpponentSpec = None,
        reward_mode: str = "win_loss",
        render_mode: str | None = None,
        *,
        seat: int | None = None,
        channels_first: bool = False,
        dtype: str = "int8",
        mask_in_observation: bool = True,
        canonical_actions: bool = False,
        config: GameConfig | None = None,
    ) -> None:
        board_size, num_players, flags = game_options(config, board_size, num_players, corner_rule)
        check_game_options(board_size, num_players, reward_mode)
        if seat is not None:  # the older name of a fixed learner seat
            learner_seat = seat
        self.learner_seat = check_learner_seat(learner_seat, int(num_players))
        check_render_mode(render_mode)
        self.options = ObservationOptions(channels_first, dtype, mask_in_observation, canonical_actions)
        self.render_mode = render_mode
        self.reward_mode = reward_mode
        self.game = new_game(board_size, num_players, flags)
        self._num_actions = self.game.num_actions
        self.seat = self.learner_seat if isinstance(self.learner_seat, int) else 0
        self._trackers: dict[int, SeatPlanes] = {}
        self.planes = self._tracker(self.seat)
        self.encoder = self.planes.encoder
        self._legal = self.options.legal_filter(self.game)
        self._slots = self._opponent_slots(opponents)
        self.opponents = self._seat_opponents(self.seat)
        self.observation_space = self.options.observation_space(self.encoder.shape, self._num_actions)
        self.state_space = self.options.planes_space(self.encoder.state_shape)
        self.action_space = spaces.Discrete(self._num_actions)
        self._mask = np.zeros(self._num_actions, dtype=bool)
        self._done = True
        self._resets = 0

    def _tracker(self, seat: int) -> SeatPlanes:
        tracker = self._trackers.get(seat)
        if tracker is None:
            tracker = self._trackers[seat] = SeatPlanes(self.game, [seat])
        return tracker

    def _opponent_slots(self, spec: OpponentSpec) -> list[Policy] | dict[int, Policy]:
        """The opponents by position among the other seats (a list), or by seat (a dict)."""
        players = self.game.num_players
        fixed = isinstance(self.learner_seat, int)
        others = [s for s in range(players) if s != self.learner_seat] if fixed else None
        if spec is None:
            return [RandomAgent() for _ in range(players - 1)]
        if isinstance(spec, str):
            return [make_policy(spec) for _ in range(players - 1)]
        if callable(spec):
            return [spec] * (players - 1)
        if isinstance(spec, Mapping):
            expected = others if others is not None else list(range(players))
            if set(spec) != set(expected):
                raise ValueError(f"opponents must name exactly the seats {expected}, got {sorted(spec)}")
            return {s: _policy(spec[s]) for s in expected}
        policies = list(spec)
        if len(policies) != players - 1:
            where = f"seats {others}" if others is not None else "in ascending order of the other seats"
            raise ValueError(f"expected {players - 1} opponent policies ({where}), got {len(policies)}")
        return [_policy(p) for p in policies]

    def _seat_opponents(self, learner: int) -> dict[int, Policy]:
        others = [s for s in range(self.game.num_players) if s != learner]
        if isinstance(self._slots, dict):
            return {s: self._slots[s] for s in others}
        return dict(zip(others, self._slots))

    def _next_seat(self) -> int:
        if self.learner_seat == "random":
            return int(self.np_random.integers(self.game.num_players))
        if self.learner_seat == "rotate":
            self._resets += 1
            return (self._resets - 1) % self.game.num_players
        return int(self.learner_seat)

    # ------------------------------------------------------------------- play

    def reset(self, *, seed: int | None = None, options: dict[str, Any] | None = None) -> tuple[Observation, dict[str, Any]]:
        super().reset(seed=seed)
        game = self.game
        game.reset()
        if seed is not None:
            # A seeded reset begins the same episode whatever came before it: a rotating seat is
            # the seed's (seeds 0, 1, 2, ... rotate as unseeded resets do).
            self._resets = int(seed) % game.num_players
        self.seat = self._next_seat()
        self.planes = self._tracker(self.seat)  # built from the game just reset when new
        self.opponents = self._seat_opponents(self.seat)
        if seed is not None:
            # Opponents draw from their own generators, seeded here from the
            # environment's, so a seeded reset fixes what follows.
            seeded: set[int] = set()
            policies = self._slots.values() if isinstance(self._slots, dict) else self._slots
            for policy in policies:
                reseed = getattr(policy, "seed", None)
                if callable(reseed) and id(policy) not in seeded:
                    seeded.add(id(policy))
                    reseed(int(self.np_random.integers(2**63)))
        self.planes.reset()
        self._done = False
        if not game.has_valid_moves(game.current_player):
            game.next_player()
        self._play_opponents()
        observation = self._observe()
        info: dict[str, Any] = {"action_mask": self._mask.view(np.int8), "learner_seat": self.seat}
        if game.game_over:
            self._done = True
            info.update(self._final_info())
        if self.render_mode == "human":
            self.render()
        return observation, info

    def step(self, action: Any) -> tuple[Observation, float, bool, bool, dict[str, Any]]:
        game = self.game
        if self._done:
            observation = self._observe()
            return observation, 0.0, True, False, {"action_mask": self._mask.view(np.int8), **self._final_info()}
        action_id = parse_action(action, self._num_actions)
        if action_id is not None and self._legal is not None and not self._legal[action_id]:
            action_id = None  # a repeat of a lower id, never legal with canonical actions
        if action_id is None or not game.play_move(self.seat, action_id):
            self._done = True
            observation = self._observe()
            info = {"action_mask": self._mask.view(np.int8), **self._final_info(), "illegal_action": True}
            return observation, -1.0, True, False, info
        self.planes.apply(game, self.seat, action_id)
        game.next_player()
        self._play_opponents()
        reward = 0.0
        if game.game_over:
            self._done = True
            scores = [player.score for player in game.players]
            reward = terminal_rewards(scores, self.reward_mode)[self.seat]
        observation = self._observe()
        info = {"action_mask": self._mask.view(np.int8)}
        if self._done:
            info.update(self._final_info())
        if self.render_mode == "human":
            self.render()
        return observation, reward, self._done, False, info
    def _play_opponents(self) -> None:
        game, learner, opponents, planes = self.game, self.seat, self.opponents, self.planes
        while not game.game_over and game.current_player != learner:
            seat = game.current_player
            action = opponents[seat](game, seat)
            action_id = parse_action(action, self._num_actions)
            if action_id is None or not game.play_move(seat, action_id):
                raise RuntimeError(f"the opponent policy of seat {seat} chose the illegal action {action!r}")
            planes.apply(game, seat, action_id)
            game.next_player()

    def _observe(self) -> Observation:
        if self._done or self.game.game_over:
            self._mask = np.zeros(self._num_actions, dtype=bool)
        else:
            self._mask = self.game.get_valid_actions(self.seat)
            if self._legal is not None:
                np.logical_and(self._mask, self._legal, out=self._mask)
        return self.options.observation(self.options.planes(self.planes.view(self.seat)), self._mask)

    def state(self) -> NDArray[Any]:
        """The whole board from no seat's view: channel ``k < P`` the cells of seat ``k``,
        channel ``P + k`` the pieces seat ``k`` still holds (as in the observation), shaped
        and typed as the observation's planes; see ``state_space``."""
        return self.options.planes(self.encoder.state(self.game))

    def _final_info(self) -> dict[str, Any]:
        return {"scores": [player.score for player in self.game.players], "illegal_action": False}

    def action_masks(self) -> NDArray[np.bool_]:
        """The learner's legal actions now, as booleans (all False once the episode is over)."""
        return self._mask

    # ------------------------------------------------------------- rendering

    def render(self) -> str | NDArray[np.uint8] | None:
        """The board in the ``render_mode`` chosen: the text (``"ansi"``), an RGB array
        (``"rgb_array"``), or None after printing the text (``"human"``)."""
        if self.render_mode is None:
            gymnasium.logger.warn(f"render() called without a render_mode; pass one of {RENDER_MODES}")
            return None
        return render_game(self.game, self.render_mode)

    def close(self) -> None:
        pass
