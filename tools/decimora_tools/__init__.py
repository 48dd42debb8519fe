"""decimora_tools: mesh simplification in one call, one command, a folder of files or a cluster.

    from decimora_tools import simplify
    small, report = simplify("scan.obj", 0.1)

    from decimora_tools import simplify_files
    rows = simplify_files("scans/", "small/", target="10%")

The command ``decimora`` (``python -m decimora_tools``) does the same from a
shell; ``decimora --help`` lists its options.
"""
try:
    from importlib.metadata import PackageNotFoundError, version
except ImportError:  # pragma: no cover
    version = None

try:
    __version__ = version("decimora") if version else "unknown"
except PackageNotFoundError:  # a checkout on the import path, not installed
    __version__ = "unknown"

from .api import (DroppedAttributesWarning, MeshInputError, SimplifyReport, TargetError, load_mesh,  # noqa: E402
                  resolve_target, simplify)
from .batch import simplify_files  # noqa: E402
from .formats import save  # noqa: E402
from .options import EngineOptions  # noqa: E402

__all__ = ["simplify", "simplify_files", "save", "SimplifyReport", "EngineOptions", "resolve_target", "load_mesh",
           "TargetError", "MeshInputError", "DroppedAttributesWarning", "__version__"]
