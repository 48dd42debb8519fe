"""Test sessions. `bash scripts/run_tests.sh` installs what they need on a fresh
machine and runs them all; `nox -s NAME` runs one, `nox -l` lists them.

  cpp       the C++ engine tests (GoogleTest through CTest), release build
  python    the pytest suite against the module as `pip install .` builds it
  asan      the pytest suite against the module built with AddressSanitizer
            and UndefinedBehaviorSanitizer, their runtimes preloaded
  cpp_asan  the C++ engine tests under both of those sanitizers
  tsan      the C++ engine tests under ThreadSanitizer
  valgrind  the pytest suite under valgrind memcheck (unstripped build)
  fuzz      the engine fuzz target (clang, libFuzzer) for FUZZ_SECONDS

`nox` alone runs cpp and python. Every session has its own environment under
.nox/, with the newest releases of the dependencies pyproject.toml names, or
with exactly its lower bounds when DECIMORA_DEPS=lowest (where a Python is
newer than a compiled package's bound, the oldest release that installs on
it: LOWEST_FROM_PYTHON). A session that runs
no test fails. Arguments after `--` go to pytest before the test folder
(python, asan, valgrind).

Settings: DECIMORA_JOBS (build and CTest parallelism; default all cores),
FUZZ_SECONDS (60), DECIMORA_MESHES (the real meshes; see tests/test_end_to_end.py).
"""
import os
import pathlib
import subprocess
import xml.etree.ElementTree as ET

import nox
from packaging.requirements import Requirement

ROOT = pathlib.Path(__file__).resolve().parent
TESTS = str(ROOT / "tests")
JOBS = os.environ.get("DECIMORA_JOBS") or str(os.cpu_count() or 2)

# What the log of a Python session names, to reproduce its run.
VERSIONS = """
import sys, importlib.metadata as m
names = ["numpy", "trimesh", "scipy", "pillow", "pytest", "hypothesis"]
print("python", sys.version.split()[0], *(f"| {n} {m.version(n)}" for n in names))
"""

nox.options.sessions = ["cpp", "python"]
nox.options.error_on_missing_interpreters = True


# The oldest release of a compiled dependency that installs on a Python newer
# than its lower bound supports (the first with wheels for it), from that
# Python on: DECIMORA_DEPS=lowest pins these there, the lower bound before.
LOWEST_FROM_PYTHON = {
    "numpy": {"3.10": "1.21.2", "3.11": "1.23.2", "3.12": "1.26.0", "3.13": "2.1.0"},
    "scipy": {"3.10": "1.7.2", "3.11": "1.9.2", "3.12": "1.11.2", "3.13": "1.14.1"},
    "pillow": {"3.11": "9.2.0", "3.12": "10.0.0", "3.13": "11.0.0"},
}


def _version_key(python):
    return tuple(int(n) for n in python.split("."))


def lowest_pins(name, low):
    """``name==low``, or one pin per range of Python versions (environment
    markers, which pip reads in the session's own environment) where newer
    Pythons need a newer release.

    >>> lowest_pins("numpy", "1.21.0")[:2]
    ['numpy==1.21.0; python_version < "3.10"', 'numpy==1.21.2; python_version >= "3.10" and python_version < "3.11"']
    """
    table = sorted(LOWEST_FROM_PYTHON.get(name, {}).items(), key=lambda item: _version_key(item[0]))
    if not table:
        return [f"{name}=={low}"]
    pins = [f'{name}=={low}; python_version < "{table[0][0]}"']
    for (python, version), after in zip(table, table[1:] + [(None, None)]):
        upper = f' and python_version < "{after[0]}"' if after[0] else ""
        pins.append(f'{name}=={version}; python_version >= "{python}"{upper}')
    return pins


def requirements():
    """The runtime and test requirements, pinned to their lower bounds when
    DECIMORA_DEPS=lowest (on newer Pythons, the oldest releases that install
    there: LOWEST_FROM_PYTHON)."""
    project = nox.project.load_toml(ROOT / "pyproject.toml")["project"]
    wanted = project["dependencies"] + project["optional-dependencies"]["test"]
    mode = os.environ.get("DECIMORA_DEPS", "newest")
    if mode == "newest":
        return wanted
    if mode != "lowest":
        raise SystemExit(f"DECIMORA_DEPS must be newest or lowest, not {mode!r}")
    pinned = []
    for text in wanted:
        req = Requirement(text)
        low = [s.version for s in req.specifier if s.operator == ">="]
        if not low:
            raise SystemExit(f"{text!r} declares no lower bound to test")
        pins = lowest_pins(req.name, low[0])
        pinned += [pin for pin in pins if pin not in pinned]  # pillow is both a runtime and a test requirement
    return pinned


def install_module(session, *config):
    """The test dependencies, then this checkout's module built with the
    given scikit-build-core settings."""
    session.install(*requirements())
    session.install("--no-deps", "--force-reinstall", *config, str(ROOT))
    versions = session.run("python", "-c", VERSIONS, silent=True)
    session.log(versions.strip())


def pytest_command(session, *selection):
    """Runs in the session's scratch folder, where no module lies, so that the
    installed one is imported; returns the command and the report to check."""
    where = os.path.abspath(session.create_tmp())
    session.chdir(where)
    report = os.path.join(where, "junit.xml")
    args = [*session.posargs, *(selection or [TESTS])]
    return ["python", "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider", f"--junitxml={report}", *args], report


def require_tests_ran(session, report):
    """pytest exits 0 when every collected test was skipped; that is no run."""
    suite = ET.parse(report).getroot()
    suites = [suite] if suite.tag == "testsuite" else list(suite)
    total = sum(int(s.get("tests", 0)) for s in suites)
    skipped = sum(int(s.get("skipped", 0)) for s in suites)
    if total - skipped <= 0:
        session.error(f"pytest ran no test ({total} collected, {skipped} skipped)")


def engine_tests(session, preset):
    session.install("cmake>=3.25", "ninja")
    session.chdir(ROOT)
    session.run("cmake", "--preset", preset)
    session.run("cmake", "--build", "--preset", preset, "-j", JOBS)
    session.run("ctest", "--preset", preset, "-j", JOBS)  # the preset fails a run with no test


@nox.session
def cpp(session):
    engine_tests(session, "tests")


@nox.session
def python(session):
    install_module(session)
    command, report = pytest_command(session)
    session.run(*command)
    require_tests_ran(session, report)


@nox.session
def exactness(session):
    """Every output byte over the real meshes is the same at one, two and all
    threads."""
    meshes = pathlib.Path(os.environ.get("DECIMORA_MESHES", ROOT.parent / "shared" / "meshes"))
    if not any(meshes.glob("*.obj")):
        session.skip(f"no *.obj meshes in {meshes}; set DECIMORA_MESHES to compare thread counts")
    install_module(session)
    session.chdir(session.create_tmp())
    session.run("python", str(ROOT / "bench" / "exactness.py"), "--threads", "1,2,all",
                env={"DECIMORA_MESHES": str(meshes)})


@nox.session
def asan(session):
    # Unstripped, so that the reports name the source lines.
    install_module(session, "-C", "cmake.define.DECIMORA_SANITIZE=ON", "-C", "install.strip=false",
                   "-C", "build-dir=build/asan-{wheel_tag}")
    runtimes = [subprocess.check_output(["gcc", f"-print-file-name={lib}"], text=True).strip()
                for lib in ("libasan.so", "libubsan.so")]
    command, report = pytest_command(session)
    # The interpreter's own allocations at exit are not the module's: no leak
    # report here. The module's leaks are the business of tests/test_leaks.py.
    session.run(*command, env={
        "LD_PRELOAD": " ".join(runtimes),
        "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1:print_summary=1",
        "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1",
        "PYTHONFAULTHANDLER": "1",
    })
    require_tests_ran(session, report)


@nox.session
def cpp_asan(session):
    engine_tests(session, "asan")


@nox.session
def tsan(session):
    engine_tests(session, "tsan")


@nox.session
def valgrind(session):
    install_module(session, "-C", "cmake.build-type=RelWithDebInfo", "-C", "install.strip=false",
                   "-C", "build-dir=build/valgrind-{wheel_tag}")
    # The leak tests' hundreds of repeated calls give memcheck nothing new and
    # take a third of its time. The command's tests run the module in child
    # processes, which memcheck does not follow; their timing (a signal or a
    # kill sent while a batch is under way) does not survive the slowed
    # parent. The tests that interrupt a run with an interval timer run that
    # call in a child too (tests/helpers/interrupted.py), so they stay in.
    command, report = pytest_command(session, f"--ignore={TESTS}/test_leaks.py", f"--ignore={TESTS}/test_cli.py",
                                     f"--ignore={TESTS}/test_cli_signals.py", TESTS)
    # PYTHONMALLOC=malloc lets memcheck see every allocation. Leaks are not
    # checked (the interpreter keeps much alive at exit), only invalid reads
    # and writes, bad frees and decisions on uninitialised memory. Reports
    # that belong to the loader, the interpreter or NumPy are suppressed by
    # scripts/valgrind.supp; any other one fails the run.
    session.run(
        "valgrind", "-q", "--tool=memcheck", "--leak-check=no", "--num-callers=40", "--error-exitcode=99",
        f"--suppressions={ROOT}/scripts/valgrind.supp", "--gen-suppressions=all", *command,
        env={"PYTHONMALLOC": "malloc", "OPENBLAS_NUM_THREADS": "1"}, external=True,
    )
    require_tests_ran(session, report)


@nox.session
def fuzz(session):
    seconds = os.environ.get("FUZZ_SECONDS", "60")
    session.install("cmake>=3.25", "ninja")
    session.chdir(ROOT)
    session.run("cmake", "--preset", "fuzz")
    session.run("cmake", "--build", "--preset", "fuzz", "-j", JOBS)
    build = ROOT / "build" / "fuzz"
    for folder in ("corpus", "crashes"):
        (build / folder).mkdir(exist_ok=True)
    # Half the cores as parallel workers; the first crash, timeout or
    # sanitizer report stops the run and fails it, with the input kept in
    # build/fuzz/crashes/ (replay: build/fuzz/engine_fuzz FILE).
    workers = max(int(JOBS) // 2, 1)
    log = build / "fuzz.log"
    with open(log, "w") as out:
        done = subprocess.run(
            [str(build / "engine_fuzz"), f"-fork={workers}", f"-max_total_time={seconds}", "-timeout=10",
             "-rss_limit_mb=2048", f"-artifact_prefix={build}/crashes/", str(build / "corpus")],
            stdout=out, stderr=subprocess.STDOUT,
        )
    lines = log.read_text(errors="replace").splitlines()
    status = [line for line in lines if line.startswith("#") and " cov: " in line]
    if done.returncode != 0:
        print("\n".join(lines[-80:]))
        session.error(f"the fuzz target failed (exit {done.returncode}); log: {log}")
    if not status:
        print("\n".join(lines[-80:]))
        session.error(f"the fuzz target ran no input; log: {log}")
    session.log(f"fuzz: {workers} workers, last status: {status[-1]}")
