"""What a mesh carries besides its shape, as flat arrays: wedges, seams, materials, parts and nodes.

A trimesh mesh or scene becomes one :class:`MeshModel`:

- ``positions`` ``(V, 3)`` and ``faces`` ``(F, 3)``: positions welded (bitwise
  equal positions of one part are one vertex), so a seam is not an open
  border;
- ``corner_wedges`` ``(F, 3)``: each corner's wedge, and ``wedge_vertex``
  ``(W,)``: each wedge's vertex. A wedge is one set of attribute values at a
  vertex; a vertex on a seam has one wedge per side. Corners whose vertex and
  values are all equal share a wedge, so wedges differ only where values do;
- per wedge, when the input has them: ``uv`` ``(W, 2)``, ``normals``
  ``(W, 3)``, ``colours`` ``(W, 4)`` (uint8 RGBA, as trimesh keeps them;
  face colours become their corners' colours), and ``part_channels``: the
  channels each part had (a channel some parts lack is zero there);
- per triangle: ``face_material`` into ``materials`` (trimesh material
  objects, passed through as they are: their images are never re-encoded) and
  ``face_part`` into ``parts`` (geometry names; one part for a plain mesh);
- ``nodes``: a scene's graph, each node with its parent, local transform and
  geometry, so a scene comes back with the same names and transforms.

Parts never share vertices or wedges. Back, :func:`to_trimesh` builds one
part's mesh with its visuals and :func:`to_scene` the whole scene;
:func:`to_object` gives the kind that came in.

    >>> import trimesh
    >>> box = trimesh.creation.box()
    >>> model = from_trimesh(box)
    >>> model.faces.shape, model.parts
    ((12, 3), ['geometry_0'])
    >>> back = to_trimesh(model)
    >>> bool((back.vertices[back.faces] == box.vertices[box.faces]).all())
    True
"""

import dataclasses
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

__all__ = ["Node", "MeshModel", "RunInfo", "DEFAULT_WEIGHTS", "COLOUR_WEIGHT_PER_AREA", "from_trimesh",
           "to_trimesh", "to_scene", "to_object", "wedge_channels", "channel_weights", "colour_weight",
           "simplify_model"]


@dataclasses.dataclass
class Node:
    """One node of a scene graph: ``name`` under ``parent``, placed by ``matrix`` (4x4, local)."""

    name: str
    parent: str
    matrix: np.ndarray
    geometry: Optional[str] = None
    metadata: Optional[Dict[str, Any]] = None


@dataclasses.dataclass
class MeshModel:
    """Flat arrays of a mesh or scene; see the module's doc string for each field."""

    positions: np.ndarray
    faces: np.ndarray
    corner_wedges: np.ndarray
    wedge_vertex: np.ndarray
    face_material: np.ndarray
    face_part: np.ndarray
    materials: List[Any]
    parts: List[str]
    uv: Optional[np.ndarray] = None
    normals: Optional[np.ndarray] = None
    colours: Optional[np.ndarray] = None
    nodes: List[Node] = dataclasses.field(default_factory=list)
    base_frame: str = "world"
    kind: str = "mesh"  # "mesh" or "scene": what from_trimesh was given
    part_channels: List[Tuple[str, ...]] = dataclasses.field(default_factory=list)  # what each part had
    part_metadata: List[Dict[str, Any]] = dataclasses.field(default_factory=list)


def _rows_key(*columns: np.ndarray) -> np.ndarray:
    """One opaque, bitwise-comparable row per input row over the given columns."""
    parts = []
    for c in columns:
        c = np.ascontiguousarray(c)
        parts.append(c.reshape(len(c), int(np.prod(c.shape[1:]))).view(np.uint8))
    joined = np.ascontiguousarray(np.concatenate(parts, axis=1))
    return joined.view(np.dtype((np.void, joined.shape[1]))).ravel()


def _unique_rows(*columns: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """(index of each distinct row's first occurrence, in order of first occurrence; inverse)."""
    key = _rows_key(*columns)
    _, first, inverse = np.unique(key, return_index=True, return_inverse=True)
    order = np.argsort(first, kind="stable")  # number distinct rows by first appearance
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    return first[order], rank[inverse.ravel()]


def _corner_channels(mesh: Any, normals: Optional[bool]) -> Dict[str, np.ndarray]:
    """The attribute values a trimesh mesh holds, per corner ``(F * 3, width)`` (only those present).

    Face colours become the colour of each of the face's corners, so a change
    of face colour is a seam like any other.
    """
    out: Dict[str, np.ndarray] = {}
    tris = np.asarray(mesh.faces, dtype=np.int64).reshape(-1)
    visual = mesh.visual
    kind = getattr(visual, "kind", None)
    if kind == "texture" and getattr(visual, "uv", None) is not None:
        out["uv"] = np.asarray(visual.uv, dtype=np.float64).reshape(-1, 2)[tris]
    elif kind == "vertex":
        out["colours"] = np.asarray(visual.vertex_colors, dtype=np.uint8).reshape(-1, 4)[tris]
    elif kind == "face":
        out["colours"] = np.repeat(np.asarray(visual.face_colors, dtype=np.uint8).reshape(-1, 4), 3, axis=0)
    # Normals read from a file sit in the cache; trimesh computes them otherwise.
    if normals or (normals is None and "vertex_normals" in mesh._cache):
        out["normals"] = np.asarray(mesh.vertex_normals, dtype=np.float64).reshape(-1, 3)[tris]
    return out


def _mesh_material(mesh: Any) -> Optional[Any]:
    visual = mesh.visual
    return getattr(visual, "material", None) if getattr(visual, "kind", None) == "texture" else None


def from_trimesh(obj: Any, normals: Optional[bool] = None) -> MeshModel:
    """Flat arrays of a ``trimesh.Trimesh`` or ``trimesh.Scene``.

    ``normals``: None takes vertex normals only when the input holds its own
    (read from a file); True always; False never. A channel present in some
    parts only is zero elsewhere (``part_channels`` says which parts had it).

        >>> import trimesh
        >>> scene = trimesh.Scene()
        >>> _ = scene.add_geometry(trimesh.creation.box(), node_name="lid", geom_name="box")
        >>> m = from_trimesh(scene)
        >>> m.kind, [n.name for n in m.nodes], m.parts
        ('scene', ['lid'], ['box'])
    """
    import trimesh

    if isinstance(obj, trimesh.Scene):
        names = list(obj.geometry.keys())
        meshes = [obj.geometry[n] for n in names]
        nodes = []
        for parent, child, attr in obj.graph.to_edgelist():
            nodes.append(Node(str(child), str(parent), np.array(attr.get("matrix", np.eye(4)), dtype=np.float64),
                              attr.get("geometry"), attr.get("metadata")))
        kind, base = "scene", str(obj.graph.base_frame)
    elif isinstance(obj, trimesh.Trimesh):
        names, meshes, nodes, kind, base = ["geometry_0"], [obj], [], "mesh", "world"
    else:
        raise TypeError(f"expected a trimesh.Trimesh or trimesh.Scene, got {type(obj).__name__}")
    for name, mesh in zip(names, meshes):
        if not isinstance(mesh, trimesh.Trimesh):
            raise TypeError(f"scene geometry {name!r} is a {type(mesh).__name__}, not a triangle mesh")

    channels = [_corner_channels(m, normals) for m in meshes]
    widths = {"uv": 2, "normals": 3, "colours": 4}
    present = [c for c in ("uv", "normals", "colours") if any(c in ch for ch in channels)]
    materials: List[Any] = []
    material_ids: Dict[int, int] = {}
    positions, faces, corner_wedges, wedge_vertex = [], [], [], []
    face_material, face_part = [], []
    wedge_values: Dict[str, List[np.ndarray]] = {c: [] for c in present}
    v_base = w_base = 0
    for p, (mesh, ch) in enumerate(zip(meshes, channels)):
        verts = np.asarray(mesh.vertices, dtype=np.float64)
        tris = np.asarray(mesh.faces, dtype=np.int64).reshape(-1, 3)
        first_vertex, welded = _unique_rows(verts)
        corner_vertex = welded[tris.reshape(-1)]
        values = []
        for c in present:
            dtype = np.uint8 if c == "colours" else np.float64
            values.append(ch[c] if c in ch else np.zeros((len(corner_vertex), widths[c]), dtype))
        # A wedge is a distinct (vertex, values) pair among the corners.
        first_wedge, wedge_of = _unique_rows(corner_vertex, *values)
        positions.append(verts[first_vertex])
        faces.append(corner_vertex.reshape(-1, 3) + v_base)
        corner_wedges.append(wedge_of.reshape(-1, 3) + w_base)
        wedge_vertex.append(corner_vertex[first_wedge] + v_base)
        for c, val in zip(present, values):
            wedge_values[c].append(val[first_wedge])
        material = _mesh_material(mesh)
        mid = -1
        if material is not None:
            mid = material_ids.setdefault(id(material), len(materials))
            if mid == len(materials):
                materials.append(material)
        face_material.append(np.full(len(tris), mid, dtype=np.int64))
        face_part.append(np.full(len(tris), p, dtype=np.int64))
        v_base += len(first_vertex)
        w_base += len(first_wedge)

    def cat(arrays: Sequence[np.ndarray], shape: Tuple[int, ...], dtype: Any) -> np.ndarray:
        return np.concatenate(arrays).astype(dtype, copy=False) if arrays else np.zeros(shape, dtype)

    model = MeshModel(
        positions=cat(positions, (0, 3), np.float64), faces=cat(faces, (0, 3), np.int64),
        corner_wedges=cat(corner_wedges, (0, 3), np.int64), wedge_vertex=cat(wedge_vertex, (0,), np.int64),
        face_material=cat(face_material, (0,), np.int64), face_part=cat(face_part, (0,), np.int64),
        materials=materials, parts=list(names), nodes=nodes, base_frame=base, kind=kind,
        part_channels=[tuple(c for c in present if c in ch) for ch in channels],
        part_metadata=[dict(getattr(m, "metadata", {}) or {}) for m in meshes])
    for c in present:
        setattr(model, c, np.concatenate(wedge_values[c]))
    return model


def wedge_channels(model: MeshModel) -> Tuple[np.ndarray, List[Tuple[str, int, int]]]:
    """All wedge attributes side by side as float64 ``(W, k)``, and each channel's (name, first column, width).

    Colours come as fractions in [0, 1], so every channel has a unit scale.

        >>> import trimesh
        >>> values, layout = wedge_channels(from_trimesh(trimesh.creation.box()))
        >>> values.shape, layout
        ((8, 0), [])
    """
    columns, layout, at = [], [], 0
    for name in ("uv", "normals", "colours"):
        value = getattr(model, name)
        if value is None:
            continue
        value = value / 255.0 if name == "colours" else value.astype(np.float64)
        columns.append(value)
        layout.append((name, at, value.shape[1]))
        at += value.shape[1]
    values = np.concatenate(columns, axis=1) if columns else np.zeros((len(model.wedge_vertex), 0))
    return values, layout


def channel_weights(layout: Sequence[Tuple[str, int, int]], weights: Optional[Dict[str, float]] = None) -> np.ndarray:
    """One weight per column of :func:`wedge_channels`, from a weight per channel name (1.0 where not named).

        >>> channel_weights([("uv", 0, 2), ("colours", 2, 4)], {"colours": 0.5})
        array([1. , 1. , 0.5, 0.5, 0.5, 0.5])
    """
    weights = weights or {}
    unknown = set(weights) - {"uv", "normals", "colours"}
    if unknown:
        raise ValueError(f"unknown attribute channel(s) {sorted(unknown)}: the channels are uv, normals, colours")
    out = np.ones(sum(width for _, _, width in layout))
    for name, start, width in layout:
        value = float(weights.get(name, 1.0))
        if not (value >= 0 and np.isfinite(value)):
            raise ValueError(f"the weight of {name} must be a finite number >= 0, not {value!r}")
        out[start:start + width] = value
    return out


def to_trimesh(model: MeshModel, part: int = 0) -> Any:
    """Part ``part`` of the model as a ``trimesh.Trimesh`` with its visuals, one vertex per wedge used.

    The material object is the one the input held (same object, image
    untouched); each channel is set only if this part had it. Face colours
    come back as the same colour on each corner (vertex colours of the
    face's wedges).
    """
    import trimesh

    mask = model.face_part == part
    corners = model.corner_wedges[mask]
    used, local = np.unique(corners, return_inverse=True)
    faces = local.reshape(-1, 3)
    vertices = model.positions[model.wedge_vertex[used]]
    had = model.part_channels[part] if part < len(model.part_channels) else ("uv", "normals", "colours")
    uv = model.uv if "uv" in had else None
    normals = model.normals if "normals" in had else None
    colours = model.colours if "colours" in had else None
    kwargs: Dict[str, Any] = {}
    if normals is not None:
        kwargs["vertex_normals"] = normals[used]
    mesh = trimesh.Trimesh(vertices=vertices, faces=faces, process=False, validate=False, **kwargs)
    materials = np.unique(model.face_material[mask])
    material = model.materials[materials[0]] if len(materials) and materials[0] >= 0 else None
    if uv is not None or material is not None:
        mesh.visual = trimesh.visual.TextureVisuals(uv=None if uv is None else uv[used], material=material)
    elif colours is not None:
        mesh.visual = trimesh.visual.ColorVisuals(mesh, vertex_colors=colours[used])
    if part < len(model.part_metadata):
        mesh.metadata.update(model.part_metadata[part])
    return mesh


def to_scene(model: MeshModel) -> Any:
    """The model as a ``trimesh.Scene``: each part under its name, the nodes as they came in.

    A model made from a plain mesh gives a scene of one node named after its part.
    """
    import trimesh

    scene = trimesh.Scene(base_frame=model.base_frame)
    for p, name in enumerate(model.parts):
        scene.geometry[name] = to_trimesh(model, p)
    nodes = model.nodes or [Node(name, model.base_frame, np.eye(4), name) for name in model.parts]
    for node in nodes:
        # A node without geometry is given none: some trimesh releases keep
        # an explicit None and then fail on it in the graph's hash.
        extra: Dict[str, Any] = {}
        if node.geometry is not None:
            extra["geometry"] = node.geometry
        if node.metadata is not None:
            extra["metadata"] = node.metadata
        scene.graph.update(frame_from=node.parent, frame_to=node.name, matrix=node.matrix, **extra)
    return scene


def to_object(model: MeshModel) -> Any:
    """What :func:`from_trimesh` was given, rebuilt: a Trimesh for a mesh, a Scene for a scene."""
    return to_scene(model) if model.kind == "scene" else to_trimesh(model, 0)


# Each channel's weight in the collapse cost unless the caller names it: an
# attribute difference of 1 weighs as much as a distance of this share of
# the bounding-box diagonal. Texture coordinates in [0, 1] and unit normals
# have like ranges. Texture coordinates weigh less: their seams carry their
# own plane quadrics in the engine, which hold the charts' outlines, and
# inside a chart the texture follows the surface, so a heavier weight buys
# little texture error for its geometry (bench/results/attributes.md).
# Colours have no entry: their default follows the target (colour_weight).
DEFAULT_WEIGHTS: Dict[str, float] = {"uv": 0.025, "normals": 0.05}

# The default colour weight per output triangle: a colour difference of 1
# (colours as fractions) weighs as much as a distance of this many times the
# area per target triangle over the bounding-box diagonal. A weight fixed to
# the diagonal leans further to geometry the coarser the output (on the
# coloured scans at 1 % the colour error was twice that at a weight in step
# with the triangles); this one grows with the output's triangles, so it
# keeps the colour within the peers' at every target, and at 10 % the
# geometry within 1.15x of the run without attributes
# (bench/results/attributes.md).
COLOUR_WEIGHT_PER_AREA = 80.0


def colour_weight(positions: np.ndarray, faces: np.ndarray, target_count: int) -> float:
    """The default weight of colours for simplifying to ``target_count`` triangles, as a share of the diagonal.

    :data:`COLOUR_WEIGHT_PER_AREA` times the surface's area over the target,
    over the squared bounding-box diagonal (so a scaled mesh has the same
    weight); 0 for a mesh of no extent or no area.

        >>> square = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], float)
        >>> colour_weight(square, np.array([[0, 1, 2], [0, 2, 3]]), 100)  # 80 * (1 / 100) / 2
        0.4
    """
    positions = np.asarray(positions, float)
    faces = np.asarray(faces, np.int64).reshape(-1, 3)
    if len(faces) == 0 or target_count < 1:
        return 0.0
    corner = positions[faces]
    area = 0.5 * float(np.linalg.norm(np.cross(corner[:, 1] - corner[:, 0], corner[:, 2] - corner[:, 0]),
                                      axis=1).sum())
    # The box of the vertices the faces use: a mask rather than a gather of
    # every corner, and each axis reduced as one contiguous row (a column
    # reduction over (n, 3) is many times slower). max and min are exact,
    # so the box is the same whichever way it is taken.
    used = np.zeros(len(positions), bool)
    used[faces.reshape(-1)] = True
    axes = np.ascontiguousarray(positions[used].T)
    diagonal2 = float(np.sum((axes.max(axis=1) - axes.min(axis=1)) ** 2))
    if not (diagonal2 > 0 and area > 0 and np.isfinite(area) and np.isfinite(diagonal2)):
        return 0.0
    return COLOUR_WEIGHT_PER_AREA * area / target_count / diagonal2


class RunInfo(NamedTuple):
    """What the engine reports of one run: as ``_native.simplify`` returns it."""

    status: str       # "ok" (a stopped or failed run raises)
    passes: int       # the greedy order's rounds
    collapses: int    # edges collapsed
    max_error: float  # largest quadric error of a collapse (input units to the fourth power)
    order: str        # "greedy"


def _pair_ids(part: np.ndarray, material: np.ndarray) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Per triangle an id of its (part, material) pair, and each id's part and material."""
    part = np.asarray(part, np.int64)
    material = np.asarray(material, np.int64)
    if len(part) == 0:
        return np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(0, np.int64)
    # Materials run from -1 (none): shift to 0.. so that one integer holds the pair.
    low = int(material.min())
    span = int(material.max()) - low + 1
    keys, ids = np.unique(part * span + (material - low), return_inverse=True)
    return ids.reshape(-1).astype(np.int64), keys // span, keys % span + low


def simplify_model(model: MeshModel, target_count: int, options: Any,
                   weights: Optional[Dict[str, float]] = None) -> Tuple[MeshModel, RunInfo]:
    """The model simplified to at most ``target_count`` triangles with its attributes, seams, materials and parts kept.

    The greedy order runs on the model's welded vertices (parts stay apart)
    with every wedge channel (:func:`wedge_channels`) priced in the collapse
    cost, each channel's weight from ``weights`` by name (``uv``,
    ``normals``, ``colours``; where not named :data:`DEFAULT_WEIGHTS`, and
    for colours :func:`colour_weight` of the target, which need no tuning
    for texture coordinates in [0, 1], unit normals and colours) times the
    mesh's bounding-box diagonal; a larger weight keeps
    the attribute closer at some cost in geometry. Seams keep one value per side, and each
    (part, material) pair is its own region of triangles, so part and
    material borders stay where they are. ``options`` is an
    :class:`~decimora_tools.options.EngineOptions` of the greedy order.

    The result shares ``materials``, ``parts``, ``nodes`` and the rest with
    the input; per surviving wedge its values are the collapses' (normals
    renormalised, colours clamped to 0..255).

        >>> import trimesh
        >>> from decimora_tools.options import EngineOptions
        >>> sphere = trimesh.creation.uv_sphere(count=[16, 16])
        >>> model = from_trimesh(sphere)
        >>> small, info = simplify_model(model, 100, EngineOptions())
        >>> len(small.faces) <= 100, info.order
        (True, 'greedy')
    """
    from . import _native

    if getattr(options, "lossless", False) or getattr(options, "order", "greedy") != "greedy":
        raise ValueError("simplify_model() carries attributes through the greedy order only: "
                         "give EngineOptions(order='greedy') without lossless")
    values, layout = wedge_channels(model)
    defaults = dict(DEFAULT_WEIGHTS)
    if any(name == "colours" for name, _, _ in layout) and "colours" not in (weights or {}):
        defaults["colours"] = colour_weight(model.positions, model.faces, target_count)
    column_weights = channel_weights(layout, {**defaults, **(weights or {})})
    group, part_of, material_of = _pair_ids(model.face_part, model.face_material)
    native = dict(options.native())
    native.pop("target_count", None)
    out = _native.simplify(
        np.ascontiguousarray(model.positions, dtype=np.float64), np.ascontiguousarray(model.faces, dtype=np.int64),
        corner_wedges=np.ascontiguousarray(model.corner_wedges, dtype=np.int64),
        wedge_values=np.ascontiguousarray(values, dtype=np.float64),
        attribute_weights=np.ascontiguousarray(column_weights, dtype=np.float64),
        face_material=group, **{**native, "target_count": int(target_count), "verbose": False})
    vertex_bytes, face_bytes, status, passes, collapses, max_error, order, _, wedge_bytes, value_bytes, group_bytes = out
    if status == "out_of_memory":
        raise MemoryError("the engine ran out of memory")
    positions = np.frombuffer(vertex_bytes, dtype=np.float64).reshape(-1, 3).copy()
    faces = np.frombuffer(face_bytes, dtype=np.int32).reshape(-1, 3).astype(np.int64)
    corner_wedges = np.frombuffer(wedge_bytes, dtype=np.int32).reshape(-1, 3).astype(np.int64)
    wedge_count = int(corner_wedges.max()) + 1 if corner_wedges.size else 0
    new_values = np.frombuffer(value_bytes, dtype=np.float64).reshape(wedge_count, values.shape[1])
    out_group = np.frombuffer(group_bytes, dtype=np.int32).astype(np.int64)
    wedge_vertex = np.zeros(wedge_count, np.int64)
    wedge_vertex[corner_wedges.reshape(-1)] = faces.reshape(-1)
    result = dataclasses.replace(
        model, positions=positions, faces=faces, corner_wedges=corner_wedges, wedge_vertex=wedge_vertex,
        face_material=material_of[out_group], face_part=part_of[out_group], uv=None, normals=None, colours=None)
    for name, start, width in layout:
        block = new_values[:, start:start + width]
        if name == "normals":
            length = np.linalg.norm(block, axis=1, keepdims=True)
            block = np.divide(block, length, out=np.zeros_like(block), where=length > 0)
        elif name == "colours":
            block = np.clip(np.rint(block * 255.0), 0, 255).astype(np.uint8)
        setattr(result, name, np.ascontiguousarray(block))
    return result, RunInfo(status, passes, collapses, max_error, order)
