"""Working memory of the greedy order beside meshoptimizer's, in one run.

    python bench/memory.py [--lib PATH] [--threads 1,15] [--to 0.1] [--repeats 3] [--inputs NAMES]

Each measurement runs in a child process of its own, so that one call's peak
never hides another's: the kernel's VmHWM is reset just before the call and
read right after it, and the figure is that peak above the resident set just
before (the input already loaded), as bench/compare measures it. Three calls
per input and thread count:

- tools: ``decimora_tools.simplify`` on a trimesh mesh (float64 vertices,
  int64 faces), the whole call;
- engine: the region order alone through build/bench/libdecimora_regions_shim.so
  (``cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
  -DDECIMORA_PYTHON=OFF -DDECIMORA_BENCH=ON && cmake --build build/bench``; or
  --lib) on float64 and int32 arrays, with the engine's own estimate of its
  working storage (``working_bytes``);
- meshoptimizer: its ``simplify`` on float32 and uint32 arrays made beforehand.

Times are the minimum over the repeats, memory the largest. Inputs: the real
meshes named (DECIMORA_MESHES) and noisy tori of 100k and 1M triangles.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
from bench.compare import inputs as _inputs, measure as _measure  # noqa: E402

DEFAULT_INPUTS = "beast,stanford-bunny,ogre,torus-100k,torus-1M"


def load(name, cache):
    if name.startswith("torus-"):
        size = {"100k": 100_000, "1M": 1_000_000}[name.split("-", 1)[1]]
        path = Path(cache) / ("memory-torus-%d.npz" % size)
        if not path.exists():
            v, f = _inputs.make_noisy_torus(size)
            np.savez(path, vertices=v, faces=f)
        data = np.load(path)
        return data["vertices"], data["faces"]
    meshes = Path(os.environ.get("DECIMORA_MESHES", HERE.parent.parent / "shared" / "meshes"))
    return _inputs.load_real(meshes / (name + ".obj"))


def child(args):
    v, f = load(args.input, args.cache)
    v = np.ascontiguousarray(v, np.float64)
    target = max(1, int(len(f) * args.to))
    out = {}
    if args.child == "tools":
        import trimesh
        import decimora_tools as tools

        mesh = trimesh.Trimesh(vertices=v, faces=np.asarray(f, np.int64), process=False)
        with _measure.MemoryProbe() as probe:
            t0 = time.perf_counter()
            small, rep = tools.simplify(mesh, target, threads=args.threads)
            out["time"] = time.perf_counter() - t0
        out["engine_time"] = rep.simplify_seconds
        out["after"] = len(small.faces)
    elif args.child == "engine":
        import ctypes

        fn = ctypes.CDLL(args.lib).decimora_regions_simplify
        P = ctypes.c_void_p
        fn.argtypes = [P, ctypes.c_int64, P, ctypes.c_int64, ctypes.c_int64, ctypes.c_int32, ctypes.c_int32,
                       ctypes.c_int32, P, P, P, P, P]
        fi = np.ascontiguousarray(f, np.int32)
        out_v = np.empty_like(v)
        out_f = np.empty_like(fi)
        counts = np.zeros(2, np.int64)
        rep = np.zeros(6, np.float64)
        out_v.fill(0)
        out_f.fill(0)
        with _measure.MemoryProbe() as probe:
            t0, c0 = time.perf_counter(), time.process_time()
            status = fn(v.ctypes.data, len(v), fi.ctypes.data, len(fi), target, args.threads, 1, 1,
                        out_v.ctypes.data, counts.ctypes.data, out_f.ctypes.data, counts[1:].ctypes.data,
                        rep.ctypes.data)
            out["time"], out["cpu"] = time.perf_counter() - t0, time.process_time() - c0
        assert status == 0, status
        out["working_mb"] = rep[4] / 2**20
        out["after"] = int(counts[1])
    else:
        import meshoptimizer as mo

        indices = np.ascontiguousarray(f, dtype=np.uint32).ravel()
        positions = np.ascontiguousarray(v, dtype=np.float32)
        destination = np.empty_like(indices)
        destination.fill(0)
        with _measure.MemoryProbe() as probe:
            t0 = time.perf_counter()
            count = mo.simplify(destination, indices, positions, target_index_count=3 * target, target_error=1.0,
                                options=mo.SIMPLIFY_LOCK_BORDER)
            out["time"] = time.perf_counter() - t0
        out["after"] = int(count) // 3
    out.update(probe.report())
    out["triangles"] = int(len(f))
    print(json.dumps(out))


def measure(mode, name, threads, args):
    cmd = [sys.executable, __file__, "--child", mode, "--input", name, "--threads", str(threads),
           "--to", str(args.to), "--cache", args.cache, "--lib", args.lib]
    env = dict(os.environ, DECIMORA_THREADS=str(threads))
    runs = []
    for _ in range(args.repeats):
        res = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env)
        runs.append(json.loads(res.stdout.strip().splitlines()[-1]))
    best = dict(runs[0])
    best["time"] = min(r["time"] for r in runs)
    best["extra_mb"] = max(r["extra_mb"] for r in runs)
    if "engine_time" in best:
        best["engine_time"] = min(r["engine_time"] for r in runs)
    return best


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--child", choices=["tools", "engine", "meshoptimizer"])
    p.add_argument("--input")
    p.add_argument("--inputs", default=DEFAULT_INPUTS)
    p.add_argument("--threads", default="1,15")
    p.add_argument("--to", type=float, default=0.1)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--cache", default=tempfile.gettempdir())
    p.add_argument("--lib", default=str(HERE.parent / "build" / "bench" / "libdecimora_regions_shim.so"))
    p.add_argument("--json", help="also write the rows here")
    args = p.parse_args()
    if args.child:
        args.threads = int(args.threads)
        child(args)
        return
    rows = []
    print("| input | triangles | threads | tools MB (B/t) | engine MB (B/t) | engine estimate MB | "
          "meshoptimizer MB (B/t) | tools / mo | engine / mo | tools s | engine s | mo s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name in args.inputs.split(","):
        mo = measure("meshoptimizer", name, 1, args)
        n = mo["triangles"]
        for threads in [int(t) for t in args.threads.split(",")]:
            tools = measure("tools", name, threads, args)
            engine = measure("engine", name, threads, args)
            row = {"input": name, "triangles": n, "threads": threads, "tools": tools, "engine": engine, "mo": mo}
            rows.append(row)

            def mb(r):
                return "%.1f (%d)" % (r["extra_mb"], round(r["extra_mb"] * 2**20 / n))

            print("| %s | %s | %d | %s | %s | %.1f | %s | %.2fx | %.2fx | %.3f | %.3f | %.3f |" % (
                name, "{:,}".format(n), threads, mb(tools), mb(engine), engine["working_mb"], mb(mo),
                tools["extra_mb"] / mo["extra_mb"], engine["extra_mb"] / mo["extra_mb"], tools["time"],
                engine["time"], mo["time"]), flush=True)
    if args.json:
        Path(args.json).write_text(json.dumps(rows, indent=1))


if __name__ == "__main__":
    main()
