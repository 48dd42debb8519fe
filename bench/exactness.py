"""Digest decimora's results on the real meshes, to show that a speed change
altered no bit of any result.

For every mesh in $DECIMORA_MESHES (default: the shared meshes folder beside
the checkout) it runs setMesh + simplify_mesh + getMesh for a few parameter
sets (10% with the border kept, 10% with the border free, lossless, and a
second run on the packed result) and hashes every output byte: vertices,
faces and face normals.

    python bench/exactness.py --record digests.json   # before a change
    python bench/exactness.py --check digests.json    # after it
"""
import argparse
import hashlib
import json
import os
import pathlib
import sys
import types

import numpy as np
import trimesh

import decimora

RUNS = {
    "border-kept-10": [dict(target_count_ratio=0.1, preserve_border=True)],
    "border-free-10": [dict(target_count_ratio=0.1, preserve_border=False)],
    "lossless": [dict(target_count_ratio=0.0, lossless=True, preserve_border=False)],
    "twice": [dict(target_count_ratio=0.25), dict(target_count_ratio=0.5)],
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--record", type=pathlib.Path)
    group.add_argument("--check", type=pathlib.Path)
    options = parser.parse_args()

    decimora.tr = types.SimpleNamespace(Trimesh=lambda **kwargs: kwargs)
    simplifier = decimora.pySimplify()
    digests = {}
    for path in sorted(meshes_folder().glob("*.obj")):
        mesh = trimesh.load(path, force="mesh", process=False)
        faces = np.asarray(mesh.faces, dtype=np.int32)
        vertices = np.asarray(mesh.vertices, dtype=np.float64)
        for name, steps in RUNS.items():
            digests[f"{path.stem}/{name}"] = digest_of(run(simplifier, faces, vertices, steps))
    if not digests:
        sys.exit(f"no meshes in {meshes_folder()}")

    if options.record:
        options.record.write_text(json.dumps(digests, indent=1, sort_keys=True) + "\n")
        print(f"recorded {len(digests)} digests")
        return
    expected = json.loads(options.check.read_text())
    changed = sorted(k for k in expected.keys() | digests.keys() if expected.get(k) != digests.get(k))
    for key in changed:
        print(f"changed: {key}")
    print(f"{len(digests) - len(changed)} passed, {len(changed)} failed")
    sys.exit(1 if changed else 0)


if __name__ == "__main__":
    main()
