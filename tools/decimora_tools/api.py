"""One call: simplify a mesh, get a trimesh.Trimesh and a report back.

The engine behind :func:`simplify` is this package's ``_native`` module, which
gives every call a mesh store of its own: it never sees or changes the mesh
that ``decimora.pySimplify`` objects share. The interpreter lock is released
while the engine runs, so threads calling :func:`simplify` at once run side by
side, each on its own mesh.
"""
from __future__ import annotations

import math
import os
import time
import warnings
from dataclasses import asdict, dataclass
from typing import Any, Dict, Optional, Tuple

import numpy as np
import trimesh

from . import _native
from .attributes import from_trimesh, simplify_model, to_object
from .io import DroppedAttributesWarning, MeshInputError, _weld, flatten, has_attributes, load_mesh, read_object
from .options import EngineOptions
from .scenes import simplify_parts

__all__ = ["simplify", "SimplifyReport", "resolve_target", "load_mesh", "TargetError", "MeshInputError",
           "EngineOptions", "DroppedAttributesWarning"]

# The threshold schedule of every pass: alpha * (pass + K) ** aggressiveness.
_ALPHA, _K = 1e-9, 3


class TargetError(ValueError):
    """The target names no triangle count this mesh can be simplified to."""


@dataclass
class SimplifyReport:
    """What one simplification did.

    ``target_reached`` is False when the run ended above ``target``; ``reason``
    then says why and what helps. ``order`` is the collapse order that ran
    ("greedy" or "exact"); ``passes`` are its passes (the greedy order's
    rounds). ``max_quadric_error`` is the largest quadric error of a collapse
    made: an area-weighted squared distance in the mesh's units (the exact
    order's is the largest stored edge cost). Times are in seconds: ``load_seconds`` is the
    conversion of the input (reading the file for a path), ``simplify_seconds``
    the engine run including its store load and read-back, ``build_seconds``
    the construction of the output ``trimesh.Trimesh``.
    """

    triangles_before: int
    triangles_after: int
    vertices_before: int
    vertices_after: int
    target: int
    target_reached: bool
    reason: Optional[str]
    load_seconds: float
    simplify_seconds: float
    build_seconds: float
    max_quadric_error: float
    passes: int
    collapses: int
    keep_manifold: bool
    lossless: bool
    order: str = "exact"

    @property
    def max_collapse_cost(self) -> float:
        """The name ``max_quadric_error`` had before the greedy order."""
        return self.max_quadric_error

    def as_dict(self):
        return asdict(self)

    def __str__(self):
        """One field per line, times and costs rounded::

            triangles         5,120 -> 500 (target 500, reached)
            vertices          2,562 -> 252
            rounds            3 (2,310 collapses, largest quadric error 1.46e-06)
            seconds           load 0.001, simplify 0.004, build 0.000
            options           greedy order, manifold guard on, lossless off
        """
        reached = "reached" if self.target_reached else "not reached"
        steps = "rounds" if self.order == "greedy" else "passes"
        lines = [
            f"triangles         {self.triangles_before:,} -> {self.triangles_after:,} (target {self.target:,}, "
            f"{reached})",
            f"vertices          {self.vertices_before:,} -> {self.vertices_after:,}",
            f"{steps:<18}{self.passes:,} ({self.collapses:,} collapses, largest quadric error "
            f"{self.max_quadric_error:.3g})",
            f"seconds           load {self.load_seconds:.3f}, simplify {self.simplify_seconds:.3f}, "
            f"build {self.build_seconds:.3f}",
            f"options           {self.order} order, manifold guard {'on' if self.keep_manifold else 'off'}, "
            f"lossless {'on' if self.lossless else 'off'}",
        ]
        if self.reason:
            lines.insert(1, f"why not reached   {self.reason}")
        return "\n".join(lines)


def resolve_target(target, triangle_count=None):
    """Turn a target into a triangle count for a mesh of ``triangle_count``.

    A number of 1 or more is a count (``5000``, ``5000.0`` and ``1e3`` are
    counts; ``1`` asks for one triangle); a number between 0 and 1 is a
    fraction of the input. A string may also be a percentage, ``"25%"``.
    Raises TargetError for anything that asks for less than one triangle or
    more than 100 %. Without ``triangle_count`` only the form is checked
    (and None returned for a fraction or percentage).
    """
    if isinstance(target, bool):
        raise TargetError(f"target must be a count or a fraction, not {target!r}")
    if isinstance(target, str):
        text = target.strip()
        if text.endswith("%"):
            try:
                percent = float(text[:-1])
            except ValueError:
                raise TargetError(f"target {target!r} is not a percentage such as 10%") from None
            if not math.isfinite(percent) or percent <= 0:
                raise TargetError(f"target {target!r} asks for no triangles; give a percentage above 0%")
            if percent > 100:
                raise TargetError(f"target {target!r} is more than the whole mesh; a percentage goes up to 100%")
            if triangle_count is None:
                return None
            count = int(round(triangle_count * percent / 100.0))
            if count < 1:
                raise TargetError(f"target {target!r} of {triangle_count:,} triangles is under one triangle")
            return count
        try:
            target = float(text)
        except ValueError:
            raise TargetError(
                f"target {target!r} is not a count (5000), a fraction (0.1) or a percentage (10%)") from None
    try:
        value = float(target)
    except (TypeError, ValueError):
        raise TargetError(f"target must be a count or a fraction, not {target!r}") from None
    if not math.isfinite(value) or value <= 0:
        raise TargetError(f"target {target!r} asks for no triangles; give a count of at least 1 or a fraction above 0")
    if value >= 1:
        if value != int(value):
            raise TargetError(f"target {target!r} is neither a whole count nor a fraction below 1")
        return min(int(value), 2**31 - 1)
    if triangle_count is None:
        return None
    count = int(round(triangle_count * value))
    if count < 1:
        raise TargetError(f"target {target!r} of {triangle_count:,} triangles is under one triangle")
    return count


def _warn_dropped(dropped, what):
    if dropped:
        warnings.warn(f"{what}; the output holds geometry only and drops: {', '.join(dropped)}",
                      DroppedAttributesWarning, stacklevel=4)


def _arrays_of(mesh, merge):
    """(vertices, faces) of a Trimesh, a Scene, a pair of arrays, or a path."""
    if isinstance(mesh, trimesh.Scene):
        flat, dropped = flatten(mesh)
        if flat is None:
            raise MeshInputError("the scene holds no triangles")
        parts = [d for d in dropped if d.endswith("(merged into one mesh)")]
        others = [d for d in dropped if d not in parts]
        warnings.warn("the scene was flattened into one mesh (its parts placed by their transforms)"
                      + (f"; the output drops: {', '.join(others)}" if others else ""),
                      DroppedAttributesWarning, stacklevel=3)
        mesh = flat
    elif isinstance(mesh, trimesh.Trimesh):
        _, dropped = flatten(mesh)
        _warn_dropped(dropped, "the mesh carries more than geometry")
    if isinstance(mesh, trimesh.Trimesh):
        vertices, faces = mesh.vertices, mesh.faces
    elif isinstance(mesh, (tuple, list)) and len(mesh) == 2:
        vertices, faces = mesh
    else:
        raise TypeError("mesh must be a trimesh.Trimesh or Scene, a (vertices, faces) pair or a path, "
                        f"not {type(mesh).__name__}")
    vertices = np.asarray(vertices, dtype=np.float64)
    faces = np.asarray(faces)
    if faces.dtype.kind not in "iu":
        raise MeshInputError(f"faces must be integers, not {faces.dtype}")
    if faces.dtype not in (np.int32, np.int64):
        faces = faces.astype(np.int64)
    if vertices.ndim != 2 or vertices.shape[1] != 3 or faces.ndim != 2 or faces.shape[1] != 3:
        raise MeshInputError(f"vertices must be (n, 3) and faces (m, 3), not {vertices.shape} and {faces.shape}")
    if len(faces) == 0:
        raise MeshInputError("the mesh holds no triangles")
    # The sum is finite only when every coordinate is (a NaN or an infinity
    # carries through it); only a sum that is not, which a large finite mesh
    # may also give, needs the per-vertex check.
    with np.errstate(over="ignore", invalid="ignore"):
        total = vertices.sum()
    finite = np.isfinite(vertices).all(axis=1) if not np.isfinite(total) else None
    if finite is not None and not finite.all():
        bad = int((~finite).sum())
        raise MeshInputError(f"{bad:,} of {len(vertices):,} vertices have a coordinate that is NaN or infinite; "
                             f"the engine needs finite positions (first at vertex {int(np.argmin(finite)):,})")
    if merge:
        merged = trimesh.Trimesh(vertices=vertices, faces=faces, process=False)
        merged.merge_vertices()
        vertices, faces = merged.vertices, merged.faces
    return vertices, faces


def _has_open_border(faces):
    """Whether some edge of the faces is used by one triangle only."""
    if len(faces) == 0:
        return False
    edges = np.sort(faces[:, [0, 1, 1, 2, 2, 0]].reshape(-1, 2), axis=1).astype(np.int64)
    keys = edges[:, 0] * (int(edges.max()) + 1) + edges[:, 1]
    _, counts = np.unique(keys, return_counts=True)
    return bool((counts == 1).any())


def _scale_reason(vertices, faces, passes, collapses, options):
    """Why a run stopped early when the mesh's size is what stopped it, else None.

    The threshold of pass ``i`` is absolute, ``alpha * (i + K) ** aggressiveness``,
    while a collapse costs a squared distance: a mesh far larger than the
    schedule's last threshold runs out of passes first, and one so small that
    its normals underflow in double precision collapses nothing.
    """
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    size = float(np.linalg.norm(hi - lo))
    edges = vertices[faces[:, 1]] - vertices[faces[:, 0]]
    edge = float(np.median(np.linalg.norm(edges, axis=1)))
    first = _ALPHA * _K ** options.aggressiveness
    last = _ALPHA * (options.iterations - 1 + _K) ** options.aggressiveness
    helps = (f"scale the mesh to about unit size before simplifying (divide its vertices by {size:.3g}) and "
             "scale the result back")
    if collapses == 0 and 0 < size and (edge < 1e-60 or size < 1e-60):
        return (f"the mesh is too small for the engine's arithmetic (bounding box {size:.3g}, median edge "
                f"{edge:.3g}): its triangle normals underflow, so no collapse can be priced; {helps}")
    # A lowered pass limit is its own reason (see _why_not_reached).
    if options.iterations >= 100 and passes >= options.iterations and edge * edge > last * 1e-3:
        return (f"the mesh's size (bounding box {size:.3g}, median edge {edge:.3g}) is large against the "
                f"absolute error threshold, which grows from {first:.3g} to {last:.3g} over its "
                f"{options.iterations} passes, while collapse costs grow as the square of the size: the passes "
                f"ran out first; {helps}, or raise iterations")
    return None


def _why_not_reached(faces_after, passes, iterations, preserve_border, keep_manifold, lossless):
    if lossless:
        return "lossless mode only makes collapses whose error stays under the threshold"
    reasons = []
    # With the default limit the threshold has grown far past any mesh's
    # errors by the last pass; a lowered limit can stop the run early.
    if passes >= iterations and iterations < 100:
        reasons.append(f"the iteration limit ({iterations} passes) was reached (raise iterations)")
    if preserve_border and _has_open_border(faces_after):
        reasons.append("open borders are kept in place (preserve_border=False, or --free-border, lets them move)")
    if keep_manifold:
        reasons.append("the manifold guard refused the remaining collapses "
                       "(keep_manifold=False, or --allow-non-manifold, lifts it)")
    if not reasons:
        reasons.append("the fold test refused the remaining collapses (lower aggressiveness may help)")
    return "; ".join(reasons)


def _why_greedy_stopped(faces_after, border_mode, keep_manifold):
    """What stopped the greedy order above its target, and what helps.

    The greedy order keeps collapsing while any edge passes its guards, so
    it stops short only where the guards refuse every edge that is left.
    ``border_mode`` is the mode the run took (``EngineOptions.border_mode``).

        >>> _why_greedy_stopped(np.array([[0, 1, 2]]), "slide", False)  # doctest: +NORMALIZE_WHITESPACE
        'no edge left passes the fold test and the pins on open-border vertices
        (preserve_border=False, or --free-border, lets open borders move and shrink)'
    """
    border = border_mode in ("lock", "slide") and _has_open_border(faces_after)
    lock = "the locks on open-border vertices" if border_mode == "lock" else "the pins on open-border vertices"
    guards = ["the fold test"] + (["the manifold guard"] if keep_manifold else []) + ([lock] if border else [])
    text = (guards[0] if len(guards) == 1 else ", ".join(guards[:-1]) + " and " + guards[-1])
    helps = []
    if border:
        helps.append("preserve_border=False, or --free-border, lets open borders move and shrink")
    if keep_manifold:
        helps.append("keep_manifold=False, or --allow-non-manifold, lifts the manifold guard")
    reason = f"no edge left passes {text}"
    return reason + (f" ({'; '.join(helps)})" if helps else "")


def _with_attributes(obj: Any, attributes: bool, options: EngineOptions) -> bool:
    """Whether ``obj`` goes through the attribute model: a scene, or a mesh with visuals, in the greedy order."""
    if not attributes or options.lossless or options.order != "greedy":
        return False
    return isinstance(obj, trimesh.Scene) or (isinstance(obj, trimesh.Trimesh) and has_attributes(obj))


def _read(path: str, keep: bool, options: EngineOptions):
    """A file as the object it holds when attributes go through, else as one welded geometry-only mesh."""
    loaded = read_object(path)
    if _with_attributes(loaded, keep, options):
        return loaded
    flat, dropped = flatten(loaded)
    if flat is None:
        raise MeshInputError("holds no triangles")
    _weld(flat)
    why = "attributes are off" if not keep else f"the {'exact' if not options.lossless else 'lossless'} order " \
        "carries geometry only"
    _warn_dropped(dropped, f"{path} carries more than geometry and {why}")
    return flat


def simplify(mesh, target=0.1, *, options: Optional[EngineOptions] = None, merge: bool = False,
             verbose: bool = False, attributes: bool = True, attribute_weights: Optional[Dict[str, float]] = None,
             per_part: bool = False, **engine_options) -> Tuple[Any, SimplifyReport]:
    """Simplify ``mesh`` to ``target`` triangles; returns ``(the same kind of object, SimplifyReport)``.

    mesh: a ``trimesh.Trimesh`` (returned as a Trimesh, with its texture
        coordinates, material, colours and normals), a ``trimesh.Scene``
        (returned as a Scene with the same nodes, names, transforms and
        materials), a ``(vertices, faces)`` pair of arrays (returned as a
        plain Trimesh), or a path trimesh can load (returned as what the
        file holds: a Trimesh, or a Scene for a GLB or a multi-part OBJ).
        Vertices at bitwise equal positions are one vertex to the attribute
        order, and seams keep one value per side. A mesh without visuals
        and the arrays go to the engine as they are (no rebuild from
        triangles, so vertices keep their order) unless ``merge=True``,
        which first welds vertices at equal positions. Vertices must be
        finite (ValueError names how many are not).
    target: a triangle count (a number >= 1), a fraction below 1, or a
        percentage string such as ``"10%"``. For a scene it spans the whole
        scene (each geometry counted once): one run over its distinct parts
        gives each its share by error, and parts with the same arrays are
        done once, so equal parts come out equal.
    per_part: give each part of a scene its own target instead, in
        proportion to its triangles.
    attributes: carry texture coordinates, normals, colours and materials
        through (the default). False simplifies geometry only, as the exact
        and lossless orders always do: a scene is then flattened into one
        mesh, and one ``DroppedAttributesWarning`` names what is dropped.
    attribute_weights: the weight of each channel in the collapse cost, by
        name (``uv``, ``normals``, ``colours``;
        ``decimora_tools.attributes.DEFAULT_WEIGHTS`` where not named, and
        for colours ``colour_weight``, which follows the target).
    options: an :class:`EngineOptions`; or give its fields as keywords:
        order: the collapse order, ``"greedy"`` (the default: the cheapest
        edge first, over regions fixed by the mesh, so the result is the
        same bits at any thread count and does not depend on the mesh's
        units) or ``"exact"`` (``pySimplify``'s threshold passes; with
        ``keep_manifold`` on, the default of earlier releases);
        aggressiveness, update_rate, iterations: the exact order's threshold
        exponent, refresh interval and pass limit (as
        ``pySimplify.simplify_mesh``; the greedy order does not read them);
        preserve_border: keep open-border vertices in place (False: free
        them, as ``border="free"``);
        border: how open borders are kept, ``"auto"`` (the default: from
        preserve_border and the order), ``"lock"`` (every border vertex
        stays), ``"slide"`` (the greedy order's default: every kept border
        vertex stays at its own position, but a border vertex may go by a
        collapse along its border edge, onto its neighbour there; straight
        runs of border go first and corners stay) or ``"free"`` (border
        vertices may move and go); the exact order locks or frees; on a
        mesh with attributes ``"slide"`` and ``"free"`` are one, as the
        attribute run's free borders slide;
        lossless: collapse only edges whose error stays under
        ``threshold_lossless``, whatever the target (a mode of the exact
        order: it runs that order whatever ``order`` says);
        keep_manifold: refuse collapses that would make a manifold surface
        non-manifold (on by default here, unlike ``pySimplify``, which keeps
        its historical results): a closed manifold input gives a closed
        manifold output, at the price of sometimes stopping above the target;
        threads: engine threads (0: DECIMORA_THREADS, else the usable CPUs).
    verbose: let the engine print its progress lines.

    >>> small, report = simplify(trimesh.creation.icosphere(4), 500)
    >>> report.triangles_after <= 500, report.order
    (True, 'greedy')
    >>> old, report = simplify(trimesh.creation.icosphere(4), 500, order="exact")
    >>> report.order
    'exact'
    >>> scene = trimesh.Scene([trimesh.creation.icosphere(3), trimesh.creation.icosphere(3)])
    >>> small, report = simplify(scene, "10%")
    >>> type(small).__name__, [len(g.faces) for g in small.geometry.values()]
    ('Scene', [128, 128])

    Thread-safe: each call has an engine store of its own, and the engine
    runs with the interpreter lock released, so calls from several threads
    run at once. ``decimora.pySimplify`` uses a different store.
    """
    if options is None:
        options = EngineOptions(**engine_options)
    elif engine_options:
        options = EngineOptions(**{**options.as_dict(), **engine_options})
    if not isinstance(attributes, bool) or not isinstance(per_part, bool):
        raise TypeError("attributes and per_part must be True or False")
    start = time.perf_counter()
    if isinstance(mesh, (str, os.PathLike)):
        mesh = _read(os.fspath(mesh), attributes, options)
    if _with_attributes(mesh, attributes, options):
        return _simplify_model(mesh, target, options, attribute_weights, per_part, start)
    vertices, faces = _arrays_of(mesh, merge)
    before_triangles, before_vertices = len(faces), len(vertices)
    count = resolve_target(target, before_triangles)
    loaded = time.perf_counter()

    # lossless is the exact order's fixed threshold: it runs that order.
    order = "exact" if options.lossless else options.order
    vertex_bytes, face_bytes, status, passes, collapses, max_error, order, _ = _native.simplify(
        vertices, faces, target_count=0 if options.lossless else count, verbose=bool(verbose),
        **{**options.native(), "order": order})[:8]
    simplified = time.perf_counter()

    out_vertices = np.frombuffer(vertex_bytes, dtype=np.float64).reshape(-1, 3)
    out_faces = np.frombuffer(face_bytes, dtype=np.int32).reshape(-1, 3)
    result = trimesh.Trimesh(vertices=out_vertices, faces=out_faces, process=False)
    built = time.perf_counter()

    reached = len(out_faces) <= count
    reason = None
    if not reached and order == "greedy":
        reason = _why_greedy_stopped(out_faces, options.border_mode, options.keep_manifold)
    elif not reached:
        # The absolute threshold schedule is the exact order's alone.
        reason = (None if options.lossless else _scale_reason(vertices, faces, passes, collapses, options)) or \
            _why_not_reached(out_faces, passes, options.iterations, options.preserve_border, options.keep_manifold,
                             options.lossless)
    report = SimplifyReport(
        triangles_before=before_triangles, triangles_after=len(out_faces), vertices_before=before_vertices,
        vertices_after=len(out_vertices), target=count, target_reached=reached, reason=reason,
        load_seconds=loaded - start, simplify_seconds=simplified - loaded, build_seconds=built - simplified,
        max_quadric_error=max_error, passes=passes, collapses=collapses, keep_manifold=options.keep_manifold,
        lossless=options.lossless, order=order)
    return result, report


def _simplify_model(obj: Any, target, options: EngineOptions, weights: Optional[Dict[str, float]],
                    per_part: bool, start: float) -> Tuple[Any, SimplifyReport]:
    """The attribute order's run on a mesh with visuals or a scene: the kind given comes back."""
    model = from_trimesh(obj)
    if len(model.faces) == 0:
        raise MeshInputError("the scene holds no triangles" if isinstance(obj, trimesh.Scene)
                             else "the mesh holds no triangles")
    finite = np.isfinite(model.positions).all(axis=1)
    if not finite.all():
        bad = int((~finite).sum())
        raise MeshInputError(f"{bad:,} of {len(finite):,} vertices have a coordinate that is NaN or infinite; "
                             f"the engine needs finite positions (first at vertex {int(np.argmin(finite)):,})")
    count = resolve_target(target, len(model.faces))
    loaded = time.perf_counter()
    if len(model.parts) > 1:
        small, run = simplify_parts(model, count, options, weights, per_part=per_part)
    else:
        small, run = simplify_model(model, count, options, weights)
    simplified = time.perf_counter()
    result = to_object(small)
    built = time.perf_counter()
    reached = len(small.faces) <= count
    reason = None
    if not reached:
        reason = (_why_greedy_stopped(small.faces, options.border_mode, options.keep_manifold)
                  + "; seams and part or material borders collapse only along themselves, and every texture "
                  "chart and material patch keeps a triangle")
    report = SimplifyReport(
        triangles_before=len(model.faces), triangles_after=len(small.faces), vertices_before=len(model.positions),
        vertices_after=len(small.positions), target=count, target_reached=reached, reason=reason,
        load_seconds=loaded - start, simplify_seconds=simplified - loaded, build_seconds=built - simplified,
        max_quadric_error=run.max_error, passes=run.passes, collapses=run.collapses,
        keep_manifold=options.keep_manifold, lossless=options.lossless, order=run.order)
    return result, report
