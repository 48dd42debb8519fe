"""Batches on a real dask.distributed LocalCluster with worker processes."""
import json
import os
import pathlib
import subprocess
import sys

import pytest
import trimesh

distributed = pytest.importorskip("distributed")

from decimora_tools import simplify_files  # noqa: E402

HELPERS = pathlib.Path(__file__).resolve().parent / "helpers"
sys.path.insert(0, str(HELPERS))
from tool_meshes import sphere_file  # noqa: E402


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
                          "--scheduler", client.scheduler.address, "--report", str(tmp_path / "r.json")],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert [r["status"] for r in json.loads((tmp_path / "r.json").read_text())] == ["done"] * 3
    assert "3 files: 3 done" in run.stdout
