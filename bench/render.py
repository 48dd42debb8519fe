"""Pictures of textured and coloured meshes beside their simplified copies: a numpy software rasteriser.

Orthographic camera, z-buffer, per-corner values interpolated linearly over
each triangle (exact under an orthographic camera), texture lookup with
wrapping (nearest texel of a 1024² image), Lambert shading by the face
normal so that the triangles of a coarse result show. Rasterising is
vectorised over (triangle, pixel) pairs within each triangle's pixel box.

Make the grids of bench/results/attributes/ (input, then each tool at 10 %
and 1 %), decimora's row when ``decimora_tools.attributes`` is importable:

    python -m bench.render [--meshes DIR] [--out bench/results/attributes] [--size 256]
"""

import argparse
import io
import subprocess
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import numpy as np

from .textured_inputs import NAMES, Attributed, default_meshes_dir, load_attributed, procedural_texture

# Per input: turn about the vertical axis (degrees), then tilt down, so that
# the camera sees the textured face of each model.
VIEWS: Dict[str, Tuple[float, float]] = {
    "spot": (-50.0, 15.0),
    "beast": (0.0, 10.0),
    "bunny-textured": (20.0, 10.0),
    "bunny-coloured": (20.0, 10.0),
    "nefertiti-coloured": (0.0, -80.0),
}
LIGHT = np.array([0.35, 0.45, 1.0]) / np.linalg.norm([0.35, 0.45, 1.0])
BACKGROUND = 1.0


def view_matrix(yaw: float, pitch: float) -> np.ndarray:
    """Rotation taking model coordinates (y up) to camera coordinates (x right, y up, +z towards the viewer)."""
    a, b = np.radians(yaw), np.radians(pitch)
    turn = np.array([[np.cos(a), 0, np.sin(a)], [0, 1, 0], [-np.sin(a), 0, np.cos(a)]])
    tilt = np.array([[1, 0, 0], [0, np.cos(b), -np.sin(b)], [0, np.sin(b), np.cos(b)]])
    return tilt @ turn


def frame(vertices: np.ndarray, rotation: np.ndarray, size: int) -> Tuple[np.ndarray, float]:
    """Centre and scale so that the input fills ``size`` pixels with a margin: ``(offset, scale)`` for pixels."""
    cam = vertices @ rotation.T
    lo, hi = cam.min(axis=0), cam.max(axis=0)
    scale = 0.92 * size / float(max(hi[0] - lo[0], hi[1] - lo[1]))
    return 0.5 * (lo + hi), scale


def rasterise(vertices: np.ndarray, faces: np.ndarray, corner_values: np.ndarray, rotation: np.ndarray,
              offset: np.ndarray, scale: float, size: int,
              texture: Optional[np.ndarray] = None) -> np.ndarray:
    """An RGB image ``(size, size, 3)`` in [0, 1].

    ``corner_values`` ``(F, 3, C)``: texture coordinates (C = 2, looked up in
    ``texture``) or RGB colours in [0, 1] (C = 3). The nearer of two
    overlapping triangles is the one drawn:

        >>> square = np.array([[-1, -1, 0], [1, -1, 0], [1, 1, 0], [-1, 1, 0]], float)
        >>> v = np.concatenate([square, square + [0, 0, 1]])       # a red square behind a green one
        >>> f = np.array([[0, 1, 2], [0, 2, 3], [4, 5, 6], [4, 6, 7]])
        >>> rgb = np.repeat([[1, 0, 0], [1, 0, 0], [0, 1, 0], [0, 1, 0]], 3, axis=0).reshape(4, 3, 3)
        >>> image = rasterise(v, f, rgb, np.eye(3), np.zeros(3), 4.0, 8)
        >>> image[4, 4].round(2).tolist()                          # green, lit face-on
        [0.0, 0.91, 0.0]
    """
    cam = (np.asarray(vertices, float) @ rotation.T - offset) * scale
    px = np.stack([cam[:, 0] + 0.5 * size, 0.5 * size - cam[:, 1], cam[:, 2]], axis=1)
    tri = px[faces]  # (F, 3, 3): x, y in pixels, z towards the viewer
    normal = np.cross(cam[faces[:, 1]] - cam[faces[:, 0]], cam[faces[:, 2]] - cam[faces[:, 0]])
    length = np.linalg.norm(normal, axis=1)
    keep = length > 0
    tri, values, normal = tri[keep], np.asarray(corner_values, float)[keep], normal[keep] / length[keep, None]
    shade = 0.3 + 0.7 * np.abs(normal @ LIGHT)

    x0 = np.clip(np.floor(tri[:, :, 0].min(axis=1)).astype(np.int64), 0, size - 1)
    x1 = np.clip(np.ceil(tri[:, :, 0].max(axis=1)).astype(np.int64), 0, size - 1)
    y0 = np.clip(np.floor(tri[:, :, 1].min(axis=1)).astype(np.int64), 0, size - 1)
    y1 = np.clip(np.ceil(tri[:, :, 1].max(axis=1)).astype(np.int64), 0, size - 1)
    w, h = x1 - x0 + 1, y1 - y0 + 1
    count = w * h
    owner = np.repeat(np.arange(len(tri)), count)
    local = np.arange(count.sum()) - np.repeat(np.cumsum(count) - count, count)
    x = x0[owner] + local % w[owner] + 0.5
    y = y0[owner] + local // w[owner] + 0.5

    # Barycentric weights of each pixel centre in its triangle.
    a, b, c = tri[owner, 0], tri[owner, 1], tri[owner, 2]
    den = (b[:, 1] - c[:, 1]) * (a[:, 0] - c[:, 0]) + (c[:, 0] - b[:, 0]) * (a[:, 1] - c[:, 1])
    with np.errstate(divide="ignore", invalid="ignore"):
        l0 = ((b[:, 1] - c[:, 1]) * (x - c[:, 0]) + (c[:, 0] - b[:, 0]) * (y - c[:, 1])) / den
        l1 = ((c[:, 1] - a[:, 1]) * (x - c[:, 0]) + (a[:, 0] - c[:, 0]) * (y - c[:, 1])) / den
        l2 = 1 - l0 - l1
    inside = (l0 >= -1e-9) & (l1 >= -1e-9) & (l2 >= -1e-9) & np.isfinite(l0)
    owner, x, y, l0, l1, l2 = owner[inside], x[inside], y[inside], l0[inside], l1[inside], l2[inside]
    depth = l0 * a[inside, 2] + l1 * b[inside, 2] + l2 * c[inside, 2]

    # The z-buffer: per pixel, the fragment nearest the viewer.
    pixel = y.astype(np.int64) * size + x.astype(np.int64)
    order = np.lexsort((-depth, pixel))
    first = order[np.r_[True, pixel[order][1:] != pixel[order][:-1]]]
    f, bary = owner[first], np.stack([l0[first], l1[first], l2[first]], axis=1)
    value = np.einsum("ij,ijk->ik", bary, values[f])
    if value.shape[1] == 2:
        if texture is None:
            texture = procedural_texture()
        th, tw = texture.shape[:2]
        col = np.floor(value[:, 0] % 1.0 * tw).astype(np.int64) % tw
        row = np.floor((1.0 - value[:, 1] % 1.0) * th).astype(np.int64) % th
        colour = texture[row, col, :3] / 255.0
    else:
        colour = np.clip(value[:, :3], 0.0, 1.0)
    image = np.full((size * size, 3), BACKGROUND)
    image[pixel[first]] = colour * shade[f, None]
    return image.reshape(size, size, 3)


# ---------------------------------------------------------------------------
# The grids


def results_for(a: Attributed, target: int) -> List[Tuple[str, Optional[Tuple[np.ndarray, np.ndarray, np.ndarray]]]]:
    """(tool, (vertices, faces, corner values) or None when it cannot run) of every tool at ``target``."""
    from .compare.attributed import SIMPLIFIERS

    out = []
    for tool, prepare in SIMPLIFIERS.items():
        try:
            go = prepare(a.vertices, a.faces, a.kind, a.values)
        except ImportError:
            continue
        out.append((tool, go(target)))
    return out


def grid(a: Attributed, size: int, ratios: Tuple[float, ...] = (0.1, 0.01)) -> Tuple[bytes, List[str]]:
    """A PNG: one row per tool, the input then each ratio. Returns the PNG and the rows' tools."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from PIL import Image

    texture = procedural_texture()
    rotation = view_matrix(*VIEWS[a.name])
    offset, scale = frame(a.vertices, rotation, size)
    source = rasterise(a.vertices, a.faces, a.values[a.faces], rotation, offset, scale, size, texture)
    rows: Dict[str, List[Tuple[str, np.ndarray]]] = {}
    for ratio in ratios:
        target = max(4, int(round(ratio * len(a.faces))))
        for tool, result in results_for(a, target):
            v, f, values = result
            image = rasterise(v, f, values, rotation, offset, scale, size, texture)
            rows.setdefault(tool, []).append(("%s %g %% (%d triangles)" % (tool, 100 * ratio, len(f)), image))
    tools = list(rows)
    fig, axes = plt.subplots(len(tools), 1 + len(ratios), figsize=((1 + len(ratios)) * size / 100,
                                                                  len(tools) * (size + 22) / 100), dpi=100,
                             squeeze=False)
    for r, tool in enumerate(tools):
        panels = [("input (%d triangles)" % len(a.faces), source)] + rows[tool]
        for c, (title, image) in enumerate(panels):
            ax = axes[r][c]
            ax.imshow(image, interpolation="nearest")
            ax.set_title(title, fontsize=7, pad=2)
            ax.axis("off")
    fig.subplots_adjust(left=0, right=1, bottom=0, top=1 - 16 / (len(tools) * (size + 22)), wspace=0.02,
                        hspace=0.12)
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=100)
    plt.close(fig)
    # A 256-colour palette keeps each grid small; the texture has few hues.
    buf.seek(0)
    small = io.BytesIO()
    Image.open(buf).convert("RGB").quantize(colors=256, method=Image.Quantize.MEDIANCUT).save(small, "PNG",
                                                                                              optimize=True)
    return small.getvalue(), tools


def commit() -> str:
    try:
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                              cwd=Path(__file__).resolve().parent, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--meshes", default=str(default_meshes_dir()), help="folder of the real meshes (DECIMORA_MESHES)")
    ap.add_argument("--out", default=str(Path(__file__).resolve().parent / "results" / "attributes"))
    ap.add_argument("--size", type=int, default=256, help="pixels per panel side")
    ap.add_argument("--only", nargs="+", choices=NAMES, default=list(NAMES))
    args = ap.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    for name in args.only:
        a = load_attributed(name, Path(args.meshes))
        png, tools = grid(a, args.size)
        (out / (name + ".png")).write_bytes(png)
        print("%s.png: %s, %d kB (commit %s)" % (name, ", ".join(tools), len(png) // 1024, commit()), flush=True)


if __name__ == "__main__":
    main()
