"""The decimora command as a user runs it, and the processes it leaves."""
import pathlib
import subprocess
import sys

# The console script pip installed beside this interpreter, else the module.
SCRIPT = pathlib.Path(sys.executable).with_name("decimora")
COMMAND = [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "decimora_tools"]
# The command as a terminal starts it: a shell runs background jobs (and so
# a test run started in one) with SIGINT ignored, which Python keeps, and
# Ctrl-C would then do nothing.
WITH_DEFAULT_SIGINT = [sys.executable, "-c",
                       "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                       "os.execv(sys.argv[1], sys.argv[1:])"]


def decimora(*args, cwd=None, timeout=240, env=None):
    return subprocess.run(COMMAND + [str(a) for a in args], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, env=env)


def start(*args, **popen):
    """The command started in the background, its output piped."""
    return subprocess.Popen(WITH_DEFAULT_SIGINT + COMMAND + [str(a) for a in args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **popen)


def _parents():
    parents = {}
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parents.setdefault(int(fields[1]), []).append(int(stat.parent.name))
    return parents


def descendants(pid):
    """Process ids under pid, from /proc (children first, then theirs)."""
    parents = _parents()
    found, queue = [], [pid]
    while queue:
        children = parents.get(queue.pop(0), [])
        found += children
        queue += children
    return found


def running(pid):
    """Whether pid is a live process (a zombie is not)."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False
