#!/usr/bin/env bash
# Runs a command against the sanitized build (make test-sanitize):
#   scripts/sanitized.sh cpp    CMD...   C++ programs linked with the sanitizers (leak detection on)
#   scripts/sanitized.sh python CMD...   the interpreter, with the sanitizer runtimes preloaded
set -euo pipefail
mode="$1"; shift

# halt_on_error/abort_on_error: the first finding ends the run with a failing status and a report.
# allocator_may_return_null: an allocation the machine cannot satisfy fails the way it does without
# the sanitizer (std::bad_alloc -> MemoryError) instead of ending the process, so the tests that
# feed absurd sizes check the same behaviour here as in the plain build.
common="halt_on_error=1:abort_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

case "$mode" in
  cpp)
    export ASAN_OPTIONS="$common:detect_leaks=1"
    ;;
  python)
    # The interpreter is not built with the sanitizers: their runtimes must be loaded first.
    LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
    export LD_PRELOAD
    # Python objects from the system allocator, so that ASan sees every object the module touches.
    export PYTHONMALLOC=malloc
    # No leak detection here: the interpreter does not free its own objects at exit (immortal
    # interned strings, module state), and a leak suppression matches any frame of a stack, so one
    # naming the interpreter would hide every allocation made under a Python call, ours included.
    # The core's leaks are checked by the C++ suite, which runs with leak detection on.
    export ASAN_OPTIONS="$common:detect_leaks=0"
    ;;
  *)
    echo "usage: $0 cpp|python COMMAND..." >&2; exit 2 ;;
esac
exec "$@"
