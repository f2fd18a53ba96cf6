#!/usr/bin/env bash
# Configure (once) and build the library, the module and the C++ tests.
# Usage: scripts/build.sh [build-dir] [extra cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
shift || true
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    .venv/bin/cmake -S . -B "$BUILD_DIR" -G Ninja \
        -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
        -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
        -DORVANE_BUILD_TESTS=ON "$@" >/dev/null
fi
.venv/bin/cmake --build "$BUILD_DIR" -j "$(nproc)"
