"""Play and watch games in a browser: ``cornex-gym serve`` (needs ``pip install 'cornex_gym[web]'``).

:func:`create_app` makes the ASGI application (one page and a JSON API over
the engine); :func:`serve` runs it on uvicorn.
"""

from __future__ import annotations

from typing import Any

__all__ = ["create_app", "serve"]


def _app_module() -> Any:
    try:
        from cornex_gym.web import app
    except ImportError as exc:
        if exc.name not in ("starlette", "uvicorn") and not str(exc.name or "").startswith("starlette."):
            raise
        raise ImportError("the web server needs Starlette and uvicorn; install them with: "
                          "pip install 'cornex_gym[web]'") from None
    return app


def create_app(**options: Any) -> Any:
    """The ASGI application (see :func:`cornex_gym.web.app.create_app`)."""
    return _app_module().create_app(**options)


def serve(host: str = "127.0.0.1", port: int = 8000, **options: Any) -> None:
    """Run the server (see :func:`cornex_gym.web.app.serve`)."""
    _app_module().serve(host, port, **options)
