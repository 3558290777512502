"""VectorGame at its boundary: callers' arrays that change under a call, inputs beyond
int64, published arrays nobody may write, and requests larger than the machine."""

from __future__ import annotations

import gc
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

from cornex_gym.vector import VectorGame, rollout


def first_legal(vg: VectorGame) -> np.ndarray:
    return vg.masks().argmax(axis=1)


@pytest.fixture
def busy_switching():
    """Python threads switch as often as the interpreter allows while the test runs."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def step_call(vg, values):
    vg.step(values)


def observe_call(vg, values):
    vg.observations(seats=values)


def autoplay_call(vg, values):
    vg.autoplay("random", values, per_game=True)


@pytest.mark.parametrize("call, good", [
    (step_call, "first legal"),
    (observe_call, 0),
    (autoplay_call, 0),
])
def test_arrays_changed_by_another_thread_during_a_call(busy_switching, call, good):
    """Another Python thread flips the caller's array between good values and values
    out of range while the call has the lock released: the call works on the values it
    checked (or refuses them), whatever the array holds by the time the games are played."""
    vg = VectorGame(64, board_size=20, num_players=4, seed=1, num_threads=2)
    good_values = first_legal(vg).astype(np.int64) if good == "first legal" else np.full(64, good, np.int64)
    values = good_values.copy()
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            values[:] = 10**12
            values[:] = good_values

    flipper = threading.Thread(target=flip)
    flipper.start()
    try:
        for _ in range(300):
            vg.reset(seed=1)
            try:
                call(vg, values)
            except ValueError:
                continue
            if call is step_call:  # every game played its good action
                assert (vg.scores[:, 0] > 0).all() and (vg.current_players == 1).all()
    finally:
        stop.set()
        flipper.join()


def test_reset_of_a_game_listed_many_times_starts_it_once():
    """Listed twice, a game was started by two threads at once (a wrong player to move)."""
    vg = VectorGame(3, board_size=20, num_players=4, seed=1, num_threads=8)
    fresh = vg.masks()[1].copy()
    for k in range(500):
        vg.step(first_legal(vg))
        vg.reset(seed=k, indices=[1] * 64)
        assert vg.current_players[1] == 0 and not vg.scores[1].any()
    assert np.array_equal(vg.masks()[1], fresh)


@pytest.mark.parametrize("kind, message", [
    ("actions", r"game 1: action 18446744073709551615 is out of range"),
    ("python actions", r"game 2: action 36893488147419103232 is out of range"),
    ("indices", r"game index 9223372036854775808 out of range"),
    ("python indices", r"game index -1180591620717411303424 out of range"),
    ("seats", r"game 0: seat 18446744073709551615 is not a seat"),
    ("learners", r"learner seat 9223372036854775809 is not a seat"),
])
def test_values_beyond_int64_are_refused_as_given(kind, message):
    """Unsigned values past int64 were wrapped to negative numbers in the messages, and
    Python ints past 64 bits (an array of objects) were a TypeError, not out of range."""
    vg = VectorGame(3, board_size=8, num_players=2, seed=0)
    legal = first_legal(vg)
    before = (vg.current_players.copy(), vg.scores.copy())
    calls = {
        "actions": lambda: vg.step(np.array([legal[0], 2**64 - 1, legal[2]], dtype=np.uint64)),
        "python actions": lambda: vg.step([int(legal[0]), int(legal[1]), 2**65]),
        "indices": lambda: vg.reset(indices=[2**63]),
        "python indices": lambda: vg.reset(indices=[0, -2**70]),
        "seats": lambda: vg.observations(seats=np.full(3, 2**64 - 1, dtype=np.uint64)),
        "learners": lambda: vg.autoplay("random", [2**63 + 1]),
    }
    error = IndexError if "indices" in kind else ValueError
    with pytest.raises(error, match=message):
        calls[kind]()
    assert np.array_equal(vg.current_players, before[0]) and np.array_equal(vg.scores, before[1])


def test_published_arrays_cannot_be_made_writeable_and_outlive_the_object():
    vg = VectorGame(2, board_size=6, num_players=2, seed=0)
    views = [vg.current_players, vg.game_over, vg.scores]
    for view in views:
        for array in (view, view.base):
            with pytest.raises(ValueError, match="WRITEABLE"):
                array.flags.writeable = True
    vg.step(first_legal(vg))
    expected = [view.copy() for view in views]
    del vg
    gc.collect()
    for view, copy in zip(views, expected):  # the memory is the views' own now
        assert np.array_equal(view, copy)


def reused_results(vg: VectorGame, kind: str) -> list[np.ndarray]:
    """The arrays of its own that a call hands out and its next call writes again."""
    if kind == "masks":
        return [vg.masks()]
    if kind == "observations":
        return [vg.observations()]
    if kind == "step":
        return list(vg.step(first_legal(vg)))
    return list(vg.autoplay("random", [0]))


@pytest.mark.filterwarnings("ignore:Setting the shape:DeprecationWarning")
@pytest.mark.parametrize("kind", ["masks", "observations", "step", "autoplay"])
def test_arrays_handed_out_for_reuse_cannot_be_resized_under_the_next_call(kind):
    """A caller shrank such an array in place (resize with refcheck=False) and the next
    call wrote its whole result past the end of the smaller block. Reshaped in place,
    the array is not handed out again in its new shape, nor taken as out."""
    vg = VectorGame(16, board_size=10, num_players=2, seed=3)
    twin = VectorGame(16, board_size=10, num_players=2, seed=3)
    for _ in range(2):
        handed = reused_results(vg, kind)
        expected = [array.copy() for array in reused_results(twin, kind)]
        for array, want in zip(handed, expected):
            np.testing.assert_array_equal(array, want)
            with pytest.raises(ValueError, match="does not own its data"):
                array.resize(1, refcheck=False)
            array.shape = (array.size,)
            if kind in ("masks", "observations"):  # given back as out, refused as any array of that shape
                with pytest.raises(ValueError, match="out must have shape"):
                    getattr(vg, kind)(array)


@pytest.mark.parametrize("call", ["masks", "observations"])
def test_a_callers_out_resized_by_another_thread_during_the_call(busy_switching, call):
    """Another Python thread shrinks and regrows the caller's array while the call runs:
    the games were written into it with the lock released, so into freed memory (a
    crash). The call fills the array it checked, or refuses it."""
    vg = VectorGame(256, board_size=20, num_players=4, seed=1, num_threads=4)
    out = np.zeros_like(getattr(vg, call)())
    shape = out.shape
    expected = getattr(vg, call)().copy()
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            out.resize(1, refcheck=False)
            out.resize(shape, refcheck=False)

    flipper = threading.Thread(target=flip)
    flipper.start()
    try:
        for _ in range(3000):
            try:
                written = getattr(vg, call)(out)
            except ValueError:
                continue
            assert written is out
    finally:
        stop.set()
        flipper.join()
    np.testing.assert_array_equal(getattr(vg, call)(out), expected)


def many_small_games() -> VectorGame:
    """Games of a few KiB each (127 players on one cell), together over twice the
    machine's memory, though the list of their headers alone would fit: each game's
    words were allocated and touched one by one until the system ended the process."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    return VectorGame(min(memory // 2000, 2**31 - 1), board_size=1, num_players=127)


@pytest.mark.parametrize("make", [
    many_small_games,
    lambda: VectorGame(2**31 - 1),
    lambda: VectorGame(0, board_size=5).rollout(2**40),
    lambda: VectorGame(0, board_size=5).rollout(2**60),   # beyond what a vector can hold
    lambda: rollout(2**63 - 1, board_size=5),
])
def test_more_than_the_machine_holds_is_a_memory_error(make):
    with pytest.raises(MemoryError):
        make()


REFUSED_THREADS = """
import os, resource
from cornex_gym.vector import VectorGame
VectorGame(1, board_size=5)  # everything a game needs is loaded before the limit
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2**20, resource.RLIM_INFINITY))
try:
    VectorGame(1, board_size=5, num_threads=256)  # 255 stacks of several MiB: some are refused
except (RuntimeError, MemoryError) as exc:
    print("refused:", type(exc).__name__)
"""


def test_a_refused_thread_is_an_error_not_a_hang():
    """Threads refused by the system after some were started: the constructor raises. The
    started threads were left waiting on a condition variable the failed constructor destroyed,
    and the process hung."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", REFUSED_THREADS], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("refused:"), (done.stdout, done.stderr)


# Requests beyond what the process can be given, in a process of their own: each
# is refused with MemoryError, saying what it needs and what is available, before
# anything is allocated. (The check compared with the machine's total memory:
# VectorGame(10**8, board_size=1, num_players=1), some 16 GiB, was let through on
# a machine that had less available, and the system ended the process.)
BEYOND_AVAILABLE = """
import resource, sys
from cornex_gym.core import CornexGame
from cornex_gym.search import MCTS, State
from cornex_gym.core.cornex_native import action_table
from cornex_gym.vector import VectorGame
VectorGame(1, board_size=1, num_players=1)  # everything a game needs is loaded before the limit
MCTS([State(board_size=5)], 1, cache_size=1)  # and everything a search needs
games = [CornexGame(board_size=20)] * 10**6
if {guard}:
    # A cap on the address space (which the check counts too), so that a request
    # let through fails in the allocator instead of taking the machine's memory.
    pages = int(open("/proc/self/statm").read().split()[0])
    limit = pages * resource.getpagesize() + {room} * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    {call}
    print("allocated")
except MemoryError as error:
    print(error)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""

REQUESTS = [
    "VectorGame(10**8, board_size=1, num_players=1)",
    "VectorGame.from_games(games)",
    "VectorGame(0, board_size=5).rollout(10**8)",
    # 640 MiB of evaluation cache slots, all touched when they are made.
    "MCTS([State(board_size=5)], 1, cache_size=2**24)",
    # The numbering of 41 million monomino placements: 640 MiB of rows.
    "action_table(6400, [[[(0, 0)]]])",
]
REFUSAL = r"\d+ (games|games' records|cache entries|actions) need about \d+ MiB; about (\d+) MiB of memory are available"
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_refused(script: str, prefix: list[str] = []) -> tuple[int, int]:
    """Runs the script; the MiB the refusal called available and the growth of the peak resident size (KiB)."""
    done = subprocess.run(prefix + [sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    message, grown = done.stdout.splitlines()
    refused = re.fullmatch(REFUSAL, message)
    assert refused, message
    return int(refused.group(2)), int(grown)


@pytest.mark.skipif(UNDER_ASAN, reason="an address-space limit leaves no room for the sanitizer's shadow memory")
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.parametrize("call", REQUESTS)
def test_a_request_beyond_the_address_space_limit_is_refused_before_allocating(call):
    available, grown = run_refused(BEYOND_AVAILABLE.format(guard=True, room=512, call=call))
    assert available <= 512
    assert grown < 32 * 1024


def namespace_prefix() -> list[str] | None:
    """An unshare command whose child may bind a file over /proc/meminfo, or None."""
    for prefix in (["unshare", "-m"], ["unshare", "-rm"]):
        try:
            done = subprocess.run(prefix + ["sh", "-c", "mount --bind /proc/meminfo /proc/meminfo"],
                                  capture_output=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            return None
        if done.returncode == 0:
            return prefix
    return None


@pytest.mark.parametrize("call", REQUESTS)
def test_a_request_beyond_the_available_memory_is_refused_before_allocating(call, tmp_path):
    """The system's available memory, not its total, bounds a request: with /proc/meminfo
    replaced (in a mount namespace of the child's own) by one that leaves 300 MiB
    available, every request is refused."""
    prefix = namespace_prefix()
    if prefix is None:
        pytest.skip("needs a mount namespace (unshare) to give the child a meminfo of its own")
    real = open("/proc/meminfo").read()
    fake = tmp_path / "meminfo"
    fake.write_text(re.sub(r"(?m)^MemAvailable:.*$", f"MemAvailable:   {300 * 1024} kB", real))
    # Outside the sanitizer, an address-space cap far above the fake figure keeps a
    # request let through from taking the machine's memory.
    script = BEYOND_AVAILABLE.format(guard=not UNDER_ASAN, room=4096, call=call)
    mounted = prefix + ["sh", "-c", f'mount --bind "{fake}" /proc/meminfo && exec "$0" "$@"']
    available, grown = run_refused(script, mounted)
    assert available <= 300
    assert grown < 32 * 1024
