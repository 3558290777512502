"""``cornex-gym serve``: play and watch games in a browser (a page and a JSON API)."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import IO, Any

from cornex_gym.cli.shared import CommandError, _int_at_least


def _add_serve_parser(commands: Any) -> None:
    serve = commands.add_parser("serve", help="play and watch games in a browser")
    serve.add_argument("--host", default="127.0.0.1",
                       help="address to listen on (default 127.0.0.1: this machine only)")
    serve.add_argument("--port", type=_int_at_least(0, 65535), default=8000, help="port (default 8000)")
    serve.add_argument("--dataset", metavar="DIR", help="a self-play dataset whose games the viewer lists")
    serve.add_argument("--records", metavar="DIR", help="a folder of game records (*.json) the viewer lists")
    serve.add_argument("--max-games", type=_int_at_least(1), default=200,
                       help="live games at most (default 200)")
    serve.add_argument("--idle-timeout", type=_int_at_least(1), default=1800, metavar="SECONDS",
                       help="a game unused this long is dropped (default 1800)")
    serve.add_argument("--max-simulations", type=_int_at_least(1), default=2000,
                       help="most simulations per move a seat's search may ask for (default 2000)")
    serve.set_defaults(run=cmd_serve)


def cmd_serve(args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    for option, path in (("--dataset", args.dataset), ("--records", args.records)):
        if path is not None and not Path(path).is_dir():
            raise CommandError(f"{option} {path}: not a folder", status=2)
    try:
        import uvicorn

        from cornex_gym.web import app as web_app
        from cornex_gym.web import games as web_games
    except ImportError as exc:
        raise CommandError(f"the web server needs Starlette and uvicorn; install them with: "
                           f"pip install 'cornex_gym[web]' ({exc})") from None
    try:
        application = web_app.create_app(
            dataset=args.dataset, records_dir=args.records, max_games=args.max_games,
            idle_timeout=float(args.idle_timeout), max_simulations=args.max_simulations,
            allowed_hosts=web_app.loopback_hosts(args.host))
    except ValueError as exc:
        raise CommandError(f"cannot serve: {exc}") from None
    web_games.limit_heap_arenas()
    out.write(f"serving on {web_app.url_of(args.host, args.port)} (Ctrl-C stops)\n")
    out.flush()
    # An address may be given in brackets, as in a URL; the socket takes it without.
    host = args.host[1:-1] if args.host.startswith("[") and args.host.endswith("]") else args.host
    uvicorn.run(application, host=host, port=args.port, log_level="warning", server_header=False)
    return 0
