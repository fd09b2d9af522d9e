#!/usr/bin/env bash
# Installs everything, builds the package and runs examples/quickstart.py.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install_deps.sh
tools/build.sh
exec "${PYTHON:-python3}" examples/quickstart.py
