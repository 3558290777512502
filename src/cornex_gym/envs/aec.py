"""Multi-agent environment with alternating turns (PettingZoo's AEC interface).

Agents are ``"player_0"`` ... ``"player_{n-1}"``, seat ``i`` being the engine's
player ``i``.  The turn follows the engine: after each move the engine's
``next_player`` picks the next seat that can still move, so stuck players are
skipped and simply not selected again.  Everybody stays in ``agents`` until the
game ends; then all agents are terminated together and each takes its final
``step(None)``.

Observations are dicts ``{"observation": planes, "action_mask": mask}``; the
planes are described in :mod:`cornex_gym.envs.observation`, the mask is
``int8`` of length ``num_actions`` (1 for legal actions).  Once the episode is
over the mask is all zeros.

Rewards come only at the end: with ``reward_mode="win_loss"`` +1 for every
player with the top score, -1 for the others, 0 for all on a full tie; with
``reward_mode="score_diff"`` the player's score minus the best other score.

Illegal actions (outside the action space, not an integer, or masked out) end
the episode at once: the offender gets -1, everybody else 0, all agents are
terminated and the offender's info carries ``"illegal_action": True``.

Observation options (``channels_first``, ``dtype``, ``mask_in_observation``,
``canonical_actions``) are described in :mod:`cornex_gym.envs.common`; with
``mask_in_observation=False`` the observation is the planes alone and the mask
of the agent to move is in its ``infos[agent]["action_mask"]``.  ``state()``
is the whole board from no seat's view (see
:meth:`~cornex_gym.envs.observation.ObservationEncoder.state`).

The environment pickles and deep-copies at any point and goes on identically.
"""

from __future__ import annotations

from typing import Any

import gymnasium
import numpy as np
from gymnasium import spaces
from numpy.typing import NDArray

try:
    from pettingzoo import AECEnv  # type: ignore[import-untyped]
    from pettingzoo.utils.wrappers import OrderEnforcingWrapper  # type: ignore[import-untyped]
except ModuleNotFoundError as exc:
    raise ModuleNotFoundError(
        f"the multi-agent environment needs {exc.name!r}, which comes with the 'env' extra:"
        " pip install 'cornex_gym[env]'",
        name=exc.name,
    ) from exc

from cornex_gym.envs.common import (RENDER_MODES, ObservationOptions, check_render_mode, game_options, new_game,
                                    parse_action, render_game)
from cornex_gym.envs.observation import SeatPlanes, check_game_options, terminal_rewards
from cornex_gym.game_config import GameConfig

__all__ = ["CornexAECEnv", "env", "raw_env"]

AgentID = str
Observation = Any  # a dict of planes and mask, or the planes alone


class CornexAECEnv(AECEnv[AgentID, Observation, int]):  # type: ignore[misc]
    """The board game with every seat an agent: PettingZoo's ``AECEnv``, turns alternating.

    :func:`env` gives it wrapped in PettingZoo's order check, :func:`raw_env`
    bare.  Agents are ``"player_0"`` to ``"player_{P-1}"``, agent ``player_i``
    the engine's seat ``i``; the next agent is the engine's next seat that can
    still move.  The environment resets itself when made.

    Args:
        board_size: Side of the square board (1 or more; a board where no piece
            fits is refused).
        num_players: Number of seats, 1 to 127.
        corner_rule: With it, a player's first move must be made at its starting
            corner (two, three or four players).
        reward_mode: ``"win_loss"`` or ``"score_diff"`` (see Rewards).
        render_mode: ``"human"``, ``"ansi"``, ``"rgb_array"`` or None, as in
            ``Cornex-v0``.
        channels_first: Planes shaped ``(C, S, S)``, as in ``Cornex-v0``.
        dtype: The planes' type, as in ``Cornex-v0``.
        mask_in_observation: With False, an observation is the planes alone and
            the mask of the agent to move is in its ``infos[agent]["action_mask"]``.
        canonical_actions: Only canonical action ids are ever legal.
        config: The first three as one :class:`~cornex_gym.GameConfig`, as in
            ``Cornex-v0``.

    Raises:
        ValueError: For a setting outside those above.

    Observation:
        ``observe(agent)`` is the ``Cornex-v0`` observation from that agent's
        seat: ``{"observation": planes, "action_mask": mask}`` (or the planes
        alone), ``planes`` ``(S, S, 2P + 2)`` with the agent's own cells in
        channel 0 (layout in :mod:`cornex_gym.envs.observation`), ``mask``
        ``int8`` ``(num_actions,)``, all 0 once the episode is over.

    Actions:
        An action id for the agent to move. An illegal one ends the episode:
        the offender gets -1, everybody else 0.

    Rewards:
        0 until the game ends. Then, with ``"win_loss"``, +1 for every seat on
        the top score (shared or not), -1 for the others, 0 for all when every
        score is equal; with ``"score_diff"``, the seat's score minus the best
        other score.  When the game ends every agent is terminated and takes a
        final ``step(None)``.

    Info keys:
        - ``"action_mask"`` (with ``mask_in_observation=False``, the agent to
          move only): its mask, ``int8``.
        - ``"score"`` (every agent, once the episode is over): its final score.
        - ``"illegal_action"`` (every agent, when an illegal action ended the
          episode): True for the offender.

    Attributes:
        game: The ``CornexGame`` being played.
        agent_seats: Seat of every agent name.
        state_space: The space of :meth:`state`.

    The environment pickles and deep-copies at any point and goes on identically.
    """

    metadata: dict[str, Any] = {
        "render_modes": RENDER_MODES,
        "name": "cornex_v0",
        "is_parallelizable": False,
        "render_fps": 2,
    }

    def __init__(
        self,
        board_size: int = 20,
        num_players: int = 4,
        corner_rule: bool = True,
        reward_mode: str = "win_loss",
        render_mode: str | None = None,
        *,
        channels_first: bool = False,
        dtype: str = "int8",
        mask_in_observation: bool = True,
        canonical_actions: bool = False,
        config: GameConfig | None = None,
    ) -> None:
        super().__init__()
        board_size, num_players, flags = game_options(config, board_size, num_players, corner_rule)
        check_game_options(board_size, num_players, reward_mode)
        check_render_mode(render_mode)
        self.options = ObservationOptions(channels_first, dtype, mask_in_observation, canonical_actions)
        self.render_mode = render_mode
        self.reward_mode = reward_mode
        self.game = new_game(board_size, num_players, flags)
        self._num_actions = num_actions = self.game.num_actions
        self.planes = SeatPlanes(self.game, range(self.game.num_players))
        self.encoder = self.planes.encoder
        self._legal = self.options.legal_filter(self.game)

        self.possible_agents = [f"player_{i}" for i in range(self.game.num_players)]
        self.agent_seats = {agent: seat for seat, agent in enumerate(self.possible_agents)}
        self.observation_spaces = {
            agent: self.options.observation_space(self.encoder.shape, num_actions) for agent in self.possible_agents
        }
        self.state_space = self.options.planes_space(self.encoder.state_shape)
        self.action_spaces = {agent: spaces.Discrete(num_actions) for agent in self.possible_agents}
        self._episode_over = False
        self.reset()

    # ----------------------------------------------------------------- spaces

    def observation_space(self, agent: AgentID) -> gymnasium.spaces.Space[Any]:
        return self.observation_spaces[agent]

    def action_space(self, agent: AgentID) -> gymnasium.spaces.Space[Any]:
        return self.action_spaces[agent]

    # ------------------------------------------------------------------- play

    def reset(self, seed: int | None = None, options: dict[str, Any] | None = None) -> None:
        # The game itself draws no random numbers: ``seed`` only seeds the spaces.
        if seed is not None:
            for offset, agent in enumerate(self.possible_agents):
                self.action_spaces[agent].seed(seed + offset)
                self.observation_spaces[agent].seed(seed + offset)
        self.game.reset()
        self.agents = self.possible_agents[:]
        self.rewards = {agent: 0.0 for agent in self.agents}
        self._cumulative_rewards = {agent: 0.0 for agent in self.agents}
        self.terminations = {agent: False for agent in self.agents}
        self.truncations = {agent: False for agent in self.agents}
        self.infos: dict[AgentID, dict[str, Any]] = {agent: {} for agent in self.agents}
        self._episode_over = False
        self._skip_agent_selection = None
        game = self.game
        if not game.has_valid_moves(game.current_player):
            # The first seat cannot open: hand the turn on (or end the game).
            game.next_player()
        self.agent_selection = self.possible_agents[game.current_player]
        self.planes.reset()
        if game.game_over:
            self._finish()
        else:
            self._show_mask()
        if self.render_mode == "human":
            self.render()

    def _mask(self, seat: int) -> NDArray[np.bool_]:
        if self._episode_over:
            return np.zeros(self._num_actions, dtype=np.bool_)
        mask = self.game.get_valid_actions(seat)
        if self._legal is not None:
            np.logical_and(mask, self._legal, out=mask)
        return mask

    def _show_mask(self) -> None:
        """Without the mask in observations, the agent to move finds it in its info."""
        if not self.options.mask_in_observation:
            agent = self.agent_selection
            self.infos[agent]["action_mask"] = self._mask(self.agent_seats[agent]).view(np.int8)

    def observe(self, agent: AgentID) -> Observation:
        seat = self.agent_seats[agent]
        planes = self.options.planes(self.planes.view(seat))
        if not self.options.mask_in_observation:
            return planes
        return self.options.observation(planes, self._mask(seat))

    def state(self) -> NDArray[Any]:
        """The whole board: every player's cells and held pieces, in seat order."""
        return self.options.planes(self.encoder.state(self.game))

    def action_mask(self, agent: AgentID) -> NDArray[np.bool_]:
        """The legal actions of ``agent`` now, as booleans (all False once the episode is over)."""
        return self._mask(self.agent_seats[agent])

    def step(self, action: Any) -> None:
        agent = self.agent_selection
        if self._episode_over:  # every agent is terminated: this is a final step(None)
            self._was_dead_step(action)
            return
        game = self.game
        seat = self.agent_seats[agent]
        # Rewards stay 0 until the episode ends, so only the mover's total is cleared here.
        self._cumulative_rewards[agent] = 0.0
        if not self.options.mask_in_observation:
            self.infos[agent].pop("action_mask", None)
        action_id = parse_action(action, self._num_actions)
        if action_id is not None and self._legal is not None and not self._legal[action_id]:
            action_id = None  # a repeat of a lower id, never legal with canonical actions
        if action_id is None or not game.play_move(seat, action_id):
            self._finish(offender=seat)
        else:
            self.planes.apply(game, seat, action_id)
            current = game.next_player()
            if game.game_over:
                self._finish()
            else:
                self.agent_selection = self.possible_agents[current]
                self._show_mask()
        if self.render_mode == "human":
            self.render()

    def _finish(self, offender: int | None = None) -> None:
        """End the episode: terminal rewards, everybody terminated, dead steps next."""
        self._episode_over = True
        scores = [player.score for player in self.game.players]
        if offender is None:
            values = terminal_rewards(scores, self.reward_mode)
        else:
            values = [-1.0 if seat == offender else 0.0 for seat in range(len(scores))]
        for agent in self.agents:
            seat = self.agent_seats[agent]
            self.rewards[agent] = values[seat]
            self.terminations[agent] = True
            info: dict[str, Any] = {"score": scores[seat]}
            if offender is not None:
                info["illegal_action"] = seat == offender
            self.infos[agent] = info
        self._accumulate_rewards()
        self._deads_step_first()

    # ------------------------------------------------------------- rendering

    def render(self) -> str | NDArray[np.uint8] | None:
        if self.render_mode is None:
            gymnasium.logger.warn(f"render() called without a render_mode; pass one of {RENDER_MODES}")
            return None
        return render_game(self.game, self.render_mode)

    def close(self) -> None:
        pass


def raw_env(**kwargs: Any) -> CornexAECEnv:
    """The environment without wrappers."""
    return CornexAECEnv(**kwargs)


def env(**kwargs: Any) -> OrderEnforcingWrapper[AgentID, Observation, int]:
    """The environment wrapped to check call order (PettingZoo's usual entry point)."""
    return OrderEnforcingWrapper(CornexAECEnv(**kwargs))
