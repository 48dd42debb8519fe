"""Two or more builds of the region shim side by side with meshoptimizer, in one run.

    python bench/region_ab.py LIB_BEFORE LIB_AFTER [--threads 1,15] [--repeats 7] [--percent 10] [--out FILE]

Each LIB is a libdecimora_regions_shim.so (cmake -DDECIMORA_BENCH=ON), for
example one built at an earlier commit and one at the current. Every input
is simplified to 10 % (--percent: another share) by every build at every thread count and by
meshoptimizer, interleaved; times are minima over the repeats, memory the
largest extra resident memory of the engine call over three runs (VmHWM
reset, as bench/compare measures it; the output arrays are made before the
call). The builds' outputs are compared bit for bit. Inputs: the real meshes
of DECIMORA_MESHES and, for the cost per triangle, a noisy torus of 100k and
400k triangles and the midpoint-subdivided bunny (278k); with --large the
inputs that fill 15 threads instead: the noisy torus of 1M and 4M triangles,
the noisy icosphere of 1.3M and the bunny subdivided three times at edge
midpoints (4.4M). --no-memory skips the memory runs.
"""
import argparse
import hashlib
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
from bench import regions as R  # noqa: E402
from bench.compare import measure  # noqa: E402


def call(fn, v, f, target, threads):
    """(seconds, extra MB or None, digest) of one run of the shim."""
    out_v, out_f = np.zeros_like(v), np.zeros_like(f)
    nv, nf, rep = np.zeros(1, np.int64), np.zeros(1, np.int64), np.zeros(6)
    args = (v.ctypes.data, len(v), f.ctypes.data, len(f), target, threads, 1, 1, out_v.ctypes.data, nv.ctypes.data,
            out_f.ctypes.data, nf.ctypes.data, rep.ctypes.data)
    t0 = time.perf_counter()
    assert fn(*args) == 0
    t = time.perf_counter() - t0
    digest = hashlib.sha256(out_v[: nv[0]].tobytes() + out_f[: nf[0]].tobytes()).hexdigest()[:16]
    return t, digest


def memory(fn, v, f, target, threads):
    out_v, out_f = np.zeros_like(v), np.zeros_like(f)
    nv, nf, rep = np.zeros(1, np.int64), np.zeros(1, np.int64), np.zeros(6)
    with measure.MemoryProbe() as probe:
        fn(v.ctypes.data, len(v), f.ctypes.data, len(f), target, threads, 1, 1, out_v.ctypes.data, nv.ctypes.data,
           out_f.ctypes.data, nf.ctypes.data, rep.ctypes.data)
    return probe.report()["extra_mb"]


def meshopt(v, f, target):
    import meshoptimizer as mo

    indices = np.ascontiguousarray(f, dtype=np.uint32).ravel()
    positions = np.ascontiguousarray(v, dtype=np.float32)
    destination = np.empty_like(indices)
    with measure.MemoryProbe() as probe:
        t0 = time.perf_counter()
        mo.simplify(destination, indices, positions, target_index_count=3 * target, target_error=1.0,
                    options=mo.SIMPLIFY_LOCK_BORDER)
        t = time.perf_counter() - t0
    return t, probe.report()["extra_mb"]


def inputs(large=False):
    import trimesh

    if large:
        def midpoint3():
            v, f = R.compare.load_real(R.meshes_dir() / "stanford-bunny.obj")
            for _ in range(3):
                v, f = trimesh.remesh.subdivide(v, f)
            return np.asarray(v, np.float64), np.asarray(f, np.int64)

        return [("torus-1M", lambda: R.compare.make_noisy_torus(1_000_000)),
                ("torus-4M", lambda: R.compare.make_noisy_torus(4_000_000)),
                ("icosphere-noisy-1.3M", lambda: R.compare.make_noisy_icosphere(8)),
                ("bunny-midpoint-4.4M", midpoint3)]

    out = [(p.stem, (lambda p=p: R.compare.load_real(p))) for p in sorted(R.meshes_dir().glob("*.obj"))]

    def midpoint():
        v, f = R.compare.load_real(R.meshes_dir() / "stanford-bunny.obj")
        v, f = trimesh.remesh.subdivide(v, f)
        return np.asarray(v, np.float64), np.asarray(f, np.int64)

    out += [("torus-100k", lambda: R.compare.make_noisy_torus(100_000)),
            ("torus-400k", lambda: R.compare.make_noisy_torus(400_000)),
            ("bunny-midpoint-1", midpoint)]
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("libs", nargs="+")
    ap.add_argument("--threads", default="1,15")
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--only", default="")
    ap.add_argument("--percent", type=int, default=10, help="the share of the triangles to keep, in %%")
    ap.add_argument("--out", default="")
    ap.add_argument("--large", action="store_true", help="the 1M-4.4M inputs instead of the small ones")
    ap.add_argument("--no-memory", action="store_true", help="time only")
    args = ap.parse_args()
    fns = [R.load_shim(lib) for lib in args.libs]
    threads = [int(x) for x in args.threads.split(",")]
    names = ["build %d" % i for i in range(len(fns))]
    head = ["input", "triangles", "meshoptimizer ms"]
    head += ["%s %dt ms (×mo)" % (n, k) for k in threads for n in names]
    head += ["%s %dt s/M" % (n, max(threads)) for n in names]
    if not args.no_memory:
        head += ["MB meshoptimizer"] + ["MB %s %dt (×mo)" % (n, k) for k in threads for n in names]
    head += ["same bits"]
    rows = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for name, make in inputs(args.large):
        if args.only and args.only not in name:
            continue
        v, f = make()
        v, f = np.ascontiguousarray(v, np.float64), np.ascontiguousarray(f, np.int32)
        target = max(1, len(f) * args.percent // 100)
        best = {}
        digests = set()
        mo_t = mo_mb = None
        for _ in range(args.repeats):
            t, mb = meshopt(v, f, target)
            mo_t = t if mo_t is None else min(mo_t, t)
            mo_mb = mb if mo_mb is None else max(mo_mb, mb)
            for k in threads:
                for i, fn in enumerate(fns):
                    t, d = call(fn, v, f, target, k)
                    best[(i, k)] = min(best.get((i, k), 1e9), t)
                    digests.add(d)
        mem = {} if args.no_memory else {(i, k): max(memory(fn, v, f, target, k) for _ in range(3))
                                          for k in threads for i, fn in enumerate(fns)}
        cells = [name, "%d" % len(f), "%.2f" % (1e3 * mo_t)]
        cells += ["%.2f (%.2f)" % (1e3 * best[(i, k)], mo_t / best[(i, k)]) for k in threads for i in range(len(fns))]
        cells += ["%.3f" % (best[(i, max(threads))] / (len(f) / 1e6)) for i in range(len(fns))]
        if not args.no_memory:
            cells += ["%.1f" % mo_mb] + ["%.1f (%.2f)" % (mem[(i, k)], mem[(i, k)] / mo_mb) for k in threads
                                         for i in range(len(fns))]
        cells.append("yes" if len(digests) == 1 else "NO")
        rows.append("| " + " | ".join(cells) + " |")
        print(rows[-1], flush=True)
    if args.out:
        Path(args.out).write_text("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
