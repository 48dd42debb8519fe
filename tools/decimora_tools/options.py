"""The engine's options, once: the one list that simplify(), batches, the
cluster and the command share.

Each field of :class:`EngineOptions` is one keyword of the engine call
(``keyword`` in its metadata when the names differ), with its command-line
flag and help line beside it. Adding an option means one row in the engine's
option table, one field here and its help line: the command builds its
options from these fields, and every other layer passes the object on whole.

    >>> EngineOptions(aggressiveness=5).native()["aggressiveness"]
    5.0
    >>> EngineOptions().order, EngineOptions(order="exact").native()["order"]
    ('greedy', 'exact')
    >>> EngineOptions().border_mode, EngineOptions(order="exact").border_mode
    ('slide', 'lock')
    >>> EngineOptions(preserve_border=False).border_mode, EngineOptions(border="lock").border_mode
    ('free', 'lock')
    >>> EngineOptions(update_rate=0)
    Traceback (most recent call last):
    ...
    ValueError: update_rate 0 would never refresh; give 1 or more
"""
from __future__ import annotations

import math
from dataclasses import asdict, dataclass, field, fields
from typing import Any, Dict

__all__ = ["BORDERS", "EngineOptions", "ORDERS"]

# The collapse orders, the default first: greedy, cheapest edge first over
# regions fixed by the mesh (the same bits at any thread count, unit-free);
# exact, pySimplify's threshold passes.
ORDERS = ("greedy", "exact")

# How open borders are treated, the default first: auto follows
# preserve_border and the order (slide on the greedy order, lock on the exact
# one, free with preserve_border=False); lock keeps every border vertex;
# slide keeps each kept border vertex at its own position but lets the
# vertices of straight runs go along the border; free lets borders move.
BORDERS = ("auto", "lock", "slide", "free")


def _option(help: str, *, flag: str, keyword: str = None, invert: bool = False, metavar: str = None,
            aliases: tuple = (), choices: tuple = None) -> Dict[str, Any]:
    """Field metadata: the command's ``flag`` (``invert``: a switch that sets
    the field to False; ``choices``: the values a name may take), its
    ``help`` line, the engine ``keyword``."""
    return {"help": help, "flag": flag, "keyword": keyword, "invert": invert, "metavar": metavar,
            "aliases": aliases, "choices": choices}


@dataclass(frozen=True)
class EngineOptions:
    """How the engine runs one simplification (a target aside).

    Values are checked when the object is made (ValueError), so that a batch
    refuses a bad option before any work. aggressiveness, update_rate,
    iterations and threshold_lossless shape the exact order's threshold
    passes and are not read by the greedy order; lossless runs the exact
    order whatever ``order`` says (its threshold is that order's).
    """

    aggressiveness: float = field(default=7.0, metadata=_option(
        "exact order only: how fast the error threshold grows per pass (default: 7); lower keeps "
        "more detail but may stop above the target", flag="--aggressiveness", metavar="A"))
    preserve_border: bool = field(default=True, metadata=_option(
        "let open borders move and shrink, as --border free (default: their vertices stay in place); helps "
        "scans with holes or texture seams reach the target", flag="--free-border", invert=True))
    border: str = field(default="auto", metadata=_option(
        "open borders (default: auto): 'lock' keeps every border vertex; 'slide' keeps border vertices at "
        "their own positions but lets those of straight runs go along the border, corners last (greedy "
        "order; with attributes the same as 'free', whose borders slide there); 'free' lets borders move "
        "and shrink; 'auto' slides on the greedy order and locks on the exact one", flag="--border",
        choices=BORDERS, metavar="{auto,lock,slide,free}"))
    keep_manifold: bool = field(default=True, metadata=_option(
        "drop the manifold guard: reaches low targets more often, but a closed surface may come "
        "out with fins and doubled triangles", flag="--allow-non-manifold", invert=True))
    iterations: int = field(default=100, metadata=_option(
        "exact order only: pass limit (default: 100)", flag="--iterations", aliases=("--max-iterations",),
        keyword="max_iterations", metavar="N"))
    update_rate: int = field(default=5, metadata=_option(
        "exact order only: passes between topology refreshes (default: 5)", flag="--update-rate", metavar="N"))
    lossless: bool = field(default=False, metadata=_option(
        "collapse only edges whose error stays under --threshold, ignoring --target; runs the exact "
        "order, whose threshold passes this mode fixes, whatever --order says. Each pass ends at "
        "the first triangle it visits that collapses nothing, so it removes little from smooth or "
        "scanned meshes, and a higher --threshold does not help; it pays on meshes with exactly "
        "flat regions (CAD parts, triangulated quads), without moving the surface", flag="--lossless"))
    threshold_lossless: float = field(default=1e-3, metadata=_option(
        "error limit of --lossless, an absolute squared distance (default: 0.001)", flag="--threshold", metavar="E"))
    threads: int = field(default=0, metadata=_option(
        "engine threads for each mesh (default 0: DECIMORA_THREADS, else the usable CPUs)",
        flag="--threads", metavar="N"))
    order: str = field(default="greedy", metadata=_option(
        "collapse order (default: greedy): 'greedy' collapses the cheapest edge first over regions fixed by "
        "the mesh, with the same result at any thread count and in any units; 'exact' is pySimplify's "
        "threshold passes", flag="--order", choices=ORDERS, metavar="{greedy,exact}"))

    def __post_init__(self):
        # Normalise types once (a CLI or JSON value may come as int or str-free
        # float), then check what the engine would otherwise take silently.
        for f in fields(self):
            value = getattr(self, f.name)
            kind = {"float": float, "int": int, "bool": bool, "str": str}[f.type if isinstance(f.type, str)
                                                                            else f.type.__name__]
            if kind is str:
                if value not in f.metadata["choices"]:
                    names = ", ".join(repr(c) for c in f.metadata["choices"][:-1])
                    raise ValueError(f"{f.name} must be {names} or {f.metadata['choices'][-1]!r}, not {value!r}")
                continue
            if kind is bool and not isinstance(value, (bool, int)):
                raise TypeError(f"{f.name} must be True or False, not {value!r}")
            if kind is int and (isinstance(value, bool) or float(value) != int(value)):
                raise ValueError(f"{f.name} must be a whole number, not {value!r}")
            object.__setattr__(self, f.name, kind(value))
        if not math.isfinite(self.aggressiveness) or self.aggressiveness < 0:
            raise ValueError(f"aggressiveness must be 0 or more, not {self.aggressiveness!r}: "
                             "a negative one makes the threshold shrink from pass to pass")
        if self.iterations < 1:
            raise ValueError(f"iterations must be at least 1, not {self.iterations}")
        if self.update_rate == 0:
            raise ValueError("update_rate 0 would never refresh; give 1 or more")
        if not math.isfinite(self.threshold_lossless) or self.threshold_lossless < 0:
            raise ValueError(f"threshold_lossless must be 0 or more, not {self.threshold_lossless!r}")
        if not self.preserve_border and self.border not in ("auto", "free"):
            raise ValueError(f"border {self.border!r} keeps open borders, which preserve_border=False frees; "
                             "give one of them")
        if self.border == "slide" and (self.order == "exact" or self.lossless):
            raise ValueError("border 'slide' is the greedy order's; the exact order (and lossless) locks or "
                             "frees borders: give border='lock' or 'free'")
        if self.threads < 0:
            raise ValueError(f"threads must be 0 (the default) or more, not {self.threads}")

    @property
    def border_mode(self) -> str:
        """The border mode a run without attributes takes: ``border`` with
        auto settled from preserve_border and the order.

            >>> EngineOptions(border="slide", preserve_border=True).border_mode
            'slide'
        """
        if self.border != "auto":
            return self.border
        if not self.preserve_border:
            return "free"
        return "lock" if self.order == "exact" or self.lossless else "slide"

    def native(self) -> Dict[str, Any]:
        """The keywords of the engine call for these options."""
        return {f.metadata["keyword"] or f.name: getattr(self, f.name) for f in fields(self)}

    def as_dict(self) -> Dict[str, Any]:
        return asdict(self)
