"""The tool's call stopped by a signal, and the call that follows it, in a
child interpreter.

The interval timer and its handler live in the child: the test process keeps
its own signal actions, and under valgrind, which does not follow the child,
the child runs at full speed. The timer ticks until the engine is running:
the handler raises only inside the native call, however slowly the child
gets there on a loaded machine."""
import pickle
import subprocess
import sys
import types

import trimesh

from tool_meshes import HELPERS

CHILD = """
import faulthandler, pickle, signal, sys, traceback
from decimora_tools import _native, simplify
from tool_meshes import noisy_sphere

faulthandler.dump_traceback_later(60, exit=True)  # a hang fails the test instead of stalling it
delay, options = float(sys.argv[1]), pickle.loads(bytes.fromhex(sys.argv[2]))
big = noisy_sphere(subdivisions=7)  # 327,680 triangles: the run takes far longer than the alarm

engine, running = _native.simplify, False

def in_engine(*args, **kwargs):
    global running
    running = True
    try:
        return engine(*args, **kwargs)
    finally:
        running = False

_native.simplify = in_engine  # the tool looks the function up at each call

def interrupt(signum, frame):
    if running:
        signal.setitimer(signal.ITIMER_REAL, 0)  # one raise: no tick lands inside this handler
        raise KeyboardInterrupt

signal.signal(signal.SIGALRM, interrupt)
raised = raised_in = None
try:
    signal.setitimer(signal.ITIMER_REAL, delay, 0.005)
    simplify(big, 10, **options)
except KeyboardInterrupt:
    # The innermost frame that is not the handler: where the signal landed
    # (a tick before the timer was stopped may still have nested one call).
    names = [frame.f_code.co_name for frame, _ in traceback.walk_tb(sys.exc_info()[2])]
    raised, raised_in = "KeyboardInterrupt", next(n for n in reversed(names) if n != "interrupt")
finally:
    signal.setitimer(signal.ITIMER_REAL, 0)
    _native.simplify = engine
out, report = simplify(noisy_sphere(), 0.1)
sys.stdout.buffer.write(pickle.dumps((raised, raised_in, out.vertices, out.faces, report)))
"""


def interrupted_call(delay, **options):
    """Runs simplify(a 327,680-triangle noisy sphere, 10, **options) in a child
    interpreter with a SIGALRM handler that raises KeyboardInterrupt after
    delay seconds, then simplify(noisy_sphere(), 0.1) in the same child.

    Returns raised (the exception's type name, None when the first call
    returned), raised_in (the function the handler interrupted:
    ``"in_engine"`` when the signal came while the native call ran), and the second call's mesh (a trimesh mesh) and
    report."""
    done = subprocess.run([sys.executable, "-c", CHILD, repr(delay), pickle.dumps(options).hex()],
                          capture_output=True, timeout=120, cwd=HELPERS)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stderr.decode(errors='replace')[-4000:]}"
    raised, raised_in, vertices, faces, report = pickle.loads(done.stdout)
    after = trimesh.Trimesh(vertices=vertices, faces=faces, process=False)
    return types.SimpleNamespace(raised=raised, raised_in=raised_in, after=after, report=report)
