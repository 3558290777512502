"""Diagnostics of the engine's native paths, registered by ``cornex_engine`` at import."""

def fast_path_misses() -> dict[str, int]:
    """Counts of the legality queries the object path answered, by the reason the fast path declined."""

def reset_fast_path_misses() -> None:
    """Zero the counts."""
