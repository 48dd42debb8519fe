"""File-to-file time per format: read, simplify to 10 %, write, for meshes with texture coordinates and a scene.

For each input (the real textured meshes as OBJ, and copies of them as GLB
and PLY; a GLB scene of five spheres; a geometry-only scan) and each output
format, the best of ``--runs`` of decimora's own path (``read_object``,
``simplify``, ``write_object``), with attributes and without them
(``attributes=False``: one welded geometry-only mesh, as earlier releases),
and PyMeshLab's file-to-file path in the same run where it reads and writes
the format (its quadric decimation with texture for inputs with texture
coordinates). Times are one process, engine threads as the tool defaults.

    python bench/file_formats.py [--runs 3] [--out bench/results/file_formats.md]
"""
import argparse
import os
import pathlib
import sys
import tempfile
import time
import warnings

import trimesh

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from bench.compare.machine import checkout_commit, loadavg, packaged_build_type  # noqa: E402
from decimora_tools import simplify  # noqa: E402
from decimora_tools.formats import write_object  # noqa: E402
from decimora_tools.io import DroppedAttributesWarning, read_object  # noqa: E402

MESHES = pathlib.Path(os.environ.get("DECIMORA_MESHES", pathlib.Path(__file__).resolve().parents[2] / "shared"
                                     / "meshes"))
OUTPUTS = ("obj", "glb", "ply", "stl")


def decimora_run(source, output, attributes):
    start = time.perf_counter()
    obj = read_object(str(source))
    read = time.perf_counter()
    small, report = simplify(obj, 0.1, attributes=attributes)
    done = time.perf_counter()
    write_object(str(output), small)
    end = time.perf_counter()
    return end - start, read - start, done - read, end - done, report.triangles_after


def meshlab_run(source, output):
    import pymeshlab

    start = time.perf_counter()
    ms = pymeshlab.MeshSet()
    ms.load_new_mesh(str(source))
    mesh = ms.current_mesh()
    target = int(round(0.1 * mesh.face_number()))
    if mesh.has_wedge_tex_coord():
        ms.meshing_decimation_quadric_edge_collapse_with_texture(targetfacenum=target)
    else:
        ms.meshing_decimation_quadric_edge_collapse(targetfacenum=target)
    faces = ms.current_mesh().face_number()
    ms.save_current_mesh(str(output))
    return time.perf_counter() - start, faces


def best(runs, fn, *args):
    results = [fn(*args) for _ in range(runs)]
    return min(results, key=lambda r: r[0])


def inputs(folder):
    """(label, path, triangles) of every input, writing the GLB and PLY copies and the scene into folder."""
    out = []
    for name in ("spot", "beast"):
        source = MESHES / f"{name}.obj"
        if not source.exists():
            continue
        mesh = read_object(str(source))
        out.append((f"{name}.obj", source, len(mesh.faces)))
        for fmt in ("glb", "ply"):
            copy = folder / f"{name}.{fmt}"
            mesh.export(copy)
            out.append((f"{name}.{fmt}", copy, len(mesh.faces)))
    scene = trimesh.Scene()
    for i in range(5):
        ball = trimesh.creation.icosphere(subdivisions=5)
        scene.add_geometry(ball, node_name=f"ball{i}", geom_name=f"ball{i}",
                           transform=trimesh.transformations.translation_matrix([3.0 * i, 0, 0]))
    scene.export(folder / "five_spheres.glb")
    out.append(("five_spheres.glb (scene)", folder / "five_spheres.glb", 5 * 20480))
    bunny = MESHES / "stanford-bunny.obj"
    if bunny.exists():
        out.append(("stanford-bunny.obj (no attributes)", bunny, 69451))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--out", default=None, help="write the Markdown table here (default: print it)")
    args = parser.parse_args()
    warnings.simplefilter("ignore", DroppedAttributesWarning)
    load_before = loadavg()
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        for label, source, triangles in inputs(folder):
            for fmt in OUTPUTS:
                out = folder / "out" / f"{pathlib.Path(label.split()[0]).stem}.{fmt}"
                out.parent.mkdir(exist_ok=True)
                total, read, run, write, after = best(args.runs, decimora_run, source, out, True)
                plain = best(args.runs, decimora_run, source, out, False)[0]
                lab = "-"
                if fmt in ("obj", "ply") and not label.startswith("five"):
                    try:
                        lab_time = best(args.runs, meshlab_run, source, folder / "out" / f"lab.{fmt}")[0]
                        lab = f"{total / lab_time:.2f}"
                    except Exception as exc:  # a format or filter PyMeshLab refuses
                        lab = f"({type(exc).__name__})"
                rows.append((label, triangles, fmt, after, read, run, write, total, total / plain, lab))
                print(rows[-1], file=sys.stderr)
    lines = [
        "# File-to-file time per format",
        "",
        f"`python bench/file_formats.py --runs {args.runs}`: {packaged_build_type() or '?'} build of "
        f"{(checkout_commit() or '?').split()[0]}, {time.strftime('%Y-%m-%d')}, one process on a 15-core machine "
        f"shared with other jobs (load average {load_before} before, {loadavg()} after). Best of {args.runs}; "
        "seconds. Each run reads the file, simplifies it to 10 % with the command's defaults and writes it "
        "(an OBJ with its MTL and textures, a GLB embedded). *vs geometry only*: the same file-to-file path "
        "with `attributes=False` (one welded mesh, as earlier releases); *vs PyMeshLab*: its load, quadric "
        "decimation (with texture where the mesh has texture coordinates) and save of the same file in the "
        "same run (below 1: decimora is faster), for OBJ and PLY outputs only; a class name in brackets is "
        "what PyMeshLab raised (it reads no GLB). Engine threads: "
        f"{os.environ.get('DECIMORA_THREADS', 'the usable CPUs')}.",
        "",
        "| input | triangles | output | triangles out | read | simplify | write | file to file | "
        "vs geometry only | vs PyMeshLab |",
        "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for label, triangles, fmt, after, read, run, write, total, ratio, lab in rows:
        lines.append(f"| {label} | {triangles:,} | {fmt} | {after:,} | {read:.3f} | {run:.3f} | {write:.3f} | "
                     f"{total:.3f} | {ratio:.2f} | {lab} |")
    text = "\n".join(lines) + "\n"
    if args.out:
        pathlib.Path(args.out).write_text(text)
    print(text)


if __name__ == "__main__":
    main()
