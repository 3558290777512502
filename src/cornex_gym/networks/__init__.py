"""Networks shipped with the package (ONNX, played on ONNX Runtime: the ``net`` extra).

``cornex-10x10-4p.onnx``: 10 x 10, 4 players, corner rule on; how it was made
(command, seed, curve) is in the documentation's training page.
"""

from __future__ import annotations

from pathlib import Path

__all__ = ["NETWORKS", "default_network"]

_HERE = Path(__file__).resolve().parent
NETWORKS: dict[tuple[int, int, bool], str] = {(10, 4, True): "cornex-10x10-4p.onnx"}


def default_network(board_size: int = 10, num_players: int = 4, corner_rule: bool = True) -> Path:
    """The shipped network for a configuration (``ValueError`` when none is shipped)."""
    name = NETWORKS.get((board_size, num_players, bool(corner_rule)))
    if name is None or not (_HERE / name).is_file():
        shipped = ", ".join(f"{n}x{n} {p} players" for n, p, _ in NETWORKS)
        raise ValueError(f"no network is shipped for {board_size}x{board_size} with {num_players} players"
                         f" (shipped: {shipped})")
    return _HERE / name
