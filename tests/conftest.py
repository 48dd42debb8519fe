"""What the tests share. The builders live in tests/helpers, which this puts on
the import path: generated meshes (tool_meshes), the store read back without
trimesh (mesh_probe), the command as a user runs it (command), the tool's call
stopped by a signal in a child interpreter (interrupted); the fixtures
below build folders of mesh files from them."""
import pathlib
import sys

import pytest

HELPERS = pathlib.Path(__file__).resolve().parent / "helpers"
sys.path.insert(0, str(HELPERS))

from tool_meshes import sphere_file  # noqa: E402


@pytest.fixture
def scans(tmp_path):
    """A folder of three small meshes (one in a subfolder) and one that holds no triangles."""
    folder = tmp_path / "scans"
    sphere_file(folder / "a.ply")
    sphere_file(folder / "b.obj", seed=1)
    sphere_file(folder / "deep" / "c.stl", subdivisions=3, seed=2)
    (folder / "empty.obj").write_text("v 0 0 0\nv 1 0 0\n")
    return folder


@pytest.fixture
def many_spheres(tmp_path):
    """A folder of twelve 81,920-triangle spheres: a batch that runs for seconds."""
    folder = tmp_path / "many"
    for i in range(12):
        sphere_file(folder / f"s{i:02}.ply", subdivisions=6, seed=i)
    return folder
