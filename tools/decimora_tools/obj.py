"""Reading Wavefront OBJ files fast, into what trimesh's reader gives.

``load_obj`` parses the common statements with whole-array operations
(``v``, ``vt``, ``vn``, ``f`` in the forms ``v``, ``v/vt``, ``v//vn`` and
``v/vt/vn``, negative indices, polygons, ``usemtl``, ``mtllib``, ``o``,
``g``, ``s``, comments, line continuations) and builds the same Trimesh or
Scene as ``trimesh.load(path, process=False)``: the same vertices, faces,
texture coordinates, normals, vertex colours, materials and texture images,
through trimesh's own material parser and vertex un-merging. A file with
any statement it does not know (curves, lines, points, an indented
statement, several ``mtllib``) is read by trimesh instead, so nothing is
dropped that trimesh keeps. A line it cannot read is refused by number.

    >>> mesh = load_obj("spot.obj")                       # doctest: +SKIP
    >>> mesh.visual.uv.shape                              # doctest: +SKIP
    (3225, 2)

Where the two readers differ, trimesh is wrong: a negative index counts back
from the statement that names it (trimesh counts from the end of the file,
which differs once vertices follow faces), a continued line is joined with a
space (trimesh joins the two tokens into one), a comment after the numbers of
a line is ignored (trimesh fails on it, or drops the columns of other lines),
and index 0 is an error (trimesh reads it as the first vertex).
"""
from __future__ import annotations

import io
import os
import re
import warnings
from typing import BinaryIO, List, Optional, Union

import numpy as np
import trimesh
from trimesh.exchange.obj import parse_mtl
from trimesh.visual.material import SimpleMaterial
from trimesh.visual.texture import TextureVisuals, unmerge_faces

from .io import MeshInputError

__all__ = ["load_obj"]

# Statements read line by line (there are few of them); any other keyword
# sends the file to trimesh.
_NAMED = (b"usemtl", b"mtllib", b"o", b"g", b"s")

# Line kinds.
_OTHER, _EMPTY, _COMMENT, _V, _VT, _VN, _F = range(7)

_FACE_BLANKS = bytes.maketrans(b"f/", b"  ")

# A statement that starts an object or a group.
_PARTS = re.compile(rb"^[ \t]*[og](?:[ \t]|$)", re.MULTILINE)


class _Fallback(Exception):
    """The file holds a form this reader leaves to trimesh."""


def load_obj(source: Union[str, os.PathLike, BinaryIO], resolver=None, parts: bool = False):
    """Read an OBJ file (a path or an open binary file) as trimesh.load(..., process=False) does.

    Returns a Trimesh when the file holds one mesh, else a Scene with one
    geometry per material, named and ordered as trimesh names and orders
    them. With ``parts``, each object (``o``) and group (``g``) is a
    geometry of its own too, as trimesh's ``split_objects`` and
    ``split_groups`` make them. ``resolver`` finds the material library and
    its images (for a path, the file's folder). Raises MeshInputError naming
    the first line that is not a valid statement.

    Every OBJ the package reads comes through here, so one rule picks the
    reader: this module's, or trimesh's for the forms this one leaves to it,
    a file to split into its objects and groups among them.

    >>> import io
    >>> mesh = load_obj(io.BytesIO(b"v 0 0 0\\nv 1 0 0\\nv 0 1 0\\nv 1 1 0\\nf 1 2 4 3\\n"))
    >>> mesh.faces.tolist()
    [[0, 1, 3], [3, 2, 0]]
    """
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        with open(path, "rb") as f:
            data = f.read()
        if resolver is None:
            resolver = trimesh.resolvers.FilePathResolver(path)
        name = None
    else:
        path = None
        data = source.read()
        name = getattr(source, "name", None)
    # This reader never splits by object or group: a file with any to split goes to trimesh.
    split = parts and _PARTS.search(data) is not None
    if not split:
        try:
            return _build(_parse(data), resolver, name)
        except _Fallback:
            pass
    options = {"split_objects": True, "split_groups": True} if split else {}
    if path is not None:
        return trimesh.load(path, file_type="obj", resolver=resolver, process=False, **options)
    return trimesh.load(io.BytesIO(data), file_type="obj", resolver=resolver, process=False, **options)


# ---------------------------------------------------------------------------
# Lines


class _Lines:
    """The text with one entry per line: where it starts and ends (the newline) and its kind."""

    def __init__(self, data: bytes):
        self.data = data
        raw = np.frombuffer(data, dtype=np.uint8)
        self.ends = np.flatnonzero(raw == 10)
        self.starts = np.concatenate([[0], self.ends[:-1] + 1])
        # The text ends with a newline, so reading past a line's end sees newlines.
        last = len(raw) - 1
        c0 = raw[self.starts]
        c1 = raw[np.minimum(self.starts + 1, last)]
        c2 = raw[np.minimum(self.starts + 2, last)]
        kind = np.full(len(self.starts), _OTHER, dtype=np.int8)
        kind[c0 == 10] = _EMPTY
        kind[c0 == ord("#")] = _COMMENT
        is_v = c0 == ord("v")
        kind[is_v & (c1 == 32)] = _V
        kind[is_v & (c1 == ord("t")) & (c2 == 32)] = _VT
        kind[is_v & (c1 == ord("n")) & (c2 == 32)] = _VN
        kind[(c0 == ord("f")) & (c1 == 32)] = _F
        self.kind = kind

    def line(self, i: int) -> bytes:
        return self.data[self.starts[i]:self.ends[i]]

    def text(self, rows: np.ndarray) -> bytes:
        """The lines ``rows`` (ascending), each with its newline, as one text."""
        if len(rows) == 0:
            return b""
        # Consecutive rows are one slice of the text.
        cut = np.flatnonzero(np.diff(rows) != 1) + 1
        first = rows[np.concatenate([[0], cut])]
        last = rows[np.concatenate([cut - 1, [len(rows) - 1]])]
        data, starts, ends = self.data, self.starts, self.ends
        return b"".join([data[starts[a]:ends[b] + 1] for a, b in zip(first.tolist(), last.tolist())])


def _refuse(lines: _Lines, row: int, why: str):
    text = lines.line(row).decode("utf-8", "replace").strip()
    if len(text) > 60:
        text = text[:57] + "..."
    raise MeshInputError(f"is not a valid OBJ file: line {row + 1} reads {text!r}: {why}")


def _is_number(word: bytes) -> bool:
    try:
        float(word)
        return True
    except ValueError:
        return False


# ---------------------------------------------------------------------------
# Parsing


def _parse(data: bytes) -> dict:
    """The arrays and names of an OBJ text; raises _Fallback for forms left to trimesh."""
    if b"\r" in data:
        data = data.replace(b"\r\n", b"\n")
        if b"\r" in data:
            raise _Fallback  # old Mac line ends
    if data.startswith(b"\xef\xbb\xbf"):
        raise _Fallback  # a byte-order mark
    if b"\\" in data:
        # A continued line goes on after one blank.
        data = data.replace(b"\\\n", b" ")
    if not data.endswith(b"\n"):
        data += b"\n"
    lines = _Lines(data)
    if b"#" in data:
        cut = _without_trailing_comments(lines)
        if cut is not None:
            lines = _Lines(cut)
    kind = lines.kind

    named = {key: [] for key in _NAMED}
    for row in np.flatnonzero(kind == _OTHER).tolist():
        words = lines.line(row).split(None, 1)
        if not words:
            kind[row] = _EMPTY  # blanks only
        elif words[0] not in named or not lines.line(row).startswith(words[0] + b" ") or len(words) < 2:
            raise _Fallback  # an indented statement, one this reader does not know, or one without a name
        else:
            try:
                value = words[1].strip().decode("utf-8")
            except UnicodeDecodeError:
                raise _Fallback from None
            named[words[0]].append((row, value))
    if len(named[b"mtllib"]) > 1:
        raise _Fallback  # trimesh reads the first library only; it decides what the others mean
    # trimesh finds these words anywhere in the text; numbers hold neither,
    # so only comments and names can.
    elsewhere = lines.text(np.flatnonzero(kind == _COMMENT)) + b"\n".join(
        value.encode("utf-8") for rows in named.values() for _, value in rows)
    if b"usemtl" in elsewhere or b"mtllib" in elsewhere:
        raise _Fallback

    v_rows = np.flatnonzero(kind == _V)
    f_rows = np.flatnonzero(kind == _F)
    if len(v_rows) == 0 or len(f_rows) == 0:
        raise _Fallback  # no mesh: trimesh gives a point cloud or nothing
    parsed = {"lines": lines, "named": named}
    parsed["v"] = _floats(lines, v_rows, b"v", least=3)
    vt_rows, vn_rows = np.flatnonzero(kind == _VT), np.flatnonzero(kind == _VN)
    parsed["vt"] = _floats(lines, vt_rows, b"vt", least=2) if len(vt_rows) else None
    parsed["vn"] = _floats(lines, vn_rows, b"vn", least=3) if len(vn_rows) else None
    if parsed["vn"] is not None and parsed["vn"].shape[1] != 3:
        raise _Fallback
    counts = {"v": v_rows, "vt": vt_rows, "vn": vn_rows}
    parsed["groups"] = _face_groups(lines, f_rows, named[b"usemtl"], counts)
    return parsed


def _without_trailing_comments(lines: _Lines) -> Optional[bytes]:
    """The text without the comments that follow the numbers of v, vt, vn and f
    lines (names may hold '#'), or None when no such line has one."""
    data = lines.data
    at = np.flatnonzero(np.frombuffer(data, dtype=np.uint8) == ord("#"))
    rows = np.unique(np.searchsorted(lines.ends, at))
    rows = rows[np.isin(lines.kind[rows], (_V, _VT, _VN, _F))]
    if len(rows) == 0:
        return None
    pieces, done = [], 0
    for row in rows.tolist():
        pieces.append(data[done:data.index(b"#", lines.starts[row], lines.ends[row])])
        done = int(lines.ends[row])
    pieces.append(data[done:])
    return b"".join(pieces)


def _floats(lines: _Lines, rows: np.ndarray, keyword: bytes, least: int) -> np.ndarray:
    """The numbers of the lines ``rows`` (all statements ``keyword``), one row per line."""
    text = lines.text(rows)
    values = _numbers(text.replace(keyword + b" ", b" " * (len(keyword) + 1)), np.float64)
    width = len(lines.line(rows[0]).split()) - 1
    if width >= least and values.size == width * len(rows) and (_words(lines, rows, text) == width + 1).all():
        return values.reshape(-1, width)
    for row in rows.tolist():
        words = lines.line(row).split()[1:]
        bad = next((w for w in words if not _is_number(w)), None)
        if bad is not None:
            _refuse(lines, row, f"{bad.decode('utf-8', 'replace')!r} is not a number")
        if len(words) < least:
            _refuse(lines, row, f"{keyword.decode()} needs {least} or more numbers")
    raise _Fallback  # lines of several lengths: trimesh decides which columns to keep


def _numbers(text: bytes, dtype) -> np.ndarray:
    """The numbers of a text of numbers and blanks, or none when a word does
    not read (numpy stops there, with a warning or an error by version): a
    count cut short could otherwise meet an extra number read elsewhere."""
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        try:
            return np.fromstring(text, dtype=dtype, sep=" ")
        except (ValueError, DeprecationWarning):
            return np.zeros(0, dtype=dtype)


def _words(lines: _Lines, rows: np.ndarray, text: bytes) -> np.ndarray:
    """The number of words on each of the lines ``rows``, whose text is ``text``."""
    raw = np.frombuffer(text, dtype=np.uint8)
    blank = (raw == 32) | (raw == 9) | (raw == 10)
    # A word starts after a blank; every line starts with its keyword.
    start = np.empty(len(raw), dtype=np.uint8)
    start[0] = 1
    np.greater(blank[:-1], blank[1:], out=start[1:].view(bool))
    length = lines.ends[rows] - lines.starts[rows] + 1
    offsets = np.concatenate([[0], np.cumsum(length)[:-1]])
    # A word takes two bytes with its blank, so the longest line bounds the
    # count and the narrowest sum that holds it is exact (and fastest).
    longest = int(length.max())
    dtype = np.uint8 if longest < 2 * 255 else np.uint16 if longest < 2 * 65535 else np.int64
    return np.add.reduceat(start, offsets, dtype=dtype).astype(np.int64)


def _face_groups(lines: _Lines, f_rows: np.ndarray, usemtl, counts) -> List[dict]:
    """Faces grouped by material in order of first use, as trimesh groups them."""
    # The material of each face line: the last usemtl above it.
    mtl_rows = np.array([row for row, _ in usemtl], dtype=np.int64)
    mtl_names = [None] + [name for _, name in usemtl]
    chunk = np.searchsorted(mtl_rows, f_rows)
    order, groups = [], {}
    for c in np.unique(chunk).tolist():
        name = mtl_names[c]
        if name not in groups:
            groups[name] = []
            order.append(name)
        groups[name].append(c)
    out = []
    for name in order:
        rows = f_rows[np.isin(chunk, groups[name])] if len(order) > 1 else f_rows
        out.append(dict(material=name, **_faces(lines, rows, counts)))
    return out


# What the corners of a face line look like once their numbers are removed.
_FORMS = {b"": (1, False, False), b"/": (2, True, False), b"//": (3, True, True)}


def _faces(lines: _Lines, rows: np.ndarray, counts) -> dict:
    """The corner indices of the face lines ``rows`` (one form throughout) and their counts per line.

    The text is checked as a whole: only indices, signs that open an index,
    and slashes within words; each part of a corner then holds at most one
    number, so the count of numbers read shows any empty slot.
    """
    text = lines.text(rows)
    n = len(rows)
    if text.translate(None, b"f0123456789-/ \t\n") or text.count(b"f") != n:
        _faces_unread(lines, rows)
        raise _Fallback
    if b"-" in text and text.count(b"-") != text.count(b" -") + text.count(b"\t-") + text.count(b"/-"):
        _faces_unread(lines, rows)
        raise _Fallback  # a sign inside a number
    # The text without its numbers keeps every blank and slash: b'f / / /\n'
    # for a v/vt triangle, b'f   \n' for a plain one.
    shape = text.translate(None, b"0123456789-")
    first = shape[:shape.index(b"\n")]
    if b"/" not in first and shape == (first + b"\n") * n and first == b"f" + b" " * (len(first) - 1):
        # Plain corners, each line one space and one index per corner at most:
        # the count of numbers read (checked below) makes it exactly one.
        corners, form = np.full(n, len(first) - 1, dtype=np.int64), b""
    elif b"/" not in text:
        corners, form = _words(lines, rows, text) - 1, b""
    else:
        if shape == (first + b"\n") * n:
            shapes, per_line = {first}, None
        else:
            per_line = shape.split(b"\n")[:-1]
            shapes = set(per_line)
        tokens = set()
        for s in shapes:
            tokens.update(s.split()[1:])
        if len(tokens) != 1 or not tokens <= set(_FORMS):
            _faces_unread(lines, rows)
            raise _Fallback  # corners of several forms in one group
        form = tokens.pop()
        width = {s: len(s.split()) - 1 for s in shapes}
        corners = (np.full(n, width[first], dtype=np.int64) if per_line is None
                   else np.array([width[s] for s in per_line], dtype=np.int64))
        # Every word must hold a slash, so that no corner lacks its other
        # indices; an empty slot (v/vt/, /vt) then shows as a number too few.
        # Lines all shaped as one with single spaces leave no room for a word
        # without a slash; else count the words.
        if not (per_line is None and first == b" ".join(first.split())) and \
                not np.array_equal(corners, _words(lines, rows, text) - 1):
            _faces_unread(lines, rows)
            raise _Fallback
    per, has_vt, has_vn = _FORMS[form]
    total = int(corners.sum())
    if form == b"//":
        adjacent = text.count(b"//")
        if adjacent == total:
            per, has_vt = 2, False  # v//vn
        elif adjacent:
            _faces_unread(lines, rows)
            raise _Fallback  # v/vt/vn and v//vn corners in one group
    values = _numbers(text.translate(_FACE_BLANKS), np.int64)
    if len(values) != total * per and form == b"":
        # Blanks after the last index count as corners in the shape; count words.
        corners = _words(lines, rows, text) - 1
        total = int(corners.sum())
    if (corners < 3).any():
        _refuse(lines, int(rows[np.argmax(corners < 3)]), "a face needs 3 or more vertex indices")
    if len(values) != total * per:
        _faces_unread(lines, rows)
        raise _Fallback
    values = values.reshape(-1, per)
    line_of_corner = np.repeat(rows, corners)
    out = {"corners": corners, "v": _resolve(lines, values[:, 0], counts["v"], line_of_corner, "v")}
    if has_vt:
        out["vt"] = _resolve(lines, values[:, 1], counts["vt"], line_of_corner, "vt")
    if has_vn:
        out["vn"] = _resolve(lines, values[:, -1], counts["vn"], line_of_corner, "vn")
    return out


def _resolve(lines: _Lines, index: np.ndarray, defined: np.ndarray, line_of_corner: np.ndarray, key: str):
    """0-based indices from OBJ's 1-based and negative ones.

    A positive index may name any statement of its kind in the file. A
    negative one counts back from its own line: where every such statement
    precedes every face, that is trimesh's count from the end of the file,
    and the index is left negative as trimesh leaves it (its vertex order
    depends on that); else it is resolved here.
    """
    total = len(defined)
    if (index == 0).any():
        _refuse(lines, int(line_of_corner[np.argmax(index == 0)]), f"{key} index 0 (OBJ counts from 1)")
    over = index > total
    if over.any():
        at = int(np.argmax(over))
        _refuse(lines, int(line_of_corner[at]), f"names {key} {int(index[at])}, but the file holds {total:,}")
    out = np.where(index > 0, index - 1, index)
    negative = index < 0
    if not negative.any():
        return out
    interleaved = total and defined[-1] > line_of_corner.min()
    before = np.searchsorted(defined, line_of_corner) if interleaved else total
    under = negative & (index < -before)
    if under.any():
        at = int(np.argmax(under))
        held = int(before[at]) if interleaved else total
        _refuse(lines, int(line_of_corner[at]), f"names {key} {int(index[at])}, but {held:,} precede it")
    if interleaved:
        out = np.where(negative, before + index, out)
    return out


def _faces_unread(lines: _Lines, rows: np.ndarray):
    """Refuse the first face line that no OBJ reader could take as a face."""
    for row in rows.tolist():
        words = lines.line(row).split()[1:]
        if len(words) < 3:
            _refuse(lines, row, "a face needs 3 or more vertex indices")
        for w in words:
            parts = w.split(b"/")
            if len(parts) > 3 or not parts[0] or not all(p == b"" or _is_int(p) for p in parts):
                _refuse(lines, row, f"{w.decode('utf-8', 'replace')!r} is not a vertex index")


def _is_int(word: bytes) -> bool:
    try:
        int(word)
        return True
    except ValueError:
        return False


# ---------------------------------------------------------------------------
# Building what trimesh builds


def _triangles(group: dict, key: str) -> np.ndarray:
    """A group's faces as trimesh holds them before its constructor: one row
    per line when every line has the same length, else quads split 0-1-2,
    2-3-0 and larger polygons fanned from their first corner."""
    corners, index = group["corners"], group[key]
    if (corners == corners[0]).all():
        return index.reshape(-1, int(corners[0]))
    start = np.concatenate([[0], np.cumsum(corners)[:-1]])
    count = corners - 2
    face = np.repeat(np.arange(len(corners)), count)
    j = np.arange(int(count.sum())) - np.repeat(np.cumsum(count) - count, count)
    base = start[face]
    tri = np.stack([base, base + j + 1, base + j + 2], axis=1)
    quad = corners[face] == 4
    second = quad & (j == 1)
    tri[second] = np.stack([base[second] + 2, base[second] + 3, base[second]], axis=1)
    return index[tri]


def _materials(parsed: dict, resolver) -> dict:
    libraries = parsed["named"][b"mtllib"]
    if not libraries or resolver is None:
        return {}
    try:
        found = parse_mtl(resolver[libraries[0][1]], resolver=resolver)
        return {k: SimpleMaterial(**v) for k, v in found.items()}
    except Exception:  # as trimesh: a library it cannot find or read leaves the mesh without materials
        return {}


def _build(parsed: dict, resolver, file_name: Optional[str]):
    v, vt, vn = parsed["v"], parsed["vt"], parsed["vn"]
    vc = None
    if v.shape[1] >= 6:
        v, vc = v[:, :3], v[:, 3:6]
    elif v.shape[1] > 3:
        v = v[:, :3]
    if vt is not None:
        vt = vt[:, :2]
    materials = _materials(parsed, resolver)
    first_object = _first_object(parsed)
    geometry = {}
    for group in reversed(parsed["groups"]):
        material = group["material"]
        faces = _triangles(group, "v")
        faces_tex = _triangles(group, "vt") if "vt" in group else None
        faces_norm = _triangles(group, "vn") if "vn" in group else None
        if len(materials) > 1 and material is not None:
            name = str(material)
        elif first_object is not None:
            name = first_object
        else:
            name = next(i for i in (getattr(resolver, "file_name", None), file_name, "geometry") if i is not None)
        name = _unique_name(name, geometry)
        mesh = {"process": False}
        uv, mask_vn = None, None
        if faces_tex is not None:
            if faces_norm is not None:
                new_faces, mask_v, mask_vt, mask_vn = _unmerge(faces, faces_tex, faces_norm)
            else:
                new_faces, mask_v, mask_vt = _unmerge(faces, faces_tex)
            uv = vt[mask_vt]
        elif faces_norm is not None:
            new_faces, mask_v, mask_vn = _unmerge(faces, faces_norm)
        else:
            mask_v = np.zeros(len(v), dtype=bool)
            mask_v[faces] = True
            inverse = np.zeros(len(v), dtype=np.int64)
            inverse[mask_v] = np.arange(mask_v.sum())
            new_faces = inverse[faces]
        mesh["vertices"], mesh["faces"] = v[mask_v].copy(), new_faces
        if vc is not None:
            mesh["vertex_colors"] = vc[mask_v]
        if mask_vn is not None:
            mesh["vertex_normals"] = vn[mask_vn]
        if material in materials:
            mesh["visual"] = TextureVisuals(uv=uv, material=materials[material])
        elif uv is not None and len(uv) == len(mesh["vertices"]):
            mesh["visual"] = TextureVisuals(uv=uv)
        geometry[name] = trimesh.Trimesh(**mesh)
    if len(geometry) == 1:
        return next(iter(geometry.values()))
    scene = trimesh.Scene()
    scene.geometry.update(geometry)
    for key in geometry:
        scene.graph.update(frame_to=key, geometry=key)
    return scene


def _unmerge(faces: np.ndarray, *others: np.ndarray) -> list:
    """trimesh's unmerge_faces: one vertex per distinct (v, vt, vn) corner.

    Where every corner names the same index for each (i/i/i, as trimesh
    writes OBJ files), the distinct corners are the distinct vertices, and
    trimesh's result is them in ascending order: computed directly here.
    """
    if all(np.array_equal(faces, other) for other in others):
        unique, inverse = np.unique(faces.reshape(-1), return_inverse=True)
        return [inverse.reshape(faces.shape)] + [unique] * (1 + len(others))
    return unmerge_faces(faces, *others)


def _first_object(parsed: dict) -> Optional[str]:
    """The name trimesh gives a file's meshes: the first ``o`` when it comes
    before any face, material, group or smoothing statement."""
    lines, named = parsed["lines"], parsed["named"]
    firsts = [rows[0][0] for key, rows in named.items() if key in (b"usemtl", b"g", b"s") and rows]
    firsts.append(int(np.argmax(lines.kind == _F)))
    objects = named[b"o"]
    if objects and objects[0][0] < min(firsts):
        return objects[0][1]
    return None


def _unique_name(name: str, taken) -> str:
    if name not in taken:
        return name
    return trimesh.util.unique_name(name, taken)
