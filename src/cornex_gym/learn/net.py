"""The network (PyTorch): a residual tower over the planes, a factored policy head and a value per seat.

Input: channels-first planes ``[B, 2P + 2, N, N]`` (:func:`cornex_gym.learn.heads.planes`).
Output: the policy head flattened to ``[B, K * N * N]`` (one plane per piece
orientation over the anchor cells) and ``[B, P]`` values in ``[-1, 1]`` listed
from the player to move. Needs the ``learn`` extra (PyTorch); inference of an
exported network needs only ONNX Runtime (:class:`cornex_gym.learn.evaluator.OnnxEvaluator`).
"""

from __future__ import annotations

import json
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any

import numpy as np
import torch
from torch import nn

from cornex_gym.core.cornex_native import plane_channels
from cornex_gym.learn.evaluator import METADATA_KEY, NetEvaluator
from cornex_gym.learn.heads import NetGame, PolicyLayout

__all__ = ["CornexNet", "NetConfig", "export_onnx", "torch_evaluator"]


@dataclass(frozen=True)
class NetConfig(NetGame):
    """What a network is for and how big it is."""

    num_orientations: int = 81
    channels: int = 64
    blocks: int = 3

    @property
    def in_planes(self) -> int:
        return plane_channels(self.num_players)

    def to_dict(self) -> dict[str, Any]:
        return asdict(self)


class _Block(nn.Module):
    def __init__(self, channels: int) -> None:
        super().__init__()
        self.conv1 = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(channels)
        self.conv2 = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.bn2 = nn.BatchNorm2d(channels)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        y = torch.relu(self.bn1(self.conv1(x)))
        return torch.relu(x + self.bn2(self.conv2(y)))


class CornexNet(nn.Module):
    """Residual tower, policy planes per orientation, values per relative seat (see the module's documentation)."""

    def __init__(self, config: NetConfig) -> None:
        super().__init__()
        self.config = config
        c, n = config.channels, config.board_size
        self.stem = nn.Sequential(nn.Conv2d(config.in_planes, c, 3, padding=1, bias=False),
                                  nn.BatchNorm2d(c), nn.ReLU())
        self.tower = nn.Sequential(*[_Block(c) for _ in range(config.blocks)])
        self.policy = nn.Sequential(nn.Conv2d(c, c, 1, bias=False), nn.BatchNorm2d(c), nn.ReLU(),
                                    nn.Conv2d(c, config.num_orientations, 1))
        self.value = nn.Sequential(nn.Conv2d(c, 4, 1, bias=False), nn.BatchNorm2d(4), nn.ReLU(), nn.Flatten(),
                                   nn.Linear(4 * n * n, 128), nn.ReLU(), nn.Linear(128, config.num_players),
                                   nn.Tanh())

    def forward(self, x: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        h = self.tower(self.stem(x))
        return self.policy(h).flatten(1), self.value(h)


def torch_evaluator(model: CornexNet, layout: PolicyLayout, batch_size: int = 4096) -> NetEvaluator:
    """An evaluator running ``model`` in inference mode on the CPU."""

    def forward(x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        model.eval()
        with torch.inference_mode():
            head, values = model(torch.from_numpy(x))
        return head.numpy(), values.numpy()

    return NetEvaluator(forward, layout, batch_size)


def export_onnx(model: CornexNet, path: str | Path) -> Path:
    """Write ``model`` as ONNX (inputs ``planes``, outputs ``policy`` and ``values``, any batch size),
    with its configuration in the file's metadata; written whole or not at all."""
    import onnx

    path = Path(path)
    config = model.config
    dummy = torch.zeros(1, config.in_planes, config.board_size, config.board_size)
    model.eval()
    tmp = path.with_name(path.name + ".tmp")
    with torch.inference_mode():
        torch.onnx.export(model, (dummy,), str(tmp), input_names=["planes"], output_names=["policy", "values"],
                          dynamic_axes={"planes": {0: "batch"}, "policy": {0: "batch"}, "values": {0: "batch"}},
                          opset_version=17, dynamo=False)
    proto = onnx.load(str(tmp))
    entry = proto.metadata_props.add()
    entry.key, entry.value = METADATA_KEY, json.dumps(config.to_dict())
    onnx.save(proto, str(tmp))
    tmp.replace(path)
    return path
