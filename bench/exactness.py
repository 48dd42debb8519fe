"""Digest decimora's results on the real meshes, to show that a speed change
altered no bit of any result, and that the thread count alters none either.

For every mesh in $DECIMORA_MESHES (default: the shared meshes folder beside
the checkout), plus two generated from the bunny that are large enough for
multi-threaded work (Loop-subdivided once, about 278k triangles, and
midpoint-subdivided twice, about 1.1M; --no-generated leaves them out), it
runs setMesh + simplify_mesh + getMesh for a few parameter sets (10% with the
border kept, 10% with the border free, lossless, and a second run on the
packed result) and hashes every output byte: vertices, faces and face normals.
It also runs the tool's greedy order (decimora_tools.simplify, order="greedy",
at 10 % with the border kept, by default (sliding) and locked, and at 1 % with
it free) and hashes its vertices and faces.

The greedy order has golden digests of its own, in greedy_digests.json beside
this file: its results are fixed by the input and the options, on every run
and at every thread count, so every run of this script checks them too
(--no-golden leaves them out). A change to the greedy order that is meant to
change its results records them anew:

    python bench/exactness.py --record-golden --threads 1,2,all

    python bench/exactness.py --record digests.json   # before a change
    python bench/exactness.py --check digests.json    # after it

With --threads (a comma-separated list; "all" is every CPU this process may
use) every count runs in a child process of its own with DECIMORA_THREADS set
to it, and the run fails if any digest differs between two counts or, with
--check, from the recorded one. --record then writes the digests only when
all counts agree.

    python bench/exactness.py --check digests.json --threads 1,2,all
    python bench/exactness.py --threads 1,2,all     # the counts against each other only
"""
import argparse
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import types

import numpy as np

import subdivision  # beside this file

# Thread counts are read as bench/compare reads them ("all" = usable CPUs).
from compare import parse_thread_counts as thread_counts

RUNS = {
    "border-kept-10": [dict(target_count_ratio=0.1, preserve_border=True)],
    "border-free-10": [dict(target_count_ratio=0.1, preserve_border=False)],
    "lossless": [dict(target_count_ratio=0.0, lossless=True, preserve_border=False)],
    "twice": [dict(target_count_ratio=0.25), dict(target_count_ratio=0.5)],
}

# The greedy order's runs: target ratio and options of decimora_tools.simplify.
GREEDY_RUNS = {
    "greedy-border-kept-10": dict(target_count_ratio=0.1),
    "greedy-border-locked-10": dict(target_count_ratio=0.1, border="lock"),
    "greedy-border-free-1": dict(target_count_ratio=0.01, preserve_border=False),
}

GOLDEN = pathlib.Path(__file__).resolve().parent / "greedy_digests.json"

# name: (source mesh, subdivision routine of subdivision.py, iterations)
GENERATED = {
    "bunny-loop1": ("stanford-bunny", "loop", 1),
    "bunny-midpoint2": ("stanford-bunny", "midpoint", 2),
}


def meshes_folder():
    default = pathlib.Path(__file__).resolve().parent.parent.parent / "shared" / "meshes"
    return pathlib.Path(os.environ.get("DECIMORA_MESHES", default))


def digest_of(result):
    h = hashlib.blake2b(digest_size=16)
    for key in ("vertices", "faces", "face_normals"):
        array = np.ascontiguousarray(result[key])
        h.update(key.encode())
        h.update(str(array.shape).encode())
        h.update(array.tobytes())
    return h.hexdigest()


def run(simplifier, faces, vertices, steps):
    simplifier.setMesh(types.SimpleNamespace(faces=faces, vertices=vertices))
    for step in steps:
        options = dict(step)
        ratio = options.pop("target_count_ratio")
        current = simplifier.getMesh()
        target = int(len(current["faces"]) * ratio)
        simplifier.simplify_mesh(target_count=target, verbose=False, **options)
    return simplifier.getMesh()


def inputs(generated):
    """(name, faces, vertices) of every input, the real meshes first."""
    import trimesh

    loaded = {}
    for path in sorted(meshes_folder().glob("*.obj")):
        mesh = trimesh.load(path, force="mesh", process=False)
        loaded[path.stem] = (np.asarray(mesh.faces, dtype=np.int64), np.asarray(mesh.vertices, dtype=np.float64))
        yield path.stem, loaded[path.stem][0].astype(np.int32), loaded[path.stem][1]
    if not generated:
        return
    for name, (source, routine, iterations) in GENERATED.items():
        if source not in loaded:
            continue
        faces, vertices = loaded[source]
        for _ in range(iterations):
            vertices, faces = getattr(subdivision, routine)(vertices, faces)
        yield name, np.asarray(faces, dtype=np.int32), np.ascontiguousarray(vertices, dtype=np.float64)


def greedy_digest(faces, vertices, options):
    from decimora_tools import simplify

    options = dict(options)
    target = max(1, int(len(faces) * options.pop("target_count_ratio")))
    out, _ = simplify((vertices, faces), target, order="greedy", **options)
    return digest_of({"vertices": out.vertices, "faces": out.faces, "face_normals": np.zeros((0, 3))})


def compute_digests(generated):
    import decimora

    decimora.tr = types.SimpleNamespace(Trimesh=lambda **kwargs: kwargs)
    simplifier = decimora.pySimplify()
    digests = {}
    for name, faces, vertices in inputs(generated):
        for run_name, steps in RUNS.items():
            digests[f"{name}/{run_name}"] = digest_of(run(simplifier, faces, vertices, steps))
        for run_name, options in GREEDY_RUNS.items():
            digests[f"{name}/{run_name}"] = greedy_digest(faces, vertices, options)
    return digests


def is_greedy(key):
    return key.split("/", 1)[1] in GREEDY_RUNS


def digests_in_child(threads, generated):
    """The digests computed by a fresh interpreter with DECIMORA_THREADS=threads."""
    env = dict(os.environ, DECIMORA_THREADS=str(threads))
    with tempfile.TemporaryDirectory() as folder:
        out = pathlib.Path(folder) / "digests.json"
        command = [sys.executable, os.path.abspath(__file__), "--emit", str(out)]
        if not generated:
            command.append("--no-generated")
        # The module prints a timing line per call; only the file is read.
        subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL)
        return json.loads(out.read_text())


def differences(expected, digests):
    return sorted(k for k in expected.keys() | digests.keys() if expected.get(k) != digests.get(k))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--record", type=pathlib.Path)
    group.add_argument("--check", type=pathlib.Path)
    group.add_argument("--emit", type=pathlib.Path, help=argparse.SUPPRESS)
    group.add_argument("--record-golden", action="store_true",
                       help=f"record the greedy order's digests as the golden ones ({GOLDEN.name})")
    parser.add_argument("--no-golden", dest="golden", action="store_false",
                        help="do not check the greedy order's golden digests")
    parser.add_argument("--threads", type=thread_counts, help="thread counts to compare, e.g. 1,2,all")
    parser.add_argument("--no-generated", dest="generated", action="store_false",
                        help="only the meshes of the folder, no subdivided copies")
    options = parser.parse_args()
    if not (options.record or options.check or options.emit or options.threads or options.record_golden):
        parser.error("give --record, --check, --record-golden or --threads")

    if options.emit:
        options.emit.write_text(json.dumps(compute_digests(options.generated)))
        return

    if options.threads:
        by_count = {}
        for count in options.threads:
            by_count[count] = digests_in_child(count, options.generated)
            print(f"DECIMORA_THREADS={count}: {len(by_count[count])} digests")
    else:
        by_count = {None: compute_digests(options.generated)}
    first_count, digests = next(iter(by_count.items()))
    if not digests:
        sys.exit(f"no meshes in {meshes_folder()}")

    failed = False
    for count, other in by_count.items():
        for key in differences(digests, other):
            print(f"differs between {first_count} and {count} threads: {key}")
            failed = True

    if options.record_golden:
        if failed:
            sys.exit("not recorded: the thread counts disagree")
        golden = {k: v for k, v in digests.items() if is_greedy(k)}
        GOLDEN.write_text(json.dumps(golden, indent=1, sort_keys=True) + "\n")
        print(f"recorded {len(golden)} golden digests of the greedy order in {GOLDEN.name}")
        return
    if options.golden and GOLDEN.exists():
        golden = json.loads(GOLDEN.read_text())
        for count, other in by_count.items():
            for key in sorted(k for k in golden if k in other and other[k] != golden[k]):
                print(f"greedy order changed from its golden digest: {key}"
                      + (f" (DECIMORA_THREADS={count})" if count is not None else ""))
                failed = True
        missing = sorted(k for k in golden if k not in digests)
        print(f"greedy order: {len(golden) - len(missing)} golden digests checked"
              + (f", {len(missing)} not run (no such input here)" if missing else ""))

    if options.record:
        if failed:
            sys.exit("not recorded: the thread counts disagree")
        options.record.write_text(json.dumps(digests, indent=1, sort_keys=True) + "\n")
        print(f"recorded {len(digests)} digests")
        return
    if not options.check:
        print(f"{len(digests)} digests, {'some differ' if failed else 'all equal'} across {len(by_count)} thread counts")
        sys.exit(1 if failed else 0)
    expected = json.loads(options.check.read_text())
    changed = set()
    for count, other in by_count.items():
        for key in differences(expected, other):
            changed.add(key)
            print(f"changed: {key}" + (f" (DECIMORA_THREADS={count})" if count is not None else ""))
    print(f"{len(digests) - len(changed)} passed, {len(changed)} failed")
    sys.exit(1 if changed or failed else 0)


if __name__ == "__main__":
    main()
