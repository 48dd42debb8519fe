#!/usr/bin/env python3
"""Batch throughput of the decimora command: files per second on many copies of the real meshes.

    python bench/batch.py [--copies 200] [--workers 1,4,all] [--cluster] [--out bench/results/batch.md]

Links --copies files in a temporary folder, cycling through the real meshes
(DECIMORA_MESHES, default ../shared/meshes beside the checkout), and times
whole runs of `decimora IN -o OUT --workers N --quiet --report R` for each N,
then the same batch on a dask.distributed LocalCluster (one single-threaded
worker process per usable CPU; the cluster's start-up is not counted). Every
run starts from an empty output folder. Also times, per real mesh and in one
process, each phase of one file: read (trimesh, welded), simplify to 10 %,
write in every output format.
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))
from bench.compare.machine import checkout_commit, loadavg, packaged_build_type  # noqa: E402


def usable_cpus():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def run_command(args):
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "decimora_tools"] + args, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"decimora failed ({done.returncode}): {done.stderr.strip()}")
    return elapsed


def batch_row(label, elapsed, report, load):
    rows = json.loads(pathlib.Path(report).read_text())
    assert all(r["status"] == "done" for r in rows), [r for r in rows if r["status"] != "done"][:1]
    triangles = sum(r["triangles_in"] for r in rows)
    phase = {k: sum(r[k] for r in rows) for k in ("load_seconds", "simplify_seconds", "save_seconds")}
    line = (f"| {label} | {len(rows)} | {elapsed:.1f} | {len(rows) / elapsed:.2f} | {triangles / elapsed / 1e6:.2f} | "
            f"{phase['load_seconds']:.1f} / {phase['simplify_seconds']:.1f} / {phase['save_seconds']:.1f} | {load} |")
    print(line, flush=True)
    return line


def phases(meshes, formats, folder):
    """Per mesh: read it in each format (converted copies of the OBJ), simplify it, write each format."""
    import trimesh

    from decimora_tools import load_mesh, simplify

    reads = ["obj"] + [f for f in formats if f != "obj"]
    lines = ["| mesh | triangles | " + " | ".join(f"read {f}" for f in reads) + " | simplify | "
             + " | ".join(f"write {f}" for f in formats) + " |",
             "|---|---:|" + "---:|" * (len(reads) + 1 + len(formats))]
    for path in meshes:
        copies = {"obj": str(path)}
        mesh = load_mesh(str(path))
        for f in reads[1:]:
            copies[f] = os.path.join(folder, f"{path.stem}.{f}")
            trimesh.Trimesh(mesh.vertices, mesh.faces, process=False).export(copies[f])
        best = {}
        for _ in range(3):
            for f in reads:
                t = time.perf_counter()
                mesh = load_mesh(copies[f])
                best["read " + f] = min(best.get("read " + f, 1e9), time.perf_counter() - t)
            small, report = simplify(mesh, 0.1)
            best["simplify"] = min(best.get("simplify", 1e9), report.simplify_seconds + report.build_seconds)
            for f in formats:
                t = time.perf_counter()
                small.export(file_type=f)
                best["write " + f] = min(best.get("write " + f, 1e9), time.perf_counter() - t)
        lines.append(f"| {path.name} | {len(mesh.faces):,} | " + " | ".join(f"{best['read ' + f]:.3f}" for f in reads)
                     + f" | {best['simplify']:.3f} | " + " | ".join(f"{best['write ' + f]:.3f}" for f in formats)
                     + " |")
        print(lines[-1], flush=True)
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--meshes", default=os.environ.get("DECIMORA_MESHES", REPO.parent / "shared" / "meshes"))
    parser.add_argument("--copies", type=int, default=200)
    parser.add_argument("--workers", default="1,4,all")
    parser.add_argument("--format", default=None, help="output format (default: the input's, obj)")
    parser.add_argument("--cluster", action="store_true", help="also run on a LocalCluster")
    parser.add_argument("--phases-only", action="store_true", help="only the one-file phase table")
    parser.add_argument("--out", default=None)
    args = parser.parse_args()

    meshes = sorted(pathlib.Path(args.meshes).glob("*.obj"))
    if not meshes:
        raise SystemExit(f"no meshes in {args.meshes}")
    cpus = usable_cpus()
    lines = [f"Commit {checkout_commit() or 'unknown'}, {packaged_build_type() or 'unknown'} build (installed "
             f"package). {args.copies} files cycling through {len(meshes)} real meshes, {cpus} usable CPUs; output "
             f"format {args.format or 'obj (the input’s)'}; whole-process wall time from start to exit; load: the "
             "machine's 1, 5 and 15 minute load averages as the run started.", "",
             "| run | files | wall s | files/s | M input triangles/s | summed read / simplify / write s | load |",
             "|---|---:|---:|---:|---:|---:|---|"]
    with tempfile.TemporaryDirectory(prefix="decimora-batch-") as tmp:
        inputs = pathlib.Path(tmp) / "in"
        inputs.mkdir()
        for i in range(args.copies):
            mesh = meshes[i % len(meshes)]
            (inputs / f"{i:04}-{mesh.name}").symlink_to(mesh)
        extra = ["--format", args.format] if args.format else []
        for spec in [] if args.phases_only else args.workers.split(","):
            n = cpus if spec == "all" else int(spec)
            out, report = pathlib.Path(tmp) / f"out-{n}", pathlib.Path(tmp) / f"r-{n}.json"
            load = loadavg()
            elapsed = run_command([str(inputs), "-o", str(out), "--workers", str(n), "--quiet", "--report",
                                   str(report)] + extra)
            lines.append(batch_row(f"{n} worker{'s' if n > 1 else ''}", elapsed, report, load))
        if args.cluster and not args.phases_only:
            from distributed import LocalCluster

            with LocalCluster(n_workers=cpus, threads_per_worker=1, processes=True, dashboard_address=None,
                              silence_logs=40) as cluster:
                out, report = pathlib.Path(tmp) / "out-cluster", pathlib.Path(tmp) / "r-cluster.json"
                load = loadavg()
                elapsed = run_command([str(inputs), "-o", str(out), "--scheduler", cluster.scheduler_address,
                                       "--quiet", "--report", str(report)] + extra)
                lines.append(batch_row(f"LocalCluster, {cpus} worker processes", elapsed, report, load))
        lines += ["", "One file at a time, in one process (best of 3, seconds; the other formats are copies of "
                  "the welded OBJ):", ""]
        lines += phases(meshes, ["obj", "ply", "stl", "glb", "off"], tmp)
    if args.out:
        pathlib.Path(args.out).write_text("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
