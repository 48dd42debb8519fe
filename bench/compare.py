#!/usr/bin/env python3
"""Side-by-side benchmark of decimora against other mesh simplifiers.

Install the peers first (this script installs nothing):

    pip install -r bench/requirements.txt

On a bare Debian machine open3d also needs a system library it does not bring:
`apt-get install libusb-1.0-0` (else its import fails with libusb-1.0.so.0).

Build decimora into a directory of your own and point Python at it:

    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build-bench
    PYTHONPATH=build-bench python3 bench/compare.py            # full run
    PYTHONPATH=build-bench python3 bench/compare.py --quick    # smoke run

Inputs: every mesh in the meshes folder (--meshes, else DECIMORA_MESHES, else
<repo>/../shared/meshes) plus generated ones made with trimesh from fixed seeds,
so they are identical on every run: a noisy subdivided icosphere and
Loop-subdivided copies of the bunny at about 1M and 4M triangles. Generated
meshes live in a temporary work directory (or --workdir, outside the
repository); nothing is cached in the repository.

Each input is reduced to 50%, 10% and 1% of its triangles by every tool:

  decimora      setMesh + simplify_mesh + getMesh as a user calls them, each
                phase timed; the ratio columns use simplify_mesh alone.
                verbose=False, preserve_border=True, the timing line silenced.
                One column per thread count of --threads (default 1,all:
                one thread and every CPU this process may use), each from a
                worker started with DECIMORA_THREADS set to it.
  meshoptimizer simplify() to a target index count, SIMPLIFY_LOCK_BORDER,
                target_error=1.0 so that the error limit never stops it early.
  open3d        TriangleMesh.simplify_quadric_decimation.
  pymeshlab     meshing_decimation_quadric_edge_collapse, preserveboundary=True.
  vtk           pyvista PolyData.decimate (vtkQuadricDecimation).

Peers are timed on the simplification call alone, their own data structures
built beforehand. Every tool runs in its own long-lived worker process that
imports it once; each measurement runs in a child forked from that worker, so
every run starts from the same fresh state. Memory is the kernel's peak
resident set of that child: VmHWM is reset through /proc/self/clear_refs just
before the measured calls and read right after them, and the figure reported
is that peak minus the resident set just before the calls (the input already
loaded), i.e. the working memory of the simplification. Where the reset is
unavailable the child's ru_maxrss is used instead (noted in the output).

Runs alternate between tools (the order rotates every repeat) and repeat
(--repeats, median reported). Inputs of at least --large-triangles triangles
repeat each tool only as often as fits --large-budget seconds per cell (at
least once, at most --repeats); the table shows the run count of every cell.

The geometric error of every result against its input is measured after all
timing, in parallel: symmetric mean and max surface distance from area-weighted
point samples on both surfaces, each sample's distance to the other surface
taken exactly against candidate triangles found with a scipy cKDTree over that
surface's dense samples and triangle centroids. Errors are given in % of the
input's bounding-box diagonal.

Working memory is also read for simplify_mesh alone (above the resident set
once setMesh has loaded the mesh), in bytes per input triangle beside
meshoptimizer's simplify() call on its prepared arrays.

A scaling series follows the main table (--scaling sizes, default 100k to
16M, --quick up to 1M; --no-scaling leaves it out): decimora at every thread
count and meshoptimizer reduce a noisy torus of each size and the bunny
midpoint- and Loop-subdivided up to the largest size to 10%, setMesh reading plain
arrays; it reports seconds per million triangles and bytes per triangle, so
that linear growth shows as flat columns (scaling.png).

Results go to bench/results/ (or --out): results.md, results.json and PNG plots.
"""

import argparse
import contextlib
import ctypes
import gc
import io
import json
import math
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
import types
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
TOOLS = ["decimora", "meshoptimizer", "open3d", "pymeshlab", "vtk"]
PEERS = TOOLS[1:]


# decimora runs once per thread count, as a column of its own named
# "decimora@N" (DECIMORA_THREADS=N in its worker).
def decimora_column(threads):
    return "decimora@%d" % threads


def is_decimora(tool):
    return tool.startswith("decimora")


def kind_of(tool):
    return "decimora" if is_decimora(tool) else tool


def threads_of(tool):
    return int(tool.split("@")[1]) if "@" in tool else None


def usable_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def parse_sizes(text):
    """'100k,1M,16M' -> [100000, 1000000, 16000000]."""
    sizes = []
    for word in text.split(","):
        word = word.strip().lower()
        scale = {"k": 1_000, "m": 1_000_000}.get(word[-1:], 1)
        sizes.append(int(float(word[:-1] if scale > 1 else word) * scale))
    return sizes


def parse_thread_counts(text):
    counts = []
    for word in text.split(","):
        word = word.strip()
        n = usable_cpus() if word == "all" else int(word)
        if n < 1:
            raise argparse.ArgumentTypeError("thread counts are 1 or more")
        if n not in counts:
            counts.append(n)
    return counts


def tool_label(tool):
    n = threads_of(tool)
    if n is None:
        return tool
    return "decimora %d thread%s" % (n, "" if n == 1 else "s")
REDUCTIONS = [0.5, 0.1, 0.01]
PACKAGES = ["numpy", "scipy", "trimesh", "matplotlib", "meshoptimizer", "open3d", "pymeshlab", "pyvista", "vtk"]


# ---------------------------------------------------------------------------
# Worker side: one process per tool, one forked child per measurement.


def _status_kb(key):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(key):
                return int(line.split()[1])
    return -1


def _reset_peak_rss():
    """Resets the kernel's peak-RSS counter of this process; False if not possible."""
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        return True
    except OSError:
        return False


def _trim_heap():
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass


class MemoryProbe:
    """Peak resident memory of the enclosed calls, above the resident set at entry."""

    def __enter__(self):
        _trim_heap()
        self.exact = _reset_peak_rss()
        self.base_kb = _status_kb("VmRSS:")
        return self

    def __exit__(self, *exc):
        import resource

        if self.exact:
            self.peak_kb = _status_kb("VmHWM:")
        else:
            self.peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return False

    def report(self):
        return {
            "peak_mb": self.peak_kb / 1024.0,
            "extra_mb": max(0, self.peak_kb - self.base_kb) / 1024.0,
            "mem_method": "VmHWM reset" if self.exact else "ru_maxrss",
        }


def _timed(fn):
    c0 = time.process_time()
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0, time.process_time() - c0


def _without_local_paths(data):
    """The results as committed: file names only, as this machine's folders are no result."""
    def scrub(d):
        return dict(d, decimora_module_dir="(given)") if d.get("decimora_module_dir") else d

    data = scrub({k: scrub(v) if isinstance(v, dict) else v for k, v in data.items()})
    data["inputs"] = [dict(inp, path=os.path.basename(inp["path"])) if "path" in inp else inp
                      for inp in data.get("inputs", [])]
    return data


def _import_tool(tool, module_dir):
    if tool == "decimora":
        if module_dir:
            sys.path.insert(0, module_dir)
        import decimora
        import trimesh

        # The module's file name only: where this machine built it is no result.
        return {"decimora": decimora, "trimesh": trimesh}, os.path.basename(getattr(decimora, "__file__", "?"))
    if tool == "meshoptimizer":
        import meshoptimizer

        return {"mo": meshoptimizer}, _version("meshoptimizer")
    if tool == "open3d":
        import open3d

        open3d.utility.set_verbosity_level(open3d.utility.VerbosityLevel.Error)
        return {"o3d": open3d}, open3d.__version__
    if tool == "pymeshlab":
        import pymeshlab

        return {"pml": pymeshlab}, _version("pymeshlab")
    if tool == "vtk":
        import pyvista
        import vtk

        return {"pv": pyvista}, "pyvista %s, vtk %s" % (pyvista.__version__, vtk.vtkVersion.GetVTKVersion())
    raise ValueError(tool)


def _peak_since_reset_kb():
    return _status_kb("VmHWM:")


def _run_decimora(mods, vertices, faces, target, plain=False):
    """setMesh + simplify_mesh + getMesh. Memory is read twice: over all three
    calls (extra_mb) and over simplify_mesh alone (simplify_extra_mb), the
    latter above the resident set once setMesh has loaded the store. With
    plain=True setMesh reads the arrays as they are instead of a trimesh mesh
    (no rebuild), as the README advises for big meshes."""
    decimora, trimesh = mods["decimora"], mods["trimesh"]
    if plain:
        mesh = types.SimpleNamespace(faces=faces, vertices=vertices)
    else:
        mesh = trimesh.Trimesh(vertices=vertices, faces=faces, process=False)
    s = decimora.pySimplify()
    sink = io.StringIO()
    with MemoryProbe() as probe, contextlib.redirect_stdout(sink):
        _, t_set, c_set = _timed(lambda: s.setMesh(mesh))
        # The peak so far, then a fresh peak for simplify_mesh alone; the
        # calls' overall peak is the larger of the two and the getMesh one.
        peak_set_kb = _peak_since_reset_kb()
        # Hand back what setMesh freed (trimesh's rebuild), or simplify_mesh
        # reuses those resident pages and its own memory reads as near zero.
        _trim_heap()
        simplify_exact = probe.exact and _reset_peak_rss()
        simplify_base_kb = _status_kb("VmRSS:")
        _, t_simp, c_simp = _timed(
            lambda: s.simplify_mesh(
                target_count=target,
                update_rate=5,
                aggressiveness=7.0,
                max_iterations=100,
                verbose=False,
                lossless=False,
                threshold_lossless=1e-3,
                alpha=1e-9,
                K=3,
                preserve_border=True,
            )
        )
        peak_simplify_kb = _peak_since_reset_kb()
        if simplify_exact:
            _reset_peak_rss()
        out, t_get, c_get = _timed(s.getMesh)
    res = {
        "time": t_simp,
        "cpu": c_simp,
        "t_set": t_set,
        "t_get": t_get,
        "t_full": t_set + t_simp + t_get,
        "cpu_full": c_set + c_simp + c_get,
    }
    res.update(probe.report())
    if simplify_exact:
        probe.peak_kb = max(peak_set_kb, peak_simplify_kb, probe.peak_kb)
        res.update(probe.report())
        res["simplify_extra_mb"] = max(0, peak_simplify_kb - simplify_base_kb) / 1024.0
    return res, np.asarray(out.vertices), np.asarray(out.faces)


def _run_meshoptimizer(mods, vertices, faces, target):
    mo = mods["mo"]
    indices = np.ascontiguousarray(faces, dtype=np.uint32).ravel()
    positions = np.ascontiguousarray(vertices, dtype=np.float32)
    destination = np.empty_like(indices)
    with MemoryProbe() as probe:
        count, t, c = _timed(
            lambda: mo.simplify(
                destination,
                indices,
                positions,
                target_index_count=3 * target,
                target_error=1.0,
                options=mo.SIMPLIFY_LOCK_BORDER,
            )
        )
    res = {"time": t, "cpu": c}
    res.update(probe.report())
    return res, vertices, destination[:count].reshape(-1, 3)


def _run_open3d(mods, vertices, faces, target):
    o3d = mods["o3d"]
    mesh = o3d.geometry.TriangleMesh(o3d.utility.Vector3dVector(vertices), o3d.utility.Vector3iVector(faces))
    with MemoryProbe() as probe:
        out, t, c = _timed(lambda: mesh.simplify_quadric_decimation(target_number_of_triangles=target))
    res = {"time": t, "cpu": c}
    res.update(probe.report())
    return res, np.asarray(out.vertices), np.asarray(out.triangles)


def _run_pymeshlab(mods, vertices, faces, target):
    pml = mods["pml"]
    ms = pml.MeshSet()
    ms.add_mesh(pml.Mesh(vertex_matrix=vertices, face_matrix=faces))
    with MemoryProbe() as probe:
        _, t, c = _timed(
            lambda: ms.meshing_decimation_quadric_edge_collapse(targetfacenum=target, preserveboundary=True)
        )
    res = {"time": t, "cpu": c}
    res.update(probe.report())
    m = ms.current_mesh()
    return res, m.vertex_matrix(), m.face_matrix()


def _run_vtk(mods, vertices, faces, target):
    pv = mods["pv"]
    poly = pv.PolyData.from_regular_faces(vertices, faces)
    reduction = 1.0 - target / len(faces)
    with MemoryProbe() as probe:
        out, t, c = _timed(lambda: poly.decimate(reduction))
    res = {"time": t, "cpu": c}
    res.update(probe.report())
    return res, np.asarray(out.points, dtype=np.float64), np.asarray(out.regular_faces)


RUNNERS = {
    "decimora": _run_decimora,
    "meshoptimizer": _run_meshoptimizer,
    "open3d": _run_open3d,
    "pymeshlab": _run_pymeshlab,
    "vtk": _run_vtk,
}


class _StubTrimesh:
    """Stands in for trimesh.Trimesh so that getMesh's own cost can be timed alone."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs


def _decimora_overhead(mods, vertices, faces):
    """setMesh + getMesh on plain arrays, trimesh's work taken out, against NumPy copies."""
    decimora = mods["decimora"]
    plain = types.SimpleNamespace(faces=faces, vertices=vertices)
    s = decimora.pySimplify()
    with contextlib.redirect_stdout(io.StringIO()):
        _, t_set, _ = _timed(lambda: s.setMesh(plain))
        real_tr = getattr(decimora, "tr", None)
        if real_tr is None:
            return {"t_set_plain": t_set}
        decimora.tr = types.SimpleNamespace(Trimesh=_StubTrimesh)
        try:
            out, t_get, _ = _timed(s.getMesh)
        finally:
            decimora.tr = real_tr
    kw = getattr(out, "kwargs", {})
    n_out = len(kw.get("faces", ()))

    def copies():
        # What the binding has to move at least: the arrays in, and the
        # arrays out (faces, vertices, one normal per face).
        a = np.array(faces, dtype=np.int32, copy=True)
        b = np.array(vertices, dtype=np.float64, copy=True)
        c = np.array(faces, dtype=np.int32, copy=True)
        d = np.array(vertices, dtype=np.float64, copy=True)
        e = np.zeros((len(faces), 3), dtype=np.float64)
        return a, b, c, d, e

    _, t_np, _ = _timed(copies)
    return {"t_set_plain": t_set, "t_get_stub": t_get, "t_numpy": t_np, "out_faces": n_out}


def worker_main(tool, module_dir):
    # Replies go to a private descriptor; whatever the libraries print to
    # standard output (C or Python) lands on stderr instead.
    reply_fd = os.dup(1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    reply = os.fdopen(reply_fd, "w", buffering=1)

    def send(obj):
        reply.write(json.dumps(obj) + "\n")
        reply.flush()

    try:
        mods, version = _import_tool(tool, module_dir)
    except Exception as exc:  # the tool is missing or broken on this machine
        send({"ready": False, "error": "%s: %s" % (type(exc).__name__, exc)})
        return
    # One small run before any measurement, so that lazy imports and
    # first-call set-up are paid here and not inside a forked child.
    try:
        import trimesh

        warm = trimesh.creation.icosphere(subdivisions=2)
        wv = np.ascontiguousarray(warm.vertices, np.float64)
        wf = np.ascontiguousarray(warm.faces, np.int32)
        RUNNERS[tool](mods, wv, wf, 32)
        if tool == "decimora":
            _decimora_overhead(mods, wv, wf)
    except Exception as exc:
        send({"ready": False, "error": "warm-up failed: %s: %s" % (type(exc).__name__, exc)})
        return
    send({"ready": True, "version": version})

    vertices = faces = None
    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["op"]
        if op == "quit":
            break
        if op == "load":
            data = np.load(cmd["path"])
            vertices = np.ascontiguousarray(data["vertices"], dtype=np.float64)
            faces = np.ascontiguousarray(data["faces"], dtype=np.int32)
            send({"ok": True})
            continue
        r_fd, w_fd = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r_fd)
            status = 0
            try:
                if op == "run":
                    if tool == "decimora":
                        res, out_v, out_f = RUNNERS[tool](mods, vertices, faces, int(cmd["target"]), bool(cmd.get("plain")))
                    else:
                        res, out_v, out_f = RUNNERS[tool](mods, vertices, faces, int(cmd["target"]))
                    res["triangles"] = int(len(out_f))
                    if cmd.get("save"):
                        np.savez(cmd["save"], vertices=np.asarray(out_v, np.float64), faces=np.asarray(out_f, np.int64))
                elif op == "overhead":
                    res = _decimora_overhead(mods, vertices, faces)
                else:
                    res = {"error": "unknown op " + op}
            except BaseException as exc:
                res = {"error": "%s: %s" % (type(exc).__name__, exc)}
                status = 1
            with os.fdopen(w_fd, "w") as fh:
                fh.write(json.dumps(res))
            os._exit(status)
        os.close(w_fd)
        with os.fdopen(r_fd) as fh:
            text = fh.read()
        _, wstatus = os.waitpid(pid, 0)
        if text:
            send(json.loads(text))
        else:
            send({"error": "child died (wait status %d)" % wstatus})


class Worker:
    def __init__(self, tool, module_dir, log):
        cmd = [sys.executable, os.path.abspath(__file__), "--worker", kind_of(tool)]
        if module_dir:
            cmd += ["--module-dir", module_dir]
        env = dict(os.environ)
        if threads_of(tool) is not None:
            env["DECIMORA_THREADS"] = str(threads_of(tool))
        self.tool = tool
        self.proc = subprocess.Popen(
            cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True, bufsize=1, env=env
        )
        hello = self._read()
        self.ready = bool(hello.get("ready"))
        self.version = hello.get("version")
        self.error = hello.get("error")

    def _read(self):
        line = self.proc.stdout.readline()
        if not line:
            return {"ready": False, "error": "worker exited (code %s)" % self.proc.poll()}
        return json.loads(line)

    def call(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return self._read()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write('{"op": "quit"}\n')
                self.proc.stdin.flush()
            except BrokenPipeError:
                pass
            self.proc.wait(timeout=30)


# ---------------------------------------------------------------------------
# Inputs


def default_meshes_dir():
    env = os.environ.get("DECIMORA_MESHES")
    if env:
        return Path(env)
    return REPO.parent / "shared" / "meshes"


def load_real(path):
    import trimesh

    m = trimesh.load(str(path), force="mesh", process=False)
    return np.asarray(m.vertices, np.float64), np.asarray(m.faces, np.int64)


def make_noisy_icosphere(subdivisions, seed=20261222):
    import trimesh

    sphere = trimesh.creation.icosphere(subdivisions=subdivisions, radius=1.0)
    rng = np.random.default_rng(seed)
    v = np.asarray(sphere.vertices, np.float64)
    # Radial noise of about a fifth of the edge length keeps the surface valid.
    edge = float(np.mean(sphere.edges_unique_length))
    v = v * (1.0 + 0.2 * edge * rng.standard_normal(len(v)))[:, None]
    return v, np.asarray(sphere.faces, np.int64)


def make_loop_copy(vertices, faces, iterations):
    import trimesh

    v, f = trimesh.remesh.subdivide_loop(vertices, faces, iterations=iterations)
    return np.asarray(v, np.float64), np.asarray(f, np.int64)


def _ico_name(subdivisions):
    count = 20 * 4**subdivisions
    size = "%dk" % round(count / 1000) if count < 1_000_000 else "%.1fM" % (count / 1e6)
    return "icosphere-noisy-" + size


def input_plan(args):
    """(name, kind, parameters) of every input, smallest first."""
    meshes = sorted(Path(args.meshes).glob("*.obj"))
    plan = [(p.stem, "real", {"path": str(p)}) for p in meshes]
    bunny = Path(args.meshes) / "stanford-bunny.obj"
    if args.quick:
        plan.append((_ico_name(5), "ico", {"subdivisions": 5}))
        if bunny.exists():
            plan.append(("bunny-loop1-280k", "loop", {"path": str(bunny), "iterations": 1}))
    else:
        plan.append((_ico_name(args.ico_subdivisions), "ico", {"subdivisions": args.ico_subdivisions}))
        if bunny.exists():
            plan.append(("bunny-loop2-1M", "loop", {"path": str(bunny), "iterations": 2}))
            plan.append(("bunny-loop3-4M", "loop", {"path": str(bunny), "iterations": 3}))
    return plan


def materialise_inputs(plan, workdir):
    """Writes every input as an npz in workdir (reusing one already there) and describes it."""
    out = []
    for name, kind, params in plan:
        path = Path(workdir) / ("input-%s.npz" % name)
        if not path.exists():
            t0 = time.perf_counter()
            if kind == "real":
                v, f = load_real(params["path"])
            elif kind == "ico":
                v, f = make_noisy_icosphere(params["subdivisions"])
            else:
                v, f = make_loop_copy(*load_real(params["path"]), params["iterations"])
            np.savez(path, vertices=v, faces=f)
            print("  made %-24s %9d triangles in %.1f s" % (name, len(f), time.perf_counter() - t0), flush=True)
        with np.load(path) as data:
            f_count = int(len(data["faces"]))
            v = data["vertices"]
            diag = float(np.linalg.norm(v.max(axis=0) - v.min(axis=0)))
            v_count = int(len(v))
        out.append({"name": name, "kind": kind, "path": str(path), "triangles": f_count, "vertices": v_count, "diag": diag})
    return out


# ---------------------------------------------------------------------------
# Geometric error


def sample_surface(vertices, faces, count, seed):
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

    def __init__(self, vertices, faces, samples, sample_faces):
        from scipy.spatial import cKDTree

        self.tri = vertices[faces]
        centroids = self.tri.mean(axis=1)
        self.owner = np.concatenate([np.arange(len(faces)), sample_faces])
        self.tree = cKDTree(np.concatenate([centroids, samples]))

    def distance(self, points, k=8, chunk=32768):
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


def error_job(job):
    """Errors of some saved results of one input, in % of its bounding-box diagonal."""
    inp, results, n = job
    with np.load(inp["path"]) as data:
        v, f = data["vertices"], data["faces"]
    a_pts, a_face = sample_surface(v, f, n, seed=1)
    a_index = SurfaceIndex(v, f, a_pts, a_face)
    out = {}
    for key, path in results:
        with np.load(path) as data:
            bv, bf = data["vertices"], data["faces"]
        if len(bf) == 0:
            out[key] = {"err_mean": float("nan"), "err_max": float("nan")}
            continue
        b_pts, b_face = sample_surface(bv, bf, n, seed=2)
        if len(b_pts) == 0:
            out[key] = {"err_mean": float("nan"), "err_max": float("nan")}
            continue
        b_index = SurfaceIndex(bv, bf, b_pts, b_face)
        d_ab = b_index.distance(a_pts)
        d_ba = a_index.distance(b_pts)
        scale = 100.0 / inp["diag"]
        out[key] = {
            "err_mean": float(0.5 * (d_ab.mean() + d_ba.mean()) * scale),
            "err_max": float(max(d_ab.max(), d_ba.max()) * scale),
        }
    return inp["name"], out


# ---------------------------------------------------------------------------
# Machine description


def _version(pkg):
    try:
        from importlib.metadata import version

        return version(pkg)
    except Exception:
        return None


def _loadavg():
    try:
        with open("/proc/loadavg") as fh:
            return " ".join(fh.read().split()[:3])
    except OSError:
        return None


def machine_info(module_dir, build_note):
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem_gb = None
    try:
        with open("/proc/meminfo") as fh:
            mem_gb = int(fh.readline().split()[1]) / 1024.0 / 1024.0
    except OSError:
        pass
    commit = None
    try:
        commit = subprocess.run(
            ["git", "-C", str(REPO), "log", "-1", "--format=%h %s"], capture_output=True, text=True, check=True
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "-C", str(REPO), "status", "--porcelain", "--", "engine", "binding", "CMakeLists.txt"],
            capture_output=True, text=True, check=True,
        ).stdout.strip()
        if dirty:
            commit += " (work tree has uncommitted engine/binding changes)"
    except Exception:
        pass
    return {
        "cpu": cpu,
        "cores_logical": os.cpu_count(),
        "cores_usable": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None,
        "memory_gb": mem_gb,
        "os": platform.platform(),
        "python": sys.version.split()[0],
        "packages": {p: _version(p) for p in PACKAGES},
        "decimora_commit": commit,
        "decimora_source": build_note or "",
        "decimora_module_dir": module_dir or os.environ.get("PYTHONPATH", ""),
        "openblas_env": {k: os.environ[k] for k in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE") if k in os.environ},
        "date": time.strftime("%Y-%m-%d %H:%M:%S %Z"),
    }


# ---------------------------------------------------------------------------
# The run


def median(xs):
    return float(np.median(xs)) if xs else float("nan")


# ---------------------------------------------------------------------------
# Scaling series: decimora and meshoptimizer alone, to 10%, from the smallest
# to the largest size asked for, on three families: a smooth noisy torus of
# about each size, and the bunny subdivided once, twice, ... (each level four
# times the triangles) at edge midpoints (flat patches full of collinear
# corners) and by Loop's scheme (smooth).

SCALING_TOOLS = ("decimora", "meshoptimizer")


def make_noisy_torus(triangles, seed=20261223):
    nv = max(3, int(round(math.sqrt(triangles / 4.0))))
    nu = max(3, int(round(triangles / (2.0 * nv))))
    u = 2 * np.pi * np.arange(nu) / nu
    v = 2 * np.pi * np.arange(nv) / nv
    uu, vv = np.meshgrid(u, v, indexing="ij")
    noise = 1.0 + 0.002 * np.random.default_rng(seed).uniform(-1, 1, uu.shape)
    ring = 1.0 + 0.4 * np.cos(vv)
    vertices = np.stack([ring * np.cos(uu) * noise, ring * np.sin(uu) * noise, 0.4 * np.sin(vv) * noise], -1)
    i, j = np.meshgrid(np.arange(nu), np.arange(nv), indexing="ij")
    at = lambda a, b: (a % nu) * nv + (b % nv)
    quads_a = np.stack([at(i, j), at(i + 1, j), at(i + 1, j + 1)], -1).reshape(-1, 3)
    quads_b = np.stack([at(i, j), at(i + 1, j + 1), at(i, j + 1)], -1).reshape(-1, 3)
    faces = np.stack([quads_a, quads_b], 1).reshape(-1, 3)
    return vertices.reshape(-1, 3), faces.astype(np.int64)


def _size_name(count):
    if count < 1_000_000:
        return "%dk" % round(count / 1000)
    return "%.1fM" % (count / 1e6)


def scaling_inputs(args, workdir):
    """(family, path, triangles) of every input of the series, smallest first."""
    import trimesh

    low, high = min(args.scaling), max(args.scaling)
    out = []
    for size in sorted(args.scaling):
        path = Path(workdir) / ("scale-torus-%d.npz" % size)
        if not path.exists():
            v, f = make_noisy_torus(size)
            np.savez(path, vertices=v, faces=f)
        with np.load(path) as data:
            out.append(("torus", str(path), int(len(data["faces"]))))
    bunny = Path(args.meshes) / "stanford-bunny.obj"
    subdivisions = {
        "midpoint": trimesh.remesh.subdivide,
        "loop": lambda v, f: trimesh.remesh.subdivide_loop(v, f, iterations=1),
    }
    for routine, subdivide in subdivisions.items() if bunny.exists() else ():
        v, f = load_real(bunny)
        level = 0
        while len(f) * 4 <= high * 1.2:
            level += 1
            path = Path(workdir) / ("scale-bunny-%s-%d.npz" % (routine, level))
            if path.exists():
                with np.load(path) as data:
                    v, f = data["vertices"], data["faces"]
            else:
                t0 = time.perf_counter()
                v, f = subdivide(v, f)
                v, f = np.asarray(v, np.float64), np.asarray(f, np.int64)
                np.savez(path, vertices=v, faces=f)
                print("  made bunny %s x%d  %9d triangles in %.1f s" % (routine, level, len(f), time.perf_counter() - t0),
                      flush=True)
            if len(f) >= low * 0.5:
                out.append(("bunny-" + routine, str(path), int(len(f))))
        del v, f
    return sorted(out, key=lambda x: (x[0], x[2]))


def run_scaling(args, workers, workdir):
    print("scaling series (to 10%%, sizes %s):" % ", ".join(_size_name(n) for n in sorted(args.scaling)), flush=True)
    live = [t for t in workers if kind_of(t) in SCALING_TOOLS]
    records = []
    for family, path, triangles in scaling_inputs(args, workdir):
        for tool in live:
            workers[tool].call(op="load", path=path)
        target = max(4, int(round(triangles * 0.1)))
        runs = 1 if triangles >= args.large_triangles else args.scaling_repeats
        results = {t: [] for t in live}
        for rep in range(runs):
            order = live[rep % len(live):] + live[: rep % len(live)]
            for tool in order:
                res = workers[tool].call(op="run", target=target, plain=True)
                if "error" in res:
                    print("  %-15s %9d %-13s FAILED: %s" % (family, triangles, tool, res["error"]), flush=True)
                    continue
                results[tool].append(res)
        line = ["%-15s %9d" % (family, triangles)]
        for tool in live:
            rs = results[tool]
            if not rs:
                continue
            mem_key = "simplify_extra_mb" if is_decimora(tool) else "extra_mb"
            t = median([r["time"] for r in rs])
            mem = max(r.get(mem_key, float("nan")) for r in rs)
            rec = {
                "family": family, "triangles": triangles, "tool": tool, "n": len(rs), "time": t,
                "s_per_m": t / (triangles / 1e6), "bytes_per_triangle": mem * 1048576.0 / triangles,
                "triangles_out": rs[0]["triangles"],
            }
            records.append(rec)
            line.append("%s %.3fs %.2fs/M %.0fB/t" % (tool, t, rec["s_per_m"], rec["bytes_per_triangle"]))
        print("  " + "  ".join(line), flush=True)
    return records


def run_benchmark(args):
    workdir = args.workdir
    own_workdir = workdir is None
    if own_workdir:
        workdir = tempfile.mkdtemp(prefix="decimora-bench-")
    else:
        workdir = os.path.abspath(workdir)
        if Path(workdir).resolve().is_relative_to(REPO):
            sys.exit("--workdir must be outside the repository")
        os.makedirs(workdir, exist_ok=True)
    out_dir = Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)
    started = time.perf_counter()
    load_start = _loadavg()
    machine = machine_info(args.module_dir, args.build_note)

    print("inputs (work directory %s):" % workdir, flush=True)
    inputs = materialise_inputs(input_plan(args), workdir)
    if args.only:
        inputs = [i for i in inputs if any(s in i["name"] for s in args.only)]

    log = open(os.path.join(workdir, "workers.log"), "a")
    tools = []
    for t in TOOLS:
        if t in args.tools:
            tools += [decimora_column(n) for n in args.threads] if t == "decimora" else [t]
    workers, unavailable = {}, {}
    for tool in tools:
        w = Worker(tool, args.module_dir, log)
        if w.ready:
            workers[tool] = w
            print("  %-13s %s" % (tool, w.version), flush=True)
        else:
            unavailable[tool] = w.error
            print("  %-13s UNAVAILABLE: %s" % (tool, w.error), flush=True)
            w.close()

    runs = []  # one record per measurement
    overhead = []
    saved = {}  # (input, tool, reduction) -> npz of the first result
    failures = {}
    for inp in inputs:
        live = [t for t in tools if t in workers]
        for tool in live:
            reply = workers[tool].call(op="load", path=inp["path"])
            if not reply.get("ok"):
                failures[(inp["name"], tool)] = reply.get("error")
        large = inp["triangles"] >= args.large_triangles
        for red in REDUCTIONS:
            target = max(4, int(round(inp["triangles"] * red)))
            wanted = {t: args.repeats for t in live}
            done = {t: 0 for t in live}
            rep = 0
            while any(done[t] < wanted[t] for t in live):
                order = live[rep % len(live) :] + live[: rep % len(live)]
                for tool in order:
                    if done[tool] >= wanted[tool]:
                        continue
                    key = (inp["name"], tool, red)
                    save = None
                    if key not in saved:
                        save = os.path.join(workdir, "out-%s-%s-%g.npz" % key)
                    res = workers[tool].call(op="run", target=target, save=save)
                    done[tool] += 1
                    if "error" in res:
                        failures[key] = res["error"]
                        wanted[tool] = 0
                        print("  %-22s %-13s %4g%%  FAILED: %s" % (inp["name"], tool, red * 100, res["error"]), flush=True)
                        continue
                    if save:
                        saved[key] = save
                    res.update({"input": inp["name"], "tool": tool, "reduction": red, "target": target, "repeat": rep})
                    runs.append(res)
                    if large and done[tool] == 1:
                        wanted[tool] = int(min(args.repeats, max(1, args.large_budget // max(res["time"], 1e-9))))
                first = next((t for t in live if is_decimora(t)), None)
                if first and red == REDUCTIONS[0]:
                    o = workers[first].call(op="overhead")
                    if "error" not in o:
                        o["input"] = inp["name"]
                        overhead.append(o)
                rep += 1
            line = ["%-22s %4g%%" % (inp["name"], red * 100)]
            for tool in live:
                ts = [r["time"] for r in runs if r["input"] == inp["name"] and r["tool"] == tool and r["reduction"] == red]
                if ts:
                    line.append("%s %.3fs" % (tool, median(ts)))
            print("  " + "  ".join(line), flush=True)

    timing_seconds = time.perf_counter() - started
    scaling = run_scaling(args, workers, workdir) if args.scaling else []
    for w in workers.values():
        w.close()
    log.close()
    load_timing_end = _loadavg()

    print("measuring geometric error (%d samples a side)..." % args.samples, flush=True)
    jobs = []
    for inp in inputs:
        for tool in tools:
            res = [("%s|%s|%g" % k, p) for k, p in saved.items() if k[0] == inp["name"] and k[1] == tool]
            if res:
                jobs.append((inp, res, args.samples))
    errors = {}
    # Largest inputs first so that they do not finish last on their own.
    jobs.sort(key=lambda j: -j[0]["triangles"])
    import multiprocessing as mp

    with mp.get_context("fork").Pool(min(len(jobs), args.jobs) or 1) as pool:
        for name, errs in pool.imap_unordered(error_job, jobs):
            errors.update(errs)

    data = {
        "machine": machine,
        "settings": {
            "quick": args.quick,
            "repeats": args.repeats,
            "large_triangles": args.large_triangles,
            "large_budget_s": args.large_budget,
            "samples": args.samples,
            "reductions": REDUCTIONS,
            "timing_seconds": timing_seconds,
            "loadavg_start": load_start,
            "loadavg_timing_end": load_timing_end,
            "total_seconds": time.perf_counter() - started,
            "threads": args.threads,
            "scaling_sizes": args.scaling,
            "scaling_repeats": args.scaling_repeats,
        },
        "versions": {t: w.version for t, w in workers.items()},
        "unavailable": unavailable,
        "failures": {"|".join("%s" % x for x in k): v for k, v in failures.items()},
        "inputs": inputs,
        "runs": runs,
        "overhead": overhead,
        "errors": errors,
        "scaling": scaling,
    }
    with open(out_dir / "results.json", "w") as fh:
        json.dump(_without_local_paths(data), fh, indent=1)
    if own_workdir:
        shutil.rmtree(workdir, ignore_errors=True)
    return data


# ---------------------------------------------------------------------------
# Report


def summarise(data):
    """cells[(input, tool, reduction)] = medians and counts of that cell."""
    cells = {}
    keys = sorted({(r["input"], r["tool"], r["reduction"]) for r in data["runs"]})
    for key in keys:
        rs = [r for r in data["runs"] if (r["input"], r["tool"], r["reduction"]) == key]
        c = {
            "n": len(rs),
            "time": median([r["time"] for r in rs]),
            "cpu": median([r["cpu"] for r in rs]),
            "triangles": rs[0]["triangles"],
            "target": rs[0]["target"],
            "extra_mb": max(r["extra_mb"] for r in rs),
            "peak_mb": max(r["peak_mb"] for r in rs),
        }
        if is_decimora(key[1]):
            for f in ("t_set", "t_get", "t_full"):
                c[f] = median([r[f] for r in rs])
            if all("simplify_extra_mb" in r for r in rs):
                c["simplify_extra_mb"] = max(r["simplify_extra_mb"] for r in rs)
        c.update(data["errors"].get("%s|%s|%g" % key, {}))
        cells[key] = c
    return cells


def _tool_order(tool):
    return (TOOLS.index(kind_of(tool)), threads_of(tool) or 0)


def _tools_in(cells):
    return sorted({k[1] for k in cells}, key=_tool_order)


def _fmt_t(t):
    if t != t:
        return "—"
    if t < 1:
        return "%.1f ms" % (t * 1000)
    return "%.2f s" % t


def _ratio(peer, base):
    if peer is None or base is None or base != base or base <= 0:
        return "—"
    return "%.1f×" % (peer / base)


def write_markdown(data, cells, out_dir, summary_lines):
    tools = _tools_in(cells)
    ours = [t for t in tools if is_decimora(t)]
    peers = [t for t in tools if not is_decimora(t)]
    m = data["machine"]
    st = data["settings"]
    L = []
    L.append("# decimora against other simplifiers\n")
    L.append("Made by `bench/compare.py`%s on %s.\n" % (" --quick" if st["quick"] else "", m["date"]))
    L.append("## Machine\n")
    L.append("- CPU: %s, %s logical cores (%s usable), %.1f GiB memory" % (m["cpu"], m["cores_logical"], m["cores_usable"], m["memory_gb"] or 0))
    L.append("- OS: %s; Python %s" % (m["os"], m["python"]))
    if st.get("loadavg_timing_end"):
        end = "at the end of the timing: %s" % st["loadavg_timing_end"]
    else:
        end = "after the error pass: %s" % st.get("loadavg_end")
    L.append("- Load average (1, 5, 15 min) at the start: %s, %s (the machine is shared)" % (st.get("loadavg_start"), end))
    L.append("- Packages: " + ", ".join("%s %s" % (k, v) for k, v in m["packages"].items() if v))
    L.append("- Tools as loaded: " + "; ".join("%s (%s)" % (k, v) for k, v in data["versions"].items()))
    L.append("- Repository at: %s" % m["decimora_commit"])
    if m.get("decimora_source"):
        L.append("- decimora built from: %s" % m["decimora_source"])
    if m.get("openblas_env"):
        L.append("- Environment: " + ", ".join("%s=%s" % kv for kv in m["openblas_env"].items()))
    for tool, err in data["unavailable"].items():
        L.append("- **%s not available on this machine**: %s" % (tool, err))
    L.append("")
    L.append("## Method\n")
    L.append(
        "Each tool runs in a worker process of its own; every measurement runs in a child forked from it, so each run "
        "starts from the same fresh state. Times are wall-clock medians of %d runs (inputs of %d triangles or more: as "
        "many runs as fit %g s per cell, at least one; `n` gives the count), with the tools alternating in a rotating order. "
        "Peers are timed on the simplification call alone, their data already loaded; decimora on `simplify_mesh` "
        "alone (the ratios) and on `setMesh` + `simplify_mesh` + `getMesh` from a trimesh mesh (the *full* column). "
        "Memory is the peak resident set during the measured calls above the resident set just before them, read "
        "from the kernel's VmHWM after resetting it (largest over the runs of a cell). Errors are the symmetric mean "
        "and max surface distance between result and input, in %% of the input's bounding-box diagonal, from %d "
        "area-weighted samples a side, each measured exactly against candidate triangles from a cKDTree.\n"
        % (st["repeats"], st["large_triangles"], st["large_budget_s"], st["samples"])
    )
    L.append(
        "Settings: decimora defaults with `verbose=False`, `preserve_border=True`; meshoptimizer "
        "`SIMPLIFY_LOCK_BORDER`, `target_error=1.0`; pymeshlab `preserveboundary=True`, other defaults; open3d and "
        "vtk (pyvista `decimate`) defaults.\n"
    )
    L.append("## Summary\n")
    L.extend("- " + s for s in summary_lines)
    L.append("")

    L.append("## Time (ratio = peer time / decimora `simplify_mesh` time, at %s)\n"
             % " / ".join(tool_label(t) for t in ours))
    L.append("decimora's thread count is DECIMORA_THREADS in its worker: %s. *simplify* is `simplify_mesh` alone, "
             "*set+simplify* adds `setMesh` from a trimesh mesh (the phases tables add `getMesh`).\n"
             % ", ".join("%s = %s" % (t, threads_of(t) or "not recorded") for t in ours))
    head = ["input", "triangles", "to"]
    for t in ours:
        head += ["%s simplify" % tool_label(t), "%s set+simplify" % tool_label(t)]
    head += peers
    L.append("| " + " | ".join(head) + " |")
    L.append("|" + "---|" * len(head))
    for inp in data["inputs"]:
        for red in REDUCTIONS:
            row = [inp["name"], "{:,}".format(inp["triangles"]), "%g%%" % (red * 100)]
            bases = []
            for t in ours:
                d = cells.get((inp["name"], t, red))
                bases.append(d["time"] if d else None)
                row.append("%s (n=%d)" % (_fmt_t(d["time"]), d["n"]) if d else "—")
                row.append(_fmt_t(d["t_set"] + d["time"]) if d else "—")
            for p in peers:
                c = cells.get((inp["name"], p, red))
                ratios = " / ".join(_ratio(c["time"], b) for b in bases) if c else ""
                row.append("%s (n=%d) **%s**" % (_fmt_t(c["time"]), c["n"], ratios) if c else "—")
            L.append("| " + " | ".join(row) + " |")
    L.append("")
    if len(ours) > 1:
        one = min(ours, key=lambda t: threads_of(t) or 0)
        L.append("## decimora speed-up over %s (`simplify_mesh`)\n" % tool_label(one))
        head = ["input", "triangles", "to"] + [tool_label(t) for t in ours if t != one]
        L.append("| " + " | ".join(head) + " |")
        L.append("|" + "---|" * len(head))
        for inp in data["inputs"]:
            for red in REDUCTIONS:
                d1 = cells.get((inp["name"], one, red))
                row = [inp["name"], "{:,}".format(inp["triangles"]), "%g%%" % (red * 100)]
                for t in ours:
                    if t == one:
                        continue
                    d = cells.get((inp["name"], t, red))
                    row.append(_ratio(d1["time"], d["time"]) if d and d1 else "—")
                L.append("| " + " | ".join(row) + " |")
        L.append("")

    L.append("## Result: triangles reached, mean / max error (% of diagonal)\n")
    head = ["input", "to", "target"] + tools
    L.append("| " + " | ".join(head) + " |")
    L.append("|" + "---|" * len(head))
    for inp in data["inputs"]:
        for red in REDUCTIONS:
            row = [inp["name"], "%g%%" % (red * 100)]
            target = None
            cols = []
            for t in tools:
                c = cells.get((inp["name"], t, red))
                if not c:
                    cols.append("—")
                    continue
                target = c["target"]
                cols.append("{:,} · {:.4f} / {:.3f}".format(c["triangles"], c.get("err_mean", float("nan")), c.get("err_max", float("nan"))))
            row.append("{:,}".format(target) if target else "—")
            L.append("| " + " | ".join(row + cols) + " |")
    L.append("")

    L.append("## Working memory (MB above the loaded state)\n")
    L.append("decimora *all* spans `setMesh` + `simplify_mesh` + `getMesh` (trimesh's rebuild included); *simplify* is "
             "`simplify_mesh` alone, above the resident set once `setMesh` has loaded the mesh, and B/t gives it per "
             "input triangle. Peers: the simplification call alone, on arrays prepared before it (meshoptimizer's "
             "float32/uint32 copies excluded). The last column is decimora's `simplify_mesh` alone over "
             "meshoptimizer's.\n")
    mo = "meshoptimizer" if "meshoptimizer" in peers else None
    head = ["input", "to"]
    for t in ours:
        head += ["%s all" % tool_label(t), "%s simplify (B/t)" % tool_label(t)]
    head += peers + (["%s / meshoptimizer" % tool_label(t) for t in ours] if mo else [])
    L.append("| " + " | ".join(head) + " |")
    L.append("|" + "---|" * len(head))
    for inp in data["inputs"]:
        for red in REDUCTIONS:
            row = [inp["name"], "%g%%" % (red * 100)]
            for t in ours:
                c = cells.get((inp["name"], t, red))
                row.append("%.0f" % c["extra_mb"] if c else "—")
                if c and "simplify_extra_mb" in c:
                    row.append("%.1f (%.0f)" % (c["simplify_extra_mb"], c["simplify_extra_mb"] * 1048576.0 / inp["triangles"]))
                else:
                    row.append("—")
            for t in peers:
                c = cells.get((inp["name"], t, red))
                row.append("%.1f" % c["extra_mb"] if c else "—")
            if mo:
                m_cell = cells.get((inp["name"], mo, red))
                for t in ours:
                    c = cells.get((inp["name"], t, red))
                    ok = c and m_cell and "simplify_extra_mb" in c and m_cell["extra_mb"] > 0
                    row.append("%.2f×" % (c["simplify_extra_mb"] / m_cell["extra_mb"]) if ok else "—")
            L.append("| " + " | ".join(row) + " |")
    L.append("")
    if data.get("scaling"):
        L.append("## Scaling to 10%% (`simplify_mesh` alone, setMesh from plain arrays; %s)\n"
                 % ", ".join(tool_label(t) for t in sorted({r["tool"] for r in data["scaling"]}, key=_tool_order)))
        L.append("Seconds per million input triangles and working memory in bytes per input triangle (decimora: "
                 "`simplify_mesh` alone; meshoptimizer: its `simplify` call). Flat columns mean linear growth. "
                 "Inputs of %d triangles or more run once, smaller ones %d time(s), median.\n"
                 % (st["large_triangles"], st.get("scaling_repeats", 1)))
        stools = sorted({r["tool"] for r in data["scaling"]}, key=_tool_order)
        head = ["family", "triangles"]
        for t in stools:
            head += ["%s time" % tool_label(t), "s/M", "B/t"]
        L.append("| " + " | ".join(head) + " |")
        L.append("|" + "---|" * len(head))
        keys = sorted({(r["family"], r["triangles"]) for r in data["scaling"]})
        for fam, n in keys:
            row = [fam, "{:,}".format(n)]
            for t in stools:
                r = next((r for r in data["scaling"] if (r["family"], r["triangles"], r["tool"]) == (fam, n, t)), None)
                row += [_fmt_t(r["time"]), "%.2f" % r["s_per_m"], "%.0f" % r["bytes_per_triangle"]] if r else ["—"] * 3
            L.append("| " + " | ".join(row) + " |")
        L.append("")

    for ours_tool in ours:
        L.append("## %s: phases (medians)\n" % tool_label(ours_tool))
        L.append("CPU/wall is the simplification's process CPU time over its wall time; above 1 means threads.\n")
        head = ["input", "to", "setMesh", "simplify_mesh", "getMesh", "full", "CPU/wall simplify_mesh"]
        head += ["CPU/wall " + p for p in peers]
        L.append("| " + " | ".join(head) + " |")
        L.append("|" + "---|" * len(head))
        for inp in data["inputs"]:
            for red in REDUCTIONS:
                d = cells.get((inp["name"], ours_tool, red))
                if not d:
                    continue
                row = [inp["name"], "%g%%" % (red * 100), _fmt_t(d["t_set"]), _fmt_t(d["time"]), _fmt_t(d["t_get"]), _fmt_t(d["t_full"])]
                row.append("%.2f" % (d["cpu"] / d["time"]) if d["time"] > 0 else "—")
                for p in peers:
                    c = cells.get((inp["name"], p, red))
                    row.append("%.2f" % (c["cpu"] / c["time"]) if c and c["time"] > 0 else "—")
                L.append("| " + " | ".join(row) + " |")
        L.append("")
    if data["overhead"]:
        L.append("## decimora binding overhead on plain arrays\n")
        L.append(
            "`setMesh` on an object with `faces`/`vertices` arrays plus `getMesh` with trimesh's constructor stubbed "
            "out (so trimesh's own work is excluded), against NumPy copies of the same arrays in and out.\n"
        )
        L.append("| input | triangles | setMesh | getMesh | NumPy copies | ratio |")
        L.append("|---|---|---|---|---|---|")
        for inp in data["inputs"]:
            os_ = [o for o in data["overhead"] if o["input"] == inp["name"] and "t_get_stub" in o]
            if not os_:
                continue
            s = median([o["t_set_plain"] for o in os_])
            g = median([o["t_get_stub"] for o in os_])
            n = median([o["t_numpy"] for o in os_])
            L.append("| %s | {:,} | %s | %s | %s | %.1f× |".format(inp["triangles"]) % (inp["name"], _fmt_t(s), _fmt_t(g), _fmt_t(n), (s + g) / n))
        L.append("")
    if data["failures"]:
        L.append("## Failures\n")
        for k, v in data["failures"].items():
            L.append("- %s: %s" % (k, v))
        L.append("")
    L.append("## Plots\n")
    L.append("![time against triangle count](time_vs_triangles.png)\n")
    L.append("![error against reduction](error_vs_reduction.png)\n")
    if data.get("scaling"):
        L.append("![cost per triangle against size](scaling.png)\n")
    (out_dir / "results.md").write_text("\n".join(L))


def summary(data, cells):
    lines = []
    st = data["settings"]
    lines.append("timing took %.0f s, the whole run %.0f s" % (st["timing_seconds"], st["total_seconds"]))
    for tool, err in data["unavailable"].items():
        lines.append("%s unavailable: %s" % (tool, err))
    tools = _tools_in(cells)
    ours = [t for t in tools if is_decimora(t)]
    peers = [t for t in tools if not is_decimora(t)]
    big = [i for i in data["inputs"] if i["triangles"] >= 900_000]
    for ours_tool in ours:
        for inp in big:
            d = cells.get((inp["name"], ours_tool, 0.1))
            if not d:
                continue
            parts = []
            for p in peers:
                c = cells.get((inp["name"], p, 0.1))
                if c:
                    parts.append("%s %s (%s)" % (p, _ratio(c["time"], d["time"]), _fmt_t(c["time"])))
            lines.append(
                "%s to 10%%, %s: simplify %s, full %s; peer/decimora: %s"
                % (inp["name"], tool_label(ours_tool), _fmt_t(d["time"]), _fmt_t(d["t_full"]), ", ".join(parts))
            )
    for ours_tool in ours:
        for p in peers:
            rs = []
            for (name, tool, red), c in cells.items():
                d = cells.get((name, ours_tool, red))
                if tool == p and d and d["time"] > 0 and c["time"] > 0:
                    rs.append(c["time"] / d["time"])
            if rs:
                lines.append(
                    "%s / %s over all %d cells: geometric mean %.2f×, range %.2f× to %.2f×, %d cells below 1.0×"
                    % (p, tool_label(ours_tool), len(rs), math.exp(np.mean(np.log(rs))), min(rs), max(rs),
                       sum(r < 1.0 for r in rs))
                )
    if "meshoptimizer" in peers:
        for ours_tool in ours:
            worst = None
            for inp in data["inputs"]:
                if inp["triangles"] < 100_000:
                    continue
                for red in REDUCTIONS:
                    d = cells.get((inp["name"], ours_tool, red))
                    c = cells.get((inp["name"], "meshoptimizer", red))
                    if d and c and d["time"] > 0:
                        r = c["time"] / d["time"]
                        if worst is None or r < worst[0]:
                            worst = (r, inp["name"], red)
            if worst:
                lines.append("meshoptimizer / %s on inputs of 100k triangles or more: lowest %.2f× (%s to %g%%)"
                             % (tool_label(ours_tool), worst[0], worst[1], worst[2] * 100))
    for ours_tool in ours:
        ratios = []
        for (name, tool, red), c in cells.items():
            m = cells.get((name, "meshoptimizer", red))
            if tool == ours_tool and m and "simplify_extra_mb" in c and m["extra_mb"] > 0:
                ratios.append(c["simplify_extra_mb"] / m["extra_mb"])
        if ratios:
            lines.append(
                "%s simplify_mesh working memory / meshoptimizer's: median %.2f×, range %.2f× to %.2f×"
                % (tool_label(ours_tool), float(np.median(ratios)), min(ratios), max(ratios))
            )
    if ours:
        errs = {}
        for (name, tool, red), c in cells.items():
            if "err_mean" in c and c["err_mean"] == c["err_mean"]:
                errs.setdefault(tool, []).append(c["err_mean"])
        lines.append(
            "median mean error (% of diagonal) over all cells: "
            + ", ".join("%s %.4f" % (t, float(np.median(e))) for t, e in errs.items())
        )
    return lines


TOOL_STYLE = {
    "decimora": dict(color="#d62728", marker="o"),
    "meshoptimizer": dict(color="#1f77b4", marker="s"),
    "open3d": dict(color="#2ca02c", marker="^"),
    "pymeshlab": dict(color="#9467bd", marker="D"),
    "vtk": dict(color="#ff7f0e", marker="v"),
}


DECIMORA_COLOURS = ["#d62728", "#8c564b", "#e377c2", "#bcbd22", "#17becf", "#7f7f7f"]


def _style(tool):
    if is_decimora(tool) and threads_of(tool) is not None:
        # One colour per thread count, in the order the counts sort.
        return dict(color=DECIMORA_COLOURS[min(5, int(math.ceil(math.log2(threads_of(tool)))))], marker="o")
    return TOOL_STYLE[kind_of(tool)]


def plot(data, cells, out_dir):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    tools = _tools_in(cells)
    inputs = sorted(data["inputs"], key=lambda i: i["triangles"])

    fig, axes = plt.subplots(1, len(REDUCTIONS), figsize=(16, 5.2), sharey=True)
    for ax, red in zip(axes, REDUCTIONS):
        for t in tools:
            xs, ys, full = [], [], []
            for inp in inputs:
                c = cells.get((inp["name"], t, red))
                if c:
                    xs.append(inp["triangles"])
                    ys.append(c["time"])
                    full.append(c.get("t_full"))
            if not xs:
                continue
            style = _style(t)
            label = "%s simplify_mesh" % tool_label(t) if is_decimora(t) else t
            ax.plot(xs, ys, label=label, linewidth=1.6, markersize=5, **style)
            if is_decimora(t):
                ax.plot(xs, full, label="%s set+simplify+get" % tool_label(t), linestyle="--", linewidth=1.2,
                        markersize=4, color=style["color"], marker=style["marker"], markerfacecolor="none")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title("reduced to %g%% of the triangles" % (red * 100))
        ax.set_xlabel("input triangles")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("wall time, median (s)")
    axes[0].legend(fontsize=8, loc="upper left")
    fig.suptitle("Simplification time against input size (%s)" % data["machine"]["cpu"])
    fig.tight_layout()
    fig.savefig(out_dir / "time_vs_triangles.png", dpi=110)
    plt.close(fig)

    if data.get("scaling"):
        families = sorted({r["family"] for r in data["scaling"]})
        stools = sorted({r["tool"] for r in data["scaling"]}, key=_tool_order)
        fig, axes = plt.subplots(1, 2, figsize=(13, 5))
        for ax, key, ylabel in ((axes[0], "s_per_m", "seconds per million input triangles"),
                                (axes[1], "bytes_per_triangle", "working memory, bytes per input triangle")):
            for t in stools:
                for fam, line in zip(families, ("-", "--", ":")):
                    rs = sorted((r for r in data["scaling"] if r["tool"] == t and r["family"] == fam),
                                key=lambda r: r["triangles"])
                    if rs:
                        ax.plot([r["triangles"] for r in rs], [r[key] for r in rs], linestyle=line, linewidth=1.5,
                                markersize=5, label="%s, %s" % (tool_label(t), fam), **_style(t))
            ax.set_xscale("log")
            ax.set_ylim(bottom=0)
            ax.set_xlabel("input triangles")
            ax.set_ylabel(ylabel)
            ax.grid(True, which="both", alpha=0.3)
        axes[0].legend(fontsize=8)
        fig.suptitle("Reduction to 10%%: cost per triangle against size (%s)" % data["machine"]["cpu"])
        fig.tight_layout()
        fig.savefig(out_dir / "scaling.png", dpi=110)
        plt.close(fig)

    if not inputs:
        return
    cols = 5
    rows = int(math.ceil(len(inputs) / cols))
    fig, axes = plt.subplots(rows, cols, figsize=(3.6 * cols, 3.3 * rows), squeeze=False)
    xs = [r * 100 for r in REDUCTIONS]
    for ax, inp in zip(axes.ravel(), inputs):
        for t in tools:
            mean = [cells.get((inp["name"], t, r), {}).get("err_mean", np.nan) for r in REDUCTIONS]
            mx = [cells.get((inp["name"], t, r), {}).get("err_max", np.nan) for r in REDUCTIONS]
            ax.plot(xs, mean, linewidth=1.5, markersize=4, **_style(t), label=tool_label(t) + " mean")
            ax.plot(xs, mx, linewidth=0.9, linestyle=":", markersize=3, color=_style(t)["color"],
                    marker=_style(t)["marker"], markerfacecolor="none", label=tool_label(t) + " max")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xticks(xs)
        ax.set_xticklabels(["%g%%" % x for x in xs])
        ax.invert_xaxis()
        ax.set_title("%s ({:,})".format(inp["triangles"]) % inp["name"], fontsize=9)
        ax.grid(True, which="both", alpha=0.3)
    for ax in axes.ravel()[len(inputs):]:
        ax.axis("off")
    for ax in axes[:, 0]:
        ax.set_ylabel("error, % of diagonal")
    for ax in axes[-1]:
        ax.set_xlabel("triangles kept")
    handles, labels = axes[0, 0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=len(tools) * 2, fontsize=8, frameon=False)
    fig.suptitle("Surface distance to the input (solid: symmetric mean, dotted: max)")
    fig.tight_layout(rect=(0, 0.05, 1, 1))
    fig.savefig(out_dir / "error_vs_reduction.png", dpi=100)
    plt.close(fig)


def report(data, out_dir):
    cells = summarise(data)
    lines = summary(data, cells)
    write_markdown(data, cells, out_dir, lines)
    plot(data, cells, out_dir)
    print("\nsummary:")
    for s in lines:
        print("  " + s)
    print("written: %s" % ", ".join(str(out_dir / n) for n in ("results.md", "results.json", "time_vs_triangles.png", "error_vs_reduction.png")
                                        + (("scaling.png",) if data.get("scaling") else ())))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--meshes", default=str(default_meshes_dir()), help="folder of input .obj meshes")
    ap.add_argument("--out", default=str(REPO / "bench" / "results"), help="output folder")
    ap.add_argument("--quick", action="store_true", help="smaller generated inputs, one run each, fewer samples")
    ap.add_argument("--repeats", type=int, help="runs per cell (default 5, --quick 1)")
    ap.add_argument("--large-triangles", type=int, default=3_000_000, help="inputs this large use --large-budget")
    ap.add_argument("--large-budget", type=float, default=45.0, help="seconds per cell a tool may spend repeating on a large input")
    ap.add_argument("--ico-subdivisions", type=int, default=7, help="subdivisions of the noisy icosphere")
    ap.add_argument("--samples", type=int, help="surface samples a side for the error (default 200000, --quick 50000)")
    ap.add_argument("--tools", nargs="+", default=TOOLS, choices=TOOLS)
    ap.add_argument("--threads", type=parse_thread_counts, default="1,all",
                    help="decimora thread counts, one column each (DECIMORA_THREADS; 'all' = usable CPUs), default 1,all")
    ap.add_argument("--scaling", type=parse_sizes,
                    help="sizes of the scaling series, e.g. 100k,1M,16M (default 100k,300k,1M,4M,16M; --quick 100k,300k,1M)")
    ap.add_argument("--no-scaling", action="store_true", help="leave the scaling series out")
    ap.add_argument("--scaling-repeats", type=int, help="runs per scaling cell below --large-triangles (default 3, --quick 1)")
    ap.add_argument("--only", nargs="+", help="run only inputs whose name contains one of these")
    ap.add_argument("--module-dir", help="directory holding the built decimora module (else PYTHONPATH)")
    ap.add_argument("--build-note", help="how the measured decimora module was built, for the record")
    ap.add_argument("--workdir", help="keep generated inputs and results here (outside the repository)")
    ap.add_argument("--jobs", type=int, default=max(1, min(10, (os.cpu_count() or 2) - 1)), help="processes for the error pass")
    ap.add_argument("--report-only", action="store_true", help="redo the report from results.json in --out")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker_main(args.worker, args.module_dir)
        return
    if args.repeats is None:
        args.repeats = 1 if args.quick else 5
    if args.scaling is None:
        args.scaling = parse_sizes("100k,300k,1M" if args.quick else "100k,300k,1M,4M,16M")
    if args.no_scaling:
        args.scaling = []
    if args.scaling_repeats is None:
        args.scaling_repeats = 1 if args.quick else 3
    if args.samples is None:
        args.samples = 50_000 if args.quick else 200_000
    out_dir = Path(args.out)
    if args.report_only:
        with open(out_dir / "results.json") as fh:
            data = json.load(fh)
    else:
        data = run_benchmark(args)
    report(data, out_dir)


if __name__ == "__main__":
    main()
