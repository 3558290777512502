"""Self-play on a Ray cluster (or a local Ray), written as a Parquet dataset.

:func:`selfplay` splits the games of a run into shards of ``games_per_shard``
consecutive game numbers.  Each shard is one Ray task that receives a plain
configuration (a few numbers and names, nothing large), plays its games and
writes one Parquet file (see :mod:`cornex_gym.dataset` for the layout); the
run's last shards are played in parts, a task each, and written by one more
task from the parts' games, so that the run ends with its workers busy.  The
games are played as :mod:`cornex_gym.selfplay` plays them in process: natively
when every seat has a native agent, else by the agents' policies (the ``mcts``
agent among them).  Game ``g`` is always seeded from
``numpy.random.SeedSequence(seed, spawn_key=(g,))``, the g-th child of
``SeedSequence(seed).spawn``, so a run's dataset does not depend on the number
of workers, on how often it was interrupted, or on whether it ran on Ray at
all: it equals ``cornex-gym selfplay`` of the same games.

Nothing is lost and nothing is written twice:

- a shard becomes visible under its name only when its file is whole
  (temporary name, then rename);
- the manifest records each shard once it is complete, with its size,
  checksum and counts (saved every few seconds and when the run ends or
  fails); a rerun with the same arguments skips the complete shards and
  replays the others, including any file damaged since or never recorded, and
  refuses a manifest that disagrees with a shard it records;
- a task whose worker process dies is retried by Ray (``max_retries``);
- a rerun with other arguments into the same directory is refused;
- one run at a time writes a directory (the lock file ``.lock``, which
  Parquet readers of the directory skip).

On a cluster, ``out_dir`` must be a directory that every node sees at the same
path (a shared file system): the tasks write the shards where they run.

Needs the ``ray`` extra: ``pip install 'cornex_gym[ray]'``.
"""

from __future__ import annotations

import dataclasses
import fcntl
import functools
import importlib
import logging
import os
import tempfile
import time
from collections import deque
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from cornex_gym import records
from cornex_gym.agents import POLICIES, make_policy
from cornex_gym.core import CornexGame, PieceSet
from cornex_gym.game_config import GameConfig, check_int, is_int
from cornex_gym.dataset import (
    AGENT_KEYS,
    MANIFEST_FORMAT,
    MANIFEST_NAME,
    MANIFEST_NAMES,
    MANIFEST_VERSION,
    SHARD_PREFIX,
    SHARD_SUFFIX,
    TEMP_MARK,
    WRITABLE_VERSIONS,
    DatasetError,
    load_pyarrow_in_background,
    manifest_path,
    read_manifest,
    shard_counts,
    shard_is_complete,
    shard_name,
    shard_table,
    write_json_atomic,
    write_shard,
)
from cornex_gym.outcomes import tally
from cornex_gym.selfplay import Columns, make_policies, plays_natively, policy_games

__all__ = ["SelfplayResult", "play_shard", "selfplay"]

# The function every shard calls, as "module:name", imported where the task runs.
ROLLOUT_FUNCTION = "cornex_gym.vector:rollout"
LOCK_NAME = ".lock"
PROBE_PREFIX = f".write-probe{TEMP_MARK}"
# Seconds between manifest saves during a run (and once at its end): a driver that dies
# unannounced replays at most the shards of the last interval.
MANIFEST_INTERVAL = 2.0
# The arguments that decide a dataset's content; a rerun must repeat them.
IDENTITY = ("config", "seed", "num_games", "games_per_shard")
# A run's manifest lists every shard and is rewritten every few seconds: more shards ask for larger ones.
MAX_SHARDS = 100_000
# A shard's actions are one list column, addressed by 32-bit offsets.
MAX_SHARD_MOVES = 2**31 - 1
# The tasks a shard of a run's last wave is played in (and one more that writes it): the run's end waits for
# a part, not for a whole shard.
SHARD_PARTS = 4


@dataclass
class SelfplayResult:
    """What a :func:`selfplay` call did and the dataset it leaves.

    Attributes:
        out_dir: The dataset's directory.
        num_games: Games in the dataset.
        num_shards: Shards in the dataset.
        shards_played: Shards this call played (the others were complete already).
        shards_skipped: Shards this call found complete and kept.
        games_played: Games this call played.
        seconds: Wall time of this call's shards.
        plies: Moves in the whole dataset.
        wins: Per seat, the dataset's games it ended alone on the top score.
        score_sums: Per seat, the sum of its final scores over the dataset.
        shared: Per seat, the dataset's games it ended on a top score shared
            with another seat (not wins).
    """

    out_dir: Path
    num_games: int
    num_shards: int
    shards_played: int
    shards_skipped: int
    games_played: int          # in this call; the skipped shards' games are not counted
    seconds: float             # wall time of this call's shards
    plies: int                 # of the whole dataset
    wins: list[int] = field(default_factory=list)       # games each seat ended alone on the top score
    score_sums: list[int] = field(default_factory=list)
    shared: list[int] = field(default_factory=list)     # games each seat ended on a top score shared with another

    @property
    def games_per_second(self) -> float:
        """Games this call played per second of its wall time (NaN when it played none)."""
        return self.games_played / self.seconds if self.seconds > 0 else float("nan")

    @property
    def win_rates(self) -> list[float]:
        """Outright wins per game of the dataset, per seat."""
        return [w / self.num_games for w in self.wins]

    @property
    def mean_scores(self) -> list[float]:
        """Per seat, its mean final score over the dataset."""
        return [s / self.num_games for s in self.score_sums]


# ------------------------------------------------------------ the shard task


def _resolve(path: str) -> Callable[..., Any]:
    module, _, name = path.partition(":")
    return getattr(importlib.import_module(module), name)  # type: ignore[no-any-return]


def play_shard(plan: Mapping[str, Any], *parts: Columns) -> dict[str, Any] | Columns:
    """Play and write one shard; return its manifest entry.

    ``plan`` is plain data: ``rollout`` ("module:name"), ``config``, ``seed``,
    ``first_game``, ``num_games``, ``threads``, ``path`` (absolute) and
    optionally ``version``, the dataset's format version (the current one by
    default).  Runs in a Ray worker, or anywhere: the result depends on nothing else.

    A shard may be played in parts, consecutive ranges of its games: with
    ``path`` None the task plays its games and returns them as columns; given
    ``parts``, it plays nothing and writes the shard of their games, in order.
    Each game depends on its number alone, so the file is the same either way.
    """
    load_pyarrow_in_background()  # a fresh worker imports it while its games are played
    config = plan["config"]
    first, count, seed = int(plan["first_game"]), int(plan["num_games"]), int(plan["seed"])
    played = _joined(parts, config["num_players"]) if parts else _play(plan)
    if len(played.offsets) != count + 1:
        raise ValueError(f"games {first} to {first + count - 1} were to be written, the parts hold {len(played.offsets) - 1}")
    if plan["path"] is None:
        return played
    table = shard_table(played, first_game=first, seed=seed, config=config,
                        version=int(plan.get("version", MANIFEST_VERSION)))
    size, digest = write_shard(table, Path(plan["path"]))
    return {"complete": True, "bytes": size, "sha256": digest, **shard_counts(played.actions.size, played.scores)}


def _shard_outcomes(directory: Path, shard: Mapping[str, Any], players: int) -> tuple[list[int], list[int]]:
    """A complete shard's outright wins and shared tops per seat.

    Shards written before shared tops were counted apart record ``wins`` with
    the shared tops in them and no ``shared``: those (and an entry whose counts
    are not one integer per seat) are counted again from the scores in the
    shard's file, which the manifest's checksum vouches for.
    """
    wins: Any = shard.get("wins")
    shared: Any = shard.get("shared")
    if all(isinstance(c, list) and len(c) == players and all(is_int(v) for v in c) for c in (wins, shared)):
        return [int(w) for w in wins], [int(s) for s in shared]
    from cornex_gym.dataset import _pyarrow

    column = _pyarrow().parquet.read_table(directory / shard["file"], columns=["scores"]).column("scores")
    counted = tally(column.to_pylist(), players)
    return counted.wins, counted.shared


def _play(plan: Mapping[str, Any]) -> Columns:
    """The games of ``plan``, played natively when every seat has a native agent, else by the policies."""
    config = plan["config"]
    first, count, seed = int(plan["first_game"]), int(plan["num_games"]), int(plan["seed"])
    pieces = None
    if config["pieces"] is not None:
        pieces = records.make_game(_game_config(config)).piece_set
    game_options = dict(board_size=config["board_size"], num_players=config["num_players"],
                        corner_rule=config["corner_rule"], pieces=pieces)
    if plays_natively(config["agents"], config["board_size"]):
        played = _resolve(plan["rollout"])(count, **game_options, agents=tuple(config["agents"]), seed=seed,
                                           first_game=first, num_threads=int(plan["threads"]))
        return Columns(np.asarray(played.actions, dtype=np.int32), np.asarray(played.players, dtype=np.int8),
                       np.asarray(played.offsets, dtype=np.int64),
                       np.asarray(played.scores, dtype=np.int32).reshape(count, config["num_players"]))
    options = config.get("agent_options") or {}
    games = policy_games(CornexGame(**game_options), make_policies(config["agents"], options), config["agents"],
                         seed=seed, first_game=first, num_games=count)
    return Columns.of_records(games, config["num_players"])


def _joined(parts: Sequence[Columns], num_players: int) -> Columns:
    """Consecutive games' columns as one set of columns."""
    offsets = [np.zeros(1, dtype=np.int64)]
    end = 0
    for part in parts:
        offsets.append(np.asarray(part.offsets[1:], dtype=np.int64) + end)
        end += int(part.offsets[-1])
    return Columns(np.concatenate([part.actions for part in parts]).astype(np.int32, copy=False),
                   np.concatenate([part.players for part in parts]).astype(np.int8, copy=False),
                   np.concatenate(offsets),
                   np.concatenate([np.reshape(part.scores, (-1, num_players)) for part in parts]).astype(np.int32, copy=False))


def _part_ranges(first: int, count: int, parts: int) -> list[tuple[int, int]]:
    """``count`` games from ``first`` in at most ``parts`` consecutive ranges (first game, games) of near-equal size."""
    bounds = [first + count * k // parts for k in range(parts + 1)]
    return [(a, b - a) for a, b in zip(bounds, bounds[1:]) if b > a]


def _game_config(config: Mapping[str, Any]) -> dict[str, Any]:
    return {key: value for key, value in config.items() if key not in AGENT_KEYS}


# ------------------------------------------------------------ the driver


def _config(board_size: int, num_players: int, corner_rule: bool, pieces: PieceSet | None,
            agents: str | Sequence[str], agent_options: Mapping[str, Mapping[str, Any]] | None,
            largest_shard: int = 1) -> dict[str, Any]:
    # GameConfig refuses larger boards: they make games that no record, and so no reader of the dataset,
    # could replay.
    config = GameConfig(board_size, num_players, corner_rule)
    num_players = config.num_players
    names = [agents] if isinstance(agents, str) else list(agents)
    unknown = sorted({str(n) for n in names if n not in POLICIES})
    if unknown or not names:
        raise ValueError(f"agents must be 1 or {num_players} of {', '.join(sorted(POLICIES))}, got {names!r}")
    if len(names) == 1:
        names *= num_players
    if len(names) != num_players:
        raise ValueError(f"expected 1 or {num_players} agents (one per seat), got {len(names)}")
    if pieces is not None and not isinstance(pieces, PieceSet):
        raise TypeError(f"pieces must be a PieceSet or None, got {type(pieces).__name__}")
    # Building the game here turns a configuration no task could play into an error before any work;
    # the tasks receive it as a game record's plain configuration.
    game = dataclasses.replace(config, pieces=pieces).new_game()
    if game.num_actions == 0:
        raise ValueError(f"no piece fits on a board of size {config.board_size}")
    # Every player places each piece at most once; a shard's moves are one Parquet list column.
    most_plies = num_players * len(game.piece_set.piece_names)
    if largest_shard * most_plies > MAX_SHARD_MOVES:
        raise ValueError(f"games_per_shard={largest_shard}: its games may make {largest_shard * most_plies} moves,"
                         f" more than a shard holds ({MAX_SHARD_MOVES}); choose at most"
                         f" {MAX_SHARD_MOVES // most_plies} games per shard")
    options = _agent_options(names, agent_options)
    _try_agents(game, names, options)
    return records.config_of(game) | {"agents": names, "agent_options": options}


def _agent_options(names: Sequence[str], agent_options: Mapping[str, Mapping[str, Any]] | None) -> dict[str, Any]:
    """The options as plain JSON data, by agent name in name order (they travel to the tasks and the dataset)."""
    if agent_options is None:
        return {}
    if not isinstance(agent_options, Mapping):
        raise TypeError(f"agent_options must be a mapping of agent names to options, got {type(agent_options).__name__}")
    plain: dict[str, Any] = {}
    for name in sorted(agent_options, key=str):
        if name not in names:
            raise ValueError(f"agent_options has options for {name!r}, which plays no seat ({', '.join(names)})")
        given = agent_options[name]
        if not isinstance(given, Mapping) or not all(isinstance(key, str) for key in given):
            raise TypeError(f"agent_options[{name!r}] must map option names to values, got {given!r}")
        values = {}
        for key in sorted(given):
            value = given[key]
            if isinstance(value, np.generic):
                value = value.item()
            if value is not None and not isinstance(value, (bool, int, float, str)):
                raise TypeError(f"agent_options[{name!r}][{key!r}] must be a number, a bool or a string,"
                                f" got {type(value).__name__}")
            values[key] = value
        if values:
            plain[name] = values
    return plain


def _try_agents(game: CornexGame, names: Sequence[str], options: Mapping[str, Mapping[str, Any]]) -> None:
    """Make every agent of the run with its options and, where the tasks run policies, let it choose a
    first move: what fails here would fail in every task."""
    natively = plays_natively(names, game.board_size)
    if not game.game_over and not game.has_valid_moves(game.current_player):
        game.next_player()  # the games open so too
    for name in dict.fromkeys(names):
        try:
            policy = make_policy(name, 0, **options.get(name, {}))
        except TypeError as exc:
            raise TypeError(f"agent_options[{name!r}]: {exc}") from None
        if natively or game.game_over:
            continue
        try:
            action = policy(game, game.current_player)
        except ValueError as exc:
            raise ValueError(f"agent {name!r} cannot play this configuration: {exc}") from None
        if not 0 <= action < game.num_actions or not game.get_valid_actions(game.current_player)[action]:
            raise ValueError(f"agent {name!r} chose the illegal action {action!r} in the first position")


def _prepare_directory(out_dir: str | os.PathLike[str]) -> Path:
    directory = Path(out_dir).absolute()
    try:
        directory.mkdir(parents=True, exist_ok=True)
        # A new file of a name nobody chose before (never one a link left there points to).
        handle, probe = tempfile.mkstemp(prefix=PROBE_PREFIX, dir=directory)
        os.close(handle)
        os.unlink(probe)
    except OSError as exc:
        raise PermissionError(f"output directory {directory} is not writable: {exc.strerror or exc}") from None
    return directory


class _DirectoryLock:
    """An exclusive lock on a dataset directory for the length of a run."""

    def __init__(self, directory: Path) -> None:
        path = directory / LOCK_NAME
        try:
            # Not through a symbolic link: a run writes nothing outside its directory.
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
        except OSError as exc:
            raise PermissionError(f"output directory {directory}: cannot open the lock file {LOCK_NAME}"
                                  f" ({exc.strerror or exc})") from None
        self.handle = os.fdopen(fd, "r+")
        try:
            fcntl.flock(self.handle.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            self.handle.close()
            raise RuntimeError(f"another self-play run is writing {directory}") from None

    def release(self) -> None:
        self.handle.close()


@functools.cache
def _made_by() -> str:
    from cornex_gym import __name__ as package
    from importlib.metadata import PackageNotFoundError, version

    try:
        return f"{package} {version(package)}"
    except PackageNotFoundError:
        return package


def _new_manifest(identity: dict[str, Any]) -> dict[str, Any]:
    num_games, per_shard = identity["num_games"], identity["games_per_shard"]
    shards = [
        {"index": k, "file": shard_name(k), "first_game": first, "num_games": min(per_shard, num_games - first),
         "complete": False}
        for k, first in enumerate(range(0, num_games, per_shard))
    ]
    return {"format": MANIFEST_FORMAT, "version": MANIFEST_VERSION, "made_by": _made_by(), "complete": False,
            **identity, "shards": shards}


def _open_manifest(directory: Path, identity: dict[str, Any]) -> tuple[dict[str, Any], Path]:
    """The manifest of the run, read from the directory when it holds one, and the file it is kept in.

    A dataset keeps the manifest's name and the format version it was written with.
    """
    path = manifest_path(directory)
    if path is None:
        strays = sorted(p.name for p in directory.glob(f"{SHARD_PREFIX}*"))
        if strays:
            raise DatasetError(f"{directory} holds shard files ({strays[0]}, ...) but no manifest; use another directory")
        return _new_manifest(identity), directory / MANIFEST_NAME
    manifest = read_manifest(directory)
    if manifest["version"] not in WRITABLE_VERSIONS:
        raise DatasetError(
            f"{directory} holds a dataset of format version {manifest['version']}, which this version reads but"
            f" does not extend (it writes versions {', '.join(map(str, WRITABLE_VERSIONS))}); choose another directory"
        )
    differences = [
        f"{key}: {manifest.get(key)!r} there, {identity[key]!r} now" for key in IDENTITY if manifest.get(key) != identity[key]
    ]
    if differences:
        raise DatasetError(
            f"{directory} holds a dataset made with other arguments ({'; '.join(differences)});"
            " rerun with the same arguments to resume it, or choose another directory"
        )
    return manifest, path


def _remove_temporaries(directory: Path) -> None:
    # Left by a task or a run that was stopped while writing; the lock says no run is writing now.
    # Only names of our own making: the directory may hold other files.
    patterns = (f".{SHARD_PREFIX}*{SHARD_SUFFIX}{TEMP_MARK}*", *(f".{name}{TEMP_MARK}*" for name in MANIFEST_NAMES),
                f"{PROBE_PREFIX}*")
    for pattern in patterns:
        for stray in directory.glob(pattern):
            stray.unlink(missing_ok=True)


# How a run starts a Ray of its own on this machine (see _connect). Ray lowers its workers' priority
# (nice 15) by default, so that on a busy machine its own daemons stay responsive: the games would then get
# the CPU that every other program leaves over. A Ray of one run has no daemon load worth guarding, and its
# games play at the priority of the process that started them, as the in-process self-play does (``nice``
# on the command lowers them all).
LOCAL_RAY_OPTIONS: dict[str, Any] = {
    "address": "local",   # a new Ray of this process, never one that `ray start` left running here
    "include_dashboard": False,
    "logging_level": logging.WARNING,
    "_system_config": {"worker_niceness": 0},
}


def _connect(address: str | None, cpus: int | None) -> bool:
    """Make sure Ray is initialised (a local Ray with ``cpus`` CPUs, all by default, when there is no
    address); return whether this call did it (and so shuts it down)."""
    import ray

    if ray.is_initialized():
        return False
    if address is None and not os.environ.get("RAY_ADDRESS"):
        ray.init(num_cpus=cpus, **LOCAL_RAY_OPTIONS)
    else:
        # An existing cluster (RAY_ADDRESS when address is None), as its owners set it up.
        ray.init(address=address, include_dashboard=False, logging_level=logging.WARNING)
    return True


@functools.cache
def _remote_play_shard() -> Any:
    # One remote function for the process: Ray exports it once per connection, not once per run.
    return _import_ray().remote(play_shard)


def _import_ray() -> Any:
    try:
        import ray
    except ImportError:
        raise ImportError("distributed self-play needs Ray; install it with: pip install 'cornex_gym[ray]'") from None
    return ray


def selfplay(
    num_games: int,
    out_dir: str | os.PathLike[str],
    *,
    agents: str | Sequence[str] = ("random",),
    agent_options: Mapping[str, Mapping[str, Any]] | None = None,
    board_size: int = 20,
    num_players: int = 4,
    corner_rule: bool = True,
    pieces: PieceSet | None = None,
    seed: int = 0,
    games_per_shard: int = 1000,
    address: str | None = None,
    workers: int | None = None,
    threads_per_worker: int = 1,
    max_retries: int = 3,
    progress: Callable[[int, int], None] | None = None,
) -> SelfplayResult:
    """Play ``num_games`` seeded games on Ray and write them to ``out_dir`` as a Parquet dataset.

    ``agents`` is one agent name (of :data:`cornex_gym.agents.POLICIES`) for
    every seat or one per seat; ``agent_options`` maps a name to the keyword
    arguments of its policies (``{"mcts": {"simulations": 50}}``).  Native
    agents alone play natively on ``threads_per_worker`` threads; any other
    line-up plays its policies on one thread per shard, as the in-process
    ``cornex-gym selfplay`` does.
    Without ``address`` (and without ``RAY_ADDRESS``) a local Ray is started
    with ``workers`` CPUs (all of this machine's by default); with either, the
    run joins that cluster.  A Ray already initialised in this process is used
    as it is, and left running.  At most ``workers`` shards run at a time
    (default: the cluster's CPUs), each on ``threads_per_worker`` threads.
    ``progress(done, total)`` is called with the number of shards done
    (skipped ones included) whenever one completes.

    A rerun with the same arguments resumes: complete shards are kept, the
    others are played again.  Raises ``PermissionError`` when ``out_dir``
    cannot be written and :class:`~cornex_gym.dataset.DatasetError` when it
    holds another dataset, or one whose manifest disagrees with its shards or
    is no regular file, all before any game is played.
    """
    num_games = check_int("num_games", num_games, 1)
    games_per_shard = check_int("games_per_shard", games_per_shard, 1)
    seed = check_int("seed", seed, 0, 2**64 - 1)
    threads_per_worker = check_int("threads_per_worker", threads_per_worker, 1)
    max_retries = check_int("max_retries", max_retries, 0)
    if workers is not None:
        workers = check_int("workers", workers, 1)
    if address is not None and not isinstance(address, str):
        raise TypeError(f"address must be a string or None, got {type(address).__name__}")
    shards = -(-num_games // games_per_shard)
    if shards > MAX_SHARDS:
        raise ValueError(f"{num_games} games in shards of {games_per_shard} make {shards} shards, more than"
                         f" {MAX_SHARDS}: choose games_per_shard of at least {-(-num_games // MAX_SHARDS)}")
    config = _config(board_size, num_players, corner_rule, pieces, agents, agent_options,
                     min(num_games, games_per_shard))
    try:
        _resolve(ROLLOUT_FUNCTION)  # where the driver runs, so must the tasks: fail here, not in every task
    except (ImportError, AttributeError) as exc:
        raise ImportError(f"the native rollouts ({ROLLOUT_FUNCTION}) are not available: {exc}") from None
    identity = {"config": config, "seed": seed, "num_games": num_games, "games_per_shard": games_per_shard}
    directory = _prepare_directory(out_dir)

    lock = _DirectoryLock(directory)
    try:
        manifest, manifest_file = _open_manifest(directory, identity)
        _remove_temporaries(directory)
        shards = manifest["shards"]
        fresh = _new_manifest(identity)["shards"]
        todo = []
        for number, shard in enumerate(shards):
            if not shard_is_complete(directory, shard, manifest):
                # Missing, unfinished or damaged since: forget what was recorded and play it again.
                shards[number] = fresh[number]
                todo.append(fresh[number])
                place = directory / shard_name(number)
                if place.is_dir() and not place.is_symlink():
                    raise DatasetError(f"{place}: a directory stands where the shard file goes; remove it to resume")
        start = time.perf_counter()
        if todo:
            _run_shards(manifest, manifest_file, todo, threads_per_worker, address, workers, max_retries, progress)
        elif progress is not None:
            progress(len(shards), len(shards))
        seconds = time.perf_counter() - start
        manifest["complete"] = True
        write_json_atomic(manifest, manifest_file)
    finally:
        lock.release()

    players = config["num_players"]
    outcomes = [_shard_outcomes(directory, shard, players) for shard in shards]
    return SelfplayResult(
        out_dir=directory,
        num_games=num_games,
        num_shards=len(shards),
        shards_played=len(todo),
        shards_skipped=len(shards) - len(todo),
        games_played=sum(s["num_games"] for s in todo),
        seconds=seconds,
        plies=sum(s["plies"] for s in shards),
        wins=[sum(wins[p] for wins, _ in outcomes) for p in range(players)],
        score_sums=[sum(s["score_sums"][p] for s in shards) for p in range(players)],
        shared=[sum(shared[p] for _, shared in outcomes) for p in range(players)],
    )


def _run_shards(manifest: dict[str, Any], manifest_file: Path, todo: list[dict[str, Any]], threads: int,
                address: str | None, workers: int | None, max_retries: int,
                progress: Callable[[int, int], None] | None) -> None:
    ray = _import_ray()
    started = _connect(address, None if workers is None else workers * threads)
    pending: dict[Any, tuple[dict[str, Any], list[Any]]] = {}   # a shard's task -> the shard, its parts' tasks
    saved = time.monotonic()
    recorded = False
    try:
        # A shard's task asks for `threads` CPUs on one node: where no node has them, Ray would keep it
        # waiting for ever.
        largest = max((node["Resources"].get("CPU", 0) for node in ray.nodes() if node.get("Alive")), default=0)
        if threads > largest:
            raise ValueError(f"threads_per_worker={threads}: a shard's task needs {threads} CPUs on one node,"
                             f" and the cluster's largest node has {largest:g}")
        # Written once Ray is there: a run that could not start leaves no dataset of its arguments
        # behind to refuse the next run with others.
        write_json_atomic(manifest, manifest_file)
        recorded = True
        fits = max(1, int(ray.cluster_resources().get("CPU", 1)) // threads)  # shards the cluster runs at once
        limit = workers or fits
        # Where the cluster itself runs no more than `limit` shards at a time, a second shard per worker waits
        # at Ray, which hands it to a worker as soon as its shard is done: no round trip to this driver between
        # shards, and a worker that plays faster than the others (a less loaded core) takes more of them.
        # There too the run's last `limit` shards are played in parts, so that the workers that finish first
        # take parts of the shards still to play instead of waiting for the slowest worker's last shard; one
        # worker alone has nobody to wait for and plays every shard whole. (Where the cluster could run more,
        # this driver holds the shards back itself and plays each whole: parts would run beyond `workers` at a
        # time.)
        own_cluster = fits <= limit
        depth = 2 * limit if own_cluster else limit
        in_parts = len(todo) - limit if own_cluster and limit > 1 else len(todo)
        task = _remote_play_shard().options(num_cpus=threads, max_retries=max_retries, retry_exceptions=False)
        total = len(manifest["shards"])
        done = total - len(todo)
        queue = deque(enumerate(todo))
        while queue or pending:
            # Keep every worker busy before the driver does its own bookkeeping.
            while queue and len(pending) < depth:
                number, shard = queue.popleft()
                plan = {"rollout": ROLLOUT_FUNCTION, "config": manifest["config"], "seed": manifest["seed"],
                        "first_game": shard["first_game"], "num_games": shard["num_games"], "threads": threads,
                        "path": str(manifest_file.parent / shard["file"]), "version": manifest["version"]}
                parts = []
                if number >= in_parts and shard["num_games"] > 1:
                    parts = [task.remote({**plan, "first_game": first, "num_games": count, "path": None})
                             for first, count in _part_ranges(shard["first_game"], shard["num_games"], SHARD_PARTS)]
                pending[task.remote(plan, *parts)] = shard, parts
            ready, _ = ray.wait(list(pending), num_returns=1)
            for ref in ready:
                shard, _ = pending.pop(ref)
                try:
                    shard.update(ray.get(ref))
                except ray.exceptions.WorkerCrashedError:
                    raise RuntimeError(
                        f"shard {shard['index']}: its worker died and no retry was left"
                        f" (max_retries={max_retries}); rerun to resume"
                    ) from None
                except ray.exceptions.RayTaskError as exc:
                    raise RuntimeError(f"shard {shard['index']} failed: {exc.cause!r}") from exc.cause
                done += 1
                if progress is not None:
                    progress(done, total)
            if time.monotonic() - saved >= MANIFEST_INTERVAL:
                write_json_atomic(manifest, manifest_file)
                saved = time.monotonic()
    finally:
        # Whatever happened, the shards that completed are recorded before anything else.
        if recorded:
            write_json_atomic(manifest, manifest_file)
        # The tasks left are cancelled without killing their workers: a running task is interrupted at its
        # next Python step (a shard only ever gets its name complete, and a rerun removes what a task left
        # under a temporary one). Killing workers while Ray still handled the death of another one, the
        # error that ended the run, made Ray's own bookkeeping abort this driver process.
        for ref, (_, parts) in pending.items():
            for task_ref in (ref, *parts):
                ray.cancel(task_ref)
        if started:
            ray.shutdown()
