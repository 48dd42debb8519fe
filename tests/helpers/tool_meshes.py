"""Small generated meshes shared by the tool tests, and where the real ones are."""
import os
import pathlib

import numpy as np
import trimesh

# The real test meshes: DECIMORA_MESHES, default ../shared/meshes beside the checkout.
MESHES = pathlib.Path(os.environ.get("DECIMORA_MESHES", pathlib.Path(__file__).resolve().parents[3] / "shared"
                                     / "meshes"))


def noisy_sphere(subdivisions=4, seed=0, noise=0.01):
    """A closed icosphere (20 * 4**subdivisions triangles) with radial noise, the same for a seed."""
    mesh = trimesh.creation.icosphere(subdivisions=subdivisions)
    rng = np.random.default_rng(seed)
    vertices = mesh.vertices * (1.0 + noise * rng.standard_normal((len(mesh.vertices), 1)))
    return trimesh.Trimesh(vertices=vertices, faces=mesh.faces, process=False)


def sphere_file(path, subdivisions=4, seed=0):
    """Writes a noisy sphere to path (format from its extension), creating folders."""
    path.parent.mkdir(parents=True, exist_ok=True)
    noisy_sphere(subdivisions, seed).export(path)
    return path
