"""The same jobs on a Dask cluster (dask.distributed).

Every file is one task. Workers on other machines need shared storage, so
inputs and outputs are fsspec URLs there (``s3://``, ``gs://``, or a path all
machines mount); local paths are made absolute before the tasks leave, since
a worker's working folder is its own. A worker process may run several tasks
at once on its threads: each :func:`decimora_tools.simplify` call has a
store of its own and releases the interpreter lock while the engine runs, so
they run side by side. A task whose storage fails is retried (``retries`` times, possibly
on another worker); a bad file fails at once with its report row. A task
whose worker dies is rescheduled by the scheduler itself. When the scheduler
itself is lost, each unfinished file is reported as it truly ended: done if
its output was written during the run, else not run.

    >>> from distributed import Client                                       # doctest: +SKIP
    >>> rows = run_on_cluster(plan("s3://b/scans/", "s3://b/small/"), Settings(), Client(address))  # doctest: +SKIP
"""
from __future__ import annotations

import signal
import time
from dataclasses import replace
from typing import Dict, List, Sequence

from .jobs import BatchInterrupted, Job, Progress, Settings, failed_row, first_line, process_file, skipped_row
from .paths import absolute, check_shared_storage

__all__ = ["connect", "run_on_cluster", "SchedulerUnreachable", "SchedulerLost"]


class SchedulerUnreachable(ConnectionError):
    """No scheduler answered at the given address."""


class SchedulerLost(ConnectionError):
    """The scheduler went away mid-batch; ``rows`` holds every file as it ended."""

    def __init__(self, message, rows):
        super().__init__(message)
        self.rows = rows


def connect(address: str, timeout: float = 5):
    """A dask.distributed Client for the scheduler at ``address`` (``tcp://host:8786``)."""
    try:
        from distributed import Client
    except ImportError:
        raise SchedulerUnreachable("a cluster needs dask.distributed: pip install 'decimora[cluster]'") from None
    try:
        return Client(address, timeout=f"{timeout}s")
    except (OSError, TimeoutError, ValueError) as exc:
        message = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
        raise SchedulerUnreachable(f"cannot reach the scheduler at {address}: {message}") from None


def _task(job: Job, settings: Settings) -> Dict[str, object]:
    return process_file(job, settings, raise_storage_errors=True)


def _modified_since(url: str, since: float) -> bool:
    from .io import url_to_fs

    try:
        fs, path = url_to_fs(url)
        info = fs.info(path)
    except (OSError, ValueError):
        return False
    mtime = info.get("mtime") or info.get("LastModified") or info.get("updated")
    if hasattr(mtime, "timestamp"):
        mtime = mtime.timestamp()
    try:
        return float(mtime) >= since
    except (TypeError, ValueError):
        return False


def run_on_cluster(jobs: Sequence[Job], settings: Settings, client, progress: bool = False, retries: int = 2,
                   say=None) -> List[Dict[str, object]]:
    """Run the jobs as tasks on ``client``; returns one row per job in job order.

    Raises BatchInterrupted on Ctrl-C and SchedulerLost when the scheduler
    goes away, each with the rows of every file as it ended.
    """
    from distributed import as_completed

    check_shared_storage(jobs, "cluster workers")
    jobs = [replace(job, source=absolute(job.source), output=absolute(job.output)) for job in jobs]
    bar = Progress(len(jobs), progress, say)
    started = time.time() - 1.0  # file systems keep whole seconds
    futures = client.map(_task, jobs, settings=settings, retries=retries, pure=False)
    index = {f.key: i for i, f in enumerate(futures)}
    rows = [None] * len(jobs)
    try:
        for future in as_completed(futures):
            i = index[future.key]
            try:
                row = future.result()
            except Exception as exc:  # storage failed on every attempt, or the scheduler went away
                if _scheduler_gone(client):
                    raise _Lost() from None
                row = failed_row(jobs[i], first_line(exc))
            rows[i] = row
            bar.update(row)
    except KeyboardInterrupt as exc:  # Ctrl-C, or SIGTERM through the command's handler
        client.cancel(futures)
        bar.close()
        raise BatchInterrupted([r for r in rows if r is not None], getattr(exc, "signum", signal.SIGINT)) from None
    except (_Lost, OSError) as exc:
        if not isinstance(exc, _Lost) and not _scheduler_gone(client):
            raise
        bar.close()
        for i, job in enumerate(jobs):
            if rows[i] is None:
                if _modified_since(job.output, started):
                    # Written during this run, its result lost with the scheduler: the
                    # output is complete (writes are atomic), and holds what it holds.
                    rows[i] = skipped_row(job)
                    rows[i].update(status="done", error=None)
                else:
                    rows[i] = failed_row(job, "not finished: the scheduler was lost first")
        unfinished = sum(r["status"] == "failed" for r in rows)
        raise SchedulerLost(f"lost the scheduler mid-batch; {unfinished} files were not finished", rows) from None
    bar.close()
    return rows


class _Lost(Exception):
    pass


def _scheduler_gone(client) -> bool:
    try:
        return client.status in ("closed", "closing", "connecting", "failed") or client.scheduler_comm is None \
            or client.scheduler_comm.comm is None or client.scheduler_comm.comm.closed()
    except Exception:
        return True
