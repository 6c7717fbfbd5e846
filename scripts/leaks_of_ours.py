"""Reads the leak reports LeakSanitizer wrote for the processes of a sanitized Python run and fails on
every leak whose allocation went through the binding or the core.

The interpreter is not built with the sanitizers and does not free all of its own memory at exit
(interned strings, immortal objects, import-time caches; NumPy's likewise), so a run of the Python
suite with leak detection reports thousands of allocations that are not ours. A suppression file
cannot sort them out: a suppression matches any frame of an allocation's stack, and every
allocation the module makes under a Python call has interpreter frames below it. Here a report is
ours when a frame of its stack lies in the extension module or names the core, and then it fails
the run unless its stack also holds one of the frames of ALLOWED: allocations the interpreter
makes for us and keeps for the life of the process by design.

Stacks are unwound through frame pointers (scripts/sanitized.sh), which the interpreter is built
without: an allocation made inside the interpreter (a Python object the module creates) shows only
its innermost interpreter frames, so it is never taken for ours; the binding's own and the core's
allocations show their frames. Python objects the binding leaks are found by tests/test_leaks.py.
Garbage-collected objects cannot be seen as leaks here in any case: the collector's lists reach them.

The folder also receives AddressSanitizer's reports of memory errors (log_path is shared): a
process that died of one shows only its status to whoever ran it, so each is printed here whole
and fails the run. A failure of the leak checker itself is printed too, but fails nothing: it is
no finding.

    python scripts/leaks_of_ours.py DIR   reads DIR/lsan.* (log_path=DIR/lsan), prints ours, exits 1 if any
"""

import pathlib
import re
import sys

# Frames of allocations that are the interpreter's own even when our code asked for them.
ALLOWED = {
    # Strings interned for the process's life: the names of our methods and members, and the
    # attribute names the module looks up. The interpreter frees interned strings only at the very
    # end of finalization, after the leak check, or never (immortal).
    "PyUnicode_InternFromString": "interned strings live as long as the interpreter",
    "_PyUnicode_InternImmortal": "immortal interned strings are never freed",
    "PyUnicode_InternInPlace": "interned strings live as long as the interpreter",
    # Static types (ours: UMesh, Field, Selection) are immortal: what readying them allocates (their
    # dict, MRO, method descriptors, cached text signatures) is kept for the process's life.
    "PyType_Ready": "a static type and what readying it builds are immortal",
    "_PyStaticType_InitBuiltin": "a static type and what readying it builds are immortal",
    # Module objects made by single-phase initialisation are kept in the interpreter's table of
    # extensions and never freed, with the module dict's entries (InternalError, the sel module).
    "_PyImport_FixupExtensionObject": "single-phase modules are kept for the process's life",
    "PyModule_Create2": "single-phase modules are kept for the process's life",
    "_PyImport_RunModInitFunc": "what a module initialiser creates lives in the kept module",
}

OURS = re.compile(r"_zentra\.cpython|zentrel::|zentra::|/binding/|/zentrel/")
FRAME = re.compile(r"^\s+#\d+ 0x[0-9a-f]+ in (\S+)(.*)$")
# Any finding but a leak.
MEMORY_ERROR = re.compile(r"ERROR: AddressSanitizer|AddressSanitizer:DEADLYSIGNAL|runtime error:")
# The leak checker's own failure: no finding, but the process ended with SIGABRT, which a test
# that checks its child's status reports with nothing else to go by.
CHECKER_FAILED = re.compile(r"LeakSanitizer has encountered a fatal error")


def leaks(text):
    """Yields (header, frames) for each leak of a report."""
    block = []
    for line in text.splitlines():
        if line.startswith(("Direct leak", "Indirect leak")):
            if block:
                yield block[0], block[1:]
            block = [line]
        elif block and FRAME.match(line):
            block.append(line)
        elif block and not line.strip():
            yield block[0], block[1:]
            block = []
    if block:
        yield block[0], block[1:]


def main(folder):
    failures = []
    reports = sorted(pathlib.Path(folder).glob("lsan.*"))
    errors = 0
    for report in reports:
        text = report.read_text(errors="replace")
        if MEMORY_ERROR.search(text):
            errors += 1
            failures.append(f"{report.name}: a memory error\n" + "\n".join(text.splitlines()[:120]))
            continue
        if CHECKER_FAILED.search(text):
            print(f"{report.name}: the leak checker failed in this process (not a finding):\n{text.strip()}\n")
            continue
        for header, frames in leaks(text):
            if not any(OURS.search(f) for f in frames):
                continue
            if any(FRAME.match(f).group(1) in ALLOWED for f in frames):
                continue
            failures.append(f"{report.name}: {header}\n" + "\n".join(frames))
    for f in failures:
        print(f, end="\n\n")
    print(f"leaks: {len(reports)} reports read, {len(failures) - errors} leaks through the binding or the core"
          + (f", {errors} memory errors" if errors else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
