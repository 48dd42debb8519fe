"""Reading and writing mesh files: formats, clear errors, atomic writes.

Paths may be local or any fsspec URL. A file is checked against its own
header before it is read whole (a PLY or binary STL that declares more than
it holds, a GLB whose length disagrees, binary bytes named ``.obj``), so a
bad file fails in one line in its format's own terms and never drives a
worker through gigabytes of zeros.

    >>> mesh, dropped = read_mesh("scan.ply")          # doctest: +SKIP
    >>> write_atomic("small/scan.ply", encode(mesh, "ply"))  # doctest: +SKIP
"""
from __future__ import annotations

import io
import json
import os
import re
import struct
import uuid
import warnings
import weakref
from typing import Any, Dict, List, Optional, Tuple

import fsspec
import numpy as np
import trimesh
from fsspec.implementations.local import LocalFileSystem

__all__ = ["READ_SUFFIXES", "WRITE_FORMATS", "MeshInputError", "StorageError", "DroppedAttributesWarning",
           "load_mesh", "read_mesh", "read_object", "has_attributes", "given_normals", "original_image", "encode",
           "write_atomic", "output_exists", "triangle_count", "is_local", "url_to_fs", "suffix_of"]

# Formats trimesh reads, and those this package writes (an OBJ with its MTL
# and textures beside it, a glTF with its buffer; the others one file each).
READ_SUFFIXES = (".obj", ".ply", ".stl", ".off", ".glb", ".gltf")
WRITE_FORMATS = ("obj", "ply", "stl", "off", "glb", "gltf")


class DroppedAttributesWarning(UserWarning):
    """The output will not hold all the input had (texture coordinates,
    normals, colours, materials, several parts): the output format cannot, or
    attributes were turned off."""

# The packages to install for modules trimesh imports on demand, where the names differ.
_DISTRIBUTIONS = {"PIL": "pillow", "yaml": "pyyaml", "cv2": "opencv-python"}

# Bytes read to check a header; a PLY header longer than this is refused.
_HEAD = 1 << 16


class MeshInputError(ValueError):
    """The input is not a mesh with triangles."""


class StorageError(OSError):
    """Reading or writing storage failed; a cluster task retries it."""


def url_to_fs(url: str):
    return fsspec.core.url_to_fs(url)


def is_local(fs) -> bool:
    return type(fs) is LocalFileSystem


def suffix_of(path: str) -> str:
    return os.path.splitext(path)[1].lower()


# ---------------------------------------------------------------------------
# Headers


_PLY_TYPES = {"char": "i1", "int8": "i1", "uchar": "u1", "uint8": "u1", "short": "i2", "int16": "i2",
              "ushort": "u2", "uint16": "u2", "int": "i4", "int32": "i4", "uint": "u4", "uint32": "u4",
              "float": "f4", "float32": "f4", "double": "f8", "float64": "f8"}


def _ply_header(head: bytes, size: int):
    """(format, [(element, count, [(property, dtype or (count dtype, item dtype))])], data offset)."""
    if not head.startswith(b"ply"):
        raise MeshInputError("is not a PLY file: it does not start with 'ply'")
    match = re.search(rb"end_header[ \t]*\r?\n", head)
    if match is None:
        if size <= len(head):
            raise MeshInputError("is not a complete PLY file: its header has no end_header line")
        raise MeshInputError(f"is not a PLY file: no end_header in its first {_HEAD // 1024} KB")
    fmt, elements = None, []
    for number, raw in enumerate(head[:match.start()].decode("ascii", "replace").splitlines()[1:], 2):
        words = raw.split()
        if not words or words[0] in ("comment", "obj_info"):
            continue
        try:
            if words[0] == "format":
                fmt = words[1]
            elif words[0] == "element":
                elements.append((words[1], int(words[2]), []))
            elif words[0] == "property" and words[1] == "list":
                elements[-1][2].append((words[4], (_PLY_TYPES[words[2]], _PLY_TYPES[words[3]])))
            elif words[0] == "property":
                elements[-1][2].append((words[2], _PLY_TYPES[words[1]]))
            else:
                raise ValueError
        except (IndexError, ValueError, KeyError):
            raise MeshInputError(f"is not a valid PLY file: header line {number} reads {raw.strip()!r}") from None
    if fmt not in ("ascii", "binary_little_endian", "binary_big_endian"):
        raise MeshInputError(f"is not a valid PLY file: unknown format {fmt!r}")
    names = {name: (count, props) for name, count, props in elements}
    if "vertex" not in names:
        raise MeshInputError("is not a mesh PLY file: it has no vertex element")
    have = [p for p, _ in names["vertex"][1]]
    missing = [axis for axis in "xyz" if axis not in have]
    if missing:
        raise MeshInputError(f"is not a valid PLY file: its vertices have no {', '.join(missing)} "
                             f"coordinate (their properties: {', '.join(have) or 'none'})")
    for name in ("face", "tristrips"):
        if name in names and not any(isinstance(t, tuple) for _, t in names[name][1]):
            raise MeshInputError(f"is not a valid PLY file: its {name} element has no list of vertex indices")
    if fmt != "ascii":
        # Every row holds at least its scalars and each list's count.
        least = sum(count * sum(np.dtype(t[0] if isinstance(t, tuple) else t).itemsize for _, t in props)
                    for _, count, props in elements)
        held = size - match.end()
        if least > held:
            counts = ", ".join(f"{count:,} {name}" for name, count, _ in elements)
            raise MeshInputError(f"is truncated or not a PLY file: its header declares {counts}, at least "
                                 f"{least:,} bytes, but {held:,} bytes follow the header")
    return fmt, elements, match.end()


def _check_stl(head: bytes, size: int):
    if size >= 84:
        count = struct.unpack("<I", head[80:84])[0]
        if 84 + 50 * count == size:
            return  # binary
    if head.lstrip()[:5].lower() == b"solid" and _is_text(head):
        return  # ASCII
    if size < 84:
        raise MeshInputError(f"is not an STL file: {size} bytes, too short for a binary STL, and no ASCII "
                             "'solid' header")
    raise MeshInputError(f"is not an STL file: as binary STL its header declares {count:,} triangles "
                         f"({84 + 50 * count:,} bytes) but the file holds {size:,} bytes, and as ASCII STL it "
                         "does not start with 'solid'")


def _is_text(head: bytes) -> bool:
    return not re.search(rb"[\x00-\x08\x0e-\x1f\x7f]", head)


def _check_header(head: bytes, size: int, fmt: str):
    """Refuse a file whose first bytes or declared sizes do not fit its format."""
    if size == 0:
        raise MeshInputError("holds no triangles (the file is empty)")
    if fmt == "ply":
        _ply_header(head, size)
    elif fmt == "stl":
        _check_stl(head, size)
    elif fmt == "glb":
        if head[:4] != b"glTF":
            raise MeshInputError("is not a GLB file: it does not start with 'glTF'")
        declared = struct.unpack("<I", head[8:12])[0] if len(head) >= 12 else 0
        if declared > size:
            raise MeshInputError(f"is truncated: its header declares {declared:,} bytes, the file holds {size:,}")
    elif fmt in ("obj", "off", "gltf") and not _is_text(head):
        at = re.search(rb"[\x00-\x08\x0e-\x1f\x7f]", head).start()
        raise MeshInputError(f"is not a text {fmt.upper()} file: it holds binary data (byte {head[at]:#04x} "
                             f"at offset {at:,})")


# ---------------------------------------------------------------------------
# Triangle strips (PLY), which trimesh does not read


def _read_ply_elements(data: bytes, fmt: str, elements, offset: int):
    """{element: {property: array}} for every element (lists as one array per row)."""
    out = {}
    if fmt == "ascii":
        tokens = data[offset:].split()
        at = 0
        for name, count, props in elements:
            columns = {p: [] for p, _ in props}
            if all(not isinstance(t, tuple) for _, t in props):
                block = np.array(tokens[at:at + count * len(props)], dtype=np.float64).reshape(count, len(props))
                at += count * len(props)
                out[name] = {p: block[:, i] for i, (p, _) in enumerate(props)}
                continue
            for _ in range(count):
                for p, t in props:
                    if isinstance(t, tuple):
                        n = int(tokens[at])
                        columns[p].append(np.array(tokens[at + 1:at + 1 + n], dtype=np.int64))
                        at += 1 + n
                    else:
                        columns[p].append(float(tokens[at]))
                        at += 1
            out[name] = columns
        return out
    order = "<" if fmt == "binary_little_endian" else ">"
    at = offset
    for name, count, props in elements:
        if all(not isinstance(t, tuple) for _, t in props):
            dtype = np.dtype([(p, order + t) for p, t in props])
            block = np.frombuffer(data, dtype=dtype, count=count, offset=at)
            at += count * dtype.itemsize
            out[name] = {p: block[p] for p, _ in props}
            continue
        columns = {p: [] for p, _ in props}
        for _ in range(count):
            for p, t in props:
                if isinstance(t, tuple):
                    n = int(np.frombuffer(data, dtype=order + t[0], count=1, offset=at)[0])
                    at += np.dtype(t[0]).itemsize
                    columns[p].append(np.frombuffer(data, dtype=order + t[1], count=n, offset=at).astype(np.int64))
                    at += n * np.dtype(t[1]).itemsize
                else:
                    columns[p].append(np.frombuffer(data, dtype=order + t, count=1, offset=at)[0])
                    at += np.dtype(t).itemsize
        out[name] = columns
    return out


def strips_to_triangles(strip: np.ndarray) -> np.ndarray:
    """The triangles of triangle strips (-1 starts a new strip), winding kept, degenerates dropped.

    >>> strips_to_triangles(np.array([0, 1, 2, 3, -1, 4, 5, 6])).tolist()
    [[0, 1, 2], [2, 1, 3], [4, 5, 6]]
    """
    strip = np.asarray(strip, dtype=np.int64)
    if len(strip) < 3:
        return np.zeros((0, 3), dtype=np.int64)
    restart = strip < 0
    # Position of each index within its strip: the parity flips the winding.
    starts = np.maximum.accumulate(np.where(restart, np.arange(len(strip)), -1)) + 1
    position = np.arange(len(strip)) - starts
    a, b, c = strip[:-2], strip[1:-1], strip[2:]
    whole = ~(restart[:-2] | restart[1:-1] | restart[2:])
    odd = (position[:-2] % 2) == 1
    tris = np.stack([np.where(odd, b, a), np.where(odd, a, b), c], axis=1)[whole]
    keep = (tris[:, 0] != tris[:, 1]) & (tris[:, 1] != tris[:, 2]) & (tris[:, 0] != tris[:, 2])
    return tris[keep]


def _ply_with_strips(data: bytes):
    """A Trimesh from a PLY that holds triangle strips, or None when it holds faces (trimesh reads those)."""
    fmt, elements, offset = _ply_header(data[:_HEAD], len(data))
    names = [name for name, _, _ in elements]
    if "tristrips" not in names or "face" in names:
        return None
    try:
        parsed = _read_ply_elements(data, fmt, elements, offset)
    except (ValueError, IndexError, TypeError):
        raise MeshInputError("is truncated or malformed: its rows do not match its PLY header") from None
    vertex = parsed["vertex"]
    vertices = np.column_stack([np.asarray(vertex[a], dtype=np.float64) for a in "xyz"])
    name = next(p for p, t in _element_properties(elements, "tristrips") if isinstance(t, tuple))
    lists = parsed["tristrips"][name]
    faces = np.concatenate([strips_to_triangles(s) for s in lists]) if lists else np.zeros((0, 3), np.int64)
    if len(faces) and (faces.max() >= len(vertices) or faces.min() < 0):
        raise MeshInputError(f"is malformed: a triangle strip names vertex {int(faces.max()):,}, but the file "
                             f"holds {len(vertices):,} vertices")
    return trimesh.Trimesh(vertices=vertices, faces=faces, process=False)


def _element_properties(elements, name):
    """The properties of one element of a parsed PLY header."""
    return next(props for n, _, props in elements if n == name)


# ---------------------------------------------------------------------------
# Reading


def _names_materials(head: bytes, fmt: str) -> bool:
    """Whether an OBJ or GLB names materials in its first bytes."""
    if fmt == "obj":
        return re.search(rb"^\s*(mtllib|usemtl)\s", head, re.M) is not None
    if len(head) < 20 or head[16:20] != b"JSON":
        return False
    length = struct.unpack("<I", head[12:16])[0]
    try:
        return bool(json.loads(head[20:20 + length].decode("utf-8")).get("materials"))
    except (ValueError, UnicodeDecodeError, AttributeError):
        return False


def _plain(vertices, faces):
    return trimesh.Trimesh(vertices=vertices, faces=faces, process=False)


def _attributes(geometry) -> List[str]:
    """What a loaded Trimesh carries beyond its geometry."""
    found = []
    try:
        visual = geometry.visual
        kind = visual.kind
        if kind == "texture":
            if getattr(visual, "uv", None) is not None and len(visual.uv):
                found.append("texture coordinates")
            # Texture coordinates alone get trimesh's stand-in material, no material of the file's.
            if not is_stand_in(getattr(visual, "material", None)):
                found.append("materials")
        elif kind == "vertex":
            found.append("vertex colours")
        elif kind == "face":
            found.append("face colours")
    except Exception:  # a material whose image needs a missing package
        found.append("materials")
    return found


def flatten(loaded) -> Tuple[trimesh.Trimesh, List[str]]:
    """One plain Trimesh (geometry only) from a Trimesh or a Scene, and what it no longer holds.

    A scene's parts are placed by their transforms and concatenated in the
    order of the scene graph; their visuals are left behind without being
    copied (a copy of a textured material needs Pillow).
    """
    if isinstance(loaded, trimesh.Trimesh):
        return _plain(loaded.vertices, loaded.faces), _attributes(loaded)
    if not isinstance(loaded, trimesh.Scene):
        return None, []
    vertices, faces, dropped, offset, parts = [], [], [], 0, 0
    for node in loaded.graph.nodes_geometry:
        transform, name = loaded.graph[node]
        geometry = loaded.geometry.get(name)
        if not isinstance(geometry, trimesh.Trimesh) or len(geometry.faces) == 0:
            continue
        parts += 1
        vertices.append(trimesh.transform_points(geometry.vertices, transform))
        faces.append(np.asarray(geometry.faces, dtype=np.int64) + offset)
        offset += len(geometry.vertices)
        dropped += [a for a in _attributes(geometry) if a not in dropped]
    if not faces:
        return None, []
    if parts > 1:
        dropped.append(f"{parts} parts (merged into one mesh)")
    return _plain(np.concatenate(vertices), np.concatenate(faces)), dropped


def _load(source, file_type=None):
    # process=False: the weld below is the only one (trimesh's own would weld
    # a second time, keeping texture seams).
    if file_type == "obj" or (file_type is None and isinstance(source, (str, os.PathLike))
                              and suffix_of(os.fspath(source)) == ".obj"):
        from .obj import load_obj  # it imports this module's errors
        loaded = load_obj(source)
    else:
        loaded = trimesh.load(source, file_type=file_type, process=False)
    mesh, dropped = flatten(loaded)
    if mesh is None or len(mesh.faces) == 0:
        raise MeshInputError("holds no triangles")
    _weld(mesh)
    return mesh, dropped


def _weld(mesh):
    # Non-finite positions are refused later, by count, with the arrays' own
    # message; the weld must not warn about them first.
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        mesh.merge_vertices()


def load_mesh(source, file_type=None):
    """Read a mesh file (a path or an open binary file) as one trimesh.Trimesh.

    Scenes are concatenated into one mesh. Vertices are welded by position
    alone: the result carries geometry only, and texture or normal seams left
    split would count as open borders and hold the simplification back. Raises
    MeshInputError when the file holds no triangles.
    """
    return _load(source, file_type)[0]


def _fetch(source: str):
    """(format, first bytes, whole bytes or None, local path or None) of a mesh file, its header checked."""
    fs, path = url_to_fs(source)
    suffix = suffix_of(path)
    if suffix not in READ_SUFFIXES:
        raise MeshInputError(f"unknown format {suffix or '(no extension)'}; "
                             f"decimora reads {', '.join(READ_SUFFIXES)}")
    fmt = suffix.lstrip(".")
    if is_local(fs):
        if os.path.isdir(path):
            raise MeshInputError("is a folder, not a file")
        if not os.path.exists(path):
            raise MeshInputError("no such file")
        if not os.access(path, os.R_OK):
            raise MeshInputError("cannot read the file (permission denied)")
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            head = f.read(_HEAD)
        _check_header(head, size, fmt)
        data = None
        if fmt == "ply" and b"tristrips" in head:
            with open(path, "rb") as f:
                data = f.read()
        return fmt, head, data, path
    try:
        data = fs.cat_file(path)
    except FileNotFoundError:
        raise MeshInputError("no such file") from None
    except OSError as exc:
        raise StorageError(f"cannot read {source}: {exc}") from exc
    head = data[:_HEAD]
    _check_header(head, len(data), fmt)
    return fmt, head, data, None


def _strips(fmt: str, data) -> Optional[trimesh.Trimesh]:
    """The triangles of a PLY of triangle strips (unwelded), None for any other file."""
    if fmt != "ply" or data is None:
        return None
    stripped = _ply_with_strips(data)
    if stripped is not None and len(stripped.faces) == 0:
        raise MeshInputError("holds no triangles (its triangle strips are empty)")
    return stripped


def _trimesh_errors(fmt: str, exc: BaseException) -> MeshInputError:
    """A one-line MeshInputError for what trimesh raised on a malformed file or a missing package."""
    if isinstance(exc, ModuleNotFoundError):  # trimesh's wrapper of a missing optional package loses its name
        name = exc.name or (re.findall(r"import of (\w+)|No module named '(\w+)'", str(exc)) or [("", "")])[0]
        name = name if isinstance(name, str) else (name[0] or name[1])
        hint = f": pip install {_DISTRIBUTIONS.get(name, name)}" if name else ""
        return MeshInputError(f"reading it needs a package trimesh could not import ({name or exc}){hint}")
    return MeshInputError(f"is malformed: trimesh could not parse it as {fmt.upper()} "
                          f"({type(exc).__name__}: {exc})")


def read_mesh(source: str) -> Tuple[trimesh.Trimesh, List[str]]:
    """Read a path or URL as one welded geometry-only Trimesh, with what was dropped.

    Raises MeshInputError for a file that is not a mesh of its format (in the
    format's terms) and StorageError when remote storage fails.
    """
    fmt, head, data, path = _fetch(source)
    stripped = _strips(fmt, data)
    if stripped is not None:
        _weld(stripped)
        return stripped, []
    try:
        if path is not None:
            mesh, dropped = _load(path)
        else:
            mesh, dropped = _load(io.BytesIO(data), file_type=fmt)
        # An OBJ names its material library at its top; trimesh without
        # Pillow cannot always tell its materials from its defaults.
        # A GLB lists them in its JSON chunk, which trimesh without Pillow
        # reads with their textures left out.
        if fmt in ("obj", "glb"):
            dropped = [d for d in dropped if d != "materials"]
            if _names_materials(head, fmt):
                dropped.insert(1 if dropped[:1] == ["texture coordinates"] else 0, "materials")
        return mesh, dropped
    except MeshInputError:
        raise
    except (ModuleNotFoundError, KeyError, IndexError, struct.error, UnicodeDecodeError) as exc:
        raise _trimesh_errors(fmt, exc) from None


# Texture images as the file held them, by image object: an output copies
# these bytes instead of encoding the pixels again (lossy for JPEG, slow for
# large images). Entries leave with their image.
_ORIGINAL_IMAGES: Dict[int, Tuple[Any, bytes]] = {}

_TEXTURE_SLOTS = ("image", "baseColorTexture", "normalTexture", "emissiveTexture", "metallicRoughnessTexture",
                  "occlusionTexture")


def _record_image(image) -> None:
    # trimesh opens each texture from a stream of the file's bytes; PIL keeps
    # that stream until the pixels are first decoded.
    stream = getattr(image, "fp", None)
    if not isinstance(stream, io.BytesIO) or id(image) in _ORIGINAL_IMAGES:
        return
    key = id(image)
    _ORIGINAL_IMAGES[key] = (weakref.ref(image), stream.getvalue())
    weakref.finalize(image, _ORIGINAL_IMAGES.pop, key, None)


def original_image(image) -> Optional[bytes]:
    """The bytes a texture image was read from (PNG, JPEG, ... as in the file), or None for an image made in memory."""
    held = _ORIGINAL_IMAGES.get(id(image))
    return held[1] if held is not None and held[0]() is image else None


def _geometries(loaded) -> List[Any]:
    return list(loaded.geometry.values()) if isinstance(loaded, trimesh.Scene) else [loaded]


def has_attributes(mesh: trimesh.Trimesh) -> bool:
    """Whether a Trimesh carries texture coordinates, colours, a material of its own or normals it was given.

    trimesh gives a mesh read with texture coordinates alone a stand-in
    material (a 2 x 2 image, no file behind it); that is no material of its own.
    """
    visual = mesh.visual
    kind = getattr(visual, "kind", None)
    if kind in ("vertex", "face"):
        return True
    if kind == "texture" and (getattr(visual, "uv", None) is not None or not is_stand_in(visual.material)):
        return True
    return given_normals(mesh)


def given_normals(mesh: trimesh.Trimesh) -> bool:
    """Whether a mesh holds vertex normals (read from its file, or set or asked for since).

    Looked up in the cache's own table: asking the cache itself first hashes
    every array of the mesh, which costs more than a whole simplification
    of a large plain mesh.
    """
    cache = getattr(mesh._cache, "cache", None)
    return "vertex_normals" in (cache if isinstance(cache, dict) else mesh._cache)


def is_stand_in(material) -> bool:
    """Whether a material is trimesh's default for a mesh without one: None, or no file's values and either a
    2 x 2 image of one colour or no image and a plain material's colours.

    A material read from an MTL keeps its lines (Kd, Ka, ...) in ``kwargs``;
    the default has none. A material made in code with colours of its own is
    no stand-in:

    >>> from trimesh.visual.material import SimpleMaterial
    >>> is_stand_in(SimpleMaterial()), is_stand_in(SimpleMaterial(diffuse=[255, 0, 0, 255]))
    (True, False)
    """
    if material is None:
        return True
    if type(material).__name__ != "SimpleMaterial" or getattr(material, "kwargs", None):
        return False
    image = getattr(material, "image", None)
    if image is None:
        plain = type(material)()
        return all(np.array_equal(getattr(material, name, None), getattr(plain, name, None))
                   for name in ("diffuse", "ambient", "specular", "glossiness"))
    return image.format is None and image.size == (2, 2) and "file_path" not in image.info and \
        original_image(image) is None


class _StorageResolver(trimesh.resolvers.Resolver):
    """An OBJ's MTL and textures, or a glTF's buffers, read beside the file in the same storage (an fsspec URL).

    Names stay inside the file's folder, as trimesh's own resolver for local
    files keeps them: a name that leaves it is read by its base name.
    """

    def __init__(self, fs, folder: str):
        self.fs, self.folder = fs, folder.rstrip("/")

    def get(self, key: str) -> bytes:
        name = str(key).strip().replace("\\", "/")
        if name.startswith("/") or ".." in name.split("/"):
            name = name.rsplit("/", 1)[-1]
        try:
            return self.fs.cat_file(f"{self.folder}/{name}")
        except FileNotFoundError:
            raise
        except OSError as exc:
            raise StorageError(f"cannot read {self.folder}/{name}: {exc}") from exc

    def write(self, name: str, data):
        raise NotImplementedError("reading only")

    def namespaced(self, namespace: str):
        return _StorageResolver(self.fs, f"{self.folder}/{namespace}")

    def keys(self):
        return [p.rsplit("/", 1)[-1] for p in self.fs.ls(self.folder, detail=False)]


def read_object(source: str) -> Any:
    """Read a path or URL as trimesh gives it: a Trimesh or a Scene, visuals, parts and nodes kept.

    Nothing is welded here (the attribute model welds positions and keeps
    seams); texture images are held as the file had them, for writing back
    unchanged. Raises MeshInputError or StorageError as :func:`read_mesh`.

        >>> read_object("spot.obj").visual.uv.shape       # doctest: +SKIP
        (3225, 2)
    """
    fmt, head, data, path = _fetch(source)
    stripped = _strips(fmt, data)
    if stripped is not None:
        return stripped
    try:
        with np.errstate(invalid="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            if path is not None:
                resolver = trimesh.resolvers.FilePathResolver(path)
            else:
                fs, remote = url_to_fs(source)
                resolver = _StorageResolver(fs, remote.rsplit("/", 1)[0] if "/" in remote else "")
            if fmt == "obj":
                # An OBJ's objects and groups are its parts, as a scene's geometries are.
                from .obj import load_obj  # it imports this module's errors
                loaded = load_obj(path if path is not None else io.BytesIO(data), resolver=resolver, parts=True)
            elif path is not None:
                loaded = trimesh.load(path, process=False)
            else:
                loaded = trimesh.load(io.BytesIO(data), file_type=fmt, process=False, resolver=resolver)
    except (ModuleNotFoundError, KeyError, IndexError, struct.error, UnicodeDecodeError) as exc:
        raise _trimesh_errors(fmt, exc) from None
    if not isinstance(loaded, (trimesh.Trimesh, trimesh.Scene)):
        raise MeshInputError("holds no triangles")
    if isinstance(loaded, trimesh.Scene):
        for name in [n for n, g in loaded.geometry.items() if not isinstance(g, trimesh.Trimesh) or not len(g.faces)]:
            loaded.delete_geometry(name)  # points and paths have no triangles to simplify
    meshes = _geometries(loaded)
    if not meshes or not sum(len(m.faces) for m in meshes):
        raise MeshInputError("holds no triangles")
    for mesh in meshes:
        material = getattr(mesh.visual, "material", None)
        for slot in _TEXTURE_SLOTS:
            image = getattr(material, slot, None)
            if image is not None:
                _record_image(image)
    return loaded


# ---------------------------------------------------------------------------
# Writing


def encode(mesh: trimesh.Trimesh, fmt: str) -> bytes:
    data = mesh.export(file_type=fmt)
    return data.encode("utf-8") if isinstance(data, str) else data


def _write_local(path, data):
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    # The name is fixed before the file exists and the file is made inside
    # the guard: a signal handler that raises at any step (SIGTERM in a
    # worker, Ctrl-C) finds the name set and removes whatever was made.
    # Created with the final mode (0o666 less the umask), as a plain open
    # makes any file, so nothing is left to change before the rename.
    tmp = os.path.join(folder, f".{os.path.basename(path)}.{uuid.uuid4().hex}.part")
    try:
        with open(tmp, "xb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


def remove_partial_writes(url: str):
    """Remove the temporary files a local write of ``url`` left behind: a
    process killed outright (SIGKILL, the out-of-memory killer) cannot remove
    its own. Only names of the form the local writer makes are touched, and
    only call this once no process is writing ``url``."""
    fs, path = url_to_fs(url)
    if not is_local(fs):
        return
    folder, name = os.path.split(os.path.abspath(path))
    try:
        entries = os.listdir(folder)
    except OSError:
        return
    # Side files (an OBJ's MTL and textures, a glTF's buffer) are named after the output's stem.
    stem = os.path.splitext(name)[0]
    prefixes = ("." + name + ".", "." + stem + ".", "." + stem + "_")
    for entry in entries:
        if entry.startswith(prefixes) and entry.endswith(".part"):
            try:
                os.unlink(os.path.join(folder, entry))
            except OSError:
                pass


def write_atomic(url: str, data: bytes):
    """Write ``data`` to ``url`` so that the target is either complete or untouched.

    A local output is written to a temporary file beside the target and
    renamed over it once complete. Object stores (S3, GCS, ...) make a whole
    object visible only when its upload completes, which gives the same
    guarantee; other remote file systems get a temporary name and a move.
    """
    fs, path = url_to_fs(url)
    if is_local(fs):
        _write_local(path, data)
        return
    try:
        if fs.protocol and set(fs.protocol if isinstance(fs.protocol, tuple) else (fs.protocol,)) & {
                "s3", "s3a", "gs", "gcs", "az", "abfs", "abfss", "memory"}:
            fs.pipe_file(path, data)  # the object appears only once its upload completes
        else:
            fs.makedirs(path.rsplit("/", 1)[0], exist_ok=True)
            tmp = f"{path}.{uuid.uuid4().hex}.part"
            try:
                fs.pipe_file(tmp, data)
                fs.mv(tmp, path)
            except BaseException:
                # As a local write: a failed or interrupted upload leaves no temporary file.
                try:
                    fs.rm_file(tmp)
                except Exception:  # never made, or storage gone: the first error is the one to raise
                    pass
                raise
    except OSError as exc:
        raise StorageError(f"cannot write {url}: {exc}") from exc


def triangle_count(url: str) -> int:
    """The triangles a mesh file holds: from its header where the format has one
    (a PLY of triangles, a binary STL), else by reading it."""
    fs, path = url_to_fs(url)
    fmt = suffix_of(path).lstrip(".")
    if fmt in ("ply", "stl"):
        with fs.open(path, "rb") as f:
            head = f.read(_HEAD)
        size = fs.size(path)
        if fmt == "stl" and size >= 84 and 84 + 50 * struct.unpack("<I", head[80:84])[0] == size:
            return struct.unpack("<I", head[80:84])[0]
        if fmt == "ply":
            _, elements, _ = _ply_header(head, size)
            faces = [count for name, count, _ in elements if name == "face"]
            if faces:
                return faces[0]  # the outputs this package writes hold triangles only
    return len(read_mesh(url)[0].faces)


def output_exists(url: str) -> bool:
    fs, path = url_to_fs(url)
    return fs.exists(path)
