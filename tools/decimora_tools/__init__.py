"""decimora_tools: mesh simplification in one call, one command, a folder of files or a cluster.

    from decimora_tools import simplify
    small, report = simplify("scan.obj", 0.1)

    from decimora_tools import simplify_files
    rows = simplify_files("scans/", "small/", target="10%")

The command ``decimora`` (``python -m decimora_tools``) does the same from a
shell; ``decimora --help`` lists its options.
"""
from .api import MeshInputError, SimplifyReport, TargetError, load_mesh, resolve_target, simplify
from .batch import simplify_files

__all__ = ["simplify", "simplify_files", "SimplifyReport", "resolve_target", "load_mesh", "TargetError",
           "MeshInputError"]
