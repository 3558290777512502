"""The ASGI application: one page, its static files, and the JSON API it plays through.

Every engine call runs on a worker thread (a search releases the interpreter
lock as it goes), so one game's agents never hold up another game's
requests.  Games of people and quick agents only (random, greedy: a reply
takes microseconds) are played on a lane of their own, one worker thread:
a move there is a fraction of a millisecond of Python, and dozens of threads
taking turns with the interpreter lock (every NumPy call over a legal mask
lets it go) made each move wait for the others far longer than it ran.  Any
other game (a search, an agent the package does not know) runs on the shared
pool, where a long search holds up nobody else.  A refused request gets a
4xx status and ``{"error": message}``, and changes nothing.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import functools
import gc
import ipaddress
import json
import os
import re
import threading
from collections.abc import AsyncIterator, Awaitable, Callable
from pathlib import Path
from typing import Any

try:  # the web extra's fast encoder; the standard one writes the same bytes
    import orjson
except ImportError:  # pragma: no cover - without the extra's optional speed-ups
    orjson = None  # type: ignore[assignment]

from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.requests import Request
from starlette.responses import FileResponse, JSONResponse, PlainTextResponse, Response
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from cornex_gym import __version__, records
from cornex_gym.web.games import (
    MAX_BOARD_SIZE,
    MAX_PLAYERS,
    GameStore,
    LiveGame,
    WebError,
    agent_catalogue,
    bad_request,
    check_config,
    limit_heap_arenas,
    pieces_of,
    quick_seats,
)
from cornex_gym.web.sources import DatasetSource, RecordFolder, is_digits, record_replay

STATIC = Path(__file__).parent / "static"
# Request bodies: a move or a new game is a few hundred bytes; a record a few tens of kilobytes.
MAX_BODY = 16 * 1024
MAX_RECORD_BODY = 1024 * 1024
LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1", "[::1]")

SECURITY_HEADERS = [
    (b"content-security-policy",
     b"default-src 'self'; img-src 'self' data: blob:; object-src 'none'; base-uri 'none'; "
     b"form-action 'none'; frame-ancestors 'none'"),
    (b"x-content-type-options", b"nosniff"),
    (b"referrer-policy", b"no-referrer"),
    (b"x-frame-options", b"DENY"),
]


# A Host header: a name or IPv4 address, or an IPv6 address in brackets, and an optional port.
_HOST_HEADER = re.compile(r"(?:\[(?P<ipv6>[0-9A-Fa-f:.]+)\]|(?P<name>[^\[\]:/@\s]+))(?::[0-9]{1,5})?")


def host_of_header(value: str) -> str | None:
    """The host a Host header names, lower case, an IPv6 address without its brackets
    and in its short form; None for a header that is not one."""
    match = _HOST_HEADER.fullmatch(value)
    if match is None:
        return None
    if match["ipv6"] is not None:
        try:
            return str(ipaddress.IPv6Address(match["ipv6"]))
        except ValueError:
            return None
    return match["name"].lower().rstrip(".") or None


def normal_host(host: str) -> str:
    """A host as :func:`host_of_header` gives it (``[::1]`` and ``0:0:0:0:0:0:0:1`` are ``::1``)."""
    bare = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    try:
        return str(ipaddress.ip_address(bare))
    except ValueError:
        return bare.lower().rstrip(".")


class Guard:
    """Refuses requests whose Host header names none of ``allowed_hosts`` (None admits any), and
    adds headers that keep the page to its own files and out of other sites' frames.

    The host check keeps a page of another site, whose name was made to resolve
    to this machine, from using the API.
    """

    def __init__(self, app: ASGIApp, allowed_hosts: tuple[str, ...] | list[str] | None) -> None:
        self.app = app
        self.allowed = None if allowed_hosts is None else frozenset(normal_host(host) for host in allowed_hosts)

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return

        async def send_with_headers(message: Message) -> None:
            if message["type"] == "http.response.start":
                message["headers"] = list(message.get("headers", [])) + SECURITY_HEADERS
            await send(message)

        if self.allowed is not None and not self._admits(scope, self.allowed):
            await PlainTextResponse("Invalid host header", status_code=400)(scope, receive, send_with_headers)
            return
        await self.app(scope, receive, send_with_headers)

    @staticmethod
    def _admits(scope: Scope, allowed: frozenset[str]) -> bool:
        hosts = [value for name, value in scope["headers"] if name == b"host"]
        if len(hosts) != 1:
            return False
        try:
            host = host_of_header(hosts[0].decode("ascii"))
        except UnicodeDecodeError:
            return False
        return host is not None and host in allowed


class GameResponse(JSONResponse):
    """A game object as JSON.  Its legal list can hold a thousand ids; the fast
    encoder writes the bytes of the standard one (compact, UTF-8) in a tenth of the time."""

    def render(self, content: Any) -> bytes:
        if orjson is not None:
            try:
                return bytes(orjson.dumps(content))
            except TypeError:  # what it cannot write (an integer beyond 64 bits) the standard one may
                pass
        return super().render(content)


def error_response(status: int, message: str) -> JSONResponse:
    return JSONResponse({"error": message}, status_code=status)


async def read_json(request: Request, limit: int = MAX_BODY) -> Any:
    """The request's JSON body, at most ``limit`` bytes, sent as ``application/json``."""
    content_type = request.headers.get("content-type", "").split(";")[0].strip().lower()
    if content_type != "application/json":
        # Also keeps other sites' pages from posting here without the browser asking first.
        raise WebError(415, "send the body as JSON with Content-Type: application/json")
    declared = request.headers.get("content-length")
    if declared is not None and (not is_digits(declared) or len(declared) > 20 or int(declared) > limit):
        raise WebError(413, f"the body is larger than {limit} bytes")
    body = bytearray()
    async for chunk in request.stream():
        body += chunk
        if len(body) > limit:
            raise WebError(413, f"the body is larger than {limit} bytes")
    try:
        return json.loads(bytes(body), parse_constant=_no_constant)
    except (ValueError, RecursionError) as exc:
        raise bad_request(f"the body is not valid JSON ({str(exc)[:80]})") from None


def _no_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a JSON number")


Endpoint = Callable[[Request], Awaitable[Response]]


def api(handler: Callable[[Request], Awaitable[Any]]) -> Endpoint:
    """A JSON endpoint: the handler's value as JSON, a :class:`WebError` as its status and message."""

    async def endpoint(request: Request) -> Response:
        try:
            result = await handler(request)
        except WebError as exc:
            return error_response(exc.status, exc.message)
        return result if isinstance(result, Response) else JSONResponse(result)

    return endpoint


def create_app(*, dataset: str | os.PathLike[str] | None = None, records_dir: str | os.PathLike[str] | None = None,
               max_games: int = 200, idle_timeout: float = 1800.0, max_simulations: int = 2000,
               allowed_hosts: tuple[str, ...] | list[str] | None = LOOPBACK_HOSTS) -> Starlette:
    """The web application.

    ``dataset`` and ``records_dir`` are folders the server may read games from;
    at most ``max_games`` games live at once, each dropped after
    ``idle_timeout`` seconds without a request; a seat's search is capped at
    ``max_simulations`` simulations per move.  Requests must name one of
    ``allowed_hosts`` in their Host header (None admits any).
    """
    store = GameStore(max_games=max_games, idle_timeout=idle_timeout, max_simulations=max_simulations)
    folder = RecordFolder(records_dir) if records_dir is not None else None
    source = DatasetSource(dataset) if dataset is not None else None

    # The quick games' lane: one thread, made on first use and stopped with the server.
    quick_lane: list[concurrent.futures.ThreadPoolExecutor] = []

    async def on_quick_lane(function: Callable[..., Any], *args: Any) -> Any:
        if not quick_lane:
            quick_lane.append(concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="cornex-web-quick"))
        return await asyncio.get_running_loop().run_in_executor(quick_lane[0], functools.partial(function, *args))

    async def on_game(game_id: str, operation: Callable[[LiveGame], Any]) -> Any:
        if store.is_quick(game_id):
            return await on_quick_lane(store.run, game_id, operation)
        return await run_in_threadpool(store.run, game_id, operation)

    @api
    async def agents(request: Request) -> Any:
        return {"agents": agent_catalogue(max_simulations), "human": "human"}

    @api
    async def server(request: Request) -> Any:
        return {"version": __version__, "records": folder is not None, "dataset": source is not None,
                "live_games": len(store),
                "limits": {"max_games": max_games, "idle_timeout": idle_timeout, "max_simulations": max_simulations,
                           "max_board_size": MAX_BOARD_SIZE, "max_players": MAX_PLAYERS}}

    @api
    async def pieces(request: Request) -> Any:
        text = request.query_params.get("board_size", "20")
        if set(request.query_params) - {"board_size"}:
            raise bad_request("the only parameter is board_size")
        if not is_digits(text) or len(text) > 3:
            raise bad_request(f"'board_size' must be an integer from 1 to {records.MAX_BOARD_SIZE}, got {text!r}")
        return await run_in_threadpool(pieces_of, int(text))

    @api
    async def new_game(request: Request) -> Any:
        body = await read_json(request)
        config, seats = check_config(body, max_simulations)
        if quick_seats(seats):
            state = await on_quick_lane(store.create_checked, config, seats)
        else:
            state = await run_in_threadpool(store.create_checked, config, seats)
        return GameResponse(state, status_code=201)

    @api
    async def get_game(request: Request) -> Any:
        return GameResponse(await on_game(request.path_params["game_id"], LiveGame.snapshot))

    @api
    async def move(request: Request) -> Any:
        body = await read_json(request)
        return GameResponse(await on_game(request.path_params["game_id"], lambda live: live.move(body)))

    @api
    async def undo(request: Request) -> Any:
        return GameResponse(await on_game(request.path_params["game_id"], LiveGame.undo))

    @api
    async def record(request: Request) -> Any:
        data = await on_game(request.path_params["game_id"], LiveGame.record)
        name = f"game-{request.path_params['game_id']}.json"
        return JSONResponse(data, headers={"content-disposition": f'attachment; filename="{name}"'})

    @api
    async def replay(request: Request) -> Any:
        body = await read_json(request, MAX_RECORD_BODY)

        def build() -> Any:
            try:
                game_record = records.GameRecord.from_dict(body)
            except ValueError as exc:
                raise bad_request(str(exc)) from None
            return record_replay(game_record)

        return await run_in_threadpool(build)

    @api
    async def record_list(request: Request) -> Any:
        if folder is None:
            raise WebError(404, "the server was started without --records")
        return {"records": await run_in_threadpool(folder.names)}

    @api
    async def record_file(request: Request) -> Any:
        if folder is None:
            raise WebError(404, "the server was started without --records")
        return await run_in_threadpool(folder.replay, request.path_params["name"])

    @api
    async def dataset_games(request: Request) -> Any:
        if source is None:
            raise WebError(404, "the server was started without --dataset")
        return await run_in_threadpool(source.games, request.query_params)

    @api
    async def dataset_game(request: Request) -> Any:
        if source is None:
            raise WebError(404, "the server was started without --dataset")
        return await run_in_threadpool(source.replay, request.path_params["game_id"])

    async def index(request: Request) -> Response:
        return FileResponse(STATIC / "index.html", headers={"cache-control": "no-cache"})

    async def http_error(request: Request, exc: Exception) -> Response:
        assert isinstance(exc, HTTPException)
        return error_response(exc.status_code, str(exc.detail))

    @contextlib.asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        async def sweep() -> None:
            while True:
                await asyncio.sleep(max(0.5, min(30.0, idle_timeout / 4)))
                await run_in_threadpool(store.sweep)

        task = asyncio.create_task(sweep())
        try:
            with collector_tuned():
                yield
        finally:
            task.cancel()
            if quick_lane:
                quick_lane.pop().shutdown(wait=False)

    routes = [
        Route("/", index),
        Route("/api/server", server),
        Route("/api/agents", agents),
        Route("/api/pieces", pieces),
        Route("/api/games", new_game, methods=["POST"]),
        Route("/api/games/{game_id}", get_game),
        Route("/api/games/{game_id}/moves", move, methods=["POST"]),
        Route("/api/games/{game_id}/undo", undo, methods=["POST"]),
        Route("/api/games/{game_id}/record", record),
        Route("/api/replays", replay, methods=["POST"]),
        Route("/api/records", record_list),
        Route("/api/records/{name}", record_file),
        Route("/api/datasets/games", dataset_games),
        Route("/api/datasets/games/{game_id}", dataset_game),
        Mount("/static", StaticFiles(directory=STATIC), name="static"),
    ]
    middleware = [Middleware(Guard, allowed_hosts=allowed_hosts)]
    app = Starlette(routes=routes, middleware=middleware, lifespan=lifespan,
                    exception_handlers={HTTPException: http_error})
    app.state.store = store
    return app


# The cyclic collector while a server runs: a request makes and drops thousands of
# containers (its JSON, the game object), which the default threshold of 700 turned into
# a collection of the young every few requests, and the full collections that follow walked
# every object of the imported modules: 10 % of the server's time under 50 clients, and
# pauses of 60 ms in the slowest moves.  What the server imported is frozen (never garbage)
# and the young are collected after 5000 net new containers.
SERVER_GC_THRESHOLD = (5000, 20, 20)
_collector_lock = threading.Lock()
_collector_users = 0
_collector_saved: tuple[int, int, int] = (700, 10, 10)


@contextlib.contextmanager
def collector_tuned() -> Any:
    """The collector set for serving while any server runs in this process, as it was afterwards."""
    global _collector_users, _collector_saved
    with _collector_lock:
        if _collector_users == 0:
            _collector_saved = gc.get_threshold()
            gc.freeze()
            gc.set_threshold(*SERVER_GC_THRESHOLD)
        _collector_users += 1
    try:
        yield
    finally:
        with _collector_lock:
            _collector_users -= 1
            if _collector_users == 0:
                gc.set_threshold(*_collector_saved)
                gc.unfreeze()


def is_loopback(host: str) -> bool:
    """Whether an address to listen on is this machine's alone (127.0.0.0/8, ::1, localhost)."""
    bare = normal_host(host)
    if bare == "localhost":
        return True
    try:
        return ipaddress.ip_address(bare).is_loopback
    except ValueError:
        return False


def loopback_hosts(host: str) -> tuple[str, ...] | None:
    """The Host header names a server listening on ``host`` answers: the loopback names
    and ``host`` itself for a loopback address, None (any) otherwise."""
    return (*LOOPBACK_HOSTS, host) if is_loopback(host) else None


def url_of(host: str, port: int) -> str:
    """The address of the page of a server listening on ``host`` and ``port``
    (an IPv6 address goes in brackets: ``http://[::1]:8000/``)."""
    bare = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    try:
        if isinstance(ipaddress.ip_address(bare), ipaddress.IPv6Address):
            return f"http://[{bare}]:{port}/"
    except ValueError:
        pass
    return f"http://{bare}:{port}/"


def serve(host: str = "127.0.0.1", port: int = 8000, *, dataset: str | None = None, records_dir: str | None = None,
          max_games: int = 200, idle_timeout: float = 1800.0, max_simulations: int = 2000,
          log_level: str = "warning") -> None:
    """Run the application on uvicorn until interrupted."""
    import uvicorn

    limit_heap_arenas()
    app = create_app(dataset=dataset, records_dir=records_dir, max_games=max_games, idle_timeout=idle_timeout,
                     max_simulations=max_simulations, allowed_hosts=loopback_hosts(host))
    uvicorn.run(app, host=host, port=port, log_level=log_level, server_header=False)
