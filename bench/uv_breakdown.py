"""Where a simplified mesh's texture-coordinate error comes from: inside charts, near seams, or in another chart.

The samples and the measure are those of :mod:`bench.attribute_error`. Each
sample's output texture coordinate is located in the original's texture
(the original triangle whose texture triangle holds it) and compared with the
closest point on the original surface:

- ``other chart``: the coordinate lies in a chart other than the closest
  point's (the output's texture was stretched across a seam there);
- ``off charts``: it lies in no chart (the packing's gutter);
- ``near seam``: same chart, the closest point within ``near`` (a share of the
  diagonal, by default half the output's mean edge length) of a seam;
- ``inside``: same chart, further from every seam.

Each class's share of the samples and of the mean (its errors' sum over all
samples, so the shares add up to the mean), for decimora with attributes and
meshoptimizer, on the unwrapped scan unless named otherwise::

    python -m bench.uv_breakdown [--mesh bunny-textured] [--targets 0.1 0.01] [--uv-weight 0.05]
"""

import argparse
from typing import Dict, Optional

import numpy as np


def charts(faces: np.ndarray) -> np.ndarray:
    """Chart of each triangle of a vertex buffer: triangles joined by an edge of two shared vertex indices.

        >>> charts(np.array([[0, 1, 2], [2, 1, 3], [4, 5, 6]])).tolist()
        [0, 0, 1]
    """
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    f = np.asarray(faces, np.int64)
    edges = np.concatenate([f[:, [0, 1]], f[:, [1, 2]], f[:, [2, 0]]])
    edges.sort(axis=1)
    owner = np.tile(np.arange(len(f)), 3)
    key = edges[:, 0] * (int(f.max()) + 1) + edges[:, 1]
    order = np.argsort(key, kind="stable")
    same = key[order][1:] == key[order][:-1]
    a, b = owner[order][:-1][same], owner[order][1:][same]
    graph = coo_matrix((np.ones(len(a)), (a, b)), shape=(len(f), len(f)))
    return connected_components(graph, directed=False)[1]


def seam_points(vertices: np.ndarray, faces: np.ndarray, per_edge: int = 8) -> np.ndarray:
    """Points along the edges of a vertex buffer that have one triangle by index (seams and open borders)."""
    f = np.asarray(faces, np.int64)
    edges = np.concatenate([f[:, [0, 1]], f[:, [1, 2]], f[:, [2, 0]]])
    edges.sort(axis=1)
    unique, count = np.unique(edges, axis=0, return_counts=True)
    lone = unique[count == 1]
    t = (np.arange(per_edge) + 0.5) / per_edge
    a, b = vertices[lone[:, 0]], vertices[lone[:, 1]]
    return (a[:, None, :] * (1 - t)[None, :, None] + b[:, None, :] * t[None, :, None]).reshape(-1, 3)


def locate_uv(uv: np.ndarray, faces: np.ndarray, points: np.ndarray, k: int = 16) -> np.ndarray:
    """Index of an original triangle whose texture triangle holds each point, -1 where none of the k nearest does."""
    from scipy.spatial import cKDTree

    tri = uv[faces]
    tree = cKDTree(tri.mean(axis=1))
    _, idx = tree.query(points, k=k)
    found = np.full(len(points), -1, np.int64)
    for j in range(k):
        c = idx[:, j]
        a, b, d = tri[c, 0], tri[c, 1], tri[c, 2]
        e1, e2, p = b - a, d - a, points - a
        det = e1[:, 0] * e2[:, 1] - e1[:, 1] * e2[:, 0]
        with np.errstate(divide="ignore", invalid="ignore"):
            s = (p[:, 0] * e2[:, 1] - p[:, 1] * e2[:, 0]) / det
            r = (e1[:, 0] * p[:, 1] - e1[:, 1] * p[:, 0]) / det
        eps = 1e-9
        inside = (s >= -eps) & (r >= -eps) & (s + r <= 1 + eps) & (found < 0)
        found[inside] = c[inside]
    return found


def breakdown(vertices: np.ndarray, faces: np.ndarray, uv: np.ndarray, out_vertices: np.ndarray,
              out_faces: np.ndarray, out_corner_uv: np.ndarray, near: Optional[float] = None,
              samples: int = 200000, seed: int = 0) -> Dict[str, Dict[str, float]]:
    """Per class (see the module's doc string): share of samples, share of the mean, mean and p95 in texels."""
    from scipy.spatial import cKDTree

    from bench.attribute_error import TEXELS, closest_on_surface, sample_surface

    vertices = np.asarray(vertices, float)
    out_vertices = np.asarray(out_vertices, float)
    diagonal = float(np.linalg.norm(vertices.max(axis=0) - vertices.min(axis=0)))
    if near is None:
        e = out_vertices[out_faces]
        near = 0.5 * float(np.mean(np.linalg.norm(e - np.roll(e, 1, axis=1), axis=2))) / diagonal
    points, face, bary = sample_surface(out_vertices, np.asarray(out_faces), samples, seed)
    out_at = np.einsum("ij,ijk->ik", bary, np.asarray(out_corner_uv, float)[face])
    closest, oface, obary = closest_on_surface(vertices, np.asarray(faces), points)
    orig_at = np.einsum("ij,ijk->ik", obary, uv[faces][oface])
    err = TEXELS * np.linalg.norm(out_at - orig_at, axis=1)
    chart = charts(faces)
    holder = locate_uv(uv, np.asarray(faces), out_at)
    seam_dist, _ = cKDTree(seam_points(vertices, faces)).query(closest)
    classes = {
        "other chart": (holder >= 0) & (chart[np.maximum(holder, 0)] != chart[oface]),
        "off charts": holder < 0,
    }
    same = (holder >= 0) & (chart[np.maximum(holder, 0)] == chart[oface])
    classes["near seam"] = same & (seam_dist <= near * diagonal)
    classes["inside"] = same & (seam_dist > near * diagonal)
    out = {}
    for name, mask in classes.items():
        e = err[mask]
        out[name] = {"samples": float(mask.mean()), "of mean": float(e.sum() / len(err)),
                     "mean": float(e.mean()) if len(e) else float("nan"),
                     "p95": float(np.percentile(e, 95)) if len(e) else float("nan")}
    out["all"] = {"samples": 1.0, "of mean": float(err.mean()), "mean": float(err.mean()),
                  "p95": float(np.percentile(err, 95))}
    out["near"] = {"share of diagonal": near}
    return out


def main() -> None:
    import pathlib

    from bench.attribute_error import meshoptimizer_with_attributes
    from bench.textured_inputs import default_meshes_dir, load_attributed
    from decimora_tools.attributes import from_trimesh, simplify_model
    from decimora_tools.options import EngineOptions

    import trimesh

    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--meshes", default=str(default_meshes_dir()), help="folder of the real meshes (DECIMORA_MESHES)")
    ap.add_argument("--mesh", default="bunny-textured", help="spot, beast or bunny-textured")
    ap.add_argument("--targets", nargs="+", type=float, default=[0.1, 0.01])
    ap.add_argument("--uv-weight", type=float, default=None, help="decimora's uv weight (its default if not given)")
    ap.add_argument("--samples", type=int, default=200000)
    args = ap.parse_args()
    a = load_attributed(args.mesh, pathlib.Path(args.meshes))
    mesh = trimesh.Trimesh(a.vertices, a.faces, visual=trimesh.visual.TextureVisuals(uv=a.values), process=False)
    model = from_trimesh(mesh)
    weights = None if args.uv_weight is None else {"uv": args.uv_weight}
    print("| target | tool | class | samples | of the mean (texels) | class mean | class p95 |")
    print("|---:|---|---|---:|---:|---:|---:|")
    for ratio in args.targets:
        count = max(1, int(round(ratio * len(a.faces))))
        small, _ = simplify_model(model, count, EngineOptions(threads=1), weights)
        mo = meshoptimizer_with_attributes(a.vertices, a.faces, a.values, np.ones(2), ratio)
        runs = [("decimora", small.positions, small.faces, small.uv[small.corner_wedges]),
                ("meshoptimizer", a.vertices, mo, a.values[mo])]
        near = None  # decimora's output edge length, for both tools
        for tool, v, f, corner_uv in runs:
            r = breakdown(a.vertices, a.faces, a.values, v, f, corner_uv, near, samples=args.samples)
            near = r.pop("near")["share of diagonal"]
            for name, row in r.items():
                print(f"| {ratio:.0%} | {tool} (near: {near:.4f} of diagonal) | {name} | {row['samples']:.1%} "
                      f"| {row['of mean']:.2f} | {row['mean']:.2f} | {row['p95']:.2f} |", flush=True)


if __name__ == "__main__":
    main()
