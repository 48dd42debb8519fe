"""The region order beside meshoptimizer (speed) and vtk (accuracy), in one run.

    python bench/regions.py speed  [--lib PATH] [--threads 1,2,4,8,15] [--repeats 3]
    python bench/regions.py error  [--lib PATH]
    python bench/regions.py both   ...            # writes bench/results/regions.md

The region order is called through build/libdecimora_regions_shim.so
(cmake -DDECIMORA_BENCH=ON). Real meshes come from DECIMORA_MESHES (default:
the shared meshes folder beside the checkout); the large inputs are made as
bench/compare makes them and cached in DECIMORA_BENCH_CACHE (default: a
temporary folder). Times are minima over interleaved repeats; errors are the
symmetric mean and max surface distance in % of the bounding-box diagonal
(bench/compare's measure, 100k samples each way).
"""
import argparse
import ctypes
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
from bench.compare import error as _error, inputs as _inputs, measure as _measure  # noqa: E402


class compare:  # the inputs, error measure and memory probe of bench/compare
    load_real = staticmethod(_inputs.load_real)
    make_noisy_torus = staticmethod(_inputs.make_noisy_torus)
    make_noisy_icosphere = staticmethod(_inputs.make_noisy_icosphere)
    _size_name = staticmethod(_inputs.size_name)
    sample_surface = staticmethod(_error.sample_surface)
    SurfaceIndex = _error.SurfaceIndex
    MemoryProbe = _measure.MemoryProbe


def load_shim(path):
    lib = ctypes.CDLL(str(path))
    f = lib.decimora_regions_simplify
    P = ctypes.c_void_p
    f.argtypes = [P, ctypes.c_int64, P, ctypes.c_int64, ctypes.c_int64, ctypes.c_int32, ctypes.c_int32,
                  ctypes.c_int32, P, P, P, P, P]
    f.restype = ctypes.c_int
    return f


def run_regions(fn, v, f, target, threads, preserve_border=True, keep_manifold=True):
    v = np.ascontiguousarray(v, np.float64)
    f = np.ascontiguousarray(f, np.int32)
    out_v = np.empty_like(v)
    out_f = np.empty_like(f)
    nv = np.zeros(1, np.int64)
    nf = np.zeros(1, np.int64)
    rep = np.zeros(6, np.float64)
    t0 = time.perf_counter()
    status = fn(v.ctypes.data, len(v), f.ctypes.data, len(f), target, threads, int(preserve_border),
                int(keep_manifold), out_v.ctypes.data, nv.ctypes.data, out_f.ctypes.data, nf.ctypes.data,
                rep.ctypes.data)
    t = time.perf_counter() - t0
    assert status == 0, status
    report = {"rounds": int(rep[0]), "collapses": int(rep[1]), "max_quadric_error": rep[2],
              "reached": bool(rep[3]), "working_mb": rep[4] / 2**20}
    return t, out_v[: nv[0]].copy(), out_f[: nf[0]].copy(), report


def run_meshopt(v, f, target):
    import meshoptimizer as mo

    indices = np.ascontiguousarray(f, dtype=np.uint32).ravel()
    positions = np.ascontiguousarray(v, dtype=np.float32)
    destination = np.empty_like(indices)
    t0 = time.perf_counter()
    count = mo.simplify(destination, indices, positions, target_index_count=3 * target, target_error=1.0,
                        options=mo.SIMPLIFY_LOCK_BORDER)
    t = time.perf_counter() - t0
    return t, v, destination[:count].reshape(-1, 3).astype(np.int64)


def run_vtk(v, f, target):
    import vtk
    from vtk.util import numpy_support as ns

    pts = vtk.vtkPoints()
    pts.SetData(ns.numpy_to_vtk(np.ascontiguousarray(v, np.float64), deep=1))
    cells = vtk.vtkCellArray()
    offsets = ns.numpy_to_vtkIdTypeArray(np.arange(0, 3 * len(f) + 1, 3, dtype=np.int64), deep=1)
    conn = ns.numpy_to_vtkIdTypeArray(np.ascontiguousarray(f, np.int64).ravel(), deep=1)
    cells.SetData(offsets, conn)
    poly = vtk.vtkPolyData()
    poly.SetPoints(pts)
    poly.SetPolys(cells)
    dec = vtk.vtkQuadricDecimation()
    dec.SetInputData(poly)
    dec.SetTargetReduction(1.0 - target / len(f))
    t0 = time.perf_counter()
    dec.Update()
    t = time.perf_counter() - t0
    out = dec.GetOutput()
    ov = ns.vtk_to_numpy(out.GetPoints().GetData()).astype(np.float64)
    polys = ns.vtk_to_numpy(out.GetPolys().GetConnectivityArray()).reshape(-1, 3)
    return t, ov, polys.astype(np.int64)


def meshes_dir():
    return Path(os.environ.get("DECIMORA_MESHES", HERE.parent.parent / "shared" / "meshes"))


def cache_dir():
    d = Path(os.environ.get("DECIMORA_BENCH_CACHE", Path(tempfile.gettempdir()) / "decimora-regions-bench"))
    d.mkdir(parents=True, exist_ok=True)
    return d


def cached(name, make):
    path = cache_dir() / (name + ".npz")
    if not path.exists():
        v, f = make()
        np.savez(path, vertices=v, faces=f)
    with np.load(path) as d:
        return d["vertices"], d["faces"]


def bunny_midpoint(levels):
    """The maker of the bunny split `levels` times at its edge midpoints (4**levels times the triangles)."""
    def make():
        import trimesh

        v, f = compare.load_real(meshes_dir() / "stanford-bunny.obj")
        for _ in range(levels):
            v, f = trimesh.remesh.subdivide(v, f)
        return np.asarray(v, np.float64), np.asarray(f, np.int64)

    return make


def large_inputs():
    return [
        ("torus-1M", lambda: compare.make_noisy_torus(1_000_000)),
        ("torus-4M", lambda: compare.make_noisy_torus(4_000_000)),
        ("icosphere-noisy-1.3M", lambda: compare.make_noisy_icosphere(8)),
        ("bunny-midpoint-1.1M", bunny_midpoint(2)),
        ("bunny-midpoint-4.4M", bunny_midpoint(3)),
    ]


def scaling_inputs():
    out = [("torus-%s" % compare._size_name(n), (lambda n=n: compare.make_noisy_torus(n)))
           for n in (100_000, 400_000, 1_600_000, 6_400_000, 16_000_000)]
    out += [("bunny-midpoint-%d" % k, bunny_midpoint(k)) for k in (1, 2, 3)]
    return out


def best_times(fn, v, f, target, threads, repeats):
    """The least time of `repeats` runs each of meshoptimizer ("mo") and the
    region order at each thread count, the runs interleaved."""
    times = {}
    for _ in range(repeats):
        t, *_ = run_meshopt(v, f, target)
        times["mo"] = min(times.get("mo", 1e9), t)
        for k in threads:
            t, *_ = run_regions(fn, v, f, target, k)
            times[k] = min(times.get(k, 1e9), t)
    return times


def scaling(fn, threads, repeats):
    rows = []
    for name, make in scaling_inputs():
        v, f = cached(name, make)
        target = len(f) // 10
        times = best_times(fn, v, f, target, [threads], repeats)
        best, mo = times[threads], times["mo"]
        rows.append({"name": name, "triangles": len(f), "time": best, "mo": mo})
        print(name, len(f), "%.3f s, %.3f s/M, meshopt %.3f s" % (best, best / (len(f) / 1e6), mo), flush=True)
        del v, f
    return rows


def real_inputs():
    return [(p.stem, lambda p=p: compare.load_real(p)) for p in sorted(meshes_dir().glob("*.obj"))]


def error_of(v, f, bv, bf, n=100_000):
    a_pts, a_face = compare.sample_surface(v, f, n, seed=1)
    b_pts, b_face = compare.sample_surface(bv, bf, n, seed=2)
    a_index = compare.SurfaceIndex(v, f, a_pts, a_face)
    b_index = compare.SurfaceIndex(bv, bf, b_pts, b_face)
    d_ab = b_index.distance(a_pts)
    d_ba = a_index.distance(b_pts)
    scale = 100.0 / float(np.linalg.norm(v.max(axis=0) - v.min(axis=0)))
    return 0.5 * (d_ab.mean() + d_ba.mean()) * scale, max(d_ab.max(), d_ba.max()) * scale


def speed(fn, inputs, threads, repeats, fraction=0.1):
    rows = []
    for name, make in inputs:
        v, f = make() if callable(make) else make
        target = int(len(f) * fraction)
        times = best_times(fn, v, f, target, threads, repeats)
        with compare.MemoryProbe() as p_mo:
            run_meshopt(v, f, target)
        with compare.MemoryProbe() as p_re:
            _, _, of, rep = run_regions(fn, v, f, target, max(threads))
        rows.append({"name": name, "triangles": len(f), "times": times, "out": len(of), "target": target,
                     "rounds": rep["rounds"], "mem_mo": p_mo.report()["extra_mb"],
                     "mem_re": p_re.report()["extra_mb"]})
        print(name, len(f), {k: round(x, 4) for k, x in times.items()}, "out", len(of), "rounds", rep["rounds"],
              "mem MB regions %.0f meshopt %.0f" % (rows[-1]["mem_re"], rows[-1]["mem_mo"]), flush=True)
    return rows


def accuracy(fn, inputs, threads):
    rows = []
    for name, make in inputs:
        v, f = make()
        for fraction in (0.1, 0.01):
            target = int(len(f) * fraction)
            cell = {"name": name, "fraction": fraction, "triangles": len(f)}
            _, rv, rf, rep = run_regions(fn, v, f, target, threads)
            cell["regions"] = error_of(v, f, rv, rf) + (len(rf),)
            _, ov, of = run_vtk(v, f, target)
            cell["vtk"] = error_of(v, f, ov, of) + (len(of),)
            _, mv, mf = run_meshopt(v, f, target)
            cell["mo"] = error_of(v, f, mv, mf) + (len(mf),)
            rows.append(cell)
            print(name, fraction, {k: tuple(round(x, 4) for x in cell[k]) for k in ("regions", "vtk", "mo")},
                  flush=True)
    return rows


def gmean(xs):
    xs = [x for x in xs if x > 0 and np.isfinite(x)]
    return float(np.exp(np.mean(np.log(xs)))) if xs else float("nan")


def markdown(speed_rows, acc_rows, threads, note):
    out = ["# Region order: speed and accuracy beside the peers", "", note, ""]
    if speed_rows:
        out += ["## Speed to 10 % (minimum of interleaved runs)", "",
                "meshoptimizer's time over the region order's (above 1: the region order is faster), and the "
                "region order's speed-up over its own one-thread time.", ""]
        head = "| input | triangles | meshoptimizer s | " + " | ".join("×mo %dt" % k for k in threads) + \
               " | " + " | ".join("speed-up %dt" % k for k in threads[1:]) + " | rounds | MB regions / meshopt |"
        out += [head, "|" + "---|" * (head.count("|") - 1)]
        for r in speed_rows:
            t = r["times"]
            cells = ["%s" % r["name"], "%d" % r["triangles"], "%.3f" % t["mo"]]
            cells += ["%.2f" % (t["mo"] / t[k]) for k in threads]
            cells += ["%.1f" % (t[threads[0]] / t[k]) for k in threads[1:]]
            cells += ["%d" % r["rounds"], "%.0f / %.0f" % (r["mem_re"], r["mem_mo"])]
            out.append("| " + " | ".join(cells) + " |")
        out.append("")
    if acc_rows:
        out += ["## Error (symmetric surface distance, % of the bounding-box diagonal)", "",
                "| mesh | target | regions mean | vtk mean | meshopt mean | regions max | vtk max | meshopt max |"
                " regions/vtk mean | regions/vtk max |", "|---|---|---|---|---|---|---|---|---|---|"]
        for c in acc_rows:
            r, v, m = c["regions"], c["vtk"], c["mo"]
            out.append("| %s | %g %% | %.4f | %.4f | %.4f | %.3f | %.3f | %.3f | %.2f | %.2f |" % (
                c["name"], 100 * c["fraction"], r[0], v[0], m[0], r[1], v[1], m[1], r[0] / v[0], r[1] / v[1]))
        out += ["", "Geometric means of the region order's error over vtk's and meshoptimizer's:", ""]
        out += ["| target | mean / vtk | max / vtk | mean / meshopt | max / meshopt |", "|---|---|---|---|---|"]
        for fr in (0.1, 0.01):
            cs = [c for c in acc_rows if c["fraction"] == fr]
            out.append("| %g %% | %.2f | %.2f | %.2f | %.2f |" % (
                100 * fr, gmean([c["regions"][0] / c["vtk"][0] for c in cs]),
                gmean([c["regions"][1] / c["vtk"][1] for c in cs]),
                gmean([c["regions"][0] / c["mo"][0] for c in cs]),
                gmean([c["regions"][1] / c["mo"][1] for c in cs])))
        out.append("")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["speed", "error", "both", "small", "scaling"])
    ap.add_argument("--lib", default=str(HERE.parent / "build" / "libdecimora_regions_shim.so"))
    ap.add_argument("--threads", default="1,2,4,8,15")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--only", default="")
    ap.add_argument("--out", default="")
    args = ap.parse_args()
    fn = load_shim(args.lib)
    threads = [int(x) for x in args.threads.split(",")]
    speed_rows, acc_rows, scale_rows = [], [], []
    if args.what == "scaling":
        scale_rows = scaling(fn, max(threads), args.repeats)
    if args.what in ("speed", "both", "small"):
        inputs = real_inputs() if args.what == "small" else [(n, (lambda n=n, m=m: cached(n, m))) for n, m in large_inputs()]
        if args.what == "both":
            inputs = real_inputs() + inputs
        if args.only:
            inputs = [x for x in inputs if args.only in x[0]]
        speed_rows = speed(fn, inputs, threads, args.repeats)
    if args.what in ("error", "both"):
        acc_rows = accuracy(fn, real_inputs(), max(threads))
    if args.out:
        try:
            commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=HERE, capture_output=True,
                                    text=True).stdout.strip()
        except OSError:
            commit = "?"
        note = ("Commit %s, CMake Release build (the project's flags), 15-core shared machine; "
                "bench/regions.py %s." % (commit, args.what))
        text = markdown(speed_rows, acc_rows, threads, note)
        if scale_rows:
            text += "\n## Cost per triangle to 10 %% at %d threads\n\n| input | triangles | s | s per M | meshoptimizer s |\n|---|---|---|---|---|\n" % max(threads)
            text += "".join("| %s | %d | %.3f | %.3f | %.3f |\n" % (r["name"], r["triangles"], r["time"],
                                                                   r["time"] / (r["triangles"] / 1e6), r["mo"])
                            for r in scale_rows)
        Path(args.out).write_text(text)


if __name__ == "__main__":
    main()
