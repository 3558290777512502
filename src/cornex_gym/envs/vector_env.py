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
  rotates on its own resets, and ``reset(seed=s)`` puts game ``i`` in seat
  ``(s + i) mod players``, as ``Cornex-v0`` seeded ``s + i`` starts);
  ``infos["learner_seat"]`` holds every game's seat.
- Opponents are ``"random"`` (uniform over the legal actions) and
  ``"greedy"`` (the largest piece, ties uniform), one name for every opponent
  seat or a sequence with one per other seat in ascending order.  They are
  native agents, played inside :meth:`step` until every running game waits for
  its learner; each game draws from its own generator, seeded at every new
  episode from the environment's seeded generator.
- Autoreset is next-step (``metadata["autoreset_mode"]``): the step after a
  game ended resets it, ignores its action and returns its first observation
  with reward 0.  ``reset(options={"reset_mask": mask})`` starts new episodes
  in the masked games only, as Gymnasium's own vector environments do.
- A new game can end before its learner's first move (the opponents took
  every move it had): its observation shows the end with no legal action, and
  the next step reports it (terminated, reward 0, the action ignored), as the
  step of a ``Cornex-v0`` that a reset left finished does.
- Rewards: 0 until a game ends, then +1 / -1 / 0 by the win-loss rule (or the
  score difference with ``reward_mode="score_diff"``); an illegal action ends
  that game with -1 and ``infos["illegal_action"]`` True for it.
- ``num_threads`` threads step the games; results do not depend on it.

All games live in one ``VectorGame``, and a step is the same few calls on it
whatever ``N``: the learners' actions (``step``), new games where an episode
ended in the last step (``reset(indices=...)``), the opponents up to every
learner's next turn (``autoplay`` with one learner seat per game), then the
planes from each learner's seat (``observations(seats=...)``) and the movers'
masks, which after ``autoplay`` are the learners' in every running game.
``VectorGame.step`` moves every running game, so a game whose episode ended on
an illegal action plays a legal stand-in move until its reset at the next step;
its observation keeps the planes the learner saw before the illegal action.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
from gymnasium import spaces
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space
from numpy.typing import NDArray

from cornex_gym.envs.common import ObservationOptions, game_options, new_game
from cornex_gym.envs.gym_env import check_learner_seat
from cornex_gym.envs.observation import ObservationEncoder, check_game_options
from cornex_gym.game_config import GameConfig

__all__ = ["OPPONENTS", "CornexVectorEnv"]

OPPONENTS = ("random", "greedy")


def _vector_game_class() -> Any:
    try:
        from cornex_gym.vector import VectorGame
    except ImportError as exc:  # pragma: no cover - the module ships with the package
        raise ImportError(f"the vector environment needs cornex_gym.vector: {exc}") from exc
    return VectorGame


def _reset_mask(options: dict[str, Any] | None, num_envs: int) -> NDArray[np.bool_] | None:
    """``options["reset_mask"]`` checked as Gymnasium's vector environments check it (the
    dict is left as given, so that the wrappers above read the same mask), or None."""
    if options is None or "reset_mask" not in options:
        return None
    mask = options["reset_mask"]
    if not isinstance(mask, np.ndarray):
        raise TypeError(f"`options['reset_mask']` must be a numpy array, got {type(mask)}")
    if mask.shape != (num_envs,):
        raise ValueError(f"`options['reset_mask']` must have shape `({num_envs},)`, got {mask.shape}")
    if mask.dtype != np.bool_:
        raise TypeError(f"`options['reset_mask']` must have `dtype=np.bool_`, got {mask.dtype}")
    if not mask.any():
        raise ValueError(f"`options['reset_mask']` must contain at least one True value, got reset_mask={mask}")
    return mask.copy()


class CornexVectorEnv(VectorEnv[Any, Any, Any]):
    """``num_envs`` learners, each against opponents, in native games stepped together.

    Gymnasium's ``VectorEnv``: ``gymnasium.make_vec("Cornex-v0", num_envs=N,
    vectorization_mode="vector_entry_point", ...)`` returns one.  Game ``i``
    plays the episodes of a ``Cornex-v0`` environment (see
    :class:`~cornex_gym.envs.gym_env.CornexEnv`), all of them held in one
    :class:`~cornex_gym.vector.VectorGame`.

    Args:
        num_envs: Number of games, 1 or more.
        board_size: Side of the square board.
        num_players: Number of seats, 1 to 127.
        corner_rule: First moves at the starting corners (as in ``Cornex-v0``).
        learner_seat: A seat index, ``"random"`` or ``"rotate"``, for every game
            (each game rotates on its own resets; ``reset(seed=s)`` puts game ``i``
            in seat ``(s + i) mod num_players``).
        opponents: ``"random"`` (uniform over the legal actions) or ``"greedy"``
            (the largest piece, ties uniform): one name for every other seat, or
            one per other seat in ascending seat order. They are native agents,
            each game drawing from its own generator, seeded at every new
            episode from the environment's.
        reward_mode: ``"win_loss"`` or ``"score_diff"``, as in ``Cornex-v0``.
        render_mode: Must be None: the vector environment does not render.
        seat: The older name of a fixed ``learner_seat``.
        channels_first: Planes shaped ``(N, C, S, S)`` instead of ``(N, S, S, C)``.
        dtype: The planes' type, as in ``Cornex-v0``.
        mask_in_observation: With False, the observation is the planes alone and
            the masks are in ``infos["action_mask"]`` and :meth:`action_masks`.
        canonical_actions: Only canonical action ids are ever legal.
        num_threads: Threads that step the games; results do not depend on it.
        config: The first three as one :class:`~cornex_gym.GameConfig`, as in
            ``Cornex-v0``.

    Raises:
        ValueError: For a setting outside those above.

    Observation:
        The ``Cornex-v0`` observation of every game, batched:
        ``{"observation": planes, "action_mask": masks}`` with ``planes``
        ``(N, S, S, 2P + 2)`` and ``masks`` ``int8`` ``(N, num_actions)``, or
        ``planes`` alone with ``mask_in_observation=False``. Each game's planes
        are seen from its own learner's seat.

    Actions:
        An integer array of shape ``(N,)``, one action id per game
        (``MultiDiscrete``). Autoreset is next-step
        (``metadata["autoreset_mode"]``): the step after a game ended resets it,
        ignores its action and returns its first observation with reward 0.
        An illegal action ends that game's episode with reward -1.

    Info keys:
        - ``"learner_seat"`` (every reset and step): ``int64`` ``(N,)``, each
          game's learner seat in the episode that the observation belongs to
          (at the step that ends an episode, that episode's seat).
        - ``"illegal_action"`` (every step): ``bool`` ``(N,)``, True where the
          learner's action was illegal and ended the episode.
        - ``"action_mask"`` (with ``mask_in_observation=False``): ``int8``
          ``(N, num_actions)``, the learners' masks.

    ``reset(options={"reset_mask": mask})`` (bool ``(N,)``) starts new episodes
    in the masked games only. Truncation never happens: every game ends.

    Attributes:
        vector_game: The :class:`~cornex_gym.vector.VectorGame` holding the games.
        seats: Each game's learner seat now, ``int64`` ``(N,)`` (a live array).
        num_actions: The size of each game's action space.
        state_space: The space of one game's :meth:`state`.
    """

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
        config: GameConfig | None = None,
    ) -> None:
        board_size, num_players, flags = game_options(config, board_size, num_players, corner_rule)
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
        self.vector_game = VectorGame(
            n, board_size=int(board_size), num_players=players, **flags, num_threads=num_threads
        )
        # One engine game describes the configuration: numbering, planes, canonical ids.
        self._template = new_game(board_size, players, flags)
        self.encoder = ObservationEncoder(self._template)
        self.num_players = players
        self.num_actions = a = self.vector_game.num_actions
        self._legal = self.options.legal_filter(self._template)

        self.single_observation_space = self.options.observation_space(self.encoder.shape, a)
        self.observation_space = batch_space(self.single_observation_space, n)
        self.single_action_space = spaces.Discrete(a)
        self.action_space = spaces.MultiDiscrete(np.full(n, a, dtype=np.int64))
        self.state_space = self.options.planes_space(self.encoder.state_shape)

        # Buffers the VectorGame writes into at every step.
        self._planes = np.zeros((n, *self.encoder.shape), dtype=np.int8)
        self._masks = np.zeros((n, a), dtype=np.bool_)  # the learners' masks, as last shown
        self._rows = np.arange(n)
        self.seats = np.zeros(n, dtype=np.int64)
        self._resets = np.zeros(n, dtype=np.int64)
        self._done = np.ones(n, dtype=np.bool_)  # finished in the last step: reset at the next one
        self._unreported = np.zeros(n, dtype=np.bool_)  # over before the learner's first move
        self._over = self.vector_game.game_over  # a live view

    @staticmethod
    def _opponent_policies(given: str | Sequence[str], players: int) -> list[str]:
        names = [given] * (players - 1) if isinstance(given, str) else list(given)
        if len(names) != players - 1:
            raise ValueError(f"expected {players - 1} opponent names (one per other seat), got {len(names)}")
        for name in names:
            if name not in OPPONENTS:
                raise ValueError(f"opponents of the vector environment are native agents {OPPONENTS}, got {name!r}")
        return names

    # -------------------------------------------------------------- episodes

    def _next_seats(self, rows: NDArray[np.intp]) -> None:
        if self.learner_seat == "random":
            self.seats[rows] = self.np_random.integers(self.num_players, size=len(rows))
        elif self.learner_seat == "rotate":
            self.seats[rows] = self._resets[rows] % self.num_players
        else:
            self.seats[rows] = int(self.learner_seat)
        self._resets[rows] += 1

    def _restart(self, rows: NDArray[np.intp]) -> None:
        """New games in ``rows`` (not yet played up to their learners): seats, and generators
        seeded from the environment's."""
        if len(rows) == 0:
            return
        self._next_seats(rows)
        self.vector_game.reset(seed=int(self.np_random.integers(1 << 63)), indices=rows)
        self._done[rows] = False

    def _play_opponents(self) -> tuple[NDArray[np.float32], NDArray[np.bool_]]:
        """Opponents move in every game until its learner is to move.  Returns the learners'
        win-loss rewards and which games the opponents ended."""
        rewards, terminated = self.vector_game.autoplay(self._opponent_names, self.seats, per_game=True)
        return rewards[self._rows, self.seats], terminated.copy()

    def _final_rewards(self, win_loss: NDArray[np.float32]) -> NDArray[np.float32]:
        """The learners' rewards of finished games, given their win-loss rewards; with
        ``score_diff``, the own score minus the best other score (0 when there is none)."""
        if self.reward_mode == "win_loss":
            return win_loss
        scores: NDArray[np.int64] = np.array(self.vector_game.scores, dtype=np.int64)
        own = scores[self._rows, self.seats]
        if self.num_players == 1:
            return own.astype(np.float32)
        scores[self._rows, self.seats] = np.iinfo(np.int64).min
        return (own - scores.max(axis=1)).astype(np.float32)

    def _begin(self, rows: NDArray[np.intp]) -> None:
        """New games in ``rows``, played up to their learners' first turns (the other games
        wait for their learners). A new game may end before that: its observation shows the
        end with no legal action, and the next step reports it (as ``Cornex-v0`` does)."""
        self._restart(rows)
        _, ended = self._play_opponents()
        self._unreported[rows] = ended[rows]

    def reset(self, *, seed: int | Sequence[int] | None = None, options: dict[str, Any] | None = None) -> tuple[Any, dict[str, Any]]:
        """New episodes in every game, or with ``options={"reset_mask": mask}`` (bool
        ``(num_envs,)``, as Gymnasium's vector environments take it) in the masked games
        only: the others keep their episodes and show their last observation again."""
        seeds: list[int] | None = None
        first: int | None = None
        if isinstance(seed, Sequence):
            seeds = list(seed)
            first = seeds[0] if seeds else None
        else:
            first = seed
        mask = _reset_mask(options, self.num_envs)
        super().reset(seed=first)
        rows = self._rows if mask is None else np.flatnonzero(mask)
        # A rotating seat follows the seed as in Cornex-v0: game i of a reset with seed s
        # is seeded s + i there, as Gymnasium seeds its vector environments, so it takes
        # seat (s + i) mod the player count; without a seed each game rotates on.
        if seeds is not None:
            for i in rows:
                if i < len(seeds) and seeds[i] is not None:
                    self._resets[i] = int(seeds[i]) % self.num_players
        elif first is not None:
            self._resets[rows] = (int(first) % self.num_players + rows) % self.num_players
        self._begin(rows)
        return self._observe(kept=None if mask is None else ~mask), self._infos()

    def step(self, actions: Any) -> tuple[Any, NDArray[np.float32], NDArray[np.bool_], NDArray[np.bool_], dict[str, Any]]:
        n, game, rows = self.num_envs, self.vector_game, self._rows
        chosen = np.asarray(actions)
        if chosen.shape != (n,):
            raise ValueError(f"expected {n} actions, got an array of shape {chosen.shape}")
        if chosen.dtype.kind not in "iu":
            raise TypeError(f"actions must be integers, got dtype {chosen.dtype}")
        starting = self._done.copy()  # next-step autoreset: their actions are ignored
        # Games that ended before their learner's first move: this step reports the end
        # (reward 0, their actions ignored), the next one resets them.
        unreported = self._unreported.copy()
        # The mask of the last observation already holds the canonical filter (and is
        # all False where the episode is over).
        in_range = (chosen >= 0) & (chosen < self.num_actions)
        legal = in_range & self._masks[rows, np.where(in_range, chosen, 0)]
        illegal = ~starting & ~unreported & ~legal
        moves = np.where(legal, chosen, 0)
        # Every running game moves: one whose episode ended on an illegal action plays a
        # legal stand-in (a game that is over ignores its action).
        stand_in = ~legal & ~self._over
        if stand_in.any():
            moves[stand_in] = game.masks()[stand_in].argmax(axis=1)
        step_rewards, step_ended = game.step(moves)
        ended = step_ended & legal
        win_loss = step_rewards[rows, self.seats]
        self._restart(np.flatnonzero(starting))
        auto_win_loss, auto_ended = self._play_opponents()
        finished = legal & (ended | auto_ended)
        rewards = np.where(finished, self._final_rewards(np.where(ended, win_loss, auto_win_loss)), 0.0)
        rewards = rewards.astype(np.float32)
        rewards[illegal] = -1.0
        terminated = illegal | finished | unreported
        self._done[:] = terminated
        self._unreported[:] = starting & auto_ended  # new games over before their learners' turns
        observation = self._observe(illegal)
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
        self._begin(rows)
        return self._observe(), rows

    # ---------------------------------------------------------- observations

    def _observe(self, unchanged: NDArray[np.bool_] | None = None, kept: NDArray[np.bool_] | None = None) -> Any:
        """The observation of every game, from its learner's seat (``unchanged`` games keep
        the planes they last showed and show no legal action; ``kept`` games show their last
        observation, planes and mask)."""
        planes, masks, game = self._planes, self._masks, self.vector_game
        held = [rows for rows in (unchanged, kept) if rows is not None and rows.any()]
        held_planes = [planes[rows] for rows in held]
        held_masks = masks[kept] if kept is not None and kept.any() else None
        game.observations(out=planes, seats=self.seats)
        # After autoplay the mover of every running game is its learner.
        game.masks(out=masks)
        if self._legal is not None:
            np.logical_and(masks, self._legal[None, :], out=masks)
        for rows, last in zip(held, held_planes):
            planes[rows] = last
        if unchanged is not None:
            masks[unchanged] = False
        if held_masks is not None:
            masks[kept] = held_masks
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
        game = self.vector_game
        return np.stack([self.options.planes(self.encoder.state(game.to_game(i))) for i in range(self.num_envs)])

    def close_extras(self, **kwargs: Any) -> None:
        pass
