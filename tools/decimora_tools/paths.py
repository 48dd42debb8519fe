"""Which files a batch reads and where each output goes.

An input is a file, a folder (every mesh file under it) or a glob (``**``
recurses); a name that exists is taken literally, brackets and all. Every
output lies inside the output folder and is no input; a glob through symbolic
links visits each real folder once, so a link loop cannot make it run away.

    >>> [job.output for job in plan("scans/", "small/")]    # doctest: +SKIP
    ['small/a.ply', 'small/deep/c.stl']
"""
from __future__ import annotations

import fnmatch
import os
import tempfile
from typing import List, Optional, Sequence, Tuple, Union

from .io import READ_SUFFIXES, WRITE_FORMATS, suffix_of, url_to_fs
from .jobs import Job, PlanError

__all__ = ["plan", "check_shared_storage", "absolute", "PlanError"]

# File systems whose files live in one process's memory: a worker process
# or a cluster task would each see a different one.
_PROCESS_LOCAL = {"memory"}


def _first_line(exc):
    text = str(exc).strip() or type(exc).__name__
    return text.splitlines()[0][:300]


def _is_url(text: str) -> bool:
    return "://" in text and not text.startswith("file://")


def _local(text: str) -> str:
    """A local path for a path or file:// URL."""
    return text[len("file://"):] if text.startswith("file://") else text


def _join(root: str, rel: str) -> str:
    if _is_url(root):
        return root.rstrip("/") + "/" + rel
    return os.path.join(root, rel)


def _has_magic(text: str) -> bool:
    return any(c in text for c in "*?[")


def _static_prefix(pattern: str) -> str:
    """The folder part of a glob before its first wildcard."""
    static = []
    for part in pattern.split("/"):
        if _has_magic(part):
            break
        static.append(part)
    return "/".join(static)


def _glob(pattern: str) -> List[str]:
    """Files matching a local glob, ``**`` for any depth, in sorted order.

    Unlike glob.glob, folders reached through symbolic links are entered once
    per position in the pattern, so a loop ends; hidden names match only a
    pattern that starts with a dot, as in the shell.
    """
    parts = pattern.split("/")
    root = "/" if pattern.startswith("/") else ""
    if root:
        parts = parts[1:]
    seen = set()
    found = []

    def hidden(name, part):
        return name.startswith(".") and not part.startswith(".")

    def entries(folder):
        try:
            return sorted(os.listdir(folder or "."))
        except OSError:
            return []

    def walk(base, i):
        if i == len(parts):
            if os.path.isfile(base):
                found.append(base)
            return
        part = parts[i]
        if part == "**":
            try:
                st = os.stat(base or ".")
            except OSError:
                return
            if (i, st.st_dev, st.st_ino) in seen:
                return  # a link back into a folder this '**' already walks
            seen.add((i, st.st_dev, st.st_ino))
            walk(base, i + 1)
            for name in entries(base):
                path = os.path.join(base, name) if base else name
                if not hidden(name, "") and os.path.isdir(path):
                    walk(path, i)
        elif _has_magic(part):
            for name in entries(base):
                if fnmatch.fnmatchcase(name, part) and not hidden(name, part):
                    walk(os.path.join(base, name) if base else name, i + 1)
        elif part in ("", "."):
            walk(base, i + 1)
        else:
            walk(os.path.join(base, part) if base else part, i + 1)

    walk(root, 0)
    return found


def _unique_real(files: List[str]) -> List[str]:
    """Each real file once (a file reached through links and directly is one file)."""
    out, seen = [], set()
    for path in files:
        st = os.stat(path)
        if (st.st_dev, st.st_ino) not in seen:
            seen.add((st.st_dev, st.st_ino))
            out.append(path)
    return out


def _relative_to_matches(files: List[str], base: str) -> List[Tuple[str, str]]:
    """(file, path relative to the glob's folder), never climbing out of it.

    A glob such as ``out/*/../../src/*.obj`` names files outside its static
    folder; their relative paths are then taken from the folder they share.
    """
    base = os.path.normpath(base or ".")
    rels = [os.path.relpath(os.path.normpath(p), base) for p in files]
    if any(r == ".." or r.startswith(".." + os.sep) for r in rels):
        common = os.path.commonpath([os.path.dirname(os.path.abspath(p)) for p in files])
        rels = [os.path.relpath(os.path.abspath(p), common) for p in files]
    return list(zip(files, rels))


def _expand_local(text: str):
    if os.path.isfile(text):
        return [(text, os.path.basename(text))], False
    if os.path.isdir(text):
        files = sorted(os.path.join(folder, name) for folder, _, names in os.walk(text) for name in names
                       if suffix_of(name) in READ_SUFFIXES)
        if not files:
            raise PlanError(f"{text} holds no mesh files ({', '.join(READ_SUFFIXES)})")
        return [(p, os.path.relpath(p, text)) for p in files], True
    if _has_magic(text):
        files = _unique_real(_glob(text))
        if not files:
            raise PlanError(f"no files match {text}")
        return _relative_to_matches(files, _static_prefix(text)), True
    raise PlanError(f"no such file or folder: {text}")


def _expand_input(text: str):
    """[(source, relative path)] for one input: a file, a folder or a glob."""
    if not _is_url(text):
        local = _local(text)
        files, many = _expand_local(local)
        if text.startswith("file://"):
            files = [("file://" + p, rel) for p, rel in files]
        return files, many
    fs, path = url_to_fs(text)
    if fs.isfile(path):
        return [(text, path.rsplit("/", 1)[-1])], False
    if fs.isdir(path):
        base = path.rstrip("/")
        files = sorted(p for p in fs.find(path) if suffix_of(p) in READ_SUFFIXES)
        if not files:
            raise PlanError(f"{text} holds no mesh files ({', '.join(READ_SUFFIXES)})")
    elif _has_magic(path):
        base = _static_prefix(path).rstrip("/")
        files = sorted(p for p in fs.glob(path) if fs.isfile(p))
        if not files:
            raise PlanError(f"no files match {text}")
    else:
        raise PlanError(f"no such file or folder: {text}")
    return [(fs.unstrip_protocol(p), p[len(base) + 1:] if base and p.startswith(base + "/") else p)
            for p in files], True


def _default_format(source: str) -> str:
    """The input's format, or the one-file form of it (a .gltf refers to side files)."""
    fmt = suffix_of(source).lstrip(".")
    return "glb" if fmt == "gltf" else fmt


def _real(path: str) -> str:
    return os.path.realpath(os.path.abspath(_local(path)))


def _inside(path: str, folder: str) -> bool:
    """Whether a local path lies in a local folder (either may not exist yet)."""
    if _is_url(path) or _is_url(folder):
        return False
    path, folder = _real(path), _real(folder)
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def _check_format(fmt: str) -> str:
    if fmt not in WRITE_FORMATS:
        shown = f".{fmt}" if fmt else "(none)"
        raise PlanError(f"unknown output format {shown}; use one of {', '.join(WRITE_FORMATS)}")
    return fmt


def _dir_exists(url: str) -> bool:
    fs, path = url_to_fs(url)
    return fs.isdir(path)


def _check_writable(folder: str):
    """Refuse a local output folder that cannot be written: its nearest existing
    ancestor must be a folder this process can create a file in."""
    if _is_url(folder):
        return
    here = os.path.abspath(_local(folder) or ".")
    while not os.path.exists(here):
        here = os.path.dirname(here)
    if not os.path.isdir(here):
        raise PlanError(f"cannot write to {folder}: {here} is a file, not a folder")
    try:
        with tempfile.TemporaryFile(dir=here, prefix=".decimora-probe-"):
            pass
    except OSError as exc:
        raise PlanError(f"cannot write to {folder}: {exc.strerror or _first_line(exc)} ({here})") from None


def plan(inputs: Union[str, os.PathLike, Sequence[Union[str, os.PathLike]]], output: Optional[str] = None,
         file_format: Optional[str] = None) -> List[Job]:
    """The jobs of a batch: one per input file, each with its output path.

    ``inputs`` is a path, URL or glob, or a list of them. With one input file,
    ``output`` is the output file (its extension gives the format) unless it
    ends with a slash or is an existing folder; without ``output`` the result
    goes beside the input as ``NAME.simplified.EXT``. With several inputs, a
    folder or a glob, ``output`` is a folder, relative paths are kept, and the
    format is ``file_format`` or the input's. Raises PlanError on missing
    inputs, unknown formats, an output folder that cannot be written, or
    storage that cannot be reached (an unknown URL scheme, a missing fsspec
    driver such as s3fs, a refused listing).

    >>> plan("scan.obj", "small.ply")                     # doctest: +SKIP
    [Job(source='scan.obj', output='small.ply', name='scan.obj')]
    """
    try:
        return _plan(inputs, output, file_format)
    except PlanError:
        raise
    except ImportError as exc:
        raise PlanError(_first_line(exc)) from None
    except (ValueError, OSError) as exc:
        raise PlanError(f"cannot reach the inputs or outputs: {_first_line(exc)}") from None


def _plan(inputs, output, file_format):
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    inputs = [os.fspath(i) for i in inputs]
    if output is not None:
        output = os.fspath(output)
    if not inputs:
        raise PlanError("no input given")
    if file_format is not None:
        file_format = _check_format(file_format.lower().lstrip("."))

    found, many = [], len(inputs) > 1
    for text in inputs:
        files, expanded = _expand_input(text)
        found.extend(files)
        many = many or expanded

    if not many:
        source, _ = found[0]
        if output is None:
            fmt = file_format or _default_format(source)
            out = f"{os.path.splitext(source)[0]}.simplified.{fmt}"
        elif output.endswith(("/", os.sep)) or _dir_exists(output):
            fmt = file_format or _default_format(source)
            out = _join(output, os.path.splitext(os.path.basename(source))[0] + "." + fmt)
        else:
            fmt = suffix_of(output).lstrip(".")
            if file_format and file_format != fmt:
                raise PlanError(f"--format {file_format} disagrees with the output name {output}")
            out = output
            parent = os.path.dirname(os.path.abspath(_local(out)))
            if not _is_url(out) and not os.path.isdir(parent):
                raise PlanError(f"output folder {os.path.dirname(out) or '.'} does not exist")
        _check_format(fmt)
        if not _is_url(out) and not _is_url(source) and _real(out) == _real(source):
            raise PlanError(f"the output {out} is the input itself")
        _check_writable(os.path.dirname(_local(out)) or ".")
        return [Job(source, out, source)]

    if output is None:
        raise PlanError("a folder, a glob or several inputs needs -o OUTPUT_FOLDER")
    if (not output.endswith(("/", os.sep)) and suffix_of(output).lstrip(".") in WRITE_FORMATS + ("gltf",)
            and not _dir_exists(output)):
        raise PlanError(f"{len(found)} input files need an output folder, not the file name {output} "
                        f"(end it with / to make a folder of that name)")
    found = [(s, rel) for s, rel in found if not _inside(s, output)]  # an earlier run's outputs are no inputs
    sources = {_real(s) for s, _ in found if not _is_url(s)}
    seen, jobs = {}, []
    for source, rel in found:
        fmt = file_format or _default_format(source)
        _check_format(fmt)
        out = _join(output, os.path.splitext(rel)[0] + "." + fmt)
        if not _is_url(out):
            if not _inside(out, output):
                raise PlanError(f"the output for {source} would be {out}, outside the output folder {output}")
            if _real(out) in sources:
                raise PlanError(f"the output for {source} would be {out}, which is one of the inputs")
        if out in seen:
            raise PlanError(f"{seen[out]} and {source} would both write {out}")
        seen[out] = source
        jobs.append(Job(source, out, source))
    if not jobs:
        raise PlanError(f"every input lies inside the output folder {output}")
    _check_writable(output)
    return jobs


def _protocols(url: str):
    if not _is_url(url):
        return set()
    try:
        fs, _ = url_to_fs(url)
    except (ImportError, ValueError, OSError):
        return set()  # the plan says what is wrong with it
    return set(fs.protocol if isinstance(fs.protocol, (tuple, list)) else (fs.protocol,))


def check_shared_storage(urls: Sequence[Union[Job, str]], where: str):
    """Refuse file systems private to one process (``memory://``) for jobs (or
    paths) that run ``where`` other processes (worker processes, a cluster)."""
    for item in urls:
        for url in ((item.source, item.output) if isinstance(item, Job) else (item,)):
            private = _protocols(os.fspath(url)) & _PROCESS_LOCAL if url else set()
            if private:
                name = sorted(private)[0]
                raise PlanError(f"{name}:// files live in one process and {where} would each see their own: "
                                f"use --workers 1, or storage every process shares")


def absolute(url: str) -> str:
    """A local path (or file:// URL) made absolute; other URLs unchanged."""
    if _is_url(url):
        return url
    if url.startswith("file://"):
        return "file://" + os.path.abspath(_local(url))
    return os.path.abspath(url)
