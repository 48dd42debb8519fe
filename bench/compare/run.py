"""The run: every column on every input and reduction, the scaling series, then the error pass.

Runs alternate between columns (the order rotates every repeat) and repeat
(--repeats, median reported). Inputs of at least --large-triangles triangles
repeat each column only as often as fits --large-budget seconds per cell (at
least once, at most --repeats); the tables show the run count of every cell.
The geometric error of every first result (and its attribute error, on the
attributed inputs of --attributes) is measured after all timing, in parallel. Everything lands in results.json, from which the report is made.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Dict, List, Tuple

import numpy as np

from .columns import Column, Variant, is_ours, kind_of, plan_columns
from .error import measure_errors
from .inputs import attribute_plan, input_plan, materialise_inputs, scaling_inputs, size_name
from .machine import decimora_build, loadavg, machine_info
from .worker import Worker

REPO = Path(__file__).resolve().parents[2]
REDUCTIONS = [0.5, 0.1, 0.01]
# The scaling series runs decimora's columns and meshoptimizer alone.
SCALING_KINDS = ("decimora", "variant", "meshoptimizer")


def median(xs: List[float]) -> float:
    return float(np.median(xs)) if xs else float("nan")


def working_mb_key(tool: str) -> str:
    """The record field of a column's working memory: simplify_mesh alone for
    pySimplify, the whole call for a variant and for a peer."""
    return "simplify_extra_mb" if kind_of(tool) == "decimora" else "extra_mb"


def start_workers(columns: List[Column], variants: Dict[str, Variant], args: argparse.Namespace,
                  log: Any, commit: str) -> Tuple[Dict[str, Worker], Dict[str, str], Dict[str, str]]:
    """Starts one worker per column; returns the live ones, the versions as
    recorded and the reason of every column that could not start."""
    workers, versions, unavailable = {}, {}, {}
    for column in columns:
        options = variants[column.variant].options if column.kind == "variant" else None
        w = Worker(column, args.module_dir, log, options)
        if w.ready:
            workers[column.name] = w
            if column.ours:
                versions[column.name] = decimora_build(w.about, commit, args.build_type)
            else:
                versions[column.name] = w.about.get("version")
            print("  %-13s %s" % (column.name, versions[column.name]), flush=True)
        else:
            unavailable[column.name] = w.error
            print("  %-13s UNAVAILABLE: %s" % (column.name, w.error), flush=True)
            w.close()
    return workers, versions, unavailable


def run_scaling(args: argparse.Namespace, workers: Dict[str, Worker], workdir: str) -> List[Dict[str, Any]]:
    """decimora's columns and meshoptimizer to 10 % on every input of the series,
    setMesh (or the variant's call) reading plain arrays."""
    print("scaling series (to 10%%, sizes %s):" % ", ".join(size_name(n) for n in sorted(args.scaling)), flush=True)
    live = [t for t in workers if kind_of(t) in SCALING_KINDS]
    records = []
    for family, path, triangles in scaling_inputs(args.scaling, Path(args.meshes), Path(workdir)):
        for tool in live:
            workers[tool].call(op="load", path=path)
        target = max(4, int(round(triangles * 0.1)))
        runs = 1 if triangles >= args.large_triangles else args.scaling_repeats
        results: Dict[str, List[Dict[str, Any]]] = {t: [] for t in live}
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
            t = median([r["time"] for r in rs])
            mem = max(r.get(working_mb_key(tool), float("nan")) for r in rs)
            rec = {
                "family": family, "triangles": triangles, "tool": tool, "n": len(rs), "time": t,
                "s_per_m": t / (triangles / 1e6), "bytes_per_triangle": mem * 1048576.0 / triangles,
                "triangles_out": rs[0]["triangles"],
            }
            records.append(rec)
            line.append("%s %.3fs %.2fs/M %.0fB/t" % (tool, t, rec["s_per_m"], rec["bytes_per_triangle"]))
        print("  " + "  ".join(line), flush=True)
    return records


def run_benchmark(args: argparse.Namespace) -> Dict[str, Any]:
    """Runs everything the arguments ask for and writes results.json into --out."""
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
    load_start = loadavg()
    machine = machine_info(args.build_note)

    print("inputs (work directory %s):" % workdir, flush=True)
    if getattr(args, "attributes", False):
        plan = attribute_plan(Path(args.meshes))
    else:
        plan = input_plan(Path(args.meshes), args.quick, args.ico_subdivisions)
    inputs = materialise_inputs(plan, Path(workdir))
    if args.only:
        inputs = [i for i in inputs if any(s in i["name"] for s in args.only)]

    log = open(os.path.join(workdir, "workers.log"), "a")
    variants = {v.name: v for v in args.decimora_variant}
    columns = plan_columns(args.tools, args.threads, list(variants.values()))
    tools = [c.name for c in columns]
    workers, versions, unavailable = start_workers(columns, variants, args, log, machine["decimora_commit"])
    builds = sorted({v for t, v in versions.items() if is_ours(t)})
    if builds:
        machine["decimora_build"] = "; ".join(builds)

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
                        print("  %-22s %-13s %4g%%  FAILED: %s" % (inp["name"], tool, red * 100, res["error"]),
                              flush=True)
                        continue
                    if save:
                        saved[key] = save
                    res.update({"input": inp["name"], "tool": tool, "reduction": red, "target": target, "repeat": rep})
                    runs.append(res)
                    if large and done[tool] == 1:
                        wanted[tool] = int(min(args.repeats, max(1, args.large_budget // max(res["time"], 1e-9))))
                first = next((t for t in live if kind_of(t) == "decimora"), None)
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
    load_timing_end = loadavg()

    print("measuring geometric error (%d samples a side)..." % args.samples, flush=True)
    jobs = []
    for inp in inputs:
        for tool in tools:
            res = [("%s|%s|%g" % k, p) for k, p in saved.items() if k[0] == inp["name"] and k[1] == tool]
            if res:
                jobs.append((inp, res, args.samples))
    errors = measure_errors(jobs, args.jobs)

    data = {
        "machine": machine,
        "settings": {
            "quick": args.quick,
            "attributes": bool(getattr(args, "attributes", False)),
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
            "variants": {v.name: v.options for v in variants.values()},
            "scaling_sizes": args.scaling,
            "scaling_repeats": args.scaling_repeats,
        },
        "versions": versions,
        "unavailable": unavailable,
        "failures": {"|".join("%s" % x for x in k): v for k, v in failures.items()},
        # The npz paths were this run's work directory: not part of the record.
        "inputs": [{k: v for k, v in inp.items() if k != "path"} for inp in inputs],
        "runs": runs,
        "overhead": overhead,
        "errors": errors,
        "scaling": scaling,
    }
    with open(out_dir / "results.json", "w") as fh:
        json.dump(data, fh, indent=1, default=repr)
    if own_workdir:
        shutil.rmtree(workdir, ignore_errors=True)
    return data
