"""The decimora command, run as a user runs it: a subprocess on real and generated files."""
import csv
import json
import pathlib
import subprocess
import sys

import numpy as np
import pytest
import trimesh

from command import decimora  # noqa: E402
from tool_meshes import MESHES, sphere_file  # noqa: E402

REAL_MESHES = sorted(MESHES.glob("*.obj")) if MESHES.is_dir() else []
needs_real_meshes = pytest.mark.skipif(not REAL_MESHES, reason=f"no test meshes in {MESHES}")
on_proc = pytest.mark.skipif(not pathlib.Path("/proc/self").is_dir(), reason="needs /proc")


def test_no_arguments_simplifies_the_demo_and_says_so(tmp_path):
    run = decimora(cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "demo sphere" in run.stdout and "81,920 -> 8,192 triangles" in run.stdout
    assert "watertight -> watertight" in run.stdout
    assert list(tmp_path.iterdir()) == []


def test_version_names_the_installed_package():
    import importlib.metadata

    run = decimora("--version")
    assert run.returncode == 0 and run.stdout.strip() == f"decimora {importlib.metadata.version('decimora')}"


def test_help_explains_every_option_with_examples():
    run = decimora("--help")
    assert run.returncode == 0
    for option in ("--target", "--output", "--format", "--workers", "--report", "--overwrite", "--scheduler",
                   "--free-border", "--allow-non-manifold", "--lossless", "--update-rate", "--threads", "--version",
                   "examples:"):
        assert option in run.stdout


@needs_real_meshes
@pytest.mark.parametrize("suffix", [".ply", ".obj", ".glb", ".stl"])
def test_one_real_file_to_each_format(tmp_path, suffix):
    source = MESHES / "cow.obj"
    out = tmp_path / ("cow-small" + suffix)
    run = decimora(source, "-t", "10%", "-o", out)
    assert run.returncode == 0, run.stderr
    small = trimesh.load(out, force="mesh")
    assert 0 < len(small.faces) <= 581
    assert small.is_watertight  # cow is closed, and the guard keeps it so
    assert "5,804 -> " in run.stdout and "watertight -> watertight" in run.stdout


@pytest.mark.parametrize("flags, options", [
    (["--aggressiveness", "3", "--update-rate", "2", "--iterations", "6"],
     {"aggressiveness": 3.0, "update_rate": 2, "iterations": 6}),
    (["--allow-non-manifold", "--free-border", "--threads", "1"],
     {"keep_manifold": False, "preserve_border": False, "threads": 1}),
    (["--lossless", "--threshold", "0.01"], {"lossless": True, "threshold_lossless": 0.01}),
    (["--order", "exact", "--aggressiveness", "3"], {"order": "exact", "aggressiveness": 3.0}),
], ids=["numbers", "switches", "lossless", "order"])
def test_engine_options_reach_the_engine_as_simplify_takes_them(tmp_path, flags, options):
    from decimora_tools import load_mesh, simplify

    source = sphere_file(tmp_path / "ball.ply", subdivisions=4)
    run = decimora(source, "-t", "5%", "-o", tmp_path / "out.ply", *flags)
    assert run.returncode == 0, run.stderr
    expected, _ = simplify(load_mesh(str(source)), "5%", **options)
    assert len(trimesh.load(tmp_path / "out.ply").faces) == len(expected.faces)


def test_one_file_without_output_goes_beside_it(tmp_path):
    source = sphere_file(tmp_path / "ball.ply")
    run = decimora(source, "-t", "1e3")
    assert run.returncode == 0, run.stderr
    assert len(trimesh.load(tmp_path / "ball.simplified.ply").faces) <= 1000


def test_folder_keeps_relative_paths_reports_and_goes_on_past_a_bad_file(scans, tmp_path):
    out, report = tmp_path / "small", tmp_path / "report.json"
    run = decimora(scans, "-t", "0.1", "-o", out, "--format", "ply", "--report", report, "--workers", "2")
    assert run.returncode == 1
    assert sorted(p.relative_to(out).as_posix() for p in out.rglob("*")) == ["a.ply", "b.ply", "deep",
                                                                              "deep/c.ply"]
    failures = [line for line in run.stderr.splitlines() if line.startswith("failed:")]
    assert len(failures) == 1 and "empty.obj" in failures[0] and "no triangles" in failures[0]
    rows = {pathlib.Path(r["input"]).name: r for r in json.loads(report.read_text())}
    assert rows["empty.obj"]["status"] == "failed" and rows["empty.obj"]["error"] == "holds no triangles"
    a = rows["a.ply"]
    assert a["status"] == "done" and a["triangles_in"] == 5120 and a["triangles_out"] <= 512
    assert a["target_reached"] is True and a["watertight_before"] is True and a["watertight_after"] is True
    assert all(a[k] >= 0 for k in ("load_seconds", "simplify_seconds", "save_seconds"))
    assert "4 files: 3 done, 0 skipped (outputs exist), 1 failed" in run.stdout


def test_glob_and_csv_report(scans, tmp_path):
    out, report = tmp_path / "small", tmp_path / "r.csv"
    run = decimora(f"{scans}/**/*.stl", "-o", out, "--report", report)
    assert run.returncode == 0, run.stderr
    assert (out / "deep" / "c.stl").is_file()
    rows = list(csv.DictReader(report.open()))
    assert [(r["status"], r["target_reached"]) for r in rows] == [("done", "True")]


def test_second_run_skips_existing_outputs_unless_overwrite(scans, tmp_path):
    out = tmp_path / "small"
    out.mkdir()
    keep = out / "a.ply"
    keep.write_bytes(b"old result")
    assert decimora(scans, "-o", out, "--report", tmp_path / "r.json").returncode == 1  # empty.obj
    rows = {pathlib.Path(r["input"]).name: r["status"] for r in json.loads((tmp_path / "r.json").read_text())}
    assert rows == {"a.ply": "skipped", "b.obj": "done", "c.stl": "done", "empty.obj": "failed"}
    assert keep.read_bytes() == b"old result"
    decimora(scans, "-o", out, "--overwrite")
    assert len(trimesh.load(keep).faces) <= 512


def test_outputs_inside_the_input_folder_are_not_taken_as_inputs(scans):
    for _ in range(2):
        decimora(scans, "-o", scans / "small", "--report", scans / "small" / "r.json")
    statuses = [r["status"] for r in json.loads((scans / "small" / "r.json").read_text())]
    assert statuses == ["skipped", "skipped", "skipped", "failed"]
    assert not (scans / "small" / "small").exists()


def test_a_file_url_output_inside_the_input_folder_is_no_input_either(scans):
    for _ in range(2):
        assert decimora(scans, "-o", f"file://{scans}/small").returncode == 1  # empty.obj
    assert not (scans / "small" / "small").exists()


def test_glob_outputs_stay_inside_the_output_folder_and_never_replace_an_input(tmp_path):
    source = sphere_file(tmp_path / "src" / "a.obj")
    before = source.read_bytes()
    (tmp_path / "out" / "x").mkdir(parents=True)
    run = decimora("out/*/../../src/*.obj", "-o", "out", "--overwrite", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert source.read_bytes() == before
    assert (tmp_path / "out" / "a.obj").is_file()


def test_recursive_glob_takes_each_real_file_once_through_symlink_loops(tmp_path):
    nest = tmp_path / "nest"
    sphere_file(nest / "a.obj", subdivisions=2)
    sphere_file(nest / "sub" / "b.obj", subdivisions=2)
    (nest / "sub" / "loop").symlink_to(nest, target_is_directory=True)
    (nest / "also-a.obj").symlink_to(nest / "a.obj")
    run = decimora(f"{nest}/**/*.obj", "-o", tmp_path / "small", "--report", tmp_path / "r.json", timeout=60)
    assert run.returncode == 0, run.stderr
    assert sorted(p.relative_to(tmp_path / "small").as_posix()
                  for p in (tmp_path / "small").rglob("*.obj")) == ["a.obj", "sub/b.obj"]


def test_an_existing_name_with_brackets_is_taken_literally(tmp_path):
    sphere_file(tmp_path / "scan[1].ply", subdivisions=2)
    sphere_file(tmp_path / "scan1.ply", subdivisions=3)  # what the name matches as a glob
    run = decimora(tmp_path / "scan[1].ply", "-t", "50%")
    assert run.returncode == 0, run.stderr
    assert "320 -> 160 triangles" in run.stdout
    assert (tmp_path / "scan[1].simplified.ply").is_file()


def test_an_output_path_that_is_a_folder_is_a_failure(scans, tmp_path):
    (tmp_path / "small" / "a.ply").mkdir(parents=True)
    run = decimora(scans, "-o", tmp_path / "small", "--report", tmp_path / "r.json")
    assert run.returncode == 1
    rows = {pathlib.Path(r["input"]).name: r for r in json.loads((tmp_path / "r.json").read_text())}
    assert rows["a.ply"]["status"] == "failed" and "is a folder" in rows["a.ply"]["error"]
    assert rows["b.obj"]["status"] == "done"


def strip_ply(path, binary):
    """A 2 x 5 grid as two triangle strips (-1 between them): 8 triangles."""
    vertices = np.array([[x, y, 0.0] for y in (0, 1) for x in range(5)], dtype="<f4")
    strip = [5, 0, 6, 1, 7, 2, -1, 7, 2, 8, 3, 9, 4]
    header = (f"ply\nformat {'binary_little_endian' if binary else 'ascii'} 1.0\nelement vertex 10\n"
              "property float x\nproperty float y\nproperty float z\nelement tristrips 1\n"
              "property list int int vertex_indices\nend_header\n").encode()
    if binary:
        body = vertices.tobytes() + np.array([len(strip)] + strip, dtype="<i4").tobytes()
    else:
        body = "".join(f"{x:g} {y:g} {z:g}\n" for x, y, z in vertices).encode() + \
            (" ".join(map(str, [len(strip)] + strip)) + "\n").encode()
    path.write_bytes(header + body)
    return path


@pytest.mark.parametrize("binary", [False, True], ids=["ascii", "binary"])
def test_ply_triangle_strips_are_read_as_triangles(tmp_path, binary):
    source = strip_ply(tmp_path / "strips.ply", binary)
    run = decimora(source, "-t", "100%", "-o", tmp_path / "out.ply", "--report", tmp_path / "r.json")
    assert run.returncode == 0, run.stderr
    row, = json.loads((tmp_path / "r.json").read_text())
    assert row["triangles_in"] == 8
    out = trimesh.load(tmp_path / "out.ply")
    assert len(out.faces) == 8 and np.allclose(out.area, 4.0)
    assert (out.face_normals[:, 2] < 0).all() or (out.face_normals[:, 2] > 0).all()  # one winding throughout


def textured_file(folder, suffix):
    """A sphere with texture coordinates and an image material (an OBJ beside its MTL and PNG, or a GLB)."""
    from PIL import Image

    mesh = trimesh.creation.icosphere(subdivisions=2)
    uv = np.column_stack([mesh.vertices[:, 0] * 0.5 + 0.5, mesh.vertices[:, 1] * 0.5 + 0.5])
    material = trimesh.visual.material.SimpleMaterial(image=Image.new("RGB", (4, 4), (200, 10, 10)))
    mesh.visual = trimesh.visual.TextureVisuals(uv=uv, material=material)
    folder.mkdir(parents=True, exist_ok=True)
    mesh.export(folder / f"ball{suffix}")
    return folder / f"ball{suffix}"


@pytest.mark.parametrize("suffix", [".obj", ".glb"])
@pytest.mark.parametrize("without_pillow", [False, True], ids=["pillow", "pillow-missing"])
def test_a_textured_file_to_ply_keeps_its_uvs_with_one_line_naming_the_material_dropped(tmp_path, without_pillow,
                                                                                       suffix):
    # Pillow is a dependency; without it trimesh reads the file with its image left out.
    source = textured_file(tmp_path / "in", suffix)
    block = "import sys; sys.modules['PIL'] = None; " if without_pillow else "import sys; "
    run = subprocess.run([sys.executable, "-c", block + "from decimora_tools.cli import main; sys.exit(main())",
                          str(source), "-o", str(tmp_path / "out.ply")], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    line, = run.stderr.strip().splitlines()
    assert line == f"{source}: the PLY output drops: materials"
    out = trimesh.load(tmp_path / "out.ply", process=False)
    assert len(out.faces) <= 32 and out.visual.uv.shape == (len(out.vertices), 2)


def test_failed_file_leaves_an_old_output_untouched(tmp_path):
    bad = tmp_path / "broken.ply"
    bad.write_bytes(b"ply\nformat binary_little_endian 1.0\nelement vertex 99\n")
    old = tmp_path / "out.ply"
    old.write_bytes(b"previous")
    run = decimora(bad, "-o", old, "--overwrite")
    assert run.returncode == 1
    assert run.stderr.count("\n") == 1 and run.stderr.startswith(f"failed: {bad}: ")
    assert old.read_bytes() == b"previous"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["broken.ply", "out.ply"]


def test_unreached_target_says_why_in_one_line_and_succeeds(tmp_path):
    source = sphere_file(tmp_path / "ball.ply", subdivisions=2)
    run = decimora(source, "-t", "1", "-o", tmp_path / "one.ply")
    assert run.returncode == 0, run.stderr
    line, = [l for l in run.stderr.splitlines() if "not reached" in l]
    assert "target 1 not reached" in line and "manifold guard" in line


@pytest.mark.parametrize("args, message", [
    (["{missing}"], "no such file or folder"),
    (["{ball}", "-t", "0"], "asks for no triangles"),
    (["{ball}", "-t", "0%"], "asks for no triangles"),
    (["{ball}", "-t", "200%"], "more than the whole mesh"),
    (["{ball}", "-t", "lots"], "not a count"),
    (["{ball}", "-o", "{tmp}/no/such/folder/out.ply"], "output folder"),
    (["{ball}", "-o", "{tmp}/out.xyz"], "unknown output format .xyz"),
    (["{ball}", "-o", "{tmp}/out"], "unknown output format (none)"),
    (["{tmp}", "-t", "10%"], "needs -o"),
    (["{ball}", "--update-rate", "0"], "--update-rate"),
    (["{ball}", "--workers", "0"], "--workers"),
    (["{ball}", "--report", "{tmp}/r.txt"], ".json or .csv"),
    (["{ball}", "--report", "{tmp}/nowhere/r.json"], "report folder"),
    (["nosuchscheme://bucket/scans/", "-o", "{tmp}/out/"], "nosuchscheme"),
    (["{ball}", "--scheduler", "tcp://127.0.0.1:9"], "cannot reach the scheduler at tcp://127.0.0.1:9"),
    (["{ball}", "--aggressiveness", "-1"], "--aggressiveness"),
    (["{ball}", "--border", "lock", "--free-border"], "--border: border 'lock' keeps open borders"),
    (["{ball}", "{ball}", "-o", "{tmp}/two.ply"], "need an output folder, not the file name"),
    pytest.param(["{tmp}", "-o", "/proc/decimora-test/small/"], "cannot write to /proc/decimora-test/small/",
                 marks=on_proc),  # a folder no one may write, root included
    pytest.param(["{ball}", "-o", "/proc/decimora-test.ply"], "cannot write to /proc", marks=on_proc),
    (["memory://scans/", "-o", "{tmp}/out/", "--workers", "2"], "memory:// files live in one process"),
    (["{tmp}", "-o", "memory://small/", "--workers", "2"], "memory:// files live in one process"),
])
def test_bad_input_gets_one_line_before_any_work(tmp_path, args, message):
    ball = sphere_file(tmp_path / "ball.ply", subdivisions=1)
    args = [a.format(missing=tmp_path / "missing.obj", ball=ball, tmp=tmp_path) for a in args]
    run = decimora(*args, timeout=60)
    assert run.returncode == 2
    assert message in run.stderr
    assert len(run.stderr.strip().splitlines()) == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ball.ply"]


NOISE = bytes(np.random.default_rng(0).integers(0, 256, 4096, dtype=np.uint8))
XYZ = "property float x\nproperty float y\nproperty float z"
PLY_HEADER = ("ply\nformat {fmt} 1.0\nelement vertex 1\n{props}\nelement face 0\n"
              "property list uchar int vertex_indices\nend_header\n")


@pytest.mark.parametrize("name, content, message", [
    ("garbage.ply", b"\x00\xff garbage", "garbage.ply: "),
    ("empty.obj", b"", "no triangles"),
    ("model.xyz", b"1 2 3\n", "unknown format .xyz"),
    ("noise.obj", NOISE, "is not a text OBJ file: it holds binary data"),
    ("noise.stl", NOISE, "is not an STL file: as binary STL its header declares"),
    ("noise.glb", NOISE, "is not a GLB file"),
    ("no-y.ply", PLY_HEADER.format(fmt="ascii", props="property float x\nproperty float z") + "0 0\n",
     "its vertices have no y coordinate (their properties: x, z)"),
    ("short.ply", PLY_HEADER.format(fmt="binary_little_endian", props=XYZ).replace("vertex 1", "vertex 100000000"),
     "its header declares 100,000,000 vertex, 0 face, at least 1,200,000,000 bytes, but 0 bytes follow"),
    ("sparse.ply", 2 ** 31, "is not a PLY file: it does not start with 'ply'"),  # 2 GB of zeros, read no further
    ("nan.obj", b"v nan 0 0\nv 1 0 0\nv 0 1 inf\nv 1 1 0\nf 1 2 3\nf 2 4 3\n",
     "2 of 4 vertices have a coordinate that is NaN or infinite"),
])
def test_unreadable_and_unknown_files_fail_in_one_line(tmp_path, name, content, message):
    if isinstance(content, int):
        with open(tmp_path / name, "wb") as f:
            f.truncate(content)  # sparse: no disk space taken
    else:
        (tmp_path / name).write_bytes(content.encode() if isinstance(content, str) else content)
    run = decimora(tmp_path / name, "-o", tmp_path / "out.ply")
    assert run.returncode == 1
    assert len(run.stderr.strip().splitlines()) == 1 and run.stderr.startswith("failed: ")
    assert message in run.stderr
    assert not (tmp_path / "out.ply").exists()


@needs_real_meshes
def test_lossless_on_a_cad_part_keeps_its_shape(tmp_path):
    run = decimora(MESHES / "fandisk.obj", "--lossless", "-o", tmp_path / "f.ply")
    assert run.returncode == 0, run.stderr
    assert len(trimesh.load(tmp_path / "f.ply").faces) < 0.7 * 12946  # flat regions go (8,464 measured)
