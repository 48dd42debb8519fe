#!/usr/bin/env python3
"""OBJ read time: the tool's reader (decimora_tools.obj) against trimesh's, per file.

    python bench/read.py [--repeat 5] [--out bench/results/read.md]

Reads each real mesh (DECIMORA_MESHES, default ../shared/meshes beside the
checkout) and three generated 1,310,720-triangle spheres (written to a
temporary folder, not kept): positions and plain faces, positions with
texture coordinates and normals in v/vt/vn faces under one material, and
the same sphere as quads and triangles in v/vt faces. For each file, the best
of --repeat runs (the two readers alternating) of trimesh.load(path,
process=False) and of load_obj(path), after checking that both give the same
arrays; then the tool's whole read (read_mesh: reading, flattening, welding)
with each reader. Ratios are trimesh's time over ours.
"""
import argparse
import os
import pathlib
import platform
import subprocess
import sys
import tempfile
import time

import numpy as np
import trimesh

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))

from decimora_tools import io as tool_io  # noqa: E402
from decimora_tools.obj import load_obj  # noqa: E402

MESHES = pathlib.Path(os.environ.get("DECIMORA_MESHES", REPO.parent / "shared" / "meshes"))


def commit() -> str:
    try:
        head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=REPO, capture_output=True, text=True,
                              check=True).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=REPO,
                               capture_output=True, text=True).stdout.strip()
        return head + ("+changes" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def generate(folder: pathlib.Path):
    """Three large OBJ files of one sphere: plain, v/vt/vn with a material, mixed quads in v/vt."""
    sphere = trimesh.creation.icosphere(subdivisions=8)
    v, f = sphere.vertices, sphere.faces + 1
    uv = (v[:, :2] + 1) / 2
    n = sphere.vertex_normals

    def rows(fmt, array):
        return "".join(fmt % tuple(r) for r in array.tolist())

    plain = folder / "sphere-plain.obj"
    plain.write_text(rows("v %.8f %.8f %.8f\n", v) + rows("f %d %d %d\n", f))
    full = folder / "sphere-uv-normals.obj"
    (folder / "sphere.mtl").write_text("newmtl skin\nKd 0.8 0.8 0.8\n")
    corners = np.repeat(f, 3, axis=1)
    full.write_text("mtllib sphere.mtl\no sphere\n" + rows("v %.8f %.8f %.8f\n", v) + rows("vt %.8f %.8f\n", uv)
                    + rows("vn %.8f %.8f %.8f\n", n) + "usemtl skin\n" + rows("f %d/%d/%d %d/%d/%d %d/%d/%d\n", corners))
    # Every other pair of triangles that share an edge written as one quad.
    mixed = folder / "sphere-quads-uv.obj"
    lines = []
    pairs = sphere.face_adjacency
    used = np.zeros(len(f), dtype=bool)
    for a, b in pairs[::2].tolist():
        if used[a] or used[b]:
            continue
        shared = set(f[a]) & set(f[b])
        if len(shared) != 2:
            continue
        ra = f[a].tolist()
        i = next(k for k in range(3) if ra[k] not in shared)
        other = next(x for x in f[b].tolist() if x not in shared)
        quad = [ra[i], ra[(i + 1) % 3], other, ra[(i + 2) % 3]]
        lines.append("f " + " ".join(f"{x}/{x}" for x in quad) + "\n")
        used[a] = used[b] = True
    lines += ["f " + " ".join(f"{x}/{x}" for x in t) + "\n" for t in f[~used].tolist()]
    mixed.write_text(rows("v %.8f %.8f %.8f\n", v) + rows("vt %.8f %.8f\n", uv) + "".join(lines))
    return [plain, full, mixed]


def best(function, path, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function(path)
        times.append(time.perf_counter() - start)
    return min(times)


def trimesh_read_mesh(path):
    """The tool's read as it was: trimesh's reader, then the same flattening and weld."""
    mesh, _ = tool_io.flatten(trimesh.load(path, process=False))
    tool_io._weld(mesh)
    return mesh


def check_same(path):
    theirs, ours = trimesh.load(path, process=False), load_obj(path)
    a, b = tool_io.flatten(theirs)[0], tool_io.flatten(ours)[0]
    if not (np.array_equal(a.vertices, b.vertices) and np.array_equal(a.faces, b.faces)):
        raise SystemExit(f"{path.name}: the readers disagree")


def measure(path, repeat):
    check_same(path)
    mesh = load_obj(str(path))
    faces = sum(len(g.faces) for g in mesh.geometry.values()) if isinstance(mesh, trimesh.Scene) else len(mesh.faces)
    # Alternate the readers so that neither always runs on a warmer cache.
    theirs, ours, whole_theirs, whole_ours = [], [], [], []
    for _ in range(repeat):
        theirs.append(best(lambda p: trimesh.load(p, process=False), str(path), 1))
        ours.append(best(load_obj, str(path), 1))
        whole_theirs.append(best(trimesh_read_mesh, str(path), 1))
        whole_ours.append(best(tool_io.read_mesh, str(path), 1))
    return faces, min(theirs), min(ours), min(whole_theirs), min(whole_ours)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--out", type=pathlib.Path, default=REPO / "bench" / "results" / "read.md")
    args = parser.parse_args()
    real = sorted(MESHES.glob("*.obj")) if MESHES.is_dir() else []
    rows = []
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as tmp:
        generated = generate(pathlib.Path(tmp))
        for path in real + generated:
            faces, theirs, ours, whole_theirs, whole_ours = measure(path, args.repeat)
            rows.append((path.name, faces, path.stat().st_size, theirs, ours, whole_theirs, whole_ours))
            print(f"{path.name}: trimesh {theirs:.3f} s, ours {ours:.3f} s ({theirs / ours:.2f}x); "
                  f"read_mesh {whole_theirs:.3f} s -> {whole_ours:.3f} s", flush=True)
    load_after = os.getloadavg()[0]
    table = ["| file | triangles | MB | trimesh s | ours s | ratio | read_mesh with trimesh s | with ours s | ratio |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name, faces, size, theirs, ours, whole_theirs, whole_ours in rows:
        table.append(f"| {name} | {faces:,} | {size / 1e6:.1f} | {theirs:.3f} | {ours:.3f} | {theirs / ours:.2f}x "
                     f"| {whole_theirs:.3f} | {whole_ours:.3f} | {whole_theirs / whole_ours:.2f}x |")
    text = f"""# OBJ read time

`python bench/read.py --repeat {args.repeat}` at commit {commit()} ({time.strftime('%Y-%m-%d')}), Python
{platform.python_version()}, numpy {np.__version__}, trimesh {trimesh.__version__}, on a machine with
{os.cpu_count()} cores shared with other jobs (load average {load_before:.1f} at the start, {load_after:.1f}
at the end). Both readers are single-threaded Python over numpy; the build type of the extension does not
enter. Best of {args.repeat} runs each, the readers alternating; the two give the same arrays on every file
(checked before timing). "ours" is `decimora_tools.obj.load_obj`, "trimesh" is
`trimesh.load(path, process=False)`; read_mesh is the tool's whole read of one file (reading, flattening
the parts, welding by position) with either reader. The last three files are one 1,310,720-triangle
sphere generated by the benchmark and not kept: plain `f v v v` faces; v/vt/vn faces under one material;
v/vt faces with about half the triangles paired into quads.

{chr(10).join(table)}

Regenerate with `python bench/read.py` from the checkout (the real meshes from DECIMORA_MESHES, default
../shared/meshes beside it).
"""
    args.out.write_text(text)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
