"""Benchmark of the engine: the fast paths against the object path and the kernel.

Prints one table. Every ratio is measured in the same run. The object path is
forced with a Board subclass that overrides nothing (only an exact Board takes
the native fast paths); the kernel column comes from the C++ program
which times the legality kernel on
the same positions without Python (``kernel_positions``, built by ``make bench``).
"""

from __future__ import annotations

import argparse
import copy
import gc
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import tracemalloc
from dataclasses import dataclass
from typing import Callable

import numpy as np

from cornex_gym.core import _engine_debug
from cornex_gym.core.cornex_engine import Board, CornexGame

PLIES = (0, 8, 24, 40)
SEED = 2026


class ObjectPathBoard(Board):
    """Overrides nothing: the engine then reaches the board through its Python methods."""


def play_random(game: CornexGame, rng: random.Random, plies: int | None = None) -> int:
    played = 0
    while not game.game_over and (plies is None or played < plies):
        player = game.current_player
        actions = np.flatnonzero(game.get_valid_actions(player))
        game.play_move(player, int(actions[rng.randrange(len(actions))]))
        game.next_player()
        played += 1
    return played


def object_twin(game: CornexGame) -> CornexGame:
    """A copy of `game` whose board is a ObjectPathBoard with the same cells and cache."""
    twin = game.copy()
    board = ObjectPathBoard(game.board_size)
    board.grid = np.array(game.board.grid, dtype=np.int8)
    cache = game.board._occupied_cache or {}
    board._occupied_cache = {k: set(v) for k, v in cache.items()}
    twin.board = board
    return twin


def best_time(fn: Callable[[], object], number: int, repeat: int = 5) -> float:
    """Seconds per call: the best of `repeat` runs of `number` calls."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


@dataclass
class Position:
    ply: int
    game: CornexGame
    player: int


def positions() -> list[Position]:
    result = []
    for ply in PLIES:
        game = CornexGame()
        play_random(game, random.Random(SEED), ply)
        result.append(Position(ply, game, game.current_player))
    return result


def write_positions(path: str, items: list[Position]) -> None:
    """Positions for kernel_positions: see engine/kernel/bench_positions.cpp for the format."""
    with open(path, "w") as f:
        for pos in items:
            game, p = pos.game, pos.player
            state = game.players[p]
            n = game.board_size
            corners = game._starting_corners or []
            start = corners[p] if p < len(corners) else None
            has_start = game.corner_rule and not state.has_started and start is not None
            sx, sy = start if start is not None and has_start else (0, 0)
            pieces = sorted(game.piece_set.get_piece_id(name) for name in state.available_pieces or ())
            grid = np.asarray(game.board.grid)[:n, :n]
            contact = sorted(game.board.get_player_occupied(p + 1) or ()) if state.has_started else []
            f.write(f"{n} {p + 1} {int(state.has_started)} {int(has_start)} {sx} {sy}\n")
            f.write(" ".join(map(str, [len(pieces), *pieces])) + "\n")
            f.write(" ".join(str(int(v)) for v in grid.ravel()) + "\n")
            f.write(" ".join(map(str, [len(contact), *[c for cell in contact for c in cell]])) + "\n")


def kernel_times(exe: str | None, items: list[Position]) -> list[tuple[float, float]] | None:
    """Per position: seconds per full mask and per move search, in the kernel alone."""
    if not exe or not os.path.exists(exe):
        return None
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "positions.txt")
        write_positions(path, items)
        out = subprocess.run([exe, "--positions", path], capture_output=True, text=True, check=True).stdout
    rows = [line.split() for line in out.splitlines() if line.strip()]
    return [(float(a) * 1e-6, float(b) * 1e-6) for a, b in rows]


def traced_bytes(fn: Callable[[], object]) -> int:
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    keep = fn()
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    del keep
    return after - before


def eager_game() -> CornexGame:
    game = CornexGame()
    game._action_moves, game._move_to_action, game._actions_by_piece  # builds the Python form
    return game


def fmt_us(seconds: float) -> str:
    return f"{seconds * 1e6:,.1f} µs" if seconds < 1e-3 else f"{seconds * 1e3:,.2f} ms"


def run(kernel_exe: str | None, games: int) -> list[str]:
    items = positions()
    kernel = kernel_times(kernel_exe, items)
    lines = ["| measurement | fast path | object path | kernel alone | object / fast | fast / kernel |",
             "|---|---|---|---|---|---|"]

    def row(name: str, fast: float, obj: float, kern: float | None) -> None:
        k = fmt_us(kern) if kern else "n/a"
        ratio_k = f"{fast / kern:.2f}" if kern else "n/a"
        lines.append(f"| {name} | {fmt_us(fast)} | {fmt_us(obj)} | {k} | {obj / fast:,.0f}× | {ratio_k} |")

    for label, method, index in (("get_valid_actions", "get_valid_actions", 0), ("has_valid_moves", "has_valid_moves", 1)):
        for i, pos in enumerate(items):
            twin = object_twin(pos.game)
            fast_fn = getattr(pos.game, method)
            obj_fn = getattr(twin, method)
            assert np.array_equal(np.asarray(fast_fn(pos.player)), np.asarray(obj_fn(pos.player)))
            fast = best_time(lambda: fast_fn(pos.player), 2000)
            obj = best_time(lambda: obj_fn(pos.player), 3 if method == "get_valid_actions" else 20, repeat=3)
            row(f"`{label}`, ply {pos.ply}", fast, obj, kernel[i][index] if kernel else None)

    def whole_games(make: Callable[[], CornexGame], count: int) -> float:
        start = time.perf_counter()
        for seed in range(count):
            play_random(make(), random.Random(seed))
        return (time.perf_counter() - start) / count

    def object_game() -> CornexGame:
        game = CornexGame()
        game.board = ObjectPathBoard(game.board_size)
        return game

    if games:  # --games 0 leaves the whole-game row out
        fast_game = whole_games(CornexGame, games)
        obj_game = whole_games(object_game, 1)
        lines.append(f"| random 4-player game | {1 / fast_game:,.0f} games/s | {1 / obj_game:,.2f} games/s | n/a "
                     f"| {obj_game / fast_game:,.0f}× | n/a |")

    base = CornexGame()
    lazy = best_time(CornexGame, 200)
    eager = best_time(eager_game, 10, repeat=3)
    copy = best_time(base.copy, 500)
    lines.append("")
    lines.append("| construction and copy | time | memory (traced) |")
    lines.append("|---|---|---|")
    lines.append(f"| `CornexGame()` | {fmt_us(lazy)} | {traced_bytes(CornexGame) / 1024:,.1f} KiB |")
    lines.append(f"| `CornexGame()` with its action space read | {fmt_us(eager)} | "
                 f"{traced_bytes(eager_game) / 1024:,.1f} KiB |")
    lines.append(f"| `copy()` | {fmt_us(copy)} ({eager / copy:,.0f}× faster than the eager construction) | "
                 f"{traced_bytes(base.copy) / 1024:,.1f} KiB |")
    return lines


def trust_rows() -> list[str]:
    """Paths that must cost no more than the steady mask: reading or holding
    the game's inputs (or another game's), and a shallow copy that shares the
    game's action lists. Each is the mask after that step, as a ratio to the
    steady mask; the cases are timed in turns, best of several rounds."""
    game = CornexGame()
    play_random(game, random.Random(SEED), 24)
    player = game.current_player
    other = CornexGame()
    mask = game.get_valid_actions

    def steady() -> object:
        return mask(player)

    def after_other_orientations() -> object:
        other.piece_set.orientations
        return mask(player)

    def after_piece_set() -> object:
        game.piece_set
        return mask(player)

    def holding_squares() -> object:
        return mask(player)  # `held` below keeps one squares list referenced

    # Both action spaces listed and verified: each trusts the Moves it verified.
    listed = game.copy()
    listed.get_move(0)
    listed.get_valid_actions(player)
    other.get_move(0)
    other.get_valid_actions(0)
    other_move = other.get_move(5)

    def after_other_move() -> object:
        other_move.x = other_move.x
        return listed.get_valid_actions(player)

    held = game.piece_set.get_orientations(5)[0].squares
    shallow = copy.copy(game)  # holds the game's action lists from now on
    copied = shallow.get_valid_actions
    cases = {
        "`get_valid_actions` after another game's `piece_set.orientations` was read": after_other_orientations,
        "`get_valid_actions` after `game.piece_set` was read": after_piece_set,
        "`get_valid_actions` after `copy.copy(game)` (the copy holds the action lists)": lambda: copied(player),
        "`get_valid_actions` while user code holds one `orientation.squares` list": holding_squares,
        "`get_valid_actions` (action space listed) after a field of another game's `Move` was set": after_other_move,
    }
    best = {name: float("inf") for name in ["steady", *cases]}
    _engine_debug.reset_fast_path_misses()
    for _ in range(5):
        best["steady"] = min(best["steady"], best_time(steady, 400, repeat=1))
        for name, fn in cases.items():
            best[name] = min(best[name], best_time(fn, 400, repeat=1))
    lines = ["| reading the inputs (default game after 24 random plies) | time | ratio | goal |", "|---|---|---|---|",
             f"| `get_valid_actions`, steady | {fmt_us(best['steady'])} | 1.00× | |"]
    for name in cases:
        lines.append(f"| {name} | {fmt_us(best[name])} | {best[name] / best['steady']:.2f}× the steady mask "
                     f"| ≤ 1.5× |")
    missed = {why: n for why, n in _engine_debug.fast_path_misses().items() if n}
    lines.append("")
    lines.append(f"Object-path answers among these calls, by reason: {missed or 'none'}.")
    del held
    return lines


def cliff_rows() -> list[str]:
    """Paths a new user takes that were once far slower than the steady state,
    each as a ratio to the cost it should stay close to, measured in one run."""
    game = CornexGame()
    play_random(game, random.Random(SEED), 24)
    player = game.current_player
    action = int(np.flatnonzero(game.get_valid_actions(player))[0])

    def copy_play_next() -> None:
        twin = game.copy()
        twin.play_move(player, action)
        twin.next_player()

    def fresh_play() -> None:
        CornexGame().play_move(0, 0)

    def eager_default() -> CornexGame:
        fresh = CornexGame()
        fresh.piece_set.orientations  # the records a default game builds on first read
        return fresh

    copy_alone = best_time(game.copy, 300)
    copy_first = best_time(copy_play_next, 300)
    construct = best_time(CornexGame, 300)
    construct_first = best_time(fresh_play, 300)
    eager = best_time(eager_default, 50, repeat=3)
    lines = ["| cliff (default game after 24 random plies) | time | ratio | goal |", "|---|---|---|---|"]
    lines.append(f"| `copy()` then its first `play_move` + `next_player` | {fmt_us(copy_first)} "
                 f"| {copy_first / copy_alone:.1f}× the copy alone ({fmt_us(copy_alone)}) | ≤ 4× |")
    lines.append(f"| `CornexGame()` then its first `play_move` | {fmt_us(construct_first)} "
                 f"| {construct_first / construct:.1f}× the construction | ≤ 4× |")
    lines.append(f"| `CornexGame()` | {fmt_us(construct)} | {eager / construct:.0f}× faster than with its "
                 f"piece set's records read ({fmt_us(eager)}) | tens of µs |")
    lines.append(turn_flow_row())
    # Boards beyond 64 columns take rows of two words: the mask's cost per
    # cell against size 64, the sizes timed in turns, best of several rounds.
    masks = {}
    for size in (64, 65, 96, 128):
        wide = CornexGame(board_size=size)
        play_random(wide, random.Random(SEED), 24)
        masks[size] = (wide.get_valid_actions, wide.current_player)
    best = {size: float("inf") for size in masks}
    for _ in range(5):
        for size, (mask_of, p) in masks.items():
            best[size] = min(best[size], best_time(lambda: mask_of(p), 40, repeat=1) / size**2)
    for size, per_cell in best.items():
        label = f"| `get_valid_actions`, board {size} after 24 random plies | {per_cell * 1e9:,.2f} ns per cell"
        if size == 64:
            lines.append(f"{label} | 1.00× | |")
        else:
            lines.append(f"{label} | {per_cell / best[64]:.2f}× size 64 per cell | ≤ 4× |")
    return lines


def turn_flow_row() -> str:
    """The move searches one ply (`play_move` + `next_player`) computes, over
    whole random games, and the time of a ply."""
    rng = random.Random(SEED)
    games = [CornexGame() for _ in range(5)]
    plies = 0
    _engine_debug.reset_move_search_counts()
    start = time.perf_counter()
    for game in games:
        while not game.game_over:
            player = game.current_player
            actions = np.flatnonzero(game.get_valid_actions(player))
            game.play_move(player, int(actions[rng.randrange(len(actions))]))
            game.next_player()
            plies += 1
    elapsed = time.perf_counter() - start
    counts = _engine_debug.move_search_counts()
    return (f"| `has_valid_moves` per ply inside `play_move` + `next_player` | {fmt_us(elapsed / plies)} per ply "
            f"(with its `get_valid_actions`) | {counts['calls'] / plies:.2f} calls, {counts['computed'] / plies:.2f} "
            f"searches computed, {counts['remembered'] / plies:.2f} remembered | each player's answer once per "
            f"position |")


def _count(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be at least 0, got {value}")
    return value


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="cornex-gym bench", description=__doc__.splitlines()[0])
    parser.add_argument("--kernel", default=shutil.which("kernel_positions"),
                        help="path of the kernel_positions program (built by make bench)")
    parser.add_argument("--games", type=_count, default=50, help="random games timed on the fast path (0: none)")
    args = parser.parse_args(argv)
    print("\n".join(run(args.kernel, args.games)))
    print()
    print("\n".join(trust_rows()))
    print()
    print("\n".join(cliff_rows()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
