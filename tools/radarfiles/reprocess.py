"""radar-reprocess ARCHIVE -rf EXPERIMENT -o OUT [--scheduler ADDRESS] [--workers N]
[--days FIRST..LAST] [--export] [--pictures]: a recorded archive processed again with
another experiment, one recorded day per task, on Dask's distributed scheduler.

Each day directory of the archive (with its suffixed directories, d2026347_01 ..., after
a thousand files) is one task: the program replays it into a private directory inside
OUT, and the results are moved into OUT once complete (see ``replayday``). Days are
independent because the program files replayed blocks by the day they were recorded and
numbers files afresh in every day directory, so OUT ends up holding what one serial
``radar-acq --replay ARCHIVE`` with the same experiment would store.

By default the tasks run on a local cluster of one single-threaded worker process per
core; ``--scheduler tcp://host:port`` uses a running cluster, whose workers must see the
archive, the experiment file, OUT and the program under the same paths.

The manifest in OUT (``manifest``) records every finished day; a second run verifies
those days' outputs and redoes only what is missing, changed or failed. Results: 0 every
day done, 3 some day skipped blocks (or replayed none), 1 some day failed.
"""

import argparse
import fcntl
import hashlib
import logging
import os
import re
import shutil
import stat
import sys
import threading
import uuid

from . import manifest as mf
from .replayday import WORK_DIR, reprocess_day

DAY_DIR = re.compile(r"^d(\d{4})(\d{3})(?:_(\d+))?$")
FLAT_FILE = re.compile(r"^D(\d{4})(\d{3})\d{3}\.r$")
LOCK_NAME = ".radar-reprocess.lock"
RESULT_SKIPPED = 3
RESULT_FAILED = 1


class UsageError(Exception):
    pass


def archive_days(archive):
    """{"YYYYDDD": [paths]} of the recorded days of an archive: day directories (a day's
    suffixed directories with it, in order) or, in a layout without day directories, the
    recorded files named by day."""
    days = {}
    try:
        names = sorted(os.listdir(archive))
    except OSError as e:
        raise UsageError(f"{archive}: {e.strerror}") from None
    for name in names:
        path = os.path.join(archive, name)
        m = DAY_DIR.match(name)
        if m and os.path.isdir(path):
            days.setdefault(m.group(1) + m.group(2), []).append((int(m.group(3) or -1), path))
            continue
        m = FLAT_FILE.match(name)
        if m and os.path.isfile(path):
            days.setdefault(m.group(1) + m.group(2), []).append((0, path))
    return {d: [p for _, p in sorted(v)] for d, v in sorted(days.items())}


def parse_days(text):
    """("YYYYDDD", "YYYYDDD") from "FIRST..LAST" or one day; each YYYYDDD, YYYY-DDD or
    YYYY-MM-DD."""
    from .daily import parse_day

    first, sep, last = text.partition("..")
    try:
        a = parse_day(first)
        b = parse_day(last) if sep else a
    except ValueError as e:
        raise UsageError(f"--days {text}: {e}") from None
    a, b = f"{a[0]:04d}{a[1]:03d}", f"{b[0]:04d}{b[1]:03d}"
    if b < a:
        raise UsageError(f"--days {text}: the last day comes before the first")
    return a, b


def find_program(given):
    here = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
    for candidate in (given, os.environ.get("RADAR_ACQ"), os.path.join(here, "build", "radar-acq")):
        if candidate:
            if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
                return os.path.abspath(candidate)
            if candidate == given:
                raise UsageError(f"--program {given}: not an executable file")
    found = shutil.which("radar-acq")
    if not found:
        raise UsageError(
            "radar-acq not found: build it, put it on the PATH or name it " "with --program"
        )
    return os.path.abspath(found)


def _lock(out):
    """Only one radar-reprocess stores into OUT at a time (the lock goes with the
    process, however it ends)."""
    path = os.path.join(out, LOCK_NAME)
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    except OSError as e:
        raise UsageError(f"{path}: {e.strerror}") from None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise UsageError(f"{path} is not a regular file; move it away")
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        raise UsageError(f"another radar-reprocess is storing into {out}") from None
    return fd


def _prepare_out(out):
    try:
        st = os.stat(out)
    except FileNotFoundError:
        os.makedirs(out)
        return
    if not stat.S_ISDIR(st.st_mode):
        raise UsageError(f"-o {out}: not a directory")


def _clean_work(out):
    """Removes what killed attempts left in OUT's work directory (only our own
    directories; rmtree never follows links)."""
    work = os.path.join(out, WORK_DIR)
    try:
        if not stat.S_ISDIR(os.lstat(work).st_mode):
            return
        for name in os.listdir(work):
            path = os.path.join(work, name)
            if re.match(r"^d\d{7}\.", name) and stat.S_ISDIR(os.lstat(path).st_mode):
                shutil.rmtree(path, ignore_errors=True)
        os.rmdir(work)
    except OSError:
        pass


def _size(n):
    for unit in ("bytes", "kB", "MB", "GB", "TB"):
        if n < 1000 or unit == "TB":
            return f"{n:.0f} {unit}" if unit == "bytes" else f"{n:.1f} {unit}"
        n /= 1000


def day_line(entry):
    day = f"d{entry['day']}"
    state = entry["state"]
    if entry.get("kept"):
        return f"{day}: kept ({len(entry['outputs'])} files verified from an earlier run)"
    if state == "failed":
        msg = entry.get("message", "").replace("\n", "\n    ")
        return f"{day}: FAILED: {msg}"
    n = len(entry["outputs"])
    line = (
        f"{day}: {entry['blocks_replayed']} blocks replayed, {entry['blocks_skipped']} "
        f"skipped, {n} files ({_size(sum(o['bytes'] for o in entry['outputs']))}) "
        f"in {entry.get('seconds', 0):.1f} s on {entry.get('host', '?')}"
    )
    if state == "skipped":
        line += "\n    " + (entry.get("message") or "blocks skipped").replace("\n", "\n    ")
    return line


def summary(entries):
    done = [e for e in entries if e["state"] == "done" and not e.get("kept")]
    kept = [e for e in entries if e.get("kept")]
    skipped = [e for e in entries if e["state"] == "skipped"]
    failed = [e for e in entries if e["state"] == "failed"]
    replayed = sum(e.get("blocks_replayed", 0) for e in entries if not e.get("kept"))
    lost = sum(e.get("blocks_skipped", 0) for e in entries if not e.get("kept"))
    text = (
        f"Reprocessed {len(entries)} days: {len(done)} done, {len(kept)} kept from an "
        f"earlier run, {len(skipped)} with skipped blocks, {len(failed)} failed; "
        f"{replayed} blocks replayed, {lost} skipped"
    )
    for e in skipped + failed:
        text += (
            f"\n  d{e['day']}: {e['state']}: " + (e.get("message") or "").splitlines()[0]
            if e.get("message")
            else f"\n  d{e['day']}: {e['state']}"
        )
    result = RESULT_FAILED if failed else RESULT_SKIPPED if skipped else 0
    return text, result


def _bar(keys, address):
    from distributed.diagnostics.progressbar import TextProgressBar

    try:
        TextProgressBar(keys, scheduler=address, complete=True, start=True)
    except Exception:  # the bar is a courtesy; the run does not depend on it
        pass


def _quiet_dask():
    # The local cluster's worker processes read their logging set-up from the
    # environment when they start; the console is for the days and the summary.
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "error")
    import dask

    dask.config.set({"logging.distributed": "error"})
    for name in ("distributed", "tornado", "bokeh"):
        logging.getLogger(name).setLevel(logging.ERROR)


def run(args, out=sys.stdout, client=None):
    """The command; ``client`` is a connected Dask client to use instead of the one
    ``args`` names (it is left open)."""
    archive, out_dir, experiment, experiment_sha, days = _read_command(args)
    program = find_program(args.program)
    _prepare_out(out_dir)
    lock = _lock(out_dir)
    try:
        manifest = mf.load(out_dir)
    except mf.ManifestError as e:
        os.close(lock)
        raise UsageError(str(e)) from None
    manifest.update(archive=archive, experiment=experiment)
    jobs = [
        {
            "day": d,
            "paths": paths,
            "archive": archive,
            "out": out_dir,
            "experiment": experiment,
            "experiment_sha256": experiment_sha,
            "program": program,
            "tz": os.environ.get("TZ"),
            "export": args.export,
            "pictures": args.pictures,
            "earlier": manifest["days"].get(d),
        }
        for d, paths in days.items()
    ]
    own = client is None
    try:
        client, cluster = _connect(args) if own else (client, None)
        try:
            entries = _run_days(client, jobs, manifest, out_dir, out)
        finally:
            if own:
                client.close()
            if cluster is not None:
                cluster.close()
    finally:
        _clean_work(out_dir)
        os.close(lock)
    if entries is None:
        print("\nInterrupted: the days finished so far are in the manifest", file=out)
        return RESULT_FAILED
    entries.sort(key=lambda e: e["day"])
    if out.isatty():
        print("", file=out)
        for e in entries:
            if e["state"] in ("failed", "skipped"):
                print(day_line(e), file=out)
    text, result = summary(entries)
    print(text, file=out, flush=True)
    return result


def _read_command(args):
    """The command's paths, the experiment's checksum and the days to reprocess
    ({"YYYYDDD": [paths]}); UsageError for what cannot be used."""
    archive = os.path.abspath(args.archive)
    out_dir = os.path.abspath(args.out)
    experiment = os.path.abspath(args.racp_file)
    try:
        with open(experiment, "rb") as f:
            experiment_sha = hashlib.file_digest(f, "sha256").hexdigest()
    except OSError as e:
        raise UsageError(f"-rf {args.racp_file}: {e.strerror}") from None
    if not os.path.isdir(archive):
        raise UsageError(f"{args.archive}: not a directory of recorded days")
    days = archive_days(archive)
    if args.days:
        first, last = parse_days(args.days)
        days = {d: p for d, p in days.items() if first <= d <= last}
    if not days:
        raise UsageError(
            f"{args.archive}: no recorded days (directories dYYYYDDD or files "
            f"DYYYYDDDNNN.r)" + (f" in {args.days}" if args.days else "")
        )
    return archive, out_dir, experiment, experiment_sha, days


def _connect(args):
    """(client, local cluster or None): the running cluster ``--scheduler`` names, or a
    local one of single-threaded worker processes, one per core by default."""
    _quiet_dask()
    from distributed import Client

    if args.scheduler:
        return Client(args.scheduler, timeout="30s"), None
    cluster = local_cluster(args.workers or len(os.sched_getaffinity(0)))
    try:
        return Client(cluster), cluster
    except BaseException:
        cluster.close()
        raise


def local_cluster(workers):
    """The embedded cluster: single-threaded worker processes on this machine, without
    Dask's sampling profiler. A task here is one program's run, which the profiler cannot
    see into; its sampling thread only took a core's 2% or so from the replays."""
    import dask
    from distributed import LocalCluster

    # The nannies hand their configuration to the worker processes they start.
    with dask.config.set({"distributed.worker.profile.enabled": False}):
        return LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
        )


def task_slots(workers, tasks):
    """{host: tasks that may run there at once}: the worker threads of each host, never
    more than there are tasks, from the scheduler's view of its workers. A replay shares
    its machine's cores with that many others (``replayday.replay_threads``)."""
    slots = {}
    for w in workers.values():
        slots[w["host"]] = slots.get(w["host"], 0) + w.get("nthreads", 1)
    return {h: max(1, min(n, tasks)) for h, n in slots.items()}


def _run_days(client, jobs, manifest, out_dir, out):
    """Runs the days' tasks and records each in the manifest as it ends; the days'
    entries, or None after an interrupt."""
    from distributed import as_completed

    slots = task_slots(client.scheduler_info().get("workers", {}), len(jobs))
    # Keys name the day and this run: two commands on one cluster never share a task.
    run_id = uuid.uuid4().hex[:12]
    futures = [
        client.submit(
            reprocess_day,
            dict(job, slots=slots),
            key=f"reprocess-{run_id}-d{job['day']}",
            pure=False,
        )
        for job in jobs
    ]
    terminal = out.isatty()
    if terminal:
        threading.Thread(
            target=_bar, args=([f.key for f in futures], client.scheduler.address), daemon=True
        ).start()
    entries = []
    try:
        for fut in as_completed(futures):
            try:
                entry = fut.result()
            except Exception as e:  # the task itself could not run (every retry lost)
                entry = {
                    "day": fut.key.rsplit("-d", 1)[1],
                    "state": "failed",
                    "outputs": [],
                    "message": f"the task could not run: {type(e).__name__}: {e}",
                }
            entries.append(entry)
            _record(manifest, entry)
            mf.save(out_dir, manifest)
            if not terminal:
                print(day_line(entry), file=out, flush=True)
    except KeyboardInterrupt:
        client.cancel(futures)
        return None
    return entries


def _record(manifest, entry):
    """Enters a finished day in the manifest."""
    stored = {k: v for k, v in entry.items() if k != "kept"}
    before = manifest["days"].get(entry["day"])
    if entry["state"] == "failed" and before:
        # Keep what the earlier run proved of this day, and what this run stored before
        # it failed: the outputs a later run may replace.
        outputs = {o["path"]: o for o in before.get("outputs", [])}
        outputs.update((o["path"], o) for o in entry.get("outputs", []))
        stored = dict(
            before,
            state="failed",
            message=entry.get("message", ""),
            outputs=sorted(outputs.values(), key=lambda o: o["path"]),
        )
    manifest["days"][entry["day"]] = stored


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(
        prog="radar-reprocess",
        description="Replay a recorded archive through an experiment, one day per task, on "
        "a Dask cluster (local by default).",
        epilog="Results: 0 every day done, 3 some day skipped blocks, 1 some day failed, "
        "2 wrong command line or unusable directory.",
    )
    ap.add_argument("archive", metavar="ARCHIVE", help="directory of recorded day directories")
    ap.add_argument(
        "-rf",
        "--racp-file",
        required=True,
        metavar="EXPERIMENT",
        help="experiment file to replay the archive through",
    )
    ap.add_argument(
        "-o",
        "--out",
        required=True,
        metavar="OUT",
        help="output directory (day directories, manifest.json, products)",
    )
    ap.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="a running Dask scheduler (tcp://host:port); default: a local " "cluster",
    )
    ap.add_argument(
        "--workers",
        type=int,
        metavar="N",
        help="worker processes of the local cluster (default: one per core)",
    )
    ap.add_argument(
        "--days",
        metavar="FIRST..LAST",
        help="only these recorded days (YYYYDDD or YYYY-MM-DD; one day alone " "too)",
    )
    ap.add_argument(
        "--export",
        action="store_true",
        help="also NetCDF4 files per day (as radar-export), in OUT/netcdf",
    )
    ap.add_argument(
        "--pictures",
        action="store_true",
        help="also the day pictures (as radar-quicklook --day), in OUT/pictures",
    )
    ap.add_argument(
        "--program",
        metavar="PATH",
        help="the radar-acq to run (default: $RADAR_ACQ, build/radar-acq of "
        "this checkout, or radar-acq on the PATH)",
    )
    args = ap.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        ap.error(f"--workers {args.workers}: at least 1")
    if args.workers is not None and args.scheduler:
        ap.error("--workers goes with the local cluster; a running cluster has its own " "workers")
    try:
        return run(args)
    except UsageError as e:
        print(f"radar-reprocess: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
