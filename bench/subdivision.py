"""Midpoint and Loop subdivision of an indexed triangle mesh, in numpy.

The golden digests of bench/exactness.py are taken on meshes built from the
shared bunny by these routines, so the inputs are fixed by this file and the
mesh alone, never by a release of another library. Both are deterministic:
every sum runs in a fixed order (np.bincount adds in index order).

>>> import numpy as np
>>> v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], float)
>>> f = np.array([[0, 1, 2]])
>>> [len(a) for a in midpoint(v, f)], [len(a) for a in loop(v, f)]
([6, 4], [6, 4])
"""
from typing import Tuple

import numpy as np


def _edges(faces: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """The unique edges (sorted pairs) and, for each face corner c, the index
    of the edge from corner c to corner c+1."""
    pairs = np.stack([faces, np.roll(faces, -1, axis=1)], axis=2).reshape(-1, 2)
    edges, inverse = np.unique(np.sort(pairs, axis=1), axis=0, return_inverse=True)
    return edges, inverse.reshape(-1, 3)


def _split(faces: np.ndarray, first_new: int, face_edge: np.ndarray) -> np.ndarray:
    """Four triangles per face, corners to edge points, in a fixed order."""
    a, b, c = faces.T
    ab, bc, ca = (face_edge + first_new).T
    return np.stack([np.stack([a, ab, ca], 1), np.stack([ab, b, bc], 1), np.stack([ca, bc, c], 1),
                     np.stack([ab, bc, ca], 1)], axis=1).reshape(-1, 3)


def midpoint(vertices: np.ndarray, faces: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """One step of midpoint subdivision: a new vertex at each edge's midpoint."""
    vertices = np.asarray(vertices, dtype=np.float64)
    faces = np.asarray(faces, dtype=np.int64)
    edges, face_edge = _edges(faces)
    points = (vertices[edges[:, 0]] + vertices[edges[:, 1]]) * 0.5
    return np.concatenate([vertices, points]), _split(faces, len(vertices), face_edge)


def _sum_rows(index: np.ndarray, values: np.ndarray, rows: int) -> np.ndarray:
    return np.stack([np.bincount(index, weights=values[:, k], minlength=rows) for k in range(3)], axis=1)


def loop(vertices: np.ndarray, faces: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """One step of Loop subdivision (Warren's weights). An edge with two
    triangles takes 3/8 of its ends and 1/8 of the two opposite corners; any
    other edge its midpoint. A vertex on an open border takes 3/4 of itself
    and 1/8 of each of its two border neighbours (and stays put if it has
    another number of them); any other vertex of n neighbours keeps
    1 - n*beta of itself, beta = 3/16 for n = 3, else 3/(8n)."""
    vertices = np.asarray(vertices, dtype=np.float64)
    faces = np.asarray(faces, dtype=np.int64)
    n = len(vertices)
    edges, face_edge = _edges(faces)
    uses = np.bincount(face_edge.ravel(), minlength=len(edges))
    opposite = np.roll(faces, -2, axis=1).ravel()  # corner facing edge (c, c+1)
    opposite_sum = _sum_rows(face_edge.ravel(), vertices[opposite], len(edges))
    ends = vertices[edges[:, 0]] + vertices[edges[:, 1]]
    inner = uses == 2
    points = ends * 0.5
    points[inner] = ends[inner] * 0.375 + opposite_sum[inner] * 0.125

    both = np.concatenate([edges[:, 0], edges[:, 1]])
    other = np.concatenate([edges[:, 1], edges[:, 0]])
    degree = np.bincount(both, minlength=n)
    neighbour_sum = _sum_rows(both, vertices[other], n)
    border = np.concatenate([uses != 2, uses != 2])
    border_degree = np.bincount(both[border], minlength=n)
    border_sum = _sum_rows(both[border], vertices[other[border]], n)

    safe = np.maximum(degree, 1)
    beta = np.where(degree == 3, 3.0 / 16.0, 3.0 / (8.0 * safe))
    moved = vertices * (1.0 - degree * beta)[:, None] + neighbour_sum * beta[:, None]
    on_border = border_degree > 0
    moved[on_border] = vertices[on_border]
    two = border_degree == 2
    moved[two] = vertices[two] * 0.75 + border_sum[two] * 0.125
    moved[degree == 0] = vertices[degree == 0]
    return np.concatenate([moved, points]), _split(faces, n, face_edge)
