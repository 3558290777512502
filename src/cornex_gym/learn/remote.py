"""Self-play on Ray actors for a learner in this process (the ``ray`` and ``net`` extras; no PyTorch in the actors).

:class:`RaySelfPlay` starts ``actors`` Ray actors once per training run. For
each round it sends them the current network as the bytes of its ONNX file
(one object in Ray's store, read by every actor) and splits the round's games
by number: actor ``k`` of ``N`` plays the ``k``-th of ``N`` consecutive ranges
of game numbers (:class:`SelfPlayWorker`, :func:`cornex_gym.learn.play.selfplay`
with ``first_game``) and evaluates its leaves with ONNX Runtime. The learner
joins the parts in game order.

Each game draws only from the generator of its number, so the round's samples
are the in-process ones: the same arrays with one actor, and with more actors
too as long as the network gives each position the same outputs in batches of
any size (ONNX Runtime on one machine does; two machines with different CPU
kernels might not). The actors are restarted by Ray when their process dies,
and a round's call on them is retried: a retried call plays the same games.

Ray is imported when a :class:`RaySelfPlay` is made, never by the package.
"""

from __future__ import annotations

import hashlib
from dataclasses import asdict
from typing import Any

from cornex_gym.learn.batches import Evaluator
from cornex_gym.learn.play import Samples, SelfPlayConfig, selfplay

__all__ = ["RaySelfPlay", "SelfPlayWorker", "game_ranges"]

# Restarts of a dead actor, and retries of its calls, before a round fails.
MAX_RESTARTS = 2


def game_ranges(games: int, parts: int) -> list[tuple[int, int]]:
    """``games`` game numbers from 0 in at most ``parts`` consecutive ranges ``(first game, games)`` of
    near-equal size, the empty ones left out."""
    bounds = [games * k // parts for k in range(parts + 1)]
    return [(a, b - a) for a, b in zip(bounds, bounds[1:]) if b > a]


class SelfPlayWorker:
    """What an actor runs: self-play of a range of a round's games with a network sent as ONNX bytes.

    ``num_threads``: the searches' threads; ``onnx_threads``: ONNX Runtime's.
    The last network received is kept, so a round that keeps it loads nothing.
    """

    def __init__(self, num_threads: int = 1, onnx_threads: int | None = None) -> None:
        self.num_threads, self.onnx_threads = int(num_threads), onnx_threads
        self._network: tuple[str, Evaluator] | None = None

    def _evaluator(self, network: bytes | None) -> Evaluator | None:
        if network is None:
            return None
        digest = hashlib.sha256(network).hexdigest()
        if self._network is None or self._network[0] != digest:
            from cornex_gym.learn.evaluator import OnnxEvaluator

            self._network = digest, OnnxEvaluator(network, num_threads=self.onnx_threads)
        return self._network[1]

    def play(self, network: bytes | None, config: dict[str, Any], games: int, seed: int, first_game: int) -> Samples:
        """Games ``first_game`` to ``first_game + games - 1`` of the round of ``seed`` (native playouts when
        ``network`` is None)."""
        return selfplay(self._evaluator(network), SelfPlayConfig(**config), games, seed, self.num_threads, first_game)


class RaySelfPlay:
    """``actors`` Ray actors that play a round's games (see the module's documentation).

    ``address``: the Ray cluster to join; None for the one of ``RAY_ADDRESS``,
    or else a Ray of this process with a share of CPUs for every actor. A Ray
    already initialised in this process is used as it is. Each actor asks for
    ``max(num_threads, onnx_threads)`` CPUs and runs ``worker`` (a
    :class:`SelfPlayWorker` or a class derived from it, importable where the
    actors run). :meth:`close` (or the end of a ``with`` block) ends the
    actors, and the Ray this object started.
    """

    def __init__(self, actors: int, address: str | None = None, num_threads: int = 1,
                 onnx_threads: int | None = None, worker: type[SelfPlayWorker] = SelfPlayWorker) -> None:
        if isinstance(actors, bool) or not isinstance(actors, int) or actors < 1:
            raise ValueError(f"actors must be a positive integer, got {actors!r}")
        from cornex_gym.distributed import _connect, _import_ray

        self._ray = ray = _import_ray()
        cpus = max(int(num_threads), int(onnx_threads or 1))
        self._started = _connect(address, actors * cpus)
        remote = ray.remote(num_cpus=cpus, max_restarts=MAX_RESTARTS, max_task_retries=MAX_RESTARTS)(worker)
        self.actors = [remote.remote(num_threads, onnx_threads) for _ in range(actors)]

    def play(self, network: bytes | None, config: SelfPlayConfig, games: int, seed: int) -> Samples:
        """The samples of games ``0`` to ``games - 1`` of the round of ``seed``, played by the actors."""
        ray = self._ray
        shared = None if network is None else ray.put(bytes(network))
        plain = asdict(config)
        plain = {key: plain[key] for key in SelfPlayConfig.__dataclass_fields__}
        calls = [actor.play.remote(shared, plain, count, seed, first)
                 for actor, (first, count) in zip(self.actors, game_ranges(games, len(self.actors)))]
        parts = ray.get(calls)
        if not parts:
            return Samples.empty(config.board_size, config.num_players)
        return Samples.concatenate(parts)

    def close(self) -> None:
        ray = self._ray
        if ray.is_initialized():
            for actor in self.actors:
                ray.kill(actor)
            if self._started:
                ray.shutdown()
        self.actors = []

    def __enter__(self) -> RaySelfPlay:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
