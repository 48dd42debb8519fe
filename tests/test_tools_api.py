"""decimora_tools.simplify: inputs, targets, the report, the manifold guard and the store lock."""
import threading

import numpy as np
import pytest
import trimesh
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import decimora
import decimora_tools
from decimora_tools import (DroppedAttributesWarning, EngineOptions, MeshInputError, TargetError, resolve_target,
                            simplify)
from interrupted import interrupted_call
from tool_meshes import noisy_sphere, roughened


def manifold_faults(mesh):
    """(edges not shared by exactly two triangles, triangles repeating another's corners)."""
    faces = np.asarray(mesh.faces, dtype=np.int64)
    edges = np.sort(faces[:, [0, 1, 1, 2, 2, 0]].reshape(-1, 2), axis=1)
    _, uses = np.unique(edges, axis=0, return_counts=True)
    _, repeats = np.unique(np.sort(faces, axis=1), axis=0, return_counts=True)
    return int((uses != 2).sum()), int((repeats > 1).sum())


def is_closed_manifold(mesh):
    return manifold_faults(mesh) == (0, 0) and mesh.is_winding_consistent


@pytest.mark.parametrize("target, count", [
    (5000, 5000), (5000.0, 5000), (1e3, 1000), ("1e3", 1000), (1, 1), ("1", 1),
    (0.1, 1000), ("0.25", 2500), ("10%", 1000), ("100%", 10000), (" 2.5% ", 250),
])
def test_target_forms(target, count):
    assert resolve_target(target, 10000) == count


@pytest.mark.parametrize("target, message", [
    (0, "no triangles"), ("0", "no triangles"), ("0%", "no triangles"), (-5, "no triangles"),
    (0.00001, "under one triangle"), ("0.001%", "under one triangle"),
    ("200%", "more than the whole mesh"), (2.5, "neither a whole count"),
    ("ten", "not a count"), (float("nan"), "no triangles"), (True, "count or a fraction"), ("x%", "percentage"),
])
def test_target_refusals(target, message):
    with pytest.raises(TargetError, match=message):
        resolve_target(target, 10000)


def test_trimesh_pair_and_path_give_the_same_result(tmp_path):
    mesh = noisy_sphere()
    mesh.vertices = mesh.vertices.astype(np.float32).astype(np.float64)  # PLY stores float32
    path = tmp_path / "sphere.ply"
    mesh.export(path)
    results = [simplify(m, 0.1)[0] for m in (mesh, (mesh.vertices, mesh.faces.astype(np.int32)), str(path))]
    for other in results[1:]:
        np.testing.assert_array_equal(other.faces, results[0].faces)
        np.testing.assert_array_equal(other.vertices, results[0].vertices)


def test_arrays_go_to_the_store_as_they_are():
    # A target at the input's size collapses nothing: with the exact order
    # vertices come back in their own order, duplicates included, as no
    # rebuild from triangles ran. The greedy order takes vertices at one
    # position as one vertex (a seam is no border) and keeps their order.
    vertices = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 0, 0], [1, 1, 0]], dtype=float)
    faces = np.array([[0, 1, 2], [3, 4, 2]])
    out, report = simplify((vertices, faces), 2, order="exact")
    np.testing.assert_array_equal(out.vertices, vertices)
    np.testing.assert_array_equal(out.faces, faces)
    assert (report.collapses, report.triangles_after, report.target_reached) == (0, 2, True)
    merged, _ = simplify((vertices, faces), 2, merge=True, order="exact")
    assert len(merged.vertices) == 4
    greedy, report = simplify((vertices, faces), 2)
    np.testing.assert_array_equal(greedy.vertices, vertices[[0, 1, 2, 4]])
    np.testing.assert_array_equal(greedy.faces, [[0, 1, 2], [1, 3, 2]])
    assert (report.collapses, report.triangles_after) == (0, 2)


def test_report_describes_the_run():
    mesh = noisy_sphere(subdivisions=4)
    out, report = simplify(mesh, 500)
    assert (report.triangles_before, report.vertices_before) == (5120, 2562)
    assert (report.triangles_after, report.vertices_after) == (len(out.faces), len(out.vertices))
    assert report.target == 500 and report.target_reached and report.reason is None
    assert report.triangles_after <= 500
    assert report.collapses > 0 and report.max_quadric_error > 0
    assert min(report.load_seconds, report.simplify_seconds, report.build_seconds) >= 0


def test_unreached_target_says_why():
    # An open grid with its border locked: a handful of triangles is out of reach.
    grid = trimesh.creation.box().subdivide().subdivide()
    grid.update_faces(grid.face_normals[:, 2] > 0.5)  # the top face alone: an open square
    grid.remove_unreferenced_vertices()
    _, report = simplify(grid, 2, border="lock")
    assert not report.target_reached
    assert "open borders" in report.reason
    _, freed = simplify(grid, 2, preserve_border=False)
    assert freed.triangles_after < report.triangles_after
    _, stopped = simplify(noisy_sphere(), 10, iterations=3, order="exact")
    assert "iteration limit (3 passes)" in stopped.reason


@pytest.mark.parametrize("mesh, error, match", [
    ((np.zeros((3, 3)), np.array([[0, 1, 3]])), ValueError, "face index 3 in face row 0 is out of range for 3 vertices"),
    ((np.zeros((3, 3)), np.array([[0, -1, 2]])), ValueError, "face index -1 in face row 0 "),
    ((np.zeros((3, 3)), np.zeros((0, 3), dtype=int)), MeshInputError, "no triangles"),
    ((np.zeros((3, 3)), np.zeros((1, 3))), MeshInputError, "integers"),
    ((np.zeros((3, 2)), np.array([[0, 1, 2]])), MeshInputError, r"\(n, 3\)"),
    (42, TypeError, "trimesh.Trimesh"),
])
def test_bad_input_is_refused(mesh, error, match):
    with pytest.raises(error, match=match):
        simplify(mesh, 1)


def test_pysimplify_keeps_its_own_store():
    s = decimora.pySimplify()
    cube = trimesh.creation.box()
    s.setMesh(cube)
    simplify(noisy_sphere(), 0.1)
    assert len(s.getMesh().faces) == 12


def test_guard_keeps_the_demo_sphere_manifold():
    sphere = noisy_sphere(subdivisions=6)
    for order in ("greedy", "exact"):
        guarded, _ = simplify(sphere, 0.1, order=order)
        assert is_closed_manifold(guarded) and guarded.is_watertight, order
    # What the guard is there for: without it the exact order leaves fins and doubled triangles.
    unguarded, _ = simplify(sphere, 0.1, keep_manifold=False, order="exact")
    assert manifold_faults(unguarded) != (0, 0)


def closed_meshes():
    hull = st.builds(lambda seed, n: trimesh.convex.convex_hull(np.random.default_rng(seed).normal(size=(n, 3))),
                     st.integers(0, 2**32 - 1), st.integers(8, 400))
    sphere = st.builds(lambda seed, sub, noise: noisy_sphere(sub, seed, noise), st.integers(0, 2**32 - 1),
                       st.integers(1, 4), st.floats(0.0, 0.2))

    def torus(seed, major, minor, noise):
        mesh = trimesh.creation.torus(major_radius=1.0, minor_radius=0.4, major_sections=major,
                                      minor_sections=minor)
        return roughened(mesh, seed, noise)

    tori = st.builds(torus, st.integers(0, 2**32 - 1), st.integers(6, 48), st.integers(4, 24), st.floats(0.0, 0.1))
    return st.one_of(hull, sphere, tori)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(mesh=closed_meshes(), fraction=st.floats(0.005, 0.9), aggressiveness=st.floats(3.0, 9.0))
def test_closed_manifold_in_closed_manifold_out(mesh, fraction, aggressiveness):
    assert is_closed_manifold(mesh)
    count = max(1, int(len(mesh.faces) * fraction))
    out, report = simplify(mesh, count, aggressiveness=aggressiveness)
    assert is_closed_manifold(out), report
    assert out.euler_number == mesh.euler_number


def test_threads_hammering_simplify_get_whole_meshes():
    meshes = [noisy_sphere(subdivisions=3 + i % 2, seed=i) for i in range(4)]
    expected = [simplify(m, 0.2)[0] for m in meshes]
    failures = []

    def hammer(k):
        for round_ in range(6):
            i = (k + round_) % len(meshes)
            out, _ = simplify(meshes[i], 0.2)
            if not (np.array_equal(out.faces, expected[i].faces)
                    and np.array_equal(out.vertices, expected[i].vertices)):
                failures.append((k, round_, i))

    threads = [threading.Thread(target=hammer, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_a_signal_during_the_run_raises_and_leaves_the_tool_usable():
    # The engine polls for signals while it runs: a handler that raises ends
    # the call with its exception, and the next call starts from a clean store.
    run = interrupted_call(0.02, keep_manifold=False, iterations=1000)
    assert run.raised == "KeyboardInterrupt"
    # The handler ran while the engine was working, not before or after it.
    assert run.raised_in == "in_engine"
    report = run.report
    assert report.triangles_before == 5120 and report.target_reached and is_closed_manifold(run.after)


@pytest.mark.parametrize("options", [
    {},
    {"aggressiveness": 5.0, "update_rate": 3},
    {"preserve_border": False},
    {"lossless": True, "threshold_lossless": 1e-4},
    {"iterations": 7},
], ids=lambda o: ",".join(o) or "defaults")
def test_without_the_guard_results_are_pysimplifys_bit_for_bit(options, capsys):
    import types

    sphere = noisy_sphere(subdivisions=4, noise=0.03)
    opened = trimesh.Trimesh(sphere.vertices, sphere.faces[sphere.vertices[sphere.faces[:, 0], 2] < 0.5],
                             process=False)  # a sphere with its cap cut off: an open border
    names = {"iterations": "max_iterations"}
    for mesh in (sphere, opened):
        s = decimora.pySimplify()
        s.setMesh(types.SimpleNamespace(faces=mesh.faces, vertices=mesh.vertices))
        s.simplify_mesh(target_count=0 if options.get("lossless") else 300, verbose=False,
                        **{names.get(k, k): v for k, v in options.items()})
        expected = s.getMesh()
        out, _ = simplify(mesh, 300, keep_manifold=False, order="exact", **options)
        np.testing.assert_array_equal(out.faces, expected.faces)
        np.testing.assert_array_equal(out.vertices, expected.vertices)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_vertices_are_refused_with_their_count(bad):
    mesh = noisy_sphere(subdivisions=2)
    vertices = mesh.vertices.copy()
    vertices[[3, 7, 9], 1] = bad
    with pytest.raises(ValueError, match="3 of 162 vertices have a coordinate that is NaN or infinite"):
        simplify((vertices, mesh.faces), 0.5)


def test_finite_vertices_whose_sum_overflows_are_taken():
    mesh = noisy_sphere(subdivisions=2)
    vertices = mesh.vertices * 1e307  # finite, but their sum is not
    out, report = simplify((vertices, mesh.faces), 0.5)
    assert report.target_reached and np.isfinite(out.vertices).all()


def test_without_attributes_a_scene_is_flattened_with_one_warning():
    scene = trimesh.Scene()
    scene.add_geometry(noisy_sphere(subdivisions=2))
    scene.add_geometry(noisy_sphere(subdivisions=2, seed=1), transform=trimesh.transformations.translation_matrix(
        [5, 0, 0]))
    with pytest.warns(DroppedAttributesWarning) as caught:
        out, report = simplify(scene, 0.5, attributes=False)
    assert len(caught) == 1 and "flattened into one mesh" in str(caught[0].message)
    assert report.triangles_before == 640 and report.target_reached
    assert out.bounds[1, 0] > 5  # the second part kept its place
    assert len(out.split(only_watertight=False)) == 2


@pytest.mark.parametrize("options", [{"attributes": False}, {"order": "exact"}], ids=["attributes-off", "exact"])
def test_a_mesh_with_colours_warns_once_when_its_colours_are_dropped(options):
    mesh = noisy_sphere(subdivisions=2)
    mesh.visual.vertex_colors = np.tile([255, 0, 0, 255], (len(mesh.vertices), 1))
    with pytest.warns(DroppedAttributesWarning, match="drops: vertex colours") as caught:
        out, _ = simplify(mesh, 0.5, **options)
    assert len(caught) == 1 and out.visual.kind is None


@pytest.mark.parametrize("scale, says", [(1e6, "large against the absolute error threshold"),
                                         (1e-100, "too small for the engine's arithmetic")])
def test_a_mesh_far_from_unit_size_says_its_size_is_what_stopped_it(scale, says):
    # The exact order's threshold schedule is absolute (the greedy order is
    # unit-free: tests/test_collapse_orders.py).
    sphere = noisy_sphere(subdivisions=4)
    _, unit = simplify(sphere, 0.1, order="exact")
    scaled = trimesh.Trimesh(sphere.vertices * scale, sphere.faces, process=False)
    _, report = simplify(scaled, 0.1, order="exact")
    assert unit.target_reached and not report.target_reached
    assert says in report.reason and "scale the mesh to about unit size" in report.reason


def test_report_prints_one_field_per_line():
    _, report = simplify(noisy_sphere(subdivisions=3), 100, iterations=2, order="exact")
    text = str(report)
    assert text.splitlines()[0].startswith("triangles         1,280 -> ")
    assert "why not reached   the iteration limit (2 passes)" in text
    assert all(len(line) < 200 for line in text.splitlines())


def test_options_are_checked_once_for_every_face():
    with pytest.raises(ValueError, match="aggressiveness must be 0 or more"):
        simplify(noisy_sphere(subdivisions=1), 0.5, aggressiveness=-1)
    with pytest.raises(ValueError, match="aggressiveness must be 0 or more"):
        EngineOptions(aggressiveness=-1)
    options = EngineOptions(aggressiveness=5, update_rate=3, order="exact")
    assert simplify(noisy_sphere(), 0.1, options=options)[1].triangles_after == \
        simplify(noisy_sphere(), 0.1, aggressiveness=5, update_rate=3, order="exact")[1].triangles_after


def test_the_package_has_a_version():
    import importlib.metadata

    assert decimora_tools.__version__ == importlib.metadata.version("decimora")
