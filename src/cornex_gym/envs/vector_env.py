"""Many Cornex-v0 environments in one object, stepped as arrays over :class:`~cornex_gym.vector.VectorGame`.

``gymnasium.make_vec("Cornex-v0", num_envs=N, vectorization_mode="vector_entry_point", ...)``
returns a :class:`CornexVectorEnv`: ``N`` games held natively, each with one
learner against opponent policies, exactly the episodes of ``N`` ``Cornex-v0``
environments but without a Python object per game or per ply.

- Observations are those of ``Cornex-v0`` batched: a dict of planes
  ``(N, S, S, C)`` and int8 masks ``(N, num_actions)``, or the planes alone with
  ``mask_in_observation=False``; ``channels_first``, ``dtype`` and
  ``canonical_actions`` work as in the single environment.
  :meth:`CornexVectorEnv.action_masks` gives the learners' masks as booleans.
- ``learner_seat`` is a seat, ``"random"`` or ``"rotate"``, per game (each game
  rotates on its own resets); ``infos["learner_seat"]`` holds every game's seat.
- Opponents are ``"random"`` (uniform over the legal actions) and
  ``"greedy"`` (the largest piece, ties uniform), one name for every opponent
  seat or a sequence with one per other seat in ascending order, drawing from
  the environment's seeded generator.  They play inside :meth:`step` until
  every running game waits for its learner.

Every game is its own one-game ``VectorGame`` (a lane): a ``VectorGame``
steps all of its running games at every call, while here each game needs a
different number of opponent moves between two learner moves (players who
cannot move are skipped).  Masks of all lanes are written into one shared
buffer; the learner's planes are kept move by move, as Cornex-v0 keeps them.
- Autoreset is next-step (``metadata["autoreset_mode"]``): the step after a
  game ended resets it, ignores its action and returns its first observation
  with reward 0.
- Rewards: 0 until a game ends, then +1 / -1 / 0 by the win-loss rule (or the
  score difference with ``reward_mode="score_diff"``); an illegal action ends
  that game with -1 and ``infos["illegal_action"]`` True for it.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
from gymnasium import spaces
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space
from numpy.typing import NDArray

from cornex_gym.actions import PIECE, action_table
from cornex_gym.core import CornexGame
from cornex_gym.envs.common import ObservationOptions
from cornex_gym.envs.gym_env import check_learner_seat
from cornex_gym.envs.observation import ObservationEncoder, PlaneTracker, check_game_options, terminal_rewards

__all__ = ["OPPONENTS", "CornexVectorEnv"]

OPPONENTS = ("random", "greedy")
GREEDY = OPPONENTS.index("greedy")
POOL = 1 << 16  # uniform draws made at once


def _vector_game_class() -> Any:
    try:
        from cornex_gym.vector import VectorGame
    except ImportError as exc:  # pragma: no cover - the module ships with the package
        raise ImportError(f"the vector environment needs cornex_gym.vector: {exc}") from exc
    return VectorGame


class CornexVectorEnv(VectorEnv[Any, Any, Any]):
    """``num_envs`` learners, each against opponents, in native games stepped together."""

    metadata: dict[str, Any] = {"autoreset_mode": AutoresetMode.NEXT_STEP, "render_modes": []}

    def __init__(
        self,
        num_envs: int = 1,
        board_size: int = 20,
        num_players: int = 4,
        corner_rule: bool = True,
        learner_seat: int | str = 0,
        opponents: str | Sequence[str] = "random",
        reward_mode: str = "win_loss",
        render_mode: str | None = None,
        *,
        seat: int | None = None,
        channels_first: bool = False,
        dtype: str = "int8",
        mask_in_observation: bool = True,
        canonical_actions: bool = False,
    ) -> None:
        check_game_options(board_size, num_players, reward_mode)
        if isinstance(num_envs, bool) or not isinstance(num_envs, (int, np.integer)) or num_envs < 1:
            raise ValueError(f"num_envs must be a positive integer, got {num_envs!r}")
        if render_mode is not None:
            raise ValueError("the vector environment does not render; make single environments for pictures")
        if seat is not None:
            learner_seat = seat
        players = int(num_players)
        self.learner_seat = check_learner_seat(learner_seat, players)
        self.options = ObservationOptions(channels_first, dtype, mask_in_observation, canonical_actions)
        self.reward_mode = reward_mode
        self.render_mode = None
        self.num_envs = n = int(num_envs)
        self._opponent_names = self._opponent_policies(opponents, players)

        VectorGame = _vector_game_class()
        self.lanes = [
            VectorGame(1, board_size=int(board_size), num_players=players, corner_rule=bool(corner_rule))
            for _ in range(n)
        ]
        # One engine game describes the configuration: numbering, planes, canonical ids.
        self._template = CornexGame(board_size=int(board_size), num_players=players, corner_rule=bool(corner_rule))
        self.encoder = ObservationEncoder(self._template)
        self.num_players = players
        self.num_actions = a = self.lanes[0].num_actions
        if a == 0:
            raise ValueError(f"no piece fits on a board of size {board_size}")
        self._legal = self.options.legal_filter(self._template)
        piece_sizes = np.array(
            [self._template.piece_set.get_piece(p).size for p in range(self._template.piece_set.num_pieces)],
            dtype=np.int32,
        )
        self._action_sizes = piece_sizes[action_table(self._template)[:, PIECE]]

        self.single_observation_space = self.options.observation_space(self.encoder.shape, a)
        self.observation_space = batch_space(self.single_observation_space, n)
        self.single_action_space = spaces.Discrete(a)
        self.action_space = spaces.MultiDiscrete(np.full(n, a, dtype=np.int64))
        self.state_space = self.options.planes_space(self.encoder.state_shape)

        # Buffers reused at every step.
        self._planes = np.zeros((n, *self.encoder.shape), dtype=np.int8)
        self._masks = np.zeros((n, a), dtype=np.bool_)
        self._mask_rows = [self._masks[i : i + 1] for i in range(n)]
        self._action = np.zeros(1, dtype=np.int64)
        # Per game, the planes of its learner's seat, move by move; trackers kept per seat.
        self._seat_trackers: list[dict[int, PlaneTracker]] = [{} for _ in range(n)]
        self._trackers: list[PlaneTracker] = [self._tracker(0)] * n
        self._kinds = np.zeros((n, players), dtype=np.int8)
        self.seats = np.zeros(n, dtype=np.int32)
        self._resets = np.zeros(n, dtype=np.int64)
        self._done = np.ones(n, dtype=np.bool_)       # finished in the last step: reset at the next one
        self._pool = np.empty(0)
        self._pool_used = 0

    # ------------------------------------------------------------- opponents

    @staticmethod
    def _opponent_policies(spec: str | Sequence[str], players: int) -> list[str]:
        names = [spec] * (players - 1) if isinstance(spec, str) else list(spec)
        if len(names) != players - 1:
            raise ValueError(f"expected {players - 1} opponent names (one per other seat), got {len(names)}")
        for name in names:
            if name not in OPPONENTS:
                raise ValueError(f"opponents of the vector environment are native agents {OPPONENTS}, got {name!r}")
        return names

    def _set_kinds(self, rows: NDArray[np.intp]) -> None:
        """Per game and seat, the opponent kind (index into OPPONENTS), -1 at the learner's seat."""
        for i in rows.tolist():
            seat = int(self.seats[i])
            others = [s for s in range(self.num_players) if s != seat]
            self._kinds[i] = -1
            for s, name in zip(others, self._opponent_names):
                self._kinds[i, s] = OPPONENTS.index(name)

    def _uniform(self, count: int) -> NDArray[np.float64]:
        """``count`` uniform draws in [0, 1) from the seeded generator, taken from a pool refilled in bulk."""
        pool, used = self._pool, self._pool_used
        if used + count > len(pool):
            self._pool = pool = self.np_random.random(max(POOL, count))
            used = 0
        self._pool_used = used + count
        return pool[used : used + count]

    def _choose(self, mask: NDArray[np.bool_], kind: int) -> int:
        """A legal action of ``mask``: uniform, or uniform among the largest pieces (greedy)."""
        legal = mask.nonzero()[0]
        if kind == GREEDY:
            sizes = self._action_sizes[legal]
            legal = legal[sizes == sizes.max()]
        return int(legal[int(self._uniform(1)[0] * len(legal))])

    def _advance(self, i: int, action: int | None) -> tuple[float, bool]:
        """Game ``i``: the learner plays ``action`` (None: it does not move), then its opponents
        until the learner is to move or the game is over.  Returns the learner's reward and
        whether the game ended."""
        lane, seat, mask, kinds = self.lanes[i], int(self.seats[i]), self._mask_rows[i], self._kinds[i]
        tracker = self._trackers[i]
        one = self._action
        reward, ended = 0.0, False
        if action is not None:
            one[0] = action
            rewards, terminated = lane.step(one)
            tracker.apply(seat, action)
            reward, ended = float(rewards[0, seat]), bool(terminated[0])
        while not ended:
            mover = int(lane.current_players[0])
            if mover == seat or mover < 0:
                break
            lane.masks(out=mask)
            choice = self._choose(mask[0], int(kinds[mover]))
            one[0] = choice
            rewards, terminated = lane.step(one)
            tracker.apply(mover, choice)
            reward, ended = float(rewards[0, seat]), bool(terminated[0])
        return reward, ended or bool(lane.game_over[0])

    def _final_reward(self, i: int, win_loss: float) -> float:
        if self.reward_mode == "win_loss":
            return win_loss
        return terminal_rewards(self.lanes[i].scores[0].tolist(), self.reward_mode)[int(self.seats[i])]

    def _next_seats(self, rows: NDArray[np.intp]) -> None:
        if self.learner_seat == "random":
            self.seats[rows] = self.np_random.integers(self.num_players, size=len(rows))
        elif self.learner_seat == "rotate":
            self.seats[rows] = self._resets[rows] % self.num_players
        else:
            self.seats[rows] = int(self.learner_seat)
        self._resets[rows] += 1

    def _tracker(self, seat: int) -> PlaneTracker:
        """A new tracker of ``seat``'s planes (one per game and seat, reused from episode to episode)."""
        return PlaneTracker(self._template, [seat])

    def _restart(self, rows: NDArray[np.intp]) -> None:
        for i in rows.tolist():
            self.lanes[i].reset()
        self._next_seats(rows)
        self._set_kinds(rows)
        for i in rows.tolist():
            seat = int(self.seats[i])
            tracker = self._seat_trackers[i].get(seat)
            if tracker is None:
                tracker = self._seat_trackers[i][seat] = self._tracker(seat)
            tracker.reset()
            self._trackers[i] = tracker
        self._done[rows] = False

    def reset(self, *, seed: int | Sequence[int] | None = None, options: dict[str, Any] | None = None) -> tuple[Any, dict[str, Any]]:
        if isinstance(seed, Sequence):
            seed = seed[0] if seed else None
        super().reset(seed=seed)
        self._pool, self._pool_used = np.empty(0), 0  # draws of the old generator are not used
        rows = np.arange(self.num_envs)
        self._resets[:] = 0
        self._restart(rows)
        for i in rows.tolist():
            _, self._done[i] = self._advance(i, None)
        return self._observe(rows), self._infos()

    def step(self, actions: Any) -> tuple[Any, NDArray[np.float32], NDArray[np.bool_], NDArray[np.bool_], dict[str, Any]]:
        n = self.num_envs
        chosen = np.asarray(actions)
        if chosen.shape != (n,):
            raise ValueError(f"expected {n} actions, got an array of shape {chosen.shape}")
        if not np.issubdtype(chosen.dtype, np.integer):
            raise TypeError(f"actions must be integers, got dtype {chosen.dtype}")
        rewards = np.zeros(n, dtype=np.float32)
        terminated = np.zeros(n, dtype=np.bool_)
        illegal = np.zeros(n, dtype=np.bool_)
        starting = np.flatnonzero(self._done)
        self._restart(starting)
        fresh = np.zeros(n, dtype=np.bool_)
        fresh[starting] = True
        masks, actions_list = self._masks, chosen.tolist()
        for i in range(n):
            if fresh[i]:  # next-step autoreset: its action is ignored
                _, terminated[i] = self._advance(i, None)
                continue
            action = actions_list[i]
            # The mask of the last observation already holds the canonical filter.
            if not (0 <= action < self.num_actions and masks[i, action]):
                illegal[i] = terminated[i] = True
                rewards[i] = -1.0
                continue
            reward, ended = self._advance(i, action)
            if ended:
                terminated[i] = True
                rewards[i] = self._final_reward(i, reward)
        self._done[:] = terminated
        observation = self._observe(np.arange(n), illegal)
        infos = self._infos()
        infos["illegal_action"] = illegal
        return observation, rewards, terminated, np.zeros(n, dtype=np.bool_), infos

    def restart_finished(self) -> tuple[Any, NDArray[np.intp]]:
        """Reset now (not at the next step) every game that ended in the last step.

        Returns the observation of all games, the new episodes' first ones in
        place of the finished ones, and the indices of the games reset.  For
        libraries that reset in the same step (stable-baselines3's ``VecEnv``).
        """
        rows = np.flatnonzero(self._done)
        self._restart(rows)
        for i in rows.tolist():
            _, self._done[i] = self._advance(i, None)
        return self._observe(rows), rows

    # ---------------------------------------------------------- observations

    def _observe(self, rows: NDArray[np.intp], unchanged: NDArray[np.bool_] | None = None) -> Any:
        """Planes and masks of ``rows`` into the shared buffers (``unchanged`` rows keep their planes);
        the observation of every game."""
        planes, masks = self._planes, self._masks
        for i in rows.tolist():
            lane = self.lanes[i]
            if unchanged is not None and unchanged[i]:
                masks[i] = False
            else:
                # The learner's own planes, kept move by move as Cornex-v0 keeps them (a
                # finished game has no mover, so VectorGame's planes of the mover do not serve).
                planes[i] = self._trackers[i].view(int(self.seats[i]))
                if lane.game_over[0]:
                    masks[i] = False
                else:
                    lane.masks(out=self._mask_rows[i])
        if self._legal is not None:
            np.logical_and(masks, self._legal[None, :], out=masks)
        return self.options.observation(self.options.planes(planes), masks.copy())

    def _infos(self) -> dict[str, Any]:
        infos: dict[str, Any] = {"learner_seat": self.seats.copy()}
        if not self.options.mask_in_observation:
            infos["action_mask"] = self._masks.view(np.int8).copy()
        return infos

    def action_masks(self) -> NDArray[np.bool_]:
        """The learners' legal actions now, ``bool`` ``(num_envs, num_actions)`` (all False for ended games)."""
        return self._masks.copy()

    def state(self) -> NDArray[Any]:
        """The whole board of every game, as :meth:`CornexEnv.state` gives it, batched."""
        return np.stack([self.options.planes(self.encoder.state(lane.to_game(0))) for lane in self.lanes])

    def close_extras(self, **kwargs: Any) -> None:
        pass

