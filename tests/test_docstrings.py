"""The public classes say what they take and what their environments report.

The documentation site renders these docstrings: a constructor parameter, a
dataclass field or an info key that an environment emits must be named in its
class's docstring.
"""

from __future__ import annotations

import ast
import dataclasses
import importlib
import inspect
import re
import sys
import types
from pathlib import Path

import numpy as np
import pytest

MODULES = [
    "cornex_gym.actions",
    "cornex_gym.agents",
    "cornex_gym.arena",
    "cornex_gym.envs.aec",
    "cornex_gym.envs.common",
    "cornex_gym.envs.gym_env",
    "cornex_gym.envs.observation",
    "cornex_gym.envs.vector_env",
    "cornex_gym.game_config",
    "cornex_gym.game_record",
    "cornex_gym.outcomes",
    "cornex_gym.records",
    "cornex_gym.search",
    "cornex_gym.selfplay",
    "cornex_gym.vector",
]


def public_classes():
    for name in MODULES:
        module = importlib.import_module(name)
        for attribute in module.__all__:
            value = getattr(module, attribute)
            if isinstance(value, type) and value.__module__ == name and not issubclass(value, Exception):
                yield pytest.param(value, id=f"{name}.{attribute}")


def stub_parameters(cls):
    """The constructor's parameters as the native module's stubs declare them."""
    from cornex_gym.core import cornex_native

    tree = ast.parse(Path(cornex_native.__file__).with_name("cornex_native.pyi").read_text())
    stub = next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name in
                [base.__name__ for base in cls.__mro__])
    init = next(node for node in stub.body if isinstance(node, ast.FunctionDef) and node.name == "__init__")
    return [arg.arg for arg in init.args.args[1:] + init.args.kwonlyargs]


def parameters(cls):
    if dataclasses.is_dataclass(cls):
        return [f.name for f in dataclasses.fields(cls) if not f.name.startswith("_")]
    try:
        signature = inspect.signature(cls)
    except ValueError:  # a native constructor
        return stub_parameters(cls)
    return [p.name for p in signature.parameters.values() if p.name not in ("self", "args")]


@pytest.mark.parametrize("cls", list(public_classes()))
def test_every_public_class_names_what_it_is_built_from(cls):
    doc = inspect.getdoc(cls) or ""
    assert doc, f"{cls.__name__} has no docstring"
    if "__init__" in vars(cls):  # the documentation shows a constructor's own docstring too
        doc += "\n" + (inspect.getdoc(vars(cls)["__init__"]) or "")
    missing = [name for name in parameters(cls) if not re.search(rf"\b{re.escape(name)}\b", doc)]
    assert not missing, f"{cls.__name__}'s docstring does not name {missing}"


# ------------------------------------------------------------- info keys


def documented_keys(cls):
    return set(re.findall(r'``"([A-Za-z_.]+)"``', inspect.getdoc(cls)))


def play_out(reset, step, masks, steps=200):
    """Every info key seen over some episodes, from resets and steps."""
    seen = set()
    seen |= set(reset())
    for _ in range(steps):
        seen |= set(step(masks()))
    return seen


@pytest.mark.parametrize("mask_in_observation", [True, False])
def test_single_environment_documents_every_info_key(mask_in_observation):
    from cornex_gym.envs import CornexEnv

    env = CornexEnv(board_size=5, num_players=2, learner_seat="rotate", mask_in_observation=mask_in_observation)
    keys = set()
    for seed in range(6):
        _, info = env.reset(seed=seed)
        keys |= set(info)
        done = False
        while not done:
            _, _, done, _, info = env.step(int(np.flatnonzero(env.action_masks())[0]))
            keys |= set(info)
    _, _, _, _, info = env.step(10**6)   # after the end
    keys |= set(info)
    env.reset(seed=0)
    _, _, _, _, info = env.step(10**6)   # an illegal action
    keys |= set(info)
    assert keys <= documented_keys(CornexEnv), keys - documented_keys(CornexEnv)


@pytest.mark.parametrize("mask_in_observation", [True, False])
def test_vector_environment_documents_every_info_key(mask_in_observation):
    from cornex_gym.envs.vector_env import CornexVectorEnv

    envs = CornexVectorEnv(num_envs=3, board_size=5, num_players=2, mask_in_observation=mask_in_observation)
    keys = play_out(lambda: envs.reset(seed=1)[1], lambda a: envs.step(a)[4],
                    lambda: envs.action_masks().argmax(axis=1))
    assert keys <= documented_keys(CornexVectorEnv), keys - documented_keys(CornexVectorEnv)


@pytest.mark.parametrize("mask_in_observation", [True, False])
def test_multi_agent_environment_documents_every_info_key(mask_in_observation):
    from cornex_gym.envs import CornexAECEnv

    keys = set()
    for illegal in (False, True):
        env = CornexAECEnv(board_size=5, num_players=2, mask_in_observation=mask_in_observation)
        for agent in env.agent_iter():
            keys |= set(env.infos[agent])
            if env.terminations[agent]:
                env.step(None)
                continue
            env.step(10**6 if illegal else int(np.flatnonzero(env.action_mask(agent))[0]))
        keys |= {key for info in env.infos.values() for key in info}
    assert keys <= documented_keys(CornexAECEnv), keys - documented_keys(CornexAECEnv)


def test_sb3_adapter_documents_every_info_key(monkeypatch):
    stub = types.ModuleType("stable_baselines3.common.vec_env")

    class VecEnv:
        def __init__(self, num_envs, observation_space, action_space):
            self.num_envs = num_envs
            self._seeds = [None] * num_envs

        def _reset_seeds(self):
            self._seeds = [None] * self.num_envs

    stub.VecEnv = VecEnv
    for name in ("stable_baselines3", "stable_baselines3.common"):
        monkeypatch.setitem(sys.modules, name, types.ModuleType(name))
    monkeypatch.setitem(sys.modules, "stable_baselines3.common.vec_env", stub)
    monkeypatch.delitem(sys.modules, "cornex_gym.envs.sb3", raising=False)
    sb3 = importlib.import_module("cornex_gym.envs.sb3")
    venv = sb3.CornexVecEnv(num_envs=2, board_size=5, num_players=2, mask_in_observation=False)
    assert "num_envs" in inspect.getdoc(sb3.CornexVecEnv)

    def step(actions):
        venv.step_async(actions)
        return {key for info in venv.step_wait()[3] for key in info}

    keys = play_out(lambda: (venv.reset(), {k for info in venv.reset_infos for k in info})[1], step,
                    lambda: venv.action_masks().argmax(axis=1))
    assert "next_learner_seat" in keys
    assert keys <= documented_keys(sb3.CornexVecEnv), keys - documented_keys(sb3.CornexVecEnv)
