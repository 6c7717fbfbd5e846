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
    leaks="$(mktemp -d)"
    # The interpreter is not built with the sanitizers: their runtimes must be loaded first.
    LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
    export LD_PRELOAD
    # Python objects from the system allocator, so that ASan sees every object the module touches.
    export PYTHONMALLOC=malloc
    # Leaks: every process of the run (the tests' child interpreters and MPI ranks too) writes its
    # report to a folder, and scripts/leaks_of_ours.py fails the run on those whose allocation went
    # through the binding or the core (the interpreter's own leaks at exit are not ours; see there).
    # Stacks are unwound by frame pointers, which our code keeps and the interpreter lacks: what the
    # binding and the core allocate themselves is told apart; a Python object they leak is caught
    # by tests/test_leaks.py instead (unwinding every allocation from the debug information made
    # the suite five times slower).
    # use_tls=0: the leak checker's tracer reads every thread's dynamic TLS, which the modules the
    # interpreter loads (ours, libgomp) have, and at random crashes doing so with this C library
    # ("Tracer caught signal 11", then SIGABRT: a test's child dying with no output). Skipping TLS
    # can only add reports, never hide one, and the core keeps nothing on the heap through TLS.
    export ASAN_OPTIONS="$common:detect_leaks=1"
    export LSAN_OPTIONS="exitcode=0:use_tls=0:log_path=$leaks/lsan"
    status=0
    "$@" || status=$?
    env -u LD_PRELOAD -u PYTHONMALLOC -u ASAN_OPTIONS -u LSAN_OPTIONS python3 "$(dirname "$0")/leaks_of_ours.py" "$leaks" \
      || { [ "$status" -ne 0 ] || status=1; }
    env -u LD_PRELOAD rm -rf "$leaks"
    exit "$status"
    ;;
  *)
    echo "usage: $0 cpp|python COMMAND..." >&2; exit 2 ;;
esac
exec "$@"
