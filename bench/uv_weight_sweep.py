"""Geometry against texture error over a grid of UV weights, beside meshoptimizer, per mesh and target.

For each textured mesh and target: meshoptimizer's ``simplify_with_attributes``
(weight 1 per channel) and decimora's greedy order without attributes once,
then decimora with attributes at each UV weight of the grid. Each row gives
the geometry ratio (symmetric mean distance with attributes over without),
the mean and max distance in % of the bounding-box diagonal (and the max's ratio),
the UV mean and 95th percentile in texels of 1024², and whether the row meets
both goals (ratio <= 1.15, UV mean and p95 no worse than meshoptimizer's).
``--weights default`` runs the tool's default rule instead of a fixed weight.

    python -m bench.uv_weight_sweep --uv 0.00625 0.0125 0.025 0.05 default
"""

import argparse
import os
import pathlib
from typing import Dict, List, Optional, Tuple

import numpy as np

from bench.attribute_error import meshoptimizer_with_attributes, uv_error

GEOMETRY_GOAL = 1.15


def symmetric_distances(orig_vertices: np.ndarray, orig_faces: np.ndarray, vertices: np.ndarray, faces: np.ndarray,
                        samples: int = 100000) -> Tuple[float, float]:
    """Symmetric mean and max surface distance over the original's bounding-box diagonal.

    The samples and seeds of ``bench.attribute_error.symmetric_distance``, so
    the mean is its figure; the max is the larger of the two directions' maxima.
    """
    from bench.compare.error import SurfaceIndex, sample_surface

    a, af = sample_surface(orig_vertices, orig_faces, samples, 11)
    b, bf = sample_surface(vertices, faces, samples, 12)
    if len(a) == 0 or len(b) == 0:
        return float("nan"), float("nan")
    to_out = SurfaceIndex(vertices, faces, b, bf).distance(a)
    to_orig = SurfaceIndex(orig_vertices, orig_faces, a, af).distance(b)
    diagonal = float(np.linalg.norm(orig_vertices.max(axis=0) - orig_vertices.min(axis=0)))
    return (float(0.5 * (to_out.mean() + to_orig.mean()) / diagonal),
            float(max(to_out.max(), to_orig.max()) / diagonal))


def textured_mesh(name: str, meshes: pathlib.Path):
    """The trimesh mesh of a textured input (bunny-textured: the unwrapped scan)."""
    import trimesh

    if name == "bunny-textured":
        from bench.textured_inputs import load_attributed

        unwrapped = load_attributed(name, meshes)
        return trimesh.Trimesh(unwrapped.vertices, unwrapped.faces,
                               visual=trimesh.visual.TextureVisuals(uv=unwrapped.values), process=False)
    return trimesh.load(str(meshes / (name + ".obj")), force="mesh", process=False)


def sweep(name: str, mesh, ratios: List[float], grid: List[str], samples: int, scale: float = 1.0) -> List[Dict]:
    """One row per (target, UV weight), each with the peer's and the plain run's figures of its target."""
    from decimora_tools import _native
    from decimora_tools.attributes import from_trimesh, simplify_model
    from decimora_tools.options import EngineOptions

    vertices = np.asarray(mesh.vertices, float) * scale
    faces = np.asarray(mesh.faces)
    uv = np.asarray(mesh.visual.uv, float)
    import trimesh

    model = from_trimesh(trimesh.Trimesh(vertices, faces, visual=trimesh.visual.TextureVisuals(uv=uv),
                                         process=False))
    options = EngineOptions(threads=1)
    rows = []
    for ratio in ratios:
        count = max(1, int(round(ratio * len(faces))))
        mo = meshoptimizer_with_attributes(vertices, faces, uv, np.ones(2), ratio)
        mo_uv = uv_error(vertices, faces, uv[faces], vertices, mo, uv[mo], samples)
        out = _native.simplify(model.positions, model.faces, **{**options.native(), "target_count": count,
                                                                  "verbose": False})
        pv = np.frombuffer(out[0], dtype=np.float64).reshape(-1, 3)
        pf = np.frombuffer(out[1], dtype=np.int32).reshape(-1, 3)
        plain, plain_max = symmetric_distances(model.positions, model.faces, pv, pf)
        for setting in grid:
            weights: Optional[Dict[str, float]] = None if setting == "default" else {"uv": float(setting)}
            small, _ = simplify_model(model, count, options, weights)
            e = uv_error(vertices, faces, uv[faces], small.positions, small.faces, small.uv[small.corner_wedges],
                         samples)
            d, d_max = symmetric_distances(model.positions, model.faces, small.positions, small.faces)
            row = dict(mesh=name, ratio=ratio, uv_weight=setting, out=len(small.faces), ratio_geometry=d / plain,
                       ratio_max=d_max / plain_max, max_percent=100 * d_max, mean_percent=100 * d,
                       uv_mean=e["uv_mean"], uv_p95=e["uv_p95"], mo_mean=mo_uv["uv_mean"], mo_p95=mo_uv["uv_p95"],
                       mo_out=len(mo), plain_out=len(pf), distance=d)
            row["meets"] = (row["ratio_geometry"] <= GEOMETRY_GOAL and row["uv_mean"] <= row["mo_mean"]
                            and row["uv_p95"] <= row["mo_p95"])
            rows.append(row)
            print(f"| {name} | {ratio:.0%} | {setting} | {row['out']} | {row['ratio_geometry']:.2f}x "
                  f"| {row['mean_percent']:.3f} % / {row['max_percent']:.2f} % ({row['ratio_max']:.2f}x) "
                  f"| {row['uv_mean']:.2f} / {row['mo_mean']:.2f} | {row['uv_p95']:.2f} / {row['mo_p95']:.2f} "
                  f"| {'yes' if row['meets'] else 'no'} |", flush=True)
    return rows


def main() -> None:
    default = os.environ.get("DECIMORA_MESHES",
                             str(pathlib.Path(__file__).resolve().parents[2] / "shared" / "meshes"))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--meshes", default=default, help="folder of the real test meshes (DECIMORA_MESHES)")
    parser.add_argument("--textured", nargs="+", default=["spot", "beast", "bunny-textured"])
    parser.add_argument("--ratios", nargs="+", type=float, default=[0.1, 0.01])
    parser.add_argument("--uv", nargs="+", default=["0.0125", "0.025", "0.05", "default"],
                        help="UV weights to run (share of the diagonal per unit of UV), or 'default'")
    parser.add_argument("--samples", type=int, default=100000)
    parser.add_argument("--scale", type=float, default=1.0, help="scale the positions by this factor first")
    args = parser.parse_args()
    print("| mesh | target | UV weight | out | mean distance with / without | mean / max distance (max with / without) "
          "| UV mean / meshoptimizer | UV p95 / meshoptimizer | both goals |")
    print("|---|---:|---|---:|---:|---:|---:|---:|---|")
    for name in args.textured:
        sweep(name, textured_mesh(name, pathlib.Path(args.meshes)), args.ratios, args.uv, args.samples, args.scale)


if __name__ == "__main__":
    main()
