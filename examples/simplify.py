#!/usr/bin/env python3
"""Simplify a mesh file with decimora.

    python examples/simplify.py                      # built-in demo mesh, to 10 %
    python examples/simplify.py bunny.obj -t 5000 -o bunny-5k.ply
    python examples/simplify.py scan.ply -t 0.25 -o scan-quarter.glb
    python examples/simplify.py part.stl --lossless -o part-lossless.stl

The target is a triangle count (an integer such as 5000), a fraction of the
input (0.25) or a percentage (25%). Any format trimesh can read or write works;
the output format follows the output file's extension.
"""
import argparse
import sys
import time
import types

import numpy as np
import trimesh

import decimora


def parse_target(text, face_count):
    """Turn '5000', '0.25' or '25%' into a triangle count."""
    text = text.strip()
    try:
        if text.endswith("%"):
            ratio = float(text[:-1]) / 100.0
        elif any(c in text for c in ".eE"):
            ratio = float(text)
        else:
            count = int(text)
            if count < 0:
                raise ValueError
            return count
    except ValueError:
        raise argparse.ArgumentTypeError(f"target must be a count, a fraction or a percentage, not {text!r}")
    if not 0.0 <= ratio <= 1.0:
        raise argparse.ArgumentTypeError(f"target fraction must lie between 0 and 1, not {text!r}")
    return int(round(face_count * ratio))


def demo_mesh():
    """A noisy icosphere of 81,920 triangles, the same on every run."""
    mesh = trimesh.creation.icosphere(subdivisions=6)
    rng = np.random.default_rng(0)
    vertices = mesh.vertices * (1.0 + 0.01 * rng.standard_normal((len(mesh.vertices), 1)))
    return trimesh.Trimesh(vertices=vertices, faces=mesh.faces, process=False)


def load_mesh(path):
    try:
        mesh = trimesh.load(path, force="mesh")
    except ModuleNotFoundError as exc:  # e.g. Pillow, for a textured mesh
        hint = "pip install pillow" if "PIL" in str(exc) else "install it"
        sys.exit(f"error: reading {path} needs a package trimesh could not import ({exc}): {hint}")
    except Exception as exc:  # trimesh raises many kinds for unreadable files
        sys.exit(f"error: cannot read {path}: {exc}")
    if not isinstance(mesh, trimesh.Trimesh) or len(mesh.faces) == 0:
        sys.exit(f"error: {path} holds no triangles")
    return mesh


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__.split("\n\n", 1)[1])
    parser.add_argument("input", nargs="?", help="mesh file to simplify (default: a built-in demo sphere)")
    parser.add_argument("-t", "--target", default="10%",
                        help="triangle count, fraction or percentage to reach (default: 10%%)")
    parser.add_argument("-o", "--output", help="where to write the result (format from the extension)")
    parser.add_argument("--aggressiveness", type=float, default=7.0,
                        help="how fast the error threshold grows per iteration (default: 7)")
    parser.add_argument("--max-iterations", type=int, default=100, help="pass limit (default: 100)")
    parser.add_argument("--update-rate", type=int, default=5,
                        help="iterations between topology refreshes (default: 5)")
    parser.add_argument("--free-border", action="store_true",
                        help="let open borders move (by default their vertices stay in place)")
    parser.add_argument("--lossless", action="store_true",
                        help="collapse only edges whose error stays under --threshold; ignores --target")
    parser.add_argument("--threshold", type=float, default=1e-3, help="error limit of --lossless (default: 1e-3)")
    parser.add_argument("-v", "--verbose", action="store_true", help="print the engine's progress lines")
    args = parser.parse_args(argv)

    mesh = load_mesh(args.input) if args.input else demo_mesh()
    name = args.input or "demo sphere"
    try:
        target = parse_target(args.target, len(mesh.faces))
    except argparse.ArgumentTypeError as exc:
        parser.error(str(exc))

    simplifier = decimora.pySimplify()
    start = time.perf_counter()
    # Handing over the arrays, not the Trimesh, skips setMesh's rebuild of a
    # Trimesh from its triangles: trimesh would merge the corners of every
    # triangle back into vertices, which takes longer than simplifying a big
    # scan. trimesh.load has merged them already.
    simplifier.setMesh(types.SimpleNamespace(faces=mesh.faces, vertices=mesh.vertices))
    simplifier.simplify_mesh(
        target_count=0 if args.lossless else target,
        update_rate=args.update_rate,
        aggressiveness=args.aggressiveness,
        max_iterations=args.max_iterations,
        verbose=args.verbose,
        lossless=args.lossless,
        threshold_lossless=args.threshold,
        preserve_border=not args.free_border,
    )
    result = simplifier.getMesh()
    elapsed = time.perf_counter() - start

    before, after = len(mesh.faces), len(result.faces)
    goal = "lossless" if args.lossless else f"target {target:,}"
    print(f"{name}: {before:,} -> {after:,} triangles ({goal}), "
          f"{len(mesh.vertices):,} -> {len(result.vertices):,} vertices, "
          f"{after / max(before, 1):.1%} kept in {elapsed:.3f} s")
    if args.output:
        result.export(args.output)
        print(f"wrote {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
