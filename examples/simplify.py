#!/usr/bin/env python3
"""Simplify mesh files with decimora: the `decimora` command, run as a script.

    python examples/simplify.py                      # built-in demo mesh, to 10 %
    python examples/simplify.py bunny.obj -t 5000 -o bunny-5k.ply
    python examples/simplify.py scans/ -t 0.25 -o small/ --report small/report.csv

`pip install .` installs the same as the command `decimora`; `--help` lists
every option.
"""
import sys

from decimora_tools.cli import main

if __name__ == "__main__":
    sys.exit(main())
