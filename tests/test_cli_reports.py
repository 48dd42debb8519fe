"""The command's report (--report FILE.json|FILE.csv) and summary: every file, as it truly ended."""
import csv
import json
import os

import pytest

from command import decimora
from tool_meshes import sphere_file


def test_csv_report_escapes_a_file_name_that_is_not_text(tmp_path):
    folder = tmp_path / "scans"
    folder.mkdir()
    sphere_file(folder / "ok.ply", subdivisions=2)
    name = os.path.join(os.fsencode(folder), b"caf\xe9.ply")  # Latin-1, not UTF-8
    sphere_file(folder / "tmp.ply", subdivisions=2).rename(os.fsdecode(name))
    run = decimora(folder, "-o", tmp_path / "small", "--report", tmp_path / "r.csv")
    assert run.returncode == 0, run.stderr
    rows = list(csv.DictReader((tmp_path / "r.csv").open(encoding="utf-8")))
    assert sorted(os.path.basename(r["input"]) for r in rows) == ["caf\\udce9.ply", "ok.ply"]
    assert {r["status"] for r in rows} == {"done"}
    assert "2 files: 2 done" in run.stdout


@pytest.mark.parametrize("suffix", [".json", ".csv"])
def test_a_resumed_run_reports_skipped_files_as_the_earlier_run_recorded_them(scans, tmp_path, suffix):
    report = tmp_path / f"r{suffix}"
    decimora(scans, "-o", tmp_path / "small", "--report", report)
    first = {r["output"]: r for r in read(report)}
    decimora(scans, "-o", tmp_path / "small", "--report", report)
    for row in read(report):
        if row["status"] == "skipped":
            earlier = first[row["output"]]
            assert (row["triangles_in"], row["triangles_out"], row["target_reached"]) == (
                earlier["triangles_in"], earlier["triangles_out"], earlier["target_reached"])
    assert sorted(r["status"] for r in read(report)) == ["failed", "skipped", "skipped", "skipped"]


def test_without_an_earlier_report_skipped_rows_hold_the_output_triangles(scans, tmp_path):
    decimora(scans, "-o", tmp_path / "small")
    decimora(scans, "-o", tmp_path / "small", "--report", tmp_path / "r.json")
    counts = {os.path.basename(r["output"]): r["triangles_out"] for r in read(tmp_path / "r.json")
              if r["status"] == "skipped"}
    assert counts == {"a.ply": 512, "b.obj": 512, "c.stl": 128}


def read(report):
    if report.suffix == ".csv":
        rows = list(csv.DictReader(report.open()))
        for row in rows:
            for key in ("triangles_in", "triangles_out"):
                row[key] = int(row[key]) if row[key] else None
        return rows
    return json.loads(report.read_text())


def test_an_interrupted_report_counts_outputs_written_but_not_yet_reported(tmp_path):
    # A worker may finish its file just as the batch is stopped, before its
    # row reaches the command: the complete output is reported done, an
    # output older than the batch and a missing one as interrupted.
    import time

    from decimora_tools.cli import _all_rows
    from decimora_tools.jobs import Job

    old = sphere_file(tmp_path / "old.ply", subdivisions=1)
    os.utime(old, (time.time() - 60, time.time() - 60))
    started = time.time()
    new = sphere_file(tmp_path / "new.ply", subdivisions=2)
    jobs = [Job("in.ply", str(p), "in.ply") for p in (new, old, tmp_path / "missing.ply")]
    rows = _all_rows([], jobs, "interrupted", since=started)
    assert [(r["status"], r["triangles_out"]) for r in rows] == [("done", 320), ("interrupted", None),
                                                                 ("interrupted", None)]
