"""One recorded day of an archive reprocessed: the task that radar-reprocess runs on a
Dask worker.

The day's recorded files are replayed by the program (``radar-acq --replay DAY -rf EXP
--data-dir PRIVATE``) into a private directory inside OUT, so that a failed or killed
attempt leaves nothing half-written among the results; the optional NetCDF files and day
pictures are made from that private copy; only then is every file moved into OUT.

Moving into OUT never replaces a file it has not proven: a file already there with the
same bytes is left as it is, and a different one is replaced only when the manifest of an
earlier run lists it as this day's output with exactly the checksum it has now. Every
directory on the way is looked at with ``lstat``; a link is never followed or used.

The function never raises for a fault of the day: it returns a result whose ``state`` is
"done", "skipped" (the replay skipped blocks), "failed" or "kept" (an earlier run's
output verified and left in place), so one bad day never stops the others. A lost worker
is the scheduler's business: it runs the task again elsewhere, and the second attempt
finds the first one's moved files identical.
"""

import errno
import hashlib
import os
import re
import select
import shutil
import socket
import stat
import subprocess
import tempfile
import time

from . import format as fmt

# Files of the program's own run, not results: the instance lock and the status file.
RUN_FILES = {"radar-acq.lock", "status.json"}
# Where attempts replay, inside OUT (same file system, so moving is a rename).
WORK_DIR = ".radar-reprocess-work"
EXPORT_DIR = "netcdf"
PICTURES_DIR = "pictures"

_SUMMARY = re.compile(r"Replay: (\d+) blocks replayed, (\d+) skipped, (\d+) files refused")
# The replay's progress and banner lines; what is left is what the program had to say.
_NOISE = re.compile(
    r"^\s*(Block number :|Saving data in file|Empty directory for Data|"
    r"Using racp file|Data directory \(--data-dir\)|Processing threads \(--threads\)|"
    r"Processes:|"
    r"Replay: \d+ blocks (in|replayed)|"
    r"Replay finished: \d+ blocks from \d+ files$|\d+ bits |Save DC)"
)


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def input_files(paths):
    """The recorded ".r" files of a day (its directories, or single files in a flat
    layout) with their sizes, in recording order."""
    found = []
    for top in paths:
        if os.path.isfile(top):
            found.append(top)
            continue
        for root, dirs, files in os.walk(top, followlinks=True):
            dirs.sort()
            found.extend(os.path.join(root, n) for n in files if n.endswith(fmt.RAW_EXT))
    found = fmt.recording_order(found)
    return [{"path": p, "bytes": os.stat(p).st_size} for p in found]


def replay_message(text, limit=12):
    """The lines of the program's output that say what went wrong."""
    # Tab-indented lines are the banner's lists (experiment file, processes).
    said = [
        ln.strip()
        for ln in text.splitlines()
        if ln.strip() and not ln.startswith("\t") and not _NOISE.match(ln)
    ]
    if len(said) > limit:
        said = said[: limit - 1] + [f"... and {len(said) - limit + 1} more lines"]
    return "\n".join(said)


def _outputs(top):
    """Regular files below ``top`` (relative paths), the run's own files at its top aside."""
    out = []
    for root, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            rel = os.path.relpath(path, top)
            if rel in RUN_FILES:
                continue
            if stat.S_ISREG(os.lstat(path).st_mode):
                out.append(rel)
    return out


def _real_directory(out, rel_dir):
    """Makes OUT/rel_dir, one level at a time, refusing anything on the way that is not a
    real directory (a link to elsewhere would put results outside OUT)."""
    path = out
    for part in [p for p in rel_dir.split(os.sep) if p]:
        path = os.path.join(path, part)
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            try:
                os.mkdir(path)
            except FileExistsError:
                pass
            st = os.lstat(path)
        if not stat.S_ISDIR(st.st_mode):
            raise OSError(
                f"{path} is not a directory (a link or a file); nothing is stored " f"through it"
            )
    return path


def _place(src, out, rel, digest, earlier):
    """Moves one verified file into OUT/rel. ``earlier`` maps this day's outputs of an
    earlier run to their checksums: the only files it may replace."""
    _real_directory(out, os.path.dirname(rel))
    target = os.path.join(out, rel)
    try:
        st = os.lstat(target)
    except FileNotFoundError:
        st = None
    if st is not None:
        if not stat.S_ISREG(st.st_mode):
            raise OSError(f"{target} exists and is not a regular file; not replaced")
        here = sha256_of(target)
        if here == digest:
            os.unlink(src)  # an earlier attempt moved these very bytes already
            return
        if earlier.get(rel) != here:
            raise OSError(
                f"{target} exists with other contents and is not this day's "
                f"output of an earlier run; not replaced (move it away first)"
            )
        os.replace(src, target)  # proven: the entry itself is replaced, never a link
        return
    try:
        os.link(src, target)  # never replaces: fails if the name appeared meanwhile
    except OSError as e:
        if e.errno not in (errno.EPERM, errno.ENOTSUP, errno.EXDEV, errno.EMLINK):
            raise
        if os.path.lexists(target):
            raise OSError(f"{target} appeared while storing; not replaced") from e
        os.rename(src, target)
        return
    os.unlink(src)


def _products(data, prod, day, out_root, export, pictures):
    """NetCDF files and day pictures of the replayed day, made inside ``prod``."""
    made = []
    if export:
        from . import tree
        from .export import write
        from .reader import data_files

        d = os.path.join(prod, EXPORT_DIR)
        os.makedirs(d, exist_ok=True)
        for kind in ("spectra", "raw"):
            files = data_files(data, kind)
            if not files:
                continue
            ds = tree.open_files(files, root=data)
            if ds.sizes["time"] == 0:
                continue
            ds.attrs["source"] = os.path.abspath(out_root)
            write(ds, os.path.join(d, f"{kind}_{day}.nc"))
    if pictures:
        from . import daily

        daily.draw_day(data, os.path.join(prod, PICTURES_DIR), day)
    for rel in _outputs(prod):
        made.append(rel)
    return made


def reprocess_day(job):
    """Reprocesses one day; ``job`` is the plain dict radar-reprocess builds (see there).
    Returns the day's manifest entry."""
    started = time.monotonic()
    result = _new_result(job)
    private = None
    try:
        result["inputs"] = [
            dict(f, path=os.path.relpath(f["path"], job["archive"]))
            for f in input_files(job["paths"])
        ]
        result["input_bytes"] = sum(f["bytes"] for f in result["inputs"])
        earlier = job.get("earlier") or {}
        if _still_valid(job, earlier, result["inputs"]):
            return dict(earlier, state=earlier["state"], kept=True, host=result["host"])

        work = _real_directory(job["out"], WORK_DIR)
        private = tempfile.mkdtemp(prefix=f"d{job['day']}.", dir=work)
        data = os.path.join(private, "data")
        returncode, text, hashes = _replay(job, private, data)
        result["replay_seconds"] = round(time.monotonic() - started, 3)
        if not _judge_replay(job, result, returncode, text):
            return result
        _store(job, result, private, data, hashes, earlier)
        result["hash_seconds"] = round(time.monotonic() - started - result["replay_seconds"], 3)
        return result
    except Exception as e:  # a day's fault is its result, never the end of the run
        result["state"] = "failed"
        result["message"] = f"{type(e).__name__}: {e}" if not isinstance(e, OSError) else str(e)
        return result
    finally:
        result["seconds"] = round(time.monotonic() - started, 3)
        if private is not None:
            shutil.rmtree(private, ignore_errors=True)  # ours (mkdtemp); never follows links


def _new_result(job):
    return {
        "day": job["day"],
        "host": socket.gethostname(),
        "experiment_sha256": job["experiment_sha256"],
        "export": job["export"],
        "pictures": job["pictures"],
        "outputs": [],
        "blocks_replayed": 0,
        "blocks_skipped": 0,
        "files_refused": 0,
        "message": "",
    }


def replay_threads(slots, cores=None, host=None):
    """How many threads one replay may use on this machine: its cores shared among the
    tasks that run here at once (``slots``: {host: tasks}), so that concurrent replays do
    not each start a thread per core and fight over the cores. None: no limit (a host the
    command did not know of, or a call outside a worker)."""
    if host is None:
        try:
            from distributed import get_worker
            from distributed.comm import get_address_host

            host = get_address_host(get_worker().address)
        except (ImportError, ValueError):
            return None
    tasks = (slots or {}).get(host)
    if not tasks:
        return None
    if cores is None:
        cores = len(os.sched_getaffinity(0))
    return max(1, cores // tasks)


def _replay(job, private, data):
    """Runs the program on the day into ``data``, hashing its finished files meanwhile.
    Returns its result, its output and the hashes."""
    run = os.path.join(private, "run")
    os.mkdir(run)
    source = job["paths"][0] if len(job["paths"]) == 1 else _linked_inputs(private, job["paths"])
    env = dict(os.environ)
    if job.get("tz"):
        env["TZ"] = job["tz"]
    # An argument list, never a shell: archive names reach the program untouched.
    argv = [job["program"], "--replay", source, "-rf", job["experiment"], "--data-dir", data]
    threads = replay_threads(job.get("slots"))
    if threads is not None:
        argv += ["--threads", str(threads)]
    hashes = _Hashes(data)
    with open(os.path.join(private, "replay.log"), "w+", errors="replace") as log:
        proc = subprocess.Popen(
            argv, cwd=run, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT
        )
        # Files the writer has finished with are hashed while it writes the next one; the
        # tree is looked at only a few times a second.
        fd = _pidfd(proc)
        try:
            while not _ended(proc, fd, 0.25):
                while hashes.finished_ones():
                    pass
        finally:
            if fd is not None:
                os.close(fd)
        proc.wait()
        log.seek(0)
        return proc.returncode, log.read(), hashes


def _pidfd(proc):
    """A descriptor that becomes readable the moment ``proc`` ends (None on an older
    kernel). A timed ``wait`` polls with pauses growing to 50 ms instead, which came to
    tens of milliseconds per day."""
    try:
        return os.pidfd_open(proc.pid)
    except (AttributeError, OSError):
        return None


def _ended(proc, fd, seconds):
    """Waits up to ``seconds`` for ``proc`` to end; whether it has."""
    if fd is None:
        try:
            proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return False
        return True
    return bool(select.select([fd], [], [], seconds)[0])


def _judge_replay(job, result, returncode, text):
    """Fills the replay's counts, result and state; False when the day failed."""
    result["result"] = returncode
    # An older program that does not know --threads ignores it and only oversubscribes.
    if "unknown option --data-dir" in text:
        result["state"] = "failed"
        result["message"] = (
            f"{job['program']} does not know --data-dir: it needs the version that files "
            f"replays by their recorded day"
        )
        return False
    m = None
    for m in _SUMMARY.finditer(text):
        pass
    if m:
        result["blocks_replayed"], result["blocks_skipped"], result["files_refused"] = (
            int(m.group(1)),
            int(m.group(2)),
            int(m.group(3)),
        )
    if returncode not in (0, 3) or m is None:
        result["state"] = "failed"
        result["message"] = replay_message(text) or f"radar-acq ended with result {returncode}"
        return False
    result["state"] = "done" if returncode == 0 else "skipped"
    if returncode == 3:
        result["message"] = replay_message(text)
    return True


def _store(job, result, private, data, hashes, earlier):
    """Makes the day's products and moves every output into OUT, with its checksum."""
    rels = _outputs(data) if os.path.isdir(data) else []
    prod = os.path.join(private, "products")
    made = (
        _products(data, prod, job["day"], job["out"], job["export"], job["pictures"])
        if rels and (job["export"] or job["pictures"])
        else []
    )
    files = [(os.path.join(data, r), r) for r in rels] + [(os.path.join(prod, r), r) for r in made]
    digests = [(src, rel, hashes.of(src), os.lstat(src).st_size) for src, rel in files]
    old = {o["path"]: o["sha256"] for o in earlier.get("outputs", [])}
    for src, rel, digest, size in digests:
        _place(src, job["out"], rel, digest, old)
        result["outputs"].append({"path": rel, "bytes": size, "sha256": digest})


class _Hashes:
    """SHA-256 of the replay's files, taken while it runs: every file but the newest in
    recording order is finished (the writer fills one file at a time, in order). A digest
    is used only when the file's inode, size and modification time are still those it was
    taken at, so a file touched again afterwards is read once more."""

    def __init__(self, top):
        self.top = top
        self.known = {}  # path -> ((inode, size, mtime_ns), digest)

    @staticmethod
    def _signature(path):
        st = os.lstat(path)
        return st.st_ino, st.st_size, st.st_mtime_ns

    def finished_ones(self):
        """Hashes one finished file not yet hashed; False when there is none."""
        if not os.path.isdir(self.top):
            return False
        files = fmt.recording_order(
            os.path.join(self.top, r)
            for r in _outputs(self.top)
            if r.endswith((fmt.RAW_EXT, fmt.SPECTRA_EXT))
        )
        for path in files[:-1]:
            if path not in self.known:
                sig = self._signature(path)
                self.known[path] = (sig, sha256_of(path))
                return True
        return False

    def of(self, path):
        seen = self.known.get(path)
        if seen is not None and seen[0] == self._signature(path):
            return seen[1]
        return sha256_of(path)


def _linked_inputs(private, paths):
    """A day spread over several directories (suffixes d2026347_01 ... after a thousand
    files) or over files of a flat layout: one private directory of links to them, named
    as they are so the replay keeps their recording order."""
    d = os.path.join(private, "input")
    os.mkdir(d)
    for p in paths:
        os.symlink(os.path.abspath(p), os.path.join(d, os.path.basename(p)))
    return d


def _still_valid(job, earlier, inputs):
    """An earlier run's entry still stands: the same experiment, products, inputs (names
    and sizes) and every output file as it was stored (size and SHA-256)."""
    if not earlier or earlier.get("state") not in ("done", "skipped"):
        return False
    if earlier.get("experiment_sha256") != job["experiment_sha256"]:
        return False
    if (
        bool(earlier.get("export")) != job["export"]
        or bool(earlier.get("pictures")) != job["pictures"]
    ):
        return False
    if [(f["path"], f["bytes"]) for f in earlier.get("inputs", [])] != [
        (f["path"], f["bytes"]) for f in inputs
    ]:
        return False
    for o in earlier.get("outputs", []):
        path = os.path.join(job["out"], o["path"])
        try:
            st = os.lstat(path)
        except OSError:
            return False
        if (
            not stat.S_ISREG(st.st_mode)
            or st.st_size != o["bytes"]
            or sha256_of(path) != o["sha256"]
        ):
            return False
    return True
