"""Attribute error of a simplified mesh: texture coordinates in texels, colours in 8-bit levels.

Points are sampled uniformly by area on the output. At each, the output's
value (interpolated from its triangle's corners) is compared with the
original's value at the closest point on the original surface (interpolated
the same way on the closest triangle). Values are per corner, shape
``(faces, 3, channels)``, so a seam's two sides keep their own values.

    >>> import numpy as np
    >>> v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], float)
    >>> f = np.array([[0, 1, 2]])
    >>> uv = v[f][:, :, :2]                      # a linear field, per corner
    >>> r = uv_error(v, f, uv, v, f, uv, samples=1000)
    >>> r["uv_mean"] < 1e-9
    True

Run on the checkout's textured meshes, decimora (greedy order, with and
without attributes, timed at each --threads count) beside meshoptimizer, and
for colours PyMeshLab's quadric decimation when it is installed, in the same
run::

    python -m bench.attribute_error [--meshes DIR] [--samples N] [--threads 1 4]
"""

import argparse
from typing import Dict, Tuple

import numpy as np

TEXELS = 1024  # texels along each side of the texture the errors are measured in
COLOUR_LEVELS = 255  # colours in [0, 1] are measured in 8-bit levels


def sample_surface(vertices: np.ndarray, faces: np.ndarray, count: int,
                   seed: int) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """``count`` points uniform by area: (points, their triangles, barycentric weights (count, 3))."""
    rng = np.random.default_rng(seed)
    tri = vertices[faces]
    area = 0.5 * np.linalg.norm(np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0]), axis=1)
    cdf = np.cumsum(area)
    if len(cdf) == 0 or cdf[-1] <= 0:
        return np.empty((0, 3)), np.empty(0, np.int64), np.empty((0, 3))
    face = np.minimum(np.searchsorted(cdf, rng.random(count) * cdf[-1], side="right"), len(faces) - 1)
    r1 = np.sqrt(rng.random(count))
    r2 = rng.random(count)
    bary = np.stack([1 - r1, r1 * (1 - r2), r1 * r2], axis=1)
    points = np.einsum("ij,ijk->ik", bary, tri[face])
    return points, face, bary


def closest_on_surface(vertices: np.ndarray, faces: np.ndarray, points: np.ndarray, k: int = 8,
                       chunk: int = 32768, seed: int = 1) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Closest point on the surface to each point: (closest points, triangles, barycentric weights).

    Exact against the ``k`` candidate triangles whose centroids or samples
    are nearest in a cKDTree (as the geometric error measure does).
    """
    import trimesh
    from scipy.spatial import cKDTree

    tri = vertices[faces]
    extra, extra_face, _ = sample_surface(vertices, faces, 2 * len(faces), seed)
    owner = np.concatenate([np.arange(len(faces)), extra_face])
    tree = cKDTree(np.concatenate([tri.mean(axis=1), extra]))
    k = min(k, tree.n)
    best_point = np.empty((len(points), 3))
    best_face = np.empty(len(points), np.int64)
    for s in range(0, len(points), chunk):
        p = points[s:s + chunk]
        _, idx = tree.query(p, k=k)
        cand = owner[np.asarray(idx).reshape(len(p), k)]
        q = np.repeat(p, k, axis=0)
        closest = trimesh.triangles.closest_point(tri[cand.ravel()], q)
        d = np.linalg.norm(closest - q, axis=1).reshape(len(p), k)
        d[~np.isfinite(d)] = np.inf
        pick = d.argmin(axis=1)
        rows = np.arange(len(p))
        best_face[s:s + chunk] = cand[rows, pick]
        best_point[s:s + chunk] = closest.reshape(len(p), k, 3)[rows, pick]
    bary = trimesh.triangles.points_to_barycentric(tri[best_face], best_point)
    return best_point, best_face, np.clip(bary, 0.0, 1.0)


def attribute_error(orig_vertices: np.ndarray, orig_faces: np.ndarray, orig_values: np.ndarray,
                    out_vertices: np.ndarray, out_faces: np.ndarray, out_values: np.ndarray,
                    unit: float, samples: int = 200000, seed: int = 0) -> Dict[str, float]:
    """Mean and 95th percentile of ``unit * |out value - original value|`` over output samples.

    ``*_values`` are per corner, ``(faces, 3, channels)``. Also gives the mean
    distance from the samples to the original over its bounding-box diagonal
    (``dist_mean``), the geometric side of the same samples.
    """
    orig_vertices = np.asarray(orig_vertices, float)
    out_vertices = np.asarray(out_vertices, float)
    points, face, bary = sample_surface(out_vertices, np.asarray(out_faces), samples, seed)
    if len(points) == 0:
        return {"mean": float("nan"), "p95": float("nan"), "dist_mean": float("nan")}
    out_at = np.einsum("ij,ijk->ik", bary, np.asarray(out_values, float)[face])
    closest, oface, obary = closest_on_surface(orig_vertices, np.asarray(orig_faces), points)
    orig_at = np.einsum("ij,ijk->ik", obary, np.asarray(orig_values, float)[oface])
    err = unit * np.linalg.norm(out_at - orig_at, axis=1)
    diagonal = float(np.linalg.norm(orig_vertices.max(axis=0) - orig_vertices.min(axis=0)))
    dist = np.linalg.norm(points - closest, axis=1) / diagonal
    return {"mean": float(err.mean()), "p95": float(np.percentile(err, 95)), "dist_mean": float(dist.mean())}


def uv_error(orig_vertices: np.ndarray, orig_faces: np.ndarray, orig_uv: np.ndarray, out_vertices: np.ndarray,
             out_faces: np.ndarray, out_uv: np.ndarray, samples: int = 200000, seed: int = 0) -> Dict[str, float]:
    """Texture-coordinate error in texels of a 1024² texture: ``uv_mean``, ``uv_p95`` (and ``dist_mean``)."""
    r = attribute_error(orig_vertices, orig_faces, orig_uv, out_vertices, out_faces, out_uv, TEXELS, samples, seed)
    return {"uv_mean": r["mean"], "uv_p95": r["p95"], "dist_mean": r["dist_mean"]}


def colour_error(orig_vertices: np.ndarray, orig_faces: np.ndarray, orig_colours: np.ndarray,
                 out_vertices: np.ndarray, out_faces: np.ndarray, out_colours: np.ndarray, samples: int = 200000,
                 seed: int = 0) -> Dict[str, float]:
    """Colour error in 8-bit levels (Euclidean over the channels given, values in [0, 1]).

    Returns ``colour_mean``, ``colour_p95`` (and ``dist_mean``).
    """
    r = attribute_error(orig_vertices, orig_faces, orig_colours, out_vertices, out_faces, out_colours,
                        COLOUR_LEVELS, samples, seed)
    return {"colour_mean": r["mean"], "colour_p95": r["p95"], "dist_mean": r["dist_mean"]}


# ---------------------------------------------------------------------------
# The peer's figures


def meshoptimizer_with_attributes(vertices: np.ndarray, faces: np.ndarray, attributes: np.ndarray,
                                  weights: np.ndarray, ratio: float) -> np.ndarray:
    """meshoptimizer's ``simplify_with_attributes`` to ``ratio`` of the triangles; returns its faces.

    ``vertices``/``attributes`` are per (position, value) vertex, as a
    renderer's vertex buffer; the error limit is lifted so the count decides.
    """
    import ctypes

    from meshoptimizer._loader import lib

    # The package's wrapper declares no argument types, so its sizes reach the
    # library as 32-bit ints; call the library with the declared signature.
    f = lib.meshopt_simplifyWithAttributes
    size, fptr = ctypes.c_size_t, ctypes.POINTER(ctypes.c_float)
    uptr = ctypes.POINTER(ctypes.c_uint)
    f.argtypes = [uptr, uptr, size, fptr, size, size, fptr, size, fptr, size, ctypes.POINTER(ctypes.c_ubyte), size,
                  ctypes.c_float, ctypes.c_uint, fptr]
    f.restype = size
    indices = np.ascontiguousarray(faces, dtype=np.uint32).ravel()
    positions = np.ascontiguousarray(vertices, dtype=np.float32)
    values = np.ascontiguousarray(attributes, dtype=np.float32).reshape(len(positions), -1)
    weights = np.ascontiguousarray(weights, dtype=np.float32)
    destination = np.zeros_like(indices)
    target = 3 * max(1, int(round(ratio * len(faces))))
    count = f(destination.ctypes.data_as(uptr), indices.ctypes.data_as(uptr), len(indices),
              positions.ctypes.data_as(fptr), len(positions), 12, values.ctypes.data_as(fptr), 4 * values.shape[1],
              weights.ctypes.data_as(fptr), len(weights), None, target, 1.0, 0, None)
    return destination[:count].reshape(-1, 3).astype(np.int64)


def banded_colours(vertices: np.ndarray) -> np.ndarray:
    """A colour field to give an uncoloured scan: smooth hues plus sharp bands, RGB in [0, 1].

    Scale-free: made from positions over the bounding-box diagonal.
    """
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    x = (vertices - lo) / np.linalg.norm(hi - lo)
    smooth = 0.5 + 0.5 * np.sin(2 * np.pi * np.stack([2 * x[:, 0], 3 * x[:, 1] + x[:, 2], 5 * x[:, 2]], axis=1))
    band = (np.floor(8 * x[:, 1]) % 2)[:, None]
    return np.clip(0.7 * smooth + 0.3 * band, 0.0, 1.0)


def symmetric_distance(orig_vertices: np.ndarray, orig_faces: np.ndarray, vertices: np.ndarray, faces: np.ndarray,
                       samples: int = 100000) -> float:
    """Symmetric mean surface distance over the original's bounding-box diagonal (bench/compare's measure)."""
    from bench.compare.error import SurfaceIndex, sample_surface as area_samples

    a, af = area_samples(orig_vertices, orig_faces, samples, 11)
    b, bf = area_samples(vertices, faces, samples, 12)
    if len(a) == 0 or len(b) == 0:
        return float("nan")
    to_out = SurfaceIndex(vertices, faces, b, bf).distance(a)
    to_orig = SurfaceIndex(orig_vertices, orig_faces, a, af).distance(b)
    diagonal = float(np.linalg.norm(orig_vertices.max(axis=0) - orig_vertices.min(axis=0)))
    return float(0.5 * (to_out.mean() + to_orig.mean()) / diagonal)


def best_time(run, repeats: int) -> Tuple[float, object]:
    """The least wall time of ``repeats`` calls of ``run()``, and its last result."""
    import time

    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def decimora_runs(model, count: int, threads: int, repeats: int, weights=None):
    """decimora's greedy order on the model with its attributes and without (same welded vertices).

    Returns ((time, result model), (time, vertices, faces)).
    """
    from decimora_tools import _native
    from decimora_tools.attributes import simplify_model
    from decimora_tools.options import EngineOptions

    options = EngineOptions(threads=threads)
    with_time, (small, _) = best_time(lambda: simplify_model(model, count, options, weights), repeats)
    plain = {**options.native(), "target_count": count, "verbose": False}
    plain_time, out = best_time(lambda: _native.simplify(model.positions, model.faces, **plain), repeats)
    vertices = np.frombuffer(out[0], dtype=np.float64).reshape(-1, 3)
    faces = np.frombuffer(out[1], dtype=np.int32).reshape(-1, 3)
    return (with_time, small), (plain_time, vertices, faces)


def main() -> None:
    import os
    import pathlib

    import trimesh

    from decimora_tools.attributes import from_trimesh

    default = os.environ.get("DECIMORA_MESHES",
                             str(pathlib.Path(__file__).resolve().parents[2] / "shared" / "meshes"))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--meshes", default=default, help="folder of the real test meshes (DECIMORA_MESHES)")
    parser.add_argument("--samples", type=int, default=200000)
    parser.add_argument("--textured", nargs="+", default=["spot", "beast"],
                        help="meshes with texture coordinates; bunny-textured is the scan bench.textured_inputs "
                             "unwraps")
    parser.add_argument("--coloured", nargs="+", default=["stanford-bunny"],
                        help="meshes to give banded_colours() as vertex colours")
    parser.add_argument("--mixed", action="store_true",
                        help="also the unwrapped scan with vertex colours (bench.textured_inputs."
                             "textured_coloured_scan): UV, colour and distance, the colours at their default weight "
                             "and at the weight the default gives at 10 %%")
    parser.add_argument("--weights", nargs="+", type=float, default=[1.0],
                        help="meshoptimizer attribute weight per channel, one run each")
    parser.add_argument("--threads", nargs="+", type=int, default=[1, 4], help="decimora thread counts to time")
    parser.add_argument("--repeats", type=int, default=5, help="timed runs per figure (the least is kept)")
    args = parser.parse_args()

    def rows(name, mesh, model, orig_values, out_values_of, error_of, unit_name, kind):
        print(f"| mesh | target | tool | out | {unit_name} mean | {unit_name} p95 | distance mean / diagonal "
              "| time with / without attributes |")
        print("|---|---:|---|---:|---:|---:|---:|---|")
        for ratio in (0.1, 0.01):
            count = max(1, int(round(ratio * len(mesh.faces))))
            for weight in args.weights:
                faces = meshoptimizer_with_attributes(mesh.vertices, mesh.faces, orig_values,
                                                      np.full(orig_values.shape[1], weight), ratio)
                e = error_of(mesh.vertices, mesh.faces, orig_values[mesh.faces], mesh.vertices, faces,
                             orig_values[faces])
                d = symmetric_distance(np.asarray(mesh.vertices), np.asarray(mesh.faces), np.asarray(mesh.vertices),
                                       faces)
                print(f"| {name} | {ratio:.0%} | meshoptimizer (weight {weight:g}) | {len(faces)} | {e[0]:.3f} "
                      f"| {e[1]:.3f} | {d * 1e4:.2f}e-4 | |", flush=True)
            if kind == "colour":
                try:
                    from bench.compare.attributed import prepare_pymeshlab

                    go = prepare_pymeshlab(np.asarray(mesh.vertices, float), np.asarray(mesh.faces), kind, orig_values)
                except ImportError:
                    go = None
                if go is not None:
                    v, f, corners = go(count)
                    e = error_of(mesh.vertices, mesh.faces, None, v, f, corners)
                    d = symmetric_distance(np.asarray(mesh.vertices), np.asarray(mesh.faces), v, f)
                    print(f"| {name} | {ratio:.0%} | PyMeshLab | {len(f)} | {e[0]:.3f} | {e[1]:.3f} "
                          f"| {d * 1e4:.2f}e-4 | |", flush=True)
            times = []
            for threads in args.threads:
                (t_with, small), (t_plain, pv, pf) = decimora_runs(model, count, threads, args.repeats)
                times.append(f"{threads} thread{'s' if threads > 1 else ''}: {t_with / t_plain:.1f}x "
                             f"({t_with * 1e3:.0f} / {t_plain * 1e3:.0f} ms)")
            e = error_of(model.positions, model.faces, None, small.positions, small.faces, out_values_of(small))
            d_with = symmetric_distance(model.positions, model.faces, small.positions, small.faces)
            d_plain = symmetric_distance(model.positions, model.faces, pv, pf)
            print(f"| {name} | {ratio:.0%} | decimora without attributes | {len(pf)} | | | {d_plain * 1e4:.2f}e-4 "
                  "| |", flush=True)
            print(f"| {name} | {ratio:.0%} | decimora with attributes | {len(small.faces)} | {e[0]:.3f} | {e[1]:.3f} "
                  f"| {d_with * 1e4:.2f}e-4 ({d_with / d_plain:.2f}x) | {'; '.join(times)} |", flush=True)
        print()

    for name in args.textured:
        if name == "bunny-textured":
            from bench.textured_inputs import load_attributed

            unwrapped = load_attributed(name, pathlib.Path(args.meshes))
            mesh = trimesh.Trimesh(unwrapped.vertices, unwrapped.faces,
                                   visual=trimesh.visual.TextureVisuals(uv=unwrapped.values), process=False)
        else:
            path = pathlib.Path(args.meshes) / (name + ".obj")
            if not path.exists():
                continue
            mesh = trimesh.load(str(path), force="mesh", process=False)
        uv = np.asarray(mesh.visual.uv, float)
        model = from_trimesh(mesh)

        def uv_of(m):
            return m.uv[m.corner_wedges]

        def uv_err(ov, of, ovals, v, f, vals, mesh=mesh, uv=uv):
            r = uv_error(mesh.vertices, mesh.faces, uv[mesh.faces], v, f, vals, args.samples)
            return r["uv_mean"], r["uv_p95"]

        rows(name, mesh, model, uv, uv_of, uv_err, "UV (texels)", "uv")

    for name in args.coloured:
        path = pathlib.Path(args.meshes) / (name + ".obj")
        if not path.exists():
            continue
        mesh = trimesh.load(str(path), force="mesh", process=False)
        colours = banded_colours(np.asarray(mesh.vertices, float))
        rgba = np.concatenate([np.rint(colours * 255), np.full((len(colours), 1), 255)], axis=1).astype(np.uint8)
        # The peers and the measure see the colours decimora is given (8-bit).
        colours = rgba[:, :3] / 255.0
        model = from_trimesh(trimesh.Trimesh(mesh.vertices, mesh.faces, vertex_colors=rgba, process=False))

        def colour_of(m):
            return (m.colours[:, :3] / 255.0)[m.corner_wedges]

        def colour_err(ov, of, ovals, v, f, vals, mesh=mesh, colours=colours):
            r = colour_error(mesh.vertices, mesh.faces, colours[mesh.faces], v, f, vals, args.samples)
            return r["colour_mean"], r["colour_p95"]

        rows(name, mesh, model, colours, colour_of, colour_err, "colour (levels)", "colour")

    if args.mixed:
        mixed_rows(pathlib.Path(args.meshes), args.samples)


def mixed_model(vertices: np.ndarray, faces: np.ndarray, uv: np.ndarray, colours: np.ndarray):
    """A MeshModel of a vertex buffer with texture coordinates and vertex colours (RGB in [0, 1], 8-bit levels).

    trimesh holds one kind of visual per mesh, so the colours are set on the
    textured model's wedges (each wedge's vertex colour).
    """
    import trimesh

    from decimora_tools.attributes import from_trimesh

    mesh = trimesh.Trimesh(vertices, faces, visual=trimesh.visual.TextureVisuals(uv=uv), process=False)
    model = from_trimesh(mesh)
    # A wedge is a distinct (position, uv) pair; its first corner's buffer
    # vertex gives its colour (equal positions have equal colours here).
    corner_vertex = np.asarray(faces).reshape(-1)
    first = np.zeros(len(model.wedge_vertex), np.int64)
    first[model.corner_wedges.reshape(-1)[::-1]] = corner_vertex[::-1]
    rgba = np.concatenate([np.rint(255 * colours[first]), np.full((len(first), 1), 255)], axis=1)
    model.colours = rgba.astype(np.uint8)
    model.part_channels = [("uv", "colours")]
    return model


def mixed_rows(meshes, samples: int) -> None:
    """UV, colour and distance on the unwrapped scan with vertex colours: decimora and meshoptimizer."""
    from bench.textured_inputs import textured_coloured_scan
    from decimora_tools.attributes import colour_weight, simplify_model
    from decimora_tools.options import EngineOptions

    textured, colours = textured_coloured_scan(meshes)
    v, f, uv = textured.vertices, textured.faces, textured.values
    model = mixed_model(v, f, uv, colours)
    print("| mesh | target | tool | out | UV mean | UV p95 | colour mean | colour p95 | distance mean / diagonal |")
    print("|---|---:|---|---:|---:|---:|---:|---:|---:|")

    def row(label, ratio, ov, of, ouv, ocol, plain=None):
        u = uv_error(v, f, uv[f], ov, of, ouv, samples)
        c = colour_error(v, f, colours[f], ov, of, ocol, samples)
        d = symmetric_distance(model.positions, model.faces, ov, of)
        extra = f" ({d / plain:.2f}x)" if plain else ""
        print(f"| bunny-textured + colours | {ratio:.0%} | {label} | {len(of)} | {u['uv_mean']:.3f} | {u['uv_p95']:.3f} "
              f"| {c['colour_mean']:.3f} | {c['colour_p95']:.3f} | {d * 1e4:.2f}e-4{extra} |", flush=True)
        return d

    at_tenth = colour_weight(model.positions, model.faces, max(1, int(round(0.1 * len(f)))))
    for ratio in (0.1, 0.01):
        count = max(1, int(round(ratio * len(f))))
        mo = meshoptimizer_with_attributes(v, f, np.concatenate([uv, colours], axis=1), np.ones(5), ratio)
        row("meshoptimizer (weight 1)", ratio, v, mo, uv[mo], colours[mo])
        (_, _), (_, pv, pf) = decimora_runs(model, count, 1, 1)
        plain = symmetric_distance(model.positions, model.faces, pv, pf)
        print(f"| bunny-textured + colours | {ratio:.0%} | decimora without attributes | {len(pf)} | | | | "
              f"| {plain * 1e4:.2f}e-4 |", flush=True)
        runs = [("decimora, colours at their default weight "
                 f"({colour_weight(model.positions, model.faces, count):.4f})", None)]
        if ratio != 0.1:
            runs.append((f"decimora, colours at the 10 % default ({at_tenth:.4f})", {"colours": at_tenth}))
        for label, weights in runs:
            small, _ = simplify_model(model, count, EngineOptions(threads=1), weights)
            row(label, ratio, small.positions, small.faces, small.uv[small.corner_wedges],
                (small.colours[:, :3] / 255.0)[small.corner_wedges], plain)
    print()


if __name__ == "__main__":
    main()
