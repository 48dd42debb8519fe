"""The command line of ``python -m bench.compare``."""

import argparse
import json
import os
from pathlib import Path
from typing import List, Optional

from . import __doc__ as PACKAGE_DOC
from .columns import TOOLS, Variant, parse_sizes, parse_thread_counts
from .inputs import REPO, default_meshes_dir


def build_parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(
        prog="python -m bench.compare",
        description=PACKAGE_DOC.split("\n\n")[0],
        epilog="Example: python -m bench.compare --quick --decimora-variant tool "
               "--decimora-variant guarded:keep_manifold=True,aggressiveness=5",
    )
    ap.add_argument("--meshes", default=str(default_meshes_dir()), help="folder of input .obj meshes")
    ap.add_argument("--out", help="output folder (default bench/results, with --attributes "
                                   "bench/results/attributes/compare)")
    ap.add_argument("--attributes", action="store_true",
                    help="run on the textured and coloured inputs of bench.textured_inputs instead, with the "
                         "attribute error added (decimora through its variants: give at least one "
                         "--decimora-variant); no scaling series")
    ap.add_argument("--quick", action="store_true", help="smaller generated inputs, one run each, fewer samples")
    ap.add_argument("--repeats", type=int, help="runs per cell (default 5, --quick 1)")
    ap.add_argument("--large-triangles", type=int, default=3_000_000, help="inputs this large use --large-budget")
    ap.add_argument("--large-budget", type=float, default=45.0,
                    help="seconds per cell a tool may spend repeating on a large input")
    ap.add_argument("--ico-subdivisions", type=int, default=7, help="subdivisions of the noisy icosphere")
    ap.add_argument("--samples", type=int,
                    help="surface samples a side for the error (default 200000, --quick 50000)")
    ap.add_argument("--tools", nargs="+", default=list(TOOLS), choices=TOOLS,
                    help="tools to run (decimora: its pySimplify columns); default all")
    ap.add_argument("--threads", type=parse_thread_counts, default="1,all",
                    help="decimora thread counts, one column each (DECIMORA_THREADS; 'all' = usable CPUs), "
                         "default 1,all")
    ap.add_argument("--decimora-variant", action="append", type=Variant.parse, default=[],
                    metavar="NAME[:KEY=VALUE,...]",
                    help="also run decimora_tools.simplify(mesh, target, KEY=VALUE, ...) as columns NAME, one per "
                         "--threads count (or the variant's own threads=N); values are Python literals, else "
                         "strings, and pass through unchecked; repeatable")
    ap.add_argument("--scaling", type=parse_sizes,
                    help="sizes of the scaling series, e.g. 100k,1M,16M "
                         "(default 100k,300k,1M,4M,16M; --quick 100k,300k,1M)")
    ap.add_argument("--no-scaling", action="store_true", help="leave the scaling series out")
    ap.add_argument("--scaling-repeats", type=int,
                    help="runs per scaling cell below --large-triangles (default 3, --quick 1)")
    ap.add_argument("--only", nargs="+", help="run only inputs whose name contains one of these")
    ap.add_argument("--module-dir", help="directory holding the built decimora module (else PYTHONPATH)")
    ap.add_argument("--build-type",
                    help="CMake build type of the measured decimora, for the record (default: read from the "
                         "build tree's CMakeCache.txt, or the package's default for an installed one)")
    ap.add_argument("--build-note", help="how the measured decimora module was built, for the record (no paths)")
    ap.add_argument("--workdir", help="keep generated inputs and results here (outside the repository)")
    ap.add_argument("--jobs", type=int, default=max(1, min(10, (os.cpu_count() or 2) - 1)),
                    help="processes for the error pass")
    ap.add_argument("--report-only", action="store_true", help="redo the report from results.json in --out")
    return ap


def main(argv: Optional[List[str]] = None) -> None:
    args = build_parser().parse_args(argv)
    names = [v.name for v in args.decimora_variant]
    if len(set(names)) != len(names):
        build_parser().error("--decimora-variant names must differ")
    if args.repeats is None:
        args.repeats = 1 if args.quick else 5
    if args.scaling is None:
        args.scaling = parse_sizes("100k,300k,1M" if args.quick else "100k,300k,1M,4M,16M")
    if args.no_scaling or args.attributes:
        args.scaling = []
    if args.out is None:
        args.out = str(REPO / "bench" / "results" / ("attributes/compare" if args.attributes else ""))
    if args.scaling_repeats is None:
        args.scaling_repeats = 1 if args.quick else 3
    if args.samples is None:
        args.samples = 50_000 if args.quick else 200_000

    # Imported here so that --help needs none of the run's modules.
    from .report import report
    from .run import run_benchmark

    out_dir = Path(args.out)
    if args.report_only:
        with open(out_dir / "results.json") as fh:
            data = json.load(fh)
    else:
        data = run_benchmark(args)
    report(data, out_dir)
