"""``cornex-gym arena``: agents against each other with seats rotated."""

from __future__ import annotations

import argparse
import time
from typing import IO, Any

from cornex_gym import records
from cornex_gym.agents import POLICIES, Policy, make_policy
from cornex_gym.cli.shared import (CommandError, ProgressBar, _add_agent_options, _agent_options, _base_name,
    _int_at_least, _is_terminal, _on_off, _output_dir, _save_game_record, format_seconds)
from cornex_gym.core import CornexGame
from cornex_gym.game_config import MAX_BOARD_SIZE, MAX_PLAYERS


def _add_arena_parser(commands: Any) -> None:
    arena = commands.add_parser("arena", help="play agents against each other with seats rotated")
    arena.add_argument("--agents", default="greedy,random", metavar="NAMES",
                       help="comma-separated agents, one per seat; the last fills the remaining seats"
                            f" ({', '.join(sorted(POLICIES))}; default greedy,random)")
    arena.add_argument("--games", type=_int_at_least(1), default=None,
                       help="number of games (default 10 rotations: 10 x players)")
    arena.add_argument("--seed", type=_int_at_least(0), default=0, help="seed of the whole run (default 0)")
    arena.add_argument("--board-size", type=_int_at_least(1, MAX_BOARD_SIZE), default=20,
                       help="board side (default 20)")
    arena.add_argument("--players", type=_int_at_least(1, MAX_PLAYERS), default=4, help="number of players (default 4)")
    arena.add_argument("--corner-rule", type=_on_off, default=True, metavar="{on,off}",
                       help="first moves at the starting corners (default on)")
    _add_agent_options(arena)
    from cornex_gym.arena import CONCURRENT_GAMES, parse_seconds

    arena.add_argument("--time-per-move", type=parse_seconds, default=None, metavar="SECONDS",
                       help="each searching agent (mcts, net) searches this long a move instead of --simulations;"
                            " the games then depend on the machine's speed and load (the rest stays seeded)")
    arena.add_argument("--threads", type=_int_at_least(1, 256), default=1,
                       help="threads of the searches: playout searches of several games at once, and the network's"
                            " (default 1)")
    arena.add_argument("--concurrent-games", type=_int_at_least(1), default=CONCURRENT_GAMES, metavar="N",
                       help=f"games played at once when an agent searches (default {CONCURRENT_GAMES})")
    arena.add_argument("--save-games", metavar="DIR", help="write each game's record to DIR/game_NNNN.json")
    arena.add_argument("--progress", type=_on_off, default=None, metavar="{on,off}",
                       help="progress bar on standard error (default: on a terminal)")
    arena.set_defaults(run=cmd_arena)


def _agent_factory(args: argparse.Namespace) -> Any:
    def make(name: str) -> Policy:
        try:
            options = _agent_options(args, [name]).get(name, {})
            if _base_name(name) == "net":
                options["num_threads"] = args.threads  # the network's session on the arena's threads
            return make_policy(_base_name(name), **options)
        except Exception as error:  # a missing extra, an unreadable or foreign network file
            raise CommandError(f"--agents: cannot make {name}: {error}", status=2) from None

    return make


def cmd_arena(args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    from cornex_gym import arena

    names = [name.strip() for name in args.agents.split(",")]
    if any(not name for name in names):
        raise CommandError(f"--agents: empty agent name in {args.agents!r}", status=2)
    unknown = sorted({name for name in names if _base_name(name) not in POLICIES})
    if unknown:
        raise CommandError(f"--agents: unknown agent {', '.join(unknown)} (known: {', '.join(sorted(POLICIES))};"
                           " net:PATH for an exported network)", status=2)
    if len(names) > args.players:
        raise CommandError(f"--agents: {len(names)} agents for {args.players} seats", status=2)
    if args.time_per_move is not None and not any(_base_name(name) in ("mcts", "net") for name in names):
        raise CommandError("--time-per-move: no agent of the lineup searches (mcts or net)", status=2)
    games = args.games if args.games is not None else 10 * args.players
    games_dir = _output_dir(args.save_games, "--save-games") if args.save_games else None
    if CornexGame(board_size=args.board_size, num_players=args.players, corner_rule=args.corner_rule).num_actions == 0:
        raise CommandError(f"--board-size: no piece fits on a board of size {args.board_size}", status=2)
    lineup = arena.lineup(names, args.players)
    rule = "on" if args.corner_rule else "off"
    out.write(
        f"arena: {games} game(s), seed {args.seed}, {args.board_size}x{args.board_size} board, {args.players} players,"
        f" corner rule {rule}, lineup {','.join(lineup)} (rotated by one seat each game)\n"
    )
    if games % args.players:
        out.write(f"note: {games} games is not a multiple of {args.players}: seats are not exactly balanced\n")
    show_progress = _is_terminal(err) if args.progress is None else args.progress
    progress = ProgressBar(games, err, show_progress)

    def on_game(index: int, record: records.GameRecord) -> None:
        if games_dir is not None:
            _save_game_record(games_dir, index + 1, record)
        progress.update(index + 1)

    start = time.perf_counter()
    result = arena.play_arena(names, games, _agent_factory(args), board_size=args.board_size,
                              num_players=args.players, corner_rule=args.corner_rule, seed=args.seed,
                              on_game=on_game, time_per_move=args.time_per_move, num_threads=args.threads,
                              concurrent_games=args.concurrent_games)
    seconds = time.perf_counter() - start
    progress.clear()
    out.write(result.table() + "\n")
    out.write(f"{games} games in {format_seconds(seconds)}\n")
    if games_dir is not None:
        out.write(f"records written to {games_dir}\n")
    return 0
