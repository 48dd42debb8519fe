"""The ``decimora`` command."""
import argparse
import os
import sys
import time

import numpy as np
import trimesh

from .api import TargetError, resolve_target, simplify
from .batch import (READ_SUFFIXES, WRITE_FORMATS, BatchInterrupted, PlanError, Settings, plan, run_batch,
                    usable_cpus, write_report)

DESCRIPTION = """\
Simplify triangle meshes by quadric-error edge collapse.

With no input, simplifies a built-in 81,920-triangle demo sphere to 10 % and
says what it did. Otherwise simplifies one file, every mesh file under a
folder, or the files a glob matches, in parallel worker processes.
"""

EXAMPLES = f"""\
examples:
  decimora                                   demo: a built-in sphere to 10 %
  decimora in.obj -t 10% -o out.ply          one file, to 10 % of its triangles
  decimora scan.obj -t 5000                  a count: writes scan.simplified.obj
  decimora scans/ -t 0.1 -o small/           a folder; relative paths are kept
  decimora 'scans/**/*.ply' -o small/ --format glb --report small/report.csv
  decimora s3://bucket/scans/ -o s3://bucket/small/ --scheduler tcp://host:8786

targets: a number of 1 or more is a triangle count (5000, 5000.0 and 1e3 are
counts; 1 asks for one triangle), a number below 1 a fraction (0.1), and N%
a percentage up to 100%. Targets under one triangle are refused.

reads {', '.join(READ_SUFFIXES)}; writes {', '.join(WRITE_FORMATS)}.
Outputs appear only when complete (written to a temporary file and renamed);
existing outputs are skipped unless --overwrite, so a rerun resumes a batch.
Exit status: 0 when every file was done or skipped, 1 when any failed,
2 for a usage error, 130 when interrupted (Ctrl-C).
"""


class Parser(argparse.ArgumentParser):
    """Usage errors in one line, as every other refusal of the command."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def update_rate(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value == 0:
        raise argparse.ArgumentTypeError("0 would never refresh; give 1 or more")
    return value


def build_parser():
    p = Parser(prog="decimora", description=DESCRIPTION, epilog=EXAMPLES,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("inputs", nargs="*", metavar="INPUT",
                   help="mesh files, folders or globs (quote globs; '**' recurses); local paths or fsspec URLs")
    p.add_argument("-t", "--target", default="10%",
                   help="triangles to reach: a count (5000), a fraction (0.1) or a percentage (10%%); default 10%%")
    p.add_argument("-o", "--output",
                   help="output file for one input (its extension gives the format), else an output folder "
                        "(created); default for one file: NAME.simplified.EXT beside it")
    p.add_argument("--format", choices=WRITE_FORMATS, metavar="FORMAT",
                   help=f"output format for a folder or glob ({', '.join(WRITE_FORMATS)}); default: the input's")
    p.add_argument("--workers", type=positive_int, default=None, metavar="N",
                   help=f"worker processes, one mesh each at a time (default: the usable CPUs, here {usable_cpus()})")
    p.add_argument("--report", metavar="FILE.json|FILE.csv",
                   help="write one row per file: triangles in and out, target reached, watertight before and "
                        "after, load/simplify/save seconds, error")
    p.add_argument("--overwrite", action="store_true", help="replace outputs that exist (default: skip them)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="run the batch on a Dask cluster, e.g. tcp://host:8786 (needs decimora[cluster]; "
                        "paths must be reachable from every worker)")
    p.add_argument("--free-border", action="store_true",
                   help="let open borders move and shrink (default: their vertices stay in place); helps scans "
                        "with holes or texture seams reach the target")
    p.add_argument("--allow-non-manifold", action="store_true",
                   help="drop the manifold guard: reaches low targets more often, but a closed surface may come "
                        "out with fins and doubled triangles")
    p.add_argument("--aggressiveness", type=float, default=7.0, metavar="A",
                   help="how fast the error threshold grows per pass (default: 7); lower keeps more detail "
                        "but may stop above the target")
    p.add_argument("--iterations", "--max-iterations", type=positive_int, default=100, metavar="N",
                   help="pass limit (default: 100)")
    p.add_argument("--update-rate", type=update_rate, default=5, metavar="N",
                   help="passes between topology refreshes (default: 5)")
    p.add_argument("--lossless", action="store_true",
                   help="collapse only edges whose error stays under --threshold, ignoring --target. Each pass "
                        "ends at the first triangle it visits that collapses nothing, so on smooth or scanned "
                        "meshes it removes next to nothing (0.3 %% of the bunny scan, 0.2 %% of nefertiti), and "
                        "a higher --threshold does not help (more triangles are visited, and one that "
                        "collapses nothing comes sooner). It helps on meshes with exactly flat regions, such "
                        "as CAD parts (35 %% of fandisk) or triangulated quads (41 %% of spot), without moving "
                        "the surface")
    p.add_argument("--threshold", type=float, default=1e-3, metavar="E",
                   help="error limit of --lossless (default: 0.001)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar or summary")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="the engine's progress lines (clearest with one file or --workers 1)")
    return p


def demo_mesh():
    """A noisy icosphere of 81,920 triangles, the same on every run."""
    mesh = trimesh.creation.icosphere(subdivisions=6)
    rng = np.random.default_rng(0)
    vertices = mesh.vertices * (1.0 + 0.01 * rng.standard_normal((len(mesh.vertices), 1)))
    return trimesh.Trimesh(vertices=vertices, faces=mesh.faces, process=False)


def _settings(args):
    return Settings(target=args.target, aggressiveness=args.aggressiveness, preserve_border=not args.free_border,
                    lossless=args.lossless, iterations=args.iterations, keep_manifold=not args.allow_non_manifold,
                    update_rate=args.update_rate, threshold_lossless=args.threshold, overwrite=args.overwrite,
                    verbose=args.verbose)


def _watertight(flag):
    return "watertight" if flag else "not watertight"


def run_demo(args, out):
    from .batch import _encode, _suffix, write_atomic

    mesh = demo_mesh()
    small, report = simplify(mesh, args.target, aggressiveness=args.aggressiveness,
                             preserve_border=not args.free_border, lossless=args.lossless,
                             iterations=args.iterations, keep_manifold=not args.allow_non_manifold,
                             update_rate=args.update_rate, threshold_lossless=args.threshold, verbose=args.verbose)
    print(f"demo sphere (icosphere, 6 subdivisions, 1 % noise): {report.triangles_before:,} -> "
          f"{report.triangles_after:,} triangles (target {report.target:,}), {report.vertices_before:,} -> "
          f"{report.vertices_after:,} vertices in {report.simplify_seconds:.3f} s; "
          f"{_watertight(mesh.is_watertight)} -> {_watertight(small.is_watertight)}", file=out)
    if not report.target_reached:
        print(f"target not reached: {report.reason}", file=out)
    if args.output:
        write_atomic(args.output, _encode(small, _suffix(args.output).lstrip(".")))
        print(f"wrote {args.output}", file=out)
    else:
        print("give a mesh file to simplify your own: decimora scan.obj -t 10% -o small.ply (see --help)", file=out)
    return 0


def _summary_line(row):
    seconds = sum(row[k] or 0.0 for k in ("load_seconds", "simplify_seconds", "save_seconds"))
    return (f"{row['input']}: {row['triangles_in']:,} -> {row['triangles_out']:,} triangles "
            f"(target {row['target']:,}), {_watertight(row['watertight_before'])} -> "
            f"{_watertight(row['watertight_after'])}; wrote {row['output']} in {seconds:.2f} s "
            f"(read {row['load_seconds']:.2f}, simplify {row['simplify_seconds']:.2f}, "
            f"write {row['save_seconds']:.2f})")


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    out = sys.stdout
    try:
        resolve_target(args.target)
    except TargetError as exc:
        parser.exit(2, f"decimora: error: {exc}\n")
    if args.report and not args.report.lower().endswith((".json", ".csv")):
        parser.exit(2, f"decimora: error: --report must name a .json or .csv file, not {args.report}\n")

    try:
        if not args.inputs:
            return run_demo(args, out)
        jobs = plan(args.inputs, args.output, args.format)
    except PlanError as exc:
        parser.exit(2, f"decimora: error: {exc}\n")
    except KeyboardInterrupt:
        print("decimora: interrupted", file=sys.stderr)
        return 130

    if args.report and "://" not in args.report:
        folder = os.path.dirname(os.path.abspath(args.report))
        will_exist = args.output is not None and (folder + os.sep).startswith(
            os.path.abspath(args.output).rstrip(os.sep) + os.sep)
        if not os.path.isdir(folder) and not will_exist:
            parser.exit(2, f"decimora: error: report folder {os.path.dirname(args.report)} does not exist\n")

    settings = _settings(args)
    progress = not args.quiet and sys.stderr.isatty() and len(jobs) > 1
    start = time.perf_counter()
    try:
        if args.scheduler:
            from .cluster import SchedulerUnreachable, connect, run_on_cluster

            try:
                client = connect(args.scheduler)
            except SchedulerUnreachable as exc:
                parser.exit(2, f"decimora: error: {exc}\n")
            with client:
                rows = run_on_cluster(jobs, settings, client, progress=progress)
        else:
            # One file shows its phases instead of a bar (a big scan takes seconds to read).
            rows = run_batch(jobs, settings, workers=args.workers, progress=progress,
                             phases=len(jobs) == 1 and not args.quiet and sys.stderr.isatty())
    except BatchInterrupted as exc:
        print(f"decimora: interrupted; outputs already written are complete, the others were not written "
              f"({len(exc.rows)} of {len(jobs)} files reported): run the same command again to resume",
              file=sys.stderr)
        return 130
    elapsed = time.perf_counter() - start

    if args.report:
        try:
            write_report(rows, args.report)
        except OSError as exc:
            print(f"decimora: error: cannot write the report {args.report}: {exc}", file=sys.stderr)
            return 1
    failed = sum(r["status"] == "failed" for r in rows)
    if not args.quiet:
        if len(rows) == 1 and rows[0]["status"] == "done":
            print(_summary_line(rows[0]), file=out)
        elif len(rows) == 1 and rows[0]["status"] == "skipped":
            print(f"{rows[0]['output']} exists: skipped (--overwrite replaces it)", file=out)
        else:
            done = sum(r["status"] == "done" for r in rows)
            skipped = sum(r["status"] == "skipped" for r in rows)
            print(f"{len(rows)} files: {done} done, {skipped} skipped (outputs exist), {failed} failed "
                  f"in {elapsed:.1f} s ({len(rows) / max(elapsed, 1e-9):.1f} files/s)", file=out)
        if args.report:
            print(f"report: {args.report}", file=out)
    return 1 if failed else 0
