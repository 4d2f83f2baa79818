"""The manifest of a reprocessing output directory: what radar-reprocess stored there, per
recorded day (input files and bytes, blocks replayed and skipped, the result, output files
with sizes and SHA-256), so that a second run redoes only what is missing or failed.

It is read once at the start and written again after every finished day, through a
temporary file beside it that is renamed over it, so an interrupted run keeps every day
it finished and a reader never sees half a manifest.
"""

import json
import os
import stat
import tempfile

NAME = "manifest.json"
FORMAT = "radar-reprocess manifest 1"


class ManifestError(Exception):
    pass


def load(out):
    """The manifest in ``out`` (an empty one when there is none yet)."""
    path = os.path.join(out, NAME)
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return {"format": FORMAT, "days": {}}
    if not stat.S_ISREG(st.st_mode):
        raise ManifestError(f"{path} is not a regular file (a link?); move it away")
    try:
        with open(path, encoding="utf-8") as f:
            m = json.load(f)
    except (OSError, ValueError) as e:
        raise ManifestError(
            f"{path} cannot be read as a manifest ({e}); move it away to " f"start afresh"
        ) from None
    if not isinstance(m, dict) or m.get("format") != FORMAT or not isinstance(m.get("days"), dict):
        raise ManifestError(f"{path} is not a radar-reprocess manifest; move it away")
    return m


def save(out, manifest):
    path = os.path.join(out, NAME)
    if os.path.lexists(path) and not stat.S_ISREG(os.lstat(path).st_mode):
        raise ManifestError(f"{path} is not a regular file (a link?); not replaced")
    fd, tmp = tempfile.mkstemp(prefix=".manifest.", suffix=".tmp", dir=out)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(manifest, f, indent=1, sort_keys=True)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
