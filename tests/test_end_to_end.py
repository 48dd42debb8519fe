"""End-to-end behaviour of load -> simplify -> read back, on generated and real meshes."""
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import trimesh

import decimora
from tool_meshes import HELPERS, MESHES, arrays, grid, noisy_sphere

REPO = pathlib.Path(__file__).resolve().parents[1]
REAL_MESHES = sorted(MESHES.glob("*.obj")) if MESHES.is_dir() else []
needs_real_meshes = pytest.mark.skipif(
    not REAL_MESHES, reason=f"no *.obj test meshes in {MESHES}; set DECIMORA_MESHES to a folder of them"
)


def closed_sphere(subdivisions=4):
    """Closed mesh: no border at all."""
    return arrays(noisy_sphere(subdivisions, noise=0.02))


def noisy_grid():
    """Open height field: one square border."""
    return grid(40, unit=True, noise=0.02, seed=1)


def load_real(path):
    return arrays(trimesh.load(path, force="mesh", process=False))


def border_vertex_positions(mesh):
    """Positions of the vertices on edges used by exactly one face."""
    faces = np.asarray(mesh.faces)
    edges = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
    unique, counts = np.unique(edges, axis=0, return_counts=True)
    ids = np.unique(unique[counts == 1])
    return {tuple(p) for p in np.asarray(mesh.vertices)[ids]}


def simplify(mesh, **params):
    s = decimora.pySimplify()
    s.setMesh(mesh)
    s.simplify_mesh(verbose=False, **params)
    return s, s.getMesh()


def assert_packed(result):
    faces = np.asarray(result.faces)
    if len(faces):
        assert faces.min() >= 0 and faces.max() < len(result.vertices)
    assert np.array_equal(np.unique(faces), np.arange(len(result.vertices))), "every vertex is used"


GENERATED = {"sphere": closed_sphere, "grid": noisy_grid}


@pytest.mark.parametrize("kind", sorted(GENERATED))
@pytest.mark.parametrize("ratio", [0.5, 0.1])
def test_generated_mesh_is_packed_and_reaches_target(kind, ratio):
    mesh = GENERATED[kind]()
    target = int(len(mesh.faces) * ratio)
    _, result = simplify(mesh, target_count=target)
    assert_packed(result)
    assert 0 < len(result.faces) <= target


@needs_real_meshes
@pytest.mark.parametrize("path", REAL_MESHES, ids=[p.stem for p in REAL_MESHES])
def test_real_mesh_is_packed_keeps_border_and_reaches_target(path):
    mesh = load_real(path)
    target = len(mesh.faces) // 4
    _, result = simplify(mesh, target_count=target, preserve_border=True)
    assert_packed(result)
    assert 0 < len(result.faces) <= target
    kept = {tuple(p) for p in result.vertices}
    assert border_vertex_positions(mesh) <= kept


def test_preserve_border_keeps_every_border_vertex_in_place():
    mesh = noisy_grid()
    border = border_vertex_positions(mesh)
    _, result = simplify(mesh, target_count=len(mesh.faces) // 10, preserve_border=True)
    assert border <= {tuple(p) for p in result.vertices}


def test_free_border_lets_border_vertices_go():
    mesh = noisy_grid()
    border = border_vertex_positions(mesh)
    _, result = simplify(mesh, target_count=len(mesh.faces) // 10, preserve_border=False)
    assert_packed(result)
    assert not border <= {tuple(p) for p in result.vertices}


def test_face_normals_are_the_unit_normals_of_the_returned_triangles():
    _, result = simplify(closed_sphere(), target_count=200)
    v = result.vertices[result.faces]
    n = np.cross(v[:, 1] - v[:, 0], v[:, 2] - v[:, 0])
    n /= np.linalg.norm(n, axis=1, keepdims=True)
    np.testing.assert_allclose(result.face_normals, n, rtol=0, atol=1e-12)


def test_second_call_continues_from_the_packed_result():
    s, first = simplify(closed_sphere(), target_count=1000)
    # A target already met makes no pass: the packed mesh comes back as it was.
    s.simplify_mesh(target_count=len(first.faces), verbose=False)
    same = s.getMesh()
    assert np.array_equal(same.faces, first.faces) and np.array_equal(same.vertices, first.vertices)
    s.simplify_mesh(target_count=300, verbose=False)
    second = s.getMesh()
    assert_packed(second)
    assert len(second.faces) <= 300 < len(first.faces)


def test_simplify_prints_one_timing_line(capsys):
    s = decimora.pySimplify()
    s.setMesh(closed_sphere(subdivisions=3))
    capsys.readouterr()
    assert s.simplify_mesh(target_count=100, verbose=False) is None
    out = capsys.readouterr().out
    assert out.startswith("simplified mesh in ") and out.endswith(" seconds \n") and out.count("\n") == 1


def test_trimesh_mesh_round_trips_to_a_trimesh_result():
    mesh = trimesh.creation.icosphere(subdivisions=3)
    _, result = simplify(mesh, target_count=300)
    assert isinstance(result, trimesh.Trimesh)
    assert_packed(result)
    assert len(result.faces) <= 300


DIGEST_SCRIPT = textwrap.dedent(
    """
    import hashlib, sys
    import numpy as np, trimesh, decimora
    from tool_meshes import arrays, noisy_sphere
    path, target = sys.argv[1], int(sys.argv[2])
    if path == "sphere":
        m = arrays(noisy_sphere(5, seed=7, noise=0.02))
    else:
        m = trimesh.load(path, force="mesh", process=False)
    s = decimora.pySimplify()
    s.setMesh(m)
    s.simplify_mesh(target_count=target, verbose=False)
    r = s.getMesh()
    h = hashlib.sha256()
    for a in (r.faces, r.vertices, r.face_normals):
        h.update(np.ascontiguousarray(a).tobytes())
    sys.stderr.write(h.hexdigest())
    """
)


def fresh_process_digest(source, target):
    done = subprocess.run([sys.executable, "-c", DIGEST_SCRIPT, str(source), str(target)],
                          capture_output=True, text=True, check=True, cwd=HELPERS)
    return done.stderr.strip().splitlines()[-1]


@pytest.mark.parametrize("source, target", [("sphere", 2000)] + (
    [(MESHES / "stanford-bunny.obj", 5000)] if (MESHES / "stanford-bunny.obj").exists() else []),
    ids=lambda x: getattr(x, "stem", str(x)))
def test_result_is_bitwise_identical_in_a_fresh_process(source, target):
    assert fresh_process_digest(source, target) == fresh_process_digest(source, target)


def test_example_script_simplifies_a_file_to_its_target(tmp_path, capsys):
    sys.path.insert(0, str(REPO / "examples"))
    try:
        import simplify as example
    finally:
        sys.path.pop(0)
    source, output = tmp_path / "sphere.ply", tmp_path / "small.ply"
    trimesh.creation.icosphere(subdivisions=4).export(source)  # 5,120 triangles
    assert example.main([str(source), "-t", "10%", "-o", str(output)]) == 0
    assert "sphere.ply: 5,120 -> " in capsys.readouterr().out
    result = trimesh.load(output, force="mesh")
    assert 0 < len(result.faces) <= 512
    assert np.array_equal(np.unique(result.faces), np.arange(len(result.vertices)))
