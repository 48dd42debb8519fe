"""Attributes through the greedy order: _native.simplify's corner tables and simplify_model's round trips."""
import numpy as np
import pytest
import trimesh

from decimora_tools import _native
from decimora_tools.attributes import from_trimesh, simplify_model, to_scene, to_trimesh
from decimora_tools.options import EngineOptions


def seamed_sphere(rows=16, columns=24):
    """A latitude-longitude sphere with texture coordinates (u, v) = (longitude, latitude) / turn.

    The column at u = 1 repeats the one at u = 0 (same positions, other
    values), so welded positions carry a seam from pole to pole; each pole is
    one vertex per column, welded to one where the seam and the fan meet.
    """
    u = np.linspace(0.0, 1.0, columns + 1)
    v = np.linspace(0.0, 1.0, rows + 1)
    uu, vv = np.meshgrid(u, v)
    theta, phi = 2 * np.pi * uu, np.pi * vv
    positions = np.stack([np.sin(phi) * np.cos(theta), np.sin(phi) * np.sin(theta), np.cos(phi)], axis=-1)
    positions[:, -1] = positions[:, 0]  # the seam's two columns are bitwise equal
    positions[0, :] = [0.0, 0.0, 1.0]
    positions[-1, :] = [0.0, 0.0, -1.0]
    index = np.arange((rows + 1) * (columns + 1)).reshape(rows + 1, columns + 1)
    faces = []
    for r in range(rows):
        for c in range(columns):
            a, b, d, e = index[r, c], index[r, c + 1], index[r + 1, c], index[r + 1, c + 1]
            if r > 0:
                faces.append([a, d, b])
            if r < rows - 1:
                faces.append([b, d, e])
    mesh = trimesh.Trimesh(positions.reshape(-1, 3), np.array(faces), process=False)
    mesh.visual = trimesh.visual.TextureVisuals(uv=np.stack([uu, vv], axis=-1).reshape(-1, 2))
    return mesh


def corner_uv(model):
    return model.uv[model.corner_wedges]


# ---------------------------------------------------------------------------
# _native.simplify's corner tables


def native_tables(mesh=None):
    model = from_trimesh(mesh if mesh is not None else seamed_sphere(4, 6))
    return model, dict(corner_wedges=model.corner_wedges, wedge_values=model.uv,
                       attribute_weights=np.array([0.05, 0.05]), face_material=np.zeros(len(model.faces), np.int64))


def test_native_returns_compacted_corner_tables():
    model, tables = native_tables(seamed_sphere())
    out = _native.simplify(model.positions, model.faces, target_count=100, order="greedy", **tables)
    vertices, faces, status = np.frombuffer(out[0]).reshape(-1, 3), np.frombuffer(out[1], np.int32).reshape(-1, 3), out[2]
    wedges = np.frombuffer(out[8], np.int32).reshape(-1, 3)
    values = np.frombuffer(out[9]).reshape(-1, 2)
    material = np.frombuffer(out[10], np.int32)
    assert status == "ok" and len(faces) <= 100
    assert wedges.shape == faces.shape and material.shape == (len(faces),)
    # Only surviving wedges, numbered from 0 without gaps; each at one vertex.
    assert np.array_equal(np.unique(wedges), np.arange(len(values)))
    owner = np.full(len(values), -1)
    owner[wedges.ravel()] = faces.ravel()
    assert np.array_equal(owner[wedges], faces)
    assert len(vertices) == faces.max() + 1


@pytest.mark.parametrize("change, error, message", [
    (dict(corner_wedges=np.zeros((3, 3), np.int64)), ValueError, "corner_wedges of the wrong shape"),
    (dict(corner_wedges="nope"), TypeError, "corner_wedges that is not an array"),
    (dict(corner_wedges=None), TypeError, "needs corner_wedges, wedge_values and attribute_weights together"),
    (dict(wedge_values=np.zeros((4, 17))), ValueError, "k <= 16"),
    (dict(wedge_values=np.zeros((4, 2), np.float32)), TypeError, "must be float64"),
    (dict(attribute_weights=np.ones(3)), ValueError, "attribute_weights of the wrong shape"),
    (dict(attribute_weights=np.array([1.0, -1.0])), ValueError, "must be finite and not negative"),
    (dict(face_material=np.zeros(2, np.int64)), ValueError, "face_material of the wrong shape"),
    (dict(order="exact"), ValueError, "greedy order only"),
])
def test_native_refuses_bad_corner_tables(change, error, message):
    model, tables = native_tables()
    arguments = {**tables, "order": "greedy", **change}
    with pytest.raises(error, match=message):
        _native.simplify(model.positions, model.faces, target_count=10, **arguments)


@pytest.mark.parametrize("where, value, message", [
    ("corner_wedges", 10**6, r"corner_wedges with 1000000 in row 0; each must be in \[0, "),
    ("corner_wedges", -1, r"corner_wedges with -1 in row 0"),
    ("wedge_values", np.nan, r"wedge_values with nan in row 0; each must be finite"),
    ("wedge_values", np.inf, r"wedge_values with inf in row 0"),
])
def test_native_names_the_bad_value_and_its_row(where, value, message):
    model, tables = native_tables()
    table = np.array(tables[where], dtype=np.float64 if where == "wedge_values" else np.int64)
    table[0, 0] = value
    with pytest.raises(ValueError, match=message):
        _native.simplify(model.positions, model.faces, target_count=10, order="greedy", **{**tables, where: table})


def test_native_without_corner_tables_returns_what_it_did():
    model, _ = native_tables()
    out = _native.simplify(model.positions, model.faces, target_count=10, order="greedy")
    assert len(out) == 8


# ---------------------------------------------------------------------------
# simplify_model


def test_seamed_sphere_keeps_its_seam_and_stays_closed():
    model = from_trimesh(seamed_sphere())
    small, info = simplify_model(model, 120, EngineOptions())
    assert info.status == "ok" and info.order == "greedy" and len(small.faces) <= 120
    uv = corner_uv(small)
    # No triangle reaches across the seam (its u values would span the texture).
    assert (np.ptp(uv[:, :, 0], axis=1) < 0.5).all()
    # The seam is still there: a vertex with u = 0 on one side and u = 1 on the other.
    seam = [v for v in np.unique(small.faces) if np.ptp(uv[:, :, 0][small.faces == v]) > 0.9]
    assert len(seam) >= 2
    # Seams are not open borders: welded positions keep the sphere closed.
    welded = trimesh.Trimesh(small.positions, small.faces, process=False)
    assert welded.is_watertight
    # Every surviving wedge belongs to one vertex.
    assert np.array_equal(small.wedge_vertex[small.corner_wedges], small.faces)


def test_texture_stays_on_the_surface():
    """A new vertex's texture coordinate is near the original's at that point."""
    mesh = seamed_sphere()
    small, _ = simplify_model(from_trimesh(mesh), 200, EngineOptions())
    back = to_trimesh(small)
    # For this sphere the texture coordinate is a function of the position.
    p = back.vertices / np.linalg.norm(back.vertices, axis=1, keepdims=True)
    interior = np.abs(p[:, 2]) < 0.95
    v = np.arccos(np.clip(p[:, 2], -1, 1)) / np.pi
    u = np.mod(np.arctan2(p[:, 1], p[:, 0]) / (2 * np.pi), 1.0)
    du = np.abs(back.visual.uv[:, 0] - u)
    du = np.minimum(du, 1 - du)
    assert np.abs(back.visual.uv[interior, 1] - v[interior]).max() < 0.05
    assert du[interior].max() < 0.05


def test_parts_and_materials_come_back_with_their_triangles():
    a, b = seamed_sphere(), seamed_sphere()
    b.apply_translation([3.0, 0.0, 0.0])
    scene = trimesh.Scene()
    scene.add_geometry(a, node_name="left", geom_name="left")
    scene.add_geometry(b, node_name="right", geom_name="right")
    model = from_trimesh(scene)
    small, _ = simplify_model(model, 300, EngineOptions())
    assert small.kind == "scene" and small.parts == ["left", "right"]
    counts = np.bincount(small.face_part, minlength=2)
    assert counts.sum() <= 300 and counts.min() > 50
    # No triangle mixes the parts' vertices.
    x = small.positions[small.faces][:, :, 0]
    assert ((x < 1.5).all(axis=1) | (x > 1.5).all(axis=1)).all()
    assert ((x.mean(axis=1) > 1.5) == (small.face_part == 1)).all()
    out = to_scene(small)
    assert set(out.geometry) == {"left", "right"}


def test_normals_stay_unit_and_colours_stay_bytes():
    sphere = trimesh.creation.icosphere(subdivisions=3)
    rng = np.random.default_rng(1)
    colours = rng.integers(0, 256, (len(sphere.vertices), 4), dtype=np.uint8)
    mesh = trimesh.Trimesh(sphere.vertices, sphere.faces, vertex_normals=sphere.vertex_normals,
                           vertex_colors=colours, process=False)
    model = from_trimesh(mesh, normals=True)
    small, _ = simplify_model(model, 100, EngineOptions(), weights={"colours": 1.0})
    assert small.colours.dtype == np.uint8 and small.colours.shape[1] == 4
    assert np.allclose(np.linalg.norm(small.normals, axis=1), 1.0)
    assert len(small.normals) == len(small.colours) == len(small.wedge_vertex)


def test_result_does_not_depend_on_the_thread_count():
    model = from_trimesh(seamed_sphere(24, 32))
    runs = [simplify_model(model, 150, EngineOptions(threads=t))[0] for t in (1, 3)]
    assert np.array_equal(runs[0].positions, runs[1].positions)
    assert np.array_equal(runs[0].uv, runs[1].uv)
    assert np.array_equal(runs[0].corner_wedges, runs[1].corner_wedges)


@pytest.mark.parametrize("options, weights, message", [
    (EngineOptions(order="exact"), None, "greedy order only"),
    (EngineOptions(lossless=True), None, "greedy order only"),
    (EngineOptions(), {"texture": 1.0}, "unknown attribute channel"),
])
def test_simplify_model_refuses_what_it_cannot_do(options, weights, message):
    with pytest.raises(ValueError, match=message):
        simplify_model(from_trimesh(seamed_sphere(4, 6)), 10, options, weights)


@pytest.mark.parametrize("keep_manifold", [True, False])
def test_hostile_corner_tables_give_a_valid_mesh(keep_manifold):
    """Random triangle soups (repeated, non-manifold, coincident, flat), any wedges and materials."""
    rng = np.random.default_rng(7)
    for _ in range(300):
        nv, nf, nw, k = int(rng.integers(1, 20)), int(rng.integers(0, 40)), int(rng.integers(1, 30)), int(rng.integers(0, 4))
        vertices = np.round(rng.normal(size=(nv, 3)), 1)
        faces = rng.integers(0, nv, size=(nf, 3))
        out = _native.simplify(vertices, faces, target_count=int(rng.integers(0, nf + 1)), order="greedy",
                               keep_manifold=keep_manifold, preserve_border=bool(rng.random() < 0.5),
                               corner_wedges=rng.integers(0, nw, size=(nf, 3)), wedge_values=rng.normal(size=(nw, k)),
                               attribute_weights=rng.random(k), face_material=rng.integers(-2, 3, size=nf))
        out_vertices = np.frombuffer(out[0]).reshape(-1, 3)
        out_faces = np.frombuffer(out[1], np.int32).reshape(-1, 3)
        wedges = np.frombuffer(out[8], np.int32).reshape(-1, 3)
        values = np.frombuffer(out[9]).reshape(-1, k) if k else np.zeros((int(wedges.max(initial=-1)) + 1, 0))
        assert out[2] == "ok" and wedges.shape == out_faces.shape
        assert len(np.frombuffer(out[10], np.int32)) == len(out_faces)
        if len(out_faces):
            assert 0 <= out_faces.min() and out_faces.max() < len(out_vertices)
            assert np.array_equal(np.unique(wedges), np.arange(len(values)))
            assert np.isfinite(out_vertices).all() and np.isfinite(values).all()
            assert (out_faces[:, 0] != out_faces[:, 1]).all() and (out_faces[:, 1] != out_faces[:, 2]).all()


def test_default_colour_weight_follows_the_target():
    # The weight grows with the area per output triangle: a quarter of the
    # triangles gives four times the weight, and a run without one named is
    # the run with it.
    from decimora_tools.attributes import colour_weight

    sphere = trimesh.creation.icosphere(subdivisions=3)
    sphere.visual.vertex_colors = np.where(sphere.vertices[:, :1] > 0, [255, 40, 40, 255], [40, 40, 255, 255])
    model = from_trimesh(sphere)
    at_200 = colour_weight(model.positions, model.faces, 200)
    assert colour_weight(model.positions, model.faces, 50) == pytest.approx(4 * at_200)
    for scale in (1e-6, 1e6):  # a ratio of areas: the same in any unit
        assert colour_weight(model.positions * scale, model.faces, 200) == pytest.approx(at_200, rel=1e-12)
    for target in (200, 50):
        named = {"colours": colour_weight(model.positions, model.faces, target)}
        default, _ = simplify_model(model, target, EngineOptions())
        given, _ = simplify_model(model, target, EngineOptions(), named)
        assert np.array_equal(default.positions, given.positions)
        assert np.array_equal(default.colours, given.colours)
    flat = np.array([[0, 0, 0], [1, 0, 0], [2, 0, 0]], float)
    assert colour_weight(flat, np.array([[0, 1, 2]]), 1) == 0.0  # no area: no colour term
    # The diagonal is that of the vertices the faces use: a stray vertex far
    # away leaves the weight as it is.
    square = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [50, -50, 50]], float)
    quads = np.array([[0, 1, 2], [0, 2, 3]])
    assert colour_weight(square, quads, 100) == colour_weight(square[:4], quads, 100) == pytest.approx(0.4)
