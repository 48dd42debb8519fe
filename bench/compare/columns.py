"""The columns of the benchmark: what each one runs, at what thread count, under what name.

A column's name is what results.json records, so that a report can be redone
from it alone:

- ``decimora@N``: ``pySimplify`` with DECIMORA_THREADS=N in its worker;
- ``decimora:NAME@N``: ``decimora_tools.simplify(mesh, target, **options)``,
  the options of the variant NAME (``--decimora-variant``), also at
  DECIMORA_THREADS=N;
- a peer's name (``meshoptimizer``, ``open3d``, ``pymeshlab``, ``vtk``).
"""

import argparse
import ast
import os
import re
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

PEERS = ("meshoptimizer", "open3d", "pymeshlab", "vtk")
TOOLS = ("decimora",) + PEERS  # the choices of --tools, in table order
KINDS = ("decimora", "variant") + PEERS  # "variant": decimora_tools.simplify with options

# A variant's name becomes part of column names and of the file names of its
# saved results, so it is kept to characters that mean nothing to a path.
_NAME = re.compile(r"[A-Za-z0-9_-]+\Z")


def usable_cpus() -> int:
    """The CPUs this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def parse_sizes(text: str) -> List[int]:
    """``'100k,1M,16M'`` -> ``[100000, 1000000, 16000000]``."""
    sizes = []
    for word in text.split(","):
        word = word.strip().lower()
        scale = {"k": 1_000, "m": 1_000_000}.get(word[-1:], 1)
        try:
            sizes.append(int(float(word[:-1] if scale > 1 else word) * scale))
        except ValueError:
            raise argparse.ArgumentTypeError("not a size: %r (e.g. 100k, 1M)" % word) from None
    return sizes


def parse_thread_counts(text: str) -> List[int]:
    """``'1,4,all'`` -> ``[1, 4, 15]`` on 15 usable CPUs; duplicates dropped."""
    counts: List[int] = []
    for word in text.split(","):
        word = word.strip()
        try:
            n = usable_cpus() if word == "all" else int(word)
        except ValueError:
            raise argparse.ArgumentTypeError("not a thread count: %r" % word) from None
        if n < 1:
            raise argparse.ArgumentTypeError("thread counts are 1 or more")
        if n not in counts:
            counts.append(n)
    return counts


def _option_value(text: str) -> Any:
    """A Python literal (``True``, ``4``, ``0.5``, ``'x'``, ``None``), else the text itself."""
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return text


@dataclass(frozen=True)
class Variant:
    """One way of calling ``decimora_tools.simplify``: a name and keyword options.

    The options are passed through as they are, so that an option the tool
    gains later can be measured without changing the benchmark.

    >>> Variant.parse("greedy:order=greedy,keep_manifold=True")
    Variant(name='greedy', options={'order': 'greedy', 'keep_manifold': True})
    >>> Variant.parse("default")
    Variant(name='default', options={})
    """

    name: str
    options: Dict[str, Any] = field(default_factory=dict)

    @classmethod
    def parse(cls, text: str) -> "Variant":
        """Reads ``NAME`` or ``NAME:key=value,key=value`` (an argparse type)."""
        name, _, spec = text.partition(":")
        if not _NAME.match(name):
            raise argparse.ArgumentTypeError("variant name %r: use letters, digits, '_' and '-'" % name)
        options: Dict[str, Any] = {}
        for item in filter(None, (s.strip() for s in spec.split(","))):
            key, eq, value = item.partition("=")
            key = key.strip()
            if not eq or not key.isidentifier():
                raise argparse.ArgumentTypeError("variant %s: %r is not key=value" % (name, item))
            if key in ("mesh", "target"):
                raise argparse.ArgumentTypeError("variant %s: the benchmark sets %s itself" % (name, key))
            options[key] = _option_value(value.strip())
        return cls(name, options)

    def thread_counts(self, default: List[int]) -> List[int]:
        """One column per count of --threads, unless the variant names its own ``threads``."""
        n = self.options.get("threads")
        return [n] if isinstance(n, int) and not isinstance(n, bool) and n >= 1 else list(default)


@dataclass(frozen=True)
class Column:
    """What one column runs. ``kind`` is one of KINDS."""

    kind: str
    threads: Optional[int] = None
    variant: Optional[str] = None

    @property
    def name(self) -> str:
        if self.kind == "decimora":
            return "decimora@%d" % self.threads
        if self.kind == "variant":
            return "decimora:%s@%d" % (self.variant, self.threads)
        return self.kind

    @classmethod
    def parse(cls, name: str) -> "Column":
        """The inverse of ``name``."""
        head, _, threads = name.partition("@")
        count = int(threads) if threads else None
        if head.startswith("decimora:"):
            return cls("variant", count, head.split(":", 1)[1])
        return cls(head, count)

    @property
    def ours(self) -> bool:
        return self.kind in ("decimora", "variant")

    @property
    def series(self) -> Tuple[str, Optional[str]]:
        """Columns that differ only in their thread count share a series."""
        return self.kind, self.variant

    @property
    def label(self) -> str:
        if not self.ours:
            return self.kind
        what = "decimora" if self.kind == "decimora" else "decimora %s" % self.variant
        if self.threads is None:
            return what
        return "%s %d thread%s" % (what, self.threads, "" if self.threads == 1 else "s")

    def sort_key(self) -> Tuple[int, str, int]:
        return KINDS.index(self.kind), self.variant or "", self.threads or 0


# The helpers below take column names, as the records of results.json hold them.


def is_ours(name: str) -> bool:
    """True for decimora's columns (pySimplify and the tool's variants)."""
    return Column.parse(name).ours


def is_pysimplify(name: str) -> bool:
    return Column.parse(name).kind == "decimora"


def kind_of(name: str) -> str:
    return Column.parse(name).kind


def threads_of(name: str) -> Optional[int]:
    return Column.parse(name).threads


def tool_label(name: str) -> str:
    return Column.parse(name).label


def tool_order(name: str) -> Tuple[int, str, int]:
    return Column.parse(name).sort_key()


def plan_columns(tools: List[str], threads: List[int], variants: List[Variant]) -> List[Column]:
    """The columns of a run, in table order: pySimplify per thread count, each
    variant per thread count, then the peers."""
    columns: List[Column] = []
    if "decimora" in tools:
        columns += [Column("decimora", n) for n in threads]
    for v in variants:
        columns += [Column("variant", n, v.name) for n in v.thread_counts(threads)]
    columns += [Column(t) for t in PEERS if t in tools]
    return columns
