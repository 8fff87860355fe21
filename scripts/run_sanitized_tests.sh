#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole test suite,
# with the long property-based run, under them. Any sanitizer report aborts the run with a non-zero status.
#
# The sanitized build lives in its own venv, .venv-sanitize (build tree build/sanitize), so that .venv keeps
# its optimised build. Extra arguments go to pytest, e.g.  bash scripts/run_sanitized_tests.sh tests/test_fuzz.py
# QUORVIN_HYPOTHESIS_PROFILE picks the generated-call budget: "long" (the default here) or "ci".
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh  # apt packages (Eigen, LBFGSpp) and .venv

VENV=.venv-sanitize
if [ ! -x "$VENV/bin/python" ]; then
    python3 -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install -q --upgrade pip
"$VENV/bin/python" -m pip install -q -r requirements-dev.txt
# Debug: symbols, no LTO, no stripping. -O1 instead of Debug's -O0 runs the suite several times faster and
# keeps stack traces exact enough to read.
"$VENV/bin/python" -m pip install -q --no-build-isolation . \
    -Ccmake.build-type=Debug \
    -Ccmake.define.QUORVIN_SANITIZE=ON \
    "-Ccmake.define.CMAKE_CXX_FLAGS_DEBUG=-g -O1" \
    -Cbuild-dir=build/sanitize

# The interpreter itself is not instrumented, so the ASan runtime has to be loaded first. libstdc++ goes with
# it: without it ASan cannot find the real __cxa_throw and the first C++ exception aborts the process.
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
export LD_PRELOAD
# Leaks are the leak check's business (scripts/leak_check.py): the interpreter keeps much alive at exit.
# A failed allocation must come back as NULL so that Eigen turns it into std::bad_alloc (MemoryError).
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Python's own allocator would hide heap errors in the objects it manages.
export PYTHONMALLOC=malloc
export QUORVIN_HYPOTHESIS_PROFILE="${QUORVIN_HYPOTHESIS_PROFILE:-long}"
exec "$VENV/bin/python" -m pytest -p no:cacheprovider --hypothesis-show-statistics "$@"
