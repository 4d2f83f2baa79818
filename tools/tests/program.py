"""The built radar-acq program as the tests run it: where it is, a mark for tests that need
it, and one way to run it to the end."""

import os
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.environ.get("RADAR_ACQ", os.path.join(REPO, "build", "radar-acq"))

needs_program = pytest.mark.skipif(
    not os.access(BINARY, os.X_OK), reason=f"the program {BINARY} is not built"
)


def run_program(cwd, *args, env=None, timeout=60):
    """Runs the program with ``args`` in ``cwd`` without standard input; its output as text."""
    return subprocess.run(
        [BINARY, *args],
        cwd=cwd,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
