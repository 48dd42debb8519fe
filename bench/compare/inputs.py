"""The inputs: real meshes, generated 1M/4M-triangle meshes and the scaling series.

Real meshes are every ``*.obj`` in the meshes folder (--meshes, else
DECIMORA_MESHES, else ../shared/meshes beside the checkout). Generated meshes
are made with trimesh from fixed seeds, so they are identical on every run: a
noisy subdivided icosphere and Loop-subdivided copies of the bunny at about 1M
and 4M triangles. The scaling series adds a noisy torus of each size and the
bunny subdivided at edge midpoints (flat patches full of collinear corners) and
by Loop's scheme (smooth), each level four times the triangles.

With --attributes the inputs are instead the meshes of
``bench.textured_inputs``, each carrying texture coordinates or vertex
colours (``attribute_plan``); their npz also holds ``values`` (per vertex)
and ``value_kind`` (``uv`` or ``colour``).

Every input is written once as an npz in the work directory (outside the
repository), where the workers read it; nothing is cached in the repository.
"""

import math
import os
import time
from pathlib import Path
from typing import Any, Dict, List, Tuple

import numpy as np

REPO = Path(__file__).resolve().parents[2]
BUNNY = "stanford-bunny.obj"

Arrays = Tuple[np.ndarray, np.ndarray]
Plan = List[Tuple[str, str, Dict[str, Any]]]


def default_meshes_dir() -> Path:
    """DECIMORA_MESHES, else ../shared/meshes beside the checkout."""
    env = os.environ.get("DECIMORA_MESHES")
    if env:
        return Path(env)
    return REPO.parent / "shared" / "meshes"


def load_real(path: Path) -> Arrays:
    import trimesh

    m = trimesh.load(str(path), force="mesh", process=False)
    return np.asarray(m.vertices, np.float64), np.asarray(m.faces, np.int64)


def make_noisy_icosphere(subdivisions: int, seed: int = 20261222) -> Arrays:
    import trimesh

    sphere = trimesh.creation.icosphere(subdivisions=subdivisions, radius=1.0)
    rng = np.random.default_rng(seed)
    v = np.asarray(sphere.vertices, np.float64)
    # Radial noise of about a fifth of the edge length keeps the surface valid.
    edge = float(np.mean(sphere.edges_unique_length))
    v = v * (1.0 + 0.2 * edge * rng.standard_normal(len(v)))[:, None]
    return v, np.asarray(sphere.faces, np.int64)


def make_loop_copy(vertices: np.ndarray, faces: np.ndarray, iterations: int) -> Arrays:
    import trimesh

    v, f = trimesh.remesh.subdivide_loop(vertices, faces, iterations=iterations)
    return np.asarray(v, np.float64), np.asarray(f, np.int64)


def make_noisy_torus(triangles: int, seed: int = 20261223) -> Arrays:
    """A closed torus of about ``triangles`` triangles, its radii jittered by 0.2 %."""
    nv = max(3, int(round(math.sqrt(triangles / 4.0))))
    nu = max(3, int(round(triangles / (2.0 * nv))))
    u = 2 * np.pi * np.arange(nu) / nu
    v = 2 * np.pi * np.arange(nv) / nv
    uu, vv = np.meshgrid(u, v, indexing="ij")
    noise = 1.0 + 0.002 * np.random.default_rng(seed).uniform(-1, 1, uu.shape)
    ring = 1.0 + 0.4 * np.cos(vv)
    vertices = np.stack([ring * np.cos(uu) * noise, ring * np.sin(uu) * noise, 0.4 * np.sin(vv) * noise], -1)
    i, j = np.meshgrid(np.arange(nu), np.arange(nv), indexing="ij")

    def at(a: np.ndarray, b: np.ndarray) -> np.ndarray:
        return (a % nu) * nv + (b % nv)

    quads_a = np.stack([at(i, j), at(i + 1, j), at(i + 1, j + 1)], -1).reshape(-1, 3)
    quads_b = np.stack([at(i, j), at(i + 1, j + 1), at(i, j + 1)], -1).reshape(-1, 3)
    faces = np.stack([quads_a, quads_b], 1).reshape(-1, 3)
    return vertices.reshape(-1, 3), faces.astype(np.int64)


def size_name(count: int) -> str:
    """``328000`` -> ``'328k'``, ``1310720`` -> ``'1.3M'``."""
    if count < 1_000_000:
        return "%dk" % round(count / 1000)
    return "%.1fM" % (count / 1e6)


def _ico_name(subdivisions: int) -> str:
    return "icosphere-noisy-" + size_name(20 * 4**subdivisions)


def input_plan(meshes: Path, quick: bool, ico_subdivisions: int) -> Plan:
    """(name, kind, parameters) of every input of the main table."""
    meshes = Path(meshes)
    plan: Plan = [(p.stem, "real", {"path": str(p)}) for p in sorted(meshes.glob("*.obj"))]
    bunny = meshes / BUNNY
    if quick:
        plan.append((_ico_name(5), "ico", {"subdivisions": 5}))
        if bunny.exists():
            plan.append(("bunny-loop1-280k", "loop", {"path": str(bunny), "iterations": 1}))
    else:
        plan.append((_ico_name(ico_subdivisions), "ico", {"subdivisions": ico_subdivisions}))
        if bunny.exists():
            plan.append(("bunny-loop2-1M", "loop", {"path": str(bunny), "iterations": 2}))
            plan.append(("bunny-loop3-4M", "loop", {"path": str(bunny), "iterations": 3}))
    return plan


def attribute_plan(meshes: Path) -> Plan:
    """(name, kind, parameters) of every input of the attribute run: textured meshes, then coloured ones."""
    from ..textured_inputs import NAMES

    return [(name, "attr", {"meshes": str(meshes)}) for name in NAMES]


def materialise_inputs(plan: Plan, workdir: Path) -> List[Dict[str, Any]]:
    """Writes every input as an npz in workdir (reusing one already there) and describes it.

    Each description holds ``name``, ``kind``, ``triangles``, ``vertices``,
    ``diag`` (the bounding-box diagonal) and ``path``, the npz; the path is
    for this run only and is not written to the results.
    """
    out = []
    for name, kind, params in plan:
        path = Path(workdir) / ("input-%s.npz" % name)
        if not path.exists():
            t0 = time.perf_counter()
            if kind == "real":
                v, f = load_real(params["path"])
            elif kind == "attr":
                from ..textured_inputs import load_attributed

                a = load_attributed(name, Path(params["meshes"]), Path(workdir))
                np.savez(path, vertices=a.vertices, faces=a.faces, values=a.values, value_kind=a.kind)
            elif kind == "ico":
                v, f = make_noisy_icosphere(params["subdivisions"])
            else:
                v, f = make_loop_copy(*load_real(params["path"]), params["iterations"])
            if kind != "attr":
                np.savez(path, vertices=v, faces=f)
            with np.load(path) as data:
                count = len(data["faces"])
            print("  made %-24s %9d triangles in %.1f s" % (name, count, time.perf_counter() - t0), flush=True)
        with np.load(path) as data:
            f_count = int(len(data["faces"]))
            v = data["vertices"]
            diag = float(np.linalg.norm(v.max(axis=0) - v.min(axis=0)))
            v_count = int(len(v))
            value_kind = str(data["value_kind"]) if "value_kind" in data.files else None
        out.append({"name": name, "kind": kind, "path": str(path), "triangles": f_count, "vertices": v_count,
                    "diag": diag, "value_kind": value_kind})
    return out


def scaling_inputs(sizes: List[int], meshes: Path, workdir: Path) -> List[Tuple[str, str, int]]:
    """(family, npz path, triangles) of every input of the scaling series, by family then size.

    The torus comes at every size; the bunny families go up to the largest size
    (within 20 %) from about half the smallest.
    """
    import trimesh

    low, high = min(sizes), max(sizes)
    out = []
    for size in sorted(sizes):
        path = Path(workdir) / ("scale-torus-%d.npz" % size)
        if not path.exists():
            v, f = make_noisy_torus(size)
            np.savez(path, vertices=v, faces=f)
        with np.load(path) as data:
            out.append(("torus", str(path), int(len(data["faces"]))))
    bunny = Path(meshes) / BUNNY
    subdivisions = {
        "midpoint": trimesh.remesh.subdivide,
        "loop": lambda v, f: trimesh.remesh.subdivide_loop(v, f, iterations=1),
    }
    for routine, subdivide in subdivisions.items() if bunny.exists() else ():
        v, f = load_real(bunny)
        level = 0
        while len(f) * 4 <= high * 1.2:
            level += 1
            path = Path(workdir) / ("scale-bunny-%s-%d.npz" % (routine, level))
            if path.exists():
                with np.load(path) as data:
                    v, f = data["vertices"], data["faces"]
            else:
                t0 = time.perf_counter()
                v, f = subdivide(v, f)
                v, f = np.asarray(v, np.float64), np.asarray(f, np.int64)
                np.savez(path, vertices=v, faces=f)
                print("  made bunny %s x%d  %9d triangles in %.1f s"
                      % (routine, level, len(f), time.perf_counter() - t0), flush=True)
            if len(f) >= low * 0.5:
                out.append(("bunny-" + routine, str(path), int(len(f))))
        del v, f
    return sorted(out, key=lambda x: (x[0], x[2]))
