"""setMesh: how objects are read, which arrays are accepted, what a refusal
leaves behind; getMesh: the arrays it builds and the call it makes."""
import subprocess
import sys
import types

import numpy as np
import pytest
import trimesh

import decimora
from mesh_probe import (
    UNDER_ASAN,
    NoCopyNumpy,
    RawTrimesh,
    assert_store_is,
    assert_store_unchanged,
    huge_rows,
    mesh,
    square,
    stored,
    triangle,
)
from tool_meshes import HELPERS


@pytest.fixture
def loaded():
    """A fresh object after loading the square; yields (object, store snapshot)."""
    s = decimora.pySimplify()
    s.setMesh(square())
    return s, stored()


# ---------------------------------------------------------------------------
# Reading the object


def test_trimesh_mesh_is_rebuilt_from_its_triangles():
    # The unused fifth vertex and the duplicate of vertex 0 vanish in the
    # rebuild: what loads is Trimesh(**to_kwargs(triangles)), not .faces.
    source = trimesh.Trimesh(
        vertices=[[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 0, 0], [9, 9, 9]],
        faces=[[0, 1, 2], [3, 2, 1]],
        process=False,
    )
    rebuilt = trimesh.Trimesh(**trimesh.triangles.to_kwargs(source.triangles))
    decimora.pySimplify().setMesh(source)
    assert_store_is(rebuilt.faces, rebuilt.vertices)
    assert len(rebuilt.vertices) == 3


class Logged:
    """Reports every attribute read to `log` as "<label>.<name>" and answers from `values`."""

    def __init__(self, label, log, **values):
        object.__setattr__(self, "_seen", (label, log, values))

    def __getattr__(self, name):
        label, log, values = object.__getattribute__(self, "_seen")
        log.append(f"{label}.{name}")
        if name not in values:
            raise AttributeError(name)
        return values[name]


def test_names_are_read_in_the_order_python_evaluates_the_calls(monkeypatch):
    # tr.Trimesh(**tr.triangles.to_kwargs(mesh.triangles)), then
    # np.array(rebuilt.faces, ..., dtype=int32) and the same for vertices;
    # the presence test of `triangles` reads it once before all of that.
    log = []
    tri = square()
    rebuilt = Logged("rebuilt", log, faces=tri.faces, vertices=tri.vertices)
    tr = Logged("tr", log, Trimesh=lambda **kw: rebuilt,
                triangles=Logged("tr.triangles", log, to_kwargs=lambda t: {}))
    np_logged = Logged("np", log, array=np.array)
    monkeypatch.setattr(decimora, "tr", tr)
    monkeypatch.setattr(decimora, "np", np_logged)
    decimora.pySimplify().setMesh(Logged("mesh", log, triangles="t"))
    monkeypatch.undo()
    assert log == [
        "mesh.triangles", "tr.Trimesh", "tr.triangles", "tr.triangles.to_kwargs", "mesh.triangles",
        "np.array", "rebuilt.faces", "np.array", "rebuilt.vertices",
    ]
    assert_store_is(tri.faces, tri.vertices)


def test_object_with_faces_is_used_as_it_is():
    decimora.pySimplify().setMesh(square())
    assert_store_is(square().faces, square().vertices)


def test_scene_loads_its_first_geometry_after_merging_vertices():
    merged = []

    class Geometry:
        def __init__(self, x):
            self.faces = [[0, 1, 2]]
            self.vertices = [[x, 0, 0], [x, 1, 0], [x, 0, 1]]

        def merge_vertices(self):
            merged.append(self.vertices[0][0])

    scene = types.SimpleNamespace(geometry={"first": Geometry(1.0), "second": Geometry(2.0)})
    decimora.pySimplify().setMesh(scene)
    assert merged == [1.0]
    assert_store_is([[0, 1, 2]], [[1, 0, 0], [1, 1, 0], [1, 0, 1]])


def test_trimesh_scene_has_triangles_so_all_its_geometry_is_rebuilt():
    # A trimesh.Scene offers `triangles` (every geometry's, transformed), so
    # it takes the rebuild path before the first-geometry path is tried.
    scene = trimesh.Scene([trimesh.creation.box(), trimesh.creation.icosphere()])
    rebuilt = trimesh.Trimesh(**trimesh.triangles.to_kwargs(scene.triangles))
    decimora.pySimplify().setMesh(scene)
    assert_store_is(rebuilt.faces, rebuilt.vertices)
    assert len(rebuilt.faces) == 12 + 1280


class MergeFails:
    faces = [[0, 1, 2]]
    vertices = [[0, 0, 0]] * 3

    def merge_vertices(self):
        raise KeyError("merge")


@pytest.mark.parametrize(
    "obj, class_name, context",
    [
        (42, "int", AttributeError),
        (types.SimpleNamespace(geometry={}), "SimpleNamespace", IndexError),
        (types.SimpleNamespace(geometry={"g": MergeFails()}), "MergeFails", KeyError),
    ],
    ids=["no mesh attributes", "empty scene", "merge_vertices fails"],
)
def test_objects_that_are_no_mesh_are_refused(obj, class_name, context, loaded, capsys):
    s, before = loaded
    with pytest.raises(TypeError) as caught:
        s.setMesh(obj)
    assert caught.value.args == ()
    assert isinstance(caught.value.__context__, context)
    assert capsys.readouterr().out == (
        "You have to pass a Trimesh object having either faces and vertices or triangles\n" f"not {class_name}\n"
    )
    assert_store_unchanged(before)


def test_refusal_context_is_the_failure_even_inside_an_except_block(loaded):
    s, _ = loaded
    try:
        raise RuntimeError("outer")
    except RuntimeError:
        with pytest.raises(TypeError) as caught:
            s.setMesh(42)
    assert isinstance(caught.value.__context__, AttributeError)
    assert isinstance(caught.value.__context__.__context__, RuntimeError)


def test_to_kwargs_returning_none_is_refused_as_double_star_refuses_it(loaded, monkeypatch):
    s, before = loaded
    stand_in = types.SimpleNamespace(Trimesh=trimesh.Trimesh, triangles=types.SimpleNamespace(to_kwargs=lambda t: None))
    monkeypatch.setattr(decimora, "tr", stand_in)
    with pytest.raises(TypeError, match="^argument after \\*\\* must be a mapping, not NoneType$"):
        s.setMesh(trimesh.creation.box())
    monkeypatch.undo()
    assert_store_unchanged(before)


@pytest.mark.parametrize("missing", ["faces", "vertices"])
def test_missing_array_attribute_raises_attribute_error(missing, loaded):
    s, before = loaded
    obj = types.SimpleNamespace(faces=[[0, 1, 2]], vertices=[[0, 0, 0]] * 3, geometry={})
    delattr(obj, missing)
    with pytest.raises((AttributeError, TypeError)):
        s.setMesh(obj)
    assert_store_unchanged(before)


# ---------------------------------------------------------------------------
# Arrays accepted


def _column_major(a):
    return np.asfortranarray(np.array(a))


def _read_only(a):
    a = np.array(a)
    a.setflags(write=False)
    return a


TRI = [[0, 1, 2], [2, 1, 0]]
VERTS = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]

ACCEPTED = {
    "empty (0, 3) arrays": (np.zeros((0, 3), np.int32), np.zeros((0, 3)), [], []),
    "vertices without faces": (np.zeros((0, 3), np.int32), VERTS, [], VERTS),
    "no rows and too few columns": (np.zeros((0, 2), np.int64), np.zeros((0, 1)), [], []),
    "fourth face column ignored": ([[0, 1, 2, 99], [2, 1, 0, -7]], VERTS, TRI, VERTS),
    "fifth vertex column ignored": (TRI, [v + [8.0, 9.0] for v in VERTS], TRI, VERTS),
    "column-major faces": (_column_major(TRI), _column_major(VERTS), TRI, VERTS),
    "strided views": (np.array(TRI * 2)[::2], np.array(VERTS * 2)[:3], [TRI[0], TRI[0]], VERTS),
    "read-only arrays": (_read_only(TRI), _read_only(VERTS), TRI, VERTS),
    "float faces truncated": ([[0.9, 1.5, 2.99], [2, 1, 0]], VERTS, TRI, VERTS),
    "int64 faces, int vertices": (np.array(TRI, np.int64), [[0, 0, 0], [1, 0, 0], [0, 1, 0]], TRI, VERTS),
    "nested tuples": (tuple(map(tuple, TRI)), tuple(map(tuple, VERTS)), TRI, VERTS),
}


@pytest.mark.parametrize("name", sorted(ACCEPTED))
def test_accepted_arrays_load_their_first_three_columns(name):
    faces, vertices, want_faces, want_vertices = ACCEPTED[name]
    decimora.pySimplify().setMesh(mesh(faces, vertices))
    assert_store_is(want_faces, want_vertices)


def test_non_finite_vertices_load_unchanged():
    vertices = [[np.nan, 0, 0], [np.inf, -np.inf, 0], [0, 1, 0]]
    decimora.pySimplify().setMesh(mesh([[0, 1, 2]], vertices))
    got = stored()[1]
    assert np.isnan(got[0, 0]) and got[1, 0] == np.inf and got[1, 1] == -np.inf


def test_arrays_are_copied_so_later_changes_do_not_reach_the_store():
    faces = np.array(TRI, np.int32)
    vertices = np.array(VERTS)
    decimora.pySimplify().setMesh(mesh(faces, vertices))
    faces[:] = 0
    vertices[:] = 5.0
    assert_store_is(TRI, VERTS)


def test_second_load_replaces_the_first():
    s = decimora.pySimplify()
    s.setMesh(square())
    s.setMesh(triangle(4.0))
    assert_store_is([[0, 1, 2]], [[4, 0, 0], [5, 0, 0], [4, 1, 0]])


# ---------------------------------------------------------------------------
# Arrays refused: each refusal leaves the store as it was


@pytest.mark.parametrize(
    "faces, vertices, error, message",
    [
        ([], VERTS, ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        (TRI, [0.0, 1.0, 2.0], ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        (7, VERTS, ValueError, "Buffer has wrong number of dimensions (expected 2, got 0)"),
        ([TRI], VERTS, ValueError, "Buffer has wrong number of dimensions (expected 2, got 3)"),
        ([[0, 1]], VERTS, IndexError, "Out of bounds on buffer access (axis 1)"),
        (TRI, [[0.0, 1.0]] * 3, IndexError, "Out of bounds on buffer access (axis 1)"),
        ([[0, 1, 3]], VERTS, ValueError, "face index 3 in face row 0 is out of range for 3 vertices"),
        ([[0, 1, 2], [0, -1, 2]], VERTS, ValueError, "face index -1 in face row 1 is out of range for 3 vertices"),
        ([[0, 0, 0]], np.zeros((0, 3)), ValueError, "face index 0 in face row 0 is out of range for 0 vertices"),
        ([["a", 1, 2]], VERTS, ValueError, None),
        ([[0, 1, 2], [0, 1]], VERTS, ValueError, None),
    ],
    ids=[
        "faces empty list",
        "vertices flat",
        "faces scalar",
        "faces 3-D",
        "faces two columns",
        "vertices two columns",
        "index past the vertices",
        "negative index",
        "faces without vertices",
        "faces not numbers (numpy's error)",
        "ragged faces (numpy's error)",
    ],
)
def test_refused_arrays_leave_the_store_as_it_was(faces, vertices, error, message, loaded, capsys):
    s, before = loaded
    with pytest.raises(error) as caught:
        s.setMesh(mesh(faces, vertices))
    if message is not None:
        assert str(caught.value) == message
    assert_store_unchanged(before)
    captured = capsys.readouterr()
    assert captured.out == "" and captured.err == ""


def test_refused_vertices_leave_the_new_faces_bound(loaded, capsys):
    # The faces were bound before the vertices failed, so simplify_mesh runs
    # (on the store as it was) instead of reporting an unbound view.
    fresh = decimora.pySimplify()
    with pytest.raises(ValueError):
        fresh.setMesh(mesh(TRI, [1.0, 2.0]))
    fresh.simplify_mesh(verbose=False)
    assert capsys.readouterr().out.startswith("simplified mesh in ")


@pytest.mark.parametrize(
    "faces_rows, vertex_rows, message",
    [
        (1, 2**31, "setMesh() got 2147483648 vertex rows; at most 2147483647 are supported"),
        (715827883, 3, "setMesh() got 715827883 face rows; at most 715827882 are supported"),
    ],
)
def test_row_counts_beyond_the_engine_limits_are_refused(faces_rows, vertex_rows, message, loaded, monkeypatch):
    s, before = loaded
    monkeypatch.setattr(decimora, "np", NoCopyNumpy)
    with pytest.raises(OverflowError) as caught:
        s.setMesh(mesh(huge_rows(faces_rows, np.int32), huge_rows(vertex_rows, np.float64)))
    assert str(caught.value) == message
    monkeypatch.undo()
    assert_store_unchanged(before)


def read_only(rows, dtype):
    array = np.array(rows, dtype)
    array.setflags(write=False)
    return array


@pytest.mark.parametrize("faces, message", [
    (np.array(TRI, np.int64), "^Buffer dtype mismatch"),
    (read_only(TRI, np.int32), "read-only"),
], ids=["wrong item type", "read-only"])
def test_rebound_np_returning_an_array_the_view_cannot_bind_is_refused(faces, message, loaded, monkeypatch):
    s, before = loaded
    monkeypatch.setattr(decimora, "np", NoCopyNumpy)
    with pytest.raises(ValueError, match=message):
        s.setMesh(mesh(faces, np.array(VERTS)))
    monkeypatch.undo()
    assert_store_unchanged(before)


MEMORY_PRELUDE = """
import resource, types
import numpy as np
import decimora
from mesh_probe import NoCopyNumpy, RawTrimesh, huge_rows

def limit_to(extra):
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + extra, resource.RLIM_INFINITY))

s = decimora.pySimplify()
"""

# Each case runs in a process of its own: memory freed by an earlier refused
# call would stay in the allocator's heap and let a later allocation succeed.
MEMORY_CASES = {
    # The store cannot hold 100M triangles under the limit; the small mesh stays.
    "setMesh": (
        """
s.setMesh(types.SimpleNamespace(faces=[[0, 1, 2]], vertices=np.eye(3)))
limit_to(400 << 20)
decimora.np = NoCopyNumpy
try:
    s.setMesh(types.SimpleNamespace(faces=huge_rows(100_000_000, np.int32), vertices=np.eye(3)))
except MemoryError:
    print("setMesh MemoryError")
decimora.np, decimora.tr = np, RawTrimesh
out = s.getMesh()
print(out["faces"].tolist(), out["vertices"].tolist())
""",
        ["setMesh MemoryError", "[[0, 1, 2]] [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]"],
    ),
    # The arrays of a 1.5M-triangle store do not fit in 8 MiB more.
    "getMesh": (
        """
decimora.np, decimora.tr = NoCopyNumpy, RawTrimesh
s.setMesh(types.SimpleNamespace(faces=huge_rows(1_500_000, np.int32), vertices=np.eye(3)))
decimora.np = np
limit_to(8 << 20)
try:
    s.getMesh()
except MemoryError:
    print("getMesh MemoryError")
""",
        ["getMesh MemoryError"],
    ),
}


@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer reserves the address space")
@pytest.mark.parametrize("method", sorted(MEMORY_CASES))
def test_running_out_of_memory_raises_memory_error_and_keeps_the_store(method):
    body, expected = MEMORY_CASES[method]
    done = subprocess.run(
        [sys.executable, "-c", MEMORY_PRELUDE + body],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=HELPERS,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == expected


# ---------------------------------------------------------------------------
# getMesh


def test_get_mesh_after_load_returns_the_rows_and_zero_normals(monkeypatch):
    s = decimora.pySimplify()
    s.setMesh(square())
    RawTrimesh.calls.clear()
    monkeypatch.setattr(decimora, "tr", RawTrimesh)
    out = s.getMesh()
    assert RawTrimesh.calls == [((), ["vertices", "faces", "face_normals"])]
    assert (out["faces"].dtype, out["faces"].shape) == (np.int32, (2, 3))
    assert (out["vertices"].dtype, out["vertices"].shape) == (np.float64, (5, 3))
    assert (out["face_normals"].dtype, out["face_normals"].shape) == (np.float64, (2, 3))
    np.testing.assert_array_equal(out["faces"], square().faces)
    np.testing.assert_array_equal(out["vertices"], square().vertices)  # the unused vertex too
    assert not out["face_normals"].any()
    assert out["faces"].flags.c_contiguous and out["faces"].flags.owndata


def test_get_mesh_returns_a_trimesh_mesh_each_call():
    s = decimora.pySimplify()
    s.setMesh(square())
    first, second = s.getMesh(), s.getMesh()
    assert isinstance(first, trimesh.Trimesh) and first is not second
    np.testing.assert_array_equal(first.faces, second.faces)


def test_empty_store_gives_three_empty_arrays():
    s = decimora.pySimplify()
    s.setMesh(mesh(np.zeros((0, 3)), np.zeros((0, 3))))
    for array in stored():
        assert array.shape == (0, 3)
    assert len(s.getMesh().faces) == 0


def test_every_object_reads_the_one_store():
    a, b = decimora.pySimplify(), decimora.pySimplify()
    a.setMesh(square())
    b.setMesh(triangle(2.0))
    assert_store_is([[0, 1, 2]], [[2, 0, 0], [3, 0, 0], [2, 1, 0]])  # through a third object
    np.testing.assert_array_equal(a.getMesh().faces, [[0, 1, 2]])


class RecordingArray:
    """What a rebound np.zeros may return: no buffer, item assignment only."""

    def __init__(self, log, name, shape):
        self.log, self.name, self.shape = log, name, shape
        self.items = {}

    def __setitem__(self, index, value):
        self.log.append((self.name, index, type(value)))
        self.items[index] = value


def test_get_mesh_falls_back_to_item_assignment(monkeypatch):
    s = decimora.pySimplify()
    s.setMesh(mesh([[0, 1, 2], [2, 1, 0]], VERTS))
    log, made = [], []

    def zeros(shape, dtype):
        name = ["faces", "vertices", "face_normals"][len(made)]
        made.append((name, shape, dtype))
        return RecordingArray(log, name, shape)

    monkeypatch.setattr(decimora, "np", types.SimpleNamespace(zeros=zeros))
    monkeypatch.setattr(decimora, "tr", RawTrimesh)
    out = s.getMesh()
    assert made == [("faces", (2, 3), np.int32), ("vertices", (3, 3), np.float64), ("face_normals", (2, 3), np.float64)]
    # Vertices first, then faces and normals interleaved, item by item.
    want = [("vertices", (i, j), float) for i in range(3) for j in range(3)]
    want += [entry for i in range(2) for k in range(3) for entry in (("faces", (i, k), int), ("face_normals", (i, k), float))]
    assert log == want
    assert [out["faces"].items[(1, k)] for k in range(3)] == [2, 1, 0]
    assert [out["vertices"].items[(1, j)] for j in range(3)] == [1.0, 0.0, 0.0]


@pytest.mark.parametrize(
    "transform",
    [np.asfortranarray, lambda a: np.zeros((a.shape[0] * 2, 3), a.dtype)[::2], lambda a: a.astype(np.int64 if a.dtype.kind == "i" else np.float32)],
    ids=["column-major", "strided", "other item type"],
)
def test_get_mesh_fills_arrays_without_a_matching_buffer_item_by_item(transform, monkeypatch):
    s = decimora.pySimplify()
    s.setMesh(square())
    monkeypatch.setattr(decimora, "np", types.SimpleNamespace(zeros=lambda shape, dtype: transform(np.zeros(shape, dtype=dtype))))
    monkeypatch.setattr(decimora, "tr", RawTrimesh)
    out = s.getMesh()
    np.testing.assert_array_equal(out["faces"], square().faces)
    np.testing.assert_array_equal(out["vertices"], square().vertices)


@pytest.mark.parametrize("name", ["np", "int32", "float64", "tr"])
def test_get_mesh_with_a_removed_module_name_raises_name_error(name, monkeypatch):
    s = decimora.pySimplify()
    monkeypatch.delattr(decimora, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        s.getMesh()


def test_rebinding_tr_changes_what_get_mesh_builds(monkeypatch):
    made = []

    class Builder:
        def Trimesh(**kwargs):
            made.append(sorted(kwargs))
            return "built"

    monkeypatch.setattr(decimora, "tr", Builder)
    assert decimora.pySimplify().getMesh() == "built"
    assert made == [["face_normals", "faces", "vertices"]]
