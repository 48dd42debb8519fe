"""Hostile input: whatever a caller hands setMesh, simplify_mesh or getMesh, the
call either works or raises an ordinary Python exception, never crashes, never
swallows an error, and a refused call leaves the loaded mesh exactly as it was.

The properties run a modest number of examples by default; set
DECIMORA_HYPOTHESIS_PROFILE=long for a run of thousands.
"""
import contextlib
import io
import math
import os
import sys
import types
import warnings

import numpy as np
import pytest
import trimesh
from hypothesis import HealthCheck, currently_in_test_context, event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import decimora
from mesh_probe import KeywordsTrimesh
from tool_meshes import grid

settings.register_profile(
    "decimora-quick",
    max_examples=120,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)
settings.register_profile("decimora-long", settings.get_profile("decimora-quick"), max_examples=4000)
PROFILE = settings.get_profile(
    {"long": "decimora-long"}.get(os.environ.get("DECIMORA_HYPOTHESIS_PROFILE", ""), "decimora-quick")
)

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


class Hostile(Exception):
    """Raised by the test's own hostile objects; must reach the caller unchanged."""


# The only exceptions a refused call may raise. SystemError (a C-API slip such
# as returning NULL without an exception) and RuntimeError are deliberately not here.
CLEAR_ERRORS = (TypeError, ValueError, IndexError, OverflowError, MemoryError, AttributeError, KeyError, Hostile)


class Raises:
    """Every attribute fetch, conversion, truth test and iteration raises."""

    def __getattr__(self, name):
        # Underscore names are left to the interpreter's and the test tools'
        # own probing (hypothesis looks up _repr_pretty_ to show a strategy).
        if name.startswith("_"):
            raise AttributeError(name)
        raise Hostile(f"getattr {name}")

    def __bool__(self):
        raise Hostile("bool")

    def __int__(self):
        raise Hostile("int")

    def __index__(self):
        raise Hostile("index")

    def __float__(self):
        raise Hostile("float")

    def __len__(self):
        raise Hostile("len")

    def __iter__(self):
        raise Hostile("iter")

    def __array__(self, *args, **kwargs):
        raise Hostile("array")


class IntReturnsStr:
    def __int__(self):
        return "7"


class IntReturnsBool:
    def __int__(self):
        return True


class FloatHook:
    def __float__(self):
        return 0.25


# ---------------------------------------------------------------------------
# Reading the store without trimesh's processing

def stored(s):
    """The store as getMesh hands it to trimesh: faces, vertices, normals."""
    saved = decimora.tr
    decimora.tr = KeywordsTrimesh
    try:
        out = s.getMesh()
    finally:
        decimora.tr = saved
    assert list(out) == ["vertices", "faces", "face_normals"]
    assert out["faces"].dtype == np.int32 and out["vertices"].dtype == np.float64
    assert out["face_normals"].dtype == np.float64
    return out["faces"], out["vertices"], out["face_normals"]


def fingerprint(s):
    """Bit-exact identity of the loaded mesh (NaN payloads and -0.0 included)."""
    return tuple((a.shape, a.tobytes()) for a in stored(s))


def assert_packed(s):
    faces, vertices, _ = stored(s)
    if len(faces):
        assert faces.min() >= 0 and faces.max() < len(vertices)
    assert np.array_equal(np.unique(faces), np.arange(len(vertices))), "every vertex is used"


BASELINE = types.SimpleNamespace(
    faces=np.array([[0, 1, 2], [0, 2, 3], [0, 3, 1], [1, 3, 2]]),
    vertices=np.array([[0.125, -2.5, 1e-300], [3.0, 0.0, -0.0], [0.0, 7.75, 1.0], [1.0, 1.0, 9.5]]),
)


def load_baseline():
    s = decimora.pySimplify()
    s.setMesh(BASELINE)
    return s, fingerprint(s)


@contextlib.contextmanager
def quiet():
    """Silences NumPy's cast warnings and the binding's printed lines, and
    collects anything passed to the unraisable hook (which must stay empty:
    a call that prints and swallows an error looks like a success)."""
    unraisable = []
    saved_hook = sys.unraisablehook
    sys.unraisablehook = unraisable.append
    out = io.StringIO()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with contextlib.redirect_stdout(out):
                yield types.SimpleNamespace(unraisable=unraisable, out=out)
    finally:
        sys.unraisablehook = saved_hook


def attempt(call):
    """Runs call; returns (its result, None) or (None, the exception it
    raised). Anything outside the whitelist propagates and fails the test."""
    try:
        return call(), None
    except CLEAR_ERRORS as exc:
        return None, exc


# ---------------------------------------------------------------------------
# What setMesh must do with an object carrying `faces` and `vertices`

def predict_load(faces, vertices):
    """('loads', faces, vertices) with the rows the store must then hold, or
    ('refused', exception types any of which is a correct answer)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            f = np.array(faces, copy=True, subok=False, dtype=np.int32)
        except Exception as exc:  # NumPy's own refusal reaches the caller unchanged
            return "refused", (type(exc),)
        if f.ndim != 2:
            return "refused", (ValueError,)
        try:
            v = np.array(vertices, copy=True, subok=False, dtype=np.float64)
        except Exception as exc:
            return "refused", (type(exc),)
        if v.ndim != 2:
            return "refused", (ValueError,)
    reasons = []
    if len(f) and f.shape[1] < 3:
        reasons.append(IndexError)
    if len(v) and v.shape[1] < 3:
        reasons.append(IndexError)
    corners = f[:, :3]
    if corners.size and (corners.min() < 0 or corners.max() >= len(v)):
        reasons.append(ValueError)
    if reasons:
        return "refused", tuple(reasons)
    f3 = f[:, :3] if len(f) else np.zeros((0, 3), np.int32)
    v3 = v[:, :3] if len(v) else np.zeros((0, 3), np.float64)
    return "loads", f3, v3


def check_set_mesh(mesh, prediction):
    if currently_in_test_context():  # also used by plain tests
        event(f"setMesh {prediction[0]} {prediction[1] if prediction[0] == 'refused' else ''}")
    s, before = load_baseline()
    with quiet() as q:
        _, exc = attempt(lambda: s.setMesh(mesh))
    assert not q.unraisable, f"setMesh swallowed {q.unraisable[0].exc_value!r}"
    if prediction[0] == "refused":
        assert exc is not None, "a mesh that must be refused was accepted"
        assert isinstance(exc, prediction[1]), f"{exc!r} is not one of {prediction[1]}"
        assert fingerprint(s) == before, "a refused setMesh changed the loaded mesh"
        return s
    assert exc is None, f"setMesh refused a valid mesh: {exc!r}"
    faces, vertices, normals = stored(s)
    assert faces.tobytes() == np.ascontiguousarray(prediction[1]).tobytes() and faces.shape == prediction[1].shape
    assert vertices.tobytes() == np.ascontiguousarray(prediction[2]).tobytes()
    assert vertices.shape == prediction[2].shape
    assert not normals.any() and normals.shape == faces.shape
    return s


# ---------------------------------------------------------------------------
# Strategies: arrays as a caller could build them

COORDINATES = st.floats(allow_nan=True, allow_infinity=True, width=64) | st.sampled_from(
    [0.0, -0.0, 5e-324, -1.7976931348623157e308, math.inf, -math.inf, math.nan]
)

FACE_DTYPES = ["i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "f2", "f4", "f8", "c16", "?", "O", ">i4", "<u8"]
VERTEX_DTYPES = ["f2", "f4", "f8", "g", "c8", "c16", "i4", "i8", "u1", "?", "O", ">f8", "U32", "S32"]
# valgrind computes long double in double precision, where NumPy 1.21 cannot
# even print such an array (as hypothesis does with every draw it shows).
if "vgpreload" in os.environ.get("LD_PRELOAD", ""):
    VERTEX_DTYPES.remove("g")


@st.composite
def valid_rows(draw):
    """A mesh whose rows are valid once converted: faces index the vertices."""
    vertex_count = draw(st.integers(0, 12))
    face_count = draw(st.integers(0, 16)) if vertex_count else 0
    faces = draw(hnp.arrays(np.int64, (face_count, 3), elements=st.integers(0, max(vertex_count - 1, 0))))
    vertices = draw(hnp.arrays(np.float64, (vertex_count, 3), elements=COORDINATES))
    return faces, vertices


@st.composite
def presented(draw, array, dtypes):
    """The same rows presented the ways a caller might: another dtype, a
    list, a strided/reversed/Fortran/broadcast/read-only view, a subclass,
    extra or missing columns, the wrong number of dimensions."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dtype = draw(st.sampled_from(dtypes + [None] * 4))
        if dtype is not None:
            array = array.astype(dtype)
        how = draw(
            st.sampled_from(
                ["array", "list", "tuple", "fortran", "strided", "reversed", "read-only", "broadcast", "matrix",
                 "masked", "extra columns", "two columns", "one column", "1-D", "3-D", "scalar", "empty list"]
            )
        )
    if how == "list":
        return array.tolist()
    if how == "tuple":
        return tuple(map(tuple, array.tolist()))
    if how == "fortran":
        return np.asfortranarray(array)
    if how == "strided":
        big = np.zeros((2 * len(array) + 1, 7), dtype=array.dtype)
        big[1::2, 1:7:2] = array
        return big[1::2, 1:7:2]
    if how == "reversed":
        return np.ascontiguousarray(array[::-1, ::-1])[::-1, ::-1]
    if how == "read-only":
        array = array.copy()
        array.setflags(write=False)
        return array
    if how == "broadcast":
        return np.broadcast_to(array[:1], array.shape) if len(array) else array
    if how == "matrix":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return np.asmatrix(array) if array.dtype != object else array
    if how == "masked":
        return np.ma.masked_array(array, mask=np.zeros(array.shape, bool))
    if how == "extra columns":
        extra = np.zeros((len(array), draw(st.integers(1, 3))), dtype=array.dtype)
        return np.hstack([array, extra])
    if how == "two columns":
        return array[:, :2]
    if how == "one column":
        return array[:, :1]
    if how == "1-D":
        return array.ravel()
    if how == "3-D":
        return array[None]
    if how == "scalar":
        return array.ravel()[0] if array.size else 0
    if how == "empty list":
        return []
    return array


BAD_INDEX = st.sampled_from(
    ["-1", "V", INT32_MAX, INT32_MIN, 2**31, -(2**31) - 1, 2**63 - 1, 2**64, math.nan, math.inf, -0.5, 1.5]
)


@st.composite
def corrupted_faces(draw, faces, vertex_count):
    """Valid faces with one entry replaced by a value at or past the limits."""
    if not faces.size:
        return faces
    bad = draw(BAD_INDEX)
    bad = {"-1": -1, "V": vertex_count}.get(bad, bad) if isinstance(bad, str) else bad
    rows = faces.astype(object)
    rows[draw(st.integers(0, len(faces) - 1)), draw(st.integers(0, 2))] = bad
    kind = draw(st.sampled_from(["python", "int64", "float64"]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return rows.tolist() if kind == "python" else rows.astype(kind)
        except (OverflowError, ValueError):
            return rows.tolist()


ODD_OBJECTS = st.sampled_from(
    [None, 5, "abc", b"\x00\x01", [], [[]], [[1, 2, 3], [4, 5]], {"a": 1}, Raises(), [[Raises(), 0, 0]],
     [[0, 0, 0], Raises()], np.array([[1, 2, 3]], dtype="M8[s]"), np.array([[1, 2, 3]], dtype="m8[s]"),
     np.zeros((2, 3), dtype=[("a", "i4"), ("b", "f8")]), np.empty((0, 0)), np.empty((0, 2)), np.empty((0, 5)),
     np.empty((3, 0)), np.empty((0,)), np.empty((0, 3, 3)), [[10**100, 0, 0]], [["1", "2", "3"]], [["x", 0, 0]]]
)

ANY_ARRAY = hnp.arrays(
    dtype=hnp.scalar_dtypes() | hnp.byte_string_dtypes() | hnp.unicode_string_dtypes(),
    shape=hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=4),
)


# ---------------------------------------------------------------------------
# setMesh

@PROFILE
@given(data=st.data(), rows=valid_rows())
def test_set_mesh_loads_valid_rows_however_presented(data, rows):
    faces, vertices = rows
    faces_in = data.draw(presented(faces, FACE_DTYPES), label="faces")
    vertices_in = data.draw(presented(vertices, VERTEX_DTYPES), label="vertices")
    mesh = types.SimpleNamespace(faces=faces_in, vertices=vertices_in)
    s = check_set_mesh(mesh, predict_load(faces_in, vertices_in))
    # Whatever was accepted also simplifies to a packed mesh.
    with quiet():
        s.simplify_mesh(target_count=data.draw(st.integers(-1, 8), label="target"), verbose=False)
    assert_packed(s)


@PROFILE
@given(data=st.data(), rows=valid_rows())
def test_set_mesh_refuses_face_indices_outside_the_vertices(data, rows):
    faces, vertices = rows
    faces_in = data.draw(corrupted_faces(faces, len(vertices)), label="faces")
    check_set_mesh(types.SimpleNamespace(faces=faces_in, vertices=vertices), predict_load(faces_in, vertices))


@PROFILE
@given(
    faces=ANY_ARRAY | ODD_OBJECTS | valid_rows().map(lambda r: r[0]),
    vertices=ANY_ARRAY | ODD_OBJECTS | valid_rows().map(lambda r: r[1]),
)
def test_set_mesh_on_arbitrary_arrays_and_objects(faces, vertices):
    check_set_mesh(types.SimpleNamespace(faces=faces, vertices=vertices), predict_load(faces, vertices))


class _Property:
    """Attribute whose every fetch raises."""

    def __get__(self, obj, owner=None):
        raise Hostile("attribute fetch")


def _mesh_type(**attrs):
    return type("HostileMesh", (), attrs)()


def _geometry_holder(first):
    return types.SimpleNamespace(geometry={"first": first, "second": BASELINE})


class _MergeRaises:
    faces, vertices = BASELINE.faces, BASELINE.vertices

    def merge_vertices(self):
        raise Hostile("merge")


class _ClassNameRaises:
    @property
    def __class__(self):
        raise Hostile("class")


# Objects that must be refused as a whole; each gives one of these errors.
REFUSED_MESHES = {
    "an int": (lambda: 3, (TypeError,)),
    "None": (lambda: None, (TypeError,)),
    "everything raises": (Raises, (TypeError, Hostile)),
    "faces fetch always raises": (lambda: _mesh_type(faces=_Property(), vertices=BASELINE.vertices), (TypeError,)),
    "vertices fetch raises": (lambda: _mesh_type(faces=BASELINE.faces, vertices=_Property()), (Hostile,)),
    "no vertices": (lambda: types.SimpleNamespace(faces=BASELINE.faces), (AttributeError,)),
    "triangles not triangles": (
        lambda: types.SimpleNamespace(triangles="nonsense", faces=BASELINE.faces, vertices=BASELINE.vertices),
        CLEAR_ERRORS),
    "triangles of the wrong shape": (lambda: types.SimpleNamespace(triangles=np.zeros((2, 3))), CLEAR_ERRORS),
    "triangles that raise on conversion": (lambda: types.SimpleNamespace(triangles=Raises()), CLEAR_ERRORS),
    "empty trimesh scene": (trimesh.Scene, (TypeError,)),
    "empty geometry mapping": (lambda: types.SimpleNamespace(geometry={}), (TypeError,)),
    "geometry that raises": (lambda: types.SimpleNamespace(geometry=Raises()), (TypeError,)),
    "geometry holding a number": (lambda: types.SimpleNamespace(geometry={"a": 5}), (TypeError,)),
    "merge_vertices raises": (lambda: _geometry_holder(_MergeRaises()), (TypeError,)),
    "class name raises": (_ClassNameRaises, (TypeError, Hostile)),
}


@pytest.mark.parametrize("name", sorted(REFUSED_MESHES))
def test_set_mesh_refuses_objects_that_are_not_meshes(name):
    make, errors = REFUSED_MESHES[name]
    s, before = load_baseline()
    with quiet() as q:
        _, exc = attempt(lambda: s.setMesh(make()))
    assert isinstance(exc, errors), f"{exc!r} is not one of {errors}"
    assert not q.unraisable
    assert fingerprint(s) == before


def _triangles_raise():
    return _mesh_type(triangles=_Property(), faces=BASELINE.faces, vertices=BASELINE.vertices)


def _nan_trimesh():
    return trimesh.Trimesh(vertices=np.full((3, 3), np.nan), faces=[[0, 1, 2]], process=False)


def _scene_geometry_expected():
    first = types.SimpleNamespace(faces=[[0, 1, 2]], vertices=[[0, 0, 0], [1, 0, 0], [0, 1, 0]])
    first.merge_vertices = lambda: None
    return _geometry_holder(first), (np.array([[0, 1, 2]]), np.array(first.vertices, float))


def _rebuilt(mesh):
    again = trimesh.Trimesh(**trimesh.triangles.to_kwargs(mesh.triangles))
    return np.asarray(again.faces), np.asarray(again.vertices)


# Objects read another way than their faces/vertices, and the faces and
# vertices setMesh goes on with: those load, or are refused, as if handed over.
LOADED_MESHES = {
    "triangles fetch raises, so faces are read": lambda: (_triangles_raise(), (BASELINE.faces, BASELINE.vertices)),
    # trimesh 5 rebuilds one triangle of NaN corners; trimesh 4 (the one pip
    # picks on Python 3.8 and 3.9) a face [0, 0, 0] and no vertex, refused.
    "trimesh with NaN vertices is rebuilt from its triangles": lambda: (lambda m: (m, _rebuilt(m)))(_nan_trimesh()),
    "scene-like object: first geometry": _scene_geometry_expected,
}


@pytest.mark.parametrize("name", sorted(LOADED_MESHES))
def test_set_mesh_reads_odd_but_valid_objects(name):
    mesh, (faces, vertices) = LOADED_MESHES[name]()
    check_set_mesh(mesh, predict_load(faces, vertices))


# ---------------------------------------------------------------------------
# simplify_mesh

PARAMETERS = ["target_count", "update_rate", "aggressiveness", "max_iterations", "verbose", "lossless",
              "threshold_lossless", "alpha", "K", "preserve_border"]
INT_PARAMETERS = {"target_count", "update_rate", "K"}
DOUBLE_PARAMETERS = {"aggressiveness", "threshold_lossless", "alpha"}

INT_VALUES = st.sampled_from(
    [INT32_MIN, INT32_MAX, 0, -1, 1, 2**31, -(2**31) - 1, 2**64, True, False, 2.9, -2.9, math.nan, math.inf,
     "10", None, np.int64(INT32_MAX), np.int64(2**40), np.float64(-1e300), Raises(), IntReturnsStr(),
     IntReturnsBool(), [], 1j]
) | st.integers(INT32_MIN, INT32_MAX) | st.integers(-(2**70), 2**70)

DOUBLE_VALUES = st.sampled_from(
    [0.0, -0.0, math.nan, math.inf, -math.inf, 5e-324, 1.7976931348623157e308, -1e308, 10**400, -(10**400), 7,
     "7", None, Raises(), FloatHook(), np.float32(3.5), np.int64(-3), 1j, INT32_MIN]
) | st.floats(allow_nan=True, allow_infinity=True)

BOOL_VALUES = st.sampled_from(
    [True, False, None, 0, 1, [], [0], "", "no", np.bool_(False), np.array([1, 2]), Raises(), math.nan]
)

# Bounded so that no run can take long: a huge limit only comes with a
# target every mesh is already at.
MAX_ITERATIONS_VALUES = st.sampled_from(
    [0, -1, INT32_MIN, 2**31, -(2**31) - 1, 2.5, math.nan, math.inf, "x", None, Raises(), IntReturnsStr(), 1j]
) | st.integers(-3, 40)


@pytest.mark.parametrize(
    "strategy", [ODD_OBJECTS, INT_VALUES, DOUBLE_VALUES, BOOL_VALUES, MAX_ITERATIONS_VALUES],
    ids=["odd objects", "ints", "doubles", "truth values", "iteration limits"],
)
def test_strategies_holding_hostile_objects_can_be_shown(strategy):
    # hypothesis shows its strategies while it draws and reports; a helper that
    # raised there would turn a passing property into an intermittent failure.
    assert "Raises" in repr(strategy)


def _strategy_for(name):
    if name in INT_PARAMETERS:
        return INT_VALUES
    if name in DOUBLE_PARAMETERS:
        return DOUBLE_VALUES
    if name == "max_iterations":
        return MAX_ITERATIONS_VALUES
    return BOOL_VALUES


@st.composite
def simplify_arguments(draw):
    """Any subset of the ten parameters, by position and/or keyword."""
    chosen = {name: draw(_strategy_for(name)) for name in PARAMETERS if draw(st.booleans())}
    if draw(st.integers(0, 7)) == 0:
        chosen["max_iterations"], chosen["target_count"] = INT32_MAX, INT32_MAX
    positional_count = draw(st.integers(0, len(PARAMETERS)))
    defaults = dict(zip(PARAMETERS, [100, 5, 7.0, 100, True, False, 0.001, 1e-9, 3, True]))
    args = [chosen.pop(name, defaults[name]) for name in PARAMETERS[:positional_count]]
    return args, chosen


def _grid(n):
    """Open n x n height field, gently curved."""
    return grid(n, height=lambda x, y: 0.01 * np.sin(x * y))


@st.composite
def small_meshes(draw):
    """Small meshes with real connectivity (an open grid or a sphere), some
    coordinates replaced by extreme values."""
    if draw(st.booleans()):
        sphere = trimesh.creation.icosphere(subdivisions=draw(st.integers(0, 1)))
        faces, vertices = np.asarray(sphere.faces), np.array(sphere.vertices)
    else:
        grid = _grid(draw(st.integers(2, 6)))
        faces, vertices = grid.faces, grid.vertices
    for _ in range(draw(st.integers(0, 3))):
        vertices[draw(st.integers(0, len(vertices) - 1)), draw(st.integers(0, 2))] = draw(COORDINATES)
    return types.SimpleNamespace(faces=faces, vertices=vertices)


@PROFILE
@given(mesh=small_meshes(), arguments=simplify_arguments())
def test_simplify_mesh_with_any_arguments_works_or_leaves_the_mesh(mesh, arguments):
    args, kwargs = arguments
    s = decimora.pySimplify()
    s.setMesh(mesh)
    before = fingerprint(s)
    with quiet() as q:
        _, exc = attempt(lambda: s.simplify_mesh(*args, **kwargs))
    assert not q.unraisable, f"simplify_mesh swallowed {q.unraisable[0].exc_value!r}"
    timing_lines = q.out.getvalue().count("simplified mesh in ")
    event(f"simplify_mesh {type(exc).__name__ if exc else 'ran'}")
    if exc is not None:
        assert fingerprint(s) == before, f"refused with {exc!r} but changed the mesh"
        assert timing_lines == 0
    else:
        assert timing_lines == 1
        assert_packed(s)
        assert len(stored(s)[0]) <= len(mesh.faces)


# ---------------------------------------------------------------------------
# getMesh with the module's names rebound to hostile stand-ins

def _zeros_returning(transform):
    def zeros(shape, dtype):
        return transform(np.zeros(shape, dtype=dtype))
    return types.SimpleNamespace(zeros=zeros, array=np.array)


def _read_only(a):
    a.setflags(write=False)
    return a


# How np.zeros could misbehave, and whether getMesh may still succeed.
ZEROS_STANDINS = {
    "fortran order": (np.asfortranarray, True),
    "strided view": (lambda a: np.zeros((a.shape[0] * 2, a.shape[1] * 2), a.dtype)[::2, ::2], True),
    "read-only": (_read_only, False),
    "one column short": (lambda a: a[:, :2], False),
    "one row short": (lambda a: a[:-1] if len(a) else a, False),
    "wider dtype": (lambda a: a.astype(np.int64 if a.dtype.kind == "i" else np.longdouble), True),
    "narrower dtype": (lambda a: a.astype(np.int8 if a.dtype.kind == "i" else np.float32), True),
    "nested lists": (lambda a: a.tolist(), False),
    "an object that raises": (lambda a: Raises(), False),
}


@pytest.mark.parametrize("name", sorted(ZEROS_STANDINS))
def test_get_mesh_survives_a_hostile_zeros(name, monkeypatch):
    transform, may_succeed = ZEROS_STANDINS[name]
    s, before = load_baseline()
    monkeypatch.setattr(decimora, "np", _zeros_returning(transform))
    monkeypatch.setattr(decimora, "tr", KeywordsTrimesh)
    with quiet() as q:
        result, exc = attempt(s.getMesh)
    assert not q.unraisable
    monkeypatch.undo()
    if exc is None:
        assert may_succeed, "getMesh wrote into an array it should have refused"
        # Whatever came back holds exactly the store, as far as its dtype can.
        for key, want in zip(["faces", "vertices"], stored(s)[:2]):
            got = np.asarray(result[key])
            np.testing.assert_array_equal(got, want.astype(got.dtype))
    assert fingerprint(s) == before


@pytest.mark.parametrize("name", ["np", "tr", "int32", "float64"])
def test_get_mesh_with_a_module_name_that_raises(name, monkeypatch):
    s, before = load_baseline()
    monkeypatch.setattr(decimora, name, Raises())
    with quiet() as q:
        _, exc = attempt(s.getMesh)
    assert isinstance(exc, CLEAR_ERRORS) and not q.unraisable
    monkeypatch.undo()
    assert fingerprint(s) == before


def _array_returning(transform):
    def array(obj, copy=True, subok=False, dtype=None):
        return transform(np.array(obj, copy=copy, subok=subok, dtype=dtype))
    return types.SimpleNamespace(array=array, zeros=np.zeros)


# An np.array stand-in whose result the binding must not read blindly: a
# buffer of another item size or kind must be refused, never reinterpreted.
ARRAY_STANDINS = {
    "int8 for int32": lambda a: a.astype(np.int8 if a.dtype == np.int32 else np.float32),
    "int64 for int32": lambda a: a.astype(np.int64 if a.dtype == np.int32 else np.longdouble),
    "float for int": lambda a: a.astype(np.float32 if a.dtype == np.int32 else np.int64),
    "read-only": _read_only,
    "not an array": lambda a: a.tolist(),
    "raises": lambda a: Raises(),
}


@pytest.mark.parametrize("name", sorted(ARRAY_STANDINS))
def test_set_mesh_with_a_hostile_array_constructor(name, monkeypatch):
    s, before = load_baseline()
    mesh = types.SimpleNamespace(faces=[[0, 1, 2]], vertices=[[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
    monkeypatch.setattr(decimora, "np", _array_returning(ARRAY_STANDINS[name]))
    with quiet() as q:
        _, exc = attempt(lambda: s.setMesh(mesh))
    monkeypatch.undo()
    assert not q.unraisable
    if exc is None:
        faces, vertices, _ = stored(s)
        np.testing.assert_array_equal(faces, mesh.faces)
        np.testing.assert_array_equal(vertices, mesh.vertices)
    else:
        assert fingerprint(s) == before


# What Python code run by getMesh itself may do to the store meanwhile.
REENTRY = {
    "loads a smaller mesh and reads it": lambda s: (s.setMesh(types.SimpleNamespace(faces=[[0, 0, 0]],
                                                                                   vertices=[[9.0, 9.0, 9.0]])),
                                                    s.getMesh()),
    "simplifies the mesh": lambda s: s.simplify_mesh(target_count=10, verbose=False),
}


@pytest.mark.parametrize("where", ["last np.zeros call", "item assignment"])
@pytest.mark.parametrize("action", sorted(REENTRY))
def test_get_mesh_returns_one_whole_mesh_when_reentered(where, action, monkeypatch):
    """getMesh runs Python code before it copies the store (np.zeros) and
    after (item assignment on arrays without a buffer). If that code changes
    the store through the same object, the outer call returns the store as
    it stood when the copy was made: what the re-entrant call left when it
    ran inside np.zeros, the mesh of the start when it ran during item
    assignment. Never a mix, and never a read past the end of either."""
    s = decimora.pySimplify()
    s.setMesh(_grid(12))
    expected = stored(s)
    zeros_calls, fired = [], []

    def reenter():
        if not fired:
            fired.append(True)
            with contextlib.redirect_stdout(io.StringIO()):
                REENTRY[action](s)

    class Target:
        """An array stand-in without a buffer: filled item by item."""

        def __init__(self, shape, dtype):
            self.data = np.zeros(shape, dtype=dtype)

        def __setitem__(self, index, value):
            reenter()
            self.data[index] = value

    def zeros(shape, dtype):
        zeros_calls.append(shape)
        if where == "item assignment":
            return Target(shape, dtype)
        if len(zeros_calls) == 3:
            reenter()
        return np.zeros(shape, dtype=dtype)

    monkeypatch.setattr(decimora, "np", types.SimpleNamespace(zeros=zeros, array=np.array))
    monkeypatch.setattr(decimora, "tr", KeywordsTrimesh)
    result = s.getMesh()
    assert fired
    if where == "last np.zeros call":
        expected = stored(s)
    for key, want in zip(["faces", "vertices", "face_normals"], expected):
        np.testing.assert_array_equal(getattr(result[key], "data", result[key]), want, err_msg=key)
