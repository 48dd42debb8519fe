"""The tool's two collapse orders: greedy (the default) and exact.

The greedy order's result is a function of the mesh and the options alone:
the same bits at any thread count and in any units. The exact order is
pySimplify's threshold passes, whose bits tests/test_tools_api.py pins.
"""
import numpy as np
import pytest
import trimesh

from command import decimora
from decimora_tools import EngineOptions, simplify
from interrupted import interrupted_call
from tool_meshes import MESHES, noisy_sphere

BUNNY = MESHES / "stanford-bunny.obj"


def noisy_grid(n=120, seed=0):
    """An open n x n height field: 2 n**2 triangles, one open border."""
    rng = np.random.default_rng(seed)
    x, y = np.meshgrid(np.arange(n + 1.0), np.arange(n + 1.0))
    vertices = np.column_stack([x.ravel(), y.ravel(), 0.05 * rng.standard_normal(x.size)])
    i = (np.arange(n)[None, :] + (n + 1) * np.arange(n)[:, None]).ravel()
    faces = np.concatenate([np.column_stack([i, i + 1, i + n + 2]), np.column_stack([i, i + n + 2, i + n + 1])])
    return trimesh.Trimesh(vertices, faces, process=False)


def border_positions(mesh):
    edges = np.sort(mesh.faces[:, [0, 1, 1, 2, 2, 0]].reshape(-1, 2), axis=1)
    unique, uses = np.unique(edges, axis=0, return_counts=True)
    return {tuple(mesh.vertices[v]) for v in np.unique(unique[uses == 1])}


def same_bits(a, b):
    return np.array_equal(a.faces, b.faces) and a.vertices.tobytes() == b.vertices.tobytes()


def test_the_tools_default_is_the_greedy_order_and_exact_is_asked_for_by_name():
    sphere = noisy_sphere(subdivisions=4)
    _, default = simplify(sphere, 500)
    _, exact = simplify(sphere, 500, order="exact")
    assert (EngineOptions().order, default.order, exact.order) == ("greedy", "greedy", "exact")
    assert default.target_reached and default.max_quadric_error > 0 and "greedy order" in str(default)
    # lossless is a mode of the exact order's threshold: it runs that order.
    assert simplify(sphere, 500, lossless=True)[1].order == "exact"


@pytest.mark.parametrize("mesh", [noisy_sphere(subdivisions=6), noisy_grid(200)], ids=["sphere", "open grid"])
def test_greedy_gives_the_same_bits_at_every_thread_count(mesh):
    # 81,920 and 80,000 triangles: several regions, shared out among the workers.
    one, _ = simplify(mesh, 0.05, threads=1)
    for threads in (2, 4, 0):
        out, _ = simplify(mesh, 0.05, threads=threads)
        assert same_bits(out, one), threads


@pytest.mark.parametrize("border, keeps_every_vertex, stays_put", [
    ("lock", True, True),     # every border vertex stays
    ("slide", False, True),   # straight runs thin out, the rest keep their positions
    ("free", False, False),   # the border moves
])
def test_greedy_border_modes_keep_what_they_promise(border, keeps_every_vertex, stays_put):
    grid = noisy_grid()
    before = border_positions(grid)
    out, report = simplify(grid, 0.1, border=border)
    assert report.target_reached
    assert (before <= {tuple(p) for p in out.vertices}) == keeps_every_vertex
    assert (border_positions(out) <= before) == stays_put
    # The grid's four corners, where the border turns, survive unless freed.
    corners = {p for p in before if p[0] in (0, 120) and p[1] in (0, 120)}
    assert len(corners) == 4 and (corners <= border_positions(out)) == stays_put


def test_preserve_border_maps_onto_the_border_modes():
    grid = noisy_grid(40)
    slide, _ = simplify(grid, 0.1, border="slide")
    assert same_bits(simplify(grid, 0.1)[0], slide)
    assert same_bits(simplify(grid, 0.1, preserve_border=True)[0], slide)
    assert same_bits(simplify(grid, 0.1, preserve_border=False)[0], simplify(grid, 0.1, border="free")[0])
    # The exact order locks a kept border, as it always has.
    assert same_bits(simplify(grid, 0.1, order="exact")[0], simplify(grid, 0.1, order="exact", border="lock")[0])


def test_with_attributes_the_border_slides_by_default_and_locks_when_asked():
    grid = noisy_grid(40)
    grid.visual = trimesh.visual.TextureVisuals(uv=grid.vertices[:, :2] / 40)
    before = border_positions(grid)
    locked, _ = simplify(grid, 0.05, border="lock")
    slid, report = simplify(grid, 0.05)
    assert report.order == "greedy" and report.target_reached and before <= {tuple(p) for p in locked.vertices}
    assert border_positions(slid) < before
    assert same_bits(slid, simplify(grid, 0.05, border="free")[0])


@pytest.mark.parametrize("options, message", [
    (dict(border="lock", preserve_border=False), "border 'lock' keeps open borders, which preserve_border=False"),
    (dict(border="slide", order="exact"), "border 'slide' is the greedy order's"),
    (dict(border="edge"), "border must be 'auto', 'lock', 'slide' or 'free', not 'edge'"),
])
def test_a_border_mode_the_other_options_contradict_is_a_value_error(options, message):
    with pytest.raises(ValueError, match=message):
        EngineOptions(**options)


@pytest.mark.parametrize("options, message", [
    (dict(border="slide", preserve_border=False), r"got preserve_border=False, which frees open borders, with "
                                                  r"border='slide'"),
    (dict(border="slide", order="exact"), r"got border='slide' with order='exact'"),
])
def test_the_native_call_refuses_a_contradicted_border_mode(options, message):
    from decimora_tools import _native

    grid = noisy_grid(4)
    with pytest.raises(ValueError, match=message):
        _native.simplify(grid.vertices, grid.faces, **options)


def test_greedy_says_what_stopped_it_above_the_target_and_what_helps():
    grid = noisy_grid(20)
    _, held = simplify(grid, 2, border="lock")
    assert not held.target_reached
    assert "open-border vertices" in held.reason and "--free-border" in held.reason
    assert "absolute error threshold" not in held.reason  # the exact order's schedule is not the greedy's
    _, freed = simplify(grid, 2, preserve_border=False)
    assert freed.triangles_after < held.triangles_after


def test_greedy_is_unit_free():
    # Scaling by a power of two changes no bit but the exponents; 1e6 and
    # 1e-6 round every coordinate, so only the count is kept.
    mesh = trimesh.load(BUNNY, process=False) if BUNNY.exists() else noisy_sphere(subdivisions=5)
    unit, report = simplify(mesh, 0.05)
    for k in (-40, 12):
        scaled, _ = simplify((mesh.vertices * 2.0**k, mesh.faces), 0.05)
        np.testing.assert_array_equal(scaled.faces, unit.faces)
        assert scaled.vertices.tobytes() == (unit.vertices * 2.0**k).tobytes()
    for scale in (1e6, 1e-6):
        _, far = simplify((mesh.vertices * scale, mesh.faces), 0.05)
        assert far.target_reached and far.triangles_after == report.triangles_after, scale


def test_greedy_stopped_by_a_signal_raises_and_the_next_call_is_whole():
    run = interrupted_call(0.05, threads=1)
    assert run.raised == "KeyboardInterrupt"
    assert run.raised_in == "in_engine"  # raised while the engine ran
    assert run.report.target_reached and run.after.is_watertight


@pytest.mark.parametrize("make", [
    lambda: simplify(noisy_sphere(subdivisions=1), 0.5, order="fast"),
    lambda: EngineOptions(order="regions"),
], ids=["simplify", "EngineOptions"])
def test_an_unknown_order_is_a_clear_value_error(make):
    with pytest.raises(ValueError, match=r"^order must be 'greedy' or 'exact', not '"):
        make()


def test_an_unknown_order_is_a_usage_error_of_the_command(tmp_path):
    run = decimora("--order", "fast")
    assert run.returncode == 2
    assert "--order: invalid choice: 'fast' (choose from 'greedy', 'exact')" in run.stderr


def test_report_rows_name_the_order_that_ran(tmp_path):
    import json

    from tool_meshes import sphere_file

    source = sphere_file(tmp_path / "ball.ply")
    run = decimora(source, "-o", tmp_path / "out.ply", "--report", tmp_path / "r.json")
    assert run.returncode == 0, run.stderr
    (row,) = json.loads((tmp_path / "r.json").read_text())
    assert row["order"] == "greedy" and row["max_quadric_error"] > 0
