#!/bin/sh
# Runs a Python test under the sanitizer build: the interpreter is not instrumented, so the
# sanitizer's runtime is loaded ahead of it, and leaks are not looked for (the interpreter keeps
# its own memory to the end on purpose). Every other option comes from the caller's ASAN_OPTIONS
# and UBSAN_OPTIONS, so that reports land where the rest of the suite's do.
#
#   run_sanitized.sh RUNTIME COMMAND...
runtime=$1
shift
ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
LD_PRELOAD=$runtime
export ASAN_OPTIONS LD_PRELOAD
exec "$@"
