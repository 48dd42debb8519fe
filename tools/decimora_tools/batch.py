"""Many files: planning, worker processes, atomic writes, resume and the report.

Paths may be local or any fsspec URL (``s3://bucket/scans/``, ``memory://``).
A local output is written to a temporary file beside the target and renamed
over it once complete, so an interrupted or failed run never leaves a
half-written file or clobbers an old one. Object stores (S3, GCS, ...) make a
whole object visible only when its upload completes, which gives the same
guarantee; other remote file systems get a temporary name and a move.
"""
import csv
import glob
import io
import json
import multiprocessing
import os
import signal
import sys
import tempfile
import time
import uuid
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass, replace

import fsspec
from fsspec.implementations.local import LocalFileSystem

from .api import MeshInputError, load_mesh, resolve_target, simplify

# Formats trimesh reads as meshes, and those it writes as one self-contained file.
READ_SUFFIXES = (".obj", ".ply", ".stl", ".off", ".glb", ".gltf")
WRITE_FORMATS = ("obj", "ply", "stl", "off", "glb")
REPORT_FIELDS = ("input", "output", "status", "triangles_in", "triangles_out", "target", "target_reached",
                 "reason", "watertight_before", "watertight_after", "load_seconds", "simplify_seconds",
                 "save_seconds", "error")

_UMASK = os.umask(0)
os.umask(_UMASK)


class PlanError(ValueError):
    """The inputs or outputs are wrong before any work starts."""


class StorageError(OSError):
    """Reading or writing storage failed; a cluster task retries it."""


class BatchInterrupted(Exception):
    """Ctrl-C ended the batch; ``rows`` holds the files finished before it."""

    def __init__(self, rows):
        super().__init__("interrupted")
        self.rows = rows


@dataclass(frozen=True)
class Settings:
    """How every file of a batch is simplified and written."""

    target: object = "10%"
    aggressiveness: float = 7.0
    preserve_border: bool = True
    lossless: bool = False
    iterations: int = 100
    keep_manifold: bool = True
    update_rate: int = 5
    threshold_lossless: float = 1e-3
    overwrite: bool = False
    verbose: bool = False  # the engine's progress lines, on the worker's standard output


@dataclass(frozen=True)
class Job:
    source: str   # path or URL to read
    output: str   # path or URL to write
    name: str     # the source as the user named it, for messages


def _fs(url):
    fs, path = fsspec.core.url_to_fs(url)
    return fs, path


def _is_local(fs):
    return type(fs) is LocalFileSystem


def _join(root, rel):
    if "://" in root:
        return root.rstrip("/") + "/" + rel
    return os.path.join(root, rel)


def _has_magic(text):
    return any(c in text for c in "*?[")


def _suffix(path):
    return os.path.splitext(path)[1].lower()


def _static_prefix(pattern):
    """The folder part of a glob before its first wildcard."""
    static = []
    for part in pattern.split("/"):
        if _has_magic(part):
            break
        static.append(part)
    return "/".join(static)


def _expand_local(text):
    if _has_magic(text):
        base = _static_prefix(text) or "."
        files = sorted(p for p in glob.glob(text, recursive=True) if os.path.isfile(p))
        if not files:
            raise PlanError(f"no files match {text}")
        return [(p, os.path.relpath(p, base)) for p in files], True
    if os.path.isdir(text):
        files = sorted(os.path.join(folder, name) for folder, _, names in os.walk(text) for name in names
                       if _suffix(name) in READ_SUFFIXES)
        if not files:
            raise PlanError(f"{text} holds no mesh files ({', '.join(READ_SUFFIXES)})")
        return [(p, os.path.relpath(p, text)) for p in files], True
    if os.path.isfile(text):
        return [(text, os.path.basename(text))], False
    raise PlanError(f"no such file or folder: {text}")


def _expand_input(text):
    """[(source, relative path)] for one input: a file, a folder or a glob."""
    if "://" not in text or text.startswith("file://"):
        return _expand_local(text[len("file://"):] if text.startswith("file://") else text)
    fs, path = _fs(text)
    if _has_magic(path):
        base = _static_prefix(path).rstrip("/")
        files = sorted(p for p in fs.glob(path) if fs.isfile(p))
        if not files:
            raise PlanError(f"no files match {text}")
    elif fs.isdir(path):
        base = path.rstrip("/")
        files = sorted(p for p in fs.find(path) if _suffix(p) in READ_SUFFIXES)
        if not files:
            raise PlanError(f"{text} holds no mesh files ({', '.join(READ_SUFFIXES)})")
    elif fs.isfile(path):
        return [(text, path.rsplit("/", 1)[-1])], False
    else:
        raise PlanError(f"no such file or folder: {text}")
    return [(fs.unstrip_protocol(p), p[len(base) + 1:] if base and p.startswith(base + "/") else p)
            for p in files], True


def _default_format(source):
    """The input's format, or the one-file form of it (a .gltf refers to side files)."""
    fmt = _suffix(source).lstrip(".")
    return "glb" if fmt == "gltf" else fmt


def _inside(path, folder):
    """Whether a local path lies in a local folder (either may not exist yet)."""
    if "://" in path or "://" in folder:
        return False
    path, folder = os.path.abspath(path), os.path.abspath(folder)
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def _check_format(fmt):
    if fmt not in WRITE_FORMATS:
        shown = f".{fmt}" if fmt else "(none)"
        raise PlanError(f"unknown output format {shown}; use one of {', '.join(WRITE_FORMATS)}")
    return fmt


def plan(inputs, output=None, file_format=None):
    """See _plan; storage that cannot be reached (an unknown URL scheme, a
    missing fsspec driver such as s3fs, a refused listing) is a PlanError too."""
    try:
        return _plan(inputs, output, file_format)
    except PlanError:
        raise
    except ImportError as exc:
        raise PlanError(_first_line(exc)) from None
    except (ValueError, OSError) as exc:
        raise PlanError(f"cannot reach the inputs or outputs: {_first_line(exc)}") from None


def _plan(inputs, output=None, file_format=None):
    """The jobs of a batch: one per input file, each with its output path.

    ``inputs`` is a path, URL or glob, or a list of them. With one input file,
    ``output`` is the output file (its extension gives the format) unless it
    ends with a slash or is an existing folder; without ``output`` the result
    goes beside the input as ``NAME.simplified.EXT``. With a folder or a glob,
    ``output`` is a folder, relative paths are kept, and the format is
    ``file_format`` or the input's. Raises PlanError on missing inputs,
    unknown formats or a missing output folder.
    """
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    inputs = [os.fspath(i) for i in inputs]
    if not inputs:
        raise PlanError("no input given")
    if file_format is not None:
        file_format = _check_format(file_format.lower().lstrip("."))

    found, many = [], len(inputs) > 1
    for text in inputs:
        files, expanded = _expand_input(text)
        found.extend(files)
        many = many or expanded

    jobs = []
    if not many:
        source, _ = found[0]
        if output is None:
            fmt = file_format or _default_format(source)
            out = f"{os.path.splitext(source)[0]}.simplified.{fmt}"
        elif output.endswith(("/", os.sep)) or _dir_exists(output):
            fmt = file_format or _default_format(source)
            out = _join(output, os.path.splitext(os.path.basename(source))[0] + "." + fmt)
        else:
            fmt = _suffix(output).lstrip(".")
            if file_format and file_format != fmt:
                raise PlanError(f"--format {file_format} disagrees with the output name {output}")
            out = output
            _check_parent(out)
        _check_format(fmt)
        return [Job(source, out, source)]

    if output is None:
        raise PlanError("a folder or a glob needs -o OUTPUT_FOLDER")
    seen = {}
    for source, rel in found:
        if _inside(source, output):
            continue  # an earlier run's outputs inside the input folder are no inputs
        fmt = file_format or _default_format(source)
        _check_format(fmt)
        out = _join(output, os.path.splitext(rel)[0] + "." + fmt)
        if out in seen:
            raise PlanError(f"{seen[out]} and {source} would both write {out}")
        seen[out] = source
        jobs.append(Job(source, out, source))
    if not jobs:
        raise PlanError(f"every input lies inside the output folder {output}")
    return jobs


def _dir_exists(url):
    fs, path = _fs(url)
    return fs.isdir(path)


def _check_parent(url):
    fs, path = _fs(url)
    if not _is_local(fs):
        return
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise PlanError(f"output folder {os.path.dirname(url) or '.'} does not exist")


# ---------------------------------------------------------------------------
# One file


def _first_line(exc):
    text = str(exc).strip() or type(exc).__name__
    line = text.splitlines()[0]
    return line if len(line) <= 300 else line[:297] + "..."


def _read(job):
    fs, path = _fs(job.source)
    suffix = _suffix(path)
    if suffix not in READ_SUFFIXES:
        raise MeshInputError(f"unknown format {suffix or '(no extension)'}; "
                             f"decimora reads {', '.join(READ_SUFFIXES)}")
    if _is_local(fs):
        if not os.access(path, os.R_OK):
            raise MeshInputError("cannot read the file (permission denied)")
        return load_mesh(path)
    try:
        data = fs.cat_file(path)
    except FileNotFoundError:
        raise MeshInputError("no such file") from None
    except OSError as exc:
        raise StorageError(f"cannot read {job.source}: {exc}") from exc
    return load_mesh(io.BytesIO(data), file_type=suffix.lstrip("."))


def _encode(mesh, fmt):
    data = mesh.export(file_type=fmt)
    return data.encode("utf-8") if isinstance(data, str) else data


def _write_local(path, data):
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".part", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o666 & ~_UMASK)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


def write_atomic(url, data):
    """Write ``data`` to ``url`` so that the target is either complete or untouched."""
    fs, path = _fs(url)
    if _is_local(fs):
        _write_local(path, data)
        return
    try:
        if fs.protocol and set(fs.protocol if isinstance(fs.protocol, tuple) else (fs.protocol,)) & {
                "s3", "s3a", "gs", "gcs", "az", "abfs", "abfss", "memory"}:
            fs.pipe_file(path, data)  # the object appears only once its upload completes
        else:
            fs.makedirs(path.rsplit("/", 1)[0], exist_ok=True)
            tmp = f"{path}.{uuid.uuid4().hex}.part"
            fs.pipe_file(tmp, data)
            fs.mv(tmp, path)
    except OSError as exc:
        raise StorageError(f"cannot write {url}: {exc}") from exc


def output_exists(url):
    fs, path = _fs(url)
    return fs.exists(path)


def process_file(job, settings, raise_storage_errors=False, phase=None):
    """Simplify one file; returns its report row (never raises for a bad file).

    With ``raise_storage_errors`` a failure to reach storage is raised instead
    of reported, so that a cluster can retry the task elsewhere. ``phase``,
    if given, is called with a line as each phase starts.
    """
    phase = phase or (lambda line: None)
    row = dict.fromkeys(REPORT_FIELDS)
    row.update(input=job.source, output=job.output, status="failed")
    try:
        if not settings.overwrite and output_exists(job.output):
            row["status"] = "skipped"
            return row
        start = time.perf_counter()
        phase(f"reading {job.source}")
        mesh = _read(job)
        row["load_seconds"] = time.perf_counter() - start
        row["triangles_in"] = len(mesh.faces)
        row["watertight_before"] = bool(mesh.is_watertight)
        phase(f"simplifying {len(mesh.faces):,} triangles")
        small, report = simplify(mesh, settings.target, aggressiveness=settings.aggressiveness,
                                 preserve_border=settings.preserve_border, lossless=settings.lossless,
                                 iterations=settings.iterations, keep_manifold=settings.keep_manifold,
                                 update_rate=settings.update_rate, threshold_lossless=settings.threshold_lossless,
                                 verbose=settings.verbose)
        row.update(triangles_out=report.triangles_after, target=report.target,
                   target_reached=report.target_reached, reason=report.reason,
                   simplify_seconds=report.simplify_seconds + report.build_seconds,
                   watertight_after=bool(small.is_watertight))
        start = time.perf_counter()
        phase(f"writing {job.output}")
        write_atomic(job.output, _encode(small, _suffix(job.output).lstrip(".")))
        row["save_seconds"] = time.perf_counter() - start
        row["status"] = "done"
    except StorageError as exc:
        if raise_storage_errors:
            raise
        row["error"] = _first_line(exc)
    except (KeyboardInterrupt, SystemExit):
        if _terminating:
            os._exit(128 + signal.SIGTERM)  # temporary files are gone; leave before the pool takes more work
        raise
    except ModuleNotFoundError as exc:  # e.g. Pillow, for a textured mesh
        row["error"] = f"reading it needs a package trimesh could not import ({exc.name}): pip install {exc.name}"
    except MemoryError:
        row["error"] = "out of memory"
    except Exception as exc:  # trimesh raises many kinds for unreadable files
        row["error"] = _first_line(exc)
    return row


# ---------------------------------------------------------------------------
# Many files


def usable_cpus():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return max(1, os.cpu_count() or 1)


_terminating = False


def _worker_init():
    # Ctrl-C reaches the whole process group; the parent alone decides, and
    # ends workers with SIGTERM, which unwinds (removing temporary files).
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _exit_on_term)


def _exit_on_term(signum, frame):
    global _terminating
    _terminating = True
    raise SystemExit(128 + signum)


def _pool_context():
    if sys.platform.startswith("linux"):
        ctx = multiprocessing.get_context("forkserver")
        ctx.set_forkserver_preload(["decimora_tools.batch"])
        return ctx
    return multiprocessing.get_context("spawn")


class Progress:
    """Files done, triangles per second and time left, on stderr (tqdm)."""

    def __init__(self, total, enabled):
        from tqdm import tqdm

        self.bar = tqdm(total=total, unit="file", disable=not enabled, file=sys.stderr, dynamic_ncols=True,
                        smoothing=0.1)
        self.triangles = 0
        self.start = time.perf_counter()

    def update(self, row):
        self.triangles += row.get("triangles_in") or 0
        elapsed = max(time.perf_counter() - self.start, 1e-9)
        self.bar.set_postfix_str(f"{self.triangles / elapsed:,.0f} triangles/s", refresh=False)
        self.bar.update(1)

    def say(self, line):
        self.bar.write(line, file=sys.stderr)

    def close(self):
        self.bar.close()


def _terminate(executor):
    processes = list(getattr(executor, "_processes", {}).values())
    for p in processes:
        if p.is_alive():
            p.terminate()
    for p in processes:
        p.join(5)
    # With its workers gone the pool's manager thread ends at once. Waiting
    # for it matters on Python 3.8, where an executor left running is later
    # collected with a callback that writes to its closed wake-up pipe and
    # prints "OSError: handle is closed" after the command's last line.
    executor.shutdown(wait=True)


def _run_local(jobs, settings, on_row, phase=None):
    for job in jobs:
        on_row(process_file(job, settings, phase=phase))


def _run_pool(jobs, settings, workers, on_row):
    """Jobs on a pool of worker processes. A worker that dies (killed, out of
    memory) breaks the pool: the files then in flight go back once to a fresh
    pool, and fail only if they are in flight at a second breakage."""
    pending = list(reversed(jobs))
    broken_once = set()

    def take_back(job):
        if job not in broken_once:
            broken_once.add(job)
            pending.append(job)
            return
        row = dict.fromkeys(REPORT_FIELDS)
        row.update(input=job.source, output=job.output, status="failed",
                   error="its worker process ended unexpectedly (out of memory?)")
        on_row(row)

    while pending:
        executor = ProcessPoolExecutor(max_workers=workers, mp_context=_pool_context(), initializer=_worker_init)
        running = {}
        try:
            while pending or running:
                while pending and len(running) < 2 * workers:
                    job = pending.pop()
                    try:
                        running[executor.submit(process_file, job, settings)] = job
                    except BrokenProcessPool:
                        pending.append(job)  # never started
                        raise
                done, _ = wait(running, return_when=FIRST_COMPLETED)
                for future in done:
                    job = running.pop(future)
                    try:
                        row = future.result()
                    except BrokenProcessPool:
                        take_back(job)
                        continue
                    on_row(row)
        except BrokenProcessPool:
            for job in running.values():
                take_back(job)
            executor.shutdown(wait=False)
            continue
        except BaseException:
            _terminate(executor)
            raise
        executor.shutdown(wait=True)


def run_batch(jobs, settings=Settings(), workers=None, progress=True, say=None, phases=False):
    """Process the jobs on ``workers`` processes (default: the usable CPUs).

    Returns one row per job in job order. A failed file is reported through
    ``say`` (one line, default: the progress bar's stderr) and the others go
    on. Ctrl-C raises BatchInterrupted holding the rows finished so far;
    outputs not yet complete are left as they were. With ``phases`` (one
    worker) a line on stderr starts each phase of each file.
    """
    workers = usable_cpus() if workers is None else max(1, int(workers))
    bar = Progress(len(jobs), progress)
    tell = say or bar.say
    rows = {}

    def on_row(row):
        rows[row["input"], row["output"]] = row
        if row["status"] == "failed":
            tell(f"failed: {row['input']}: {row['error']}")
        elif row["status"] == "done" and row["target_reached"] is False:
            tell(f"{row['input']}: target {row['target']:,} not reached ({row['triangles_out']:,} triangles): "
                 f"{row['reason']}")
        bar.update(row)

    todo = []
    for job in jobs:
        if not settings.overwrite and output_exists(job.output):
            row = dict.fromkeys(REPORT_FIELDS)
            row.update(input=job.source, output=job.output, status="skipped")
            on_row(row)
        else:
            todo.append(job)
    workers = min(workers, max(1, len(todo)))
    try:
        if workers == 1:
            tell_phase = (lambda line: print(line, file=sys.stderr)) if phases else None
            _run_local(todo, settings, on_row, phase=tell_phase)
        else:
            _run_pool(todo, settings, workers, on_row)
    except KeyboardInterrupt:
        bar.close()
        raise BatchInterrupted([rows[j.source, j.output] for j in jobs if (j.source, j.output) in rows]) from None
    bar.close()
    return [rows[j.source, j.output] for j in jobs]


def simplify_files(inputs, output=None, target="10%", *, file_format=None, workers=None, client=None,
                   progress=False, **options):
    """Simplify many files; returns one report row (a dict) per input file.

    inputs: a path, fsspec URL or glob, or a list of them; output: an output
    file or folder (see :func:`plan`). ``options`` are those of
    :class:`Settings` (aggressiveness, preserve_border, lossless, iterations,
    keep_manifold, update_rate, threshold_lossless, overwrite). Runs on
    ``workers`` local processes, or on a dask.distributed ``client``.
    """
    settings = replace(Settings(), target=target, **options)
    resolve_target(settings.target)  # refuse a bad target before any work
    jobs = plan(inputs, output, file_format)
    if client is not None:
        from .cluster import run_on_cluster

        return run_on_cluster(jobs, settings, client, progress=progress)
    return run_batch(jobs, settings, workers=workers, progress=progress, say=lambda line: None)


def write_report(rows, path):
    """Write the rows as JSON (a list of objects) or CSV, by the path's extension."""
    if path.lower().endswith(".csv"):
        buffer = io.StringIO()
        writer = csv.DictWriter(buffer, fieldnames=REPORT_FIELDS, extrasaction="ignore")
        writer.writeheader()
        writer.writerows(rows)
        data = buffer.getvalue().encode("utf-8")
    else:
        data = (json.dumps(rows, indent=1) + "\n").encode("utf-8")
    write_atomic(path, data)
