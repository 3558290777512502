"""Evaluators: a network's forward pass turned into the search's ``(priors, values)``.

An evaluator is called with the search's pending :class:`~cornex_gym.search.Leaves`
and returns priors ``[L, A]`` over action ids and values ``[L, P]`` in absolute
seat order, as :meth:`cornex_gym.search.MCTS.feed` takes them.
:class:`NetEvaluator` does that for any forward function from input planes to
(policy head, relative values) (see :mod:`cornex_gym.learn.heads`);
:class:`OnnxEvaluator` runs an exported network on ONNX Runtime, so playing
with a trained network needs no PyTorch.
"""

from __future__ import annotations

import json
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from cornex_gym.learn.heads import PolicyLayout, planes, to_absolute
from cornex_gym.search import Leaves

__all__ = ["Forward", "NetEvaluator", "OnnxEvaluator", "masked_softmax", "METADATA_KEY"]

# The ONNX metadata entry that holds a network's configuration (JSON).
METADATA_KEY = "cornex_gym"

Forward = Callable[[NDArray[np.float32]], tuple[NDArray[np.float32], NDArray[np.float32]]]


def masked_softmax(logits: NDArray[np.floating], mask: NDArray[np.bool_]) -> NDArray[np.float32]:
    """Row-wise softmax of ``logits`` over the ``True`` entries of ``mask`` (rows with none: all 0)."""
    masked = np.where(mask, logits.astype(np.float32, copy=False), np.float32(-np.inf))
    top = masked.max(axis=1, keepdims=True)
    top = np.where(np.isfinite(top), top, 0.0)
    weights = np.exp(masked - top)
    total = weights.sum(axis=1, keepdims=True)
    return np.divide(weights, total, out=np.zeros_like(weights), where=total > 0).astype(np.float32, copy=False)


class NetEvaluator:
    """Priors and values of a network for the search's leaves.

    ``forward(planes)`` takes channels-first ``float32`` planes ``[B, C, N, N]``
    and returns the flattened policy head ``[B, K * N * N]`` and values ``[B, P]``
    listed from the player to move; ``layout`` gathers the head to action ids.
    ``batch_size`` bounds one forward call (leaves beyond it are evaluated in
    several calls). ``calls`` and ``leaves`` count the work done.
    """

    def __init__(self, forward: Forward, layout: PolicyLayout, batch_size: int = 4096) -> None:
        self.forward, self.layout, self.batch_size = forward, layout, int(batch_size)
        self.calls = self.leaves = 0

    def evaluate(self, observations: NDArray[np.int8], masks: NDArray[np.bool_],
                 players: NDArray[np.integer]) -> tuple[NDArray[np.float32], NDArray[np.float32]]:
        """Priors ``[L, A]`` and absolute values ``[L, P]`` of positions given as observations and masks."""
        count = len(observations)
        priors = np.empty(masks.shape, dtype=np.float32)
        values: NDArray[np.float32] | None = None
        for start in range(0, count, self.batch_size):
            part = slice(start, start + self.batch_size)
            head, relative = self.forward(planes(observations[part]))
            self.calls += 1
            priors[part] = masked_softmax(np.asarray(head)[:, self.layout.index], masks[part])
            absolute = to_absolute(np.asarray(relative), players[part])
            if values is None:
                values = np.empty((count, absolute.shape[1]), dtype=np.float32)
            values[part] = absolute
        self.leaves += count
        if values is None:
            values = np.zeros((0, 0), dtype=np.float32)
        return priors, values

    def evaluate_csr(self, x: NDArray[np.float32], legal_ids: NDArray[np.int32], legal_offsets: NDArray[np.int64],
                     players: NDArray[np.integer]) -> tuple[NDArray[np.float32], NDArray[np.float32]]:
        """Priors over each position's legal actions (CSR, in ``legal_ids`` order) and absolute values
        ``[L, P]`` of positions given as channels-first ``float32`` planes ``x``."""
        count = len(x)
        heads, relatives = [], []
        for start in range(0, count, self.batch_size):
            head, relative = self.forward(x[start:start + self.batch_size])
            self.calls += 1
            heads.append(np.asarray(head))
            relatives.append(np.asarray(relative))
        self.leaves += count
        if not heads:
            return np.zeros(0, np.float32), np.zeros((0, 0), np.float32)
        head = heads[0] if len(heads) == 1 else np.concatenate(heads)
        lengths = np.diff(legal_offsets)
        rows = np.repeat(np.arange(count), lengths)
        logits = head[rows, self.layout.index[legal_ids]].astype(np.float32, copy=False)
        starts = legal_offsets[:-1][lengths > 0]
        top = np.zeros(count, np.float32)
        top[lengths > 0] = np.maximum.reduceat(logits, starts)
        weights = np.exp(logits - top[rows])
        total = np.zeros(count, np.float32)
        total[lengths > 0] = np.add.reduceat(weights, starts)
        priors = weights / total[rows]
        relative = relatives[0] if len(relatives) == 1 else np.concatenate(relatives)
        return priors.astype(np.float32, copy=False), to_absolute(relative, players)

    def __call__(self, leaves: Leaves) -> tuple[NDArray[np.float32], NDArray[np.float32]]:
        """The search's evaluator: CSR priors when the leaves list their legal actions, else dense ``[L, A]``."""
        x = leaves.observations
        if leaves.legal_ids is not None and leaves.legal_offsets is not None and x is not None and leaves.masks is None:
            # float32 planes are read channels first (as run_searches asks for them), int8 ones channels last
            if x.dtype != np.float32:
                x = planes(x)
            return self.evaluate_csr(x, leaves.legal_ids, leaves.legal_offsets, leaves.players)
        assert leaves.observations is not None and leaves.masks is not None
        return self.evaluate(leaves.observations, leaves.masks, leaves.players)


class OnnxEvaluator(NetEvaluator):
    """A network exported by :func:`cornex_gym.learn.net.export_onnx`, run on ONNX Runtime (CPU): its path, or
    the bytes of its file.

    ``config`` holds what the network was trained for (``board_size``,
    ``num_players``, ``corner_rule``, ``channels``, ``blocks``); the policy
    layout is that of the standard piece set on that board.
    """

    def __init__(self, path: str | Path | bytes, num_threads: int | None = None, batch_size: int = 4096) -> None:
        import onnxruntime

        from cornex_gym.learn.heads import policy_layout
        from cornex_gym.search import State

        # A network may come as the bytes of its file (as Ray actors receive it): its path is then a name only.
        model: str | bytes = bytes(path) if isinstance(path, (bytes, bytearray)) else str(path)
        self.path = Path("network.onnx" if isinstance(model, bytes) else model)
        options = onnxruntime.SessionOptions()
        if num_threads is not None:
            options.intra_op_num_threads = int(num_threads)
        session = onnxruntime.InferenceSession(model, options, providers=["CPUExecutionProvider"])
        meta = session.get_modelmeta().custom_metadata_map.get(METADATA_KEY)
        if meta is None:
            raise ValueError(f"{self.path} is not a cornex_gym network (no {METADATA_KEY!r} metadata)")
        self.config: dict[str, Any] = dict(json.loads(meta))
        template = State(self.config["board_size"], self.config["num_players"], self.config["corner_rule"])
        layout = policy_layout(template.to_game())
        self._session = session

        def forward(x: NDArray[np.float32]) -> tuple[NDArray[np.float32], NDArray[np.float32]]:
            head, values = session.run(["policy", "values"], {"planes": x})
            return head, values

        super().__init__(forward, layout, batch_size)

    def check(self, board_size: int, num_players: int, corner_rule: bool) -> None:
        """``ValueError`` unless the network was trained for this configuration."""
        want = {"board_size": board_size, "num_players": num_players, "corner_rule": bool(corner_rule)}
        have = {key: self.config[key] for key in want}
        if have != want:
            raise ValueError(f"the network {self.path.name} was trained for {have}, not {want}")
