"""The engine's type stubs agree with the module, and the package type-checks."""

from __future__ import annotations

import ast
import inspect
import os
import re
from pathlib import Path

import numpy as np
import pytest

import cornex_gym
from cornex_gym.core import cornex_engine as engine

STUB = Path(engine.__file__).with_name("cornex_engine.pyi")
MODULE_DUNDERS = {
    "__name__", "__doc__", "__file__", "__loader__", "__package__", "__path__", "__spec__",
    "__builtins__", "__cached__",
}
# Dunders that belong to the documented surface of every class.
CLASS_DUNDERS = {"__reduce__", "__setstate__"}
# Names a declared result type may be spelled with at run time.
RESULT_ALIASES = {"bint": "bool", "boolean": "bool"}
SAMPLES = {
    "Board": lambda: engine.Board(4),
    "Move": lambda: engine.Move(1, 2, 3, 4),
    "PieceOrientation": lambda: engine.PieceOrientation(0, 0, [(0, 0)], [(1, 1)]),
    "Piece": lambda: engine.Piece("I1", frozenset({(0, 0)})),
    "PieceSet": lambda: engine.PieceSet([engine.Piece("I2", [(0, 0), (0, 1)])]),
    "PlayerState": lambda: engine.PlayerState(),
    "CornexGame": lambda: engine.CornexGame(board_size=5),
}


def stub_tree() -> ast.Module:
    return ast.parse(STUB.read_text())


def stub_classes():
    return {node.name: node for node in stub_tree().body if isinstance(node, ast.ClassDef)}


def is_property(node: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)


def is_setter(node: ast.FunctionDef) -> bool:
    return any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in node.decorator_list)


def members(cls: ast.ClassDef):
    """Methods, attributes (annotation text) and properties (writable or not) of a stub class."""
    methods, attributes, properties = {}, {}, {}
    for node in cls.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            attributes[node.target.id] = node.annotation
        elif isinstance(node, ast.FunctionDef):
            if is_setter(node):
                properties[node.name] = (properties[node.name][0], True)
            elif is_property(node):
                properties[node.name] = (node.returns, False)
            elif node.name != "__init__":
                methods[node.name] = node
    return methods, attributes, properties


def stub_params(node: ast.FunctionDef):
    args = node.args.posonlyargs + node.args.args
    defaults = [None] * (len(args) - len(node.args.defaults)) + [ast.literal_eval(d) for d in node.args.defaults]
    return [(a.arg, d) for a, d in zip(args, defaults)]


def runtime_params(obj):
    return [
        (p.name, None if p.default is inspect.Parameter.empty else p.default)
        for p in inspect.signature(obj).parameters.values()
    ]


def base_name(annotation: ast.expr | None) -> str | None:
    """The outer type of an annotation: ``set[_Square] | None`` gives ``set``."""
    if annotation is None:
        return None
    if isinstance(annotation, ast.BinOp):  # X | None
        return base_name(annotation.left)
    if isinstance(annotation, ast.Subscript):
        return base_name(annotation.value)
    if isinstance(annotation, ast.Attribute):
        return annotation.attr
    if isinstance(annotation, ast.Name):
        return annotation.id
    if isinstance(annotation, ast.Constant):
        return str(annotation.value)
    return ast.unparse(annotation)


def accepts(annotation: ast.expr, value) -> bool:
    """Whether a run-time value fits a stub annotation (outer types only)."""
    if isinstance(annotation, ast.BinOp):
        return accepts(annotation.left, value) or accepts(annotation.right, value)
    name = base_name(annotation)
    if name == "None":
        return value is None
    if name in ("Any", "object"):
        return True
    if name == "NDArray":
        return isinstance(value, np.ndarray)
    builtin = {"int": int, "bool": bool, "str": str, "list": list, "set": set, "dict": dict, "float": float}
    kind = builtin.get(name) or getattr(engine, name)
    return isinstance(value, kind)


# ----------------------------------------------------------------------- names


def test_stub_and_typed_marker_ship_with_the_package():
    assert STUB.is_file()
    assert (Path(cornex_gym.__file__).parent / "py.typed").is_file()


def test_module_names_match():
    declared = set()
    for node in stub_tree().body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            declared.add(node.target.id)
    assert declared == set(vars(engine)) - MODULE_DUNDERS


@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_class_members_match(name):
    methods, attributes, properties = members(stub_classes()[name])
    declared = set(methods) | set(attributes) | set(properties)
    cls = getattr(engine, name)
    present = {n for n in vars(cls) if not (n.startswith("__") and n.endswith("__")) or n in CLASS_DUNDERS}
    assert declared == present


# ------------------------------------------------------------------ signatures


@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_constructor_and_method_signatures_match(name):
    stub = stub_classes()[name]
    cls = getattr(engine, name)
    init = next(n for n in stub.body if isinstance(n, ast.FunctionDef) and n.name == "__init__")
    assert runtime_params(cls) == stub_params(init)[1:]
    methods, _, _ = members(stub)
    for method, node in methods.items():
        assert runtime_params(vars(cls)[method]) == stub_params(node), f"{name}.{method}"


def test_module_function_signatures_match():
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            assert runtime_params(getattr(engine, node.name)) == stub_params(node), node.name


@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_declared_result_types_match(name):
    methods, _, _ = members(stub_classes()[name])
    cls = getattr(engine, name)
    for method, node in methods.items():
        declared = getattr(vars(cls)[method], "__annotations__", {}).get("return")
        if declared is not None:
            assert base_name(node.returns) == RESULT_ALIASES.get(declared, declared), f"{name}.{method}"


# ------------------------------------------------------------------ attributes


@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_attribute_types_and_writability_match(name):
    _, attributes, properties = members(stub_classes()[name])
    obj = SAMPLES[name]()
    for attribute, annotation in attributes.items():
        value = getattr(obj, attribute)
        assert accepts(annotation, value), f"{name}.{attribute} = {value!r}"
        setattr(obj, attribute, value)  # declared as a plain attribute: writable
    for attribute, (annotation, writable) in properties.items():
        value = getattr(obj, attribute)
        assert accepts(annotation, value), f"{name}.{attribute} = {value!r}"
        if writable:
            setattr(obj, attribute, value)
        else:
            with pytest.raises(AttributeError):
                setattr(obj, attribute, value)


# ------------------------------------------------------------------------ mypy


# The project's mypy settings; CORNEX_MYPY_CACHE names a cache kept between runs.
MYPY_CONFIG = Path(__file__).resolve().parents[1] / "pyproject.toml"


@pytest.mark.lint
def test_package_passes_mypy_and_sees_the_stubs(tmp_path):
    import mypy.api as api
    cache = os.environ.get("CORNEX_MYPY_CACHE") or str(tmp_path / "cache")
    config = ["--config-file", str(MYPY_CONFIG), "--cache-dir", cache]
    out, err, status = api.run([*config, "--strict", "-p", "cornex_gym"])
    assert status == 0, out + err
    probe = tmp_path / "probe.py"
    probe.write_text(
        "from cornex_gym.core import CornexGame\n"
        "game = CornexGame(board_size=7)\n"
        "reveal_type(game.get_valid_actions(0))\n"
        "reveal_type(game.players[0].score)\n"
        "game.play_move('first', 0)\n"
        # Accepted at run time, but it leaves the board without a cache: legality queries raise TypeError.
        "game.board._occupied_cache = None\n"
    )
    out, err, status = api.run([*config, str(probe)])
    assert status == 1
    assert re.search(r'Revealed type is "numpy\.ndarray\[.*bool', out)
    assert re.search(r'Revealed type is "(builtins\.)?int"', out)
    assert 'Argument 1 to "play_move" of "CornexGame" has incompatible type "str"' in out
    assert re.search(r'Incompatible types in assignment \(expression has type "None", variable has type "dict\[', out), out
