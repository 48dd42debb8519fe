"""The module namespace, its import rules, and the pySimplify class itself."""
import ast
import builtins
import copy
import gc
import importlib
import pathlib
import pickle
import subprocess
import sys
import textwrap
import time
import traceback
import weakref

import numpy
import pytest
import trimesh

import decimora
from mesh_probe import assert_store_is, mesh, triangle


def run_python(code):
    """Runs `code` in a fresh interpreter; returns its stdout."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


# ---------------------------------------------------------------------------
# Namespace and import


def test_namespace_binds_the_run_time_names():
    assert decimora.np is numpy
    assert decimora.tr is trimesh
    assert decimora.time is time.time
    for name in ("int32", "float64", "signedinteger", "unsignedinteger"):
        assert getattr(decimora, name) is getattr(numpy, name)
    assert decimora.__builtins__ is builtins
    assert decimora.__test__ == {} and type(decimora.__test__) is dict
    assert decimora.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_row_copy_routines_are_not_reachable():
    assert not hasattr(decimora, "setFacesNogil")
    assert not hasattr(decimora, "setVerticesNogil")
    public = {name for name in vars(decimora) if not name.startswith("__")}
    assert public == {"pySimplify", "np", "int32", "float64", "signedinteger", "unsignedinteger", "time", "tr"}


def test_import_after_removal_returns_the_same_module():
    saved = sys.modules.pop("decimora")
    try:
        again = importlib.import_module("decimora")
        assert again is saved
        assert again.pySimplify is saved.pySimplify
    finally:
        sys.modules["decimora"] = saved


def test_reload_keeps_rebound_names(monkeypatch):
    stand_in = object()
    monkeypatch.setattr(decimora, "np", stand_in)
    assert importlib.reload(decimora) is decimora
    assert decimora.np is stand_in


def test_failed_import_names_init_and_a_later_import_succeeds():
    out = run_python(
        """
        import sys, traceback
        sys.modules["trimesh"] = None
        try:
            import decimora
        except ImportError as e:
            entry = traceback.extract_tb(e.__traceback__)[-1]
            print(type(e).__name__, entry.filename, entry.name, entry.lineno > 0)
            print("decimora" in sys.modules)
        del sys.modules["trimesh"]
        import decimora, trimesh
        print(decimora.tr is trimesh, sys.modules["decimora"] is decimora)
        s = decimora.pySimplify()
        s.setMesh(trimesh.creation.box())
        print(len(s.getMesh().faces))
        """
    )
    assert out.splitlines() == ["ModuleNotFoundError decimora init decimora True", "False", "True True", "12"]


@pytest.mark.parametrize(
    "break_it, repair, message",
    [
        ("import builtins; saved = builtins.round; del builtins.round",
         "builtins.round = saved", "NameError: name 'round' is not defined"),
        ("import numpy; saved = numpy.unsignedinteger; del numpy.unsignedinteger",
         "numpy.unsignedinteger = saved", "ImportError: cannot import name unsignedinteger"),
        ("import time; saved = time.time; del time.time",
         "time.time = saved", "ImportError: cannot import name time"),
    ],
    ids=["built-in missing", "numpy name missing", "time.time missing"],
)
def test_init_failures_are_raised_and_a_repaired_import_succeeds(break_it, repair, message):
    out = run_python(
        f"""
        import sys, traceback
        {break_it}
        try:
            import decimora
        except Exception as e:
            print(f"{{type(e).__name__}}: {{e}}")
            print(traceback.extract_tb(e.__traceback__)[-1].name)
        {repair}
        import decimora
        print(sorted(decimora.__test__), callable(decimora.time))
        """
    )
    assert out.splitlines() == [message, "init decimora", "[] True"]


def test_second_interpreter_is_refused():
    out = run_python(
        """
        import os
        import decimora
        try:
            import _testcapi
            run = _testcapi.run_in_subinterp
        except (ImportError, AttributeError):
            print("unavailable")
            raise SystemExit
        read_end, write_end = os.pipe()
        run(f'''
        import os
        try:
            import decimora
            os.write({write_end}, b"imported")
        except ImportError as e:
            os.write({write_end}, str(e).encode())
        ''')
        os.close(write_end)
        print(os.read(read_end, 1000).decode())
        """
    )
    if out.strip() == "unavailable":
        pytest.skip("this interpreter offers no sub-interpreter entry point")
    assert out.strip() == (
        "Interpreter change detected - this module can only be loaded into one interpreter per process."
    )


def test_prints_through_the_print_captured_at_import(monkeypatch, capsys):
    def broken_print(*args, **kwargs):
        raise AssertionError("the rebound print was used")

    monkeypatch.setattr(builtins, "print", broken_print)
    with pytest.raises(TypeError):
        decimora.pySimplify().setMesh(42)
    monkeypatch.undo()
    assert capsys.readouterr().out.splitlines()[1] == "not int"


# ---------------------------------------------------------------------------
# The class


def test_class_identity_and_construction():
    cls = decimora.pySimplify
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("decimora", "pySimplify", "pySimplify")
    assert cls.__doc__ is None
    assert cls.__bases__ == (object,)
    assert repr(cls(1, "text", a=None)).startswith("<decimora.pySimplify object at ")
    assert not gc.is_tracked(cls())


def test_method_table_order_and_docs():
    own = [name for name in vars(decimora.pySimplify) if not name.startswith("__") or name in ("__reduce__", "__setstate__")]
    assert own == ["getMesh", "setMesh", "simplify_mesh", "__reduce__", "__setstate__"]
    for name in ("getMesh", "setMesh", "__reduce__", "__setstate__"):
        assert getattr(decimora.pySimplify, name).__doc__ is None


def test_installed_type_stub_matches_the_class():
    site = pathlib.Path(decimora.__file__).parent
    text = (site / "decimora.pyi").read_text()
    assert (site / "decimora-stubs" / "__init__.pyi").read_text() == text
    stub = next(n for n in ast.parse(text).body if isinstance(n, ast.ClassDef) and n.name == "pySimplify")
    methods = {n.name: n.args for n in stub.body if isinstance(n, ast.FunctionDef)}
    assert set(methods) == {"__init__", "getMesh", "setMesh", "simplify_mesh"}
    params = methods["simplify_mesh"]
    declared = dict(zip([a.arg for a in params.args[1:]], map(ast.literal_eval, params.defaults)))
    assert declared == {"target_count": 100, "update_rate": 5, "aggressiveness": 7.0, "max_iterations": 100,
                        "verbose": True, "lossless": False, "threshold_lossless": 0.001, "alpha": 1e-9, "K": 3,
                        "preserve_border": True}
    # Each name sits where the binding binds it: positionals up to it clash with it.
    s = decimora.pySimplify()
    for position, name in enumerate(declared):
        with pytest.raises(TypeError, match=f"multiple values for keyword argument '{name}'"):
            s.simplify_mesh(*list(declared.values())[: position + 1], **{name: declared[name]})


def test_instances_take_no_attributes_but_subclass_instances_do():
    with pytest.raises(AttributeError):
        decimora.pySimplify().anything = 1
    with pytest.raises(TypeError):
        weakref.ref(decimora.pySimplify())

    class Sub(decimora.pySimplify):
        def __init__(self, name):
            self.name = name

    sub = Sub("mine")
    assert sub.name == "mine"
    sub.setMesh(triangle(7.0))
    assert_store_is([[0, 1, 2]], [[7, 0, 0], [8, 0, 0], [7, 1, 0]])


def test_subclass_finalizer_runs_once_and_fields_are_released():
    deaths = []

    class Mortal(decimora.pySimplify):
        __slots__ = ()

        def __del__(self):
            deaths.append(1)

    m = Mortal()
    m.setMesh(triangle(3.0))
    del m
    gc.collect()
    assert deaths == [1]
    # The store keeps the mesh of a destroyed object.
    assert_store_is([[0, 1, 2]], [[3, 0, 0], [4, 0, 0], [3, 1, 0]])


SIMPLIFY_MESH_DOC = (
    "Simplify mesh\n"
    "\n"
    "            Parameters\n"
    "            ----------\n"
    "            target_count : int\n"
    "                Target number of triangles, not used if lossless is True\n"
    "            update_rate : int\n"
    "                Number of iterations between each update. \n"
    "                If lossless flag is set to True, rate is 1\n"
    "            aggressiveness : float\n"
    "                Parameter controlling the growth rate of the threshold at each \n"
    "                iteration when lossless is False. \n"
    "            max_iterations : int\n"
    "                Maximal number of iterations \n"
    "            verbose : bool\n"
    "                control verbosity\n"
    "            lossless : bool\n"
    "                Use the lossless simplification method \n"
    "            threshold_lossless : float\n"
    "                Maximal error after which a vertex is not deleted, only for \n"
    "                lossless method. \n"
    "            alpha : float \n"
    "                Parameter for controlling the threshold growth\n"
    "            K : int \n"
    "                Parameter for controlling the thresold growth\n"
    "            preserve_border : Bool\n"
    "                Flag for preserving vertices on open border\n"
    "\n"
    "            Note\n"
    "            ----\n"
    "            threshold = alpha*pow( iteration + K, agressiveness)\n"
    "        "
)


def test_simplify_mesh_doc_string_is_exact():
    assert decimora.pySimplify.simplify_mesh.__doc__ == SIMPLIFY_MESH_DOC
    assert decimora.pySimplify().simplify_mesh.__doc__ == SIMPLIFY_MESH_DOC


REFUSAL = "no default __reduce__ due to non-trivial __cinit__"


@pytest.mark.parametrize(
    "action",
    [lambda o, p=p: pickle.dumps(o, protocol=p) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    + [copy.copy, copy.deepcopy, lambda o: o.__reduce__(), lambda o: o.__setstate__({})],
    ids=[f"pickle-{p}" for p in range(pickle.HIGHEST_PROTOCOL + 1)] + ["copy", "deepcopy", "reduce", "setstate"],
)
def test_pickling_and_copying_are_refused(action):
    with pytest.raises(TypeError, match="^" + REFUSAL + "$"):
        action(decimora.pySimplify())


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.getMesh(None),
        lambda s: s.setMesh(),
        lambda s: s.setMesh(triangle(), triangle()),
        lambda s: s.setMesh(mesh=triangle()),
        lambda s: s.__setstate__(),
        lambda s: s.__reduce__(1),
    ],
)
def test_argument_counts_are_checked_by_the_interpreter(call):
    s = decimora.pySimplify()
    s.setMesh(triangle(9.0))
    with pytest.raises(TypeError):
        call(s)
    assert_store_is([[0, 1, 2]], [[9, 0, 0], [10, 0, 0], [9, 1, 0]])


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda s: s.setMesh(mesh([0, 1, 2], [[0, 0, 0]])), "decimora.pySimplify.setMesh"),
        (lambda s: s.simplify_mesh(update_rate="x"), "decimora.pySimplify.simplify_mesh"),
        (lambda s: s.getMesh(), "decimora.pySimplify.getMesh"),
    ],
)
def test_raised_errors_carry_an_entry_naming_the_operation(call, name, monkeypatch):
    monkeypatch.setattr(decimora, "tr", None)  # makes getMesh fail at tr.Trimesh
    with pytest.raises(Exception) as caught:
        call(decimora.pySimplify())
    entry = traceback.extract_tb(caught.value.__traceback__)[-1]
    assert (entry.filename, entry.name) == ("decimora", name)
    assert entry.lineno > 0
