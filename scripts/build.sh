#!/usr/bin/env bash
# Configure (once) and build the library, the module and the C++ tests.
# Usage: scripts/build.sh [build-dir] [extra cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
shift || true
# ccache, where installed, makes rebuilds of several checkouts cheap.
launcher=""
command -v ccache >/dev/null 2>&1 && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    .venv/bin/cmake -S . -B "$BUILD_DIR" -G Ninja \
        -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
        -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
        -DORVANE_BUILD_TESTS=ON $launcher "$@" >/dev/null
fi
.venv/bin/cmake --build "$BUILD_DIR" -j "$(nproc)"
