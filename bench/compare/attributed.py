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

``chart_count`` counts a result's texture charts; run as a module it prints
them for every tool on the textured inputs (a chart that vanishes takes its
part of the texture with it):

    python -m bench.compare.attributed
"""

import argparse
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


def chart_count(vertices: np.ndarray, faces: np.ndarray, corner_uv: np.ndarray) -> int:
    """Texture charts: triangles joined where they share an edge with the same position and coordinates at both ends.

        >>> v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], float)
        >>> f = np.array([[0, 1, 2], [2, 1, 3]])
        >>> uv = v[f][:, :, :2]
        >>> chart_count(v, f, uv), chart_count(v, f, np.stack([uv[0], uv[1] + 2]))
        (1, 2)
    """
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    corners = np.concatenate([np.asarray(vertices, float)[faces].reshape(-1, 3),
                              np.asarray(corner_uv, float).reshape(-1, 2)], axis=1)
    _, wedge = np.unique(corners, axis=0, return_inverse=True)
    wedge = wedge.reshape(-1, 3)
    n = int(wedge.max()) + 1 if wedge.size else 0
    rows, cols = wedge.ravel(), np.roll(wedge, -1, axis=1).ravel()
    _, label = connected_components(coo_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n)), directed=False)
    return int(len(np.unique(label[wedge[:, 0]])))


def main() -> None:
    from ..textured_inputs import TEXTURED, load_attributed

    ap = argparse.ArgumentParser(description="Texture charts of each tool's result on the textured inputs.")
    ap.add_argument("--ratios", nargs="+", type=float, default=[0.5, 0.1, 0.01])
    args = ap.parse_args()
    print("| input | to | input charts | " + " | ".join(SIMPLIFIERS) + " |")
    print("|---|---:|---:|" + "---:|" * len(SIMPLIFIERS))
    for name in TEXTURED:
        a = load_attributed(name)
        gos = {}
        for tool, prepare in SIMPLIFIERS.items():
            try:
                gos[tool] = prepare(a.vertices, a.faces, a.kind, a.values)
            except ImportError:
                pass
        base = chart_count(a.vertices, a.faces, a.values[a.faces])
        for ratio in args.ratios:
            cells = []
            for tool in SIMPLIFIERS:
                if tool not in gos:
                    cells.append("—")
                    continue
                v, f, uv = gos[tool](max(4, int(round(ratio * len(a.faces)))))
                cells.append("%d (%d triangles)" % (chart_count(v, f, uv), len(f)))
            print("| %s | %g %% | %d | %s |" % (name, 100 * ratio, base, " | ".join(cells)), flush=True)


if __name__ == "__main__":
    main()
