"""Random and malformed arguments to every method, odd values written into a
store's rows, and damaged packs raise Python errors and never take the
process down. A few seeds of tools/fuzz.py, each in a process of its own."""

import os
import subprocess
import sys

FUZZ = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "fuzz.py")


def test_random_and_malformed_input_never_crashes(tmp_path):
    proc = subprocess.run(
        [sys.executable, FUZZ, "--seeds", "1-8", "--calls", "1500", "--jobs", "4",
         "--logs", str(tmp_path)],
        capture_output=True, text=True, timeout=900,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "8 seeds, 0 failed" in proc.stdout
