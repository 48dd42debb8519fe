"""decimora_tools.attributes: meshes and scenes to flat arrays (welded positions, wedges, materials, parts) and back."""
import io
import os
import pathlib

import numpy as np
import pytest
import trimesh
from PIL import Image

from decimora_tools.attributes import channel_weights, from_trimesh, to_object, to_scene, to_trimesh, wedge_channels

REPO = pathlib.Path(__file__).resolve().parents[1]
MESHES = pathlib.Path(os.environ.get("DECIMORA_MESHES", REPO.parent / "shared" / "meshes"))


def textured_quad_with_seam():
    """Two unit quads side by side; the middle column's two vertices are split:
    the left quad maps to u in [0, 0.4], the right one to u in [0.6, 1]."""
    positions = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0],  # left quad
                          [1, 0, 0], [2, 0, 0], [1, 1, 0], [2, 1, 0]], float)  # right quad
    uv = np.array([[0, 0], [0.4, 0], [0, 1], [0.4, 1], [0.6, 0], [1, 0], [0.6, 1], [1, 1]], float)
    faces = np.array([[0, 1, 3], [0, 3, 2], [4, 5, 7], [4, 7, 6]])
    normals = np.tile([0.0, 0.0, 1.0], (8, 1))
    image = Image.new("RGB", (4, 4), (200, 30, 30))
    material = trimesh.visual.material.SimpleMaterial(image=image, name="checker")
    mesh = trimesh.Trimesh(positions, faces, vertex_normals=normals, process=False)
    mesh.visual = trimesh.visual.TextureVisuals(uv=uv, material=material)
    return mesh


def coloured_ply():
    """An icosphere with vertex colours, written to PLY and read back as a file would be."""
    sphere = trimesh.creation.icosphere(subdivisions=1)
    rng = np.random.default_rng(3)
    sphere.visual.vertex_colors = rng.integers(0, 256, (len(sphere.vertices), 4), dtype=np.uint8)
    data = sphere.export(file_type="ply")
    return trimesh.load(io.BytesIO(data), file_type="ply", process=False)


def face_coloured_box():
    """A box whose twelve faces each have their own colour: every edge is a colour border."""
    box = trimesh.creation.box()
    box.visual.face_colors = np.random.default_rng(5).integers(0, 256, (12, 4), dtype=np.uint8)
    return box


def three_node_scene():
    """A box placed twice (one under the other) and a cylinder, all named, with transforms."""
    scene = trimesh.Scene()
    box = trimesh.creation.box(extents=(1, 2, 3))
    box.visual.vertex_colors = [10, 200, 30, 255]
    scene.add_geometry(box, node_name="crate", geom_name="box",
                       transform=trimesh.transformations.translation_matrix([1, 2, 3]))
    scene.graph.update(frame_from="crate", frame_to="crate_lid", geometry="box",
                       matrix=trimesh.transformations.rotation_matrix(0.5, [0, 0, 1]))
    scene.add_geometry(trimesh.creation.cylinder(radius=0.5, height=2, sections=12), node_name="post",
                       geom_name="pole", transform=trimesh.transformations.scale_matrix(2.0))
    return scene


def corners(mesh, values):
    return np.asarray(values)[np.asarray(mesh.faces)]


def assert_same_mesh(back, original):
    """Same triangles in the same order with the same corner positions and corner attributes.

    Face colours come back as vertex colours, the same on each corner."""
    assert len(back.faces) == len(original.faces)
    if original.visual.kind == "face":
        assert back.visual.kind == "vertex"
        expected = np.repeat(original.visual.face_colors[:, None, :], 3, axis=1)
        assert np.array_equal(corners(back, back.visual.vertex_colors), expected)
    else:
        assert back.visual.kind == original.visual.kind
    assert np.array_equal(corners(back, back.vertices), corners(original, original.vertices))
    if original.visual.kind == "texture":
        assert back.visual.kind == "texture"
        assert back.visual.material is original.visual.material
        assert np.array_equal(corners(back, back.visual.uv), corners(original, original.visual.uv))
    if original.visual.kind == "vertex":
        assert back.visual.kind == "vertex"
        assert np.array_equal(corners(back, back.visual.vertex_colors),
                              corners(original, original.visual.vertex_colors))


def test_seam_keeps_one_wedge_per_side_on_welded_positions():
    mesh = textured_quad_with_seam()
    model = from_trimesh(mesh)
    assert len(model.positions) == 6  # the seam's two vertices are welded
    assert len(model.wedge_vertex) == 8  # ...and keep a wedge per side
    edges = np.sort(model.faces[:, [0, 1, 1, 2, 2, 0]].reshape(-1, 2), axis=1)
    _, uses = np.unique(edges, axis=0, return_counts=True)
    assert (uses == 2).sum() == 3  # the seam's column is an inner edge, not two open borders
    assert np.array_equal(model.wedge_vertex[model.corner_wedges], model.faces)
    assert model.parts == ["geometry_0"] and model.materials == [mesh.visual.material]


def test_duplicate_vertices_with_equal_values_share_a_wedge():
    """A triangle soup (every triangle its own vertices) has no seam where the values agree."""
    mesh = textured_quad_with_seam()
    soup = trimesh.Trimesh(mesh.vertices[mesh.faces].reshape(-1, 3), np.arange(12).reshape(4, 3), process=False)
    soup.visual = trimesh.visual.TextureVisuals(uv=mesh.visual.uv[mesh.faces].reshape(-1, 2),
                                                material=mesh.visual.material)
    model = from_trimesh(soup)
    assert (len(model.positions), len(model.wedge_vertex)) == (6, 8)


@pytest.mark.parametrize("make", [textured_quad_with_seam, coloured_ply, face_coloured_box],
                         ids=["textured quad", "coloured ply", "face colours"])
def test_mesh_round_trip_keeps_every_corner(make):
    original = make()
    model = from_trimesh(original)
    back = to_object(model)
    assert isinstance(back, trimesh.Trimesh)
    assert_same_mesh(back, original)


def test_face_colour_borders_are_seams():
    model = from_trimesh(face_coloured_box())
    assert (len(model.positions), len(model.wedge_vertex)) == (8, 36)


def test_normals_are_kept_when_the_input_has_them_and_not_invented():
    quad = textured_quad_with_seam()
    back = to_trimesh(from_trimesh(quad))
    assert np.array_equal(corners(back, back.vertex_normals), corners(quad, quad.vertex_normals))
    assert from_trimesh(trimesh.creation.box()).normals is None


def test_channels_side_by_side_with_colours_as_fractions():
    model = from_trimesh(coloured_ply())
    values, layout = wedge_channels(model)
    assert layout == [("colours", 0, 4)]
    assert np.array_equal(np.round(values * 255).astype(np.uint8), model.colours)
    values, layout = wedge_channels(from_trimesh(textured_quad_with_seam()))
    assert [name for name, _, _ in layout] == ["uv", "normals"] and values.shape == (8, 5)


@pytest.mark.parametrize("weights, message", [({"texture": 1.0}, "unknown attribute channel"),
                                              ({"uv": -1.0}, "finite number >= 0"),
                                              ({"uv": float("nan")}, "finite number >= 0")])
def test_bad_channel_weights_are_refused(weights, message):
    with pytest.raises(ValueError, match=message):
        channel_weights([("uv", 0, 2)], weights)


def test_scene_round_trip_keeps_nodes_transforms_geometries_and_visuals():
    scene = three_node_scene()
    model = from_trimesh(scene)
    assert model.kind == "scene" and model.parts == ["box", "pole"]
    assert len(model.faces) == 12 + len(scene.geometry["pole"].faces)  # an instanced part is held once
    back = to_object(model)
    assert isinstance(back, trimesh.Scene)
    assert back.graph.base_frame == scene.graph.base_frame
    assert sorted(back.graph.nodes_geometry) == sorted(scene.graph.nodes_geometry) == ["crate", "crate_lid", "post"]
    for node in scene.graph.nodes_geometry:
        matrix, geometry = scene.graph[node]
        back_matrix, back_geometry = back.graph[node]
        assert back_geometry == geometry
        assert np.array_equal(back_matrix, matrix)
    assert back.graph.transforms.parents["crate_lid"] == "crate"
    for name, mesh in scene.geometry.items():
        assert_same_mesh(back.geometry[name], mesh)  # the uncoloured part gains no colour from the other


def test_plain_mesh_as_a_scene_is_one_node():
    scene = to_scene(from_trimesh(trimesh.creation.box()))
    assert scene.graph.nodes_geometry == ["geometry_0"]


def test_empty_mesh_and_empty_scene_come_back_empty():
    mesh = to_object(from_trimesh(trimesh.Trimesh()))
    assert isinstance(mesh, trimesh.Trimesh) and mesh.faces.shape == (0, 3)
    scene = to_object(from_trimesh(trimesh.Scene()))
    assert isinstance(scene, trimesh.Scene) and len(scene.geometry) == 0


def test_anything_else_is_refused():
    with pytest.raises(TypeError, match="Trimesh or trimesh.Scene"):
        from_trimesh(trimesh.PointCloud(np.zeros((3, 3))))
    path_scene = trimesh.Scene(trimesh.load_path(np.array([[0, 0], [1, 0], [1, 1]], float)))
    with pytest.raises(TypeError, match="not a triangle mesh"):
        from_trimesh(path_scene)


@pytest.mark.parametrize("name", ["spot", "beast"])
def test_real_textured_mesh_round_trip(name):
    path = MESHES / f"{name}.obj"
    if not path.exists():
        pytest.skip(f"no {path.name} in {MESHES}; set DECIMORA_MESHES to the test meshes")
    original = trimesh.load(str(path), force="mesh", process=False)
    model = from_trimesh(original)
    assert len(model.positions) < len(model.wedge_vertex) <= len(original.vertices)  # seams, welded
    back = to_trimesh(model)
    assert_same_mesh(back, original)
    assert back.visual.material.image is original.visual.material.image
