"""The ASGI application: one page, its static files, and the JSON API it plays through.

Every engine call runs on a worker thread (a search releases the interpreter
lock as it goes), so one game's agents never hold up another game's
requests.  A refused request gets a 4xx status and ``{"error": message}``,
and changes nothing.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import os
from collections.abc import AsyncIterator, Awaitable, Callable
from pathlib import Path
from typing import Any

from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.middleware.trustedhost import TrustedHostMiddleware
from starlette.requests import Request
from starlette.responses import FileResponse, JSONResponse, Response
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
    limit_heap_arenas,
    pieces_of,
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


class SecurityHeaders:
    """Adds headers that keep the page to its own files and out of other sites' frames."""

    def __init__(self, app: ASGIApp) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return

        async def send_with_headers(message: Message) -> None:
            if message["type"] == "http.response.start":
                message["headers"] = list(message.get("headers", [])) + SECURITY_HEADERS
            await send(message)

        await self.app(scope, receive, send_with_headers)


def error_response(status: int, message: str) -> JSONResponse:
    return JSONResponse({"error": message}, status_code=status)


async def read_json(request: Request, limit: int = MAX_BODY) -> Any:
    """The request's JSON body, at most ``limit`` bytes, sent as ``application/json``."""
    content_type = request.headers.get("content-type", "").split(";")[0].strip().lower()
    if content_type != "application/json":
        # Also keeps other sites' pages from posting here without the browser asking first.
        raise WebError(415, "send the body as JSON with Content-Type: application/json")
    declared = request.headers.get("content-length")
    if declared is not None and (not is_digits(declared) or int(declared) > limit):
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

    async def on_game(game_id: str, operation: Callable[[LiveGame], Any]) -> Any:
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
        return JSONResponse(await run_in_threadpool(store.create, body), status_code=201)

    @api
    async def get_game(request: Request) -> Any:
        return await on_game(request.path_params["game_id"], LiveGame.snapshot)

    @api
    async def move(request: Request) -> Any:
        body = await read_json(request)
        return await on_game(request.path_params["game_id"], lambda live: live.move(body))

    @api
    async def undo(request: Request) -> Any:
        return await on_game(request.path_params["game_id"], LiveGame.undo)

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
                store.expire()

        task = asyncio.create_task(sweep())
        try:
            yield
        finally:
            task.cancel()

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
    middleware = [Middleware(SecurityHeaders)]
    if allowed_hosts is not None:
        middleware.insert(0, Middleware(TrustedHostMiddleware, allowed_hosts=list(allowed_hosts)))
    app = Starlette(routes=routes, middleware=middleware, lifespan=lifespan,
                    exception_handlers={HTTPException: http_error})
    app.state.store = store
    return app


def is_loopback(host: str) -> bool:
    return host in LOOPBACK_HOSTS or host.startswith("127.")


def serve(host: str = "127.0.0.1", port: int = 8000, *, dataset: str | None = None, records_dir: str | None = None,
          max_games: int = 200, idle_timeout: float = 1800.0, max_simulations: int = 2000,
          log_level: str = "warning") -> None:
    """Run the application on uvicorn until interrupted."""
    import uvicorn

    limit_heap_arenas()
    hosts: tuple[str, ...] | None = (*LOOPBACK_HOSTS, host) if is_loopback(host) else None
    app = create_app(dataset=dataset, records_dir=records_dir, max_games=max_games, idle_timeout=idle_timeout,
                     max_simulations=max_simulations, allowed_hosts=hosts)
    uvicorn.run(app, host=host, port=port, log_level=log_level, server_header=False)
