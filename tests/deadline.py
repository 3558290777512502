"""A bound on how long a call may wait: what would block for ever fails the test instead."""

from __future__ import annotations

import contextlib
import signal


class StillRunning(Exception):
    """Raised by :func:`deadline`; no OSError, which the code under test might take for a fault of a file."""


@contextlib.contextmanager
def deadline(seconds: int = 30):
    """Interrupt the block (it runs on the main thread) after ``seconds``."""
    def expire(signum, frame):
        raise StillRunning(f"still running after {seconds} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)
