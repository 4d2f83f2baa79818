#!/usr/bin/python3
"""Archive reprocessing: radar-reprocess with two local workers against one serial replay
of the same archive, and the cost of a day's task against a direct replay of that day,
measured in the same run.

    /usr/bin/python3 bench/bench_reprocess.py [--days 6] [--blocks 60] [--repeat 3]

The archive is recorded first by the simulated source under the test clock (one run per
day, --blocks raw blocks each of bench/reference-spectra.racp's dimensions: 4 channels,
1000 heights, 128 profiles, 2 MB a block), then replayed through that spectra experiment.
Each repetition times, in turn:
  serial   radar-acq --replay ARCHIVE (every day, one process)
  cluster  radar-reprocess's tasks on a local cluster of 2 single-threaded workers that is
           already running (its start is printed apart: once per run of the command)
  direct   radar-acq --replay ARCHIVE/dYYYYDDD of the middle day
  one day  radar-reprocess --days of that day on the same cluster (client, manifest,
           task, checksums and the move into OUT included)
Medians over the repetitions; the stored bytes of both sides are compared. Goals: the
speed-up >= 1.6 on 2 cores, the overhead of a day's task <= 10%.
"""

import argparse
import io
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tools"))
BINARY = os.environ.get("RADAR_ACQ", os.path.join(REPO, "build", "radar-acq"))
DAY0 = 1796947200 + 3600  # 2026-12-11 01:00 UTC

# The reference spectra experiment (4 channels, 1000 heights, 128 profiles, FFT 128, ten
# pairs, channel DC, 10 incoherent integrations), and the raw recording it replays.
REFERENCE = os.path.join(HERE, "reference-spectra.racp")
SPECTRA_ONLY = (
    "EXPERIMENT TYPE",
    "DATATYPE",
    "PROCESS DATA",
    "FFTPOINTS",
    "INCOHERENT",
    "SAVE CHANNELS DC",
    "TOTAL SPECTRAL",
    "SPEC_COMB",
    "SAVE DATA",
)


def experiments(work):
    with open(REFERENCE) as f:
        lines = f.read().splitlines()
    raw = [ln for ln in lines if not ln.startswith(SPECTRA_ONLY)] + [
        "EXPERIMENT TYPE=EXP_RAW_DATA",
        "DATATYPE=SHORT",
        "RAW DATA BLOCKS=10",
        "RAW DATA DIRECTORY=rec",
        "SAVE DATA=YES",
    ]
    spec = [ln for ln in lines if not ln.startswith("PROCESS DATA DIRECTORY")]
    spec.insert(-1, "PROCESS DATA DIRECTORY=spec")  # before SAVE DATA, which ends it
    paths = []
    for name, body in (("raw.racp", raw), ("spec.racp", spec)):
        paths.append(os.path.join(work, name))
        with open(paths[-1], "w") as f:
            f.write("\n".join(body) + "\n")
    return paths


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--days", type=int, default=6)
    ap.add_argument("--blocks", type=int, default=60, help="raw blocks per day (a multiple of 10)")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    if not os.access(BINARY, os.X_OK):
        sys.exit(f"{BINARY} is not built")
    os.environ["TZ"] = "UTC0"
    from radarfiles import reprocess

    work = tempfile.mkdtemp(prefix="bench-reprocess.")
    try:
        _, spec = experiments(work)
        for d in range(args.days):
            subprocess.run(
                [BINARY, "--cbsim", "-rf", "raw.racp", "--blocks", str(args.blocks)],
                cwd=work,
                check=True,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                env=dict(os.environ, RADAR_ACQ_TEST_CLOCK=str(DAY0 + d * 86400)),
            )
        archive = os.path.join(work, "rec")
        days = sorted(os.listdir(archive))
        days = [d for d in days if d.startswith("d")]
        middle = days[len(days) // 2]
        size = sum(
            os.path.getsize(os.path.join(r, n))
            for r, _, fs in os.walk(archive)
            for n in fs
            if n.endswith(".r")
        )
        print(
            f"archive: {len(days)} days of {args.blocks} raw blocks, {size / 1e6:.0f} MB; "
            f"{os.cpu_count()} cores"
        )

        reprocess._quiet_dask()
        from distributed import LocalCluster

        t = time.perf_counter()
        cluster = LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
        )
        start_s = time.perf_counter() - t

        def command(out, day=None):
            argv = [archive, "-rf", spec, "-o", out, "--scheduler", cluster.scheduler_address]
            if day:
                argv += ["--days", day[1:]]
            ns = argparse.Namespace(
                archive=archive,
                racp_file=spec,
                out=out,
                scheduler=cluster.scheduler_address,
                workers=None,
                days=day[1:] if day else None,
                export=False,
                pictures=False,
                program=BINARY,
            )
            if reprocess.run(ns, out=io.StringIO()) != 0:
                sys.exit(f"radar-reprocess {' '.join(argv)} failed")
            with open(os.path.join(out, "manifest.json")) as f:
                for e in json.load(f)["days"].values():
                    split["replay"].append(e["replay_seconds"])
                    split["after"].append(e["seconds"] - e["replay_seconds"])

        rows = {"serial": [], "cluster": [], "direct": [], "one day": []}
        split = {"replay": [], "after": []}  # inside each task, from the manifest
        for r in range(args.repeat):
            s_out, c_out = os.path.join(work, f"s{r}"), os.path.join(work, f"c{r}")
            d_out, o_out = os.path.join(work, f"d{r}"), os.path.join(work, f"o{r}")
            rows["serial"].append(timed(lambda: replay(archive, spec, s_out)))
            rows["cluster"].append(timed(lambda: command(c_out)))
            rows["direct"].append(timed(lambda: replay(os.path.join(archive, middle), spec, d_out)))
            rows["one day"].append(timed(lambda: command(o_out, middle)))
            same = data_tree(s_out) == data_tree(c_out)
            if not same:
                sys.exit("the cluster's files differ from the serial replay's")
            for p in (s_out, c_out, d_out, o_out):
                shutil.rmtree(p)
        cluster.close()

        med = {k: statistics.median(v) for k, v in rows.items()}
        for k, v in rows.items():
            print(f"{k:8s} median {med[k]:7.3f} s   ({', '.join(f'{x:.3f}' for x in v)})")
        print(f"local cluster start (2 workers): {start_s:.2f} s, once per command")
        print(
            f"speed-up, 2 workers against the serial replay: "
            f"{med['serial'] / med['cluster']:.2f}x (goal >= 1.6); with the cluster's start: "
            f"{med['serial'] / (med['cluster'] + start_s):.2f}x"
        )
        print(
            f"overhead of a day's task against its direct replay: "
            f"{100 * (med['one day'] / med['direct'] - 1):+.1f}% (goal <= 10%); "
            f"per day {med['one day'] - med['direct']:+.3f} s"
        )
        print(
            f"inside a task (median over every day): replay "
            f"{statistics.median(split['replay']):.3f} s, then checksums and moving "
            f"{statistics.median(split['after']):.3f} s"
        )
        print("stored bytes: identical to the serial replay")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
