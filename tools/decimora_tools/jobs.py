"""One file's work and its report row, the same on local workers and on a cluster.

    >>> settings = Settings(target="10%", options=EngineOptions(aggressiveness=5))
    >>> row = process_file(Job("scan.ply", "small/scan.ply", "scan.ply"), settings)  # doctest: +SKIP
    >>> row["status"], row["triangles_out"]                                          # doctest: +SKIP
    ('done', 5120)
"""
from __future__ import annotations

import csv
import io
import json
import signal
import sys
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, Iterable, Optional, Tuple

from .api import _with_attributes, simplify
from .formats import input_files, triangles_of, watertight, write_object
from .io import (StorageError, _weld, flatten, output_exists, read_object, suffix_of, triangle_count, url_to_fs,
                 write_atomic)
from .options import EngineOptions

__all__ = ["Job", "Settings", "PlanError", "BatchInterrupted", "REPORT_FIELDS", "process_file", "make_row",
           "failed_row", "skipped_row", "write_report", "read_report", "Progress"]

REPORT_FIELDS = ("input", "output", "status", "triangles_in", "triangles_out", "target", "target_reached",
                 "reason", "watertight_before", "watertight_after", "load_seconds", "simplify_seconds",
                 "save_seconds", "dropped", "error", "order", "max_quadric_error")


class PlanError(ValueError):
    """The inputs or outputs are wrong before any work starts."""


class BatchInterrupted(Exception):
    """Ctrl-C or SIGTERM ended the batch; ``rows`` holds the files finished before it."""

    def __init__(self, rows, signum=signal.SIGINT):
        super().__init__("interrupted")
        self.rows = rows
        self.signum = signum


@dataclass(frozen=True)
class Job:
    source: str   # path or URL to read
    output: str   # path or URL to write
    name: str     # the source as the user named it, for messages


@dataclass(frozen=True)
class Settings:
    """How every file of a batch is simplified and written."""

    target: object = "10%"
    options: EngineOptions = field(default_factory=EngineOptions)
    overwrite: bool = False
    verbose: bool = False  # the engine's progress lines, on the worker's standard output
    attributes: bool = True  # carry texture coordinates, normals, colours, materials and parts through
    attribute_weights: Optional[Tuple[Tuple[str, float], ...]] = None  # (channel, weight) pairs
    per_part: bool = False  # each part of a scene to its own share of the target

    def __post_init__(self):
        # A bad weight is refused here, before any file, not by every worker.
        from .attributes import channel_weights

        channel_weights([("uv", 0, 2), ("normals", 2, 3), ("colours", 5, 4)], self.weights())

    def weights(self) -> Optional[Dict[str, float]]:
        return dict(self.attribute_weights) if self.attribute_weights else None


def first_line(exc: BaseException) -> str:
    text = str(exc).strip() or type(exc).__name__
    line = text.splitlines()[0]
    return line if len(line) <= 300 else line[:297] + "..."


def make_row(job: Job, status: str, **values) -> Dict[str, object]:
    """A report row of ``job``: every field, None where ``values`` give none."""
    row = dict.fromkeys(REPORT_FIELDS)
    row.update(input=job.source, output=job.output, status=status, **values)
    return row


def failed_row(job: Job, error: str) -> Dict[str, object]:
    return make_row(job, "failed", error=error)


def _output_is_folder(url: str) -> bool:
    fs, path = url_to_fs(url)
    return fs.isdir(path)


def skipped_row(job: Job, earlier: Optional[Dict[str, object]] = None) -> Dict[str, object]:
    """The row of an output that exists: what the run that wrote it recorded,
    else at least the triangles the output holds."""
    if earlier and earlier.get("status") in ("done", "skipped"):
        row = make_row(job, "skipped")
        row.update({k: v for k, v in earlier.items() if k in REPORT_FIELDS and k not in ("input", "output",
                                                                                          "status")})
        return row
    row = make_row(job, "skipped")
    try:
        row["triangles_out"] = triangle_count(job.output)
    except Exception as exc:  # an output we did not write: say so, keep it
        row["error"] = f"the existing output could not be read: {first_line(exc)}"
    return row


def process_file(job: Job, settings: Settings, raise_storage_errors: bool = False,
                 phase: Optional[Callable[[str], None]] = None) -> Dict[str, object]:
    """Simplify one file; returns its report row (never raises for a bad file).

    With ``raise_storage_errors`` a failure to reach storage is raised instead
    of reported, so that a cluster can retry the task elsewhere. ``phase``,
    if given, is called with a line as each phase starts.
    """
    phase = phase or (lambda line: None)
    row = make_row(job, "failed")
    try:
        if _output_is_folder(job.output):
            row["error"] = f"the output {job.output} is a folder"
            return row
        if not settings.overwrite and output_exists(job.output):
            return skipped_row(job)
        start = time.perf_counter()
        phase(f"reading {job.source}")
        loaded = read_object(job.source)
        dropped = []
        if _with_attributes(loaded, settings.attributes, settings.options):
            mesh = loaded
        else:
            # Geometry only (attributes off, or an order that carries none): one welded mesh, as it always was.
            mesh, dropped = flatten(loaded)
            _weld(mesh)
        row["triangles_in"] = triangles_of(mesh)
        row["watertight_before"] = watertight(mesh)
        row["load_seconds"] = time.perf_counter() - start
        phase(f"simplifying {row['triangles_in']:,} triangles")
        start = time.perf_counter()
        small, report = simplify(mesh, settings.target, options=settings.options, verbose=settings.verbose,
                                 attributes=settings.attributes, attribute_weights=settings.weights(),
                                 per_part=settings.per_part)
        row.update(triangles_out=report.triangles_after, target=report.target,
                   target_reached=report.target_reached, reason=report.reason,
                   watertight_after=watertight(small), order=report.order,
                   max_quadric_error=report.max_quadric_error)
        # What the user waits for: the run, the output's construction and its check.
        row["simplify_seconds"] = time.perf_counter() - start
        start = time.perf_counter()
        phase(f"writing {job.output}")
        dropped += [d for d in write_object(job.output, small, protect=input_files(job.source, loaded))
                    if d not in dropped]
        row["dropped"] = ", ".join(dropped) or None
        row["save_seconds"] = time.perf_counter() - start
        row["status"] = "done"
    except StorageError as exc:
        if raise_storage_errors:
            raise
        row["error"] = first_line(exc)
    except (KeyboardInterrupt, SystemExit):
        raise
    except IsADirectoryError:
        row["error"] = f"the output {job.output} is a folder"
    except MemoryError:
        row["error"] = "out of memory"
    except Exception as exc:  # trimesh raises many kinds for unreadable files
        row["error"] = first_line(exc)
    return row


class Progress:
    """Files done, triangles per second and time left, on stderr (tqdm), and
    one line for each file that failed or missed its target."""

    def __init__(self, total: int, enabled: bool, say: Optional[Callable[[str], None]] = None):
        from tqdm import tqdm

        self.bar = tqdm(total=total, unit="file", disable=not enabled, file=sys.stderr, dynamic_ncols=True,
                        smoothing=0.1)
        self.tell = say or self.say
        self.triangles = 0
        self.start = time.perf_counter()

    def update(self, row: Dict[str, object]):
        if row["status"] == "failed":
            self.tell(f"failed: {row['input']}: {row['error']}")
        elif row["status"] == "done":
            if row.get("dropped"):
                self.tell(f"{row['input']}: the {suffix_of(row['output']).lstrip('.').upper()} output drops: "
                          f"{row['dropped']}")
            if row["target_reached"] is False:
                self.tell(f"{row['input']}: target {row['target']:,} not reached ({row['triangles_out']:,} "
                          f"triangles): {row['reason']}")
        self.triangles += row.get("triangles_in") or 0
        elapsed = max(time.perf_counter() - self.start, 1e-9)
        self.bar.set_postfix_str(f"{self.triangles / elapsed:,.0f} triangles/s", refresh=False)
        self.bar.update(1)

    def say(self, line: str):
        self.bar.write(line, file=sys.stderr)

    def close(self):
        self.bar.close()


def write_report(rows: Iterable[Dict[str, object]], path: str):
    """Write the rows as JSON (a list of objects) or CSV, by the path's extension.

    File names that are not valid text (bytes a file system allows but no
    encoding gives) are written escaped in both forms (``\\udcff``).
    """
    rows = list(rows)
    if path.lower().endswith(".csv"):
        buffer = io.StringIO()
        writer = csv.DictWriter(buffer, fieldnames=REPORT_FIELDS, extrasaction="ignore")
        writer.writeheader()
        writer.writerows(rows)
        data = buffer.getvalue().encode("utf-8", "backslashreplace")
    else:
        data = (json.dumps(rows, indent=1) + "\n").encode("utf-8")
    write_atomic(path, data)


def read_report(path: str) -> Dict[str, Dict[str, object]]:
    """{output: row} of an earlier report at ``path`` ({} when there is none or it cannot be read)."""
    try:
        fs, local = url_to_fs(path)
        if not fs.exists(local):
            return {}
        text = fs.cat_file(local).decode("utf-8", "replace")
        if path.lower().endswith(".csv"):
            rows = list(csv.DictReader(io.StringIO(text)))
            for row in rows:
                for key in ("triangles_in", "triangles_out", "target"):
                    row[key] = int(row[key]) if row.get(key) else None
                for key in ("target_reached", "watertight_before", "watertight_after"):
                    row[key] = {"True": True, "False": False}.get(row.get(key))
                for key in ("load_seconds", "simplify_seconds", "save_seconds", "max_quadric_error"):
                    row[key] = float(row[key]) if row.get(key) else None
                for key in REPORT_FIELDS:
                    row[key] = row.get(key) or None
        else:
            rows = json.loads(text)
        return {row["output"]: row for row in rows if isinstance(row, dict) and "output" in row}
    except (OSError, ValueError, KeyError, TypeError):
        return {}
