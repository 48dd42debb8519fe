"""The tool's call stopped by a signal, and the call that follows it, in a
child interpreter.

The interval timer and its handler live in the child: the test process keeps
its own signal actions, and the alarm keeps its place in the run however
slowly the test process goes (under valgrind, which does not follow the
child, the child runs at full speed)."""
import pickle
import subprocess
import sys
import types

import trimesh

from tool_meshes import HELPERS

CHILD = """
import faulthandler, pickle, signal, sys
import pytest
from decimora_tools import simplify
from tool_meshes import noisy_sphere

faulthandler.dump_traceback_later(60, exit=True)  # a hang fails the test instead of stalling it
delay, options = float(sys.argv[1]), pickle.loads(bytes.fromhex(sys.argv[2]))
big = noisy_sphere(subdivisions=7)  # 327,680 triangles: the run takes far longer than the alarm

def interrupt(signum, frame):
    raise KeyboardInterrupt

signal.signal(signal.SIGALRM, interrupt)
raised = statement = None
try:
    signal.setitimer(signal.ITIMER_REAL, delay)
    simplify(big, 10, **options)
except KeyboardInterrupt:
    info = pytest.ExceptionInfo.from_exc_info(sys.exc_info())
    raised, statement = "KeyboardInterrupt", str(info.traceback[-2].statement)
finally:
    signal.setitimer(signal.ITIMER_REAL, 0)
out, report = simplify(noisy_sphere(), 0.1)
sys.stdout.buffer.write(pickle.dumps((raised, statement, out.vertices, out.faces, report)))
"""


def interrupted_call(delay, **options):
    """Runs simplify(a 327,680-triangle noisy sphere, 10, **options) in a child
    interpreter with a SIGALRM handler that raises KeyboardInterrupt after
    delay seconds, then simplify(noisy_sphere(), 0.1) in the same child.

    Returns raised (the exception's type name, None when the first call
    returned), statement (the source of the frame below the handler: where
    the exception came from), and the second call's mesh (a trimesh mesh) and
    report."""
    done = subprocess.run([sys.executable, "-c", CHILD, repr(delay), pickle.dumps(options).hex()],
                          capture_output=True, timeout=120, cwd=HELPERS)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stderr.decode(errors='replace')[-4000:]}"
    raised, statement, vertices, faces, report = pickle.loads(done.stdout)
    after = trimesh.Trimesh(vertices=vertices, faces=faces, process=False)
    return types.SimpleNamespace(raised=raised, statement=statement, after=after, report=report)
