"""Prints the memcheck reports of a valgrind log that involve decimora (a
frame in the extension module or in an engine source, in the faulting stack
or in the allocation/free stacks that follow it) and exits 1 if there are any.
Usage: python scripts/valgrind_ours.py VALGRIND_LOG"""
import re
import sys

# The module's file, its sources, and the engine's namespace in demangled names.
OURS = re.compile(r"decimora\.cpython|\b(decimora|mesh_store|edge_cost|collapse|refresh|driver)\.cpp|decimora::")
PREFIX = re.compile(r"^==\d+== ?")


def reports(lines):
    """Blank-line separated blocks of the log, starting at an error heading."""
    block = []
    for line in lines:
        text = PREFIX.sub("", line.rstrip("\n"))
        if text.strip():
            block.append(text)
        elif block:
            yield block
            block = []
    if block:
        yield block


def is_error(block):
    head = block[0]
    return head.startswith(("Invalid ", "Conditional jump", "Use of uninitialised", "Syscall param",
                            "Mismatched free", "Source and destination overlap", "Argument "))


def main(path):
    with open(path, errors="replace") as f:
        blocks = list(reports(f))
    errors = [b for b in blocks if is_error(b)]
    ours = [b for b in errors if any(OURS.search(line) for line in b)]
    print(f"valgrind: {len(errors)} reports in total, {len(ours)} involving decimora")
    for block in ours:
        print("\n".join(block))
        print()
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
