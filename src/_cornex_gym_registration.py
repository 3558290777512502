"""Registers cornex_gym's environments with Gymnasium as soon as Gymnasium is imported.

Installed beside the package with a ``.pth`` file that imports this module at
interpreter start-up.  It imports nothing heavy: it only puts a finder on
``sys.meta_path`` that waits for the first import of ``gymnasium`` and, once
that module has run, registers ``"Cornex-v0"`` (entry points given as strings,
so nothing of cornex_gym is imported until an environment is made).  Any
failure here is swallowed: Gymnasium must import as if this module did not
exist.
"""

from __future__ import annotations

import sys
from typing import Any

ENVIRONMENTS: dict[str, dict[str, Any]] = {
    "Cornex-v0": {
        "entry_point": "cornex_gym.envs.gym_env:CornexEnv",
        "vector_entry_point": "cornex_gym.envs.vector_env:CornexVectorEnv",
    },
}


def register(gymnasium: Any) -> None:
    """Register every environment not registered yet."""
    for env_id, kwargs in ENVIRONMENTS.items():
        if env_id not in gymnasium.envs.registration.registry:
            gymnasium.register(id=env_id, **kwargs)


class _Loader:
    """Runs Gymnasium's own loader, then registers; everything else is the wrapped loader's."""

    def __init__(self, loader: Any) -> None:
        self._loader = loader

    def create_module(self, spec: Any) -> Any:
        return self._loader.create_module(spec)

    def exec_module(self, module: Any) -> None:
        self._loader.exec_module(module)
        try:
            register(module)
        except Exception:  # never break Gymnasium's import
            pass

    def __getattr__(self, name: str) -> Any:
        return getattr(self._loader, name)


class _GymnasiumFinder:
    """Finds nothing itself; wraps the loader of ``gymnasium`` the first time it is imported."""

    @classmethod
    def find_spec(cls, name: str, path: Any = None, target: Any = None) -> Any:
        if name != "gymnasium":
            return None
        try:
            sys.meta_path.remove(cls)  # once only, and no recursion through the lookup below
        except ValueError:
            pass
        try:
            import importlib.util

            spec = importlib.util.find_spec(name)
            if spec is not None and spec.loader is not None and hasattr(spec.loader, "exec_module"):
                spec.loader = _Loader(spec.loader)
            return spec
        except Exception:
            return None


def install() -> None:
    if "gymnasium" in sys.modules:
        try:
            register(sys.modules["gymnasium"])
        except Exception:
            pass
    elif _GymnasiumFinder not in sys.meta_path:
        sys.meta_path.insert(0, _GymnasiumFinder)


install()
