"""Live games of the web server: configuration and seats, moves, agents' replies, undo, expiry.

Nothing here knows about HTTP: every refusal is a :class:`WebError` with the
status and the one-line message the client gets, raised before anything is
changed.  A game is played through a :class:`~cornex_gym.records.GameRecorder`
(so its record is the package's own), with the engine deciding every rule.
"""

from __future__ import annotations

import functools
import secrets
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any, TypeGuard

import numpy as np

from cornex_gym import actions, records
from cornex_gym.agents import POLICIES, GreedyAgent, Policy, RandomAgent
from cornex_gym.core import CornexGame
from cornex_gym.web.layout import piece_ids_of_names, piece_layout, ranking

HUMAN = "human"
# A new game's limits (a replay accepts any configuration a record may hold).
MAX_BOARD_SIZE = 32
MAX_PLAYERS = 4
MAX_SEED = 2**63 - 1
# Options an agent of the registry takes from a seat, with their defaults; an
# agent registered without an entry here takes none.
AGENT_OPTIONS: dict[str, dict[str, int]] = {"mcts": {"simulations": 200}, "net": {"simulations": 200}}
# Agents whose move takes microseconds: a game of these and people only never waits
# for a search, and is served apart from the games that may (see ``LiveGame.quick``).
QUICK_AGENTS: tuple[type, ...] = (RandomAgent, GreedyAgent)
# Game ids are random and unguessable: URL-safe base64 of 12 bytes.
ID_LENGTH = 16
_ID_ALPHABET = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")


class WebError(Exception):
    """A refused request: ``status`` is the HTTP status, the message says why."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


def bad_request(message: str) -> WebError:
    return WebError(400, message)


def conflict(message: str) -> WebError:
    return WebError(409, message)


# ------------------------------------------------------------------ validation


def _is_int(value: Any) -> TypeGuard[int]:
    return isinstance(value, int) and not isinstance(value, bool)


def check_fields(data: Any, what: str, allowed: tuple[str, ...]) -> dict[str, Any]:
    """``data`` as a JSON object holding no field but ``allowed``."""
    if not isinstance(data, dict):
        raise bad_request(f"{what} must be a JSON object")
    unknown = sorted(set(data) - set(allowed))
    if unknown:
        raise bad_request(f"{what}: unknown field {unknown[0]!r} (fields: {', '.join(allowed)})")
    return data


def int_field(data: dict[str, Any], name: str, low: int, high: int, default: int | None) -> int:
    value = data.get(name, default)
    if not _is_int(value) or not low <= value <= high:
        raise bad_request(f"{name!r} must be an integer from {low} to {high}, got {value!r}")
    return int(value)


def agent_catalogue(max_simulations: int) -> list[dict[str, Any]]:
    """Every agent of the package's registry, with the options a seat may give it."""
    agents = []
    for name in POLICIES:
        options = {
            option: {"default": min(default, max_simulations), "min": 1, "max": max_simulations}
            for option, default in AGENT_OPTIONS.get(name, {}).items()
        }
        agents.append({"name": name, "options": options})
    return agents


def check_seat(seat: Any, number: int, max_simulations: int) -> dict[str, Any]:
    """One seat as ``{"kind": "human"}`` or ``{"kind": "agent", "agent": name, <options>}``."""
    if isinstance(seat, str):
        seat = {"agent": seat}
    where = f"seat {number}"
    if not isinstance(seat, dict):
        raise bad_request(f"{where} must be an agent name or an object such as {{\"agent\": \"mcts\"}}")
    name = seat.get("agent")
    if name == HUMAN:
        if len(seat) > 1:
            raise bad_request(f"{where}: a human seat takes no options")
        return {"kind": HUMAN}
    if not isinstance(name, str) or name not in POLICIES:
        known = ", ".join([HUMAN, *POLICIES])
        raise bad_request(f"{where}: 'agent' must be one of {known}, got {name!r}")
    options = AGENT_OPTIONS.get(name, {})
    for option in seat:
        if option != "agent" and option not in options:
            raise bad_request(f"{where}: agent {name!r} takes no option {option!r}")
    result: dict[str, Any] = {"kind": "agent", "agent": name}
    for option, default in options.items():
        result[option] = int_field(seat, option, 1, max_simulations, min(default, max_simulations))
    return result


def check_config(body: Any, max_simulations: int) -> tuple[dict[str, Any], list[dict[str, Any]]]:
    """A new game's configuration and seats from a request body."""
    body = check_fields(body, "the game", ("board_size", "num_players", "corner_rule", "seed", "seats"))
    board_size = int_field(body, "board_size", 1, MAX_BOARD_SIZE, 20)
    num_players = int_field(body, "num_players", 1, MAX_PLAYERS, 4)
    corner_rule = body.get("corner_rule", True)
    if not isinstance(corner_rule, bool):
        raise bad_request(f"'corner_rule' must be true or false, got {corner_rule!r}")
    seed = body.get("seed")
    if seed is None:
        seed = secrets.randbelow(MAX_SEED + 1)
    elif not _is_int(seed) or not 0 <= seed <= MAX_SEED:
        raise bad_request(f"'seed' must be null or an integer from 0 to {MAX_SEED}, got {seed!r}")
    seats = body.get("seats", [HUMAN] + ["random"] * (num_players - 1))
    if not isinstance(seats, list) or len(seats) != num_players:
        raise bad_request(f"'seats' must be a list of {num_players} seats (one per player)")
    checked = [check_seat(seat, number, max_simulations) for number, seat in enumerate(seats)]
    config = {"board_size": board_size, "num_players": num_players, "corner_rule": corner_rule, "seed": int(seed)}
    return config, checked


def quick_seats(seats: list[dict[str, Any]]) -> bool:
    """Whether every agent seat of checked ``seats`` is made by one of the quick agents' own classes."""
    return all(seat["kind"] == HUMAN or POLICIES.get(seat["agent"]) in QUICK_AGENTS for seat in seats)


def check_game_id(game_id: str) -> str:
    if len(game_id) != ID_LENGTH or not set(game_id) <= _ID_ALPHABET:
        raise WebError(404, "no such game (game ids are 16 characters of A-Z, a-z, 0-9, - and _)")
    return game_id


# ----------------------------------------------------------------- live games


def _seat_name(seat: dict[str, Any]) -> str:
    return HUMAN if seat["kind"] == HUMAN else str(seat["agent"])


def _make_agent(seat: dict[str, Any], seed: int, number: int, game: CornexGame) -> Policy | None:
    if seat["kind"] == HUMAN:
        return None
    options = {key: value for key, value in seat.items() if key not in ("kind", "agent")}
    seat_seed = np.random.SeedSequence(seed, spawn_key=(number,)).generate_state(1, dtype=np.uint64)[0]
    factory: Callable[..., Policy] = POLICIES[seat["agent"]]
    try:
        agent = factory(int(seat_seed), **options)
        # An agent made for some games only (a network trained for one board) says so before play.
        check = getattr(agent, "check_game", None)
        if check is not None:
            check(game)
    except (ImportError, ValueError) as error:
        raise bad_request(f"seat {number}: agent {seat['agent']!r} cannot play this game: {error}") from None
    return agent


@dataclass
class LiveGame:
    """One game being played: its engine game (through its recorder), seats and agents."""

    id: str
    config: dict[str, Any]
    seats: list[dict[str, Any]]
    agents: list[Policy | None]
    recorder: records.GameRecorder
    touched: float
    lock: threading.Lock = field(default_factory=threading.Lock)
    # Agents' moves run one at a time per server beyond this many (see GameStore).
    search_slots: threading.Semaphore | None = None

    @property
    def game(self) -> CornexGame:
        return self.recorder.game

    @property
    def quick(self) -> bool:
        """Every agent of the game is exactly one of the quick agents (no search, no code of others)."""
        return all(agent is None or type(agent) in QUICK_AGENTS for agent in self.agents)

    @property
    def humans(self) -> int:
        return sum(seat["kind"] == HUMAN for seat in self.seats)

    def human_to_move(self) -> bool:
        game = self.game
        return not game.game_over and self.seats[game.current_player]["kind"] == HUMAN

    # ------------------------------------------------------------ snapshot

    def snapshot(self) -> dict[str, Any]:
        game = self.game
        record = self.recorder.record()
        scores = [int(player.score) for player in game.players]
        legal = np.flatnonzero(game.get_valid_actions(game.current_player)).tolist() if self.human_to_move() else None
        names = game.piece_set.piece_names
        ids = piece_ids_of_names(game)
        return {
            "id": self.id,
            "config": {**self.config, "num_actions": int(game.num_actions)},
            "seats": [dict(seat) for seat in self.seats],
            "current_player": int(game.current_player),
            "scores": scores,
            "game_over": bool(game.game_over),
            "history": list(record.actions),
            "movers": list(record.players),
            "can_move": [bool(player.can_move) for player in game.players],
            "remaining": [sorted(ids[name] for name in player.available_pieces if name in ids)
                          for player in game.players],
            "legal": legal,
            "start_corners": [[int(x), int(y)] for x, y in game._starting_corners],
            "can_undo": self._undo_point() is not None,
            "ranking": ranking(scores) if game.game_over else None,
            "piece_names": list(names),
        }

    # --------------------------------------------------------------- moves

    def _action_of(self, body: dict[str, Any]) -> int:
        game = self.game
        if "action" in body:
            action = body["action"]
            if not _is_int(action) or not 0 <= action < game.num_actions:
                raise bad_request(f"'action' must be an action id from 0 to {game.num_actions - 1}, got {action!r}")
            return int(action)
        text = body["text"]
        if not isinstance(text, str) or len(text) > 64:
            raise bad_request("'text' must be a move such as 'L4:1@3,5' (at most 64 characters)")
        try:
            return records.text_to_action(game, text)
        except ValueError as exc:
            raise bad_request(str(exc)) from None

    def move(self, body: Any) -> dict[str, Any]:
        """A human's move (``{"action": id}`` or ``{"text": notation}``) and the agents' replies,
        or, with ``{"agent": true}``, one move of the agent to move."""
        body = check_fields(body, "the move", ("action", "text", "agent"))
        if len(body) != 1:
            raise bad_request("a move is one of {\"action\": id}, {\"text\": notation} or {\"agent\": true}")
        game = self.game
        if game.game_over:
            raise conflict("the game is over")
        seat = game.current_player
        if "agent" in body:
            if body["agent"] is not True:
                raise bad_request("'agent' must be true")
            if self.seats[seat]["kind"] == HUMAN:
                raise conflict(f"seat {seat} is a human's: send its move")
            replies = [self._agent_move()]
        else:
            if self.seats[seat]["kind"] != HUMAN:
                raise conflict(f"seat {seat} is played by the agent {self.seats[seat]['agent']!r}, not by a person")
            action = self._action_of(body)
            if not game.get_valid_actions(seat)[action]:
                raise conflict(f"{move_text(game, action)} (action {action}) is not legal for seat {seat}")
            self.recorder.play(action)
            replies = self.agents_reply()
        state = self.snapshot()
        state["replies"] = replies
        return state

    def _agent_move(self) -> dict[str, Any]:
        game = self.game
        seat = game.current_player
        agent = self.agents[seat]
        assert agent is not None
        slots = self.search_slots
        if slots is not None:
            slots.acquire()
        try:
            action = int(agent(game, seat))
        finally:
            if slots is not None:
                slots.release()
        self.recorder.play(action)
        return {"player": seat, "action": action, "text": move_text(game, action)}

    def agents_reply(self) -> list[dict[str, Any]]:
        """Agents play until a person is to move or the game ends (nothing in a game of agents only)."""
        replies: list[dict[str, Any]] = []
        if self.humans == 0:
            return replies
        while not self.game.game_over and self.seats[self.game.current_player]["kind"] != HUMAN:
            replies.append(self._agent_move())
        return replies

    # ---------------------------------------------------------------- undo

    def _undo_point(self) -> int | None:
        """How many plies stay after undoing the last human move (None when there is nothing to undo)."""
        if self.humans != 1:
            return None
        players = self.recorder.record().players
        for ply in range(len(players) - 1, -1, -1):
            if self.seats[players[ply]]["kind"] == HUMAN:
                return ply
        return None

    def undo(self) -> dict[str, Any]:
        """Take back the last human move and the agents' replies after it."""
        if self.humans != 1:
            raise conflict(f"undo is for games with one human seat; this one has {self.humans}")
        keep = self._undo_point()
        if keep is None:
            raise conflict("there is no human move to undo")
        record = self.recorder.record()
        game = records.make_game(record.config)
        recorder = records.GameRecorder(game, seed=record.seed, agents=record.agents, metadata=record.metadata)
        for action in record.actions[:keep]:
            recorder.play(action)
        self.recorder = recorder
        return self.snapshot()

    def record(self) -> dict[str, Any]:
        return self.recorder.record().to_dict()


class GameStore:
    """The server's live games: at most ``max_games``, each dropped after ``idle_timeout`` seconds unused."""

    def __init__(self, max_games: int = 200, idle_timeout: float = 1800.0, max_simulations: int = 2000,
                 search_threads: int | None = None, clock: Callable[[], float] = time.monotonic,
                 busy_wait: float = 5.0) -> None:
        self.max_games = max_games
        self.busy_wait = busy_wait
        self.idle_timeout = idle_timeout
        self.max_simulations = max_simulations
        self.clock = clock
        self._games: dict[str, LiveGame] = {}
        self._lock = threading.Lock()
        # Games being built: counted against the cap while they are made outside the lock.
        self._building = 0
        # Games were dropped since the heap last handed its free memory back.
        self._dropped = False
        self.search_slots = threading.BoundedSemaphore(search_threads or max(2, _cpu_count()))

    def __len__(self) -> int:
        return len(self._games)

    def expire(self) -> int:
        """Drop the games idle for longer than the timeout (not one that is being played); how many went."""
        now = self.clock()
        with self._lock:
            stale = [game_id for game_id, live in self._games.items()
                     if now - live.touched > self.idle_timeout and not live.lock.locked()]
            for game_id in stale:
                del self._games[game_id]
        if stale:
            self._dropped = True
        return len(stale)

    def release_memory(self) -> bool:
        """Hand the C heap's memory of the games dropped since the last call back to the
        system; whether any were.  A few milliseconds (the heap is walked): the periodic
        sweep does it off the event loop, never a request that made a game expire."""
        if not self._dropped:
            return False
        self._dropped = False
        _release_freed_memory()
        return True

    def sweep(self) -> int:
        """:meth:`expire` and :meth:`release_memory`; how many games went."""
        dropped = self.expire()
        self.release_memory()
        return dropped

    def create(self, body: Any) -> dict[str, Any]:
        config, seats = check_config(body, self.max_simulations)
        return self.create_checked(config, seats)

    def create_checked(self, config: dict[str, Any], seats: list[dict[str, Any]]) -> dict[str, Any]:
        """A new game of a configuration and seats that :func:`check_config` returned."""
        self.expire()
        with self._lock:
            if len(self._games) + self._building >= self.max_games:
                raise WebError(503, f"the server holds its most live games ({self.max_games}); try again later")
            self._building += 1
        game_id = secrets.token_urlsafe(12)
        try:
            game = CornexGame(board_size=config["board_size"], num_players=config["num_players"],
                              corner_rule=config["corner_rule"])
            agents = [_make_agent(seat, config["seed"], number, game) for number, seat in enumerate(seats)]
            recorder = records.GameRecorder(game, seed=config["seed"], agents=[_seat_name(s) for s in seats],
                                            metadata={"seats": seats})
            live = LiveGame(game_id, config, seats, agents, recorder, self.clock(), search_slots=self.search_slots)
            with live.lock:
                live.agents_reply()
                state = live.snapshot()
            with self._lock:
                self._games[game_id] = live
        finally:
            with self._lock:
                self._building -= 1
        return state

    def is_quick(self, game_id: str) -> bool:
        """Whether the live game ``game_id`` is one of quick agents (False for no such game).

        Asked on the event loop: one lookup, without waiting for the store's lock."""
        live = self._games.get(game_id)
        return live is not None and live.quick

    def run(self, game_id: str, operation: Callable[[LiveGame], Any]) -> Any:
        """``operation(game)`` on a live game, holding that game's lock (one request at a time per game)."""
        check_game_id(game_id)
        with self._lock:
            live = self._games.get(game_id)
        if live is None:
            raise WebError(404, "no such game (it may have expired)")
        # A game answers one request at a time; one that waits long for another (an agent's
        # search) is refused rather than holding a worker thread.
        if not live.lock.acquire(timeout=self.busy_wait):
            raise conflict("the game is still answering another request; try again")
        try:
            live.touched = self.clock()
            return operation(live)
        finally:
            live.touched = self.clock()
            live.lock.release()


def _release_freed_memory() -> None:
    """Hand the C heap's free memory back to the system (glibc keeps it otherwise, and a
    server whose games come and go would look as if it kept them)."""
    global _malloc_trim
    if _malloc_trim is None:
        try:
            import ctypes

            _malloc_trim = ctypes.CDLL("libc.so.6").malloc_trim
        except (OSError, AttributeError):
            _malloc_trim = False
    if _malloc_trim:
        _malloc_trim(0)


_malloc_trim: Any = None
# glibc's mallopt parameter for the number of heap arenas.
_M_ARENA_MAX = -8


def limit_heap_arenas(arenas: int = 4) -> None:
    """Let the C heap keep at most ``arenas`` arenas (glibc makes one per thread by default).

    The server's worker threads take turns with the interpreter lock, so more
    arenas win nothing, and each would keep the memory of the games it once
    served: memory after games expire grew round after round of clients.
    Called before the server starts its threads.
    """
    try:
        import ctypes

        ctypes.CDLL("libc.so.6").mallopt(_M_ARENA_MAX, arenas)
    except (OSError, AttributeError):
        pass


def _cpu_count() -> int:
    import os

    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 2)


def pieces_of(board_size: Any) -> dict[str, Any]:
    """The standard piece set's layout on a board (``/api/pieces``)."""
    if not _is_int(board_size) or not 1 <= board_size <= records.MAX_BOARD_SIZE:
        raise bad_request(f"'board_size' must be an integer from 1 to {records.MAX_BOARD_SIZE}, got {board_size!r}")
    return _standard_layout(int(board_size))


def move_text(game: CornexGame, action: int) -> str:
    """``records.move_to_text(game, action)`` for a game of the standard piece set, from a table.

    Asking the game for the ``Move`` of an action builds its list of every move
    (27,452 Moves on 20 x 20: megabytes for each live game), which the engine then
    verifies before its next legality query: the web's games never ask.
    """
    labels, table = _standard_notation(int(game.board_size))
    piece, orientation, x, y = table[action].tolist()
    return f"{labels[piece]}:{orientation}@{x},{y}"


@functools.lru_cache(maxsize=8)
def _standard_notation(board_size: int) -> tuple[list[str], Any]:
    game = CornexGame(board_size=board_size, num_players=1)
    return records._piece_labels(game), actions.action_table(game)


@functools.lru_cache(maxsize=8)
def _standard_layout(board_size: int) -> dict[str, Any]:
    return piece_layout(CornexGame(board_size=board_size, num_players=1))
