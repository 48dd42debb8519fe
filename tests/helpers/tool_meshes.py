"""Small generated meshes the tests share, and where the real ones are.

A child interpreter started with its working folder at HELPERS imports these
modules (mesh_probe, tool_meshes) by name."""
import os
import pathlib
import types

import numpy as np
import trimesh

HELPERS = pathlib.Path(__file__).resolve().parent

# The real test meshes: DECIMORA_MESHES, default ../shared/meshes beside the checkout.
MESHES = pathlib.Path(os.environ.get("DECIMORA_MESHES", pathlib.Path(__file__).resolve().parents[3] / "shared"
                                     / "meshes"))


def grid(n, unit=False, height=None, noise=0.0, seed=0):
    """An open n x n vertex height field of 2 (n-1)^2 triangles, each cell cut
    along the same diagonal; one square border. x and y run over 0..n-1, or
    over 0..1 when unit. z is noise times standard normals drawn from seed,
    else height(x, y) of the flattened coordinates, else 0."""
    axis = np.linspace(0, 1, n) if unit else np.arange(n, dtype=float)
    xs, ys = np.meshgrid(axis, axis, indexing="ij")
    x, y = xs.ravel(), ys.ravel()
    if noise:
        z = noise * np.random.default_rng(seed).standard_normal(n * n)
    elif height is not None:
        z = height(x, y)
    else:
        z = np.zeros(n * n)
    idx = np.arange(n * n).reshape(n, n)
    a, b, c, d = idx[:-1, :-1].ravel(), idx[1:, :-1].ravel(), idx[1:, 1:].ravel(), idx[:-1, 1:].ravel()
    faces = np.concatenate([np.column_stack([a, b, c]), np.column_stack([a, c, d])])
    return types.SimpleNamespace(faces=faces, vertices=np.column_stack([x, y, z]))


def roughened(mesh, seed=0, noise=0.01):
    """mesh with every vertex moved radially by noise times a standard normal
    (the same for a seed), as an unprocessed trimesh mesh."""
    rng = np.random.default_rng(seed)
    vertices = mesh.vertices * (1.0 + noise * rng.standard_normal((len(mesh.vertices), 1)))
    return trimesh.Trimesh(vertices=vertices, faces=mesh.faces, process=False)


def noisy_sphere(subdivisions=4, seed=0, noise=0.01):
    """A closed icosphere (20 * 4**subdivisions triangles) with radial noise, the same for a seed."""
    return roughened(trimesh.creation.icosphere(subdivisions=subdivisions), seed, noise)


def arrays(mesh):
    """The faces and vertices of a trimesh mesh as a plain object, which
    setMesh takes as they are (a trimesh mesh it rebuilds from its triangles)."""
    return types.SimpleNamespace(faces=np.asarray(mesh.faces), vertices=np.asarray(mesh.vertices))


def sphere_file(path, subdivisions=4, seed=0):
    """Writes a noisy sphere to path (format from its extension), creating folders."""
    path.parent.mkdir(parents=True, exist_ok=True)
    noisy_sphere(subdivisions, seed).export(path)
    return path
