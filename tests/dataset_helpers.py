"""A small self-play dataset for the tests that read one (the web API's and the browser's)."""

from __future__ import annotations

from pathlib import Path

import pytest


def make_dataset(directory: Path) -> Path:
    """A small self-play dataset (two shards, 7 x 7, random against greedy), written without Ray."""
    pytest.importorskip("pyarrow")
    from cornex_gym import distributed
    from cornex_gym.dataset import MANIFEST_NAME, write_json_atomic

    config = distributed._config(7, 2, True, None, ["random", "greedy"], None, 3)
    manifest = distributed._new_manifest({"config": config, "seed": 9, "num_games": 5, "games_per_shard": 3})
    for shard in manifest["shards"]:
        shard.update(distributed.play_shard({
            "rollout": distributed.ROLLOUT_FUNCTION, "config": config, "seed": 9,
            "first_game": shard["first_game"], "num_games": shard["num_games"], "threads": 1,
            "path": str(directory / shard["file"])}))
    manifest["complete"] = True
    write_json_atomic(manifest, directory / MANIFEST_NAME)
    return directory
