"""The reader fuzzed (fuzz_reader.py): a fixed budget of derandomized examples, in a
process of its own under a memory limit, so a damaged count that makes the reader
allocate gigabytes fails here instead of slowing the machine down."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = 2000


def test_damaged_files_give_a_result_or_a_format_error():
    res = subprocess.run(
        [sys.executable, os.path.join(HERE, "fuzz_reader.py"), str(EXAMPLES)],
        capture_output=True,
        text=True,
        timeout=1200,
        env=dict(os.environ, OPENBLAS_NUM_THREADS="1"),
    )
    assert res.returncode == 0, (res.stdout + res.stderr)[-6000:]
    assert f"{EXAMPLES} damaged files read" in res.stdout
