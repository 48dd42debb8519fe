"""Small helpers for the Python-surface tests: tiny meshes and a way to read
the process-wide store back without trimesh touching the arrays."""
import os
import types

import numpy as np
import trimesh

import decimora

# The sanitizer runtime is preloaded into the interpreter for the sanitized run.
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


class KeywordsTrimesh:
    """Stand-in for the trimesh module: its Trimesh hands back its keywords,
    and its triangles are trimesh's own, so setMesh of a trimesh mesh still
    works while it is bound."""

    triangles = trimesh.triangles

    @staticmethod
    def Trimesh(**kwargs):
        return kwargs


class RawTrimesh:
    """Stand-in for the trimesh module whose Trimesh hands back its arguments."""

    calls = []

    @staticmethod
    def Trimesh(*args, **kwargs):
        RawTrimesh.calls.append((args, list(kwargs)))
        return kwargs


def mesh(faces, vertices):
    return types.SimpleNamespace(faces=faces, vertices=vertices)


def triangle(offset=0.0):
    """One triangle over three vertices."""
    return mesh([[0, 1, 2]], [[offset, 0, 0], [offset + 1, 0, 0], [offset, 1, 0]])


def square():
    """Two triangles over four vertices, plus one vertex no face uses."""
    return mesh(
        np.array([[0, 1, 2], [0, 2, 3]], dtype=np.int32),
        np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [5, 5, 5]], dtype=np.float64),
    )


def stored():
    """(faces, vertices, face_normals) as the store holds them now."""
    saved = decimora.tr
    decimora.tr = RawTrimesh
    try:
        out = decimora.pySimplify().getMesh()
    finally:
        decimora.tr = saved
    return out["faces"].copy(), out["vertices"].copy(), out["face_normals"].copy()


def assert_store_is(faces, vertices):
    got_faces, got_vertices, _ = stored()
    np.testing.assert_array_equal(got_faces, np.asarray(faces, dtype=np.int32).reshape(-1, 3))
    np.testing.assert_array_equal(got_vertices, np.asarray(vertices, dtype=np.float64).reshape(-1, 3))


def assert_store_unchanged(before):
    after = stored()
    for want, got in zip(before, after):
        assert want.dtype == got.dtype and want.shape == got.shape
        np.testing.assert_array_equal(got, want)


class NoCopyNumpy:
    """np stand-in whose array() hands back its source unconverted, so a test
    can give setMesh a view of billions of zero-stride rows without
    allocating them."""

    array = staticmethod(lambda source, copy, subok, dtype: source)
    zeros = staticmethod(np.zeros)


def huge_rows(rows, dtype):
    """A (rows, 3) view in which every row is the same three zeros."""
    return np.lib.stride_tricks.as_strided(np.zeros(3, dtype), shape=(rows, 3), strides=(0, np.dtype(dtype).itemsize))
