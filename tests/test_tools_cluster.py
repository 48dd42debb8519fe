"""Batches on a real dask.distributed LocalCluster with worker processes."""
import json
import os
import pathlib
import subprocess
import sys
import time

import pytest
import trimesh

distributed = pytest.importorskip("distributed")

from decimora_tools import simplify_files  # noqa: E402

from command import COMMAND  # noqa: E402
from tool_meshes import sphere_file  # noqa: E402

HELPERS = pathlib.Path(__file__).resolve().parent / "helpers"


@pytest.fixture(scope="module")
def client():
    # Worker processes find the flaky storage through their import path.
    old = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (str(HELPERS), old) if p)
    import flaky_fs

    flaky_fs.register()
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None,
                                       silence_logs=40)
    with distributed.Client(cluster) as c:
        c.run(flaky_fs.register)
        yield c
    cluster.close()
    if old is None:
        del os.environ["PYTHONPATH"]
    else:
        os.environ["PYTHONPATH"] = old


def test_batch_on_a_cluster_retries_storage_and_reports_bad_files(client, tmp_path):
    scans = tmp_path / "scans"
    for name in ("a.ply", "deep/b.ply", "retry-c.ply", "broken-d.ply"):
        sphere_file(scans / name, subdivisions=3)
    (scans / "empty.obj").write_text("v 0 0 0\n")
    rows = simplify_files(f"flaky://{scans}", f"flaky://{tmp_path}/small", "10%", client=client)
    by_name = {pathlib.Path(r["input"]).name: r for r in rows}
    assert {n: r["status"] for n, r in by_name.items()} == {
        "a.ply": "done", "b.ply": "done", "retry-c.ply": "done", "broken-d.ply": "failed", "empty.obj": "failed"}
    assert (scans / "retry-c.ply.seen").exists()  # its first attempt failed, a retry did it
    assert "unavailable" in by_name["broken-d.ply"]["error"]
    assert by_name["empty.obj"]["error"] == "holds no triangles"
    assert sorted(p.relative_to(tmp_path / "small").as_posix() for p in (tmp_path / "small").rglob("*.ply")) == [
        "a.ply", "deep/b.ply", "retry-c.ply"]
    assert all(len(trimesh.load(p).faces) <= 128 for p in (tmp_path / "small").rglob("*.ply"))
    again = simplify_files(f"flaky://{scans}", f"flaky://{tmp_path}/small", "10%", client=client)
    assert [r["status"] for r in again].count("skipped") == 3


def test_command_with_a_scheduler(client, tmp_path):
    for i in range(3):
        sphere_file(tmp_path / "in" / f"s{i}.ply", subdivisions=3, seed=i)
    run = subprocess.run([sys.executable, "-m", "decimora_tools", str(tmp_path / "in"), "-o", str(tmp_path / "out"),
                          "--scheduler", client.scheduler.address, "--report", str(tmp_path / "r.json"),
                          "--order", "exact"], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    rows = json.loads((tmp_path / "r.json").read_text())
    assert [(r["status"], r["order"]) for r in rows] == [("done", "exact")] * 3  # the options reach the workers
    assert "3 files: 3 done" in run.stdout


def test_relative_paths_are_the_clients_not_each_workers(client, tmp_path, monkeypatch):
    for i in range(3):
        sphere_file(tmp_path / "in" / f"s{i}.ply", subdivisions=2, seed=i)
    monkeypatch.chdir(tmp_path)  # the workers started elsewhere
    rows = simplify_files("in", "out", "50%", client=client)
    assert [r["status"] for r in rows] == ["done"] * 3
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["s0.ply", "s1.ply", "s2.ply"]


def test_process_local_storage_is_refused_on_a_cluster(client, tmp_path):
    import fsspec

    sphere_file(tmp_path / "s.ply", subdivisions=2)
    fsspec.filesystem("memory").pipe("/scans/s.ply", (tmp_path / "s.ply").read_bytes())
    fsspec.filesystem("memory").pipe("/scans/t.ply", (tmp_path / "s.ply").read_bytes())
    with pytest.raises(ValueError, match="memory:// files live in one process"):
        simplify_files("memory://scans/", "memory://small/", client=client)
    with pytest.raises(ValueError, match="memory:// files live in one process"):
        simplify_files("memory://scans/", tmp_path / "small", workers=2)


def test_a_scheduler_lost_mid_batch_reports_each_file_as_it_ended(tmp_path):
    for i in range(16):
        sphere_file(tmp_path / "in" / f"s{i:02}.ply", subdivisions=6, seed=i)
    dask = [sys.executable, "-m", "distributed.cli.dask_scheduler"]
    where = tmp_path / "scheduler.json"
    scheduler = subprocess.Popen(dask + ["--scheduler-file", str(where), "--port", "0", "--dashboard-address", ":0"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    worker = None
    try:
        deadline = time.monotonic() + 60
        while not where.exists():
            assert time.monotonic() < deadline
            time.sleep(0.1)
        time.sleep(0.5)
        address = json.loads(where.read_text())["address"]
        worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1",
                                   "--dashboard-address", ":0"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        out, report = tmp_path / "out", tmp_path / "r.json"
        run = subprocess.Popen(COMMAND + [str(tmp_path / "in"), "-o", str(out), "--scheduler", address,
                                          "--report", str(report)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        while not (out.is_dir() and len(list(out.glob("*.ply"))) >= 2):
            assert run.poll() is None and time.monotonic() < deadline + 120, run.communicate()
            time.sleep(0.05)
        worker.kill()  # no task finishes after the client gave up on it
        worker.wait()
        scheduler.kill()
        stdout, err = run.communicate(timeout=120)
    finally:
        for proc in (scheduler, worker):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
    assert run.returncode == 1, err
    assert "Traceback" not in err
    assert err.strip().splitlines()[-1].startswith("decimora: error: lost the scheduler")
    rows = json.loads(report.read_text())
    written = {p.name for p in out.glob("*.ply")}
    assert {pathlib.Path(r["output"]).name for r in rows if r["status"] == "done"} == written
    assert all(r["status"] == "failed" for r in rows if pathlib.Path(r["output"]).name not in written)
