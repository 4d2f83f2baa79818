"""radar-status against status files made by hand (every verdict) and against the status
and metrics files of a real bounded run of the program, compared with the stored files.
"""

import json
import os
import socket
import subprocess

import pytest

import radarfiles
from radarfiles import status
from statusdoc import iso, status_doc
from program import BINARY, REPO, needs_program


# Every field the status file promises, version 1.
FIELDS = {
    "version",
    "state",
    "source",
    "experiment",
    "pid",
    "started",
    "updated",
    "last_block_time",
    "last_stored_time",
    "blocks_acquired",
    "blocks_stored",
    "blocks_not_stored",
    "blocks_stored_today",
    "blocks_not_stored_today",
    "current_file",
    "bytes_written_today",
    "free_disk_bytes",
    "storage_fail_reason",
    "processing_ms",
    "block_acquisition_ms",
    "processing_load",
    "restarts",
    "resyncs",
    "last_restart",
    "window",
    "host",
    "watchdog_s",
    "acquiring_since",
    "last_not_stored_time",
    "clock_steps",
    "last_clock_step",
}


def make_status(**changes):
    """A status of the program before it wrote the later fields, 5 s before NOW."""
    fields = dict(
        pid=42,
        last_stored_time=iso(NOW_S - 5.05),
        last_restart={"time": iso(NOW_S - 3605), "cause": "bad marker 0x1234 in transfer 17"},
        window={"start": "22:00", "end": "06:00"},
    )
    return status_doc(NOW_S, last=-5.1, updated=-5.0, later=False, **dict(fields, **changes))


NOW = "2026-12-13T02:00:05Z"
NOW_S = 1_797_127_205.0  # NOW in seconds since 1970


@pytest.mark.parametrize(
    "changes, result, last_line",
    [
        ({}, 0, "HEALTHY: recording, last block 5 s ago"),
        (
            {"state": "storage_failing", "storage_fail_reason": "No space left on device"},
            1,
            "DEGRADED: storage failing: No space left on device",
        ),
        (
            {"last_block_time": "2026-12-13T01:40:00Z"},
            2,
            "DOWN: no block for 1205 s (more than 100 s)",
        ),
        ({"state": "waiting", "last_block_time": None}, 0, "WAITING: waiting for the daily window"),
        ({"state": "ending"}, 2, "ENDED: the run has ended"),
    ],
)
def test_results(tmp_path, capsys, changes, result, last_line):
    """The health rule's verdict as the last line and the result (the rule itself is
    tested as a table in test_health.py)."""
    (tmp_path / "status.json").write_text(json.dumps(make_status(**changes)))
    assert status.main([str(tmp_path), "--now", NOW]) == result
    assert capsys.readouterr().out.splitlines()[-1].startswith(last_line)


def test_screen_shows_the_figures_an_operator_needs(tmp_path, capsys):
    path = tmp_path / "s.json"
    step = {"from": "2026-12-13T01:30:00Z", "to": "2026-12-13T00:30:00Z", "seconds": -3600}
    path.write_text(
        json.dumps(
            make_status(
                storage_fail_reason="No space left on device", clock_steps=2, last_clock_step=step
            )
        )
    )
    status.main([str(path), "--now", NOW])
    out = capsys.readouterr().out
    for text in (
        "EXP (zeda), pid 42: acquiring",
        "acquired 900, stored 890, not stored 10",
        "D2026347004.r",
        "written today 123.5 MB, free 5.0 GB",
        "FAILING: No space left on device",
        "mean 2.000 ms, max 7.500 ms",
        "of 80.000 ms (load 2.5 %)",
        "1 by the watchdog, 2 by the source",
        "bad marker 0x1234 in transfer 17",
        "22:00 to 06:00",
        "clock steps   2; last from 2026-12-13T01:30:00Z to 2026-12-13T00:30:00Z " "(-3600 s)",
    ):
        assert text in out


@pytest.mark.parametrize("content", [None, "{not json", json.dumps({"version": 2})])
def test_unreadable_status_gives_three(tmp_path, capsys, content):
    if content is not None:
        (tmp_path / "status.json").write_text(content)
    assert status.main([str(tmp_path)]) == 3
    assert "status file unreadable" in capsys.readouterr().err


@needs_program
def test_status_and_metrics_of_a_real_run_agree_with_the_stored_files(tmp_path):
    from prometheus_client.parser import text_string_to_metric_families

    racp = os.path.join(REPO, "examples", "raw.racp")
    (tmp_path / "run").mkdir()
    run = subprocess.run(
        [
            BINARY,
            "--cbsim",
            "-rf",
            racp,
            "--blocks",
            "7",
            "--metrics",
            "m.prom",
            "--status",
            "run/status.json",
        ],
        cwd=tmp_path,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stdout
    s = json.loads((tmp_path / "run" / "status.json").read_text())
    assert set(s) == FIELDS
    assert s["state"] == "ending" and s["source"] == "cbsim" and s["experiment"] == "SIMRAW"

    stored = sum(
        len(radarfiles.read_file(f).blocks) for f in radarfiles.data_files(tmp_path / "data")
    )
    assert stored == 7
    assert s["blocks_stored"] == s["blocks_stored_today"] == stored
    assert s["blocks_acquired"] >= stored and s["blocks_not_stored"] == 0
    assert s["bytes_written_today"] == sum(
        os.path.getsize(f) for f in radarfiles.data_files(tmp_path / "data")
    )
    assert status.parse_time(s["started"]) <= status.parse_time(s["last_stored_time"])
    assert s["processing_ms"]["max"] >= s["processing_ms"]["mean"] > 0
    assert s["block_acquisition_ms"] == pytest.approx(100 * 2 * 150 / 299792.458 * 1000, rel=1e-3)
    assert s["processing_load"] == pytest.approx(
        s["processing_ms"]["mean"] / s["block_acquisition_ms"], rel=1e-3
    )
    assert s["last_restart"] is None and s["window"] is None
    # What the health rule needs: whose process, the watchdog period, since when blocks
    # are due, and no block left unstored.
    assert s["host"] == socket.gethostname() and s["watchdog_s"] == 100
    assert status.parse_time(s["started"]) <= status.parse_time(s["acquiring_since"])
    assert s["last_not_stored_time"] is None
    assert s["clock_steps"] == 0 and s["last_clock_step"] is None

    families = {
        f.name: f for f in text_string_to_metric_families((tmp_path / "m.prom").read_text())
    }
    value = {
        (smp.name, tuple(sorted(smp.labels.items()))): smp.value
        for f in families.values()
        for smp in f.samples
    }
    assert value[("radar_acq_blocks_stored_total", ())] == stored
    assert value[("radar_acq_blocks_acquired_total", ())] == s["blocks_acquired"]
    assert value[("radar_acq_state", (("state", "ending"),))] == 1
    assert sum(v for (n, _), v in value.items() if n == "radar_acq_state") == 1
    info = families["radar_acq_info"].samples[0]
    assert (
        info.value == 1
        and info.labels["experiment"] == "SIMRAW"
        and info.labels["source"] == "cbsim"
    )
    assert value[("radar_acq_watchdog_seconds", ())] == 100
    assert value[("radar_acq_updated_timestamp_seconds", ())] == pytest.approx(
        status.parse_time(s["updated"]).timestamp(), abs=1
    )
    assert value[("radar_acq_last_stored_timestamp_seconds", ())] == pytest.approx(
        status.parse_time(s["last_stored_time"]).timestamp(), abs=0.002
    )

    # The tool on the finished run: the figures, and 2 because the run has ended.
    tool = subprocess.run(
        [os.path.join(REPO, "tools", "radar-status"), str(tmp_path / "run")],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert tool.returncode == 2
    assert f"stored {stored}" in tool.stdout and "ENDED: the run has ended" in tool.stdout
