#!/usr/bin/env python3
"""What the manifold guard costs: time and triangles reached, guard on and off.

    python bench/manifold.py [--meshes DIR] [--repeat 5] [--out bench/results/manifold.md]

For every real mesh (DECIMORA_MESHES, default ../shared/meshes beside the
checkout) and the demo sphere, simplifies to 10 % and 1 % with
decimora_tools.simplify, keep_manifold on and off: the best of --repeat
engine times, the triangles reached, and the faults of the result (edges not
shared by exactly two triangles, triangles repeating another's corners).
"""
import argparse
import os
import pathlib
import sys

import numpy as np

from decimora_tools import load_mesh, simplify
from decimora_tools.cli import demo_mesh

REPO = pathlib.Path(__file__).resolve().parents[1]


def faults(mesh):
    faces = np.asarray(mesh.faces, dtype=np.int64)
    edges = np.sort(faces[:, [0, 1, 1, 2, 2, 0]].reshape(-1, 2), axis=1)
    _, uses = np.unique(edges, axis=0, return_counts=True)
    _, repeats = np.unique(np.sort(faces, axis=1), axis=0, return_counts=True)
    return int((uses > 2).sum()), int((repeats > 1).sum())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--meshes", default=os.environ.get("DECIMORA_MESHES", REPO.parent / "shared" / "meshes"))
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--out", default=None)
    args = parser.parse_args()

    inputs = [("demo sphere", demo_mesh())]
    inputs += [(p.name, load_mesh(str(p))) for p in sorted(pathlib.Path(args.meshes).glob("*.obj"))]
    lines = ["| mesh | triangles | closed | target | off: s | off: reached | off: edges >2 / doubled | "
             "on: s | on: reached | on: edges >2 / doubled | time on/off |",
             "|---|---:|:-:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name, mesh in inputs:
        for fraction in (0.1, 0.01):
            cells = []
            times = {}
            for guard in (False, True):
                best, out, report = None, None, None
                for _ in range(args.repeat):
                    out, report = simplify(mesh, fraction, keep_manifold=guard)
                    best = report.simplify_seconds if best is None else min(best, report.simplify_seconds)
                times[guard] = best
                fins, doubled = faults(out)
                cells += [f"{best:.4f}", f"{report.triangles_after:,}", f"{fins} / {doubled}"]
            lines.append(f"| {name} | {len(mesh.faces):,} | {'yes' if mesh.is_watertight else 'no'} | "
                         f"{report.target:,} | " + " | ".join(cells) + f" | {times[True] / times[False]:.2f} |")
            print(lines[-1], flush=True)
    if args.out:
        pathlib.Path(args.out).write_text("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
