"""decimora_tools._native.simplify, the tool's engine call: every option of
the engine's table by keyword, and the same exception as pySimplify for the
same fault (both modules parse and check through one native core)."""
import numpy as np
import pytest

import decimora
from decimora_tools import _native
from mesh_probe import huge_rows, mesh

VERTICES = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], dtype=np.float64)
FACES = np.array([[0, 1, 2], [0, 2, 3]], dtype=np.int64)


def raised(call):
    with pytest.raises(Exception) as caught:
        call()
    return caught.type, str(caught.value)


def test_the_option_table_lists_simplify_mesh_parameters_first_then_the_tools_own():
    table = _native.options()
    names = [name for name, _, _, _ in table]
    assert names[:10] == ["target_count", "update_rate", "aggressiveness", "max_iterations", "verbose", "lossless",
                          "threshold_lossless", "alpha", "K", "preserve_border"]
    assert names[10:] == ["keep_manifold", "threads", "order", "border"]
    assert all(isinstance(default, kind) and doc for _, kind, default, doc in table)


def test_every_option_is_taken_by_keyword():
    grid = np.array([[x, y, 0.0] for y in range(6) for x in range(6)])
    quads = [(y * 6 + x, y * 6 + x + 1, y * 6 + x + 7, y * 6 + x + 6) for y in range(5) for x in range(5)]
    faces = np.array([(a, b, c) for a, b, c, _ in quads] + [(a, c, d) for a, _, c, d in quads], dtype=np.int32)
    options = dict(target_count=10, update_rate=2, aggressiveness=5.0, max_iterations=40, verbose=False,
                   lossless=False, threshold_lossless=1e-3, alpha=1e-9, K=3, preserve_border=False,
                   keep_manifold=True, threads=2, order="exact")
    vertex_bytes, face_bytes, status, passes, collapses, _, order, _ = _native.simplify(grid, faces, **options)
    assert order == "exact"
    assert status == "ok" and 0 < passes <= 40 and collapses > 0
    assert len(face_bytes) // 12 < len(faces) and len(vertex_bytes) % 24 == 0
    with pytest.raises(TypeError, match=r"^simplify\(\) got an unexpected keyword argument 'treads'$"):
        _native.simplify(grid, faces, treads=2)


@pytest.mark.parametrize(
    "native, pysimplify",
    [
        (dict(faces=np.array([[0, 1, 4]])), lambda s: s.setMesh(mesh([[0, 1, 4]], VERTICES))),
        (dict(target_count=2**40), lambda s: s.simplify_mesh(target_count=2**40)),
        (dict(threshold_lossless="x"), lambda s: s.simplify_mesh(threshold_lossless="x")),
    ],
    ids=["face index out of range", "option beyond 32 bits", "option of the wrong type"],
)
def test_a_fault_gets_the_exception_pysimplify_gives(native, pysimplify):
    s = decimora.pySimplify()
    s.setMesh(mesh(FACES, VERTICES))
    arguments = {"vertices": VERTICES, "faces": FACES, **native}
    assert raised(lambda: _native.simplify(**arguments)) == raised(lambda: pysimplify(s))


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_of_several_bad_face_indices_the_first_in_row_order_is_named(dtype):
    # Rows enough for the check to be shared among threads; the later bad
    # value is the more negative, so that only the row order picks the first.
    faces = np.zeros((400_000, 3), dtype)
    faces[:, 1], faces[:, 2] = 1, 2
    faces[350_000, 0], faces[250_001, 2] = -9, 7
    expected = raised(lambda: _native.simplify(VERTICES, faces[:250_002], threads=1))
    assert raised(lambda: _native.simplify(VERTICES, faces, threads=8)) == expected
    assert "7" in expected[1] and "250001" in expected[1].replace(",", "")


@pytest.mark.parametrize("face_rows, vertex_rows, what", [(1, 2**31, "vertex"), (715827883, 3, "face")])
def test_row_counts_beyond_the_engine_limits_are_refused_as_by_set_mesh(face_rows, vertex_rows, what):
    vertices, faces = huge_rows(vertex_rows, np.float64), huge_rows(face_rows, np.int32)
    error, message = raised(lambda: _native.simplify(vertices, faces))
    limit = 2147483647 if what == "vertex" else 715827882
    rows = vertex_rows if what == "vertex" else face_rows
    assert (error, message) == (OverflowError, f"simplify() got {rows} {what} rows; at most {limit} are supported")
