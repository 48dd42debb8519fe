"""simplify_mesh: argument binding and conversion, the checks before the
engine runs, and the timing line. What the engine does with the values is
covered by the end-to-end tests."""
import io
import subprocess
import sys
import textwrap
import traceback
import warnings

import numpy as np
import pytest

import decimora
from mesh_probe import UNDER_ASAN, assert_store_unchanged, stored
from tool_meshes import HELPERS, grid


@pytest.fixture
def loaded():
    """An object that loaded the grid; yields (object, store snapshot)."""
    s = decimora.pySimplify()
    s.setMesh(grid(6))
    return s, stored()


class IntHook:
    def __init__(self, result):
        self.result = result

    def __int__(self):
        return self.result


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("truth")


class StrictInt(int):
    pass


def assert_refused(s, before, capsys, error, message, *args, **kwargs):
    with pytest.raises(error) as caught:
        s.simplify_mesh(*args, **kwargs)
    if message is not None:
        assert str(caught.value) == message
    entries = [(e.filename, e.name) for e in traceback.extract_tb(caught.value.__traceback__)]
    assert ("decimora", "decimora.pySimplify.simplify_mesh") in entries
    assert_store_unchanged(before)
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# Binding


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (tuple(range(1, 12)), {}, "simplify_mesh() takes at most 10 positional arguments (11 given)"),
        ((1,), {"target_count": 2}, "simplify_mesh() got multiple values for keyword argument 'target_count'"),
        ((1, 5), {"update_rate": 2}, "simplify_mesh() got multiple values for keyword argument 'update_rate'"),
        ((), {"target": 2}, "simplify_mesh() got an unexpected keyword argument 'target'"),
        ((), {"k": 2}, "simplify_mesh() got an unexpected keyword argument 'k'"),
        ((), {"Target_count": 2}, "simplify_mesh() got an unexpected keyword argument 'Target_count'"),
        # Binding comes before conversion: the bad positional value is never seen.
        (("not a number",), {"nope": 1}, "simplify_mesh() got an unexpected keyword argument 'nope'"),
        # The keyword dictionary is walked in its own order.
        ((1,), {"b_unknown": 1, "target_count": 2}, "simplify_mesh() got an unexpected keyword argument 'b_unknown'"),
        ((1,), {"target_count": 2, "b_unknown": 1}, "simplify_mesh() got multiple values for keyword argument 'target_count'"),
    ],
)
def test_binding_errors(args, kwargs, message, loaded, capsys):
    s, before = loaded
    assert_refused(s, before, capsys, TypeError, message, *args, **kwargs)


def test_ten_positional_arguments_are_accepted(loaded, capsys):
    s, _ = loaded
    assert s.simplify_mesh(20, 5, 7.0, 100, False, False, 0.001, 1e-9, 3, True) is None
    assert capsys.readouterr().out.startswith("simplified mesh in ")


def test_no_arguments_runs_with_the_defaults(loaded, capsys):
    s, _ = loaded
    assert s.simplify_mesh() is None
    assert capsys.readouterr().out.startswith("simplified mesh in ")


# ---------------------------------------------------------------------------
# Conversion


@pytest.mark.parametrize(
    "kwargs",
    [
        {"target_count": 2.9},
        {"target_count": -2.9},
        {"target_count": True},
        {"target_count": np.int64(12)},
        {"target_count": IntHook(10)},
        {"target_count": 2**31 - 1, "K": -(2**31)},
        {"update_rate": -3},
        {"aggressiveness": 7},
        {"aggressiveness": np.float32(6.5), "alpha": float("nan"), "threshold_lossless": float("inf")},
        {"verbose": None, "lossless": [], "preserve_border": 0},
        {"lossless": "yes", "preserve_border": np.bool_(False)},
        {"max_iterations": 2.5},
        {"max_iterations": -1},
    ],
)
def test_convertible_values_run(kwargs, loaded, capsys):
    s, _ = loaded
    kwargs.setdefault("verbose", False)
    assert s.simplify_mesh(**kwargs) is None
    assert capsys.readouterr().out.startswith("simplified mesh in ")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"target_count": "10"}, TypeError, "an integer is required"),
        ({"target_count": None}, TypeError, "an integer is required"),
        ({"update_rate": [1]}, TypeError, "an integer is required"),
        ({"target_count": 2**31}, OverflowError, "Python int too large to convert to C int"),
        ({"K": -(2**31) - 1}, OverflowError, "Python int too large to convert to C int"),
        ({"K": 1e12}, OverflowError, "Python int too large to convert to C int"),
        ({"target_count": IntHook("7")}, TypeError, "__int__ returned non-int (type str)"),
        ({"target_count": float("nan")}, ValueError, "cannot convert float NaN to integer"),
        ({"aggressiveness": "fast"}, TypeError, None),
        ({"alpha": None}, TypeError, None),
        ({"threshold_lossless": 10**400}, OverflowError, None),
        ({"verbose": BadTruth()}, ZeroDivisionError, "truth"),
        ({"preserve_border": BadTruth()}, ZeroDivisionError, "truth"),
        # The first value in conversion order decides.
        ({"K": "bad", "target_count": "bad too"}, TypeError, "an integer is required"),
        ({"alpha": "x", "verbose": BadTruth()}, ZeroDivisionError, "truth"),
        ({"max_iterations": "late", "K": 2**40}, OverflowError, "Python int too large to convert to C int"),
    ],
)
def test_conversion_errors(kwargs, error, message, loaded, capsys):
    s, before = loaded
    assert_refused(s, before, capsys, error, message, **kwargs)


STRICT_INT_WARNING = (
    "__int__ returned non-int (type StrictInt).  The ability to return an instance of a strict subclass of int "
    "is deprecated, and may be removed in a future version of Python."
)


def test_int_hook_returning_an_int_subclass_warns(loaded, capsys):
    s, _ = loaded
    with pytest.warns(DeprecationWarning) as record:
        s.simplify_mesh(target_count=IntHook(StrictInt(5)), verbose=False)
    assert [str(w.message) for w in record] == [STRICT_INT_WARNING]
    assert capsys.readouterr().out.startswith("simplified mesh in ")


def test_int_hook_warning_turned_into_an_error_is_raised(loaded, capsys):
    s, before = loaded
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        assert_refused(s, before, capsys, DeprecationWarning, STRICT_INT_WARNING, K=IntHook(StrictInt(5)))


def test_update_rate_zero_is_refused_before_anything_runs(loaded, capsys):
    s, before = loaded
    assert_refused(s, before, capsys, ValueError, None, update_rate=0)
    assert_refused(s, before, capsys, ValueError, None, 5, 0.7)  # 0.7 truncates to 0


# ---------------------------------------------------------------------------
# Before the engine runs: raised, store untouched, no timing line


def test_object_that_never_loaded_a_mesh_is_refused(loaded, capsys):
    # The store holds the grid (loaded through another object), but this
    # object's face view was never bound.
    _, before = loaded
    assert_refused(decimora.pySimplify(), before, capsys, AttributeError, "Memoryview is not initialized")


def test_any_object_that_loaded_a_mesh_simplifies_the_shared_store(capsys):
    a, b = decimora.pySimplify(), decimora.pySimplify()
    a.setMesh(grid(4))
    b.setMesh(grid(8))
    a.simplify_mesh(target_count=10, verbose=False)
    faces, _, _ = stored()
    assert len(faces) < 2 * 7 * 7
    assert capsys.readouterr().out.startswith("simplified mesh in ")


def _raise_os_error():
    raise OSError("no clock")


@pytest.mark.parametrize(
    "time_stand_in, error, message",
    [(None, NameError, "name 'time' is not defined"), (_raise_os_error, OSError, "no clock")],
    ids=["time removed", "time raises"],
)
def test_failing_start_time_is_raised(time_stand_in, error, message, loaded, monkeypatch, capsys):
    s, before = loaded
    if time_stand_in is None:
        monkeypatch.delattr(decimora, "time")
    else:
        monkeypatch.setattr(decimora, "time", time_stand_in)
    assert_refused(s, before, capsys, error, message)


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("many", TypeError, "an integer is required"),
        (2**31, OverflowError, "Python int too large to convert to C int"),
        (IntHook(1.5), TypeError, "__int__ returned non-int (type float)"),
    ],
)
def test_unconvertible_max_iterations_is_raised(value, error, message, loaded, monkeypatch, capsys):
    s, before = loaded
    calls = []
    monkeypatch.setattr(decimora, "time", lambda: calls.append(1) or 0.0)
    assert_refused(s, before, capsys, error, message, max_iterations=value)
    assert calls == [1]  # converted after the start time was taken


# ---------------------------------------------------------------------------
# After the run: the timing line; its errors are reported, not raised


def clock(*readings):
    values = iter(readings)
    return lambda: next(values)


@pytest.mark.parametrize(
    "start, end, line",
    [
        (100.0, 100.123456, "simplified mesh in 0.1235 seconds \n"),
        (5.0, 5.0, "simplified mesh in 0.0 seconds \n"),
        (1, 3, "simplified mesh in 2 seconds \n"),  # round(2, 4) stays an int
    ],
)
def test_timing_line(start, end, line, loaded, monkeypatch, capsys):
    s, _ = loaded
    monkeypatch.setattr(decimora, "time", clock(start, end))
    assert s.simplify_mesh(verbose=False) is None
    assert capsys.readouterr().out == line


class UnwritableStdout(io.StringIO):
    def write(self, text):
        raise OSError("stdout is gone")


@pytest.mark.parametrize(
    "end_time, break_stdout, error",
    [
        (_raise_os_error, False, OSError),
        (lambda: "late", False, TypeError),  # "late" - 1.0 fails
        (lambda: 2.0, True, OSError),  # print fails
    ],
    ids=["end time raises", "elapsed cannot be computed", "print fails"],
)
def test_errors_after_the_run_are_reported_and_cleared(end_time, break_stdout, error, loaded, monkeypatch, capsys):
    s, before = loaded
    readings = iter([lambda: 1.0, end_time])
    monkeypatch.setattr(decimora, "time", lambda: next(readings)())
    hooked = []
    monkeypatch.setattr(sys, "unraisablehook", hooked.append)
    if break_stdout:
        monkeypatch.setattr(sys, "stdout", UnwritableStdout())
    assert s.simplify_mesh(target_count=4, verbose=False) is None
    monkeypatch.undo()
    assert [type(h.exc_value) for h in hooked] == [error]
    assert hooked[0].object == "decimora.pySimplify.simplify_mesh"
    assert error.__name__ in capsys.readouterr().err  # printed as an uncaught exception first
    assert stored()[0].shape != before[0].shape  # the run itself took place


@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer reserves the address space")
def test_engine_running_out_of_memory_raises_memory_error_and_leaves_a_packed_mesh():
    code = textwrap.dedent(
        """
        import resource, sys, types
        import numpy as np
        import decimora
        from mesh_probe import RawTrimesh
        from tool_meshes import grid

        s = decimora.pySimplify()
        s.setMesh(grid(300, noise=1.0))
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 20), resource.RLIM_INFINITY))
        try:
            s.simplify_mesh(target_count=1000, verbose=False)
        except MemoryError as e:
            print(str(e).split(";")[0])
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        decimora.tr = RawTrimesh
        out = s.getMesh()
        print(np.array_equal(np.unique(out["faces"]), np.arange(len(out["vertices"]))))
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=300, cwd=HELPERS
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["simplify_mesh() ran out of memory", "True"]
