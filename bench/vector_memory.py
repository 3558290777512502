"""Memory left behind by VectorGames built, used and dropped in a loop.

Each kind of loop runs twice in this process. Untraced first: the change of
the C heap in use (glibc's mallinfo2: the native tables, threads' stacks and
the interpreter's larger blocks) and of the resident size over ``--games``
games. Then under tracemalloc: the traced growth of each block of ``--block``
games, and at the end the traced memory that clearing the interpreter's type
attribute cache gives back (names that lookups left in its slots). A loop
that leaves nothing shows zeros for the blocks, next to nothing for the
cache, and a heap that moves by a few kilobytes either way.

    python bench/vector_memory.py [--games 6000] [--block 2000]
"""

from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import gc
import os
import sys
import tracemalloc
from collections.abc import Callable

from cornex_gym.vector import VectorGame


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def _heap_reader() -> Callable[[], int] | None:
    """Bytes of the C heap in use, where the C library tells (glibc)."""
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c"))
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError, TypeError):
        return None
    mallinfo2.restype = _MallInfo2

    def heap() -> int:
        info = mallinfo2()
        return int(info.uordblks + info.hblkhd)
    return heap


def _resident() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _clear_type_cache() -> None:
    (getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache)()


def _used(vg: VectorGame) -> None:
    vg.step(vg.masks().argmax(axis=1))
    vg.observations()


LOOPS: dict[str, Callable[[], object]] = {
    "built and dropped": lambda: VectorGame(2, board_size=6, num_players=2),
    "masks, step, observations on 2 threads": lambda: _used(
        VectorGame(2, board_size=6, num_players=2, num_threads=2)),
    "to_game": lambda: VectorGame(1, board_size=6, num_players=2).to_game(0),
}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--games", type=int, default=6_000)
    parser.add_argument("--block", type=int, default=2_000)
    parser.add_argument("--warmup", type=int, default=150)
    args = parser.parse_args(argv)
    heap = _heap_reader()
    print(f"VectorGame(2, board_size=6, num_players=2) loops of {args.games:,} games, after {args.warmup} "
          f"to warm up; blocks of {args.block:,}")
    for label, op in LOOPS.items():
        for _ in range(args.warmup):
            op()
        gc.collect()
        heap0, resident0 = heap() if heap else 0, _resident()
        for _ in range(args.games):
            op()
        gc.collect()
        native = f"C heap {heap() - heap0:+,} B, " if heap else ""
        untraced = f"{native}resident {(_resident() - resident0) / 1024:+,.0f} KiB"

        tracemalloc.start()
        for _ in range(args.warmup):
            op()
        gc.collect()
        mark, blocks = tracemalloc.get_traced_memory()[0], []
        for _ in range(args.games // args.block):
            for _ in range(args.block):
                op()
            gc.collect()
            now = tracemalloc.get_traced_memory()[0]
            blocks.append(now - mark)
            mark = now
        _clear_type_cache()
        cached = mark - tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        print(f"{label}:\n  untraced: {untraced}\n  traced growth per block (B): {blocks}; "
              f"the type cache held {cached:+,} B")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
