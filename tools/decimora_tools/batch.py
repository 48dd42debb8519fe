"""Many files on local worker processes: the pool, signals, resume and progress.

Each file is one job (:mod:`decimora_tools.jobs`); outputs are written
atomically (:func:`decimora_tools.io.write_atomic`), so an interrupted or
failed run never leaves a half-written file or clobbers an old one. Outputs
that exist are skipped unless ``overwrite``, so the same call resumes.

    >>> rows = simplify_files("scans/", "small/", "10%", aggressiveness=5)   # doctest: +SKIP
"""
from __future__ import annotations

import multiprocessing
import os
import signal
import sys
import threading
import time
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from dataclasses import fields
from typing import Callable, Dict, List, Optional, Sequence

from .api import resolve_target
from .jobs import BatchInterrupted, Job, Progress, Settings, failed_row, process_file, skipped_row
from .io import output_exists, remove_partial_writes
from .options import EngineOptions
from .paths import check_shared_storage, plan

__all__ = ["run_batch", "simplify_files", "usable_cpus", "Terminated"]


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised where the main thread is, so that it unwinds as Ctrl-C does."""

    def __init__(self, signum=signal.SIGTERM):
        super().__init__(f"terminated by signal {signum}")
        self.signum = signum


def usable_cpus() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return max(1, os.cpu_count() or 1)


# ---------------------------------------------------------------------------
# Worker processes

_terminating = False
_current_output: Optional[str] = None  # the output this worker is writing, if any


def _process_alive(pid: int) -> bool:
    """Whether pid runs (a killed process its parent has not reaped yet does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False
    except OSError:
        pass
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _watch_parent(pid: int):
    # A worker whose command died (SIGKILL, a crash) would otherwise wait on
    # its call queue forever: end it as the command would, by SIGTERM, which
    # unwinds and removes temporary files; leave outright if that is ignored.
    while _process_alive(pid):
        time.sleep(0.25)
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(5)
    _leave_terminated()


def _worker_init(parent: int):
    # Ctrl-C reaches the whole process group; the parent alone decides, and
    # ends workers with SIGTERM, which unwinds (removing temporary files).
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _exit_on_term)
    threading.Thread(target=_watch_parent, args=(parent,), name="decimora-parent-watch", daemon=True).start()


def _exit_on_term(signum, frame):
    global _terminating
    _terminating = True
    raise SystemExit(128 + signum)


def _leave_terminated():
    # The unwinding removed the temporary file of the output being written
    # (the writers make it inside the guard that removes it), unless a second
    # signal cut that guard's own cleanup short, or this is the parent
    # watcher's exit, which skips the unwinding: this process is the output's
    # one writer, so whatever is left is its own.
    if _current_output is not None:
        remove_partial_writes(_current_output)
    os._exit(128 + signal.SIGTERM)


def _work(job: Job, settings: Settings) -> Dict[str, object]:
    global _current_output
    _current_output = job.output
    try:
        return process_file(job, settings)
    except (KeyboardInterrupt, SystemExit):
        if _terminating:
            _leave_terminated()  # before the pool takes more work
        raise
    finally:
        _current_output = None


def _pool_context():
    if sys.platform.startswith("linux"):
        ctx = multiprocessing.get_context("forkserver")
        ctx.set_forkserver_preload(["decimora_tools.batch"])
        return ctx
    return multiprocessing.get_context("spawn")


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
        # Its worker is gone (the broken pool ends them all), and one killed
        # outright may have left a temporary file of the output.
        remove_partial_writes(job.output)
        if job not in broken_once:
            broken_once.add(job)
            pending.append(job)
            return
        on_row(failed_row(job, "its worker process ended unexpectedly (out of memory?)"))

    while pending:
        executor = ProcessPoolExecutor(max_workers=workers, mp_context=_pool_context(), initializer=_worker_init,
                                       initargs=(os.getpid(),))
        running = {}
        try:
            while pending or running:
                while pending and len(running) < 2 * workers:
                    job = pending.pop()
                    try:
                        running[executor.submit(_work, job, settings)] = job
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


def run_batch(jobs: Sequence[Job], settings: Settings = Settings(), workers: Optional[int] = None,
              progress: bool = True, say: Optional[Callable[[str], None]] = None, phases: bool = False,
              earlier: Optional[Dict[str, Dict[str, object]]] = None) -> List[Dict[str, object]]:
    """Process the jobs on ``workers`` processes (default: the usable CPUs).

    Returns one row per job in job order. A failed file is reported through
    ``say`` (one line, default: the progress bar's stderr) and the others go
    on. Ctrl-C (or a :class:`Terminated` from a SIGTERM handler) raises
    BatchInterrupted holding the rows finished so far; outputs not yet
    complete are left as they were. With ``phases`` (one worker) a line on
    stderr starts each phase of each file. ``earlier`` ({output: row}, from
    :func:`~decimora_tools.jobs.read_report`) fills the rows of outputs that
    exist and are skipped.
    """
    workers = usable_cpus() if workers is None else max(1, int(workers))
    bar = Progress(len(jobs), progress, say)
    rows = {}

    def on_row(row):
        rows[row["input"], row["output"]] = row
        bar.update(row)

    todo = []
    try:
        for job in jobs:
            if not settings.overwrite and output_exists(job.output) and not _is_folder(job.output):
                on_row(skipped_row(job, (earlier or {}).get(job.output)))
            else:
                todo.append(job)
        workers = min(workers, max(1, len(todo)))
        if workers > 1:
            check_shared_storage(todo, "worker processes")
        if workers == 1:
            tell_phase = (lambda line: print(line, file=sys.stderr)) if phases else None
            _run_local(todo, settings, on_row, phase=tell_phase)
        else:
            _run_pool(todo, settings, workers, on_row)
    except KeyboardInterrupt as exc:
        bar.close()
        raise BatchInterrupted([rows[j.source, j.output] for j in jobs if (j.source, j.output) in rows],
                               getattr(exc, "signum", signal.SIGINT)) from None
    bar.close()
    return [rows[j.source, j.output] for j in jobs]


def _is_folder(url):
    from .io import url_to_fs

    fs, path = url_to_fs(url)
    return fs.isdir(path)


_SETTINGS_FIELDS = {f.name for f in fields(Settings)} - {"options", "target"}
_ENGINE_FIELDS = {f.name for f in fields(EngineOptions)}


def simplify_files(inputs, output=None, target="10%", *, file_format=None, workers=None, client=None,
                   progress=False, options: Optional[EngineOptions] = None, **keywords):
    """Simplify many files; returns one report row (a dict) per input file.

    inputs: a path, fsspec URL or glob, or a list of them; output: an output
    file or folder (see :func:`~decimora_tools.paths.plan`). ``options`` is
    an :class:`EngineOptions`, or give its fields as keywords (order,
    aggressiveness, preserve_border, border, lossless, iterations, keep_manifold,
    update_rate, threshold_lossless, threads), beside ``overwrite``,
    ``verbose``, ``attributes``, ``attribute_weights`` (a dict by channel name)
    and ``per_part`` (as :func:`~decimora_tools.simplify`); ``order`` is ``"greedy"`` by default, ``"exact"`` for the
    earlier releases' order. Runs on ``workers`` local processes, or on a
    dask.distributed ``client``; each row names the order that ran.

    >>> rows = simplify_files("scans/", "small/", target="10%", workers=4)   # doctest: +SKIP
    >>> rows = simplify_files("scans/", "old/", order="exact")               # doctest: +SKIP
    >>> sorted({row["status"] for row in rows})                              # doctest: +SKIP
    ['done']
    """
    unknown = set(keywords) - _SETTINGS_FIELDS - _ENGINE_FIELDS
    if unknown:
        raise TypeError(f"simplify_files() got unexpected keywords: {', '.join(sorted(unknown))}")
    engine = {k: v for k, v in keywords.items() if k in _ENGINE_FIELDS}
    if isinstance(keywords.get("attribute_weights"), dict):
        keywords["attribute_weights"] = tuple(sorted(keywords["attribute_weights"].items()))
    options = EngineOptions(**{**(options or EngineOptions()).as_dict(), **engine})
    settings = Settings(target=target, options=options,
                        **{k: v for k, v in keywords.items() if k in _SETTINGS_FIELDS})
    resolve_target(settings.target)  # refuse a bad target before any work
    jobs = plan(inputs, output, file_format)
    if client is not None:
        from .cluster import run_on_cluster

        return run_on_cluster(jobs, settings, client, progress=progress)
    return run_batch(jobs, settings, workers=workers, progress=progress, say=lambda line: None)
