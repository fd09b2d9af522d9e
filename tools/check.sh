#!/usr/bin/env bash
# Installs everything, builds, and runs every test: the C++ unit tests (ctest)
# and the Python tests (pytest). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
tools/install_deps.sh
tools/build.sh --tests
ctest --test-dir build/wheel --output-on-failure -j "$(nproc)"
cd tests && "$PY" -m pytest -q -p no:cacheprovider "$@"
