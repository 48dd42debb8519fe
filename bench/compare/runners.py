"""One runner per kind of column: the measured call of each tool, inside the worker's child.

Every runner takes the loaded arrays (float64 vertices, int32 faces) and a
target triangle count, and returns its record (``time``, ``cpu``, memory) with
the result's vertices and faces. Peers are timed on the simplification call
alone, their own data structures built beforehand.

- decimora (``pySimplify``): setMesh + simplify_mesh + getMesh as a user calls
  them, each phase timed; ``time`` is simplify_mesh alone. verbose=False,
  preserve_border=True, the timing line silenced.
- a variant: ``decimora_tools.simplify(mesh, target, **options)``; ``time`` is
  the engine run the report gives (``simplify_seconds``: store load, run and
  read-back), ``t_set`` the input conversion, ``t_get`` the output mesh and
  ``t_full`` the whole call.
- meshoptimizer: simplify() to a target index count, SIMPLIFY_LOCK_BORDER,
  target_error=1.0 so that the error limit never stops it early.
- open3d: TriangleMesh.simplify_quadric_decimation.
- pymeshlab: meshing_decimation_quadric_edge_collapse, preserveboundary=True.
- vtk: pyvista PolyData.decimate (vtkQuadricDecimation).

On an attributed input (``attributes``: kind and per-vertex values) the
variants, meshoptimizer and pymeshlab carry the attribute instead
(``attributed``: simplify_model, simplify_with_attributes, the texture-aware
quadric decimation), built beforehand and timed on the call alone, and
return the result's corner values as a fourth element; pySimplify, open3d
and vtk simplify the geometry alone.
"""

import contextlib
import functools
import io
import sys
import types
from pathlib import Path
from typing import Any, Callable, Dict, Optional, Tuple

import numpy as np

from .measure import MemoryProbe, peak_since_reset_kb, reset_peak_rss, status_kb, timed, trim_heap

# (record, vertices, faces), and the corner values (F, 3, C) where the runner carried an attribute.
Result = Tuple[Any, ...]
Attributes = Optional[Tuple[str, np.ndarray]]  # (kind, per-vertex values) of an attributed input
Runner = Callable[[np.ndarray, np.ndarray, int, bool, Attributes], Result]


def package_version(pkg: str) -> Optional[str]:
    try:
        from importlib.metadata import version

        return version(pkg)
    except Exception:
        return None


def build_type_of(module_file: str) -> Optional[str]:
    """The CMake build type of a module loaded from a build tree, read from
    the CMakeCache.txt beside it or a few folders up; None elsewhere."""
    folder = Path(module_file).resolve().parent
    for candidate in [folder, *list(folder.parents)[:3]]:
        cache = candidate / "CMakeCache.txt"
        if cache.is_file():
            for line in cache.read_text(errors="replace").splitlines():
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or "none"
            return "none"
    return None


def import_tool(kind: str, module_dir: Optional[str]) -> Tuple[Dict[str, Any], Dict[str, Any]]:
    """Imports a column's tool once per worker: its modules and what to record of it.

    For decimora the record is the build type, never the module's path; the
    parent adds the commit.
    """
    if kind in ("decimora", "variant"):
        if module_dir:
            sys.path.insert(0, module_dir)
        import decimora
        import trimesh

        mods = {"decimora": decimora, "trimesh": trimesh}
        if kind == "variant":
            import decimora_tools

            mods["tools"] = decimora_tools
        where = getattr(decimora, "__file__", None) or ""
        return mods, {"build_type": build_type_of(where) if where else None,
                      "installed": "site-packages" in Path(where).parts or "dist-packages" in Path(where).parts}
    if kind == "meshoptimizer":
        import meshoptimizer

        return {"mo": meshoptimizer}, {"version": package_version("meshoptimizer")}
    if kind == "open3d":
        import open3d

        open3d.utility.set_verbosity_level(open3d.utility.VerbosityLevel.Error)
        return {"o3d": open3d}, {"version": open3d.__version__}
    if kind == "pymeshlab":
        import pymeshlab

        return {"pml": pymeshlab}, {"version": package_version("pymeshlab")}
    if kind == "vtk":
        import pyvista
        import vtk

        return {"pv": pyvista}, {"version": "pyvista %s, vtk %s" % (pyvista.__version__, vtk.vtkVersion.GetVTKVersion())}
    raise ValueError(kind)


def run_pysimplify(mods: Dict[str, Any], vertices: np.ndarray, faces: np.ndarray, target: int,
                   plain: bool = False, attributes: Attributes = None) -> Result:
    """setMesh + simplify_mesh + getMesh. Memory is read twice: over all three
    calls (extra_mb) and over simplify_mesh alone (simplify_extra_mb), the
    latter above the resident set once setMesh has loaded the store. With
    plain=True setMesh reads the arrays as they are instead of a trimesh mesh
    (no rebuild), as the README advises for big meshes."""
    decimora, trimesh = mods["decimora"], mods["trimesh"]
    if plain:
        mesh = types.SimpleNamespace(faces=faces, vertices=vertices)
    else:
        mesh = trimesh.Trimesh(vertices=vertices, faces=faces, process=False)
    s = decimora.pySimplify()
    sink = io.StringIO()
    with MemoryProbe() as probe, contextlib.redirect_stdout(sink):
        _, t_set, c_set = timed(lambda: s.setMesh(mesh))
        # The peak so far, then a fresh peak for simplify_mesh alone; the
        # calls' overall peak is the larger of the two and the getMesh one.
        peak_set_kb = peak_since_reset_kb()
        # Hand back what setMesh freed (trimesh's rebuild), or simplify_mesh
        # reuses those resident pages and its own memory reads as near zero.
        trim_heap()
        simplify_exact = probe.exact and reset_peak_rss()
        simplify_base_kb = status_kb("VmRSS:")
        _, t_simp, c_simp = timed(
            lambda: s.simplify_mesh(
                target_count=target,
                update_rate=5,
                aggressiveness=7.0,
                max_iterations=100,
                verbose=False,
                lossless=False,
                threshold_lossless=1e-3,
                alpha=1e-9,
                K=3,
                preserve_border=True,
            )
        )
        peak_simplify_kb = peak_since_reset_kb()
        if simplify_exact:
            reset_peak_rss()
        out, t_get, c_get = timed(s.getMesh)
    res = {
        "time": t_simp,
        "cpu": c_simp,
        "t_set": t_set,
        "t_get": t_get,
        "t_full": t_set + t_simp + t_get,
        "cpu_full": c_set + c_simp + c_get,
    }
    res.update(probe.report())
    if simplify_exact:
        probe.peak_kb = max(peak_set_kb, peak_simplify_kb, probe.peak_kb)
        res.update(probe.report())
        res["simplify_extra_mb"] = max(0, peak_simplify_kb - simplify_base_kb) / 1024.0
    return res, np.asarray(out.vertices), np.asarray(out.faces)


def run_attributed(tool: str, vertices: np.ndarray, faces: np.ndarray, target: int, attributes: Tuple[str, np.ndarray],
                   options: Optional[Dict[str, Any]] = None) -> Result:
    """One tool of ``attributed.SIMPLIFIERS``: its input built beforehand, the call alone timed and probed."""
    from .attributed import SIMPLIFIERS

    kind, values = attributes
    prepare = SIMPLIFIERS[tool]
    go = prepare(vertices, faces, kind, values, options) if options is not None else prepare(vertices, faces, kind,
                                                                                             values)
    with MemoryProbe() as probe, contextlib.redirect_stdout(io.StringIO()):
        (out_v, out_f, corners), t, c = timed(lambda: go(target))
    res = {"time": t, "cpu": c, "t_full": t, "cpu_full": c, "t_set": 0.0, "t_get": 0.0}
    res.update(probe.report())
    return res, np.asarray(out_v), np.asarray(out_f), np.asarray(corners)


def run_variant(mods: Dict[str, Any], vertices: np.ndarray, faces: np.ndarray, target: int, plain: bool = False,
                attributes: Attributes = None, *, options: Dict[str, Any]) -> Result:
    """``decimora_tools.simplify(mesh, target, **options)`` from a trimesh mesh
    built beforehand, or from the ``(vertices, faces)`` arrays with plain=True.
    Memory spans the whole call. On an attributed input: simplify_model with
    the variant's options (``weights`` among them goes to its weights)."""
    if attributes is not None:
        return run_attributed("decimora", vertices, faces, target, attributes, options)
    tools, trimesh = mods["tools"], mods["trimesh"]
    mesh = (vertices, faces) if plain else trimesh.Trimesh(vertices=vertices, faces=faces, process=False)
    with MemoryProbe() as probe, contextlib.redirect_stdout(io.StringIO()):
        (out, rep), t_full, c_full = timed(lambda: tools.simplify(mesh, target, **options))
    engine = getattr(rep, "simplify_seconds", None)
    res = {
        "time": t_full if engine is None else engine,
        "cpu": c_full,
        "t_set": getattr(rep, "load_seconds", 0.0),
        "t_get": getattr(rep, "build_seconds", 0.0),
        "t_full": t_full,
        "cpu_full": c_full,
        "target_reached": bool(getattr(rep, "target_reached", True)),
    }
    res.update(probe.report())
    return res, np.asarray(out.vertices), np.asarray(out.faces)


def run_meshoptimizer(mods: Dict[str, Any], vertices: np.ndarray, faces: np.ndarray, target: int,
                      plain: bool = False, attributes: Attributes = None) -> Result:
    if attributes is not None:
        return run_attributed("meshoptimizer", vertices, faces, target, attributes)
    mo = mods["mo"]
    indices = np.ascontiguousarray(faces, dtype=np.uint32).ravel()
    positions = np.ascontiguousarray(vertices, dtype=np.float32)
    destination = np.empty_like(indices)
    with MemoryProbe() as probe:
        count, t, c = timed(
            lambda: mo.simplify(
                destination,
                indices,
                positions,
                target_index_count=3 * target,
                target_error=1.0,
                options=mo.SIMPLIFY_LOCK_BORDER,
            )
        )
    res = {"time": t, "cpu": c}
    res.update(probe.report())
    return res, vertices, destination[:count].reshape(-1, 3)


def run_open3d(mods: Dict[str, Any], vertices: np.ndarray, faces: np.ndarray, target: int,
               plain: bool = False, attributes: Attributes = None) -> Result:
    o3d = mods["o3d"]
    mesh = o3d.geometry.TriangleMesh(o3d.utility.Vector3dVector(vertices), o3d.utility.Vector3iVector(faces))
    with MemoryProbe() as probe:
        out, t, c = timed(lambda: mesh.simplify_quadric_decimation(target_number_of_triangles=target))
    res = {"time": t, "cpu": c}
    res.update(probe.report())
    return res, np.asarray(out.vertices), np.asarray(out.triangles)


def run_pymeshlab(mods: Dict[str, Any], vertices: np.ndarray, faces: np.ndarray, target: int,
                  plain: bool = False, attributes: Attributes = None) -> Result:
    if attributes is not None:
        return run_attributed("pymeshlab", vertices, faces, target, attributes)
    pml = mods["pml"]
    ms = pml.MeshSet()
    ms.add_mesh(pml.Mesh(vertex_matrix=vertices, face_matrix=faces))
    with MemoryProbe() as probe:
        _, t, c = timed(lambda: ms.meshing_decimation_quadric_edge_collapse(targetfacenum=target,
                                                                            preserveboundary=True))
    res = {"time": t, "cpu": c}
    res.update(probe.report())
    m = ms.current_mesh()
    return res, m.vertex_matrix(), m.face_matrix()


def run_vtk(mods: Dict[str, Any], vertices: np.ndarray, faces: np.ndarray, target: int,
            plain: bool = False, attributes: Attributes = None) -> Result:
    pv = mods["pv"]
    poly = pv.PolyData.from_regular_faces(vertices, faces)
    reduction = 1.0 - target / len(faces)
    with MemoryProbe() as probe:
        out, t, c = timed(lambda: poly.decimate(reduction))
    res = {"time": t, "cpu": c}
    res.update(probe.report())
    return res, np.asarray(out.points, dtype=np.float64), np.asarray(out.regular_faces)


_RUNNERS = {
    "decimora": run_pysimplify,
    "meshoptimizer": run_meshoptimizer,
    "open3d": run_open3d,
    "pymeshlab": run_pymeshlab,
    "vtk": run_vtk,
}


def make_runner(kind: str, mods: Dict[str, Any], options: Optional[Dict[str, Any]] = None) -> Runner:
    """The measured call of one column: ``runner(vertices, faces, target, plain)``."""
    if kind == "variant":
        return functools.partial(run_variant, mods, options=dict(options or {}))
    return functools.partial(_RUNNERS[kind], mods)


class _StubTrimesh:
    """Stands in for trimesh.Trimesh so that getMesh's own cost can be timed alone."""

    def __init__(self, **kwargs: Any) -> None:
        self.kwargs = kwargs


def pysimplify_overhead(mods: Dict[str, Any], vertices: np.ndarray, faces: np.ndarray) -> Dict[str, Any]:
    """setMesh + getMesh on plain arrays, trimesh's work taken out, against NumPy copies."""
    decimora = mods["decimora"]
    plain = types.SimpleNamespace(faces=faces, vertices=vertices)
    s = decimora.pySimplify()
    with contextlib.redirect_stdout(io.StringIO()):
        _, t_set, _ = timed(lambda: s.setMesh(plain))
        real_tr = getattr(decimora, "tr", None)
        if real_tr is None:
            return {"t_set_plain": t_set}
        decimora.tr = types.SimpleNamespace(Trimesh=_StubTrimesh)
        try:
            out, t_get, _ = timed(s.getMesh)
        finally:
            decimora.tr = real_tr
    kw = getattr(out, "kwargs", {})
    n_out = len(kw.get("faces", ()))

    def copies() -> Tuple[np.ndarray, ...]:
        # What the binding has to move at least: the arrays in, and the
        # arrays out (faces, vertices, one normal per face).
        a = np.array(faces, dtype=np.int32, copy=True)
        b = np.array(vertices, dtype=np.float64, copy=True)
        c = np.array(faces, dtype=np.int32, copy=True)
        d = np.array(vertices, dtype=np.float64, copy=True)
        e = np.zeros((len(faces), 3), dtype=np.float64)
        return a, b, c, d, e

    _, t_np, _ = timed(copies)
    return {"t_set_plain": t_set, "t_get_stub": t_get, "t_numpy": t_np, "out_faces": n_out}
