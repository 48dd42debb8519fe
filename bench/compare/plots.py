"""The plots, into the output folder beside results.md (matplotlib, no display).

- time_vs_triangles.png: time against input size, one panel per reduction;
- error_vs_reduction.png: mean and max error against the share kept, per input;
- scaling.png: seconds per million triangles and bytes per triangle against size.
"""

import math
from pathlib import Path
from typing import Any, Dict, Tuple

import numpy as np

from .columns import Column, tool_label, tool_order
from .run import REDUCTIONS

TOOL_STYLE = {
    "decimora": dict(color="#d62728", marker="o"),
    "meshoptimizer": dict(color="#1f77b4", marker="s"),
    "open3d": dict(color="#2ca02c", marker="^"),
    "pymeshlab": dict(color="#9467bd", marker="D"),
    "vtk": dict(color="#ff7f0e", marker="v"),
}
# decimora's columns: one colour per thread count, in the order the counts
# sort; pySimplify draws circles, the variants other markers by name.
DECIMORA_COLOURS = ["#d62728", "#8c564b", "#e377c2", "#bcbd22", "#17becf", "#7f7f7f"]
VARIANT_MARKERS = ["X", "P", "*", "h", "p", "d"]
# What decimora's two time lines show: the timed part and the whole.
PARTS = {"decimora": ("simplify_mesh", "set+simplify+get"), "variant": ("engine run", "whole call")}


def style(tool: str) -> Dict[str, Any]:
    column = Column.parse(tool)
    if not column.ours:
        return TOOL_STYLE[column.kind]
    if column.threads is None:
        colour = DECIMORA_COLOURS[0]
    else:
        colour = DECIMORA_COLOURS[min(5, int(math.ceil(math.log2(column.threads))))]
    marker = "o" if column.kind == "decimora" else VARIANT_MARKERS[sum(map(ord, column.variant)) % len(VARIANT_MARKERS)]
    return dict(color=colour, marker=marker)


Cells = Dict[Tuple[str, str, float], Dict[str, Any]]


def plot(data: Dict[str, Any], cells: Cells, out_dir: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    tools = sorted({k[1] for k in cells}, key=tool_order)
    inputs = sorted(data["inputs"], key=lambda i: i["triangles"])

    fig, axes = plt.subplots(1, len(REDUCTIONS), figsize=(16, 5.2), sharey=True)
    for ax, red in zip(axes, REDUCTIONS):
        for t in tools:
            xs, ys, full = [], [], []
            for inp in inputs:
                c = cells.get((inp["name"], t, red))
                if c:
                    xs.append(inp["triangles"])
                    ys.append(c["time"])
                    full.append(c.get("t_full"))
            if not xs:
                continue
            s = style(t)
            kind = Column.parse(t).kind
            part, whole = PARTS.get(kind, (None, None))
            label = "%s %s" % (tool_label(t), part) if part else t
            ax.plot(xs, ys, label=label, linewidth=1.6, markersize=5, **s)
            if whole:
                ax.plot(xs, full, label="%s %s" % (tool_label(t), whole), linestyle="--", linewidth=1.2,
                        markersize=4, color=s["color"], marker=s["marker"], markerfacecolor="none")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title("reduced to %g%% of the triangles" % (red * 100))
        ax.set_xlabel("input triangles")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("wall time, median (s)")
    axes[0].legend(fontsize=8, loc="upper left")
    fig.suptitle("Simplification time against input size (%s)" % data["machine"]["cpu"])
    fig.tight_layout()
    fig.savefig(out_dir / "time_vs_triangles.png", dpi=110)
    plt.close(fig)

    if data.get("scaling"):
        families = sorted({r["family"] for r in data["scaling"]})
        stools = sorted({r["tool"] for r in data["scaling"]}, key=tool_order)
        fig, axes = plt.subplots(1, 2, figsize=(13, 5))
        for ax, key, ylabel in ((axes[0], "s_per_m", "seconds per million input triangles"),
                                (axes[1], "bytes_per_triangle", "working memory, bytes per input triangle")):
            for t in stools:
                for fam, line in zip(families, ("-", "--", ":")):
                    rs = sorted((r for r in data["scaling"] if r["tool"] == t and r["family"] == fam),
                                key=lambda r: r["triangles"])
                    if rs:
                        ax.plot([r["triangles"] for r in rs], [r[key] for r in rs], linestyle=line, linewidth=1.5,
                                markersize=5, label="%s, %s" % (tool_label(t), fam), **style(t))
            ax.set_xscale("log")
            ax.set_ylim(bottom=0)
            ax.set_xlabel("input triangles")
            ax.set_ylabel(ylabel)
            ax.grid(True, which="both", alpha=0.3)
        axes[0].legend(fontsize=8)
        fig.suptitle("Reduction to 10%%: cost per triangle against size (%s)" % data["machine"]["cpu"])
        fig.tight_layout()
        fig.savefig(out_dir / "scaling.png", dpi=110)
        plt.close(fig)

    if not inputs:
        return
    cols = 5
    rows = int(math.ceil(len(inputs) / cols))
    fig, axes = plt.subplots(rows, cols, figsize=(3.6 * cols, 3.3 * rows), squeeze=False)
    xs = [r * 100 for r in REDUCTIONS]
    for ax, inp in zip(axes.ravel(), inputs):
        for t in tools:
            mean = [cells.get((inp["name"], t, r), {}).get("err_mean", np.nan) for r in REDUCTIONS]
            mx = [cells.get((inp["name"], t, r), {}).get("err_max", np.nan) for r in REDUCTIONS]
            ax.plot(xs, mean, linewidth=1.5, markersize=4, **style(t), label=tool_label(t) + " mean")
            ax.plot(xs, mx, linewidth=0.9, linestyle=":", markersize=3, color=style(t)["color"],
                    marker=style(t)["marker"], markerfacecolor="none", label=tool_label(t) + " max")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xticks(xs)
        ax.set_xticklabels(["%g%%" % x for x in xs])
        ax.invert_xaxis()
        ax.set_title("%s ({:,})".format(inp["triangles"]) % inp["name"], fontsize=9)
        ax.grid(True, which="both", alpha=0.3)
    for ax in axes.ravel()[len(inputs):]:
        ax.axis("off")
    for ax in axes[:, 0]:
        ax.set_ylabel("error, % of diagonal")
    for ax in axes[-1]:
        ax.set_xlabel("triangles kept")
    handles, labels = axes[0, 0].get_legend_handles_labels()
    # At most six entries a legend row, and room kept below the panels for every row.
    ncol = min(len(labels), 6) or 1
    legend_rows = int(math.ceil(len(labels) / ncol))
    fig.legend(handles, labels, loc="lower center", ncol=ncol, fontsize=8, frameon=False)
    fig.suptitle("Surface distance to the input (solid: symmetric mean, dotted: max)")
    fig.tight_layout(rect=(0, (0.15 + 0.2 * legend_rows) / fig.get_figheight(), 1, 1))
    fig.savefig(out_dir / "error_vs_reduction.png", dpi=100, bbox_inches="tight")
    plt.close(fig)
