"""The attribute benchmark's inputs: textured and coloured meshes, made on the spot.

- ``spot`` and ``beast``: the real meshes with their own texture coordinates
  (their images are not in the meshes folder; :func:`procedural_texture`
  stands in for them when rendering);
- ``bunny-textured``: stanford-bunny unwrapped by xatlas (charts packed into
  the unit square, seams where charts meet), textured by
  :func:`procedural_texture`;
- ``bunny-coloured``, ``nefertiti-coloured``: the two scans with vertex
  colours from ``bench.attribute_error.banded_colours`` (smooth hues and
  sharp bands), rounded to 8-bit levels;
- :func:`textured_coloured_scan`: the unwrapped scan with the coloured scan's
  colours as well (texture seams and vertex colours on one mesh).

Every input is a vertex buffer as a renderer holds it: one vertex per
(position, value) pair, so a seam is where equal positions carry different
values. Nothing is committed: the unwrap is cached in a work folder outside
the checkout and made again when missing.

Write the inputs as files the ``decimora`` command reads (OBJ + MTL + PNG for
the textured scan, PLY with colours for the coloured ones):

    python -m bench.textured_inputs --out /tmp/decimora-textured
"""

import argparse
import os
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import numpy as np

TEXTURED = ("spot", "beast", "bunny-textured")
COLOURED = ("bunny-coloured", "nefertiti-coloured")
NAMES = TEXTURED + COLOURED
SCAN = "stanford-bunny.obj"
COLOURED_SCANS = {"bunny-coloured": SCAN, "nefertiti-coloured": "nefertiti.obj"}


@dataclass
class Attributed:
    """A vertex buffer with one attribute: ``values`` ``(V, C)`` of ``kind`` ``"uv"`` or ``"colour"`` (RGB in [0, 1])."""

    name: str
    vertices: np.ndarray
    faces: np.ndarray
    kind: str
    values: np.ndarray


def default_meshes_dir() -> Path:
    """DECIMORA_MESHES, else ../shared/meshes beside the checkout."""
    env = os.environ.get("DECIMORA_MESHES")
    return Path(env) if env else Path(__file__).resolve().parents[2] / "shared" / "meshes"


def default_cache_dir() -> Path:
    return Path(tempfile.gettempdir()) / "decimora-bench-attributes"


def procedural_texture(size: int = 1024) -> np.ndarray:
    """An RGB image ``(size, size, 3)`` uint8: a 16x16 checker over a hue ramp, dark lines every cell.

    A texture coordinate that drifts by a fraction of a cell shows as a bent
    line; one merged across a seam shows as a smear of the wrong hue.
    """
    t = (np.arange(size) + 0.5) / size
    u, v = np.meshgrid(t, t[::-1])  # row 0 is v = 1, as images are stored
    hue = np.stack([0.55 + 0.45 * np.cos(2 * np.pi * (u + 0.0 / 3)),
                    0.55 + 0.45 * np.cos(2 * np.pi * (v + 1.0 / 3)),
                    0.55 + 0.45 * np.cos(2 * np.pi * (u + v + 2.0 / 3))], axis=-1)
    checker = ((np.floor(16 * u) + np.floor(16 * v)) % 2)[..., None]
    cell_u, cell_v = (16 * u) % 1.0, (16 * v) % 1.0
    line = ((np.minimum(cell_u, 1 - cell_u) < 0.04) | (np.minimum(cell_v, 1 - cell_v) < 0.04))[..., None]
    rgb = hue * (0.65 + 0.35 * checker)
    rgb = np.where(line, 0.12, rgb)
    return np.clip(np.round(255 * rgb), 0, 255).astype(np.uint8)


def _load(path: Path):
    import trimesh

    return trimesh.load(str(path), force="mesh", process=False)


def unwrapped_scan(meshes: Path, cache: Path) -> Attributed:
    """stanford-bunny with xatlas texture coordinates; the unwrap is cached in ``cache``."""
    mesh = _load(Path(meshes) / SCAN)
    cache.mkdir(parents=True, exist_ok=True)
    stored = cache / "bunny-xatlas.npz"
    if stored.exists():
        with np.load(stored) as data:
            vmap, faces, uv = data["vmap"], data["faces"], data["uv"]
    else:
        import xatlas

        vmap, faces, uv = xatlas.parametrize(np.asarray(mesh.vertices, np.float32),
                                             np.asarray(mesh.faces, np.uint32))
        np.savez(stored, vmap=vmap, faces=faces, uv=uv)
    vertices = np.asarray(mesh.vertices, np.float64)[vmap]
    return Attributed("bunny-textured", vertices, np.asarray(faces, np.int64), "uv", np.asarray(uv, np.float64))


def load_attributed(name: str, meshes: Optional[Path] = None, cache: Optional[Path] = None) -> Attributed:
    """One input of NAMES."""
    from .attribute_error import banded_colours

    meshes = Path(meshes) if meshes else default_meshes_dir()
    if name in ("spot", "beast"):
        mesh = _load(meshes / (name + ".obj"))
        return Attributed(name, np.asarray(mesh.vertices, np.float64), np.asarray(mesh.faces, np.int64), "uv",
                          np.asarray(mesh.visual.uv, np.float64))
    if name == "bunny-textured":
        return unwrapped_scan(meshes, Path(cache) if cache else default_cache_dir())
    if name in COLOURED_SCANS:
        mesh = _load(meshes / COLOURED_SCANS[name])
        v = np.asarray(mesh.vertices, np.float64)
        # Held as 8-bit levels, as a PLY holds them, so that no tool's own
        # rounding to 8 bits counts as error.
        colours = np.rint(255 * banded_colours(v)) / 255
        return Attributed(name, v, np.asarray(mesh.faces, np.int64), "colour", colours)
    raise ValueError("no attributed input %r (one of %s)" % (name, ", ".join(NAMES)))


def textured_coloured_scan(meshes: Optional[Path] = None, cache: Optional[Path] = None):
    """``bunny-textured`` and, per vertex of its buffer, ``bunny-coloured``'s colours ``(V, 3)`` in [0, 1].

    The colours are a function of the position, so the two sides of a
    texture seam carry the same colour: the seams are the texture's alone.
    """
    from .attribute_error import banded_colours

    textured = load_attributed("bunny-textured", meshes, cache)
    scan = load_attributed("bunny-coloured", meshes)
    # Colours of the welded scan, taken by position (the buffer's vertices
    # are the scan's, repeated on seams), so they match bunny-coloured.
    colours = np.rint(255 * banded_colours(scan.vertices)) / 255
    lookup = {tuple(p): i for i, p in enumerate(scan.vertices)}
    index = np.array([lookup[tuple(p)] for p in textured.vertices], np.int64)
    return textured, colours[index]


def to_trimesh(a: Attributed, texture: Optional[np.ndarray] = None):
    """The input as a trimesh mesh with its visuals: texture coordinates and an image, or vertex colours."""
    import trimesh
    from PIL import Image

    mesh = trimesh.Trimesh(vertices=a.vertices, faces=a.faces, process=False)
    if a.kind == "uv":
        image = Image.fromarray(procedural_texture() if texture is None else texture)
        mesh.visual = trimesh.visual.TextureVisuals(uv=a.values, image=image)
    else:
        rgba = np.concatenate([np.round(255 * a.values), np.full((len(a.values), 1), 255)], axis=1)
        mesh.visual = trimesh.visual.ColorVisuals(mesh, vertex_colors=rgba.astype(np.uint8))
    return mesh


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--meshes", default=str(default_meshes_dir()), help="folder of the real meshes (DECIMORA_MESHES)")
    ap.add_argument("--out", default=str(default_cache_dir()), help="folder to write the files to")
    args = ap.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    textured = to_trimesh(load_attributed("bunny-textured", Path(args.meshes), out))
    textured.export(str(out / "bunny-textured.obj"))
    for name in COLOURED:
        to_trimesh(load_attributed(name, Path(args.meshes))).export(str(out / (name + ".ply")))
    print("wrote bunny-textured.obj (with its MTL and PNG) and %s to %s"
          % (", ".join(n + ".ply" for n in COLOURED), out))


if __name__ == "__main__":
    main()
