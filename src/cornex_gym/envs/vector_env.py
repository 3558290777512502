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
- Opponents are the native agents ``"random"`` (uniform over the legal
  actions) and ``"greedy"`` (the largest piece, ties uniform), one name for
  every opponent seat or a sequence with one per other seat in ascending order.
  They play inside :meth:`step`, for all games at once, until every running
  game waits for its learner.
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

import gymnasium
import numpy as np
from gymnasium import spaces
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space
from numpy.typing import NDArray

from cornex_gym.actions import PIECE, action_table
from cornex_gym.core import CornexGame
from cornex_gym.envs.common import ObservationOptions
from cornex_gym.envs.gym_env import check_learner_seat
from cornex_gym.envs.observation import ObservationEncoder, check_game_options

__all__ = ["OPPONENTS", "CornexVectorEnv"]

OPPONENTS = ("random", "greedy")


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
        num_threads: int = 1,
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
        self.games = VectorGame(n, board_size=int(board_size), num_players=players,
                                corner_rule=bool(corner_rule), num_threads=int(num_threads))
        # One engine game describes the configuration: numbering, planes, canonical ids.
        self._template = CornexGame(board_size=int(board_size), num_players=players, corner_rule=bool(corner_rule))
        self.encoder = ObservationEncoder(self._template)
        self.num_actions = a = self.games.num_actions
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
        self._step_masks = np.zeros((n, a), dtype=np.bool_)
        self._actions = np.zeros(n, dtype=np.int64)
        self.seats = np.zeros(n, dtype=np.int32)
        self._resets = np.zeros(n, dtype=np.int64)
        self._done = np.ones(n, dtype=np.bool_)       # finished in the last step: reset at the next one
        self._dead = np.zeros(n, dtype=np.bool_)      # ended by an illegal action, game still running natively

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

    def _opponent_table(self) -> NDArray[np.int8]:
        """Per game and seat, the opponent kind (index into OPPONENTS), -1 at the learner's seat."""
        players = self.games.num_players
        table = np.full((self.num_envs, players), -1, dtype=np.int8)
        for i, seat in enumerate(self.seats.tolist()):
            others = [s for s in range(players) if s != seat]
            for s, name in zip(others, self._opponent_names):
                table[i, s] = OPPONENTS.index(name)
        return table

    def _choose(self, masks: NDArray[np.bool_], kinds: NDArray[np.int8]) -> NDArray[np.int64]:
        """One legal action per row of ``masks``: uniform, or uniform among the largest pieces for greedy rows."""
        choice = masks
        greedy = kinds == OPPONENTS.index("greedy")
        if greedy.any():
            sizes = np.where(masks[greedy], self._action_sizes[None, :], 0)
            best = sizes.max(axis=1, keepdims=True)
            choice = masks.copy()
            choice[greedy] = sizes == best
        counts = choice.sum(axis=1)
        picks = np.floor(self.np_random.random(len(counts)) * counts).astype(np.int64)
        return np.argmax(np.cumsum(choice, axis=1) > picks[:, None], axis=1)

    # ------------------------------------------------------------------ play

    def _next_seats(self, rows: NDArray[np.intp]) -> None:
        players = self.games.num_players
        if self.learner_seat == "random":
            self.seats[rows] = self.np_random.integers(players, size=len(rows))
        elif self.learner_seat == "rotate":
            self.seats[rows] = self._resets[rows] % players
        else:
            self.seats[rows] = int(self.learner_seat)
        self._resets[rows] += 1

    def _play_opponents(self, rewards: NDArray[np.float32], ended: NDArray[np.bool_]) -> None:
        """Opponents move in every running game until each waits for its learner; rewards and ends accumulate."""
        games = self.games
        table = self._opponent_table()
        while True:
            movers = np.asarray(games.current_players)
            waiting = (movers >= 0) & (movers != self.seats) & ~self._dead
            if not waiting.any():
                return
            rows = np.flatnonzero(waiting)
            games.masks(out=self._step_masks)
            actions = np.full(self.num_envs, -1, dtype=np.int64)
            actions[rows] = self._choose(self._step_masks[rows], table[rows, movers[rows]])
            step_rewards, terminated = self._play(actions)
            rewards += step_rewards[np.arange(self.num_envs), self.seats]
            ended |= terminated

    def _play(self, actions: NDArray[np.int64]) -> tuple[NDArray[np.float32], NDArray[np.bool_]]:
        """Step the games whose action is not negative; the others do not move."""
        return self.games.step(actions)  # type: ignore[no-any-return]

    def _final_rewards(self, rows: NDArray[np.intp], win_loss: NDArray[np.float32]) -> NDArray[np.float32]:
        if self.reward_mode == "win_loss" or not len(rows):
            return win_loss
        scores = np.asarray(self.games.scores)[rows].astype(np.float32)
        own = scores[np.arange(len(rows)), self.seats[rows]]
        others = scores.copy()
        others[np.arange(len(rows)), self.seats[rows]] = -np.inf
        best = others.max(axis=1) if scores.shape[1] > 1 else np.zeros(len(rows), np.float32)
        return (own - np.where(np.isfinite(best), best, 0)).astype(np.float32)

    def _restart(self, rows: NDArray[np.intp], seed: int | None = None) -> None:
        self.games.reset(seed=seed, indices=rows)
        self._next_seats(rows)
        self._done[rows] = False
        self._dead[rows] = False

    def reset(self, *, seed: int | Sequence[int] | None = None, options: dict[str, Any] | None = None) -> tuple[Any, dict[str, Any]]:
        if isinstance(seed, Sequence):
            seed = seed[0] if seed else None
        super().reset(seed=seed)
        self._resets[:] = 0
        self._restart(np.arange(self.num_envs), seed=seed)
        rewards = np.zeros(self.num_envs, dtype=np.float32)
        ended = np.zeros(self.num_envs, dtype=np.bool_)
        self._play_opponents(rewards, ended)
        self._done[:] = ended | np.asarray(self.games.game_over)
        observation = self._observe()
        return observation, self._infos()

    def step(self, actions: Any) -> tuple[Any, NDArray[np.float32], NDArray[np.bool_], NDArray[np.bool_], dict[str, Any]]:
        n = self.num_envs
        chosen = np.asarray(actions)
        if chosen.shape != (n,):
            raise ValueError(f"expected {n} actions, got an array of shape {chosen.shape}")
        if not np.issubdtype(chosen.dtype, np.integer):
            raise TypeError(f"actions must be integers, got dtype {chosen.dtype}")
        starting = np.flatnonzero(self._done)
        if len(starting):
            self._restart(starting)
        rewards = np.zeros(n, dtype=np.float32)
        ended = np.zeros(n, dtype=np.bool_)
        illegal = np.zeros(n, dtype=np.bool_)
        playing = ~self._done
        playing[starting] = False
        rows = np.flatnonzero(playing)
        legal = np.zeros(n, dtype=np.bool_)
        in_range = (chosen[rows] >= 0) & (chosen[rows] < self.num_actions)
        legal[rows[in_range]] = self._masks[rows[in_range], chosen[rows[in_range]]]
        illegal[rows] = ~legal[rows]
        self._dead |= illegal
        if legal.any():
            self._actions[:] = -1
            self._actions[legal] = chosen[legal]
            step_rewards, terminated = self._play(self._actions)
            rewards += step_rewards[np.arange(n), self.seats]
            ended |= terminated
        if len(starting) or legal.any():
            self._play_opponents(rewards, ended)
        finished = np.flatnonzero(ended)
        rewards[finished] = self._final_rewards(finished, rewards[finished])
        rewards[illegal] = -1.0
        terminated_now = ended | illegal
        self._done = terminated_now.copy()
        observation = self._observe()
        infos = self._infos()
        infos["illegal_action"] = illegal
        return observation, rewards, terminated_now, np.zeros(n, dtype=np.bool_), infos

    # ---------------------------------------------------------- observations

    def _observe(self) -> Any:
        games = self.games
        games.observations(out=self._planes)
        over = np.flatnonzero(np.asarray(games.game_over) | self._done)
        for i in over.tolist():
            # A finished game has no mover: show it from its learner's seat, as Cornex-v0 does.
            self._planes[i] = self.encoder.encode(games.to_game(i), int(self.seats[i]))
        games.masks(out=self._masks)
        self._masks[self._done] = False
        if self._legal is not None:
            np.logical_and(self._masks, self._legal[None, :], out=self._masks)
        planes = self.options.planes(self._planes)
        return self.options.observation(planes, self._masks.copy())

    def _infos(self) -> dict[str, Any]:
        return {"learner_seat": self.seats.copy(), "action_mask": self._masks.view(np.int8).copy()}

    def action_masks(self) -> NDArray[np.bool_]:
        """The learners' legal actions now, ``bool`` ``(num_envs, num_actions)`` (all False for ended games)."""
        return self._masks.copy()

    def state(self) -> NDArray[Any]:
        """The whole board of every game, as :meth:`CornexEnv.state` gives it, batched."""
        return np.stack([self.options.planes(self.encoder.state(self.games.to_game(i))) for i in range(self.num_envs)])

    def close_extras(self, **kwargs: Any) -> None:
        pass


gymnasium.logger  # noqa: B018 - keeps the import for the registered entry point's users
