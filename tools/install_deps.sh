#!/usr/bin/env bash
# Installs what building and testing korvanedb needs on a Debian machine (as root):
# the system libraries, a compiler, and the Python build and test tools.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
pkgs=(g++ ccache pkg-config git python3 python3-dev python3-pip python3-venv
      libsqlite3-dev libzstd-dev libssl-dev libicu-dev nlohmann-json3-dev
      libcurl4-openssl-dev libarchive-dev librust-blake3-dev libgtest-dev b3sum)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
PY=${PYTHON:-python3}
# Debian's own interpreter is marked externally managed; this machine-wide
# install is what the README asks for, so allow it.
export PIP_BREAK_SYSTEM_PACKAGES=1 PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
"$PY" -m pip install -q "scikit-build-core>=0.10" cmake ninja pytest numpy
