#!/usr/bin/env bash
# Builds the library, the C++ tests and the module with AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs the C++ tests and the whole Python test
# suite under them. Any finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build-asan}

scripts/build.sh "$BUILD_DIR" -DORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo

supp="$PWD/scripts/sanitizer"
# Tests that start other processes or clusters look at this to adapt.
export ORVANE_SANITIZER_RUN=1
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
# The C++ tests are wholly ours: every leak counts.
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1" \
    "$BUILD_DIR/orvane_tests" --gtest_brief=1

# The interpreter is not instrumented, so the sanitizer runtime is preloaded.
# Leaks are only reported for memory allocated by our own code: allocations made
# by the interpreter, numpy, h5py and the HDF5 library itself are suppressed.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=99:suppressions=$supp/asan.supp"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
PYTHONPATH="$PWD/$BUILD_DIR:$PWD/python" OMP_NUM_THREADS=2 .venv/bin/python -m pytest -q -p no:cacheprovider tests/python "${@:2}"
