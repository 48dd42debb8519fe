"""The decimora command under signals: Ctrl-C, SIGTERM, SIGKILL and a killed worker.

Each ends with every output either complete or untouched, no temporary file
left, and no process of the command still running.
"""
import json
import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest
import trimesh

from command import COMMAND, WITH_DEFAULT_SIGINT, decimora, descendants, running, start
from tool_meshes import sphere_file

pytestmark = pytest.mark.skipif(not pathlib.Path("/proc/self/stat").exists(), reason="needs /proc")


def wait_for_first_output(proc, out, besides=()):
    deadline = time.monotonic() + 60
    while not (out.is_dir() and any(p.suffix == ".ply" and p.name not in besides for p in out.iterdir())):
        assert proc.poll() is None and time.monotonic() < deadline
        time.sleep(0.02)


def assert_gone(pids, within=20):
    deadline = time.monotonic() + within
    while any(running(p) for p in pids):
        assert time.monotonic() < deadline, [p for p in pids if running(p)]
        time.sleep(0.1)


def test_ctrl_c_exits_130_and_a_rerun_resumes(many_spheres, tmp_path):
    out = tmp_path / "small"
    out.mkdir()
    (out / "s11.ply").write_bytes(b"kept")
    proc = subprocess.Popen(WITH_DEFAULT_SIGINT + COMMAND + [str(many_spheres), "-o", str(out), "--workers", "2"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    wait_for_first_output(proc, out, besides=("s11.ply",))
    os.killpg(proc.pid, signal.SIGINT)  # as a terminal's Ctrl-C: the whole process group
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 130, err
    assert err.strip().splitlines()[-1].startswith("decimora: interrupted; ")
    assert "Traceback" not in err
    written = sorted(p.name for p in out.iterdir())
    assert all(name.endswith(".ply") for name in written), written  # no temporary file left behind
    assert len(written) < 12 and (out / "s11.ply").read_bytes() == b"kept"
    for name in written:
        if name != "s11.ply":
            assert len(trimesh.load(out / name).faces) <= 8192

    run = decimora(many_spheres, "-o", out, "--report", tmp_path / "r.json")
    assert run.returncode == 0, run.stderr
    statuses = [r["status"] for r in json.loads((tmp_path / "r.json").read_text())]
    assert statuses.count("skipped") == len(written) and statuses.count("done") == 12 - len(written)
    assert (out / "s11.ply").read_bytes() == b"kept"


@pytest.mark.parametrize("workers", ["1", "2"])
def test_sigterm_cleans_up_as_ctrl_c_does_and_exits_143(many_spheres, tmp_path, workers):
    out, report = tmp_path / "small", tmp_path / "r.json"
    proc = start(many_spheres, "-o", out, "--workers", workers, "--report", report)
    wait_for_first_output(proc, out)
    children = descendants(proc.pid)
    proc.send_signal(signal.SIGTERM)  # the command alone, as a harness or a service manager sends it
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 143, err
    assert "Traceback" not in err and err.strip().splitlines()[-1].startswith("decimora: interrupted; ")
    assert all(p.suffix == ".ply" for p in out.iterdir()), sorted(out.iterdir())  # no .part left
    assert_gone(children)
    # The report holds every file: those finished, and the others as interrupted.
    statuses = [r["status"] for r in json.loads(report.read_text())]
    assert len(statuses) == 12 and "interrupted" in statuses and "done" in statuses


def test_sigkill_of_the_command_leaves_no_process_behind(many_spheres, tmp_path):
    out = tmp_path / "small"
    proc = start(many_spheres, "-o", out, "--workers", "2")
    wait_for_first_output(proc, out)
    children = descendants(proc.pid)
    assert len(children) >= 3  # the fork server, the resource tracker and the workers
    proc.kill()
    proc.communicate(timeout=30)  # no child holds the command's output open
    assert_gone(children)
    assert all(p.suffix == ".ply" for p in out.iterdir()), sorted(p.name for p in out.iterdir())


def test_a_killed_worker_costs_no_file(tmp_path):
    # Copies of one sphere: a batch long enough to be under way however
    # slowly this test polls for the workers (under valgrind, say).
    folder, out = tmp_path / "many", tmp_path / "small"
    sphere_file(folder / "s0.ply", subdivisions=6)
    names = [f"s{i:02d}.ply" for i in range(40)]
    for name in names[1:]:
        shutil.copyfile(folder / "s0.ply", folder / name)
    (folder / "s0.ply").rename(folder / names[0])
    proc = start(folder, "-o", out, "--workers", "2")
    # The workers are the grandchildren (under the fork server); kill one mid-batch.
    deadline = time.monotonic() + 60
    while not (grandchildren := [p for child in descendants(proc.pid) for p in descendants(child)]):
        assert proc.poll() is None and time.monotonic() < deadline
        time.sleep(0.01)
    os.kill(grandchildren[0], signal.SIGKILL)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    assert sorted(p.name for p in out.iterdir()) == names
