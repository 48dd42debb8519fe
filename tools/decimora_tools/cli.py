"""The ``decimora`` command.

Built on the package's public names only; its engine options are made from
the fields of :class:`~decimora_tools.options.EngineOptions`, one per field.
"""
from __future__ import annotations

import argparse
import dataclasses
import logging
import os
import signal
import sys
import threading
import time

import numpy as np
import trimesh

from . import __version__
from .api import TargetError, resolve_target, simplify
from .attributes import COLOUR_WEIGHT_PER_AREA, DEFAULT_WEIGHTS
from .batch import Terminated, run_batch, usable_cpus
from .formats import write_object
from .io import READ_SUFFIXES, WRITE_FORMATS, is_local, triangle_count, url_to_fs
from .jobs import BatchInterrupted, PlanError, Settings, make_row, read_report, write_report
from .options import EngineOptions
from .paths import check_shared_storage, plan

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

reads {', '.join(READ_SUFFIXES)}; writes {', '.join(WRITE_FORMATS)}. Texture
coordinates, normals, colours, materials and a scene's parts and nodes are
kept where the output format holds them (an OBJ gets its MTL and textures
beside it, a glTF its .bin); one line names what a format drops.
Outputs appear only when complete (written to a temporary file and renamed);
existing outputs are skipped unless --overwrite, so a rerun resumes a batch.
Exit status: 0 when every file was done or skipped, 1 when any failed,
2 for a usage error, 130 when interrupted (Ctrl-C), 143 when terminated (SIGTERM).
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


def _number(kind):
    def parse(text):
        try:
            return kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"{text!r} is not {'a whole number' if kind is int else 'a number'}") from None
    parse.__name__ = kind.__name__
    return parse


def _weight(text):
    name, sep, value = text.partition("=")
    if not sep or name not in ("uv", "normals", "colours"):
        raise argparse.ArgumentTypeError(f"{text!r} is not NAME=WEIGHT with NAME one of uv, normals, colours")
    try:
        weight = float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r}: the weight {value!r} is not a number") from None
    if not (weight >= 0 and np.isfinite(weight)):
        raise argparse.ArgumentTypeError(f"{text!r}: a weight is a finite number of 0 or more")
    return name, weight


def add_engine_options(parser: argparse.ArgumentParser):
    """One option per field of EngineOptions: a switch for a flag, a value otherwise."""
    group = parser.add_argument_group("engine options")
    defaults = EngineOptions()
    for f in dataclasses.fields(EngineOptions):
        meta = f.metadata
        names = (meta["flag"],) + tuple(meta["aliases"])
        default = getattr(defaults, f.name)
        if isinstance(default, bool):
            group.add_argument(*names, dest=f.name, action="store_false" if meta["invert"] else "store_true",
                               default=default, help=meta["help"])
        elif meta["choices"]:
            group.add_argument(*names, dest=f.name, choices=meta["choices"], default=default,
                               metavar=meta["metavar"], help=meta["help"])
        else:
            group.add_argument(*names, dest=f.name, type=_number(type(default)), default=default,
                               metavar=meta["metavar"], help=meta["help"])


def engine_options(args: argparse.Namespace) -> EngineOptions:
    """The EngineOptions of parsed arguments; ValueError names the flag at fault."""
    values = {f.name: getattr(args, f.name) for f in dataclasses.fields(EngineOptions)}
    try:
        return EngineOptions(**values)
    except ValueError as exc:
        flag = next((f.metadata["flag"] for f in dataclasses.fields(EngineOptions) if str(exc).startswith(f.name)),
                    None)
        raise ValueError(f"{flag}: {exc}" if flag else str(exc)) from None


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
                        "after, load/simplify/save seconds, error, the collapse order that ran and its largest "
                        "quadric error")
    p.add_argument("--overwrite", action="store_true", help="replace outputs that exist (default: skip them)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="run the batch on a Dask cluster, e.g. tcp://host:8786 (needs decimora[cluster]; "
                        "paths must be reachable from every worker)")
    add_engine_options(p)
    group = p.add_argument_group("attributes, materials and parts")
    group.add_argument("--no-attributes", dest="attributes", action="store_false",
                       help="simplify geometry only: texture coordinates, normals, colours and materials are "
                            "dropped and a scene is merged into one mesh (as the exact order always does)")
    group.add_argument("--attribute-weight", dest="attribute_weights", action="append", type=_weight,
                       metavar="NAME=W", default=None,
                       help="weight of one channel in the collapse cost, uv, normals or colours (default: "
                            + ", ".join(f"{k} {v:g}" for k, v in DEFAULT_WEIGHTS.items())
                            + f", colours {COLOUR_WEIGHT_PER_AREA:g} x area per output triangle / diagonal squared"
                            + "); repeat for several, e.g. --attribute-weight uv=0.2")
    group.add_argument("--per-part", action="store_true",
                       help="give each part of a scene its own share of the target (default: one target over "
                            "the whole scene, shared out by error, identical parts done once)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar or summary")
    p.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="the engine's progress lines (clearest with one file or --workers 1)")
    return p


def demo_mesh():
    """A noisy icosphere of 81,920 triangles, the same on every run."""
    mesh = trimesh.creation.icosphere(subdivisions=6)
    rng = np.random.default_rng(0)
    vertices = mesh.vertices * (1.0 + 0.01 * rng.standard_normal((len(mesh.vertices), 1)))
    return trimesh.Trimesh(vertices=vertices, faces=mesh.faces, process=False)


def _watertight(flag):
    return "watertight" if flag else "not watertight"


def run_demo(args, options: EngineOptions, out) -> int:
    mesh = demo_mesh()
    small, report = simplify(mesh, args.target, options=options, verbose=args.verbose)
    print(f"demo sphere (icosphere, 6 subdivisions, 1 % noise): {report.triangles_before:,} -> "
          f"{report.triangles_after:,} triangles (target {report.target:,}), {report.vertices_before:,} -> "
          f"{report.vertices_after:,} vertices in {report.simplify_seconds:.3f} s; "
          f"{_watertight(mesh.is_watertight)} -> {_watertight(small.is_watertight)}", file=out)
    if not report.target_reached:
        print(f"target not reached: {report.reason}", file=out)
    if args.output:
        write_object(args.output, small)
        print(f"wrote {args.output}", file=out)
    else:
        print("give a mesh file to simplify your own: decimora scan.obj -t 10% -o small.ply (see --help)", file=out)
    return 0


def _summary_line(row, elapsed):
    return (f"{row['input']}: {row['triangles_in']:,} -> {row['triangles_out']:,} triangles "
            f"(target {row['target']:,}), {_watertight(row['watertight_before'])} -> "
            f"{_watertight(row['watertight_after'])}; wrote {row['output']} in {elapsed:.2f} s "
            f"(read {row['load_seconds']:.2f}, simplify {row['simplify_seconds']:.2f}, "
            f"write {row['save_seconds']:.2f})")


def _on_sigterm(signum, frame):
    raise Terminated(signum)


def _written_since(job, since: float):
    """A row for a job whose output this batch wrote but whose worker had not
    yet reported back when the batch was stopped (outputs appear complete or
    not at all), else None. Local outputs only: their time is known."""
    fs, path = url_to_fs(job.output)
    try:
        # The file clock is coarse: a write just after the start may read a little before it.
        if not is_local(fs) or os.stat(path).st_mtime < since - 0.1:
            return None
        row = make_row(job, "done")
        row["triangles_out"] = triangle_count(job.output)
        return row
    except Exception:  # missing, or not readable: not known to be done
        return None


def _all_rows(rows, jobs, status, since=None):
    """Every job's row: those given, then those whose output was written
    after ``since`` (a time.time()), the others marked ``status``."""
    have = {(r["input"], r["output"]): r for r in rows}
    out = []
    for job in jobs:
        row = have.get((job.source, job.output))
        if row is None and since is not None:
            row = _written_since(job, since)
        out.append(row or make_row(job, status))
    return out


def _write_report(args, rows) -> bool:
    try:
        write_report(rows, args.report)
        return True
    except OSError as exc:
        print(f"decimora: error: cannot write the report {args.report}: {exc}", file=sys.stderr)
        return False


def main(argv=None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    out = sys.stdout
    try:
        options = engine_options(args)
    except ValueError as exc:
        parser.error(str(exc))
    try:
        resolve_target(args.target)
    except TargetError as exc:
        parser.exit(2, f"decimora: error: {exc}\n")
    if args.report and not args.report.lower().endswith((".json", ".csv")):
        parser.exit(2, f"decimora: error: --report must name a .json or .csv file, not {args.report}\n")

    try:
        if not args.inputs:
            return run_demo(args, options, out)
        # Before the plan: another process never sees this one's memory:// files.
        if args.scheduler:
            check_shared_storage(args.inputs + [args.output], "cluster workers")
        elif (args.workers or usable_cpus()) > 1:
            check_shared_storage(args.inputs + [args.output], "worker processes")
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
    earlier = read_report(args.report) if args.report else {}

    weights = tuple(sorted(dict(args.attribute_weights).items())) if args.attribute_weights else None
    settings = Settings(target=args.target, options=options, overwrite=args.overwrite, verbose=args.verbose,
                        attributes=args.attributes, attribute_weights=weights, per_part=args.per_part)
    progress = not args.quiet and sys.stderr.isatty() and len(jobs) > 1
    # SIGTERM ends the batch as Ctrl-C does: workers ended, temporary files removed.
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGTERM, _on_sigterm)
    start, started = time.perf_counter(), time.time()
    try:
        if args.scheduler:
            rows = _run_on_scheduler(parser, args, jobs, settings, progress)
        else:
            # One file shows its phases instead of a bar (a big scan takes seconds to read).
            rows = run_batch(jobs, settings, workers=args.workers, progress=progress, earlier=earlier,
                             phases=len(jobs) == 1 and not args.quiet and sys.stderr.isatty())
    except BatchInterrupted as exc:
        reported = ""
        if args.report and _write_report(args, _all_rows(exc.rows, jobs, "interrupted", since=started)):
            reported = f"; report: {args.report}"
        print(f"decimora: interrupted; outputs already written are complete, the others were not written "
              f"({len(exc.rows)} of {len(jobs)} files reported): run the same command again to resume{reported}",
              file=sys.stderr)
        return 128 + int(exc.signum)
    except _LostScheduler as exc:
        reported = ""
        if args.report and _write_report(args, exc.rows):
            reported = f"; report: {args.report}"
        done = sum(r["status"] == "done" for r in exc.rows)
        print(f"decimora: error: {exc} ({done} of {len(jobs)} files done): run the same command again to resume"
              f"{reported}", file=sys.stderr)
        return 1
    elapsed = time.perf_counter() - start

    if args.report and not _write_report(args, rows):
        return 1
    failed = sum(r["status"] == "failed" for r in rows)
    if not args.quiet:
        if len(rows) == 1 and rows[0]["status"] == "done":
            print(_summary_line(rows[0], elapsed), file=out)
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


class _LostScheduler(Exception):
    def __init__(self, message, rows):
        super().__init__(message)
        self.rows = rows


def _run_on_scheduler(parser, args, jobs, settings, progress):
    from .cluster import SchedulerLost, SchedulerUnreachable, connect, run_on_cluster

    try:
        client = connect(args.scheduler)
    except SchedulerUnreachable as exc:
        parser.exit(2, f"decimora: error: {exc}\n")
    # A lost scheduler is one line of ours, not the client's logged reconnection attempts.
    for name in list(logging.root.manager.loggerDict):
        if name.split(".")[0] in ("distributed", "asyncio", "tornado"):
            logging.getLogger(name).setLevel(logging.CRITICAL + 1)
    try:
        return run_on_cluster(jobs, settings, client, progress=progress)
    except SchedulerLost as exc:
        raise _LostScheduler(str(exc), exc.rows) from None
    finally:
        try:
            client.close(timeout=2)
        except Exception:
            pass
