"""``python -m bench.compare`` from the checkout, or ``python bench/compare``."""

import sys
from pathlib import Path

if not __package__:
    # Run as a folder: import the package from the checkout instead of its
    # modules as top-level names.
    sys.path[0] = str(Path(__file__).resolve().parents[2])
    from bench.compare.cli import main
else:
    from .cli import main

main()
