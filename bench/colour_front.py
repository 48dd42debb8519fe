"""The colour/geometry front of decimora's attribute run on the coloured scans, beside the peers.

For each scan (banded_colours() as vertex colours, 8-bit) and target, one
row per colour weight: the geometry error over the run without attributes,
the colour error (mean and 95th percentile, 8-bit levels), and the colour
error of the same output with each vertex's colour re-sampled from the
original at its closest point (with ``--resampled``: a placement no better
than its values leaves this near the first; values worse than their
placement leave it below). Each decimora row also gives its colour over the
better peer's (the lesser of meshoptimizer's and PyMeshLab's, mean and p95)
and whether it meets both goals: geometry at most 1.15x, colour no worse
than either peer. Weights are multiples of the default (``colour_weight`` of
the target) or, with ``--diagonal``, shares of the diagonal.

    python -m bench.colour_front --weights 0.25 0.5 1 2 4 --samples 200000
    python -m bench.colour_front --coloured ogre --targets 0.01 --weights 0.5 1
"""

import argparse
import os
import pathlib

import numpy as np


def main() -> None:
    import trimesh

    from bench.attribute_error import (banded_colours, closest_on_surface, colour_error, meshoptimizer_with_attributes,
                                       symmetric_distance)
    from bench.compare.attributed import prepare_pymeshlab
    from decimora_tools import _native
    from decimora_tools.attributes import colour_weight, from_trimesh, simplify_model
    from decimora_tools.options import EngineOptions

    default = os.environ.get("DECIMORA_MESHES",
                             str(pathlib.Path(__file__).resolve().parents[2] / "shared" / "meshes"))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--meshes", default=default, help="folder of the real test meshes (DECIMORA_MESHES)")
    parser.add_argument("--coloured", nargs="+", default=["stanford-bunny", "nefertiti"])
    parser.add_argument("--weights", nargs="+", type=float, default=[0.25, 0.5, 1, 2, 4])
    parser.add_argument("--diagonal", action="store_true", help="weights as shares of the bounding-box diagonal")
    parser.add_argument("--targets", nargs="+", type=float, default=[0.1, 0.01], help="fractions of the triangles")
    parser.add_argument("--samples", type=int, default=200000)
    parser.add_argument("--resampled", action="store_true", help="also the colours re-sampled at the output vertices")
    args = parser.parse_args()

    print("| mesh | target | tool | colour weight (diagonal) | distance, x without attributes | colour mean "
          "| colour p95 | mean, p95 over the better peer | both goals | re-sampled mean | re-sampled p95 |")
    print("|---|---:|---|---:|---:|---:|---:|---:|---|---:|---:|")
    for name in args.coloured:
        path = pathlib.Path(args.meshes) / (name + ".obj")
        if not path.exists():
            continue
        mesh = trimesh.load(str(path), force="mesh", process=False)
        vertices, faces = np.asarray(mesh.vertices, float), np.asarray(mesh.faces)
        rgba = np.concatenate([np.rint(banded_colours(vertices) * 255), np.full((len(vertices), 1), 255)], axis=1)
        rgba = rgba.astype(np.uint8)
        colours = rgba[:, :3] / 255.0
        corners = colours[faces]
        model = from_trimesh(trimesh.Trimesh(vertices, faces, vertex_colors=rgba, process=False))
        pymeshlab_go = prepare_pymeshlab(vertices, faces, "colour", colours)
        for ratio in args.targets:
            count = max(1, int(round(ratio * len(faces))))
            out = _native.simplify(model.positions, model.faces,
                                   **{**EngineOptions(threads=1).native(), "target_count": count, "verbose": False})
            plain = symmetric_distance(model.positions, model.faces, np.frombuffer(out[0], np.float64).reshape(-1, 3),
                                       np.frombuffer(out[1], np.int32).reshape(-1, 3))

            peers = []

            def row(tool, weight, v, f, values, resampled=None):
                e = colour_error(vertices, faces, corners, v, f, values, args.samples)
                d = symmetric_distance(vertices, faces, v, f)
                against = goals = ""
                if peers:
                    best_mean = min(p[0] for p in peers)
                    best_p95 = min(p[1] for p in peers)
                    against = f"{e['colour_mean'] / best_mean:.2f}, {e['colour_p95'] / best_p95:.2f}"
                    met = d / plain <= 1.15 and e["colour_mean"] <= best_mean and e["colour_p95"] <= best_p95
                    goals = "yes" if met else "no"
                extra = "| |"
                if resampled is not None:
                    r = colour_error(vertices, faces, corners, v, f, resampled, args.samples)
                    extra = f"| {r['colour_mean']:.2f} | {r['colour_p95']:.2f} |"
                print(f"| {name} | {ratio:.0%} | {tool} | {weight} | {d * 1e4:.2f}e-4 ({d / plain:.2f}x) "
                      f"| {e['colour_mean']:.2f} | {e['colour_p95']:.2f} | {against} | {goals} {extra}", flush=True)
                return e["colour_mean"], e["colour_p95"]

            kept = meshoptimizer_with_attributes(vertices, faces, colours, np.ones(3), ratio)
            found = [row("meshoptimizer (weight 1)", "", vertices, kept, colours[kept]),
                     row("PyMeshLab", "", *pymeshlab_go(count))]
            peers.extend(found)
            default_weight = colour_weight(model.positions, model.faces, count)
            for w in args.weights:
                share = w if args.diagonal else w * default_weight
                small, _ = simplify_model(model, count, EngineOptions(threads=1), {"colours": share})
                values = (small.colours[:, :3] / 255.0)[small.corner_wedges]
                resampled = None
                if args.resampled:
                    _, face, bary = closest_on_surface(vertices, faces, small.positions)
                    resampled = np.einsum("ij,ijk->ik", bary, corners[face])[small.faces]
                label = f"{share:.4f}" + ("" if args.diagonal else " (default)" if w == 1 else f" ({w:g}x default)")
                row("decimora", label, small.positions, small.faces, values, resampled)


if __name__ == "__main__":
    main()
