#!/usr/bin/env bash
# Builds the C++ tests and the extension with a sanitizer and runs them: the
# C++ unit tests through ctest, the Python tests through pytest (one process
# per test file, several at once), a short soak and a short fuzz run. Not part of CI: a run
# takes a few minutes on eight cores, and the engine is several times slower.
#
#   tools/sanitize.sh address|thread [soak-seconds]
#
# "address" also turns on the undefined-behaviour checks. The build goes to
# build/asan or build/tsan; logs of the Python runs go beside it, and the
# reports of the Python, soak and fuzz runs into its reports/ folder.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
kind=${1:?usage: tools/sanitize.sh address|thread [soak-seconds]}
skip=""
soak_seconds=${2:-30}
case "$kind" in
  address)
    flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
    dir=build/asan runtime=libasan.so
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
    ;;
  thread)
    flags="-fsanitize=thread"
    dir=build/tsan runtime=libtsan.so
    # A forked child of a process with threads opens a store of its own in
    # the tests, and that store starts threads, which the detector refuses
    # by default.
    export TSAN_OPTIONS=${TSAN_OPTIONS:-report_signal_unsafe=0 die_after_fork=0}
    # Ten times slower under this detector, a fold of its 2,000-item batches
    # outlasts the writers' ten-second wait for room (Backpressure, by design).
    skip="--deselect tests/test_recall_lanes.py::test_full_text_lanes_on_a_large_store"
    ;;
  *) echo "unknown sanitizer: $kind" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANEDB_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$(command -v "$PY")" \
  -DCMAKE_C_FLAGS="$flags -O1 -g" -DCMAKE_CXX_FLAGS="$flags -O1 -g" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
ninja -C "$dir" korvanedb_tests _korvanedb_native

failed=0
# Leak checks stay on for the C++ tests, which own every allocation.
(cd "$dir" && ASAN_OPTIONS=detect_leaks=1 ctest -j"$(nproc)" --timeout 1200 --output-on-failure) ||
  failed=1

# The interpreter is not built with the sanitizer, so its runtime is loaded
# first. libstdc++ is loaded with it: the runtime looks for the real
# exception thrower when it starts, and the interpreter does not link it.
preload="$(gcc -print-file-name="$runtime") $(gcc -print-file-name=libstdc++.so.6)"
logs="$dir/pytest-logs"
mkdir -p "$logs"
# From here on every report goes to a file of its own: pytest captures a
# passing test's output, and a report from a forked child or from a thread
# that outlives its test may not change any exit status, so a report on the
# console could pass unseen.
reports="$PWD/$dir/reports"
rm -rf "$reports" && mkdir -p "$reports"
case "$kind" in
  address) export ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$reports/asan" \
             UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/ubsan" ;;
  thread) export TSAN_OPTIONS="$TSAN_OPTIONS log_path=$reports/tsan" ;;
esac
export KORVANEDB_SANITIZE_PRELOAD="$preload" KORVANEDB_SANITIZE_DIR="$PWD/$dir" PY skip
[ -n "$skip" ] && echo "pytest $skip"
(cd tests && ls test_*.py | xargs -P "$(nproc)" -I{} sh -c \
  'LD_PRELOAD="$KORVANEDB_SANITIZE_PRELOAD" PYTHONPATH="$KORVANEDB_SANITIZE_DIR/python:.." \
   "$PY" -m pytest -q -p no:cacheprovider $skip {} >"$KORVANEDB_SANITIZE_DIR/pytest-logs/{}.log" 2>&1 \
   || echo "failed: {} (log in '"$logs"'/{}.log)"') | tee "$logs/failed.txt"
[ -s "$logs/failed.txt" ] && failed=1

LD_PRELOAD="$preload" PYTHONPATH="$dir/python:." "$PY" tools/soak.py "$soak_seconds" || failed=1
LD_PRELOAD="$preload" PYTHONPATH="$dir/python:." "$PY" tools/fuzz.py --seeds 1-64 --calls 2000 \
  --logs "$dir/fuzz-logs" || failed=1
if [ -n "$(ls -A "$reports")" ]; then
  echo "sanitizer reports (one file per process):" && ls "$reports"
  failed=1
fi
exit $failed
