"""One long-lived worker process per column, one forked child per measurement.

The worker imports its tool once and warms it up; each measurement then runs
in a child forked from it, so every run starts from the same fresh state. The
parent talks to it in JSON lines on its standard input and a private
descriptor (whatever the libraries print lands on stderr, the worker log).

Run as ``python -m bench.compare.worker KIND`` by :class:`Worker`.
"""

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path
from typing import IO, Any, Dict, Optional

import numpy as np

from .columns import Column
from .runners import import_tool, make_runner, pysimplify_overhead

REPO = Path(__file__).resolve().parents[2]


def worker_main(kind: str, module_dir: Optional[str], options: Dict[str, Any]) -> None:
    """Serves ``load``, ``run``, ``overhead`` and ``quit`` commands until stdin closes."""
    # Replies go to a private descriptor; whatever the libraries print to
    # standard output (C or Python) lands on stderr instead.
    reply_fd = os.dup(1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    reply = os.fdopen(reply_fd, "w", buffering=1)

    def send(obj: Dict[str, Any]) -> None:
        reply.write(json.dumps(obj) + "\n")
        reply.flush()

    try:
        mods, about = import_tool(kind, module_dir)
        runner = make_runner(kind, mods, options)
    except Exception as exc:  # the tool is missing or broken on this machine
        send({"ready": False, "error": "%s: %s" % (type(exc).__name__, exc)})
        return
    # One small run before any measurement, so that lazy imports and
    # first-call set-up are paid here and not inside a forked child. A variant
    # whose options the tool refuses stops here, with the tool's message.
    try:
        import trimesh

        warm = trimesh.creation.icosphere(subdivisions=2)
        wv = np.ascontiguousarray(warm.vertices, np.float64)
        wf = np.ascontiguousarray(warm.faces, np.int32)
        runner(wv, wf, 32, False)
        if kind == "decimora":
            pysimplify_overhead(mods, wv, wf)
    except Exception as exc:
        send({"ready": False, "error": "warm-up failed: %s: %s" % (type(exc).__name__, exc)})
        return
    send(dict(about, ready=True))

    vertices = faces = attributes = None
    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["op"]
        if op == "quit":
            break
        if op == "load":
            data = np.load(cmd["path"])
            vertices = np.ascontiguousarray(data["vertices"], dtype=np.float64)
            faces = np.ascontiguousarray(data["faces"], dtype=np.int32)
            # An attributed input: (kind, per-vertex values) for the runners that carry them.
            attributes = None
            if "values" in data.files:
                attributes = (str(data["value_kind"]), np.ascontiguousarray(data["values"], dtype=np.float64))
            send({"ok": True})
            continue
        r_fd, w_fd = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r_fd)
            status = 0
            try:
                if op == "run":
                    res, out_v, out_f, *corners = runner(vertices, faces, int(cmd["target"]), bool(cmd.get("plain")),
                                                         attributes)
                    res["triangles"] = int(len(out_f))
                    if cmd.get("save"):
                        extra = {"corner_values": np.asarray(corners[0], np.float64)} if corners else {}
                        np.savez(cmd["save"], vertices=np.asarray(out_v, np.float64), faces=np.asarray(out_f, np.int64),
                                 **extra)
                elif op == "overhead":
                    res = pysimplify_overhead(mods, vertices, faces)
                else:
                    res = {"error": "unknown op " + op}
            except BaseException as exc:
                res = {"error": "%s: %s" % (type(exc).__name__, exc)}
                status = 1
            with os.fdopen(w_fd, "w") as fh:
                fh.write(json.dumps(res))
            os._exit(status)
        os.close(w_fd)
        with os.fdopen(r_fd) as fh:
            text = fh.read()
        _, wstatus = os.waitpid(pid, 0)
        if text:
            send(json.loads(text))
        else:
            send({"error": "child died (wait status %d)" % wstatus})


class Worker:
    """The parent's side of one column's worker."""

    def __init__(self, column: Column, module_dir: Optional[str], log: IO[str],
                 options: Optional[Dict[str, Any]] = None) -> None:
        cmd = [sys.executable, "-m", "bench.compare.worker", column.kind, "--options", json.dumps(options or {})]
        if module_dir:
            cmd += ["--module-dir", module_dir]
        env = dict(os.environ)
        # The package is found from the checkout, after whatever PYTHONPATH
        # already names (the decimora build under test comes first).
        env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), str(REPO)) if p)
        if column.threads is not None:
            env["DECIMORA_THREADS"] = str(column.threads)
        self.column = column
        self.proc = subprocess.Popen(
            cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True, bufsize=1, env=env
        )
        hello = self._read()
        self.ready = bool(hello.get("ready"))
        self.about = {k: v for k, v in hello.items() if k not in ("ready", "error")}
        self.error = hello.get("error")

    def _read(self) -> Dict[str, Any]:
        line = self.proc.stdout.readline()
        if not line:
            return {"ready": False, "error": "worker exited (code %s)" % self.proc.poll()}
        return json.loads(line)

    def call(self, **cmd: Any) -> Dict[str, Any]:
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return self._read()

    def close(self) -> None:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write('{"op": "quit"}\n')
                self.proc.stdin.flush()
            except BrokenPipeError:
                pass
            self.proc.wait(timeout=30)


def main() -> None:
    ap = argparse.ArgumentParser(description="A benchmark worker (started by bench.compare).")
    ap.add_argument("kind", choices=("decimora", "variant", "meshoptimizer", "open3d", "pymeshlab", "vtk"))
    ap.add_argument("--options", default="{}", help="keyword options of a variant, as JSON")
    ap.add_argument("--module-dir", help="directory holding the built decimora module")
    args = ap.parse_args()
    worker_main(args.kind, args.module_dir, json.loads(args.options))


if __name__ == "__main__":
    main()
