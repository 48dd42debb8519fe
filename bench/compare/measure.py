"""Time and working memory of the measured calls, read inside the worker's child.

Memory is the kernel's peak resident set: VmHWM is reset through
/proc/self/clear_refs just before the measured calls and read right after
them, and the figure kept is that peak minus the resident set just before the
calls (the input already loaded). Where the reset is unavailable the child's
ru_maxrss stands in (the record says which).
"""

import ctypes
import gc
import time
from typing import Any, Callable, Dict, Tuple


def status_kb(key: str) -> int:
    """A field of /proc/self/status in kB (``"VmRSS:"``, ``"VmHWM:"``), -1 if absent."""
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(key):
                return int(line.split()[1])
    return -1


def peak_since_reset_kb() -> int:
    return status_kb("VmHWM:")


def reset_peak_rss() -> bool:
    """Resets the kernel's peak-RSS counter of this process; False if not possible."""
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        return True
    except OSError:
        return False


def trim_heap() -> None:
    """Hands freed heap pages back, so that the next peak starts from what is live."""
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass


class MemoryProbe:
    """Peak resident memory of the enclosed calls, above the resident set at entry."""

    def __enter__(self) -> "MemoryProbe":
        trim_heap()
        self.exact = reset_peak_rss()
        self.base_kb = status_kb("VmRSS:")
        return self

    def __exit__(self, *exc: Any) -> bool:
        import resource

        if self.exact:
            self.peak_kb = status_kb("VmHWM:")
        else:
            self.peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return False

    def report(self) -> Dict[str, Any]:
        return {
            "peak_mb": self.peak_kb / 1024.0,
            "extra_mb": max(0, self.peak_kb - self.base_kb) / 1024.0,
            "mem_method": "VmHWM reset" if self.exact else "ru_maxrss",
        }


def timed(fn: Callable[[], Any]) -> Tuple[Any, float, float]:
    """``fn()``, its wall time and its process CPU time (all threads), in seconds."""
    c0 = time.process_time()
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0, time.process_time() - c0
