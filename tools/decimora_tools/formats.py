"""Writing a mesh or scene with what it carries, in each output format, and what a format cannot hold.

:func:`export_files` gives every file an output is made of, by name: the
main file, and beside it an OBJ's MTL and textures or a glTF's buffer.
Texture images are the bytes the input file held (:func:`~decimora_tools.io.original_image`),
copied, never encoded again (a GLB or glTF embeds those bytes too, where they
are PNG or JPEG); an image made in memory is written as PNG.
Side files are named after the main file (``small.obj`` -> ``small.mtl``,
``small_skin.png``), so outputs sharing a folder never share a side file.

What each format holds:

- obj: texture coordinates, normals, vertex colours (RGB), materials and
  their textures, each part as an object (``o``) named after its node; node
  transforms are applied to the vertices. Readers take vertex colours only
  when every vertex has them: beside coloured parts, a part without colours
  gets the one it shows (its material's, else trimesh's grey of a plain mesh);
- glb, gltf: all of it, the scene's nodes, names and transforms included;
- ply: texture coordinates, normals, vertex colours; one mesh;
- stl, off: geometry only; one mesh.

    >>> import trimesh
    >>> sorted(export_files(trimesh.creation.box(), "obj", "box.obj"))
    ['box.obj']
    >>> dropped_by(trimesh.creation.box(), "stl")
    []
"""
from __future__ import annotations

import json
import os
import re
from typing import Any, Dict, List, Sequence, Tuple

import numpy as np
import trimesh

from .io import given_normals, has_attributes, is_stand_in, original_image

__all__ = ["export_files", "dropped_by", "instances", "write_object", "save", "watertight", "triangles_of",
           "input_files", "FORMAT_HOLDS"]

# What each output format can hold of: uv, normals, colours, alpha (colours
# that are not all opaque), materials, parts (several meshes), transforms (a
# node graph).
FORMAT_HOLDS = {
    "obj": {"uv", "normals", "colours", "materials", "parts"},
    "glb": {"uv", "normals", "colours", "alpha", "materials", "parts", "transforms"},
    "gltf": {"uv", "normals", "colours", "alpha", "materials", "parts", "transforms"},
    "ply": {"uv", "normals", "colours", "alpha"},
    "stl": set(),
    "off": set(),
}

_NAMES = {"uv": "texture coordinates", "normals": "normals", "colours": "vertex colours",
          "alpha": "colour transparency (alpha)", "materials": "materials"}


def instances(obj: Any) -> List[Tuple[str, np.ndarray, trimesh.Trimesh]]:
    """(node name, 4x4 world transform, mesh) of every placed mesh, in the scene graph's order."""
    if isinstance(obj, trimesh.Trimesh):
        return [("geometry_0", np.eye(4), obj)]
    out = []
    for node in obj.graph.nodes_geometry:
        matrix, name = obj.graph[node]
        mesh = obj.geometry.get(name)
        if isinstance(mesh, trimesh.Trimesh) and len(mesh.faces):
            out.append((str(node), np.asarray(matrix, dtype=np.float64), mesh))
    return out


def _channels(mesh: trimesh.Trimesh) -> Dict[str, Any]:
    """The visuals of one mesh: uv (V, 2), normals (V, 3), colours (V, 4) uint8, material; absent ones left out."""
    out: Dict[str, Any] = {}
    visual = mesh.visual
    kind = getattr(visual, "kind", None)
    if kind == "texture":
        if getattr(visual, "uv", None) is not None and len(visual.uv) == len(mesh.vertices):
            out["uv"] = np.asarray(visual.uv, dtype=np.float64)
        if not is_stand_in(visual.material):
            out["materials"] = visual.material
    elif kind in ("vertex", "face"):
        out["colours"] = np.asarray(visual.vertex_colors, dtype=np.uint8)
    if given_normals(mesh):
        out["normals"] = np.asarray(mesh.vertex_normals, dtype=np.float64)
    return out


def _has(obj: Any) -> List[str]:
    """What the object carries, among uv, normals, colours, materials, parts and transforms."""
    placed = instances(obj)
    found = set()
    for _, _, mesh in placed:
        channels = _channels(mesh)
        found.update(channels)
        if "colours" in channels and (channels["colours"][:, 3] < 255).any():
            found.add("alpha")
    if len(placed) > 1:
        found.add("parts")
    if any(not np.allclose(matrix, np.eye(4)) for _, matrix, _ in placed):
        found.add("transforms")
    return [c for c in ("uv", "normals", "colours", "alpha", "materials", "parts", "transforms") if c in found]


def dropped_by(obj: Any, fmt: str) -> List[str]:
    """What writing ``obj`` as ``fmt`` leaves out, in words (empty when the format holds it all)."""
    holds = FORMAT_HOLDS[fmt]
    out = []
    for what in _has(obj):
        if what in holds:
            continue
        if what == "parts":
            out.append(f"{len(instances(obj))} parts (merged into one mesh)")
        elif what == "transforms":
            if "parts" in holds:
                out.append("node transforms (applied to the vertices)")
        elif what != "alpha" or "colours" in holds:  # without colours, no word on their alpha
            out.append(_NAMES[what])
    return out


def _placed(matrix: np.ndarray, mesh: trimesh.Trimesh, channels: Dict[str, Any]) -> Tuple[np.ndarray, Any]:
    """World positions and normals of a placed mesh."""
    vertices = np.asarray(mesh.vertices, dtype=np.float64)
    normals = channels.get("normals")
    if np.array_equal(matrix, np.eye(4)):
        return vertices, normals
    vertices = trimesh.transform_points(vertices, matrix)
    if normals is not None:
        normals = normals @ np.linalg.inv(matrix[:3, :3])  # the inverse transpose, applied to row vectors
        length = np.linalg.norm(normals, axis=1, keepdims=True)
        normals = normals / np.where(length > 0, length, 1.0)
    return vertices, normals


def _one_mesh(obj: Any, fmt: str) -> trimesh.Trimesh:
    """The object as one placed mesh with the channels ``fmt`` holds (those every part has)."""
    placed = instances(obj)
    holds = FORMAT_HOLDS[fmt]
    parts = [(matrix, mesh, _channels(mesh)) for _, matrix, mesh in placed]
    if len(parts) == 1 and np.array_equal(parts[0][0], np.eye(4)) and set(parts[0][2]) <= holds:
        return parts[0][1]
    vertices, faces, offset = [], [], 0
    common = {c for c in ("uv", "normals", "colours") if c in holds and all(c in ch for _, _, ch in parts)}
    stacked: Dict[str, List[np.ndarray]] = {c: [] for c in common}
    for matrix, mesh, ch in parts:
        v, n = _placed(matrix, mesh, ch)
        vertices.append(v)
        faces.append(np.asarray(mesh.faces, dtype=np.int64) + offset)
        offset += len(v)
        for c in common:
            stacked[c].append(n if c == "normals" else ch[c])
    joined = {c: np.concatenate(stacked[c]) for c in common}
    kwargs = {"vertex_normals": joined["normals"]} if "normals" in joined else {}
    out = trimesh.Trimesh(vertices=np.concatenate(vertices), faces=np.concatenate(faces), process=False,
                          validate=False, **kwargs)
    if "uv" in joined:
        out.visual = trimesh.visual.TextureVisuals(uv=joined["uv"])
    elif "colours" in joined:
        out.visual = trimesh.visual.ColorVisuals(out, vertex_colors=joined["colours"])
    return out


def _safe_name(text: str, fallback: str) -> str:
    """A file or material name of letters, digits, '.', '_' and '-' only (no folders, no spaces)."""
    name = re.sub(r"[^A-Za-z0-9._-]+", "_", os.path.basename(str(text).replace("\\", "/"))).strip("._")
    return name or fallback


def _image_suffix(data: bytes) -> str:
    for magic, suffix in ((b"\x89PNG", ".png"), (b"\xff\xd8", ".jpg"), (b"RIFF", ".webp"), (b"BM", ".bmp"),
                          (b"GIF8", ".gif")):
        if data.startswith(magic):
            return suffix
    return ".img"


def _image_bytes(image) -> bytes:
    data = original_image(image)
    if data is not None:
        return data
    import io

    buffer = io.BytesIO()
    image.save(buffer, format="PNG")
    return buffer.getvalue()


def _rows(form: str, values: np.ndarray) -> str:
    if not len(values):
        return ""
    per_row = values.shape[1]
    return (form * len(values)) % tuple(values.reshape(-1, per_row).ravel().tolist())


def _floats(values: Any) -> np.ndarray:
    return np.asarray(values, dtype=np.float64) / 255.0


def _diffuse(material: Any) -> np.ndarray:
    """A material's diffuse RGB (0 to 1), as its MTL's ``Kd`` line gives it; glTF's default base colour is white."""
    if type(material).__name__ == "PBRMaterial":
        factor = material.baseColorFactor
        if factor is None:
            return np.ones(3)
        return np.asarray(factor, dtype=np.float64)[:3] / (255.0 if np.asarray(factor).dtype == np.uint8 else 1.0)
    return _floats(material.diffuse)[:3]


def _shown_colour(material: Any) -> np.ndarray:
    """The RGB (0 to 1) to write for a part without vertex colours in a file with them: its material's diffuse
    colour, else the colour trimesh gives a mesh without colours.

    Both readers keep a material part's material and set these colours aside
    (``vertex_attributes``); they read a plain part back with the colours
    trimesh showed for it before (``visual.vertex_colors``).
    """
    if material is None:
        return _floats(trimesh.visual.color.DEFAULT_COLOR)[:3]
    return _diffuse(material)


def _material_lines(material: Any, name: str, texture: str) -> List[str]:
    if type(material).__name__ == "PBRMaterial":
        ambient, specular, glossiness = np.zeros(3), np.zeros(3), 1.0
    else:
        ambient, specular = (_floats(getattr(material, k))[:3] for k in ("ambient", "specular"))
        glossiness = float(getattr(material, "glossiness", 1.0) or 1.0)
    lines = [f"newmtl {name}", "Ka %.6f %.6f %.6f" % tuple(ambient), "Kd %.6f %.6f %.6f" % tuple(_diffuse(material)),
             "Ks %.6f %.6f %.6f" % tuple(specular), f"Ns {glossiness:.6f}"]
    if texture:
        lines.append(f"map_Kd {texture}")
    return lines


def _material_image(material: Any):
    if type(material).__name__ == "PBRMaterial":
        return material.baseColorTexture
    return getattr(material, "image", None)


def _obj_files(obj: Any, name: str) -> Dict[str, bytes]:
    stem = os.path.splitext(name)[0]
    files: Dict[str, bytes] = {}
    mtl: List[str] = []
    names: Dict[int, str] = {}
    body: List[str] = []
    counts = {"v": 0, "vt": 0, "vn": 0}
    scene = isinstance(obj, trimesh.Scene)
    # A usemtl holds until the next one, and OBJ has no line that ends it:
    # parts without a material come first.
    placed = [(node, matrix, mesh, _channels(mesh)) for node, matrix, mesh in instances(obj)]
    placed.sort(key=lambda item: "materials" in item[3])
    # Readers take a file's vertex colours only when every vertex line has
    # them (trimesh's and this package's alike): a part without colours is
    # written in the colour it shows (see _shown_colour).
    coloured = any("colours" in item[3] for item in placed)
    for node, matrix, mesh, ch in placed:
        vertices, normals = _placed(matrix, mesh, ch)
        if scene:
            body.append(f"o {_safe_name(node, 'part')}")
        if coloured:
            rgb = (_floats(ch["colours"])[:, :3] if "colours" in ch
                   else np.broadcast_to(_shown_colour(ch.get("materials")), (len(vertices), 3)))
            body.append(_rows("v %.9g %.9g %.9g %.6g %.6g %.6g\n", np.column_stack([vertices, rgb])))
        else:
            body.append(_rows("v %.9g %.9g %.9g\n", vertices))
        if "uv" in ch:
            body.append(_rows("vt %.9g %.9g\n", ch["uv"]))
        if normals is not None:
            body.append(_rows("vn %.9g %.9g %.9g\n", normals))
        material = ch.get("materials")
        if material is not None:
            if id(material) not in names:
                label = _safe_name(getattr(material, "name", None) or "", f"material_{len(names)}")
                while label in names.values():
                    label += "_"
                names[id(material)] = label
                image = _material_image(material)
                texture = ""
                if image is not None:
                    data = _image_bytes(image)
                    source = image.info.get("file_path") or label
                    base = os.path.splitext(_safe_name(source, label))[0]
                    texture = f"{_safe_name(stem, 'mesh')}_{base}{_image_suffix(data)}"
                    while texture in files:
                        texture = "_" + texture
                    files[texture] = data
                mtl.extend(_material_lines(material, label, texture) + [""])
            body.append(f"usemtl {names[id(material)]}")
        faces = np.asarray(mesh.faces, dtype=np.int64)
        columns = [faces + counts["v"] + 1]
        if "uv" in ch and normals is not None:
            form = "f %d/%d/%d %d/%d/%d %d/%d/%d\n"
            columns = [faces + counts["v"] + 1, faces + counts["vt"] + 1, faces + counts["vn"] + 1]
        elif "uv" in ch:
            form = "f %d/%d %d/%d %d/%d\n"
            columns = [faces + counts["v"] + 1, faces + counts["vt"] + 1]
        elif normals is not None:
            form = "f %d//%d %d//%d %d//%d\n"
            columns = [faces + counts["v"] + 1, faces + counts["vn"] + 1]
        else:
            form = "f %d %d %d\n"
        corners = np.stack(columns, axis=2).reshape(len(faces), -1)
        body.append(_rows(form, corners))
        counts["v"] += len(vertices)
        counts["vt"] += len(ch["uv"]) if "uv" in ch else 0
        counts["vn"] += len(normals) if normals is not None else 0
    head = ["# decimora"]
    if mtl:
        library = f"{_safe_name(stem, 'mesh')}.mtl"
        files[library] = "\n".join(mtl).encode("utf-8")
        head.append(f"mtllib {library}")
    files[name] = ("\n".join(head) + "\n" + "".join(b if b.endswith("\n") else b + "\n" for b in body if b)).encode()
    return files


# Where a glTF material names each texture, and the trimesh attribute that holds its image.
_GLTF_SLOTS = (("pbrMetallicRoughness", "baseColorTexture", "baseColorTexture"),
               ("pbrMetallicRoughness", "metallicRoughnessTexture", "metallicRoughnessTexture"),
               (None, "normalTexture", "normalTexture"), (None, "occlusionTexture", "occlusionTexture"),
               (None, "emissiveTexture", "emissiveTexture"))
_MIME = {".png": "image/png", ".jpg": "image/jpeg"}


def _slot_image(material: Any, attribute: str):
    if type(material).__name__ == "SimpleMaterial":
        return material.image if attribute == "baseColorTexture" else None
    return getattr(material, attribute, None)


def _original_images(tree: Dict[str, Any], obj: Any) -> Dict[int, bytes]:
    """{glTF image index: the bytes the input held} for every exported image whose original is known and of the
    same type (trimesh embeds a PNG or JPEG it encoded again)."""
    scene = obj if isinstance(obj, trimesh.Scene) else trimesh.Scene(obj)
    found: Dict[int, bytes] = {}
    materials, textures, images = tree.get("materials", []), tree.get("textures", []), tree.get("images", [])
    for mesh in tree.get("meshes", []):
        geometry = scene.geometry.get(mesh.get("name"))
        material = getattr(getattr(geometry, "visual", None), "material", None)
        if material is None:
            continue
        for primitive in mesh.get("primitives", []):
            index = primitive.get("material")
            if index is None or index >= len(materials):
                continue
            for group, key, attribute in _GLTF_SLOTS:
                entry = (materials[index].get(group, {}) if group else materials[index]).get(key)
                image = _slot_image(material, attribute)
                if entry is None or image is None or entry.get("index", len(textures)) >= len(textures):
                    continue
                source = textures[entry["index"]].get("source")
                data = original_image(image)
                if source is None or data is None or source >= len(images):
                    continue
                if images[source].get("mimeType") == _MIME.get(_image_suffix(data)):
                    found[source] = data
    return found


def _with_views_replaced(tree: Dict[str, Any], blob: bytes, replace: Dict[int, bytes]) -> bytes:
    """The buffer rebuilt view by view, image views holding ``replace``'s bytes; ``tree``'s views updated."""
    by_view = {tree["images"][i]["bufferView"]: data for i, data in replace.items()}
    parts, at = [], 0
    for v, view in enumerate(tree.get("bufferViews", [])):
        offset = view.get("byteOffset", 0)
        data = by_view.get(v, blob[offset:offset + view["byteLength"]])
        view["byteOffset"], view["byteLength"] = at, len(data)
        padded = data + b"\x00" * (-len(data) % 4)
        parts.append(padded)
        at += len(padded)
    out = b"".join(parts)
    tree["buffers"][0]["byteLength"] = len(out)
    return out


def _glb_bytes(obj: Any) -> bytes:
    """A GLB of ``obj`` through trimesh, its textures the bytes the input held wherever they are known."""
    import struct

    data = (obj if isinstance(obj, trimesh.Scene) else trimesh.Scene(obj)).export(file_type="glb")
    json_length = struct.unpack_from("<I", data, 12)[0]
    tree = json.loads(data[20:20 + json_length])
    replace = _original_images(tree, obj)
    if not replace or len(tree.get("buffers", [])) != 1:
        return data
    bin_at = 20 + json_length
    bin_length = struct.unpack_from("<I", data, bin_at)[0]
    blob = _with_views_replaced(tree, data[bin_at + 8:bin_at + 8 + bin_length], replace)
    content = json.dumps(tree, separators=(",", ":")).encode("utf-8")
    content += b" " * (-len(content) % 4)
    return b"".join([struct.pack("<4sII", b"glTF", 2, 12 + 8 + len(content) + 8 + len(blob)),
                     struct.pack("<I4s", len(content), b"JSON"), content,
                     struct.pack("<I4s", len(blob), b"BIN\x00"), blob])


def _gltf_files(obj: Any, name: str) -> Dict[str, bytes]:
    scene = obj if isinstance(obj, trimesh.Scene) else trimesh.Scene(obj)
    exported = scene.export(file_type="gltf", merge_buffers=True)
    stem = _safe_name(os.path.splitext(name)[0], "mesh")
    tree = json.loads(exported.pop("model.gltf"))
    replace = _original_images(tree, obj)
    if replace and len(exported) == 1 and len(tree.get("buffers", [])) == 1:
        only = next(iter(exported))
        exported[only] = _with_views_replaced(tree, exported[only], replace)
    renamed: Dict[str, str] = {}
    for i, old in enumerate(sorted(exported)):
        renamed[old] = f"{stem}.bin" if len(exported) == 1 else f"{stem}_{i}.bin"
    for item in tree.get("buffers", []) + tree.get("images", []):
        if item.get("uri") in renamed:
            item["uri"] = renamed[item["uri"]]
    files = {renamed[old]: data for old, data in exported.items()}
    files[name] = json.dumps(tree).encode("utf-8")
    return files


def export_files(obj: Any, fmt: str, name: str) -> Dict[str, bytes]:
    """Every file of ``obj`` written as ``fmt`` under the main file name ``name`` (a base name), by name.

    The main file is the last item, so a writer that goes in order makes it
    appear only once its side files are complete.
    """
    if fmt not in FORMAT_HOLDS:
        raise ValueError(f"unknown output format {fmt!r}; use one of {', '.join(FORMAT_HOLDS)}")
    plain = isinstance(obj, trimesh.Trimesh) and not has_attributes(obj)
    if fmt == "obj" and not plain:
        return _obj_files(obj, name)
    if fmt == "gltf":
        return _gltf_files(obj, name)
    if fmt == "glb":
        return {name: _glb_bytes(obj)}
    mesh = obj if plain else _one_mesh(obj, fmt)
    if fmt in ("stl", "off") and not plain:
        mesh = trimesh.Trimesh(vertices=mesh.vertices, faces=mesh.faces, process=False, validate=False)
    data = mesh.export(file_type=fmt)
    return {name: data.encode("utf-8") if isinstance(data, str) else data}


def watertight(obj: Any) -> bool:
    """Whether every part of a mesh or scene is closed, its positions welded (a seam is no border)."""
    if isinstance(obj, trimesh.Trimesh) and not has_attributes(obj):
        return bool(obj.is_watertight)
    from .attributes import from_trimesh

    model = from_trimesh(obj, normals=False)
    welded = trimesh.Trimesh(vertices=model.positions, faces=model.faces, process=False, validate=False)
    return bool(len(model.faces)) and bool(welded.is_watertight)


def triangles_of(obj: Any) -> int:
    """The triangles of a mesh, or of a scene's geometries each counted once."""
    return sum(len(mesh.faces) for mesh in ([obj] if isinstance(obj, trimesh.Trimesh) else obj.geometry.values())
               if isinstance(mesh, trimesh.Trimesh))


def _side_path(url: str, name: str) -> str:
    if "://" in url and not url.startswith("file://"):
        return url.rsplit("/", 1)[0] + "/" + name
    return os.path.join(os.path.dirname(url), name)


def write_object(url: str, obj: Any, protect: Sequence[str] = ()) -> List[str]:
    """Write ``obj`` to ``url`` in the format its extension names, side files beside it; returns what it dropped.

    Every file is written atomically (:func:`~decimora_tools.io.write_atomic`)
    and the main file last, so it exists only once its MTL, textures or
    buffer do. Side files have plain names in the main file's folder; one
    that would replace a file in ``protect`` (the input and the files it
    names) is refused with ValueError before anything is written.
    """
    from .io import suffix_of, write_atomic

    fmt = suffix_of(url).lstrip(".")
    if fmt not in FORMAT_HOLDS:
        raise ValueError(f"unknown output format .{fmt}; use one of {', '.join(FORMAT_HOLDS)}")
    name = url.rsplit("/", 1)[-1] if "://" in url else os.path.basename(url)
    files = export_files(obj, fmt, name)
    guarded = {os.path.realpath(p) for p in protect}
    paths = {rel: _side_path(url, rel) for rel in files}
    for rel, path in paths.items():
        if rel != name and "://" not in path and os.path.realpath(path) in guarded:
            raise ValueError(f"the output's side file {path} would replace an input")
    for rel, data in files.items():
        if rel != name:
            write_atomic(paths[rel], data)
    write_atomic(paths[name], files[name])
    return dropped_by(obj, fmt)


def save(obj: Any, path: str) -> List[str]:
    """Write what :func:`~decimora_tools.simplify` returned, in the format of ``path``'s extension.

    Returns what the format cannot hold, also named in one
    :class:`~decimora_tools.io.DroppedAttributesWarning`.

        >>> import trimesh
        >>> save(trimesh.creation.box(), "box.glb")          # doctest: +SKIP
        []
    """
    import warnings

    from .io import DroppedAttributesWarning

    dropped = write_object(os.fspath(path), obj)
    if dropped:
        fmt = suffix_of_path(os.fspath(path))
        warnings.warn(f"{fmt} cannot hold {', '.join(dropped)}: the output drops them", DroppedAttributesWarning,
                      stacklevel=2)
    return dropped


def suffix_of_path(path: str) -> str:
    return os.path.splitext(path)[1].lstrip(".").upper()


def input_files(source: str, obj: Any) -> List[str]:
    """The local files an input is made of: itself, its MTL libraries and the texture files they name."""
    if "://" in source and not source.startswith("file://"):
        return []
    source = source[len("file://"):] if source.startswith("file://") else source
    folder = os.path.dirname(os.path.abspath(source))
    out = [source]
    if source.lower().endswith(".obj"):
        try:
            with open(source, "rb") as f:
                head = f.read(1 << 16)
            out += [os.path.join(folder, m.decode("utf-8", "replace").strip())
                    for m in re.findall(rb"^\s*mtllib\s+(.+?)\s*$", head, re.M)]
        except OSError:
            pass
    for _, _, mesh in instances(obj):
        image = _material_image(getattr(mesh.visual, "material", None)) if hasattr(mesh.visual, "material") else None
        if image is not None and image.info.get("file_path"):
            out.append(os.path.join(folder, str(image.info["file_path"])))
    return out
