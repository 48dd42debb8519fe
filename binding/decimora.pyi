"""Triangle-mesh simplification by quadric-error edge collapse.

There is one mesh per process: every pySimplify object loads into and reads
from the same store, so setMesh through one object replaces what all of them
simplify and read.
"""

import trimesh

class pySimplify:
    """Loads a mesh, simplifies it, and hands it back as a trimesh.Trimesh.

    Objects cannot be pickled or copied.
    """

    def __init__(self) -> None: ...
    def setMesh(self, mesh: object, /) -> None:
        """Loads mesh into the process's one store, replacing what it held.

        Accepted, in this order of preference:
        - an object with `triangles` (a trimesh.Trimesh, or a trimesh.Scene):
          rebuilt through trimesh from those triangles, which merges the three
          corners of every triangle back into shared vertices. A scene's
          `triangles` hold all of its geometry, placed by the scene's
          transforms, so the whole scene becomes one mesh;
        - any other object with `faces` (rows of three vertex indices) and
          `vertices` (rows of x, y, z): loaded as they are, vertices in their
          own order. This is much faster for a big mesh that is already
          merged, e.g. types.SimpleNamespace(faces=m.faces, vertices=m.vertices);
        - an object with a `geometry` mapping: its first geometry, after its
          merge_vertices().

        Faces are converted to int32 and vertices to float64; only the first
        three columns are read. Raises ValueError when a face indexes a vertex
        that does not exist, NumPy's own error when an array cannot be
        converted, and ValueError for arrays that are not two-dimensional; a
        refused call leaves the loaded mesh as it was. An object that is none
        of the above prints two lines saying so and raises a bare TypeError.
        """
    def simplify_mesh(
        self,
        target_count: int = 100,
        update_rate: int = 5,
        aggressiveness: float = 7.0,
        max_iterations: int = 100,
        verbose: bool = True,
        lossless: bool = False,
        threshold_lossless: float = 0.001,
        alpha: float = 1e-9,
        K: int = 3,
        preserve_border: bool = True,
    ) -> None:
        """Simplifies the loaded mesh in place.

        Passes over the triangles collapse edges until at most target_count
        triangles remain or max_iterations passes are done. Pass i collapses
        edges cheaper than alpha * (i + K) ** aggressiveness; lossless=True
        uses the fixed threshold_lossless instead and ignores target_count.
        The topology is refreshed every update_rate passes (0 raises
        ValueError). preserve_border keeps the vertices of open borders where
        they are. The same mesh and arguments give the same result bit for
        bit. A second call goes on from the result of the first.

        Output: with verbose=True (the default) the engine prints a progress
        line "iteration N - triangles N threshold X" every fifth pass.
        These lines are written by C code straight to the process's standard
        output, so they bypass sys.stdout and contextlib.redirect_stdout, and
        may appear out of order with Python's own output when standard output
        is a pipe or a file. The line "simplified mesh in S seconds " is
        printed through Python's print after every run, with verbose=False
        too.

        The object must have had setMesh called on it first: otherwise
        AttributeError "Memoryview is not initialized" is raised and nothing
        runs.
        """
    def getMesh(self) -> trimesh.Trimesh:
        """Returns the loaded mesh as a new trimesh.Trimesh.

        trimesh builds it from vertices (float64), faces and face normals
        (float64) with its default processing: the faces come back as int64,
        vertices that no face uses are dropped, and vertices at the same
        position are merged.
        """
