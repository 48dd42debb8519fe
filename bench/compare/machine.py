"""What the run ran on: the machine, the packages, and decimora's commit and build type.

Nothing here names a path of the machine: the build is recorded by its commit
and CMake build type only.
"""

import os
import platform
import re
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Dict, Optional

from .runners import package_version

REPO = Path(__file__).resolve().parents[2]
PACKAGES = ["numpy", "scipy", "trimesh", "matplotlib", "meshoptimizer", "open3d", "pymeshlab", "pyvista", "vtk"]


def loadavg() -> Optional[str]:
    """The 1, 5 and 15 minute load averages."""
    try:
        with open("/proc/loadavg") as fh:
            return " ".join(fh.read().split()[:3])
    except OSError:
        return None


def checkout_commit() -> Optional[str]:
    """``<short hash> <subject>`` of the checkout, marked when engine or binding sources differ from it."""
    try:
        commit = subprocess.run(
            ["git", "-C", str(REPO), "log", "-1", "--format=%h %s"], capture_output=True, text=True, check=True
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "-C", str(REPO), "status", "--porcelain", "--", "engine", "binding", "tools", "CMakeLists.txt"],
            capture_output=True, text=True, check=True,
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    if dirty:
        commit += " (work tree has uncommitted engine/binding changes)"
    return commit


def packaged_build_type() -> Optional[str]:
    """The build type an installed wheel of this checkout gets (pyproject's cmake.build-type)."""
    try:
        text = (REPO / "pyproject.toml").read_text()
    except OSError:
        return None
    m = re.search(r'^cmake\.build-type\s*=\s*"([^"]+)"', text, re.M)
    return m.group(1) if m else None


def decimora_build(about: Dict[str, Any], commit: Optional[str], build_type: Optional[str]) -> str:
    """How decimora's columns record their build: ``Release build of 1a2b3c4``.

    ``about`` is what a decimora worker found (the build type beside a build
    tree's module, or that the module is an installed package); ``build_type``
    (--build-type) overrides it.
    """
    kind = build_type or about.get("build_type")
    installed = not kind and about.get("installed")
    if installed:
        kind = packaged_build_type()
    short = commit.split()[0] if commit else "an unrecorded commit"
    return "%s build of %s%s" % (kind or "unknown", short, " (installed package)" if installed else "")


def machine_info(build_note: Optional[str]) -> Dict[str, Any]:
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem_gb = None
    try:
        with open("/proc/meminfo") as fh:
            mem_gb = int(fh.readline().split()[1]) / 1024.0 / 1024.0
    except OSError:
        pass
    return {
        "cpu": cpu,
        "cores_logical": os.cpu_count(),
        "cores_usable": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None,
        "memory_gb": mem_gb,
        "os": platform.platform(),
        "python": sys.version.split()[0],
        "packages": {p: package_version(p) for p in PACKAGES},
        "decimora_commit": checkout_commit(),
        "decimora_source": build_note or "",
        "openblas_env": {k: os.environ[k] for k in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE") if k in os.environ},
        "date": time.strftime("%Y-%m-%d %H:%M:%S %Z"),
    }
