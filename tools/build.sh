#!/usr/bin/env bash
# Builds and installs the package (and, with --tests, the C++ unit tests in the
# same build folder, so the engine is compiled once).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
tests=OFF
[ "${1:-}" = "--tests" ] && tests=ON
export PIP_BREAK_SYSTEM_PACKAGES=1 PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
"$PY" -m pip install -q --no-build-isolation . -C build-dir=build/wheel \
  -C cmake.define.KORVANEDB_BUILD_TESTS=$tests
