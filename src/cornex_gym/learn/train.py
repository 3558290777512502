"""AlphaZero training for any player count: self-play, a replay window, resumable checkpoints, gating.

A run lives in one folder (``out``):

- ``checkpoint.pt``: the network, the optimiser, the run's configuration, the
  round reached and the metrics so far, written whole after every round; a run
  started again on the same folder continues from it (the configuration it
  holds wins over the one given, except ``rounds``, which may be raised);
- ``replay.npz``: the replay window (the last ``window`` samples);
- ``metrics.jsonl``: one line per round (samples, losses, times, gating);
- ``net-NNNN.onnx`` per round and ``best.onnx``, the network that self-play
  and gating use (a new network replaces it when it wins its gating match,
  or always when ``gate_games`` is 0).

Round ``r`` plays its self-play games from seed ``(seed, r)``, so an
interrupted run resumed from its checkpoint plays the games it would have
played. The first ``bootstrap_rounds`` rounds search with native playouts
instead of the (still untrained) network, ``bootstrap_games`` games each,
and record every move (playouts are cheap next to a network).

With ``ray_actors`` the rounds' games are played by Ray actors
(:mod:`cornex_gym.learn.remote`) and this process only trains: the games, and
so the run, are the same as in process (see there for what holds with more
than one actor).
"""

from __future__ import annotations

import json
import time
from collections.abc import Callable
from dataclasses import asdict
from pathlib import Path
from typing import Any

import numpy as np
import torch
import torch.nn.functional as F

from cornex_gym.learn.evaluator import OnnxEvaluator
from cornex_gym.learn.heads import policy_layout
from cornex_gym.learn.net import CornexNet, NetConfig, export_onnx
from cornex_gym.learn.config import TrainConfig
from cornex_gym.learn.play import Samples, SearchEntry, match, selfplay
from cornex_gym.learn.remote import RaySelfPlay

__all__ = ["TrainConfig", "train"]


def _net_config(config: TrainConfig) -> NetConfig:
    layout = policy_layout(config.new_state().to_game())
    return NetConfig(config.board_size, config.num_players, config.corner_rule, layout.num_orientations,
                     config.channels, config.blocks)


def _batch_loss(model: CornexNet, samples: Samples, rows: np.ndarray, index: torch.Tensor,
                actions: int) -> tuple[torch.Tensor, torch.Tensor]:
    x = torch.from_numpy(np.ascontiguousarray(samples.observations[rows].transpose(0, 3, 1, 2), dtype=np.float32))
    target = np.zeros((len(rows), actions), dtype=np.float32)
    for r, s in enumerate(rows):
        lo, hi = samples.offsets[s], samples.offsets[s + 1]
        target[r, samples.policy_ids[lo:hi]] = samples.policy_probs[lo:hi]
    head, values = model(x)
    logits = head[:, index]
    policy_loss = -(torch.from_numpy(target) * F.log_softmax(logits, dim=1)).sum(dim=1).mean()
    value_loss = F.mse_loss(values, torch.from_numpy(samples.values[rows]))
    return policy_loss, value_loss


def _write_json_line(path: Path, row: dict[str, Any]) -> None:
    with path.open("a", encoding="utf-8") as stream:
        stream.write(json.dumps(row) + "\n")


def _save_checkpoint(path: Path, payload: dict[str, Any]) -> None:
    tmp = path.with_name(path.name + ".tmp")
    torch.save(payload, tmp)
    tmp.replace(path)


def train(out: str | Path, config: TrainConfig | None = None, progress: Callable[[str], None] | None = None,
          ray_actors: int = 0, ray_address: str | None = None) -> list[dict[str, Any]]:
    """Run (or resume) the training run in ``out``; return its metrics, one row per round.

    ``ray_actors``: play each round's games on that many Ray actors
    (:class:`~cornex_gym.learn.remote.RaySelfPlay`, on the cluster at
    ``ray_address`` or ``RAY_ADDRESS``, else a Ray of this process) while
    this process trains; 0 plays them here. Either way a round plays the same
    games, so a run may be resumed with or without actors.
    """
    if isinstance(ray_actors, bool) or not isinstance(ray_actors, int) or ray_actors < 0:
        raise ValueError(f"ray_actors must be a non-negative integer, got {ray_actors!r}")
    if ray_address is not None and not ray_actors:
        raise ValueError("ray_address needs ray_actors (the actors to start there)")
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    say = progress or (lambda _: None)
    checkpoint_path = out / "checkpoint.pt"
    given = config or TrainConfig()
    state: dict[str, Any] | None = None
    if checkpoint_path.exists():
        state = torch.load(checkpoint_path, weights_only=False)
        config = TrainConfig.from_dict(state["config"]).resumed(given)
        say(f"resuming {out} at round {state['round']} of {config.rounds}")
    else:
        config = given
    torch.manual_seed(config.seed)
    torch.set_num_threads(config.torch_threads)
    net_config = _net_config(config)
    model = CornexNet(net_config)
    optimiser = torch.optim.AdamW(model.parameters(), lr=config.learning_rate, weight_decay=config.weight_decay)
    metrics: list[dict[str, Any]] = []
    first = 0
    replay = Samples.empty(config.board_size, config.num_players)
    if state is not None:
        model.load_state_dict(state["model"])
        optimiser.load_state_dict(state["optimizer"])
        torch.set_rng_state(state["torch_rng"])
        metrics, first = list(state["metrics"]), int(state["round"])
        if (out / "replay.npz").exists():
            replay = Samples.load(out / "replay.npz")
    best = out / "best.onnx"
    actors = None
    if ray_actors and first < config.rounds:
        actors = RaySelfPlay(ray_actors, ray_address, config.num_threads, config.torch_threads)
        say(f"self-play on {ray_actors} Ray actor{'s' if ray_actors > 1 else ''}")
    try:
        return _rounds(out, config, first, model, optimiser, replay, metrics, best, actors, say)
    finally:
        if actors is not None:
            actors.close()


def _rounds(out: Path, config: TrainConfig, first: int, model: CornexNet, optimiser: torch.optim.Optimizer,
            replay: Samples, metrics: list[dict[str, Any]], best: Path, actors: RaySelfPlay | None,
            say: Callable[[str], None]) -> list[dict[str, Any]]:
    checkpoint_path = out / "checkpoint.pt"
    layout = policy_layout(config.new_state().to_game())
    index = torch.from_numpy(layout.index.copy())
    for round_ in range(first, config.rounds):
        started = time.perf_counter()
        bootstrap = round_ < config.bootstrap_rounds or not best.exists()
        seed = int(np.random.SeedSequence([config.seed, round_]).generate_state(1, dtype=np.uint64)[0] >> 1)
        play, games = config.selfplay_config(bootstrap), config.games(bootstrap)
        if actors is not None:
            fresh = actors.play(None if bootstrap else best.read_bytes(), play, games, seed)
        else:
            evaluator = None if bootstrap else OnnxEvaluator(best, num_threads=config.torch_threads)
            fresh = selfplay(evaluator, play, games, seed, config.num_threads)
        replay = Samples.concatenate([replay, fresh]).last(config.window)
        selfplay_seconds = time.perf_counter() - started
        model.train()
        rng = np.random.default_rng(seed)
        losses = np.zeros(2)
        for _ in range(config.steps_per_round):
            rows = rng.integers(0, len(replay), size=min(config.batch_size, len(replay)))
            policy_loss, value_loss = _batch_loss(model, replay, rows, index, layout.index.size)
            optimiser.zero_grad()
            (policy_loss + value_loss).backward()
            optimiser.step()
            losses += [policy_loss.item(), value_loss.item()]
        losses /= max(config.steps_per_round, 1)
        candidate = export_onnx(model, out / f"net-{round_ + 1:04d}.onnx")
        train_seconds = time.perf_counter() - started - selfplay_seconds
        gate: dict[str, Any] = {}
        accepted = True
        if config.gate_games and best.exists() and not bootstrap:
            gate = _gate(candidate, best, config, seed)
            accepted = gate["score"] >= config.gate_threshold
        if accepted:
            best.write_bytes(candidate.read_bytes())
        row = {"round": round_ + 1, "bootstrap": bootstrap, "games": fresh.games, "samples": len(fresh),
               "window": len(replay), "plies": fresh.plies,
               "mean_score": float(np.mean(fresh.scores)) if fresh.scores else 0.0,
               "policy_loss": round(float(losses[0]), 5), "value_loss": round(float(losses[1]), 5),
               "selfplay_s": round(selfplay_seconds, 2), "train_s": round(train_seconds, 2),
               "value_mix": config.value_mix,
               "accepted": accepted, **gate}
        metrics.append(row)
        replay.save(out / "replay.npz")
        _save_checkpoint(checkpoint_path, {"model": model.state_dict(), "optimizer": optimiser.state_dict(),
                                           "config": asdict(config), "round": round_ + 1, "metrics": metrics,
                                           "torch_rng": torch.get_rng_state()})
        _write_json_line(out / "metrics.jsonl", row)
        say(f"round {round_ + 1}/{config.rounds}: {len(fresh)} samples from {fresh.games} games"
            f" ({selfplay_seconds:.1f} s), policy loss {losses[0]:.3f}, value loss {losses[1]:.3f}"
            f" ({train_seconds:.1f} s)" + (f", gate {gate['score']:.2f}" if gate else "")
            + ("" if accepted else " (rejected)"))
    return metrics


def _gate(candidate: Path, best: Path, config: TrainConfig, seed: int) -> dict[str, Any]:
    """The candidate in one seat against the best network in the others, seats rotated: its share of
    points (1 for an outright win, 1/k for a top shared by k) over ``gate_games`` games, scaled so
    that parity is 0.5."""
    new, old = OnnxEvaluator(candidate), OnnxEvaluator(best)
    result = match([SearchEntry(new, config.gate_simulations), SearchEntry(old, config.gate_simulations)],
                   config.gate_games, config.board_size, config.num_players, config.corner_rule, seed=seed)
    share = result.points[0] / max(config.gate_games, 1)
    return {"gate_games": config.gate_games, "score": round(share * config.num_players / 2, 4)}
