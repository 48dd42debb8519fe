"""The same batch on a Dask cluster (dask.distributed).

Every file is one task. Workers on other machines need shared storage, so
inputs and outputs are fsspec URLs there (``s3://``, ``gs://``, or a path all
machines mount). A worker process may run several tasks at once on its
threads: each :func:`decimora_tools.simplify` call has a store of its own
and releases the interpreter lock while the engine runs, so they run at once. A task whose storage fails is
retried (``retries`` times, possibly on another worker); a bad file fails at
once with its report row. A task whose worker dies is rescheduled by the
scheduler itself.
"""
from .batch import REPORT_FIELDS, BatchInterrupted, Progress, process_file

__all__ = ["connect", "run_on_cluster", "SchedulerUnreachable"]


class SchedulerUnreachable(ConnectionError):
    """No scheduler answered at the given address."""


def connect(address, timeout=5):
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


def _task(job, settings):
    return process_file(job, settings, raise_storage_errors=True)


def run_on_cluster(jobs, settings, client, progress=False, retries=2, say=None):
    """Run the jobs as tasks on ``client``; returns one row per job in job order."""
    from distributed import as_completed

    bar = Progress(len(jobs), progress)
    tell = say or bar.say
    futures = client.map(_task, jobs, settings=settings, retries=retries, pure=False)
    index = {f.key: i for i, f in enumerate(futures)}
    rows = [None] * len(jobs)
    try:
        for future in as_completed(futures):
            i = index[future.key]
            try:
                row = future.result()
            except Exception as exc:  # storage failed on every attempt
                row = dict.fromkeys(REPORT_FIELDS)
                row.update(input=jobs[i].source, output=jobs[i].output, status="failed",
                           error=(str(exc).strip().splitlines() or [type(exc).__name__])[0])
            rows[i] = row
            if row["status"] == "failed":
                tell(f"failed: {row['input']}: {row['error']}")
            bar.update(row)
    except KeyboardInterrupt:
        client.cancel(futures)
        bar.close()
        raise BatchInterrupted([r for r in rows if r is not None]) from None
    bar.close()
    return rows

