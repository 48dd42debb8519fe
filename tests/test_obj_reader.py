"""The OBJ reader gives what trimesh's reader gives, faster; where trimesh is wrong, it is right."""
import io
import pathlib

import numpy as np
import pytest
import trimesh
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from decimora_tools.io import MeshInputError, read_mesh
from decimora_tools.obj import load_obj
from tool_meshes import MESHES

REAL_MESHES = sorted(MESHES.glob("*.obj")) if MESHES.is_dir() else []

SQUARE = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0.5 1.5 0\nv 2 2 1\n"
UVS = "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvt 0.5 1\nvt 0.2 0.2\n"
NORMALS = "vn 0 0 1\nvn 0 1 0\nvn 1 0 0\n"
MTL = "newmtl red\nKd 1 0 0\nmap_Kd red.png\nnewmtl blue\nKd 0 0 1\n"


def parts(loaded):
    if isinstance(loaded, trimesh.Scene):
        return [(node, loaded.geometry[loaded.graph[node][1]]) for node in loaded.graph.nodes_geometry]
    return [(None, loaded)]


def assert_same(ours, theirs):
    """The same kind, parts, names, arrays and materials, bit for bit."""
    assert type(ours) is type(theirs)
    assert [n for n, _ in parts(ours)] == [n for n, _ in parts(theirs)]
    for (_, a), (_, b) in zip(parts(ours), parts(theirs)):
        assert a.vertices.tobytes() == b.vertices.tobytes()
        assert np.array_equal(a.faces, b.faces)
        assert np.array_equal(a.vertex_normals, b.vertex_normals)
        assert a.visual.kind == b.visual.kind
        if a.visual.kind == "texture":
            assert (a.visual.uv is None) == (b.visual.uv is None)
            if a.visual.uv is not None:
                assert np.array_equal(a.visual.uv, b.visual.uv)
            ma, mb = a.visual.material, b.visual.material
            assert ma.name == mb.name and np.array_equal(ma.diffuse, mb.diffuse)
            assert (ma.image is None) == (mb.image is None)
            if ma.image is not None:
                assert ma.image.tobytes() == mb.image.tobytes()
        elif a.visual.kind == "vertex":
            assert np.array_equal(a.visual.vertex_colors, b.visual.vertex_colors)


def write(folder: pathlib.Path, text: str, name="m.obj") -> pathlib.Path:
    path = folder / name
    path.write_bytes(text.encode())
    return path


@pytest.fixture
def textures(tmp_path):
    """A material library beside the mesh: two materials, one with a 4 x 2 image."""
    pil = pytest.importorskip("PIL.Image")
    pil.fromarray(np.arange(24, dtype=np.uint8).reshape(2, 4, 3)).save(tmp_path / "red.png")
    (tmp_path / "m.mtl").write_text(MTL)
    return tmp_path


SAME_AS_TRIMESH = {
    "triangles": SQUARE + "f 1 2 3\nf 1 3 4\n",
    "quads": SQUARE + "f 1 2 3 4\nf 4 3 5 6\n",
    "triangles, quads and a pentagon fanned": SQUARE + "f 1 2 3\nf 1 2 3 4\nf 1 2 3 5 6\n",
    "v/vt": SQUARE + UVS + "f 1/1 2/2 3/3\nf 1/6 3/3 4/4\n",
    "v//vn": SQUARE + NORMALS + "f 1//1 2//1 3//2\nf 1//3 3//2 4//1\n",
    "v/vt/vn quads": SQUARE + UVS + NORMALS + "f 1/1/1 2/2/1 3/3/2 4/4/3\nf 4/4/1 3/3/1 5/5/1 6/6/2\n",
    "v/vt mixed sizes": SQUARE + UVS + "f 1/1 2/2 3/3\nf 1/1 2/2 3/3 4/4 5/5\n",
    "negative indices after all vertices": SQUARE + UVS + "f -6/-6 -5/-5 -4/-4\nf 1/1 -4/-4 -3/-3\n",
    "names, groups, smoothing, comments, blank lines, tabs": "# a comment\no part\n\n" + SQUARE
    + "g side\ns 1\nf 1\t2  3\n# between\ns off\nf 1 3 4 \n",
    "an object named after a group comes first": "g first\no later\n" + SQUARE + "f 1 2 3\n",
    "vertex colours": "v 0 0 0 1 0 0\nv 1 0 0 0 1 0\nv 0 1 0 0 0 1\nf 1 2 3\n",
    "a w coordinate and uvw": "v 0 0 0 1\nv 1 0 0 1\nv 0 1 0 1\nvt 0 0 0\nvt 1 0 0\nvt 0 1 0\nf 1/1 2/2 3/3\n",
    "CRLF line ends": (SQUARE + "f 1 2 3\nf 1 3 4\n").replace("\n", "\r\n"),
    "a continued line": SQUARE + "f 1 2 \\\n3\n",
    "no newline at the end": SQUARE + "f 1 2 3",
    "curves and lines, read by trimesh": SQUARE + "l 1 2\nf 1 2 3\ncstype bspline\ncurv 0 1 1 2\n",
    "an indented statement, read by trimesh": SQUARE + "  f 1 3 4\nf 1 2 3\n",
    "faces of two forms, read by trimesh": SQUARE + UVS + "f 1/1 2/2 3/3\nf 1 3 4\n",
    "a material named in a comment, read by trimesh": SQUARE + "usemtl red\nf 1 2 3\n# usemtl blue\nf 1 3 4\n",
}

WITH_MATERIALS = {
    "two materials": "mtllib m.mtl\n" + SQUARE + UVS + "usemtl red\nf 1/1 2/2 3/3\nusemtl blue\nf 1/1 3/3 4/4\n"
    "usemtl red\nf 4/4 3/3 5/5 6/6\n",
    "one material, no texture coordinates": "mtllib m.mtl\n" + SQUARE + "usemtl blue\nf 1 2 3\n",
    "a material the library lacks": "mtllib m.mtl\n" + SQUARE + UVS + "usemtl green\nf 1/1 2/2 3/3\n",
    "a library that is not there": "mtllib gone.mtl\n" + SQUARE + UVS + "usemtl red\nf 1/1 2/2 3/3\n",
}


@pytest.mark.parametrize("text", SAME_AS_TRIMESH.values(), ids=SAME_AS_TRIMESH.keys())
def test_reads_what_trimesh_reads(tmp_path, text):
    path = write(tmp_path, text)
    assert_same(load_obj(str(path)), trimesh.load(str(path), process=False))


@pytest.mark.parametrize("text", WITH_MATERIALS.values(), ids=WITH_MATERIALS.keys())
def test_reads_materials_and_images_as_trimesh_does(textures, text):
    path = write(textures, text)
    assert_same(load_obj(str(path)), trimesh.load(str(path), process=False))


def test_an_open_file_reads_as_its_path_does(tmp_path):
    # Remote files reach the reader as bytes; trimesh 4.0 loses their texture
    # coordinates, so compare with trimesh's reading of the path.
    path = write(tmp_path, SQUARE + UVS + "f 1/1 2/2 3/3 4/4\n")
    assert_same(load_obj(io.BytesIO(path.read_bytes())), trimesh.load(str(path), process=False))


def test_a_remote_file_reads_as_the_local_one(tmp_path):
    fsspec = pytest.importorskip("fsspec")
    text = SQUARE + "f 1 2 3 4\nf -3 -2 -1\n"
    with fsspec.open("memory://obj-reader/m.obj", "wb") as f:
        f.write(text.encode())
    remote, dropped = read_mesh("memory://obj-reader/m.obj")
    local, _ = read_mesh(str(write(tmp_path, text)))
    assert np.array_equal(remote.vertices, local.vertices) and np.array_equal(remote.faces, local.faces)
    assert len(remote.faces) == 3 and dropped == []


@pytest.mark.skipif(not REAL_MESHES, reason=f"no *.obj test meshes in {MESHES}; set DECIMORA_MESHES")
@pytest.mark.parametrize("path", REAL_MESHES, ids=[p.name for p in REAL_MESHES])
def test_real_meshes_read_as_trimesh_reads_them(path):
    assert_same(load_obj(str(path)), trimesh.load(str(path), process=False))


def test_negative_indices_count_back_from_their_own_line(tmp_path):
    # Two parts, each with its vertices just above its face: trimesh counts
    # back from the end of the file and gives the second triangle twice.
    path = write(tmp_path, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\nv 5 0 0\nv 6 0 0\nv 5 1 0\nf -3 -2 -1\n")
    mesh, _ = read_mesh(str(path))
    corners = mesh.vertices[mesh.faces]
    assert corners[:, :, 0].min(axis=1).tolist() == [0.0, 5.0]


def test_comments_after_the_numbers_of_a_line_are_ignored(tmp_path):
    # trimesh fails on these files: numpy stops reading at the '#'.
    path = write(tmp_path, "v 0 0 0 # origin\nv 1 0 0\nv 0 1 0#y\nusemtl a#1\nf 1 2 3 # the only face\n")
    mesh = load_obj(str(path))
    assert mesh.vertices.tolist() == [[0, 0, 0], [1, 0, 0], [0, 1, 0]]
    assert mesh.faces.tolist() == [[0, 1, 2]]


MALFORMED = {
    "a word for a coordinate": (SQUARE + "v 1 2 x\nf 1 2 3\n", "line 7 reads 'v 1 2 x': 'x' is not a number"),
    "two coordinates": ("v 0 0\n" + SQUARE + "f 1 2 3\n", "line 1 reads 'v 0 0': v needs 3 or more numbers"),
    "a face of two corners": (SQUARE + "f 1 2 3\nf 1 2\n", "line 8 reads 'f 1 2': a face needs 3 or more"),
    "an index past the vertices": (SQUARE + "f 1 2 9\n", "line 7 reads 'f 1 2 9': names v 9, but the file holds 6"),
    "index 0": (SQUARE + "f 0 1 2\n", "line 7 reads 'f 0 1 2': v index 0 (OBJ counts from 1)"),
    "a fraction for an index": (SQUARE + "f 1 2 3.5\n", "line 7 reads 'f 1 2 3.5': '3.5' is not a vertex index"),
    "a texture coordinate never defined": (SQUARE + "vt 0 0\nf 1/1 2/2 3/5\n", "line 8 reads 'f 1/1 2/2 3/5': names vt 2, but the file holds 1"),
    "a negative index before its vertices": ("v 0 0 0\nf -1 -2 -3\n" + SQUARE, "line 2 reads 'f -1 -2 -3': names v -2, "
                                             "but 1 precede it"),
}


@pytest.mark.parametrize("text, message", MALFORMED.values(), ids=MALFORMED.keys())
def test_a_malformed_line_is_refused_by_number(tmp_path, text, message):
    path = write(tmp_path, text)
    with pytest.raises(MeshInputError, match="is not a valid OBJ file: ") as error:
        read_mesh(str(path))
    assert message in str(error.value)


CORNER_FORMS = {"v": "{v}", "v/vt": "{v}/{t}", "v//vn": "{v}//{n}", "v/vt/vn": "{v}/{t}/{n}"}


@st.composite
def obj_texts(draw):
    """OBJ texts of the forms the reader parses itself: any mix of polygon sizes, one corner
    form per material, blanks of any width between numbers, negative indices after all
    vertices, materials switched back and forth (one the library lacks)."""
    count = draw(st.integers(3, 7))
    blank = st.sampled_from([" ", "  ", "\t", " \t"])
    numbers = st.floats(-10, 10, allow_nan=False).map(lambda x: f"{x:.6g}")
    text = ["mtllib m.mtl\n"] if draw(st.booleans()) else []
    for key, width in (("v", 3), ("vt", 2), ("vn", 3)):
        for _ in range(count):
            text.append(key + " " + draw(blank).join(draw(numbers) for _ in range(width)) + "\n")
    negative = draw(st.booleans())
    forms, material = {}, None
    for _ in range(draw(st.integers(1, 6))):
        if draw(st.booleans()):
            material = draw(st.sampled_from(["red", "blue", "green"]))
            text.append(f"usemtl {material}\n")
        form = forms.setdefault(material, draw(st.sampled_from(sorted(CORNER_FORMS))))
        for _ in range(draw(st.integers(1, 4))):
            corners = draw(st.lists(st.integers(1, count), min_size=3, max_size=6))
            index = [(c - count - 1) if negative else c for c in corners]
            words = [CORNER_FORMS[form].format(v=i, t=i, n=i) for i in index]
            text.append("f " + draw(blank).join(words) + draw(st.sampled_from(["", " "])) + "\n")
    return "".join(text)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(text=obj_texts())
def test_any_text_of_the_common_forms_reads_as_trimesh_reads_it(textures, text):
    path = write(textures, text)
    assert_same(load_obj(str(path)), trimesh.load(str(path), process=False))
