"""The error measure: symmetric mean and max surface distance, in % of the input's bounding-box diagonal.

Both surfaces get ``samples`` area-weighted point samples (fixed seeds). Each
sample's distance to the other surface is taken exactly, against candidate
triangles found with a scipy cKDTree over that surface's samples and triangle
centroids. The mean is the average of the two directions' means, the max the
larger of their maxima (a sampled Hausdorff distance).

Where the input carries an attribute and the result its corner values, the
attribute error of ``bench.attribute_error`` is added: ``attr_mean`` and
``attr_p95``, in texels of a 1024² texture for texture coordinates and in
8-bit levels for colours.
"""

import multiprocessing as mp
from typing import Any, Dict, Iterable, List, Tuple

import numpy as np

NAN = {"err_mean": float("nan"), "err_max": float("nan")}


def sample_surface(vertices: np.ndarray, faces: np.ndarray, count: int, seed: int) -> Tuple[np.ndarray, np.ndarray]:
    """``count`` points spread uniformly by area, and the triangle each lies on."""
    rng = np.random.default_rng(seed)
    tri = vertices[faces]
    area = 0.5 * np.linalg.norm(np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0]), axis=1)
    cdf = np.cumsum(area)
    if len(cdf) == 0 or cdf[-1] <= 0:
        return np.empty((0, 3)), np.empty(0, np.int64)
    face = np.searchsorted(cdf, rng.random(count) * cdf[-1], side="right")
    face = np.minimum(face, len(faces) - 1)
    r1 = np.sqrt(rng.random(count))
    r2 = rng.random(count)
    t = tri[face]
    pts = (1 - r1)[:, None] * t[:, 0] + (r1 * (1 - r2))[:, None] * t[:, 1] + (r1 * r2)[:, None] * t[:, 2]
    return pts, face


class SurfaceIndex:
    """Exact point-to-surface distance against the triangles nearest in a sample tree."""

    def __init__(self, vertices: np.ndarray, faces: np.ndarray, samples: np.ndarray, sample_faces: np.ndarray):
        from scipy.spatial import cKDTree

        self.tri = vertices[faces]
        centroids = self.tri.mean(axis=1)
        self.owner = np.concatenate([np.arange(len(faces)), sample_faces])
        self.tree = cKDTree(np.concatenate([centroids, samples]))

    def distance(self, points: np.ndarray, k: int = 8, chunk: int = 32768) -> np.ndarray:
        import trimesh

        k = min(k, self.tree.n)
        out = np.empty(len(points))
        for s in range(0, len(points), chunk):
            p = points[s : s + chunk]
            _, idx = self.tree.query(p, k=k)
            idx = idx.reshape(len(p), k)
            cand = self.owner[idx].ravel()
            q = np.repeat(p, k, axis=0)
            closest = trimesh.triangles.closest_point(self.tri[cand], q)
            d = np.linalg.norm(closest - q, axis=1).reshape(len(p), k)
            d[~np.isfinite(d)] = np.inf
            out[s : s + chunk] = d.min(axis=1)
        return out


def attribute_errors(kind: str, vertices: np.ndarray, faces: np.ndarray, values: np.ndarray, out_vertices: np.ndarray,
                     out_faces: np.ndarray, corners: np.ndarray, samples: int) -> Dict[str, float]:
    """``attr_mean``/``attr_p95`` of a result's corner values against the input's per-vertex values."""
    from ..attribute_error import colour_error, uv_error

    if kind == "uv":
        r = uv_error(vertices, faces, values[faces], out_vertices, out_faces, corners, samples)
        return {"attr_mean": r["uv_mean"], "attr_p95": r["uv_p95"]}
    r = colour_error(vertices, faces, values[faces], out_vertices, out_faces, corners, samples)
    return {"attr_mean": r["colour_mean"], "attr_p95": r["colour_p95"]}


ErrorJob = Tuple[Dict[str, Any], List[Tuple[str, str]], int]


def error_job(job: ErrorJob) -> Tuple[str, Dict[str, Dict[str, float]]]:
    """Errors of some saved results of one input: ``(input, [(key, npz), ...], samples)``."""
    inp, results, n = job
    with np.load(inp["path"]) as data:
        v, f = data["vertices"], data["faces"]
        values = data["values"] if "values" in data.files else None
    a_pts, a_face = sample_surface(v, f, n, seed=1)
    a_index = SurfaceIndex(v, f, a_pts, a_face)
    out = {}
    for key, path in results:
        with np.load(path) as data:
            bv, bf = data["vertices"], data["faces"]
            corners = data["corner_values"] if "corner_values" in data.files else None
        if len(bf) == 0:
            out[key] = dict(NAN)
            continue
        b_pts, b_face = sample_surface(bv, bf, n, seed=2)
        if len(b_pts) == 0:
            out[key] = dict(NAN)
            continue
        b_index = SurfaceIndex(bv, bf, b_pts, b_face)
        d_ab = b_index.distance(a_pts)
        d_ba = a_index.distance(b_pts)
        scale = 100.0 / inp["diag"]
        out[key] = {
            "err_mean": float(0.5 * (d_ab.mean() + d_ba.mean()) * scale),
            "err_max": float(max(d_ab.max(), d_ba.max()) * scale),
        }
        if values is not None and corners is not None:
            out[key].update(attribute_errors(inp.get("value_kind"), v, f, values, bv, bf, corners, n))
    return inp["name"], out


def measure_errors(jobs: Iterable[ErrorJob], processes: int) -> Dict[str, Dict[str, float]]:
    """Runs the jobs in a pool of forked processes; errors keyed ``input|column|reduction``."""
    # Largest inputs first so that they do not finish last on their own.
    jobs = sorted(jobs, key=lambda j: -j[0]["triangles"])
    errors: Dict[str, Dict[str, float]] = {}
    with mp.get_context("fork").Pool(min(len(jobs), processes) or 1) as pool:
        for _, errs in pool.imap_unordered(error_job, jobs):
            errors.update(errs)
    return errors
