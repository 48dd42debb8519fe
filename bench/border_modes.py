"""The greedy order's border modes against vtk's quadric decimation, in one run.

    python bench/border_modes.py [--out FILE.json] [--jobs N]

Every real mesh of DECIMORA_MESHES (bench.compare's inputs, the OBJ's
vertices as they are) at 10 % and 1 %: vtk (pyvista ``decimate``, defaults)
and ``decimora_tools.simplify((vertices, faces), target, attributes=False,
border=...)`` with the border locked, sliding (the default) and free. Prints
per cell our mean and max surface error over vtk's (bench.compare.error:
symmetric, % of the bounding-box diagonal, 200000 samples a side, fixed
seeds) and their geometric means, and writes the errors, the counts and each
output's open border (vertices, length) to --out.
"""
import argparse
import json
import multiprocessing as mp
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from bench.compare.error import SurfaceIndex, sample_surface  # noqa: E402
from bench.compare.inputs import default_meshes_dir, load_real  # noqa: E402

MODES = {"lock": dict(border="lock"), "slide": dict(border="slide"), "free": dict(border="free")}
TARGETS = (0.1, 0.01)
SAMPLES = 200000


def border_of(vertices, faces):
    """(vertices, total length) of the edges with one triangle."""
    edges = np.sort(faces[:, [0, 1, 1, 2, 2, 0]].reshape(-1, 2), axis=1)
    unique, uses = np.unique(edges, axis=0, return_counts=True)
    open_edges = unique[uses == 1]
    length = np.linalg.norm(vertices[open_edges[:, 0]] - vertices[open_edges[:, 1]], axis=1).sum()
    return int(len(np.unique(open_edges))), float(length)


def errors(job):
    """(key, mean, max) of one result against its input."""
    key, v, f, out_v, out_f = job
    a_pts, a_face = sample_surface(v, f, SAMPLES, seed=1)
    b_pts, b_face = sample_surface(out_v, out_f, SAMPLES, seed=2)
    d_ab = SurfaceIndex(out_v, out_f, b_pts, b_face).distance(a_pts)
    d_ba = SurfaceIndex(v, f, a_pts, a_face).distance(b_pts)
    used = v[np.unique(f)]
    scale = 100.0 / np.linalg.norm(used.max(axis=0) - used.min(axis=0))
    return key, 0.5 * (d_ab.mean() + d_ba.mean()) * scale, max(d_ab.max(), d_ba.max()) * scale


def main():
    import pyvista as pv

    from decimora_tools import simplify

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", type=Path)
    ap.add_argument("--jobs", type=int, default=4, help="processes for the error pass")
    args = ap.parse_args()
    meshes = sorted(default_meshes_dir().glob("*.obj"))
    jobs, counts, borders = [], {}, {}
    for path in meshes:
        v, f = load_real(path)
        borders[f"{path.stem}|input"] = border_of(v, f)
        for share in TARGETS:
            target = max(4, int(round(len(f) * share)))
            out = pv.PolyData.from_regular_faces(v, f).decimate(1.0 - target / len(f))
            results = {"vtk": (np.asarray(out.points, np.float64), np.asarray(out.regular_faces))}
            for mode, options in MODES.items():
                small, report = simplify((v, f), target, attributes=False, **options)
                results[mode] = (np.asarray(small.vertices), np.asarray(small.faces))
                counts[f"{path.stem}|{share}|{mode}"] = (len(small.faces), target, bool(report.target_reached))
            for name, (out_v, out_f) in results.items():
                borders[f"{path.stem}|{share}|{name}"] = border_of(out_v, out_f)
                jobs.append((f"{path.stem}|{share}|{name}", v, f, out_v, out_f))
    with mp.get_context("fork").Pool(args.jobs) as pool:
        measured = {key: (mean, top) for key, mean, top in pool.imap_unordered(errors, jobs)}
    if args.out:
        args.out.write_text(json.dumps({"errors": measured, "counts": counts, "borders": borders}, indent=1) + "\n")
    for share in TARGETS:
        print(f"\n{share * 100:g} %: mean / max over vtk's")
        print("| mesh | " + " | ".join(MODES) + " |\n|---|" + "---|" * len(MODES))
        logs = {mode: [[], []] for mode in MODES}
        for path in meshes:
            vtk_mean, vtk_max = measured[f"{path.stem}|{share}|vtk"]
            cells = []
            for mode in MODES:
                mean, top = measured[f"{path.stem}|{share}|{mode}"]
                logs[mode][0].append(np.log(mean / vtk_mean))
                logs[mode][1].append(np.log(top / vtk_max))
                kept, target, reached = counts[f"{path.stem}|{share}|{mode}"]
                cells.append(f"{mean / vtk_mean:.2f} / {top / vtk_max:.2f}"
                             + ("" if reached else f" ({kept} > {target})"))
            print(f"| {path.stem} | " + " | ".join(cells) + " |")
        print("| **geometric mean** | " + " | ".join(
            f"**{np.exp(np.mean(m)):.3f} / {np.exp(np.mean(x)):.3f}**" for m, x in logs.values()) + " |")


if __name__ == "__main__":
    main()
