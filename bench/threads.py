"""Throughput of the tool's calls side by side: 8 Python threads simplifying
the real meshes, each call on one engine thread, against one thread making
the same calls in turn.

Every call has a store of its own and runs with the interpreter lock
released, so the threads' runs overlap; the results must be those of the
serial calls, bit for bit. Two entries are timed: ``decimora_tools.simplify``
(the whole call: arrays in, the engine, a trimesh.Trimesh out) and the native
call alone (``decimora_tools._native.simplify``). For scale, the native calls
are also shared among as many forked processes, which share no interpreter
lock: what the machine gives this work, whatever else runs on it.

    python bench/threads.py [--threads 8] [--rounds 4] [--write bench/results/threads.md]

Meshes: every *.obj in $DECIMORA_MESHES (default: the shared meshes folder
beside the checkout), simplified to a tenth of their triangles.
"""
import argparse
import concurrent.futures
import multiprocessing
import os
import pathlib
import platform
import subprocess
import sys
import time

os.environ["DECIMORA_THREADS"] = "1"  # one engine thread per call, for the whole call too

import numpy as np  # noqa: E402
import trimesh  # noqa: E402

from decimora_tools import _native, simplify  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent


def meshes_folder():
    return pathlib.Path(os.environ.get("DECIMORA_MESHES", ROOT.parent / "shared" / "meshes"))


def load_meshes():
    meshes = []
    for path in sorted(meshes_folder().glob("*.obj")):
        loaded = trimesh.load(path, force="mesh", process=False)
        vertices = np.ascontiguousarray(loaded.vertices, dtype=np.float64)
        faces = np.ascontiguousarray(loaded.faces, dtype=np.int64)
        meshes.append((path.name, vertices, faces))
    if not meshes:
        sys.exit(f"no *.obj meshes in {meshes_folder()}; set DECIMORA_MESHES")
    return meshes


def native_call(mesh):
    _, vertices, faces = mesh
    out = _native.simplify(vertices, faces, target_count=len(faces) // 10, threads=1, keep_manifold=True)
    return bytes(out[0]), bytes(out[1])


def tool_call(mesh):
    _, vertices, faces = mesh
    out, _ = simplify((vertices, faces), 0.1)
    return out.vertices.tobytes(), out.faces.tobytes()


def timed(call, jobs, threads):
    start = time.perf_counter()
    if threads == 1:
        results = [call(job) for job in jobs]
    else:
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            results = list(pool.map(call, jobs))
    return time.perf_counter() - start, results


def timed_in_processes(call, jobs, processes):
    """The calls shared out among forked processes, each taking every
    processes-th one; their results stay in the processes."""
    context = multiprocessing.get_context("fork")
    start = time.perf_counter()
    workers = [context.Process(target=lambda k=k: [call(job) for job in jobs[k::processes]])
               for k in range(processes)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    if any(worker.exitcode != 0 for worker in workers):
        sys.exit("a benchmark process failed")
    return time.perf_counter() - start


def commit():
    try:
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=8, help="Python threads of the parallel run (default 8)")
    parser.add_argument("--rounds", type=int, default=4, help="calls per mesh in each run (default 4)")
    parser.add_argument("--repeats", type=int, default=3, help="timed runs of each; the best is kept (default 3)")
    parser.add_argument("--write", type=pathlib.Path, help="also write the table to this Markdown file")
    args = parser.parse_args()

    meshes = load_meshes()
    jobs = [mesh for _ in range(args.rounds) for mesh in meshes]
    triangles = sum(len(m[2]) for m in jobs)
    rows = []
    for name, call in [("decimora_tools.simplify", tool_call), ("_native.simplify", native_call)]:
        call(meshes[0])  # warm-up
        serial = min((timed(call, jobs, 1) for _ in range(args.repeats)), key=lambda t: t[0])
        side_by_side = min((timed(call, jobs, args.threads) for _ in range(args.repeats)), key=lambda t: t[0])
        identical = serial[1] == side_by_side[1]
        rows.append((name, serial[0], side_by_side[0], serial[0] / side_by_side[0], identical))
        print(f"{name:26s} 1 thread {serial[0]:7.3f} s   {args.threads} threads {side_by_side[0]:7.3f} s   "
              f"throughput x{serial[0] / side_by_side[0]:5.2f}   identical results: {identical}", flush=True)
        if not identical:
            sys.exit(f"{name}: the side-by-side results differ from the serial ones")

    serial_native = rows[-1][1]
    in_processes = min(timed_in_processes(native_call, jobs, args.threads) for _ in range(args.repeats))
    print(f"{'_native.simplify':26s} {args.threads} processes {in_processes:7.3f} s   "
          f"throughput x{serial_native / in_processes:5.2f}", flush=True)

    lines = [
        "# The tool's calls side by side",
        "",
        f"`python bench/threads.py --threads {args.threads} --rounds {args.rounds}` at commit {commit()}: "
        f"{len(jobs)} calls ({len(meshes)} real meshes x {args.rounds}, {triangles:,} input triangles in all), "
        "each to a tenth of its triangles on one engine thread; best of "
        f"{args.repeats} runs. {os.cpu_count()} CPUs, Python {platform.python_version()}.",
        "",
        f"| entry | 1 thread (s) | {args.threads} threads (s) | throughput | results identical |",
        "|---|---:|---:|---:|---|",
    ]
    lines += [f"| `{name}` | {one:.3f} | {many:.3f} | {ratio:.2f}x | {'yes' if same else 'NO'} |"
              for name, one, many, ratio, same in rows]
    lines += [f"| `_native.simplify` in {args.threads} forked processes (for scale) | {serial_native:.3f} | "
              f"{in_processes:.3f} | {serial_native / in_processes:.2f}x | |",
              "", f"Load average of the machine when the run ended (other work shares it): "
              f"{os.getloadavg()[0]:.1f}."]
    text = "\n".join(lines) + "\n"
    if args.write:
        args.write.write_text(text)
    print(text)


if __name__ == "__main__":
    main()
