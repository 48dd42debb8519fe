"""Reference and memory leaks: repeating setMesh, simplify_mesh and getMesh,
the failing calls included, leaves the reference counts of their arguments and
the interpreter's live-object count where they were, and once the store has
held its largest mesh, further cycles do not grow the process."""
import contextlib
import gc
import io
import os
import sys
import types
import warnings

import numpy as np
import pytest
import trimesh

import decimora
from mesh_probe import UNDER_ASAN, KeywordsTrimesh
from tool_meshes import grid

ROUNDS = 400


class Hostile(Exception):
    pass


class IntLike:
    def __int__(self):
        return 40


class FloatLike:
    def __float__(self):
        return 7.0


class BadBool:
    def __bool__(self):
        raise Hostile("bool")


class RaisingVertices:
    faces = np.array([[0, 1, 2]])

    @property
    def vertices(self):
        raise Hostile("vertices")


def grid_mesh(n):
    """Open n x n height field of 2 (n-1)^2 triangles, gently waved."""
    return grid(n, unit=True, height=lambda x, y: 0.05 * np.sin(7 * x) * np.cos(5 * y))


SMALL = grid_mesh(8)
TRIMESH = trimesh.creation.icosphere(subdivisions=1)


def raw_get_mesh(s):
    """getMesh with trimesh's own allocations (and their noise) left out."""
    saved = decimora.tr
    decimora.tr = KeywordsTrimesh
    try:
        return s.getMesh()
    finally:
        decimora.tr = saved


def scene_like():
    first = types.SimpleNamespace(faces=SMALL.faces, vertices=SMALL.vertices, merge_vertices=lambda: None)
    return types.SimpleNamespace(geometry={"first": first})


@contextlib.contextmanager
def quiet():
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(
        io.StringIO()
    ):
        warnings.simplefilter("ignore")
        yield


def run_quietly(call):
    with quiet():
        try:
            call()
        except Exception:
            pass


def growth(call, rounds=ROUNDS, batches=4):
    """Live GC objects and allocated interpreter memory blocks gained over
    `rounds` calls, the least of a few batches after a warm-up. Caches that
    fill once show up in one batch only; a leak of one object per call shows
    up in every batch as at least `rounds`."""
    for _ in range(50):
        run_quietly(call)
    gained = []
    for _ in range(batches):
        gc.collect()
        objects, blocks = len(gc.get_objects()), sys.getallocatedblocks()
        for _ in range(rounds):
            run_quietly(call)
        gc.collect()
        gained.append((len(gc.get_objects()) - objects, sys.getallocatedblocks() - blocks))
    return min(g[0] for g in gained), min(g[1] for g in gained)


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


# Each case: the call to repeat on `s` and the argument objects whose
# reference counts it must leave alone.
def cases(s):
    ragged = types.SimpleNamespace(faces=[[0, 1, 2], [0, 1]], vertices=SMALL.vertices)
    bad_index = types.SimpleNamespace(faces=np.array([[0, 1, 99]]), vertices=SMALL.vertices)
    two_columns = types.SimpleNamespace(faces=np.array([[0, 1]]), vertices=SMALL.vertices)
    flat = types.SimpleNamespace(faces=np.array([0, 1, 2]), vertices=SMALL.vertices)
    no_vertices = types.SimpleNamespace(faces=SMALL.faces)
    not_a_mesh = object()
    raising = RaisingVertices()
    scene = scene_like()
    int_like, float_like, bad_bool, big = IntLike(), FloatLike(), BadBool(), 2**40
    name_x, target_x = "x", "x"
    return {
        "setMesh object with faces": (lambda: s.setMesh(SMALL), [SMALL, SMALL.faces, SMALL.vertices]),
        "setMesh trimesh": (lambda: s.setMesh(TRIMESH), [TRIMESH]),
        "setMesh scene": (lambda: s.setMesh(scene), [scene, scene.geometry]),
        "setMesh refused: face index": (lambda: s.setMesh(bad_index), [bad_index, bad_index.faces]),
        "setMesh refused: two columns": (lambda: s.setMesh(two_columns), [two_columns, two_columns.faces]),
        "setMesh refused: 1-D faces": (lambda: s.setMesh(flat), [flat, flat.faces]),
        "setMesh refused: ragged faces": (lambda: s.setMesh(ragged), [ragged, ragged.faces]),
        "setMesh refused: no vertices": (lambda: s.setMesh(no_vertices), [no_vertices, no_vertices.faces]),
        "setMesh refused: vertices raise": (lambda: s.setMesh(raising), [raising]),
        "setMesh refused: not a mesh": (lambda: s.setMesh(not_a_mesh), [not_a_mesh]),
        "simplify_mesh": (
            lambda: (s.setMesh(SMALL), s.simplify_mesh(int_like, 5, float_like, int_like, False, K=int_like)),
            [int_like, float_like]),
        "simplify_mesh refused: truth test raises": (
            lambda: s.simplify_mesh(10, verbose=False, lossless=bad_bool), [bad_bool]),
        "simplify_mesh refused: update_rate 0": (lambda: s.simplify_mesh(int_like, 0, float_like), [int_like, float_like]),
        "simplify_mesh refused: target not an integer": (lambda: s.simplify_mesh(target_x), [target_x]),
        "simplify_mesh refused: overflow": (lambda: s.simplify_mesh(big), [big]),
        "simplify_mesh refused: max_iterations": (lambda: s.simplify_mesh(10, max_iterations=name_x), [name_x]),
        "simplify_mesh refused: unexpected keyword": (lambda: s.simplify_mesh(10, targett=int_like), [int_like]),
        "simplify_mesh refused: multiple values": (lambda: s.simplify_mesh(int_like, target_count=int_like),
                                                   [int_like]),
        "simplify_mesh refused: eleven positional": (lambda: s.simplify_mesh(*([int_like] * 11)), [int_like]),
        "getMesh": (lambda: raw_get_mesh(s), [KeywordsTrimesh, decimora.np, decimora.int32, decimora.float64]),
        "getMesh refused: argument": (lambda: s.getMesh(int_like), [int_like]),
    }


@pytest.mark.parametrize("name", sorted(cases(None)))
def test_repeated_calls_leak_nothing(name):
    s = decimora.pySimplify()
    s.setMesh(SMALL)
    call, arguments = cases(s)[name]
    run_quietly(call)
    # Garbage left by earlier tests may still hold shared objects such as
    # numpy's types; collect it so that only these calls count.
    gc.collect()
    before = refcounts(arguments)
    objects, blocks = growth(call)
    gc.collect()
    assert refcounts(arguments) == before, "reference counts of the arguments changed"
    assert objects < ROUNDS // 2, f"{objects} live objects gained over {ROUNDS} calls"
    assert blocks < ROUNDS // 2, f"{blocks} memory blocks gained over {ROUNDS} calls"


def test_get_mesh_arrays_belong_to_the_result_alone(monkeypatch):
    s = decimora.pySimplify()
    s.setMesh(SMALL)
    monkeypatch.setattr(decimora, "tr", KeywordsTrimesh)
    result = s.getMesh()
    for key in ("vertices", "faces", "face_normals"):
        # One reference from the dict, one from getrefcount's own argument.
        count = sys.getrefcount(result[key])
        assert count == 2, key


@pytest.mark.parametrize("fail_at", ["np.zeros", "tr.Trimesh"])
def test_get_mesh_failure_releases_the_arrays_it_built(fail_at, monkeypatch):
    """getMesh fails after building its arrays; none of them may stay alive."""
    s = decimora.pySimplify()
    s.setMesh(SMALL)
    built = []

    def zeros(shape, dtype):
        if fail_at == "np.zeros" and len(built) == 2:
            raise Hostile("third array")
        a = np.zeros(shape, dtype=dtype)
        built.append(a)
        return a

    def failing_trimesh(**kwargs):
        raise Hostile("Trimesh")

    monkeypatch.setattr(decimora, "np", types.SimpleNamespace(zeros=zeros, array=np.array))
    monkeypatch.setattr(decimora, "tr", types.SimpleNamespace(Trimesh=failing_trimesh))
    try:
        s.getMesh()
    except Hostile:
        pass  # no name bound: the traceback and its frames go with the exception
    else:
        pytest.fail("getMesh did not raise")
    gc.collect()
    assert built, "the stand-in np.zeros was not used"
    counts = [sys.getrefcount(a) for a in built]
    assert counts == [3] * len(built), "the list, the loop variable and getrefcount's argument only"


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# The sanitizer keeps freed blocks in quarantine instead of reusing them, so
# resident memory there grows with every free, leak or not.
@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer holds freed memory in quarantine")
def test_memory_stays_flat_once_the_store_held_its_largest_mesh():
    big = grid_mesh(300)  # 178,802 triangles
    footprint = big.faces.nbytes + big.vertices.nbytes
    s = decimora.pySimplify()

    def cycle():
        with quiet():
            s.setMesh(big)
            s.getMesh()
            s.simplify_mesh(target_count=len(big.faces) // 4, verbose=False)
            s.getMesh()
            s.setMesh(SMALL)
            s.getMesh()
        gc.collect()  # trimesh meshes hold reference cycles: free them each cycle

    for _ in range(2):
        cycle()
    start = rss_bytes()
    for _ in range(8):
        cycle()
    grown = rss_bytes() - start
    # One leaked copy of the input per cycle would add 8 footprints.
    assert grown < footprint, f"RSS grew by {grown} bytes over 8 cycles (input is {footprint} bytes)"
