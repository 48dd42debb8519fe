"""The report: results.md from results.json, its tables made from rows.

Every table is a list of rows, each a dict from column heading to cell text,
rendered to markdown by tabulate. ``summarise`` turns the run records into
cells (medians per input, column and reduction); ``summary`` draws the
headline lines; ``write_markdown`` lays out the document.
"""

import math
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from .columns import Column, is_ours, kind_of, threads_of, tool_label, tool_order
from .plots import plot
from .run import REDUCTIONS, median

Cells = Dict[Tuple[str, str, float], Dict[str, Any]]
Row = Dict[str, str]
DASH = "—"


def markdown_table(rows: List[Row], titles: Optional[Dict[str, str]] = None) -> str:
    """Rows of cell texts as a GitHub-flavoured markdown table.

    The columns are the first row's keys, in order; ``titles`` gives a heading
    other than the key, where several columns share one.
    """
    from tabulate import tabulate

    keys = list(rows[0]) if rows else []
    headings = [(titles or {}).get(k, k) for k in keys]
    return tabulate([[r.get(k, DASH) for k in keys] for r in rows], headers=headings, tablefmt="github",
                    disable_numparse=True)


def summarise(data: Dict[str, Any]) -> Cells:
    """cells[(input, tool, reduction)] = medians and counts of that cell."""
    cells = {}
    keys = sorted({(r["input"], r["tool"], r["reduction"]) for r in data["runs"]})
    for key in keys:
        rs = [r for r in data["runs"] if (r["input"], r["tool"], r["reduction"]) == key]
        c = {
            "n": len(rs),
            "time": median([r["time"] for r in rs]),
            "cpu": median([r["cpu"] for r in rs]),
            "triangles": rs[0]["triangles"],
            "target": rs[0]["target"],
            "extra_mb": max(r["extra_mb"] for r in rs),
            "peak_mb": max(r["peak_mb"] for r in rs),
        }
        if is_ours(key[1]):
            for f in ("t_set", "t_get", "t_full"):
                c[f] = median([r[f] for r in rs])
            if all("cpu_full" in r for r in rs):
                c["cpu_full"] = median([r["cpu_full"] for r in rs])
            if all("simplify_extra_mb" in r for r in rs):
                c["simplify_extra_mb"] = max(r["simplify_extra_mb"] for r in rs)
        c.update(data["errors"].get("%s|%s|%g" % key, {}))
        cells[key] = c
    return cells


def working_mb(tool: str, cell: Optional[Dict[str, Any]]) -> Optional[float]:
    """A cell's working memory as the tables compare it: simplify_mesh alone for
    pySimplify, the whole call for a variant."""
    if not cell:
        return None
    if kind_of(tool) == "decimora":
        return cell.get("simplify_extra_mb")
    return cell.get("extra_mb")


def _tools_in(cells: Cells) -> List[str]:
    return sorted({k[1] for k in cells}, key=tool_order)


def _fmt_t(t: float) -> str:
    if t != t:
        return DASH
    if t < 1:
        return "%.1f ms" % (t * 1000)
    return "%.2f s" % t


def _ratio(peer: Optional[float], base: Optional[float]) -> str:
    if peer is None or base is None or base != base or base <= 0:
        return DASH
    return "%.1f×" % (peer / base)


def _pct(red: float) -> str:
    return "%g%%" % (red * 100)


def _count(n: int) -> str:
    return "{:,}".format(n)


def _series(tools: List[str]) -> List[List[str]]:
    """decimora's columns grouped by what they run, each group by thread count."""
    groups: Dict[Any, List[str]] = {}
    for t in tools:
        groups.setdefault(Column.parse(t).series, []).append(t)
    return list(groups.values())


# ---------------------------------------------------------------------------
# Tables: one function per table, each returning its rows.


def time_rows(data: Dict[str, Any], cells: Cells, ours: List[str], peers: List[str]) -> List[Row]:
    rows = []
    for inp in data["inputs"]:
        for red in REDUCTIONS:
            row = {"input": inp["name"], "triangles": _count(inp["triangles"]), "to": _pct(red)}
            bases = []
            for t in ours:
                d = cells.get((inp["name"], t, red))
                bases.append(d["time"] if d else None)
                row["%s simplify" % tool_label(t)] = "%s (n=%d)" % (_fmt_t(d["time"]), d["n"]) if d else DASH
                row["%s set+simplify" % tool_label(t)] = _fmt_t(d["t_set"] + d["time"]) if d else DASH
            for p in peers:
                c = cells.get((inp["name"], p, red))
                ratios = " / ".join(_ratio(c["time"], b) for b in bases) if c else ""
                row[p] = "%s (n=%d) **%s**" % (_fmt_t(c["time"]), c["n"], ratios) if c else DASH
            rows.append(row)
    return rows


def speedup_rows(data: Dict[str, Any], cells: Cells, series: List[str]) -> List[Row]:
    one = series[0]
    rows = []
    for inp in data["inputs"]:
        for red in REDUCTIONS:
            d1 = cells.get((inp["name"], one, red))
            row = {"input": inp["name"], "triangles": _count(inp["triangles"]), "to": _pct(red)}
            for t in series[1:]:
                d = cells.get((inp["name"], t, red))
                row[tool_label(t)] = _ratio(d1["time"], d["time"]) if d and d1 else DASH
            rows.append(row)
    return rows


def result_rows(data: Dict[str, Any], cells: Cells, tools: List[str]) -> List[Row]:
    rows = []
    for inp in data["inputs"]:
        for red in REDUCTIONS:
            row = {"input": inp["name"], "to": _pct(red), "target": DASH}
            for t in tools:
                c = cells.get((inp["name"], t, red))
                if not c:
                    row[t] = DASH
                    continue
                row["target"] = _count(c["target"])
                row[t] = "{:,} · {:.4f} / {:.3f}".format(c["triangles"], c.get("err_mean", float("nan")),
                                                          c.get("err_max", float("nan")))
            rows.append(row)
    return rows


def attribute_rows(data: Dict[str, Any], cells: Cells, tools: List[str]) -> List[Row]:
    """Per attributed input and reduction: each tool's attribute error, ``mean / p95``, and its geometric mean error."""
    rows = []
    units = {"uv": "texels", "colour": "levels"}
    for inp in data["inputs"]:
        kind = inp.get("value_kind")
        if not kind:
            continue
        for red in REDUCTIONS:
            row = {"input": inp["name"], "attribute": "%s (%s)" % (kind, units.get(kind, "?")), "to": _pct(red)}
            for t in tools:
                c = cells.get((inp["name"], t, red)) or {}
                if "attr_mean" in c:
                    row[t] = "%.2f / %.2f · %.4f" % (c["attr_mean"], c["attr_p95"], c.get("err_mean", float("nan")))
                else:
                    row[t] = DASH
            rows.append(row)
    return rows


def accuracy_rows(data: Dict[str, Any], cells: Cells, ours: List[str], peers: List[str]) -> List[Row]:
    """decimora's error over each peer's on the real meshes, per column and reduction: the
    geometric mean over the meshes and the worst mesh, for the mean and for the max error."""
    real = [i["name"] for i in data["inputs"] if i.get("kind") in ("real", "attr")]
    rows = []
    for t in ours:
        for red in REDUCTIONS:
            row = {"decimora": tool_label(t), "to": _pct(red)}
            for p in peers:
                for err in ("err_mean", "err_max"):
                    ratios = []
                    for name in real:
                        d, c = cells.get((name, t, red), {}), cells.get((name, p, red), {})
                        ours_err, peer_err = d.get(err, float("nan")), c.get(err, float("nan"))
                        if ours_err == ours_err and peer_err == peer_err and ours_err > 0 and peer_err > 0:
                            ratios.append((ours_err / peer_err, name))
                    key = "/ %s %s" % (p, err[4:])
                    if ratios:
                        worst = max(ratios)
                        row[key] = "%.2f× (worst %.2f× %s)" % (math.exp(np.mean(np.log([r for r, _ in ratios]))),
                                                               worst[0], worst[1])
                    else:
                        row[key] = DASH
            rows.append(row)
    return rows


def memory_rows(data: Dict[str, Any], cells: Cells, ours: List[str], peers: List[str]) -> List[Row]:
    mo = "meshoptimizer" if "meshoptimizer" in peers else None
    rows = []
    for inp in data["inputs"]:
        for red in REDUCTIONS:
            row = {"input": inp["name"], "to": _pct(red)}
            for t in ours:
                c = cells.get((inp["name"], t, red))
                row["%s all" % tool_label(t)] = "%.0f" % c["extra_mb"] if c else DASH
                w = working_mb(t, c)
                row["%s simplify (B/t)" % tool_label(t)] = (
                    "%.1f (%.0f)" % (w, w * 1048576.0 / inp["triangles"]) if w is not None else DASH)
            for t in peers:
                c = cells.get((inp["name"], t, red))
                row[t] = "%.1f" % c["extra_mb"] if c else DASH
            if mo:
                m_cell = cells.get((inp["name"], mo, red))
                for t in ours:
                    w = working_mb(t, cells.get((inp["name"], t, red)))
                    ok = w is not None and m_cell and m_cell["extra_mb"] > 0
                    row["%s / meshoptimizer" % tool_label(t)] = "%.2f×" % (w / m_cell["extra_mb"]) if ok else DASH
            rows.append(row)
    return rows


def scaling_rows(data: Dict[str, Any], stools: List[str]) -> List[Row]:
    rows = []
    for fam, n in sorted({(r["family"], r["triangles"]) for r in data["scaling"]}):
        row = {"family": fam, "triangles": _count(n)}
        for t in stools:
            r = next((r for r in data["scaling"] if (r["family"], r["triangles"], r["tool"]) == (fam, n, t)), None)
            texts = [_fmt_t(r["time"]), "%.2f" % r["s_per_m"], "%.0f" % r["bytes_per_triangle"]] if r else [DASH] * 3
            row.update(zip(scaling_keys(t), texts))
        rows.append(row)
    return rows


def scaling_keys(tool: str) -> Tuple[str, str, str]:
    """The keys of one column's three cells in the scaling table; the last two are titled s/M and B/t."""
    return "%s time" % tool_label(tool), "%s s/M" % tool, "%s B/t" % tool


# Phase headings: pySimplify's three calls, or a variant's parts of one call.
PHASES = {
    "decimora": ("setMesh", "simplify_mesh", "getMesh", "full"),
    "variant": ("conversion", "engine run", "output mesh", "whole call"),
}


def phase_rows(data: Dict[str, Any], cells: Cells, tool: str, peers: List[str]) -> List[Row]:
    kind = kind_of(tool)
    heads = PHASES[kind]
    rows = []
    for inp in data["inputs"]:
        for red in REDUCTIONS:
            d = cells.get((inp["name"], tool, red))
            if not d:
                continue
            row = {"input": inp["name"], "to": _pct(red)}
            row.update(zip(heads, (_fmt_t(d["t_set"]), _fmt_t(d["time"]), _fmt_t(d["t_get"]), _fmt_t(d["t_full"]))))
            if kind == "decimora":
                row["CPU/wall " + heads[1]] = "%.2f" % (d["cpu"] / d["time"]) if d["time"] > 0 else DASH
            else:
                cpu, wall = d.get("cpu_full", d["cpu"]), d["t_full"]
                row["CPU/wall " + heads[3]] = "%.2f" % (cpu / wall) if wall > 0 else DASH
            for p in peers:
                c = cells.get((inp["name"], p, red))
                row["CPU/wall " + p] = "%.2f" % (c["cpu"] / c["time"]) if c and c["time"] > 0 else DASH
            rows.append(row)
    return rows


def overhead_rows(data: Dict[str, Any]) -> List[Row]:
    rows = []
    for inp in data["inputs"]:
        os_ = [o for o in data["overhead"] if o["input"] == inp["name"] and "t_get_stub" in o]
        if not os_:
            continue
        s = median([o["t_set_plain"] for o in os_])
        g = median([o["t_get_stub"] for o in os_])
        n = median([o["t_numpy"] for o in os_])
        rows.append({"input": inp["name"], "triangles": _count(inp["triangles"]), "setMesh": _fmt_t(s),
                     "getMesh": _fmt_t(g), "NumPy copies": _fmt_t(n), "ratio": "%.1f×" % ((s + g) / n)})
    return rows


# ---------------------------------------------------------------------------
# The document


def _variant_settings(variants: Dict[str, Dict[str, Any]]) -> str:
    def options(opts: Dict[str, Any]) -> str:
        return ", ".join("`%s=%r`" % kv for kv in opts.items()) or "its defaults"

    return "; ".join("*%s* %s" % (name, options(opts)) for name, opts in variants.items())


def write_markdown(data: Dict[str, Any], cells: Cells, out_dir: Path, summary_lines: List[str]) -> None:
    tools = _tools_in(cells)
    ours = [t for t in tools if is_ours(t)]
    peers = [t for t in tools if not is_ours(t)]
    m = data["machine"]
    st = data["settings"]
    variants = st.get("variants") or {}
    blocks: List[str] = []

    def section(title: str, *paragraphs: str, rows: Optional[List[Row]] = None,
                titles: Optional[Dict[str, str]] = None) -> None:
        blocks.append("## %s\n" % title)
        blocks.extend(p + "\n" for p in paragraphs)
        if rows is not None:
            blocks.append(markdown_table(rows, titles) + "\n")

    blocks.append("# decimora against other simplifiers\n")
    blocks.append("Made by `python -m bench.compare`%s%s on %s.\n" % (" --quick" if st["quick"] else "",
                                                                  " --attributes" if st.get("attributes") else "",
                                                                  m["date"]))
    facts = [
        "CPU: %s, %s logical cores (%s usable), %.1f GiB memory"
        % (m["cpu"], m["cores_logical"], m["cores_usable"], m["memory_gb"] or 0),
        "OS: %s; Python %s" % (m["os"], m["python"]),
    ]
    if st.get("loadavg_timing_end"):
        end = "at the end of the timing: %s" % st["loadavg_timing_end"]
    else:
        end = "after the error pass: %s" % st.get("loadavg_end")
    facts.append("Load average (1, 5, 15 min) at the start: %s, %s (the machine is shared)"
                 % (st.get("loadavg_start"), end))
    facts.append("Packages: " + ", ".join("%s %s" % (k, v) for k, v in m["packages"].items() if v))
    facts.append("Tools as loaded: " + "; ".join("%s (%s)" % (k, v) for k, v in data["versions"].items()))
    facts.append("Repository at: %s" % m["decimora_commit"])
    if m.get("decimora_source"):
        facts.append("decimora built from: %s" % m["decimora_source"])
    if m.get("openblas_env"):
        facts.append("Environment: " + ", ".join("%s=%s" % kv for kv in m["openblas_env"].items()))
    facts += ["**%s not available on this machine**: %s" % (tool, err) for tool, err in data["unavailable"].items()]
    blocks.append("## Machine\n")
    blocks.append("\n".join("- " + f for f in facts) + "\n")

    method = (
        "Each tool runs in a worker process of its own; every measurement runs in a child forked from it, so each run "
        "starts from the same fresh state. Times are wall-clock medians of %d runs (inputs of %d triangles or more: as "
        "many runs as fit %g s per cell, at least one; `n` gives the count), with the tools alternating in a rotating "
        "order. Peers are timed on the simplification call alone, their data already loaded; decimora on "
        "`simplify_mesh` alone (the ratios) and on `setMesh` + `simplify_mesh` + `getMesh` from a trimesh mesh (the "
        "*full* column). Memory is the peak resident set during the measured calls above the resident set just before "
        "them, read from the kernel's VmHWM after resetting it (largest over the runs of a cell). Errors are the "
        "symmetric mean and max surface distance between result and input, in %% of the input's bounding-box "
        "diagonal, from %d area-weighted samples a side, each measured exactly against candidate triangles from a "
        "cKDTree." % (st["repeats"], st["large_triangles"], st["large_budget_s"], st["samples"])
    )
    settings = (
        "Settings: decimora defaults with `verbose=False`, `preserve_border=True`; meshoptimizer "
        "`SIMPLIFY_LOCK_BORDER`, `target_error=1.0`; pymeshlab `preserveboundary=True`, other defaults; open3d and "
        "vtk (pyvista `decimate`) defaults."
    )
    paragraphs = [method, settings]
    if variants:
        paragraphs.append(
            "Variants of `decimora_tools.simplify(mesh, target, **options)` from a trimesh mesh: %s. Their "
            "*simplify* time is the engine run the call reports (store load, run and read-back), *set+simplify* adds "
            "the input conversion; their memory spans the whole call." % _variant_settings(variants))
    section("Method", *paragraphs)
    blocks.append("## Summary\n")
    blocks.append("\n".join("- " + s for s in summary_lines) + "\n")

    timed_as = "`simplify_mesh` time" + (" (the variants: their engine run)" if variants else "")
    section("Time (ratio = peer time / decimora %s, at %s)" % (timed_as, " / ".join(tool_label(t) for t in ours)),
            "decimora's thread count is DECIMORA_THREADS in its worker: %s. *simplify* is `simplify_mesh` alone, "
            "*set+simplify* adds `setMesh` from a trimesh mesh (the phases tables add `getMesh`)."
            % ", ".join("%s = %s" % (t, threads_of(t) or "not recorded") for t in ours),
            rows=time_rows(data, cells, ours, peers))
    for series in _series(ours):
        if len(series) > 1:
            section("%s speed-up over %s (`%s`)" % ("decimora" if kind_of(series[0]) == "decimora"
                                                    else "decimora %s" % Column.parse(series[0]).variant,
                                                    tool_label(series[0]),
                                                    "simplify_mesh" if kind_of(series[0]) == "decimora"
                                                    else "engine run"),
                    rows=speedup_rows(data, cells, series))

    section("Result: triangles reached, mean / max error (% of diagonal)", rows=result_rows(data, cells, tools))
    attributed = [t for t in tools if any("attr_mean" in c for k, c in cells.items() if k[1] == t)]
    if attributed:
        section("Attribute error: mean / 95th percentile · geometric mean error (% of diagonal)",
                "Points sampled by area on the result (%d); at each, the result's interpolated value against the "
                "input's at the closest point on the input (`bench.attribute_error`): texture coordinates in texels "
                "of a 1024² texture, colours in 8-bit levels (Euclidean over RGB). decimora: `simplify_model` "
                "(greedy order) with the variant's options and default weights; meshoptimizer: "
                "`simplify_with_attributes`, weight 1 per channel, no options; pymeshlab: the texture-aware quadric "
                "decimation for texture coordinates, its quadric decimation on coloured vertices for colours, "
                "`preserveboundary=True`. The times above are those calls alone, their input built beforehand. "
                "Tools that carry no attribute here (pySimplify, open3d, vtk) have geometry only."
                % st["samples"], rows=attribute_rows(data, cells, attributed))
    if ours and peers:
        section("Accuracy: decimora's error over each peer's, on the real meshes",
                "Geometric mean over the real meshes of decimora's error divided by the peer's, and the worst mesh; "
                "*mean* and *max* are the two error figures of the table above. Below 1× decimora is the more "
                "accurate.", rows=accuracy_rows(data, cells, ours, peers))
    section("Working memory (MB above the loaded state)",
            "decimora *all* spans `setMesh` + `simplify_mesh` + `getMesh` (trimesh's rebuild included); *simplify* is "
            "`simplify_mesh` alone, above the resident set once `setMesh` has loaded the mesh, and B/t gives it per "
            "input triangle. Peers: the simplification call alone, on arrays prepared before it (meshoptimizer's "
            "float32/uint32 copies excluded). The last column is decimora's `simplify_mesh` alone over "
            "meshoptimizer's." + (" For the variants both figures span the whole call." if variants else ""),
            rows=memory_rows(data, cells, ours, peers))
    if data.get("scaling"):
        stools = sorted({r["tool"] for r in data["scaling"]}, key=tool_order)
        section("Scaling to 10%% (`simplify_mesh` alone, setMesh from plain arrays%s; %s)"
                % (", the variants' engine run from plain arrays" if variants else "",
                   ", ".join(tool_label(t) for t in stools)),
                "Seconds per million input triangles and working memory in bytes per input triangle (decimora: "
                "`simplify_mesh` alone; meshoptimizer: its `simplify` call). Flat columns mean linear growth. "
                "Inputs of %d triangles or more run once, smaller ones %d time(s), median."
                % (st["large_triangles"], st.get("scaling_repeats", 1)),
                rows=scaling_rows(data, stools),
                titles={k: k.rsplit(" ", 1)[1] for t in stools for k in scaling_keys(t)[1:]})
    for tool in ours:
        section("%s: phases (medians)" % tool_label(tool),
                "CPU/wall is the simplification's process CPU time over its wall time; above 1 means threads.",
                rows=phase_rows(data, cells, tool, peers))
    if data["overhead"]:
        section("decimora binding overhead on plain arrays",
                "`setMesh` on an object with `faces`/`vertices` arrays plus `getMesh` with trimesh's constructor "
                "stubbed out (so trimesh's own work is excluded), against NumPy copies of the same arrays in and out.",
                rows=overhead_rows(data))
    if data["failures"]:
        blocks.append("## Failures\n")
        blocks.append("\n".join("- %s: %s" % kv for kv in data["failures"].items()) + "\n")
    blocks.append("## Plots\n")
    blocks.append("![time against triangle count](time_vs_triangles.png)\n")
    blocks.append("![error against reduction](error_vs_reduction.png)\n")
    if data.get("scaling"):
        blocks.append("![cost per triangle against size](scaling.png)\n")
    (out_dir / "results.md").write_text("\n".join(blocks))


def summary(data: Dict[str, Any], cells: Cells) -> List[str]:
    """The headline lines: run time, large inputs to 10 %, ratios over all cells, memory, error."""
    lines = []
    st = data["settings"]
    lines.append("timing took %.0f s, the whole run %.0f s" % (st["timing_seconds"], st["total_seconds"]))
    for tool, err in data["unavailable"].items():
        lines.append("%s unavailable: %s" % (tool, err))
    tools = _tools_in(cells)
    ours = [t for t in tools if is_ours(t)]
    peers = [t for t in tools if not is_ours(t)]
    big = [i for i in data["inputs"] if i["triangles"] >= 900_000]
    for ours_tool in ours:
        for inp in big:
            d = cells.get((inp["name"], ours_tool, 0.1))
            if not d:
                continue
            parts = []
            for p in peers:
                c = cells.get((inp["name"], p, 0.1))
                if c:
                    parts.append("%s %s (%s)" % (p, _ratio(c["time"], d["time"]), _fmt_t(c["time"])))
            lines.append(
                "%s to 10%%, %s: simplify %s, full %s; peer/decimora: %s"
                % (inp["name"], tool_label(ours_tool), _fmt_t(d["time"]), _fmt_t(d["t_full"]), ", ".join(parts))
            )
    for ours_tool in ours:
        for p in peers:
            rs = []
            for (name, tool, red), c in cells.items():
                d = cells.get((name, ours_tool, red))
                if tool == p and d and d["time"] > 0 and c["time"] > 0:
                    rs.append(c["time"] / d["time"])
            if rs:
                lines.append(
                    "%s / %s over all %d cells: geometric mean %.2f×, range %.2f× to %.2f×, %d cells below 1.0×"
                    % (p, tool_label(ours_tool), len(rs), math.exp(np.mean(np.log(rs))), min(rs), max(rs),
                       sum(r < 1.0 for r in rs))
                )
    if "meshoptimizer" in peers:
        for ours_tool in ours:
            worst = None
            for inp in data["inputs"]:
                if inp["triangles"] < 100_000:
                    continue
                for red in REDUCTIONS:
                    d = cells.get((inp["name"], ours_tool, red))
                    c = cells.get((inp["name"], "meshoptimizer", red))
                    if d and c and d["time"] > 0:
                        r = c["time"] / d["time"]
                        if worst is None or r < worst[0]:
                            worst = (r, inp["name"], red)
            if worst:
                lines.append("meshoptimizer / %s on inputs of 100k triangles or more: lowest %.2f× (%s to %g%%)"
                             % (tool_label(ours_tool), worst[0], worst[1], worst[2] * 100))
    for ours_tool in ours:
        ratios = []
        for (name, tool, red), c in cells.items():
            m = cells.get((name, "meshoptimizer", red))
            w = working_mb(ours_tool, c) if tool == ours_tool else None
            if w is not None and m and m["extra_mb"] > 0:
                ratios.append(w / m["extra_mb"])
        if ratios:
            what = "simplify_mesh" if kind_of(ours_tool) == "decimora" else "simplify() call"
            lines.append(
                "%s %s working memory / meshoptimizer's: median %.2f×, range %.2f× to %.2f×"
                % (tool_label(ours_tool), what, float(np.median(ratios)), min(ratios), max(ratios))
            )
    if ours:
        errs: Dict[str, List[float]] = {}
        for (name, tool, red), c in cells.items():
            if "err_mean" in c and c["err_mean"] == c["err_mean"]:
                errs.setdefault(tool, []).append(c["err_mean"])
        lines.append(
            "median mean error (% of diagonal) over all cells: "
            + ", ".join("%s %.4f" % (t, float(np.median(e))) for t, e in errs.items())
        )
    return lines


def report(data: Dict[str, Any], out_dir: Path) -> None:
    """Writes results.md and the plots from a run's data, and prints the summary."""
    cells = summarise(data)
    lines = summary(data, cells)
    write_markdown(data, cells, out_dir, lines)
    plot(data, cells, out_dir)
    print("\nsummary:")
    for s in lines:
        print("  " + s)
    names = ("results.md", "results.json", "time_vs_triangles.png", "error_vs_reduction.png")
    names += ("scaling.png",) if data.get("scaling") else ()
    print("written: %s" % ", ".join(str(out_dir / n) for n in names))
