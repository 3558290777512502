"""The module frame: namespace, initialisation guards, the common class
properties, attribute kinds, argument binding, result checks, annotations and
docstrings."""

import ctypes
import gc
import importlib
import importlib.util
import os
import re
import subprocess
import sys
import types
import weakref

import numpy as np
import pytest

import cornex_gym.core.cornex_engine as engine
from cornex_gym.core.cornex_engine import (
    Board, CornexGame, Move, Piece, PieceOrientation, PieceSet, PlayerState,
)

MODULE = "cornex_gym.core.cornex_engine"
CLASS_NAMES = ["Board", "Move", "PieceOrientation", "Piece", "PieceSet", "PlayerState", "CornexGame"]
RECONSTRUCTORS = [f"__unpickle_{name}" for name in CLASS_NAMES]
STANDARD_MODULE_ATTRS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
                         "__builtins__", "__path__"}

# One constructed instance per class; games are built on demand (they are the costly one).
FACTORIES = {
    "Board": lambda: Board(3),
    "Move": lambda: Move(1, 2, 3, 4),
    "PieceOrientation": lambda: PieceOrientation(0, 1, [(0, 0)], [(1, 1)]),
    "Piece": lambda: Piece("I2", [(0, 0), (1, 0)]),
    "PieceSet": lambda: PieceSet([Piece("I2", [(0, 0), (1, 0)])]),
    "PlayerState": lambda: PlayerState(),
    "CornexGame": lambda: CornexGame(board_size=5, num_players=2),
}
CLASSES = {name: getattr(engine, name) for name in CLASS_NAMES}


def exact(message):
    return "^" + re.escape(message) + "$"


def case_id(value):
    module = type(value).__module__
    return repr(value) if module in ("builtins", "numpy") else type(value).__name__


# ------------------------------------------------------------- namespace


def test_namespace_holds_the_engine_names_in_registration_order():
    names = [n for n in vars(engine) if n not in STANDARD_MODULE_ATTRS]
    assert names == CLASS_NAMES + ["np"] + RECONSTRUCTORS + ["__test__"]


def test_standard_module_attributes():
    spec = importlib.util.find_spec(MODULE)
    assert engine.__name__ == MODULE
    assert engine.__doc__ is None
    assert engine.__file__ == spec.origin
    assert engine.__package__ == "cornex_gym.core"
    assert not hasattr(engine, "__path__")
    assert isinstance(engine.__loader__, type(spec.loader))
    assert "__builtins__" in vars(engine)


def test_np_is_numpy_and_test_is_an_empty_dict():
    assert engine.np is np
    assert type(engine.__test__) is dict and engine.__test__ == {}


def test_the_only_functions_are_the_reconstruction_functions():
    functions = [n for n, v in vars(engine).items() if callable(v) and not isinstance(v, type)]
    assert functions == RECONSTRUCTORS
    for name in RECONSTRUCTORS:
        fn = getattr(engine, name)
        assert fn.__name__ == name and fn.__module__ == MODULE


@pytest.mark.parametrize("name", ["STANDARD_PIECES", "_I1", "_P5", "_L4", "_I1_squares", "_P5_squares"])
def test_catalogue_values_are_not_module_attributes(name):
    with pytest.raises(AttributeError):
        getattr(engine, name)
    assert name not in vars(engine)


def test_reimport_and_reload_return_the_same_module():
    saved = sys.modules.pop(MODULE)
    try:
        assert importlib.import_module(MODULE) is saved
    finally:
        sys.modules[MODULE] = saved
    before = dict(vars(engine))
    assert importlib.reload(engine) is engine
    assert engine.Board is before["Board"] and engine.__test__ is before["__test__"]


class ModuleDef(ctypes.Structure):
    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p), ("m_init", ctypes.c_void_p),
                ("m_index", ctypes.c_ssize_t), ("m_copy", ctypes.c_void_p), ("m_name", ctypes.c_char_p),
                ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t), ("m_methods", ctypes.c_void_p),
                ("m_slots", ctypes.c_void_p)]


def test_module_definition_is_multi_phase_without_methods_or_state():
    library = ctypes.CDLL(engine.__file__)
    assert library.PyInit_cornex_engine
    ctypes.pythonapi.PyModule_GetDef.restype = ctypes.POINTER(ModuleDef)
    ctypes.pythonapi.PyModule_GetDef.argtypes = [ctypes.py_object]
    definition = ctypes.pythonapi.PyModule_GetDef(engine).contents
    assert definition.m_name == b"cornex_engine" and definition.m_doc is None
    assert definition.m_size == 0 and not definition.m_methods and definition.m_slots


def test_module_object_reports_the_values_it_keeps():
    """The module's values live in process-wide storage that the module object
    owns: its traverse reports NumPy and its zeros, the engine's methods that
    lookups are compared with, the catalogue's pieces and interned names."""
    held = {id(o) for o in gc.get_referents(engine)}
    assert {id(np), id(np.zeros), id(vars(CornexGame)["valid_move"]), id(vars(CornexGame)["apply_move"])} <= held
    assert all(id(piece) in held and id(piece.squares) in held for piece in CornexGame().piece_set.pieces)
    assert id(sys.intern("valid_move")) in held


def test_initialising_a_second_module_object_is_refused():
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = api.PyModule_GetDef(engine)
    message = "Module 'cornex_engine' has already been imported. Re-initialisation is not supported."
    with pytest.raises(RuntimeError, match=exact(message)):
        api.PyModule_ExecDef(types.ModuleType("other"), definition)
    assert api.PyModule_ExecDef(engine, definition) == 0   # the same module: nothing to do


def test_loading_into_a_second_interpreter_is_refused():
    testcapi = pytest.importorskip("_testcapi")
    read_end, write_end = os.pipe()
    code = (
        "import importlib.util, os\n"
        f"spec = importlib.util.spec_from_file_location({MODULE!r}, {engine.__file__!r})\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "    outcome = 'imported'\n"
        "except BaseException as e:\n"
        "    outcome = type(e).__name__ + ': ' + str(e)\n"
        f"os.write({write_end}, outcome.encode())\n"
    )
    try:
        assert testcapi.run_in_subinterp(code) == 0
        os.close(write_end)
        outcome = os.read(read_end, 1000).decode()
    finally:
        os.close(read_end)
    assert outcome == ("ImportError: Interpreter change detected - this module can only be loaded "
                       "into one interpreter per process.")


def test_native_module_is_refused_by_a_second_interpreter():
    """The many-games module shares the engine's classes and keeps its own
    types once per process: a second interpreter that loads and runs it gets
    an ImportError (from the module itself, or from the engine it needs)."""
    testcapi = pytest.importorskip("_testcapi")
    native = importlib.import_module("cornex_gym.core.cornex_native")
    read_end, write_end = os.pipe()
    code = (
        "import importlib.util, os\n"
        f"spec = importlib.util.spec_from_file_location('cornex_gym.core.cornex_native', {native.__file__!r})\n"
        "try:\n"
        "    module = importlib.util.module_from_spec(spec)\n"
        "    spec.loader.exec_module(module)\n"
        "    outcome = 'imported'\n"
        "except BaseException as e:\n"
        "    outcome = type(e).__name__ + ': ' + str(e)\n"
        f"os.write({write_end}, outcome.encode())\n"
    )
    try:
        assert testcapi.run_in_subinterp(code) == 0
        os.close(write_end)
        outcome = os.read(read_end, 1000).decode()
    finally:
        os.close(read_end)
    assert outcome in (
        "ImportError: module cornex_native does not support loading in subinterpreters",
        "ImportError: Interpreter change detected - this module can only be loaded into one interpreter per process.",
    )
    assert native.seed_state(0, 0).shape == (4,)  # this interpreter's module still works


API_MODULE = "cornex_gym.core._engine_api"
API_NAME = API_MODULE + "._C_API"
# Replaces the engine's table of functions (or its capsule) before the
# many-games module is imported for the first time, then imports it and plays.
API_SWAP = f"""
import ctypes, sys
import cornex_gym.core.cornex_engine
api = sys.modules[{API_MODULE!r}]
NAME = {API_NAME!r}.encode()
get = ctypes.pythonapi.PyCapsule_GetPointer
get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
new = ctypes.pythonapi.PyCapsule_New
new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
real = get(api._C_API, NAME)
version, size = (ctypes.c_uint32 * 2).from_address(real)
real_size = size

def table(version, size, name=NAME):
    global copy  # the capsule does not own its memory
    copy = ctypes.create_string_buffer(max(size, real_size))
    ctypes.memmove(copy, real, real_size)
    (ctypes.c_uint32 * 2).from_buffer(copy)[:] = [version, size]
    return new(ctypes.addressof(copy), name, None)

case = sys.argv[1]
if case == "missing":
    del api._C_API
elif case == "not a capsule":
    api._C_API = 7
elif case == "another capsule":
    api._C_API = table(version, size, b"another._C_API")
elif case == "newer version":
    api._C_API = table(version + 1, size)
elif case == "smaller":
    api._C_API = table(version, size - 8)
elif case == "larger":
    api._C_API = table(version, size + 8)
try:
    from cornex_gym.core.cornex_native import VectorGame
except ImportError as e:
    print(f"ImportError: {{e}} | {{version}} {{size}}")
else:
    print("played", VectorGame(2, board_size=5, num_players=2, seed=0).to_game(1).board_size)
"""


@pytest.mark.parametrize("case, expected", [
    ("as built", "played 5"),
    ("larger", "played 5"),   # a table that grew keeps the functions it had
    ("missing", f"the engine module exports no C API ({API_NAME}); rebuild both modules together"),
    ("not a capsule", f"{API_NAME} is not the engine's C API: a int, not a capsule of that name"),
    ("another capsule", f"{API_NAME} is not the engine's C API: a PyCapsule, not a capsule of that name"),
    ("newer version", "the engine's C API is version {v1} of {size} bytes; this module needs version {v} of at "
                      "least {size} bytes (rebuild both modules together)"),
    ("smaller", "the engine's C API is version {v} of {small} bytes; this module needs version {v} of at "
                "least {size} bytes (rebuild both modules together)"),
])
def test_native_module_takes_the_engines_c_api_only_as_built(case, expected):
    """The many-games module reaches CornexGame through the engine's table
    of functions, checked once at import by name, version and size."""
    result = subprocess.run([sys.executable, "-c", API_SWAP, case], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    outcome, _, header = result.stdout.strip().partition(" | ")
    if header:
        version, size = map(int, header.split())
        expected = "ImportError: " + expected.format(v=version, v1=version + 1, size=size, small=size - 8)
    assert outcome == expected


def test_import_on_the_compiled_python_version_is_silent():
    result = subprocess.run([sys.executable, "-W", "error", "-c", f"import {MODULE}"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and result.stderr == ""


# ------------------------------------------------------------- common class properties


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_type_names(name):
    cls = CLASSES[name]
    assert cls.__name__ == name and cls.__qualname__ == name and cls.__module__ == MODULE
    assert repr(cls) == f"<class '{MODULE}.{name}'>"


@pytest.mark.parametrize("name", [n for n in CLASS_NAMES if n != "Move"])
def test_default_repr_names_the_full_type(name):
    instance = CLASSES[name].__new__(CLASSES[name])
    assert re.fullmatch(rf"<{re.escape(MODULE)}\.{name} object at 0x[0-9a-f]+>", repr(instance))


@pytest.mark.parametrize("name, doc", [
    ("Piece", "A polyomino piece defined by a set of (x, y) coordinates."),
    ("PieceOrientation", "A piece in a specific orientation (before placement on board)."),
    ("PieceSet", "A collection of pieces with pre-computed orientations."),
    ("Move", "A move in the game (piece, orientation, position)."),
    ("PlayerState", "State for a single player."),
    ("Board", None),
    ("CornexGame", None),
])
def test_class_docstrings(name, doc):
    actual = CLASSES[name].__doc__
    if doc is None:
        assert isinstance(actual, str) and actual.strip()
    else:
        assert actual == doc


CONSTRUCTION = {
    "Board": ((3,), "size", 3),
    "Move": ((1, 2, 3, 4), "y", 4),
    "PieceOrientation": ((0, 1, [(0, 0)], [(1, 1)]), "orientation_id", 1),
    "Piece": (("I2", [(0, 0), (1, 0)]), "size", 2),
    "PieceSet": (([Piece("I2", [(0, 0), (1, 0)])],), "num_pieces", 1),
    "PlayerState": ((), "idx", -1),
    "CornexGame": ((5, None, 2), "num_players", 2),
}


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_subclasses_keep_the_engine_behaviour(name):
    cls = CLASSES[name]
    args, field, value = CONSTRUCTION[name]
    sub = type("Sub" + name, (cls,), {"extra": lambda self: name})
    instance = sub(*args)
    assert isinstance(instance, cls) and instance.extra() == name
    assert getattr(instance, field) == value
    instance.tag = 1            # Python subclasses get an instance dict of their own
    assert instance.__dict__ == {"tag": 1}


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_instances_have_no_dict_and_no_weak_references(name):
    instance = CLASSES[name].__new__(CLASSES[name])
    with pytest.raises(AttributeError):
        instance.undeclared = 1
    assert not hasattr(instance, "__dict__")
    with pytest.raises(TypeError, match="cannot create weak reference"):
        weakref.ref(instance)


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_equality_and_hash_are_identity(name):
    a, b = FACTORIES[name](), FACTORIES[name]()
    assert a == a and a != b and not (a == b)
    assert hash(a) == object.__hash__(a)
    assert len({a, b}) == 2
    with pytest.raises(TypeError):
        a < b


def test_equal_moves_are_distinct():
    assert Move(0, 0, 0, 0) != Move(0, 0, 0, 0)


class Sentinel:
    pass


# (factory, object fields the collector sees, how to close a cycle through the object)
GC_CASES = {
    "Board": (lambda: Board(2), lambda o: [o._occupied_cache],
              lambda o, s: setattr(o, "_occupied_cache", {1: o, 2: s})),
    "PlayerState": (PlayerState, lambda o: [o.available_pieces, o.corners],
                    lambda o, s: setattr(o, "corners", {o, s})),
    "Piece": (lambda: Piece("I1", [(0, 0)]), lambda o: [o.squares],
              lambda o, s: setattr(o, "squares", [o, s])),
    "PieceOrientation": (lambda: PieceOrientation(0, 0, [(0, 0)], [(1, 1)]), lambda o: [o.squares, o.corners],
                         lambda o, s: setattr(o, "squares", [o, s])),
    "PieceSet": (FACTORIES["PieceSet"],
                 lambda o: [o.pieces, o.piece_names, o.piece_id_map, o.orientations],
                 lambda o, s: setattr(o, "pieces", [o, s])),
}


@pytest.mark.parametrize("name", list(GC_CASES))
def test_collector_sees_the_object_fields(name):
    make, fields, _ = GC_CASES[name]
    instance = make()
    assert gc.is_tracked(instance)
    referents = gc.get_referents(instance)
    assert sorted(map(id, referents)) == sorted(map(id, fields(instance)))


@pytest.mark.parametrize("name", GC_CASES)
def test_reference_cycles_are_collected(name):
    make, _, close_cycle = GC_CASES[name]
    instance, sentinel = make(), Sentinel()
    close_cycle(instance, sentinel)
    alive = weakref.ref(sentinel)
    del instance, sentinel
    gc.collect()
    assert alive() is None


def test_move_takes_no_part_in_garbage_collection():
    assert not gc.is_tracked(Move(1, 2, 3, 4))
    assert not Move.__flags__ & (1 << 14)   # no GC support in the type at all


# ------------------------------------------------------------- attribute kinds

INT_FIELDS = [("Board", "size"), ("Move", "piece_id"), ("Move", "orientation_id"), ("Move", "x"), ("Move", "y"),
              ("PlayerState", "idx"), ("PlayerState", "score"), ("PieceOrientation", "piece_id"),
              ("PieceOrientation", "orientation_id"), ("PieceSet", "num_orientations")]


class WithInt:
    def __int__(self):
        return 5


class IndexOnly:
    def __index__(self):
        return 5


class IntWithOwnConversion(int):
    def __int__(self):
        return 99


class FloatFromInt:
    def __int__(self):
        return 1.5


INT_CASES = [
    (2**31 - 1, 2**31 - 1), (-2**31, -2**31), (True, 1), (False, 0), (2.9, 2), (-3.9, -3),
    (np.int64(7), 7), (np.float32(7.5), 7), (WithInt(), 5), (IntWithOwnConversion(6), 6),
    (2**31, (OverflowError, "value too large to convert to int")),
    (-2**31 - 1, (OverflowError, "value too large to convert to int")),
    (1e10, (OverflowError, "value too large to convert to int")),
    ("3", (TypeError, "an integer is required")),
    (None, (TypeError, "an integer is required")),
    ([1], (TypeError, "an integer is required")),
    (IndexOnly(), (TypeError, "an integer is required")),
    (FloatFromInt(), (TypeError, "__int__ returned non-int (type float)")),
]


def allocated(name):
    cls = CLASSES[name]
    return cls.__new__(cls)


@pytest.mark.parametrize("name, field", INT_FIELDS)
@pytest.mark.parametrize("value, expected", INT_CASES, ids=lambda v: case_id(v))
def test_integer_field(name, field, value, expected):
    instance = allocated(name)
    setattr(instance, field, 11)
    if isinstance(expected, tuple):
        error, message = expected
        with pytest.raises(error, match=exact(message)):
            setattr(instance, field, value)
        assert getattr(instance, field) == 11
    else:
        setattr(instance, field, value)
        assert getattr(instance, field) == expected and type(getattr(instance, field)) is int


class RaisingTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


BOOL_FIELDS = [("PlayerState", "has_started"), ("PlayerState", "can_move")]
BOOL_CASES = [(True, True), (False, False), (None, False), ("x", True), ("", False), (0, False), (2, True),
              ([0], True), ([], False), (np.bool_(True), True)]


@pytest.mark.parametrize("name, field", BOOL_FIELDS)
@pytest.mark.parametrize("value, expected", BOOL_CASES, ids=lambda v: case_id(v))
def test_boolean_field(name, field, value, expected):
    instance = allocated(name)
    setattr(instance, field, not expected)
    setattr(instance, field, value)
    assert getattr(instance, field) is expected


@pytest.mark.parametrize("name, field", BOOL_FIELDS)
def test_boolean_field_truth_test_error_keeps_the_old_value(name, field):
    instance = allocated(name)
    setattr(instance, field, True)
    with pytest.raises(ZeroDivisionError, match="no truth"):
        setattr(instance, field, RaisingTruth())
    assert getattr(instance, field) is True


@pytest.mark.parametrize("name, field", INT_FIELDS + BOOL_FIELDS)
def test_integer_and_boolean_fields_cannot_be_deleted(name, field):
    instance = allocated(name)
    with pytest.raises(NotImplementedError, match=exact("__del__")):
        delattr(instance, field)


CONTAINER_FIELDS = [
    ("Board", "_occupied_cache", dict), ("PlayerState", "available_pieces", set), ("PlayerState", "corners", set),
    ("PieceOrientation", "squares", list), ("PieceOrientation", "corners", list), ("Piece", "name", str),
    ("PieceSet", "pieces", list), ("PieceSet", "piece_id_map", dict),
]
WRONG_CONTAINERS = {list: [(), set()], set: [frozenset(), []], dict: [[], frozenset()], str: [b"x", 5]}


@pytest.mark.parametrize("name, field, kind", CONTAINER_FIELDS)
def test_container_field_accepts_exactly_its_type_or_none(name, field, kind):
    instance = allocated(name)
    value = kind("ab") if kind is str else kind()
    setattr(instance, field, value)
    assert getattr(instance, field) is value
    subclass = type("Sub" + kind.__name__, (kind,), {})
    for wrong in [subclass()] + WRONG_CONTAINERS[kind]:
        with pytest.raises(TypeError, match=exact(f"Expected {kind.__name__}, got {type(wrong).__name__}")):
            setattr(instance, field, wrong)
        assert getattr(instance, field) is value
    setattr(instance, field, None)
    assert getattr(instance, field) is None
    setattr(instance, field, value)
    delattr(instance, field)
    assert getattr(instance, field) is None


@pytest.mark.parametrize("name, field, kind", [c for c in CONTAINER_FIELDS if c[2] is not str])
def test_container_field_returns_the_stored_object(name, field, kind):
    instance = allocated(name)
    value = kind()
    setattr(instance, field, value)
    container = getattr(instance, field)
    if kind is dict:
        container[1] = 2
    elif kind is set:
        container.add(1)
    else:
        container.append(1)
    assert getattr(instance, field) is value and len(value) == 1


def test_untyped_field_holds_anything():
    name, field = "Piece", "squares"
    instance = allocated(name)
    for value in (frozenset({(0, 0)}), 5, "x", Board(2), instance):
        setattr(instance, field, value)
        assert getattr(instance, field) is value
    delattr(instance, field)
    assert getattr(instance, field) is None
    setattr(instance, field, 1)  # break the self-reference


def test_class_typed_field():
    game = allocated("CornexGame")
    subclass = type("SubSet", (PieceSet,), {})
    for value in (PieceSet.__new__(PieceSet), subclass.__new__(subclass), None):
        game.piece_set = value
        assert game.piece_set is value
    for wrong, type_name in ((5, "int"), ([], "list"), (Board(2), f"{MODULE}.Board")):
        with pytest.raises(TypeError, match=exact(f"Cannot convert {type_name} to {MODULE}.PieceSet")):
            game.piece_set = wrong
    game.piece_set = PieceSet.__new__(PieceSet)
    del game.piece_set
    assert game.piece_set is None


@pytest.mark.parametrize("name, field", [("Piece", "size"), ("PieceSet", "num_pieces"), ("CornexGame", "num_actions")])
def test_computed_attribute_is_read_only(name, field):
    instance = allocated(name)
    message = f"attribute '{field}' of '{MODULE}.{name}' objects is not writable"
    with pytest.raises(AttributeError, match=exact(message)):
        setattr(instance, field, 1)
    with pytest.raises(AttributeError, match=exact(message)):
        delattr(instance, field)


@pytest.mark.parametrize("name, values", [
    ("Board", {"size": 0, "_occupied_cache": None}),
    ("Move", {"piece_id": 0, "orientation_id": 0, "x": 0, "y": 0}),
    ("PlayerState", {"idx": 0, "available_pieces": None, "corners": None, "score": 0,
                     "has_started": False, "can_move": False}),
    ("Piece", {"name": None, "squares": None}),
    ("PieceOrientation", {"piece_id": 0, "orientation_id": 0, "squares": None, "corners": None}),
    ("PieceSet", {"pieces": None, "piece_names": None, "piece_id_map": None, "orientations": None,
                  "num_orientations": 0}),
])
def test_allocated_objects_start_with_zero_false_and_none(name, values):
    instance = allocated(name)
    assert {field: getattr(instance, field) for field in values} == values


# ------------------------------------------------------------- argument binding

board = Board(3)

ARGUMENT_ERRORS = [
    (lambda: Move(1, 2, 3), "__init__() takes exactly 4 positional arguments (3 given)"),
    (lambda: Move(1, 2, 3, 4, 5), "__init__() takes exactly 4 positional arguments (5 given)"),
    (lambda: Move(1, 2, x=3), "__init__() takes exactly 4 positional arguments (3 given)"),
    (lambda: Move(1, 2, 3, 4, z=1), "__init__() got an unexpected keyword argument 'z'"),
    (lambda: Move(1, 2, 3, 4, x=1), "__init__() got multiple values for keyword argument 'x'"),
    (lambda: Move(1, 2, 3, 4, **{1: 2}), "__init__() keywords must be strings"),
    (lambda: PlayerState(1), "__init__() takes exactly 0 positional arguments (1 given)"),
    (lambda: PlayerState(idx=1), "__init__() got an unexpected keyword argument 'idx'"),
    (lambda: Board(), "__init__() takes exactly 1 positional argument (0 given)"),
    (lambda: Board(1, 2), "__init__() takes exactly 1 positional argument (2 given)"),
    (lambda: Piece("I1"), "__init__() takes exactly 2 positional arguments (1 given)"),
    (lambda: PieceSet(), "__init__() takes exactly 1 positional argument (0 given)"),
    (lambda: CornexGame(1, None, 2, True, 5), "__init__() takes at most 4 positional arguments (5 given)"),
    (lambda: CornexGame(size=3), "__init__() got an unexpected keyword argument 'size'"),
    (lambda: board.get_cell(1), "get_cell() takes exactly 2 positional arguments (1 given)"),
    (lambda: board.get_cell(1, 2, 3), "get_cell() takes exactly 2 positional arguments (3 given)"),
    (lambda: board.get_cell(1, z=2), "get_cell() takes exactly 2 positional arguments (1 given)"),
    (lambda: board.get_cell(1, 2, z=2), "get_cell() got an unexpected keyword argument 'z'"),
    (lambda: board.place(1, [], player_idx=1), "place() got multiple values for keyword argument 'player_idx'"),
    (lambda: board.get_occupied(1), "get_occupied() takes exactly 0 positional arguments (1 given)"),
    (lambda: board.clear(x=1), "clear() got an unexpected keyword argument 'x'"),
    (lambda: Board.get_player_squares(board), "get_player_squares() takes exactly 1 positional argument (0 given)"),
    (lambda: Move(1, 2, 3, 4).__reduce__(1), "__reduce__() takes exactly 0 positional arguments (1 given)"),
    (lambda: Move(1, 2, 3, 4).__setstate__(), "__setstate__() takes exactly 1 positional argument (0 given)"),
    (lambda: engine.__unpickle_Move(Move), "__unpickle_Move() takes exactly 3 positional arguments (1 given)"),
    (lambda: engine.__unpickle_Board(Board, 0, None, 1),
     "__unpickle_Board() takes exactly 3 positional arguments (4 given)"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS, ids=[m for _, m in ARGUMENT_ERRORS])
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=exact(message)):
        call()


def test_every_parameter_may_be_given_by_keyword():
    move = Move(y=4, x=3, orientation_id=2, piece_id=1)
    assert (move.piece_id, move.orientation_id, move.x, move.y) == (1, 2, 3, 4)
    assert Board(size=4).size == 4
    b = Board(4)
    b.place(squares=[(1, 1)], player_idx=2)
    assert b.get_cell(y=1, x=1) == 2 and b.in_bounds(3, y=3) is True
    assert Piece(squares=[], name="X").name == "X"
    orientation = PieceOrientation(corners=[], squares=[], orientation_id=1, piece_id=2)
    assert (orientation.piece_id, orientation.orientation_id) == (2, 1)
    restored = Move.__new__(Move)
    restored.__setstate__(__state=(2, 1, 3, 4))
    assert restored.piece_id == 1
    assert engine.__unpickle_Move(__state=None, __checksum=0x4546268, __type=Move).x == 0


PARAMETER_TYPE_ERRORS = [
    (lambda: Piece(5, []), "Argument 'name' has incorrect type (expected str, got int)"),
    (lambda: PieceOrientation(0, 0, ((0, 0),), []), "Argument 'squares' has incorrect type (expected list, got tuple)"),
    (lambda: PieceOrientation(0, 0, [], ()), "Argument 'corners' has incorrect type (expected list, got tuple)"),
    (lambda: PieceSet(()), "Argument 'pieces_list' has incorrect type (expected list, got tuple)"),
    (lambda: board.has_overlap(type("L", (list,), {})()), "Argument 'squares' has incorrect type (expected list, got L)"),
    (lambda: engine.__unpickle_Move(Move, 0x4546268, [1]),
     "Argument '__state' has incorrect type (expected tuple, got list)"),
    (lambda: CornexGame(pieces=[]), f"Argument 'pieces' has incorrect type (expected {MODULE}.PieceSet, got list)"),
]


@pytest.mark.parametrize("call, message", PARAMETER_TYPE_ERRORS, ids=[m for _, m in PARAMETER_TYPE_ERRORS])
def test_parameter_type_errors(call, message):
    with pytest.raises(TypeError, match=exact(message)):
        call()


def test_constructor_conversion_failure_leaves_the_instance_unchanged():
    orientation = PieceOrientation(1, 2, [], [])
    squares = orientation.squares
    with pytest.raises(TypeError):
        orientation.__init__(5, 6, [], ())
    assert (orientation.piece_id, orientation.orientation_id) == (1, 2) and orientation.squares is squares


# ------------------------------------------------------------- declared results


def piece_set_with(**fields):
    pieces = PieceSet.__new__(PieceSet)
    for name, value in fields.items():
        setattr(pieces, name, value)
    return pieces


@pytest.mark.parametrize("stored, result", [
    (3, 3), (True, True), (None, None), (3.7, 3), (np.int64(4), 4), (np.float64(2.5), 2),
    ("x", (TypeError, "Expected int, got str")), ([1], (TypeError, "Expected int, got list")),
])
def test_integer_result_check(stored, result):
    pieces = piece_set_with(piece_id_map={"A": stored})
    if isinstance(result, tuple):
        with pytest.raises(result[0], match=exact(result[1])):
            pieces.get_piece_id("A")
    else:
        value = pieces.get_piece_id("A")
        assert value == result and type(value) is type(result)


@pytest.mark.parametrize("call, stored, message", [
    ("get_orientations", ("a",), "Expected list, got tuple"),
    ("get_orientations", type("L", (list,), {})(), "Expected list, got L"),
    ("get_piece", 5, f"Cannot convert int to {MODULE}.Piece"),
    ("get_piece", PieceOrientation(0, 0, [], []), f"Cannot convert {MODULE}.PieceOrientation to {MODULE}.Piece"),
])
def test_container_and_class_result_checks(call, stored, message):
    field = "orientations" if call == "get_orientations" else "pieces"
    pieces = piece_set_with(**{field: [stored]})
    with pytest.raises(TypeError, match=exact(message)):
        getattr(pieces, call)(0)


def test_none_and_subclass_results_pass_the_checks():
    sub = type("SubPiece", (Piece,), {})("S", [])
    pieces = piece_set_with(orientations=[None], pieces=[None, sub])
    assert pieces.get_orientations(0) is None and pieces.get_piece(0) is None and pieces.get_piece(1) is sub


# ------------------------------------------------------------- annotations and docstrings

ANNOTATIONS = [
    ("Board", "clear", "None"), ("CornexGame", "reset", "None"), ("CornexGame", "apply_move", "None"),
    ("CornexGame", "_check_game_over", "None"),
    ("Board", "is_empty", "bool"), ("Board", "in_bounds", "bool"), ("Board", "has_overlap", "bool"),
    ("Board", "is_full", "bool"),
    ("Board", "get_cell", "int"), ("PieceSet", "get_piece_id", "int"), ("CornexGame", "get_action", "int"),
    ("Board", "coverage", "float"),
    ("Board", "get_player_squares", "list"), ("PieceSet", "get_orientations", "list"),
    ("Board", "get_player_occupied", "set"), ("Board", "get_player_corners", "set"), ("Board", "get_occupied", "set"),
    ("CornexGame", "get_state", "dict"), ("PieceSet", "get_piece", "Piece"), ("CornexGame", "get_move", "Move"),
    ("CornexGame", "copy", "CornexGame"),
    ("CornexGame", "play_move", "a boolean type"),
    ("Board", "place", None), ("Board", "copy", None), ("CornexGame", "valid_move", None),
    ("CornexGame", "get_valid_actions", None), ("CornexGame", "has_valid_moves", None),
    ("CornexGame", "next_player", None),
]


@pytest.mark.parametrize("name, method, annotation", ANNOTATIONS)
def test_return_annotations(name, method, annotation):
    annotations = getattr(CLASSES[name], method).__annotations__
    if annotation is None:
        assert annotations == {}
    elif annotation == "a boolean type":
        assert list(annotations) == ["return"] and isinstance(annotations["return"], str) and annotations["return"]
    else:
        assert annotations == {"return": annotation}


@pytest.mark.parametrize("method, doc", [
    ("get_cell", "Get the player index at a cell (0 = empty)."),
    ("get_occupied", "Get all occupied cells."),
    ("is_full", "Check if the board is completely full."),
    ("coverage", "Get the fraction of the board that is occupied."),
    ("clear", "Reset the board to empty."),
    ("place", "Place a player's piece on the board."),
    ("get_player_squares", "Get all squares occupied by a player."),
    ("get_player_occupied", "Get all squares occupied by a player as a set."),
    ("get_player_corners", "Get all corner cells adjacent to a player's pieces."),
    ("is_empty", None), ("in_bounds", None), ("copy", None), ("has_overlap", None),
])
def test_board_method_docstrings(method, doc):
    actual = getattr(Board, method).__doc__
    if doc is None:
        assert isinstance(actual, str) and actual
    else:
        assert actual == doc


def test_methods_bind_like_functions():
    method = Board.get_cell
    assert method.__name__ == "get_cell" and method.__qualname__ == "Board.get_cell"
    bound = board.get_cell
    assert bound.__self__ is board and bound(0, 0) == 0
    assert Board.get_cell(board, 0, 0) == 0
    with pytest.raises(TypeError):
        Board.get_cell(Move(0, 0, 0, 0), 0, 0)


# ------------------------------------------------------------- records


@pytest.mark.parametrize("args, text", [
    ((3, 1, 0, 5), "Move(piece=3, orient=1, pos=(0, 5))"),
    ((-1, 0, -3, 2), "Move(piece=-1, orient=0, pos=(-3, 2))"),
    ((2**31 - 1, -2**31, 0, 0), "Move(piece=2147483647, orient=-2147483648, pos=(0, 0))"),
])
def test_move_repr(args, text):
    move = Move(*args)
    assert repr(move) == text and str(move) == text
    sub = type("SubMove", (Move,), {})(*args)
    assert repr(sub) == text


def test_move_constructor_converts_every_argument():
    move = Move(1.9, True, -2.5, np.int8(4))
    assert (move.piece_id, move.orientation_id, move.x, move.y) == (1, 1, -2, 4)
    with pytest.raises(OverflowError, match=exact("value too large to convert to int")):
        Move(0, 0, 2**31, 0)


def test_player_state_defaults_and_reinitialisation():
    first, second = PlayerState(), PlayerState()
    assert fields_of_player(first) == {"idx": -1, "available_pieces": set(), "corners": set(), "score": 0,
                                       "has_started": False, "can_move": True}
    assert first.available_pieces is not second.available_pieces and first.corners is not first.available_pieces
    first.idx, first.score, first.can_move = 3, 12, False
    first.available_pieces.add("I1")
    first.__init__()
    assert fields_of_player(first) == fields_of_player(second)


def fields_of_player(player):
    return {name: getattr(player, name)
            for name in ("idx", "available_pieces", "corners", "score", "has_started", "can_move")}


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_each_class_has_its_own_two_pickling_methods(name):
    own = vars(CLASSES[name])
    assert "__reduce__" in own and "__setstate__" in own
    assert "__reduce_ex__" not in own and "__getstate__" not in own
