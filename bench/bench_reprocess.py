#!/usr/bin/python3
"""Archive reprocessing: radar-reprocess on two local workers against one serial replay
of the same archive, and the cost of a day's task against a direct replay of that day,
measured in the same run.

    /usr/bin/python3 bench/bench_reprocess.py [--days 4] [--blocks 240] [--repeat 3]

The archive is what a station records: the simulated source under the test clock, one run
per day, --blocks raw 16-bit blocks a day (4 channels, 1000 heights, 128 profiles, a
13-baud Barker code; 2 MB a block). Reprocessing replays it through a processing
experiment: decoding, 128-point spectra, the ten self and cross spectra of the four
channels, incoherent integration of 60 blocks. Days are CPU-bound and their output
(spectra, one file per integrated block) is about a fifteenth of their input. Each
repetition times, in turn:
  serial   radar-acq --replay ARCHIVE: every day, one process, its stages on every core
  cluster  radar-reprocess of every day on a local cluster of 2 single-threaded workers
           that is already running, with a client already connected (both are paid once
           per command and printed apart); each replay has its share of the cores
  direct   radar-acq --replay ARCHIVE/dYYYYDDD of the middle day
  one day  radar-reprocess --days of that day on the same cluster and client: the
           manifest, the task's round trip, the replay, checksums and the move into OUT
Medians over the repetitions; the stored bytes of the serial replay and of the cluster's
run are compared. Goals: the speed-up >= 1.6 on 2 cores, the overhead of a day's task
<= 10% of its direct replay.
"""

import argparse
import importlib
import io
import json
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tools"))
from scratch import Scratch  # noqa: E402

BINARY = os.environ.get("RADAR_ACQ", os.path.join(REPO, "build", "radar-acq"))
DAY0 = 1796947200 + 3600  # 2026-12-11 01:00 UTC
INCOHERENT = 60
WORKERS = 2

# What the receiver and the reprocessing share: the sampling and the transmitted code.
STATION = """NUMBER OF EXPERIMENTS=1
NUMBER OF CHANNELS=4
IPP=200
NTX=1
TXA=3.25
TXB=0
CODE TYPE=BARKER13
NUMBER OF CODES=1
CODE WIDTH=13
CODE(0)=1111100110101
L4_REFERENCE=TXA
NUMBER OF TAUS=1
TAU(0)=60.0
SAMPLING WINDOWS=1
H0(0)=0.0
NSA(0)=1000
DH(0)=0.15
ACQUIRED PROFILES=128
PROFILES PER BLOCK=128
CREATE DIRECTORY PER DAY=YES
"""
RECORDING = """EXPERIMENT TYPE=EXP_RAW_DATA
EXPERIMENT NAME=BENCHRAW
{station}RAW DATA BLOCKS=20
DATATYPE=SHORT
RAW DATA DIRECTORY=rec
SAVE DATA=YES
"""
PROCESSING = """EXPERIMENT TYPE=EXP_PROCESS_SPECTRA
EXPERIMENT NAME=BENCHSPEC
{station}PROCESS DATA BLOCKS=1
DATATYPE=FLOAT
DECODE DATA=YES
DECODING TYPE=DECODING_TIME_DOMAIN
FFTPOINTS=128
INCOHERENT INTEGRATIONS={incoherent}
SAVE CHANNELS DC=YES
TOTAL SPECTRAL COMBINATIONS=10
SPEC_COMB=0,0
SPEC_COMB=1,1
SPEC_COMB=2,2
SPEC_COMB=3,3
SPEC_COMB=0,1
SPEC_COMB=0,2
SPEC_COMB=0,3
SPEC_COMB=1,2
SPEC_COMB=1,3
SPEC_COMB=2,3
PROCESS DATA DIRECTORY=spec
SAVE DATA=YES
"""


def experiments(work):
    paths = []
    for name, text in (("raw.racp", RECORDING), ("spec.racp", PROCESSING)):
        paths.append(os.path.join(work, name))
        with open(paths[-1], "w") as f:
            f.write(text.format(station=STATION, incoherent=INCOHERENT))
    return paths


def timed(fn, cpu):
    """(wall seconds, processor seconds) of fn; ``cpu()`` reads the processor time of every
    process concerned."""
    c, t = cpu(), time.perf_counter()
    fn()
    return time.perf_counter() - t, cpu() - c


def own_cpu():
    """Processor seconds of this process (the client, and the local cluster's scheduler)
    and of the children it has waited for (the direct and serial replays)."""
    me, kids = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(
        resource.RUSAGE_CHILDREN
    )
    return me.ru_utime + me.ru_stime + kids.ru_utime + kids.ru_stime


def process_cpu(pid):
    """Processor seconds of a process and of the children it has waited for (a worker and
    the replays it ran)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(x) for x in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def replay(path, spec, out):
    res = subprocess.run(
        [BINARY, "--replay", path, "-rf", spec, "--data-dir", out],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        cwd=os.path.dirname(out),
    )
    if res.returncode != 0:
        sys.exit(f"the replay of {path} ended with {res.returncode}")


def data_tree(top):
    out = {}
    for root, _, files in os.walk(top):
        for n in files:
            if n.endswith((".r", ".pdata")):
                with open(os.path.join(root, n), "rb") as f:
                    out[os.path.relpath(os.path.join(root, n), top)] = f.read()
    return out


def tree_bytes(top, ext):
    return sum(
        os.path.getsize(os.path.join(r, n))
        for r, _, fs in os.walk(top)
        for n in fs
        if n.endswith(ext)
    )


def record(work, raw, days, blocks):
    for d in range(days):
        subprocess.run(
            [BINARY, "--cbsim", "-rf", raw, "--blocks", str(blocks)],
            cwd=work,
            check=True,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            env=dict(os.environ, RADAR_ACQ_TEST_CLOCK=str(DAY0 + d * 86400)),
        )
    archive = os.path.join(work, "rec")
    return archive, sorted(d for d in os.listdir(archive) if d.startswith("d"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--days", type=int, default=4)
    ap.add_argument(
        "--blocks",
        type=int,
        default=240,
        help=f"raw blocks per day (a multiple of the integration, {INCOHERENT})",
    )
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    if args.blocks % INCOHERENT or args.blocks <= 0:
        ap.error(f"--blocks {args.blocks}: a multiple of {INCOHERENT}")
    if not os.access(BINARY, os.X_OK):
        sys.exit(f"{BINARY} is not built")
    os.environ["TZ"] = "UTC0"
    from radarfiles import reprocess

    scratch = Scratch("bench-reprocess.")
    work = scratch.path
    try:
        raw, spec = experiments(work)
        archive, days = record(work, raw, args.days, args.blocks)
        middle = days[len(days) // 2]
        print(
            f"archive: {len(days)} days of {args.blocks} raw blocks, "
            f"{tree_bytes(archive, '.r') / 1e6:.0f} MB; {len(os.sched_getaffinity(0))} cores; "
            f"replayed through decoding, spectra and incoherent integration of {INCOHERENT}"
        )

        reprocess._quiet_dask()
        from distributed import Client

        t = time.perf_counter()
        cluster = reprocess.local_cluster(WORKERS)
        client = Client(cluster)
        # A worker imports the task's package when its first task arrives: once per
        # command, so it belongs with the cluster's start.
        client.run(importlib.import_module, "radarfiles.replayday")
        start_s = time.perf_counter() - t
        client.close()
        t = time.perf_counter()
        client = Client(cluster)
        connect_s = time.perf_counter() - t

        workers = list(client.run(os.getpid).values())

        def cluster_cpu():
            return own_cpu() + sum(process_cpu(p) for p in workers)

        split = {"replay": [], "after": []}  # inside each task, from the manifest

        def command(out, day=None):
            ns = argparse.Namespace(
                archive=archive,
                racp_file=spec,
                out=out,
                scheduler=None,
                workers=None,
                days=day[1:] if day else None,
                export=False,
                pictures=False,
                program=BINARY,
            )
            if reprocess.run(ns, out=io.StringIO(), client=client) != 0:
                sys.exit(f"radar-reprocess of {day or 'every day'} failed")
            with open(os.path.join(out, "manifest.json")) as f:
                for e in json.load(f)["days"].values():
                    split["replay"].append(e["replay_seconds"])
                    split["after"].append(e["seconds"] - e["replay_seconds"])

        rows = {"serial": [], "cluster": [], "direct": [], "one day": []}
        cpu = {k: [] for k in rows}
        out_mb = 0.0
        for r in range(args.repeat):
            s_out, c_out = os.path.join(work, f"s{r}"), os.path.join(work, f"c{r}")
            d_out, o_out = os.path.join(work, f"d{r}"), os.path.join(work, f"o{r}")
            day = os.path.join(archive, middle)
            for k, fn, measure in (
                ("serial", lambda: replay(archive, spec, s_out), own_cpu),
                ("cluster", lambda: command(c_out), cluster_cpu),
                ("direct", lambda: replay(day, spec, d_out), own_cpu),
                ("one day", lambda: command(o_out, middle), cluster_cpu),
            ):
                wall, used = timed(fn, measure)
                rows[k].append(wall)
                cpu[k].append(used)
            if data_tree(s_out) != data_tree(c_out):
                sys.exit("the cluster's files differ from the serial replay's")
            out_mb = tree_bytes(s_out, ".pdata") / 1e6
            for p in (s_out, c_out, d_out, o_out):
                scratch.remove(p)
        client.close()
        cluster.close()

        med = {k: statistics.median(v) for k, v in rows.items()}
        print(f"spectra stored: {out_mb:.0f} MB")
        cmed = {k: statistics.median(v) for k, v in cpu.items()}
        print("medians: wall time (each repetition), processor time of every process")
        for k, v in rows.items():
            print(
                f"{k:8s} {med[k]:7.3f} s ({', '.join(f'{x:.3f}' for x in v)}), "
                f"processor {cmed[k]:7.3f} s"
            )
        print(
            f"once per command, apart: local cluster start ({WORKERS} workers, the package "
            f"imported) {start_s:.2f} s, "
            f"client connection {connect_s:.2f} s"
        )
        print(
            f"speed-up, {WORKERS} workers against the serial replay: "
            f"{med['serial'] / med['cluster']:.2f}x (goal >= 1.6); with the cluster's start "
            f"and connection: {med['serial'] / (med['cluster'] + start_s + connect_s):.2f}x"
        )
        print(
            f"overhead of a day's task against its direct replay: "
            f"{100 * (med['one day'] / med['direct'] - 1):+.1f}% (goal <= 10%); "
            f"per day {med['one day'] - med['direct']:+.3f} s"
        )
        print(
            f"processor time: the cluster's against the serial replay's "
            f"{100 * (cmed['cluster'] / cmed['serial'] - 1):+.1f}%, a day's task against its "
            f"direct replay {100 * (cmed['one day'] / cmed['direct'] - 1):+.1f}%"
        )
        print(
            f"inside a task (median over every day): replay "
            f"{statistics.median(split['replay']):.3f} s, then checksums and moving "
            f"{statistics.median(split['after']):.3f} s"
        )
        print("stored bytes: identical to the serial replay")
        print(f"load average at the end: {', '.join(f'{x:.2f}' for x in os.getloadavg())}")
    finally:
        scratch.close()


if __name__ == "__main__":
    main()
