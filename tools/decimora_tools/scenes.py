"""A scene's parts through the attribute order: one target over the scene, identical parts done once.

By default the target spans the whole scene: one greedy run over the
distinct parts together gives each its share by error (the cheapest
collapses first, wherever they are), errors compared at the sizes the
scene's nodes place the parts at. Parts with the same triangles, wedges,
values and materials, at the same positions or at positions moved by one
vector (copies baked in place), are simplified once and the result is
shared (moved by that vector), so equal parts come out equal. With
``per_part`` each distinct part is run alone to its share of the target, in
proportion to its triangles.

A scene's triangles are those of its geometries, each held once as the file
stores it (a geometry placed by several nodes counts once).

    >>> import trimesh
    >>> from decimora_tools.attributes import from_trimesh
    >>> from decimora_tools.options import EngineOptions
    >>> scene = trimesh.Scene()
    >>> for i in range(3):
    ...     _ = scene.add_geometry(trimesh.creation.icosphere(2), node_name=f"ball{i}", geom_name=f"ball{i}")
    >>> small, info = simplify_parts(from_trimesh(scene), 300, EngineOptions())
    >>> [int((small.face_part == p).sum()) for p in range(3)]
    [100, 100, 100]
"""
from __future__ import annotations

import dataclasses
import hashlib
from typing import Dict, List, Optional, Tuple

import numpy as np

from .attributes import MeshModel, RunInfo, simplify_model
from .options import EngineOptions

__all__ = ["select_parts", "join_parts", "identical_parts", "simplify_parts"]

_CHANNELS = ("uv", "normals", "colours")


def _faces_by_part(model: MeshModel) -> Dict[int, np.ndarray]:
    """{part: its triangles' indices in order}, from one stable sort (not one scan of every triangle per part)."""
    order = np.argsort(model.face_part, kind="stable")
    parts, starts = np.unique(model.face_part[order], return_index=True)
    ends = np.append(starts[1:], len(order))
    return {int(p): order[a:b] for p, a, b in zip(parts, starts, ends)}


def select_parts(model: MeshModel, parts: List[int], by_part: Optional[Dict[int, np.ndarray]] = None) -> MeshModel:
    """The model of the listed parts only, numbered 0.. in the order given; materials, nodes and the rest shared.

    ``by_part`` (from :func:`_faces_by_part`) saves the sort when selecting
    from one model many times.
    """
    by_part = _faces_by_part(model) if by_part is None else by_part
    faces, corner_wedges, wedge_vertex, face_material, positions = [], [], [], [], []
    values: Dict[str, List[np.ndarray]] = {c: [] for c in _CHANNELS if getattr(model, c) is not None}
    face_part = []
    v_base = w_base = 0
    empty = np.zeros(0, dtype=np.int64)
    for new, p in enumerate(parts):
        mask = by_part.get(p, empty)
        corners = model.corner_wedges[mask]
        wedges, local_wedge = np.unique(corners, return_inverse=True)
        vertices, local_vertex = np.unique(model.faces[mask], return_inverse=True)
        # A wedge's vertex, numbered within the part.
        wedge_vertex.append(np.searchsorted(vertices, model.wedge_vertex[wedges]) + v_base)
        positions.append(model.positions[vertices])
        faces.append(local_vertex.reshape(-1, 3) + v_base)
        corner_wedges.append(local_wedge.reshape(-1, 3) + w_base)
        face_material.append(model.face_material[mask])
        face_part.append(np.full(len(mask), new, dtype=np.int64))
        for c in values:
            values[c].append(getattr(model, c)[wedges])
        v_base += len(vertices)
        w_base += len(wedges)

    def cat(arrays, shape, dtype):
        return np.concatenate(arrays).astype(dtype, copy=False) if arrays else np.zeros(shape, dtype)

    channels = [model.part_channels[p] for p in parts] if model.part_channels else []
    metadata = [model.part_metadata[p] for p in parts] if model.part_metadata else []
    out = dataclasses.replace(
        model, positions=cat(positions, (0, 3), np.float64), faces=cat(faces, (0, 3), np.int64),
        corner_wedges=cat(corner_wedges, (0, 3), np.int64), wedge_vertex=cat(wedge_vertex, (0,), np.int64),
        face_material=cat(face_material, (0,), np.int64), face_part=cat(face_part, (0,), np.int64),
        parts=[model.parts[p] for p in parts], part_channels=channels, part_metadata=metadata)
    for c in _CHANNELS:
        if c in values:
            setattr(out, c, cat(values[c], (0, getattr(model, c).shape[1]), getattr(model, c).dtype))
    return out


def join_parts(template: MeshModel, pieces: List[MeshModel]) -> MeshModel:
    """One model of single-part ``pieces`` in order (piece ``i`` is part ``i``), the rest as ``template``'s."""
    positions, faces, corner_wedges, wedge_vertex, face_material, face_part = [], [], [], [], [], []
    values: Dict[str, List[np.ndarray]] = {c: [] for c in _CHANNELS if getattr(template, c) is not None}
    v_base = w_base = 0
    for i, piece in enumerate(pieces):
        positions.append(piece.positions)
        faces.append(piece.faces + v_base)
        corner_wedges.append(piece.corner_wedges + w_base)
        wedge_vertex.append(piece.wedge_vertex + v_base)
        face_material.append(piece.face_material)
        face_part.append(np.full(len(piece.faces), i, dtype=np.int64))
        for c in values:
            values[c].append(getattr(piece, c))
        v_base += len(piece.positions)
        w_base += len(piece.wedge_vertex)
    out = dataclasses.replace(
        template, positions=np.concatenate(positions), faces=np.concatenate(faces),
        corner_wedges=np.concatenate(corner_wedges), wedge_vertex=np.concatenate(wedge_vertex),
        face_material=np.concatenate(face_material), face_part=np.concatenate(face_part))
    for c in values:
        setattr(out, c, np.concatenate(values[c]))
    return out


def _part_digest(piece: MeshModel) -> bytes:
    """A digest of everything of a part but where it is: triangles, wedges, values, materials."""
    digest = hashlib.sha256()
    for array in (piece.faces, piece.corner_wedges, piece.wedge_vertex, piece.face_material):
        digest.update(np.ascontiguousarray(array).tobytes())
        digest.update(b"|")
    for c in _CHANNELS:
        value = getattr(piece, c)
        digest.update(c.encode() + (np.ascontiguousarray(value).tobytes() if value is not None else b"-"))
    digest.update(repr(piece.part_channels).encode())
    return digest.digest()


def _offset(piece: MeshModel, first: MeshModel) -> Optional[np.ndarray]:
    """The translation that takes ``first`` onto ``piece`` (zero for equal positions), None if there is none.

    Copies of one mesh placed by adding a vector to its positions (an OBJ's
    objects, a scene baked to world space) differ from a true translation by
    the rounding of that sum only: a few units in the last place of the
    larger coordinates.
    """
    if np.array_equal(piece.positions, first.positions):
        return np.zeros(3)
    if len(piece.positions) == 0:
        return None
    delta = piece.positions[0] - first.positions[0]
    scale = np.abs(piece.positions).max(axis=0) + np.abs(first.positions).max(axis=0)
    if np.all(np.abs(piece.positions - first.positions - delta) <= 8 * np.finfo(np.float64).eps * scale):
        return delta
    return None


def _shape_key(piece: MeshModel) -> bytes:
    """A coarse key of a part's shape that translation leaves alone: a few vertices relative to the first,
    on a grid of a power of two about 1e-9 of its size. Copies share it (but for a grid line falling between
    them, which leaves a copy to be simplified on its own); parts of one topology but other shapes seldom do,
    so each is compared in full with few others."""
    points = piece.positions
    if len(points) < 2:
        return b""
    sample = points[[1, len(points) // 2, len(points) - 1]] - points[0]
    size = float(np.ptp(points, axis=0).max())
    if not np.isfinite(size) or size <= 0:
        return b""
    quantum = 2.0 ** (np.floor(np.log2(size)) - 30)
    return np.floor(sample / quantum).astype(np.int64).tobytes()


def identical_parts(model: MeshModel) -> Tuple[List[MeshModel], List[int], List[np.ndarray]]:
    """(each part alone, the first part it is a copy of, the translation from that part).

    A part is a copy of an earlier one when their triangles, wedges, values
    and materials are the same and their positions are the same or the
    same up to a translation.
    """
    by_part = _faces_by_part(model)
    pieces = [select_parts(model, [p], by_part) for p in range(len(model.parts))]
    seen: Dict[bytes, List[int]] = {}
    kind_of, offsets = [], []
    for p, piece in enumerate(pieces):
        candidates = seen.setdefault(_part_digest(piece) + _shape_key(piece), [])
        for first in candidates:
            delta = _offset(piece, pieces[first])
            if delta is not None:
                kind_of.append(first)
                offsets.append(delta)
                break
        else:
            candidates.append(p)
            kind_of.append(p)
            offsets.append(np.zeros(3))
    return pieces, kind_of, offsets


def _placed_scales(model: MeshModel) -> List[float]:
    """Each part's size as placed, a length factor: the largest over the nodes that place it of the cube root of
    their world transform's volume scale (1 for a rotation; 1 for a part no node places)."""
    by_name = {node.name: node for node in model.nodes}
    world: Dict[str, np.ndarray] = {}

    def linear(name: str) -> np.ndarray:
        # Up to a node already placed or the base frame, then down (no recursion: graphs may be deep).
        chain = []
        while name not in world and name in by_name and len(chain) <= len(by_name):
            chain.append(name)
            name = by_name[name].parent
        above = world.get(name, np.eye(3))
        for name in reversed(chain):
            above = world[name] = above @ np.asarray(by_name[name].matrix, dtype=np.float64)[:3, :3]
        return above

    index = {name: p for p, name in enumerate(model.parts)}
    scales = [0.0] * len(model.parts)
    for node in model.nodes:
        p = index.get(node.geometry) if node.geometry is not None else None
        if p is not None:
            with np.errstate(all="ignore"):
                size = abs(float(np.linalg.det(linear(node.name)))) ** (1.0 / 3.0)
            if np.isfinite(size) and size > 0:
                scales[p] = max(scales[p], size)
    return [size or 1.0 for size in scales]


def _at_sizes(model: MeshModel, factors: np.ndarray) -> MeshModel:
    """The model with each part's positions times its factor (``factors`` by part)."""
    if np.all(factors == 1.0):
        return model
    per_vertex = np.ones(len(model.positions))
    per_vertex[model.faces.reshape(-1)] = np.repeat(factors[model.face_part], 3)
    return dataclasses.replace(model, positions=model.positions * per_vertex[:, None])


def _unscaled(piece: MeshModel, factor: float, original: MeshModel) -> MeshModel:
    """A part simplified at ``factor`` times the size of ``original``, back at that size: the vertices the run
    left where they were take their input bits again (dividing by the factor may round them)."""
    if factor == 1.0 or not len(original.positions):
        return piece
    positions = piece.positions / factor
    before = _row_bytes(original.positions * factor)
    order = np.argsort(before, kind="stable")
    keys, after = before[order], _row_bytes(piece.positions)
    found = np.minimum(np.searchsorted(keys, after), len(keys) - 1)
    kept = keys[found] == after
    positions[kept] = original.positions[order[found[kept]]]
    return dataclasses.replace(piece, positions=positions)


def _row_bytes(rows: np.ndarray) -> np.ndarray:
    rows = np.ascontiguousarray(rows, dtype=np.float64)
    return rows.view(np.dtype((np.void, rows.dtype.itemsize * rows.shape[1]))).ravel()


def _add(a: Optional[RunInfo], b: RunInfo) -> RunInfo:
    if a is None:
        return b
    return RunInfo(b.status, max(a.passes, b.passes), a.collapses + b.collapses, max(a.max_error, b.max_error),
                   b.order)


def simplify_parts(model: MeshModel, target_count: int, options: EngineOptions,
                   weights: Optional[Dict[str, float]] = None, per_part: bool = False) -> Tuple[MeshModel, RunInfo]:
    """The model simplified to about ``target_count`` triangles over all its parts; see the module's doc string.

    The result has every part of the input, in order; identical parts are
    the same arrays. The count is met over the distinct parts in the
    proportion they hold of the input's triangles, so a scene of identical
    parts reaches it exactly.
    """
    total = len(model.faces)
    if len(model.parts) <= 1:
        return simplify_model(model, target_count, options, weights)
    pieces, kind_of, offsets = identical_parts(model)
    distinct = sorted(set(kind_of))
    done: Dict[int, MeshModel] = {}
    info: Optional[RunInfo] = None
    if per_part:
        for p in distinct:
            share = max(1, int(round(target_count * len(pieces[p].faces) / max(total, 1))))
            done[p], run = simplify_model(pieces[p], share, options, weights)
            info = _add(info, run)
    else:
        # Errors are compared at the parts' placed sizes: a part placed at
        # twice the size shows each collapse's error at twice the distance
        # over four times the area. A part and its copies take the size of
        # the largest placement. The largest-placed parts keep their own
        # coordinates (all of them when every part is placed at one size).
        held = sum(len(pieces[p].faces) for p in distinct)
        share = max(1, int(round(target_count * held / max(total, 1))))
        size: Dict[int, float] = {}
        for q, placed in enumerate(_placed_scales(model)):
            size[kind_of[q]] = max(size.get(kind_of[q], 0.0), placed)
        largest = max(size.values())
        factors = np.array([size[p] / largest for p in distinct])
        together, info = simplify_model(_at_sizes(select_parts(model, distinct), factors), share, options, weights)
        by_part = _faces_by_part(together)
        for i, p in enumerate(distinct):
            done[p] = _unscaled(select_parts(together, [i], by_part), float(factors[i]), pieces[p])
    out = []
    for p in range(len(model.parts)):
        piece = done[kind_of[p]]
        if kind_of[p] != p and np.any(offsets[p]):
            piece = dataclasses.replace(piece, positions=piece.positions + offsets[p])
        out.append(piece)
    return join_parts(model, out), info
