"""The scratch directory of a benchmark, and the only way a benchmark removes anything.

A benchmark writes trees of hundreds of megabytes and removes them between repetitions and
at the end. What it removes is proven first to be what it made: the scratch directory is
removed only while it is still the very directory ``mkdtemp`` made (same device and inode,
a real directory, not a link), and a path inside it only when it lies below the scratch
directory by name (no "..", no link on the way) and is a plain file or a real directory.
Removal never follows a link: a link is removed as a link, its target is left alone
(``shutil.rmtree`` walks by file descriptors here, which is checked). Anything that fails
the proof is left where it is and named on standard error, once.
"""

from __future__ import annotations

import os
import shutil
import stat
import sys
import tempfile

if not shutil.rmtree.avoids_symlink_attacks:  # pragma: no cover - other platforms
    raise RuntimeError("this platform's rmtree can follow links; benchmarks remove nothing")


class Scratch:
    """``with Scratch("bench_x.") as s:`` — ``s.path`` is the directory; ``s.remove(p)``
    removes one file or tree inside it; leaving the block removes the directory."""

    def __init__(self, prefix: str, dir: str | None = None):
        self.path = tempfile.mkdtemp(prefix=prefix, dir=dir)
        st = os.lstat(self.path)
        self._identity = (st.st_dev, st.st_ino)

    def __enter__(self) -> "Scratch":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def join(self, *parts: str) -> str:
        return os.path.join(self.path, *parts)

    def remove(self, path: str) -> bool:
        """Removes ``path`` (a plain file, or a real directory with all below it) when it
        lies inside this scratch directory; False, with one line on standard error, when
        it was not removed."""
        why = self._inside(path)
        if why is None:
            try:
                mode = os.lstat(path).st_mode
            except FileNotFoundError:
                return True
            if stat.S_ISDIR(mode):
                shutil.rmtree(path)
                return True
            if stat.S_ISREG(mode):
                os.unlink(path)
                return True
            why = "it is not a plain file or a directory (a link, a device or a pipe)"
        print(f"benchmark scratch: {path} not removed: {why}", file=sys.stderr)
        return False

    def close(self) -> bool:
        """Removes the scratch directory while it is still the one this benchmark made."""
        try:
            st = os.lstat(self.path)
        except FileNotFoundError:
            return True
        if not stat.S_ISDIR(st.st_mode) or (st.st_dev, st.st_ino) != self._identity:
            print(
                f"benchmark scratch: {self.path} not removed: it is no longer the directory "
                "this benchmark made",
                file=sys.stderr,
            )
            return False
        shutil.rmtree(self.path)
        return True

    def _inside(self, path: str):
        """None when ``path`` names an entry below the scratch directory through real
        directories only; else why not."""
        rel = os.path.relpath(os.path.abspath(path), os.path.abspath(self.path))
        parts = rel.split(os.sep)
        if rel == os.curdir or parts[0] == os.pardir:
            return f"it is not inside the scratch directory {self.path}"
        try:
            st = os.lstat(self.path)
        except FileNotFoundError:
            return f"the scratch directory {self.path} is gone"
        if not stat.S_ISDIR(st.st_mode) or (st.st_dev, st.st_ino) != self._identity:
            return f"the scratch directory {self.path} was replaced"
        here = self.path
        for part in parts[:-1]:
            here = os.path.join(here, part)
            try:
                mode = os.lstat(here).st_mode
            except FileNotFoundError:
                return None  # nothing there to remove
            if not stat.S_ISDIR(mode):
                return f"{here} on the way is not a real directory"
        return None
