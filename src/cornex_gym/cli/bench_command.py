"""``cornex-gym bench``: the benchmark table (everything after ``bench`` is the benchmark's)."""

from __future__ import annotations

import argparse
import importlib
import inspect
import runpy
import sys
from pathlib import Path
from typing import IO, Any

from cornex_gym.cli.shared import CommandError


def _add_bench_parser(commands: Any) -> None:
    bench = commands.add_parser("bench", help="print the benchmark table")
    bench.add_argument("bench_args", nargs="*", metavar="ARG", help="arguments passed on to the benchmark")
    bench.set_defaults(run=cmd_bench)


def _source_checkout_bench() -> Path | None:
    # src/cornex_gym/cli/bench_command.py -> the checkout's bench/run.py, when running from one.
    candidate = Path(__file__).resolve().parents[3] / "bench" / "run.py"
    return candidate if candidate.is_file() else None


def cmd_bench(args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    bench_args = list(args.bench_args)
    try:
        module = importlib.import_module("cornex_gym.benchmark")
    except ModuleNotFoundError as exc:
        if exc.name not in ("cornex_gym.benchmark",):
            raise CommandError(f"the benchmark cannot be loaded: {exc}") from None
        from cornex_gym import cli  # looked up on the package, where it can be replaced

        script = cli._source_checkout_bench()
        if script is None:
            raise CommandError(
                "the benchmark is not available in this installation (no module cornex_gym.benchmark)"
            ) from None
        saved_argv = sys.argv
        sys.argv = [str(script), *bench_args]
        try:
            runpy.run_path(str(script), run_name="__main__")
        except SystemExit as stop:
            return stop.code if isinstance(stop.code, int) else (0 if stop.code is None else 1)
        finally:
            sys.argv = saved_argv
        return 0
    entry = getattr(module, "main", None)
    if not callable(entry):
        raise CommandError("the benchmark module cornex_gym.benchmark has no main()")
    try:
        takes_args = bool(inspect.signature(entry).parameters)
    except (TypeError, ValueError):
        takes_args = True
    try:
        status = entry(bench_args) if takes_args else entry()
    except SystemExit as stop:
        status = stop.code
    return status if isinstance(status, int) else 0
