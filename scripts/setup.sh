#!/usr/bin/env bash
# Idempotent set-up: Debian packages, the .venv with the Python packages, the build.
# Quick when everything is already in place. Usage: scripts/setup.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}

# chromium and chromium-driver: the real browser of the viewer's tests (a test tool cannot download one);
# libssl-dev: SHA-256 digests of converted acquisitions; libtbb-dev: the parallel loops' scheduler.
debian_packages=(libhdf5-dev libgtest-dev g++ pkg-config libisal-dev libdeflate-dev chromium chromium-driver libssl-dev
                 libtbb-dev)
missing=()
for p in "${debian_packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "setup: installing Debian packages: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -x .venv/bin/python ]; then
    echo "setup: creating .venv"
    python3 -m venv .venv
fi
stamp=.venv/.requirements-installed
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ]; then
    echo "setup: installing Python packages"
    .venv/bin/python -m pip install -q --upgrade pip >/dev/null
    .venv/bin/python -m pip install -q -r requirements-dev.txt
    # Only pocketfft's header is taken from pythran. 0.19.0's allocates with sizes
    # that the sanitizers accept (0.18.1 calls aligned_alloc with sizes that are not
    # a multiple of the alignment); its setuptools bound clashes with torch's, so it
    # comes without its dependencies, which the header does not need.
    # pip reports that clash on every install, so its output is shown only on failure.
    if ! .venv/bin/python -m pip install -q --no-deps "pythran==0.19.0" > .venv/pythran-install.log 2>&1; then
        cat .venv/pythran-install.log
        exit 1
    fi
    touch "$stamp"
fi

scripts/build.sh "$BUILD_DIR"
