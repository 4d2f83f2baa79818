"""The alert rules (packaging/radar-acq-alerts.yml) and the dashboard's health panel are
the health rule of radarfiles.health: promtool checks the rules, and evaluates them on
stations whose metrics say what a table of status files says; every station gets the
verdict the Python rule gives its status file."""

import json
import os
import re
import shutil
import subprocess

import pytest

from radarfiles import health

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RULES = os.path.join(REPO, "packaging", "radar-acq-alerts.yml")
DASHBOARD = os.path.join(REPO, "packaging", "radar-acq-dashboard.json")
PROMTOOL = shutil.which("promtool")
needs_promtool = pytest.mark.skipif(PROMTOOL is None, reason="Debian's promtool is not installed")

T = 1200.0  # the evaluation time: 20 minutes into the test's series
CODE = {"healthy": 0, "waiting": 1, "degraded": 2, "down": 3, "ended": 4}

# Stations: the state, and how long ago (seconds) the status was updated, the last block
# came, a block was not stored and the source restarted (None: never); block time and
# watchdog period in seconds.
STATIONS = {
    "healthy": dict(state="acquiring", updated=1, block=2),
    "waiting": dict(state="waiting", updated=1, block=None),
    "waiting-old-block": dict(state="waiting", updated=1, block=900),
    "storage": dict(state="storage_failing", updated=1, block=1),
    "restarting": dict(state="restarting", updated=1, block=30),
    "killed": dict(state="acquiring", updated=600, block=600),
    "hung": dict(state="acquiring", updated=101, block=1),
    "ended": dict(state="ending", updated=900, block=900),
    "no-block-101": dict(state="acquiring", updated=1, block=101),
    "no-block-99": dict(state="acquiring", updated=1, block=99),
    "slow-140": dict(state="acquiring", updated=1, block=140, block_s=50.0),
    "slow-151": dict(state="acquiring", updated=1, block=151, block_s=50.0),
    "test-watchdog": dict(state="acquiring", updated=1, block=5, watchdog=2.0),
    "first-due": dict(state="acquiring", updated=1, block=None, since=30),
    "first-overdue": dict(state="acquiring", updated=1, block=None, since=300),
    "not-stored-5m": dict(state="acquiring", updated=1, block=1, not_stored=300),
    "not-stored-11m": dict(state="acquiring", updated=1, block=1, not_stored=660),
    "restart-30m": dict(state="acquiring", updated=1, block=1, restart=1800),
    "restart-61m": dict(state="acquiring", updated=1, block=1, restart=3660),
}


def iso(t):
    import datetime as dt

    return dt.datetime.fromtimestamp(t, dt.timezone.utc).isoformat().replace("+00:00", "Z")


def status_of(c, now):
    at = lambda age: None if age is None else iso(now - age)  # noqa: E731
    restart = c.get("restart")
    return health.check_status(
        {
            "version": 1,
            "state": c["state"],
            "source": "zeda",
            "experiment": "E",
            "pid": 1,
            "started": iso(now - 1200),
            "updated": at(c["updated"]),
            "last_block_time": at(c["block"]),
            "last_stored_time": at(c["block"]),
            "blocks_acquired": 1,
            "blocks_stored": 1,
            "blocks_not_stored": 0,
            "blocks_stored_today": 1,
            "blocks_not_stored_today": 0,
            "current_file": None,
            "bytes_written_today": 0,
            "free_disk_bytes": None,
            "storage_fail_reason": "full" if c["state"] == "storage_failing" else None,
            "processing_ms": {"last": 1, "mean": 1, "max": 1},
            "block_acquisition_ms": 1000 * c.get("block_s", 0.08),
            "processing_load": 0.01,
            "restarts": 0,
            "resyncs": 0,
            "last_restart": None if restart is None else {"time": at(restart), "cause": "x"},
            "window": None,
            "watchdog_s": c.get("watchdog", 100.0),
            "acquiring_since": at(c.get("since", 1100)),
            "last_not_stored_time": at(c.get("not_stored")),
        }
    )


def series_of(name, c):
    """The station's metrics over the 20 minutes up to T, as a node exporter serves them."""
    labels = f'instance="{name}",job="radar"'
    out = []

    def gauge(metric, value, extra=""):
        out.append({"series": f"{metric}{{{labels}{extra}}}", "values": f"{value}x20"})

    for state in health.STATES:
        gauge("radar_acq_state", int(state == c["state"]), f',state="{state}"')
    gauge("radar_acq_start_time_seconds", 0)
    gauge("radar_acq_updated_timestamp_seconds", T - c["updated"])
    gauge("radar_acq_block_acquisition_seconds", c.get("block_s", 0.08))
    gauge("radar_acq_watchdog_seconds", c.get("watchdog", 100.0))
    if c["state"] != "waiting":
        gauge("radar_acq_acquiring_since_timestamp_seconds", T - c.get("since", 1100))
    for metric, key in (
        ("radar_acq_last_block_timestamp_seconds", "block"),
        ("radar_acq_last_not_stored_timestamp_seconds", "not_stored"),
        ("radar_acq_last_restart_timestamp_seconds", "restart"),
    ):
        if c.get(key) is not None:
            gauge(metric, T - c[key])
    return out


def health_expr_of_rules():
    import yaml

    with open(RULES, encoding="utf-8") as fh:
        rules = yaml.safe_load(fh)
    return next(
        r["expr"]
        for g in rules["groups"]
        for r in g["rules"]
        if r.get("record") == "radar_acq:health"
    )


@needs_promtool
def test_promtool_checks_the_rules():
    res = subprocess.run(
        [PROMTOOL, "check", "rules", RULES], capture_output=True, text=True, timeout=60
    )
    assert res.returncode == 0 and "SUCCESS: 4 rules found" in res.stdout, res


@needs_promtool
def test_the_rules_judge_as_the_health_rule(tmp_path):
    expected = {}
    for name, c in STATIONS.items():
        verdict = health.judge(status_of(c, 1.8e9), 1.8e9, None)  # the same ages
        expected[name] = CODE[verdict.state]
    # The table covers every state.
    assert set(expected.values()) == set(CODE.values()), expected
    test = {
        "rule_files": [RULES],
        "evaluation_interval": "1m",
        "tests": [
            {
                "interval": "1m",
                "input_series": [s for name, c in STATIONS.items() for s in series_of(name, c)],
                "promql_expr_test": [
                    {
                        "expr": "radar_acq:health",
                        "eval_time": "20m",
                        "exp_samples": [
                            {
                                "labels": f'radar_acq:health{{instance="{name}",job="radar"}}',
                                "value": value,
                            }
                            for name, value in expected.items()
                        ],
                    }
                ],
                "alert_rule_test": [
                    {
                        "alertname": "RadarAcqDown",
                        "eval_time": "20m",
                        "exp_alerts": [
                            {
                                "exp_labels": {
                                    "severity": "critical",
                                    "instance": name,
                                    "job": "radar",
                                },
                                "exp_annotations": {
                                    "summary": f"radar-acq on {name} is down",
                                    "description": _description("RadarAcqDown"),
                                },
                            }
                            for name, value in expected.items()
                            if value == 3
                        ],
                    }
                ],
            }
        ],
    }
    path = tmp_path / "health-test.yml"
    path.write_text(json.dumps(test))  # JSON is YAML
    res = subprocess.run(
        [PROMTOOL, "test", "rules", str(path)], capture_output=True, text=True, timeout=120
    )
    assert res.returncode == 0, res.stdout + res.stderr


def _description(alert):
    import yaml

    with open(RULES, encoding="utf-8") as fh:
        rules = yaml.safe_load(fh)
    return next(
        r["annotations"]["description"]
        for g in rules["groups"]
        for r in g["rules"]
        if r.get("alert") == alert
    )


def test_the_dashboard_shows_the_same_health():
    """The Health panel computes the recorded rule's expression itself (so it works
    without the rules loaded) and colours each state; the last block's age is shown only
    while blocks are due, so waiting for the window is not red."""
    with open(DASHBOARD, encoding="utf-8") as fh:
        dash = json.load(fh)
    panels = {p["title"]: p for p in dash["panels"]}

    def squash(text):  # the panel's own selection of stations left out
        text = text.replace('{instance=~"$instance"}', "").replace('instance=~"$instance",', "")
        return re.sub(r"\s+", " ", text).strip()

    assert squash(panels["Health"]["targets"][0]["expr"]) == squash(health_expr_of_rules())
    mapping = panels["Health"]["fieldConfig"]["defaults"]["mappings"][0]["options"]
    assert {mapping[str(v)]["text"]: mapping[str(v)]["color"] for v in CODE.values()} == {
        "healthy": "green",
        "waiting": "blue",
        "degraded": "orange",
        "down": "red",
        "ended": "grey",
    }
    age = panels["Last block age"]
    assert 'state="waiting"' in age["targets"][0]["expr"]
    assert age["fieldConfig"]["defaults"]["noValue"] == "waiting for the window"


@needs_promtool
def test_every_dashboard_query_parses(tmp_path):
    with open(DASHBOARD, encoding="utf-8") as fh:
        dash = json.load(fh)
    exprs = [t["expr"].replace("$instance", ".*") for p in dash["panels"] for t in p["targets"]]
    rules = {
        "groups": [
            {
                "name": "dashboard",
                "rules": [
                    {"record": f"dashboard:query{i}", "expr": e} for i, e in enumerate(exprs)
                ],
            }
        ]
    }
    path = tmp_path / "dashboard-queries.yml"
    path.write_text(json.dumps(rules))
    res = subprocess.run(
        [PROMTOOL, "check", "rules", str(path)], capture_output=True, text=True, timeout=60
    )
    assert res.returncode == 0, res.stdout + res.stderr
