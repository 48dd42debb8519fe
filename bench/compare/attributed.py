"""Simplifiers that carry one attribute: texture coordinates or vertex colours.

Each entry of SIMPLIFIERS is ``prepare(vertices, faces, kind, values)``,
which builds the tool's own input beforehand and returns ``go(target)``, the
call a benchmark times; ``go`` returns the result's vertices, faces and
corner values ``(F, 3, C)``, the form ``bench.attribute_error`` measures.
The input is a vertex buffer (one vertex per position and value, seams where
equal positions carry different values), ``kind`` ``"uv"`` or ``"colour"``
(RGB in [0, 1]).

- decimora: ``decimora_tools.attributes.simplify_model`` on the model
  ``from_trimesh`` makes of the buffer (positions welded, one wedge per value),
  the greedy order, default weights and options unless given;
- meshoptimizer: ``simplify_with_attributes`` with weight 1 per channel (its
  attributes in [0, 1], as the library's documentation advises), error limit
  lifted so the count decides, no options;
- pymeshlab: for texture coordinates its texture-aware quadric decimation
  (wedge coordinates, read from an OBJ with a material, as that filter needs
  every face to name a texture); for colours its quadric decimation on the
  coloured vertices. Both with preserveboundary.

A tool that is not installed raises ImportError from ``prepare``.
"""

import os
import shutil
import tempfile
from typing import Any, Callable, Dict, Optional, Tuple

import numpy as np

Output = Tuple[np.ndarray, np.ndarray, np.ndarray]
Go = Callable[[int], Output]
Prepare = Callable[[np.ndarray, np.ndarray, str, np.ndarray], Go]

MESHOPTIMIZER_WEIGHT = 1.0


def _as_trimesh(vertices: np.ndarray, faces: np.ndarray, kind: str, values: np.ndarray):
    import trimesh

    mesh = trimesh.Trimesh(vertices=vertices, faces=faces, process=False)
    if kind == "uv":
        mesh.visual = trimesh.visual.TextureVisuals(uv=values)
    else:
        rgba = np.concatenate([np.rint(255 * np.clip(values, 0, 1)), np.full((len(values), 1), 255)], axis=1)
        mesh.visual = trimesh.visual.ColorVisuals(mesh, vertex_colors=rgba.astype(np.uint8))
    return mesh


def prepare_decimora(vertices: np.ndarray, faces: np.ndarray, kind: str, values: np.ndarray,
                     options: Optional[Dict[str, Any]] = None) -> Go:
    """``options``: EngineOptions fields, and ``weights`` (simplify_model's, by channel name)."""
    from decimora_tools.attributes import from_trimesh, simplify_model
    from decimora_tools.options import EngineOptions

    model = from_trimesh(_as_trimesh(vertices, faces, kind, values))
    options = dict(options or {})
    weights = options.pop("weights", None)
    engine = EngineOptions(**options)

    def go(target: int) -> Output:
        out, _ = simplify_model(model, target, engine, weights)
        if kind == "uv":
            corners = np.asarray(out.uv, float)[out.corner_wedges]
        else:
            corners = np.asarray(out.colours, float)[out.corner_wedges][:, :, :3] / 255.0
        return out.positions, out.faces, corners

    return go


def prepare_meshoptimizer(vertices: np.ndarray, faces: np.ndarray, kind: str, values: np.ndarray) -> Go:
    import meshoptimizer  # noqa: F401  (ImportError when the peer is missing)

    from ..attribute_error import meshoptimizer_with_attributes

    weights = np.full(values.shape[1], MESHOPTIMIZER_WEIGHT)

    def go(target: int) -> Output:
        out = meshoptimizer_with_attributes(vertices, faces, values, weights, target / len(faces))
        return vertices, out, values[out]

    return go


def _write_textured_obj(folder: str, positions: np.ndarray, faces: np.ndarray, corner_uv: np.ndarray) -> str:
    """An OBJ whose faces name a material with a (blank) texture: what the texture-aware filter reads."""
    from PIL import Image

    Image.new("RGB", (8, 8)).save(os.path.join(folder, "texture.png"))
    with open(os.path.join(folder, "mesh.mtl"), "w") as fh:
        fh.write("newmtl textured\nmap_Kd texture.png\n")
    path = os.path.join(folder, "mesh.obj")
    with open(path, "w") as fh:
        fh.write("mtllib mesh.mtl\n")
        np.savetxt(fh, positions, fmt="v %.17g %.17g %.17g")
        np.savetxt(fh, corner_uv.reshape(-1, 2), fmt="vt %.17g %.17g")
        fh.write("usemtl textured\n")
        wedge = np.arange(3 * len(faces)).reshape(-1, 3) + 1
        np.savetxt(fh, np.stack([faces + 1, wedge], axis=-1).reshape(-1, 6), fmt="f %d/%d %d/%d %d/%d")
    return path


def prepare_pymeshlab(vertices: np.ndarray, faces: np.ndarray, kind: str, values: np.ndarray) -> Go:
    import pymeshlab

    ms = pymeshlab.MeshSet()
    if kind == "uv":
        # Positions welded, so that a seam is not an open border; the
        # coordinates ride on the corners.
        positions, welded = np.unique(vertices, axis=0, return_inverse=True)
        folder = tempfile.mkdtemp(prefix="decimora-pml-")
        try:
            ms.load_new_mesh(_write_textured_obj(folder, positions, welded.reshape(-1)[faces], values[faces]))
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    else:
        rgba = np.concatenate([np.clip(values, 0, 1), np.ones((len(values), 1))], axis=1)
        ms.add_mesh(pymeshlab.Mesh(vertex_matrix=vertices, face_matrix=np.asarray(faces, np.int32),
                                   v_color_matrix=rgba))

    def go(target: int) -> Output:
        run = pymeshlab.MeshSet()
        run.add_mesh(ms.current_mesh())
        if kind == "uv":
            run.meshing_decimation_quadric_edge_collapse_with_texture(targetfacenum=target, preserveboundary=True)
        else:
            run.meshing_decimation_quadric_edge_collapse(targetfacenum=target, preserveboundary=True)
        m = run.current_mesh()
        f = m.face_matrix()
        if kind == "uv":
            corners = m.wedge_tex_coord_matrix().reshape(-1, 3, 2)
        else:
            corners = m.vertex_color_matrix()[:, :3][f]
        return m.vertex_matrix(), f, corners

    return go


SIMPLIFIERS: Dict[str, Prepare] = {
    "decimora": prepare_decimora,
    "meshoptimizer": prepare_meshoptimizer,
    "pymeshlab": prepare_pymeshlab,
}
