"""The parser of every command and the dispatch: exit statuses and one-line errors."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from collections.abc import Sequence
from typing import IO

from cornex_gym import __version__
from cornex_gym.cli.arena_command import _add_arena_parser
from cornex_gym.cli.bench_command import _add_bench_parser, cmd_bench
from cornex_gym.cli.render_command import _add_render_parser
from cornex_gym.cli.selfplay_command import _add_selfplay_parser
from cornex_gym.cli.serve_command import _add_serve_parser
from cornex_gym.cli.shared import PROG, CommandError, _Parser


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Rules engine of a polyomino placement board game.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    _add_selfplay_parser(commands)
    _add_render_parser(commands)
    _add_arena_parser(commands)
    _add_serve_parser(commands)

    from cornex_gym.learn.cli import add_train_parser

    add_train_parser(commands)

    _add_bench_parser(commands)
    parser.set_defaults(subcommands=commands.choices)
    return parser


def parse_arguments(arguments: Sequence[str]) -> argparse.Namespace:
    """The parsed command line; an unknown option is reported with its subcommand's usage."""
    parser = build_parser()
    args, extra = parser.parse_known_args(arguments)
    if extra:
        owner = args.subcommands.get(args.command, parser)
        owner.error(f"unrecognized arguments: {' '.join(extra)}")
    return args


def main(argv: Sequence[str] | None = None, out: IO[str] | None = None, err: IO[str] | None = None) -> int:
    """Run the command line; return the exit status."""
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    try:
        arguments = sys.argv[1:] if argv is None else list(argv)
        if arguments[:1] == ["bench"]:
            # Everything after "bench" belongs to the benchmark, options included.
            args = argparse.Namespace(command="bench", run=cmd_bench, bench_args=arguments[1:])
        else:
            with contextlib.redirect_stdout(out):  # --help and --version write to ``out``
                args = parse_arguments(arguments)
        return int(args.run(args, out, err))
    except CommandError as exc:
        err.write(f"{PROG}: {exc}\n" if not str(exc).startswith(PROG) else f"{exc}\n")
        return exc.status
    except SystemExit as stop:  # --help and friends
        return stop.code if isinstance(stop.code, int) else 0
    except KeyboardInterrupt:
        err.write(f"\n{PROG}: interrupted\n")
        return 130
    except BrokenPipeError:
        # Output closed early (for example piped into head): not an error of ours.
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
        return 1
    except Exception as exc:
        err.write(f"{PROG}: error: {type(exc).__name__}: {exc}\n")
        return 1
