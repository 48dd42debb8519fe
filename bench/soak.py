"""Soak: a few hundred load / simplify / read cycles over the real meshes and
a generated 1M-triangle mesh, with a refused load in every cycle, reporting
the process's peak memory against the size of the largest mesh and whether
memory keeps growing once every mesh has been through the store.

    python bench/soak.py [--cycles N] [--triangles N] [--json PATH] [--no-gc]

The real meshes are read from DECIMORA_MESHES (default: shared/meshes beside
the checkout); without them only the generated mesh is used. trimesh's
meshes hold reference cycles, so by default the collector runs after every
cycle, which keeps trimesh's garbage out of the figures; --no-gc leaves it to
the interpreter.
"""
import argparse
import gc
import json
import os
import pathlib
import resource
import sys
import time
import types

import numpy as np
import trimesh

import decimora

REPO = pathlib.Path(__file__).resolve().parents[1]
MESHES = pathlib.Path(os.environ.get("DECIMORA_MESHES", REPO.parent / "shared" / "meshes"))

# Target as a fraction of the loaded triangle count, cycled through.
RATIOS = [0.5, 0.1, 0.02, 0.25]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # kilobytes on Linux


def grid_mesh(triangle_count, seed=7):
    """A jittered square height field with at least `triangle_count` triangles."""
    rng = np.random.default_rng(seed)
    side = int(np.ceil(np.sqrt(triangle_count / 2.0))) + 1
    xs, ys = np.meshgrid(np.linspace(0, 1, side), np.linspace(0, 1, side), indexing="ij")
    zs = 0.05 * np.sin(9 * xs) * np.cos(7 * ys) + 0.002 * rng.standard_normal(xs.shape)
    vertices = np.column_stack([xs.ravel(), ys.ravel(), zs.ravel()])
    idx = np.arange(side * side).reshape(side, side)
    a, b, c, d = idx[:-1, :-1].ravel(), idx[1:, :-1].ravel(), idx[1:, 1:].ravel(), idx[:-1, 1:].ravel()
    faces = np.concatenate([np.column_stack([a, b, c]), np.column_stack([a, c, d])]).astype(np.int32)
    return faces, vertices


def load_meshes(triangles):
    meshes = {}
    if MESHES.is_dir():
        for path in sorted(MESHES.glob("*.obj")):
            mesh = trimesh.load(path, force="mesh", process=False)
            meshes[path.stem] = (np.asarray(mesh.faces, dtype=np.int32), np.asarray(mesh.vertices, dtype=np.float64))
    faces, vertices = grid_mesh(triangles)
    meshes[f"grid-{len(faces)}"] = (faces, vertices)
    return meshes


def mesh_bytes(faces, vertices):
    return faces.nbytes + vertices.nbytes


def one_cycle(s, name, faces, vertices, ratio, refused):
    """Load, simplify and read back one mesh; then a refused load, which must
    leave the simplified mesh in place."""
    s.setMesh(types.SimpleNamespace(faces=faces, vertices=vertices))
    s.simplify_mesh(target_count=int(len(faces) * ratio), verbose=False)
    result = s.getMesh()
    kept = len(result.faces)
    try:
        s.setMesh(refused)
    except ValueError:
        pass
    else:
        raise AssertionError("a face index past the vertices was accepted")
    again = s.getMesh()
    if len(again.faces) != kept:
        raise AssertionError(f"{name}: a refused load changed the mesh ({kept} -> {len(again.faces)} faces)")
    return kept


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cycles", type=int, default=300)
    parser.add_argument("--triangles", type=int, default=1_000_000, help="size of the generated mesh")
    parser.add_argument("--json", type=pathlib.Path, help="also write the figures to this file")
    parser.add_argument("--no-gc", action="store_true", help="do not run the collector after each cycle")
    args = parser.parse_args()

    meshes = load_meshes(args.triangles)
    names = list(meshes)
    largest = max(names, key=lambda n: mesh_bytes(*meshes[n]))
    largest_bytes = mesh_bytes(*meshes[largest])
    refused = types.SimpleNamespace(faces=np.array([[0, 1, 3]]), vertices=np.zeros((3, 3)))

    s = decimora.pySimplify()
    gc.collect()
    baseline = rss_bytes()
    samples = []  # RSS after each cycle
    first_round_end = None
    started = time.perf_counter()
    saved_stdout = sys.stdout
    for cycle in range(args.cycles):
        name = names[cycle % len(names)]
        faces, vertices = meshes[name]
        sys.stdout = open(os.devnull, "w")  # the timing line of every call
        try:
            one_cycle(s, name, faces, vertices, RATIOS[(cycle // len(names)) % len(RATIOS)], refused)
        finally:
            sys.stdout.close()
            sys.stdout = saved_stdout
        if not args.no_gc:
            gc.collect()
        samples.append(rss_bytes())
        if cycle == 2 * len(names) - 1:
            first_round_end = samples[-1]
    seconds = time.perf_counter() - started

    # Flatness: the RSS after the same point of the mesh rotation, compared
    # between the second pass over the meshes and the last one.
    settled = samples[2 * len(names) - 1 :: len(names)] if len(samples) >= 2 * len(names) else samples[-1:]
    drift = settled[-1] - settled[0]
    peak = peak_rss_bytes()
    figures = {
        "cycles": args.cycles,
        "meshes": {n: {"faces": len(f), "vertices": len(v)} for n, (f, v) in meshes.items()},
        "largest_mesh": largest,
        "largest_mesh_bytes": largest_bytes,
        "baseline_rss_bytes": baseline,
        "peak_rss_bytes": peak,
        "peak_over_baseline_bytes": peak - baseline,
        "peak_over_baseline_per_mesh_byte": (peak - baseline) / largest_bytes,
        "rss_after_two_rounds_bytes": first_round_end,
        "final_rss_bytes": samples[-1],
        "rss_drift_after_two_rounds_bytes": drift,
        "seconds": seconds,
        "gc_each_cycle": not args.no_gc,
    }

    mib = 1 << 20
    print(f"{args.cycles} cycles over {len(names)} meshes in {seconds:.1f} s "
          f"(collector after each cycle: {'no' if args.no_gc else 'yes'})")
    for n, (f, v) in meshes.items():
        print(f"  {n:20s} {len(f):>9,d} faces {len(v):>9,d} vertices")
    print(f"largest mesh: {largest}, {largest_bytes / mib:.1f} MiB as int32 faces + float64 vertices")
    print(f"RSS before the first load: {baseline / mib:.1f} MiB, peak: {peak / mib:.1f} MiB "
          f"(+{(peak - baseline) / mib:.1f} MiB = {(peak - baseline) / largest_bytes:.1f} x the largest mesh)")
    print(f"RSS after two rounds: {(first_round_end or samples[-1]) / mib:.1f} MiB, at the end: "
          f"{samples[-1] / mib:.1f} MiB, drift at the same rotation point since then: {drift / mib:+.1f} MiB")
    if args.json:
        args.json.write_text(json.dumps(figures, indent=2) + "\n")


if __name__ == "__main__":
    main()
