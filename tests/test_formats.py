"""Meshes with attributes and scenes through simplify() and back out to files: what comes back is what was given."""
import io
import json
import warnings

import numpy as np
import pytest
import trimesh
from PIL import Image

from command import decimora  # noqa: E402
from tool_meshes import MESHES, noisy_sphere  # noqa: E402

from decimora_tools import DroppedAttributesWarning, save, simplify
from decimora_tools.formats import FORMAT_HOLDS, dropped_by
from decimora_tools.io import original_image, read_object


def jpeg_bytes(size=8, seed=0):
    pixels = (np.random.default_rng(seed).random((size, size, 3)) * 255).astype(np.uint8)
    buffer = io.BytesIO()
    Image.fromarray(pixels).save(buffer, format="JPEG", quality=71)
    return buffer.getvalue()


def textured_sphere(subdivisions=3):
    """A sphere with texture coordinates, normals and a JPEG texture opened from its bytes (as a file's)."""
    mesh = noisy_sphere(subdivisions=subdivisions)
    uv = np.column_stack([np.arctan2(mesh.vertices[:, 1], mesh.vertices[:, 0]) / (2 * np.pi) + 0.5,
                          mesh.vertices[:, 2] * 0.5 + 0.5])
    material = trimesh.visual.material.SimpleMaterial(image=Image.open(io.BytesIO(jpeg_bytes())), name="skin")
    mesh.visual = trimesh.visual.TextureVisuals(uv=uv, material=material)
    return mesh


def coloured_sphere(subdivisions=3, seed=1):
    mesh = noisy_sphere(subdivisions=subdivisions, seed=seed)
    rng = np.random.default_rng(seed)
    mesh.visual.vertex_colors = np.column_stack([rng.integers(0, 256, (len(mesh.vertices), 3)),
                                                 np.full(len(mesh.vertices), 255)]).astype(np.uint8)
    return mesh


def three_part_scene():
    """A textured part placed twice (rotated, translated), a coloured part, and a plain part; named nodes."""
    scene = trimesh.Scene()
    scene.add_geometry(textured_sphere(), node_name="head", geom_name="skin",
                       transform=trimesh.transformations.rotation_matrix(0.5, [0, 0, 1]))
    scene.graph.update(frame_from="head", frame_to="head_copy", geometry="skin",
                       matrix=trimesh.transformations.translation_matrix([3, 0, 0]))
    scene.add_geometry(coloured_sphere(), node_name="body", geom_name="paint",
                       transform=trimesh.transformations.translation_matrix([0, 4, 0]))
    scene.add_geometry(noisy_sphere(subdivisions=2, seed=5), node_name="stand", geom_name="plain",
                       transform=trimesh.transformations.translation_matrix([0, 0, -3]))
    return scene


def corners(mesh, values):
    return np.asarray(values)[np.asarray(mesh.faces)].reshape(-1, np.asarray(values).shape[-1])


def test_a_textured_mesh_comes_back_a_textured_mesh_with_its_material():
    mesh = textured_sphere()
    small, report = simplify(mesh, 0.2)
    assert isinstance(small, trimesh.Trimesh) and report.target_reached
    assert small.visual.uv.shape == (len(small.vertices), 2)
    assert small.visual.material is mesh.visual.material  # passed through, its image untouched


def test_colours_come_back_as_vertex_colours():
    small, _ = simplify(coloured_sphere(), 0.2)
    assert small.visual.kind == "vertex" and small.visual.vertex_colors.shape == (len(small.vertices), 4)


def test_a_scene_comes_back_a_scene_with_its_nodes_names_transforms_and_materials():
    scene = three_part_scene()
    small, report = simplify(scene, 0.25)
    assert isinstance(small, trimesh.Scene)
    assert sorted(small.graph.nodes_geometry) == sorted(scene.graph.nodes_geometry)
    for node in scene.graph.nodes_geometry:
        (matrix, geometry), (back, back_geometry) = scene.graph[node], small.graph[node]
        assert geometry == back_geometry and np.array_equal(matrix, back)
    assert small.geometry["skin"].visual.material is scene.geometry["skin"].visual.material
    assert small.geometry["paint"].visual.kind == "vertex"
    total = sum(len(g.faces) for g in small.geometry.values())
    assert total == report.triangles_after <= report.target == round(0.25 * report.triangles_before)


def five_spheres(baked):
    """Five copies of one sphere, placed by their nodes' transforms or moved in their own positions."""
    scene = trimesh.Scene()
    for i in range(5):
        ball, move = noisy_sphere(subdivisions=4), trimesh.transformations.translation_matrix([3.1 * i, 0.7, -2])
        if baked:
            ball.apply_transform(move)
        scene.add_geometry(ball, node_name=f"ball{i}", geom_name=f"ball{i}", transform=None if baked else move)
    return scene


@pytest.mark.parametrize("baked", [False, True], ids=["by-transform", "baked-in-place"])
@pytest.mark.parametrize("per_part", [False, True], ids=["whole-scene", "per-part"])
def test_equal_parts_come_out_equal(per_part, baked):
    small, report = simplify(five_spheres(baked), 0.1, per_part=per_part)
    counts = [len(small.geometry[f"ball{i}"].faces) for i in range(5)]
    assert counts == [counts[0]] * 5 and sum(counts) == report.triangles_after == 2560
    first = small.geometry["ball0"]
    for i in range(5):
        other = small.geometry[f"ball{i}"]
        assert np.array_equal(other.faces, first.faces)
        offset = [3.1 * i, 0, 0] if baked else [0, 0, 0]
        np.testing.assert_allclose(other.vertices - first.vertices, np.broadcast_to(offset, first.vertices.shape),
                                   atol=1e-12)


def test_parts_that_differ_are_not_taken_for_copies():
    scene = five_spheres(baked=True)
    scene.geometry["ball3"].vertices[7] += [0, 0, 1e-3]
    small, _ = simplify(scene, 0.1)
    a, b = small.geometry["ball0"].vertices, small.geometry["ball3"].vertices
    assert a.shape != b.shape or not np.allclose(b - a, [3.1 * 3, 0, 0], atol=1e-9)  # simplified on its own


def test_the_whole_scene_target_shares_by_error_and_per_part_by_size():
    # A flat grid is cheap to simplify, a noisy sphere is not: one target over
    # both takes most of what it removes from the grid.
    scene = trimesh.Scene()
    flat = trimesh.creation.box(extents=[4, 4, 0.01]).subdivide().subdivide().subdivide()
    scene.add_geometry(trimesh.Trimesh(flat.vertices, flat.faces, process=False), node_name="flat", geom_name="flat")
    scene.add_geometry(noisy_sphere(subdivisions=3, noise=0.05), node_name="rough", geom_name="rough")
    whole, _ = simplify(scene, 0.3)
    apart, _ = simplify(scene, 0.3, per_part=True)
    assert len(whole.geometry["flat"].faces) < len(apart.geometry["flat"].faces)
    for name in ("flat", "rough"):
        assert abs(len(apart.geometry[name].faces) - 0.3 * len(scene.geometry[name].faces)) <= 2


def test_the_whole_scene_target_shares_by_error_at_the_placed_sizes():
    # A part placed at twice the size by its node gets the share it gets when
    # its positions are twice the size.
    def two_balls(baked):
        scene, big = trimesh.Scene(), trimesh.transformations.scale_matrix(2.0)
        b = noisy_sphere(subdivisions=2, seed=2, noise=0.05)
        if baked:
            b.apply_transform(big)
        scene.add_geometry(noisy_sphere(subdivisions=2, seed=1, noise=0.05), node_name="a", geom_name="a")
        scene.add_geometry(b, node_name="b", geom_name="b", transform=None if baked else big)
        return scene

    counts = [{n: len(g.faces) for n, g in simplify(two_balls(baked), 0.5)[0].geometry.items()}
              for baked in (True, False)]
    assert counts[0] == counts[1] and counts[0]["b"] > 2 * counts[0]["a"]


def test_a_geometry_only_mesh_keeps_the_plain_path_bit_for_bit():
    mesh = noisy_sphere(subdivisions=3)
    plain, _ = simplify((mesh.vertices, mesh.faces), 0.1)
    out, _ = simplify(mesh, 0.1)
    assert np.array_equal(out.vertices, plain.vertices) and np.array_equal(out.faces, plain.faces)


# Per output format: what the written file holds of a textured, coloured, instanced scene.
ROUND_TRIPS = ["obj", "glb", "gltf", "ply", "stl", "off"]


def read_back(path):
    loaded = read_object(str(path))
    return loaded if isinstance(loaded, trimesh.Scene) else trimesh.Scene({"geometry_0": loaded})


def placed(scene):
    """{node: (world corner positions, mesh)} of every placed mesh."""
    out = {}
    for node in scene.graph.nodes_geometry:
        matrix, name = scene.graph[node]
        mesh = scene.geometry[name]
        out[node] = (corners(mesh, trimesh.transform_points(mesh.vertices, matrix)), mesh)
    return out


@pytest.mark.parametrize("fmt", ROUND_TRIPS)
def test_the_written_file_holds_what_simplify_returned(tmp_path, fmt):
    small, _ = simplify(three_part_scene(), 0.3)
    path = tmp_path / f"small.{fmt}"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DroppedAttributesWarning)
        save(small, path)
    back = read_back(path)
    holds = FORMAT_HOLDS[fmt]
    want = placed(small)
    world = np.concatenate([c for c, _ in want.values()])
    got_world = np.concatenate([corners(m, trimesh.transform_points(m.vertices, mat))
                                for mat, m in (back.graph[n][0:1] + (back.geometry[back.graph[n][1]],)
                                               for n in back.graph.nodes_geometry)])
    assert len(got_world) == len(world)  # every triangle, each placement once
    if "parts" not in holds:
        np.testing.assert_allclose(got_world, world, atol=1e-5)  # one mesh, in the scene's order
        mesh = back.geometry[next(iter(back.geometry))]
        if "uv" in holds:  # the parts all hold texture coordinates or none do: none carries over
            assert getattr(mesh.visual, "uv", None) is None or fmt == "ply"
        return
    # A format with parts: each node by its name (OBJ objects are named after nodes).
    for node, (expected, mesh) in want.items():
        got = back.graph[node] if node in back.graph.nodes_geometry else None
        assert got is not None, f"{node} missing from the {fmt} file"
        matrix, name = got
        other = back.geometry[name]
        np.testing.assert_allclose(corners(other, trimesh.transform_points(other.vertices, matrix)), expected,
                                   atol=1e-5)
        if "transforms" in holds:
            np.testing.assert_allclose(matrix, small.graph[node][0], atol=1e-12)
        if mesh.visual.kind == "texture":
            np.testing.assert_allclose(corners(other, other.visual.uv), corners(mesh, mesh.visual.uv), atol=1e-6)
            image = other.visual.material.image if fmt == "obj" else other.visual.material.baseColorTexture
            assert image.size == mesh.visual.material.image.size
        if mesh.visual.kind == "vertex":
            assert other.visual.kind == "vertex"
            got_colours = corners(other, other.visual.vertex_colors)[:, :3]
            assert np.array_equal(got_colours, corners(mesh, mesh.visual.vertex_colors)[:, :3])


def test_ply_holds_uvs_colours_and_normals_of_one_mesh(tmp_path):
    for mesh in (textured_sphere(), coloured_sphere()):
        small, _ = simplify(mesh, 0.3)
        with pytest.warns(DroppedAttributesWarning) if small.visual.kind == "texture" else warnings.catch_warnings():
            save(small, tmp_path / "s.ply")
        back = trimesh.load(tmp_path / "s.ply", process=False)
        assert np.array_equal(back.faces, small.faces)
        np.testing.assert_allclose(back.vertices, small.vertices, atol=1e-6)  # float32 in the file
        if small.visual.kind == "texture":
            np.testing.assert_allclose(back.visual.uv, small.visual.uv, atol=1e-6)
        else:
            assert np.array_equal(back.visual.vertex_colors, small.visual.vertex_colors)


def test_an_obj_gets_its_mtl_and_its_texture_copied_byte_for_byte(tmp_path):
    source = tmp_path / "in"
    source.mkdir()
    original = jpeg_bytes(size=16, seed=3)
    (source / "skin.jpg").write_bytes(original)
    (source / "ball.mtl").write_text("newmtl skin\nKd 1 1 1\nmap_Kd skin.jpg\n")
    mesh = textured_sphere()
    text = mesh.export(file_type="obj", include_texture=False)
    (source / "ball.obj").write_text("mtllib ball.mtl\nusemtl skin\n" + text)
    small, _ = simplify(str(source / "ball.obj"), 0.25)
    assert save(small, tmp_path / "out" / "small.obj") == []
    written = sorted(p.name for p in (tmp_path / "out").iterdir())
    assert written == ["small.mtl", "small.obj", "small_skin.jpg"]
    assert (tmp_path / "out" / "small_skin.jpg").read_bytes() == original
    back = trimesh.load(tmp_path / "out" / "small.obj", process=False)
    assert len(back.faces) == len(small.faces) and back.visual.material.image.size == (16, 16)


@pytest.mark.parametrize("fmt", ["obj", "glb"])
def test_a_material_colour_made_in_code_is_written_and_reads_back(tmp_path, fmt):
    mesh = textured_sphere(subdivisions=2)
    mesh.visual.material = trimesh.visual.material.SimpleMaterial(diffuse=[200, 30, 10, 255])
    small, _ = simplify(mesh, 0.5)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DroppedAttributesWarning)
        save(small, str(tmp_path / f"out.{fmt}"))
    back = trimesh.load(tmp_path / f"out.{fmt}", force="mesh", process=False)
    colour = getattr(back.visual.material, "diffuse", None)
    if colour is None:  # glTF reads a PBR material back
        colour = back.visual.material.baseColorFactor
    np.testing.assert_array_equal(np.asarray(colour)[:3], [200, 30, 10])


@pytest.mark.parametrize("reader", ["ours", "trimesh"])
def test_obj_parts_without_colours_read_back_as_they_showed_beside_coloured_ones(tmp_path, reader):
    # An OBJ's vertex colours are read only when every vertex line has them.
    def triangle(z):
        return trimesh.Trimesh([[0, 0, z], [1, 0, z], [0, 1, z]], [[0, 1, 2]], process=False)

    scene = trimesh.Scene()
    parts = {"paint": triangle(0), "plain": triangle(1), "red": triangle(2)}
    parts["paint"].visual.vertex_colors = [[10, 20, 30, 255], [40, 50, 60, 255], [70, 80, 90, 255]]
    red = trimesh.visual.material.PBRMaterial(baseColorFactor=[200, 30, 30, 255], name="red")
    parts["red"].visual = trimesh.visual.TextureVisuals(material=red)
    for name, part in parts.items():
        scene.add_geometry(part, node_name=name, geom_name=name)
    save(scene, tmp_path / "s.obj")
    if reader == "ours":
        back = read_object(str(tmp_path / "s.obj"))
    else:
        back = trimesh.load(tmp_path / "s.obj", process=False, split_objects=True, split_groups=True)
    got = {back.graph[node][1]: back.geometry[back.graph[node][1]] for node in back.graph.nodes_geometry}
    by_z = {int(round(m.vertices[0, 2])): m for m in got.values()}
    assert np.array_equal(by_z[0].visual.vertex_colors, parts["paint"].visual.vertex_colors)
    assert np.array_equal(by_z[1].visual.vertex_colors, parts["plain"].visual.vertex_colors)  # trimesh's default
    assert np.array_equal(by_z[2].visual.material.diffuse, [200, 30, 30, 255])
    np.testing.assert_allclose(by_z[2].vertex_attributes["color"], [[200 / 255, 30 / 255, 30 / 255]] * 3,
                               atol=1e-6)  # set aside beside the material: its own colour, not white


@pytest.mark.parametrize("fmt", ["glb", "gltf"])
@pytest.mark.parametrize("source_fmt", ["glb", "obj"])
def test_a_texture_is_embedded_with_the_bytes_the_input_held(tmp_path, source_fmt, fmt):
    textured_sphere().export(tmp_path / f"in.{source_fmt}")
    original = original_image(texture_of(read_object(str(tmp_path / f"in.{source_fmt}"))))
    assert original.startswith(b"\xff\xd8")  # a JPEG, which an encoder would change
    small, _ = simplify(str(tmp_path / f"in.{source_fmt}"), 0.3)
    save(small, tmp_path / "out" / f"small.{fmt}")
    back = read_object(str(tmp_path / "out" / f"small.{fmt}"))
    assert original_image(texture_of(back)) == original
    mesh = next(iter(back.geometry.values()))
    assert len(mesh.faces) == report_faces(small)


def texture_of(loaded):
    mesh = loaded if isinstance(loaded, trimesh.Trimesh) else next(iter(loaded.geometry.values()))
    material = mesh.visual.material
    return getattr(material, "baseColorTexture", None) or material.image


def report_faces(obj):
    return len(obj.faces) if isinstance(obj, trimesh.Trimesh) else sum(len(g.faces) for g in obj.geometry.values())


def test_gltf_writes_its_buffer_beside_it_under_its_own_name(tmp_path):
    small, _ = simplify(three_part_scene(), 0.3)
    save(small, tmp_path / "small.gltf")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["small.bin", "small.gltf"]
    tree = json.loads((tmp_path / "small.gltf").read_text())
    assert [b["uri"] for b in tree["buffers"]] == ["small.bin"]


@pytest.mark.parametrize("fmt, dropped", [
    ("glb", []),
    ("gltf", []),
    ("obj", ["node transforms (applied to the vertices)"]),
    ("ply", ["materials", "4 parts (merged into one mesh)"]),
    ("stl", ["texture coordinates", "normals", "vertex colours", "materials", "4 parts (merged into one mesh)"]),
    ("off", ["texture coordinates", "normals", "vertex colours", "materials", "4 parts (merged into one mesh)"]),
])
def test_each_format_names_what_it_cannot_hold_in_one_warning(tmp_path, fmt, dropped):
    small, _ = simplify(three_part_scene(), 0.3)
    small.geometry["skin"].vertex_normals  # normals now held by one part
    assert dropped_by(small, fmt) == dropped
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        save(small, tmp_path / f"s.{fmt}")
    lines = [str(w.message) for w in caught if issubclass(w.category, DroppedAttributesWarning)]
    assert lines == ([f"{fmt.upper()} cannot hold {', '.join(dropped)}: the output drops them"] if dropped else [])


def test_a_side_file_never_replaces_an_input(tmp_path):
    # The output small.obj beside an input whose texture is named small_skin.jpg.
    (tmp_path / "small_skin.jpg").write_bytes(jpeg_bytes())
    (tmp_path / "in.mtl").write_text("newmtl skin\nmap_Kd small_skin.jpg\n")
    text = textured_sphere().export(file_type="obj", include_texture=False)
    (tmp_path / "in.obj").write_text("mtllib in.mtl\nusemtl skin\n" + text)
    before = (tmp_path / "small_skin.jpg").read_bytes()
    run = decimora(tmp_path / "in.obj", "-o", tmp_path / "small.obj")
    # The texture's own name is kept after the output's stem: skin -> small_small_skin.jpg.
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "small_skin.jpg").read_bytes() == before
    assert (tmp_path / "small_small_skin.jpg").read_bytes() == before


def test_a_batch_writes_side_files_inside_the_output_folder_and_no_partial_files(tmp_path):
    source = tmp_path / "in" / "deep"
    source.mkdir(parents=True)
    (source / "skin.jpg").write_bytes(jpeg_bytes())
    (source / "a.mtl").write_text("newmtl skin\nmap_Kd skin.jpg\n")
    text = textured_sphere().export(file_type="obj", include_texture=False)
    (source / "a.obj").write_text("mtllib a.mtl\nusemtl skin\n" + text)
    three_part_scene().export(source / "b.glb")
    run = decimora(tmp_path / "in", "-o", tmp_path / "out", "--format", "gltf", "--workers", "2")
    assert run.returncode == 0, run.stderr
    files = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    assert [f for f in files if f.startswith("out")] == ["out/deep/a.bin", "out/deep/a.gltf", "out/deep/b.bin",
                                                         "out/deep/b.gltf"]
    run = decimora(tmp_path / "in", "-o", tmp_path / "objs", "--format", "obj", "--workers", "1")
    assert run.returncode == 0, run.stderr
    assert sorted(p.name for p in (tmp_path / "objs" / "deep").iterdir()) == [
        "a.mtl", "a.obj", "a_skin.jpg", "b.mtl", "b.obj", "b_material_0.jpg"]  # a GLB's texture has no name
    assert (tmp_path / "objs" / "deep" / "a_skin.jpg").read_bytes() == (source / "skin.jpg").read_bytes()


@pytest.mark.parametrize("flags, same", [([], False), (["--no-attributes"], True)], ids=["default", "no-attributes"])
def test_the_command_keeps_uvs_unless_told_not_to(tmp_path, flags, same):
    mesh = textured_sphere()
    mesh.export(tmp_path / "in.glb")
    run = decimora(tmp_path / "in.glb", "-o", tmp_path / "out.glb", *flags)
    assert run.returncode == 0, run.stderr
    back = trimesh.load(tmp_path / "out.glb", force="mesh", process=False)
    assert (getattr(back.visual, "uv", None) is None) == same
    if same:
        assert "drops" in run.stderr and "texture coordinates" in run.stderr


REAL = [MESHES / n for n in ("spot.obj", "beast.obj") if (MESHES / n).exists()]


@pytest.mark.skipif(not REAL, reason=f"no spot.obj or beast.obj in {MESHES}")
@pytest.mark.parametrize("source", REAL, ids=[p.stem for p in REAL])
@pytest.mark.parametrize("fmt", ["obj", "glb", "ply"])
def test_the_command_keeps_the_uvs_of_the_real_textured_meshes(tmp_path, source, fmt):
    out = tmp_path / f"small.{fmt}"
    run = decimora(source, "-t", "10%", "-o", out, "--report", tmp_path / "r.json")
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""  # nothing these formats drop: texture coordinates only, no material of its own
    row, = json.loads((tmp_path / "r.json").read_text())
    back = trimesh.load(out, force="mesh", process=False)
    assert len(back.faces) == row["triangles_out"] <= row["target"]
    assert back.visual.uv.shape == (len(back.vertices), 2)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.json", out.name]  # no MTL for a stand-in material


def test_partial_writes_of_side_files_are_removed_with_the_output_s(tmp_path):
    from decimora_tools.io import remove_partial_writes

    left = [".small.obj.k1.part", ".small.mtl.k2.part", ".small_skin.jpg.k3.part", ".small.bin.k4.part"]
    kept = [".other.obj.k5.part", "small.mtl", ".smaller.obj.k6.part"]
    for name in left + kept:
        (tmp_path / name).write_bytes(b"x")
    remove_partial_writes(str(tmp_path / "small.obj"))
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(kept)


def interrupted_at_line(k, function):
    """A tracer that raises KeyboardInterrupt at the k-th line ``function`` runs, as a signal handler may."""
    seen = [0]

    def local(frame, event, arg):
        if event == "line":
            seen[0] += 1
            if seen[0] == k:
                raise KeyboardInterrupt
        return local

    return lambda frame, event, arg: local if frame.f_code is function.__code__ else None


def test_an_interrupt_at_any_step_of_a_local_write_leaves_no_temporary_file(tmp_path):
    import sys

    from decimora_tools import io as mesh_io

    k = 1
    while True:
        sys.settrace(interrupted_at_line(k, mesh_io._write_local))
        try:
            mesh_io.write_atomic(str(tmp_path / "out.ply"), b"data")
            break  # past the writer's last line: the write completed
        except KeyboardInterrupt:
            k += 1
        finally:
            sys.settrace(None)
        assert sorted(p.name for p in tmp_path.iterdir()) == [], k
    assert k > 1 and (tmp_path / "out.ply").read_bytes() == b"data"  # the tracer reached the writer


def test_a_failed_upload_to_a_file_system_leaves_no_temporary_file():
    import fsspec
    from fsspec.implementations.memory import MemoryFileSystem

    from decimora_tools.io import StorageError, write_atomic

    class Refusing(MemoryFileSystem):
        protocol = "refusing"
        store, pseudo_dirs = {}, [""]  # a store of its own

        def mv(self, *args, **kwargs):
            raise OSError("connection lost")

    fsspec.register_implementation("refusing", Refusing, clobber=True)
    with pytest.raises(StorageError, match="connection lost"):
        write_atomic("refusing://out/small.ply", b"data")
    assert Refusing.store == {}


def test_a_bad_attribute_weight_is_refused_before_any_file(tmp_path):
    from decimora_tools import simplify_files

    with pytest.raises(ValueError, match="unknown attribute channel"):
        simplify_files(str(tmp_path / "none"), str(tmp_path / "out"), attribute_weights={"texture": 2.0})


def test_a_remote_obj_brings_its_mtl_and_texture_from_beside_it():
    import uuid

    import fsspec

    from decimora_tools import simplify_files

    fs, root = fsspec.filesystem("memory"), f"/t{uuid.uuid4().hex}"
    fs.pipe_file(f"{root}/in/skin.jpg", jpeg_bytes())
    fs.pipe_file(f"{root}/in/a.mtl", b"newmtl skin\nmap_Kd skin.jpg\n")
    text = textured_sphere().export(file_type="obj", include_texture=False)
    fs.pipe_file(f"{root}/in/a.obj", ("mtllib a.mtl\nusemtl skin\n" + text).encode())
    row, = simplify_files(f"memory://{root}/in/a.obj", f"memory://{root}/out/a.obj", workers=1)
    assert row["status"] == "done" and row["dropped"] is None
    assert sorted(fs.ls(f"{root}/out", detail=False)) == [f"{root}/out/{n}" for n in ("a.mtl", "a.obj", "a_skin.jpg")]
    assert fs.cat_file(f"{root}/out/a_skin.jpg") == jpeg_bytes()


def test_the_command_passes_attribute_weights_to_the_run_and_refuses_unknown_channels(tmp_path):
    textured_sphere().export(tmp_path / "in.glb")
    outputs = []
    for flags in ([], ["--attribute-weight", "uv=50"]):
        out = tmp_path / f"out{len(outputs)}.ply"
        run = decimora(tmp_path / "in.glb", "-t", "20%", "-o", out, *flags)
        assert run.returncode == 0, run.stderr
        outputs.append(trimesh.load(out, process=False))
    first, weighted = (o.vertices for o in outputs)
    assert first.shape != weighted.shape or not np.array_equal(first, weighted)
    run = decimora(tmp_path / "in.glb", "--attribute-weight", "texture=1")
    assert run.returncode == 2 and "NAME one of uv, normals, colours" in run.stderr


@pytest.mark.parametrize("fmt, names_alpha", [("obj", True), ("ply", False), ("glb", False), ("stl", False)])
def test_transparent_vertex_colours_are_named_where_only_rgb_is_kept(fmt, names_alpha):
    mesh = trimesh.creation.icosphere(2)
    rgba = np.full((len(mesh.vertices), 4), 200, dtype=np.uint8)
    rgba[::2, 3] = 128  # half the vertices see-through
    mesh.visual = trimesh.visual.ColorVisuals(mesh, vertex_colors=rgba)
    assert ("colour transparency (alpha)" in dropped_by(mesh, fmt)) == names_alpha
    rgba[:, 3] = 255
    mesh.visual = trimesh.visual.ColorVisuals(mesh, vertex_colors=rgba)
    assert "colour transparency (alpha)" not in dropped_by(mesh, fmt)  # opaque colours lose nothing
