"""The ``cornex-gym`` command (also ``python -m cornex_gym``).

Subcommands:

- ``selfplay``: play seeded games between policies and print each final board
  and a summary (scores, wins and shared tops per seat, the time spent playing
  and the run's wall time);
- ``render``: draw a pickled game or a game record (at any ply) as text, as a
  PNG file, or a record's whole game as an animated GIF; ``--moves`` lists the
  moves up to the position drawn;
- ``arena``: play agents against each other with seats rotated and print win
  rates with 95 % intervals and mean scores per agent and per seat;
- ``serve``: play and watch games in a browser (a page and a JSON API);
- ``bench``: print the benchmark table;
- ``train``: train a network by self-play (the learn extra; :mod:`cornex_gym.learn.cli`).

A *win* is a game a seat ends alone on the top score; a top score two seats
share is counted apart, in the ``shared`` columns (see :mod:`cornex_gym.outcomes`).

Errors in arguments or files end with a one-line message and exit status 2
(usage) or 1 (anything else); no traceback is shown.

Layout: one module per command (``selfplay_command``, ``dataset_command`` for
``selfplay --ray``, ``render_command``, ``arena_command``, ``serve_command``,
``bench_command``), each with its ``_add_*_parser`` and ``cmd_*``; ``shared``
holds what several of them use; ``main`` builds the parser and dispatches.
"""

from cornex_gym.cli.arena_command import cmd_arena
# cmd_bench finds a checkout's benchmark through this name, so that it can be replaced here.
from cornex_gym.cli.bench_command import _source_checkout_bench as _source_checkout_bench
from cornex_gym.cli.bench_command import cmd_bench
from cornex_gym.cli.dataset_command import _ray_summary as _ray_summary
from cornex_gym.cli.dataset_command import cmd_selfplay_ray
from cornex_gym.cli.main import build_parser, main, parse_arguments
from cornex_gym.cli.render_command import cmd_render
from cornex_gym.cli.selfplay_command import SelfplaySummary, cmd_selfplay
from cornex_gym.cli.serve_command import cmd_serve
from cornex_gym.cli.shared import PROG, CommandError, ProgressBar, format_seconds
from cornex_gym.cli.shared import _label as _label

__all__ = [
    "PROG",
    "CommandError",
    "ProgressBar",
    "SelfplaySummary",
    "build_parser",
    "cmd_arena",
    "cmd_bench",
    "cmd_render",
    "cmd_selfplay",
    "cmd_selfplay_ray",
    "cmd_serve",
    "format_seconds",
    "main",
    "parse_arguments",
]
