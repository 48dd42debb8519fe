"""Time a setMesh + getMesh round trip of a 1M-triangle mesh against plain
numpy copies of the same arrays.

trimesh's own work is kept out of the figure: the mesh goes in as a plain
namespace with `faces` and `vertices`, and `decimora.tr` is rebound to a
stand-in whose `Trimesh` hands back its keyword arguments.

    python bench/roundtrip.py [--triangles N] [--runs R]
"""
import argparse
import statistics
import time
import types

import numpy as np

import decimora


def grid_mesh(triangle_count, seed):
    """A jittered square grid with at least `triangle_count` triangles."""
    rng = np.random.default_rng(seed)
    side = int(np.ceil(np.sqrt(triangle_count / 2.0))) + 1
    xs, ys = np.meshgrid(np.arange(side, dtype=np.float64), np.arange(side, dtype=np.float64))
    vertices = np.column_stack([xs.ravel(), ys.ravel(), rng.normal(scale=0.1, size=side * side)])
    corner = (np.arange(side - 1)[None, :] + side * np.arange(side - 1)[:, None]).ravel()
    lower = np.column_stack([corner, corner + 1, corner + side])
    upper = np.column_stack([corner + 1, corner + side + 1, corner + side])
    faces = np.vstack([lower, upper])[:triangle_count].astype(np.int32)
    return faces, vertices


def median_seconds(action, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--triangles", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--seed", type=int, default=20260101)
    options = parser.parse_args()

    faces, vertices = grid_mesh(options.triangles, options.seed)
    mesh = types.SimpleNamespace(faces=faces, vertices=vertices)
    simplifier = decimora.pySimplify()

    original_tr = decimora.tr
    decimora.tr = types.SimpleNamespace(Trimesh=lambda **kwargs: kwargs)
    try:
        def round_trip():
            simplifier.setMesh(mesh)
            out = simplifier.getMesh()
            assert out["faces"].shape == faces.shape

        round_trip()  # warm the store's capacity and the allocator
        decimora_time = median_seconds(round_trip, options.runs)
        result = simplifier.getMesh()
    finally:
        decimora.tr = original_tr

    assert np.array_equal(result["faces"], faces)
    assert np.array_equal(result["vertices"], vertices)

    def plain_copies():
        faces_in = np.array(faces, dtype=np.int32)
        vertices_in = np.array(vertices, dtype=np.float64)
        np.array(faces_in, dtype=np.int32)
        np.array(vertices_in, dtype=np.float64)

    plain_copies()
    numpy_time = median_seconds(plain_copies, options.runs)

    print(f"mesh: {len(faces)} triangles, {len(vertices)} vertices; median of {options.runs} runs")
    print(f"setMesh + getMesh: {decimora_time * 1e3:8.2f} ms")
    print(f"numpy copies:      {numpy_time * 1e3:8.2f} ms")
    print(f"ratio: {decimora_time / numpy_time:.2f}x")


if __name__ == "__main__":
    main()
