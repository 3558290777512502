"""Diagnostics of the engine's native paths, registered by ``cornex_engine`` at import."""

def fast_path_misses() -> dict[str, int]:
    """Counts of the legality queries the object path answered, by the reason the fast path declined."""

def reset_fast_path_misses() -> None:
    """Zero the counts."""

def move_search_counts() -> dict[str, int]:
    """Counts of the has_valid_moves calls, of the searches computed and of those answered from the game's memo of the
    same position."""

def reset_move_search_counts() -> None:
    """Zero the counts."""

def action_space_verifications() -> int:
    """How often a game verified the Python form of its action space item by item."""

def live_watch_tokens() -> int:
    """The change counters that verified Moves and their action spaces share, alive now."""
