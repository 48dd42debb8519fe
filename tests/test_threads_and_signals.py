"""Threads, re-entrant calls and signals: every getMesh returns one whole mesh,
every setMesh loads its own argument, an interrupt stops a run and is raised,
and face values beyond 32 bits are refused instead of wrapping."""
import re
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

import decimora
from mesh_probe import assert_store_unchanged, mesh, stored
from tool_meshes import HELPERS


# Meshes for the child processes: open grids of (n - 1)^2 * 2 triangles.
CHILD_PRELUDE = """
import faulthandler, os, sys, threading, time, types
import numpy as np
import trimesh
import decimora
import tool_meshes

faulthandler.dump_traceback_later(60, exit=True)  # a hang fails the test instead of stalling it
sys.stdout.reconfigure(line_buffering=True)

def grid(n, seed=0):
    return tool_meshes.grid(n, noise=0.1, seed=seed)
"""


def run_child(body, *args):
    """Runs the prelude and `body` in a fresh interpreter beside the test
    helpers, with `args` as sys.argv[1:]; returns what it printed."""
    code = CHILD_PRELUDE + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=120, cwd=HELPERS)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout[-2000:]}\n{done.stderr[-4000:]}"
    return done.stdout


# ---------------------------------------------------------------------------
# Threads


def test_threads_sharing_one_object_see_whole_meshes_only():
    """Two threads load two meshes through one object while two others read;
    trimesh meshes make setMesh and getMesh run Python code, so the threads
    switch in the middle of every call."""
    out = run_child(
        """
        meshes = [grid(12, 1), grid(17, 2)]
        sources = [trimesh.Trimesh(m.vertices, m.faces, process=False) for m in meshes]
        shared = decimora.pySimplify()
        expected = []
        for source in sources:
            shared.setMesh(source)
            got = shared.getMesh()
            expected.append((got.faces.tobytes(), got.vertices.tobytes()))
        problems, stop = [], time.monotonic() + 2.0

        def load(source):
            try:
                while time.monotonic() < stop:
                    shared.setMesh(source)
            except BaseException as e:
                problems.append(f"setMesh raised {e!r}")

        def read():
            try:
                while time.monotonic() < stop:
                    got = shared.getMesh()
                    pair = (got.faces.tobytes(), got.vertices.tobytes())
                    if pair not in expected:
                        problems.append(f"torn mesh: {got.faces.shape} faces, {got.vertices.shape} vertices")
            except BaseException as e:
                problems.append(f"getMesh raised {e!r}")

        threads = [threading.Thread(target=load, args=(s,)) for s in sources]
        threads += [threading.Thread(target=read) for _ in range(2)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(problems[:5] or "ok")
        """
    )
    assert out.strip() == "ok"


def test_threads_each_simplifying_their_own_object_never_crash():
    out = run_child(
        """
        sys.stdout = open(os.devnull, "w")  # the timing lines
        problems, stop = [], time.monotonic() + 2.0

        def work(k):
            s, m = decimora.pySimplify(), grid(8 + k, k)
            try:
                while time.monotonic() < stop:
                    s.setMesh(m)
                    s.simplify_mesh(target_count=40, verbose=False)
                    got = s.getMesh()
                    f, v, n = got.faces, got.vertices, got.face_normals
                    if len(f) != len(n) or (len(f) and (f.min() < 0 or f.max() >= len(v))):
                        problems.append(f"invalid mesh {f.shape} {v.shape} {n.shape}")
            except BaseException as e:
                problems.append(repr(e))

        threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        sys.stdout = sys.__stdout__
        print(problems[:5] or "ok")
        """
    )
    assert out.strip() == "ok"


def test_readers_that_finish_out_of_order_each_get_one_mesh():
    """np.zeros that sleeps (releasing the interpreter lock): reader A starts,
    reader B starts while A is inside np.zeros, A returns first, then the main
    thread loads a bigger mesh before B fills its arrays."""
    out = run_child(
        """
        small, big = grid(6, 1), grid(20, 2)
        s = decimora.pySimplify()
        s.setMesh(big)
        big_stored = (s.getMesh().faces.copy(), s.getMesh().vertices.copy())
        s.setMesh(small)
        small_stored = (s.getMesh().faces.copy(), s.getMesh().vertices.copy())

        b_inside, a_done, big_loaded = threading.Event(), threading.Event(), threading.Event()
        real_zeros, results = np.zeros, {}

        def zeros(shape, dtype):
            name = threading.current_thread().name
            if name == "A":
                time.sleep(0.05)
                b_inside.wait(5)
            elif name == "B":
                b_inside.set()
                a_done.wait(5)
                big_loaded.wait(5)
            return real_zeros(shape, dtype=dtype)

        decimora.np = types.SimpleNamespace(zeros=zeros, array=np.array)

        def reader():
            results[threading.current_thread().name] = s.getMesh()
            if threading.current_thread().name == "A":
                a_done.set()

        a = threading.Thread(target=reader, name="A")
        b = threading.Thread(target=reader, name="B")
        a.start(); time.sleep(0.01); b.start()
        a.join()
        decimora.np = types.SimpleNamespace(zeros=real_zeros, array=np.array)
        s.setMesh(big)
        big_loaded.set()
        b.join()

        def which(got):
            for label, (f, v) in (("small", small_stored), ("big", big_stored)):
                if np.array_equal(got.faces, f) and np.array_equal(got.vertices, v):
                    return label
            return f"neither: {got.faces.shape} {got.vertices.shape}"

        print(which(results["A"]), which(results["B"]))
        s.setMesh(small)  # the store still loads and reads after both
        print(which(s.getMesh()))
        """
    )
    # B allocated for the small mesh; the big one was loaded before it
    # filled, so it allocates again and returns the big mesh whole.
    assert out.split() == ["small", "big", "small"]


# ---------------------------------------------------------------------------
# Re-entrant setMesh


def test_set_mesh_reentered_from_the_array_constructor_loads_its_own_arrays(monkeypatch):
    """The inner call loads B while the outer one converts A: the outer call
    then loads A whole, and the object's views end on A's arrays."""
    a = mesh(np.array([[0, 1, 2], [0, 2, 3]]), np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0.0]]))
    b = mesh(np.array([[0, 1, 2]]), np.array([[5, 0, 0], [6, 0, 0], [5, 1, 0.0]]))
    s = decimora.pySimplify()
    calls = []

    def array(source, copy, subok, dtype):
        calls.append(dtype)
        if len(calls) == 2:  # the outer call's vertices
            monkeypatch.setattr(decimora, "np", np)
            s.setMesh(b)
        return np.array(source, copy=copy, subok=subok, dtype=dtype)

    monkeypatch.setattr(decimora, "np", types.SimpleNamespace(array=array, zeros=np.zeros))
    s.setMesh(a)
    faces, vertices, _ = stored()
    np.testing.assert_array_equal(faces, a.faces)
    np.testing.assert_array_equal(vertices, a.vertices)


# ---------------------------------------------------------------------------
# Interrupts


INTERRUPT_CHILD = """
import signal

def handler_raising(error):
    def handler(signum, frame):
        raise error
    return handler

how = sys.argv[1]
if how == "handler raises SystemExit":
    signal.signal(signal.SIGALRM, handler_raising(SystemExit(3)))
elif how == "handler raises ValueError":
    signal.signal(signal.SIGALRM, handler_raising(ValueError("from the handler")))
elif how == "handler calls setMesh":
    def calls_set_mesh(signum, frame):
        decimora.pySimplify().setMesh(grid(4))
    signal.signal(signal.SIGALRM, calls_set_mesh)
m = grid(600)  # 717,602 triangles: the full run takes more than a second
s = decimora.pySimplify()
s.setMesh(m)
unraisable = []
sys.unraisablehook = unraisable.append
# The run holds the interpreter lock, so the signal comes from outside it:
# a process that sends SIGINT as Ctrl-C would, or the interval timer.
if how == "SIGINT":
    import subprocess
    # A shell starts background jobs with SIGINT ignored, and Python then
    # keeps it so: give it the interpreter's usual handler.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    subprocess.Popen(["sh", "-c", f"sleep 0.2; kill -INT {os.getpid()}"])
else:
    signal.setitimer(signal.ITIMER_REAL, 0.2)
try:
    s.simplify_mesh(target_count=10, max_iterations=1000, verbose=False)
    print("returned")
except BaseException as e:
    print(type(e).__name__)
print("unraisable", len(unraisable))
decimora.tr = types.SimpleNamespace(Trimesh=lambda **k: k)
out = s.getMesh()
f, v = out["faces"], out["vertices"]
packed = np.array_equal(np.unique(f), np.arange(len(v))) and 0 < len(f) <= len(m.faces)
print("packed", packed)
"""


@pytest.mark.parametrize(
    "how, raised",
    [
        ("SIGINT", "KeyboardInterrupt"),
        ("handler raises SystemExit", "SystemExit"),
        ("handler raises ValueError", "ValueError"),
        ("handler calls setMesh", "RuntimeError"),
    ],
)
def test_a_signal_during_a_run_stops_it_and_is_raised(how, raised):
    assert run_child(INTERRUPT_CHILD, how).splitlines() == [raised, "unraisable 0", "packed True"]


def test_base_exception_after_the_run_is_raised_not_reported(monkeypatch, capsys):
    """A KeyboardInterrupt from the timing line's clock comes after the run,
    where ordinary errors are only reported: it is raised all the same."""
    s = decimora.pySimplify()
    s.setMesh(mesh([[0, 1, 2], [0, 2, 3]], [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]))
    readings = iter([0.0])

    def clock():
        for value in readings:
            return value
        raise KeyboardInterrupt

    monkeypatch.setattr(decimora, "time", clock)
    hooked = []
    monkeypatch.setattr(sys, "unraisablehook", hooked.append)
    with pytest.raises(KeyboardInterrupt):
        s.simplify_mesh(verbose=False)
    assert hooked == [] and capsys.readouterr().out == ""


def test_a_call_from_a_handler_during_a_run_is_refused_and_the_run_goes_on():
    """A handler that catches the refusal lets the run go on to its end."""
    code = """
    import signal
    refusals = []
    def handler(signum, frame):
        try:
            decimora.pySimplify().getMesh()
        except RuntimeError as e:
            refusals.append(str(e))
    signal.signal(signal.SIGALRM, handler)
    s = decimora.pySimplify()
    s.setMesh(grid(600))
    signal.setitimer(signal.ITIMER_REAL, 0.1)
    sys.stdout = open(os.devnull, "w")
    s.simplify_mesh(target_count=10, max_iterations=1000, verbose=False)
    sys.stdout = sys.__stdout__
    print(refusals)
    print(len(s.getMesh().faces) < 71_760)  # a tenth of the input
    """
    refusals, finished = run_child(code).splitlines()
    assert re.fullmatch(r"\['getMesh\(\) [^']*simplify_mesh\(\) works on the mesh[^']*'\]", refusals)
    assert finished == "True"


# The tool's call from a signal handler during a run of the tool: each call
# works on a store of its own, so the outer run and every nested one give
# what they give when made one after the other, and nothing waits on a lock.
# The handler fires every few milliseconds while the outer run is under way.
NESTED_TOOL_CHILD = """
import signal
from decimora_tools import _native, simplify

how = sys.argv[1]
outer, inner = grid(500), grid(40, 3)

def native(m, target):
    return _native.simplify(np.ascontiguousarray(m.vertices), m.faces, target_count=target, threads=1)[:2]

def tool(m, target):
    out, _ = simplify((m.vertices, m.faces), target, keep_manifold=False)
    return out.vertices.tobytes(), out.faces.tobytes()

call = native if how == "native" else tool
alone_outer, alone_inner = call(outer, 5000), call(inner, 300)
nested, outer_running, in_handler = [], [False], [False]

def handler(signum, frame):
    if outer_running[0] and not in_handler[0]:  # one nested call at a time
        in_handler[0] = True
        nested.append(call(inner, 300))
        in_handler[0] = False

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
outer_running[0] = True
result = call(outer, 5000)
outer_running[0] = False
signal.setitimer(signal.ITIMER_REAL, 0)
print(len(nested) > 0, result == alone_outer, all(r == alone_inner for r in nested))
"""


@pytest.mark.parametrize("how", ["native", "simplify"])
def test_the_tools_call_from_a_handler_during_its_run_gives_both_results(how):
    assert run_child(NESTED_TOOL_CHILD, how).split() == ["True", "True", "True"]


# ---------------------------------------------------------------------------
# Face values beyond 32 bits


VERTS = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]


@pytest.mark.parametrize(
    "dtype, value, shown",
    [
        (np.uint64, 2**32 + 5, "4294967301"),
        (np.int64, 2**32 + 1, "4294967297"),
        (np.int64, -(2**32), "-4294967296"),
        (np.int64, 2**31, "2147483648"),
        (np.int64, -(2**31) - 1, "-2147483649"),
        (np.uint32, 2**31, "2147483648"),
        (np.uint64, 2**64 - 1, "18446744073709551615"),
        (np.dtype(">i8"), 2**32, "4294967296"),
    ],
    ids=lambda p: str(p),
)
def test_face_values_beyond_32_bits_are_refused(dtype, value, shown):
    s = decimora.pySimplify()
    s.setMesh(mesh([[0, 1, 2]], VERTS))
    before = stored()
    faces = np.array([[0, 1, 2], [0, 1, 2]], dtype=dtype)
    faces[1, 2] = value
    with pytest.raises(ValueError, match=rf"^face index {shown} in face row 1 is out of range for 3 vertices$"):
        s.setMesh(mesh(faces, VERTS))
    assert_store_unchanged(before)
    # The same values through a non-NumPy buffer are refused the same way.
    with pytest.raises(ValueError, match=rf"^face index {shown} in face row 1 "):
        s.setMesh(mesh(memoryview(faces), VERTS))


@pytest.mark.parametrize("dtype", [np.int8, np.uint16, np.int32, np.uint32, np.int64, np.uint64, np.dtype(">i8")])
def test_face_values_within_32_bits_load_whatever_the_dtype(dtype):
    faces = np.array([[0, 1, 2, 0], [2, 1, 0, 0]], dtype=dtype)
    if faces.itemsize == 8:
        faces[:, 3] = 2**40  # a fourth column is never read
    decimora.pySimplify().setMesh(mesh(faces, VERTS))
    np.testing.assert_array_equal(stored()[0], [[0, 1, 2], [2, 1, 0]])


def test_an_earlier_out_of_range_row_is_named_first():
    faces = np.array([[0, 1, 2], [0, 7, 2], [0, 1, 2**33]], dtype=np.int64)
    with pytest.raises(ValueError, match="^face index 7 in face row 1 "):
        decimora.pySimplify().setMesh(mesh(faces, VERTS))


# ---------------------------------------------------------------------------
# Lossless runs past their fixpoint


LOSSLESS_CHILD = """
import hashlib
m = trimesh.creation.icosphere(subdivisions=2)
s = decimora.pySimplify()
s.setMesh(types.SimpleNamespace(faces=m.faces, vertices=m.vertices * [1.0, 1.0, 1.5]))
s.simplify_mesh(lossless=True, threshold_lossless=1e-3, max_iterations=int(sys.argv[1]),
                verbose=sys.argv[2] == "verbose")
out = s.getMesh()
digest = hashlib.sha256(out.faces.tobytes() + out.vertices.tobytes() + out.face_normals.tobytes()).hexdigest()
print("digest", digest, len(out.faces))
"""


def lossless_run(max_iterations, verbose):
    out = run_child(LOSSLESS_CHILD, str(max_iterations), "verbose" if verbose else "quiet")
    lines = [line for line in out.splitlines() if not line.startswith("simplified mesh in ")]
    return lines[:-1], lines[-1]


def test_lossless_run_past_its_fixpoint_prints_the_lines_of_the_full_run():
    lines_100, digest_100 = lossless_run(100, True)
    final = int(digest_100.split()[-1])
    assert lines_100[-1] == f"iteration 95 - triangles {final} threshold 0.001", "no fixpoint within 100 passes"
    lines_long, digest_long = lossless_run(20_000, True)
    assert digest_long == digest_100
    assert lines_long == lines_100 + [f"iteration {i} - triangles {final} threshold 0.001" for i in range(100, 20_000, 5)]
    assert lossless_run(2**31 - 1, False) == ([], digest_100)
