"""The station page's HTML, made from plain values: the station's state, the days with
pictures and the pictures' names and versions. It reads no file; what it shows is
gathered by the watcher (``webdir``).

Every page carries the banner of the station's health (green while it records, blue
while it waits for its window, orange when degraded, red when down, grey when the run has
ended or the status file is unreadable) and reloads itself; a script ages the last block
in the browser between two rewrites and says so when the page itself goes stale. An
earlier day's page is an archive: no state, no reload.
"""

from __future__ import annotations

import datetime as _dt
import html
from dataclasses import dataclass, field

from .. import format as fmt
from .. import health
from .station import Station, iso

PAGE_RELOAD_S = 30  # the browser reloads the page this often
PAGE_STALE_S = 120  # a page not rewritten for this long says so in the browser

_age = health.ago


@dataclass
class PageFacts:
    """What a page shows besides the station's state."""

    data_dir: str
    status_path: str
    command: str  # that writes the page
    days: list  # keys ("dYYYYDDD") of the days with pictures, oldest first
    key: str | None = None  # the day the page shows; None before there is any
    pictures: list = field(default_factory=list)  # (name, version) of the day's pictures
    latest: list = field(default_factory=list)  # (name, version) of the latest spectra


STYLE = """
body { font-family: sans-serif; margin: 0; background: #fafafa; color: #222; }
main { padding: 0 1em 2em 1em; }
.banner { padding: 0.6em 1em; margin: 0 0 1em 0; font-size: 1.4em; font-weight: bold;
          color: white; }
.healthy { background: #2e7d32; } .waiting { background: #1565c0; }
.degraded { background: #ef6c00; } .down { background: #c62828; }
.ended, .unknown { background: #616161; }
table.status td { padding: 0.15em 1em 0.15em 0; vertical-align: top; }
table.status td:first-child { color: #555; }
img { max-width: 100%; border: 1px solid #ccc; background: white; margin: 0.3em 0; }
nav { margin-top: 0.8em; } nav a { margin-right: 0.8em; } .small { color: #666; font-size: 0.85em; }
"""

SCRIPT = """
(function () {
  var limit = %(limit)d, lastBlock = %(last)s, written = %(written)d;
  function age(s) {
    s = Math.max(0, Math.floor(s));
    if (s < 120) return s + " s";
    if (s < 7200) return Math.floor(s / 60) + " min";
    return Math.floor(s / 3600) + " h " + Math.floor(s %% 3600 / 60) + " min";
  }
  function tick() {
    var now = Date.now() / 1000, banner = document.getElementById("banner");
    if (lastBlock !== null)
      document.querySelectorAll(".age").forEach(function (el) {
        el.textContent = age(now - lastBlock);
      });
    if (now - written > %(page_stale)d && banner.className.indexOf("down") < 0) {
      banner.className = "banner down";
      banner.textContent = "STALE: this page was written " + age(now - written) +
        " ago: the station page is not being updated";
    } else if (lastBlock !== null && now - lastBlock > limit &&
               banner.className.indexOf("healthy") >= 0) {
      // The health rule between two rewrites: no block for longer than its limit.
      banner.className = "banner down";
      banner.textContent = "DOWN: no block for " + age(now - lastBlock);
    }
  }
  document.querySelectorAll("img").forEach(function (img) {
    function mark() { img.setAttribute("data-state",
                                       img.naturalWidth > 0 ? "loaded" : "broken"); }
    if (img.complete) mark(); else { img.addEventListener("load", mark);
                                     img.addEventListener("error", mark); }
  });
  tick(); setInterval(tick, 1000);
})();
"""


def render_page(station: Station, facts: PageFacts, now, prefix, latest, top=False) -> str:
    """The page of day ``facts.key``: the top page (``top``), the latest day's page
    (``latest``: with the state and the latest spectra) or an earlier day's; ``prefix``
    leads from the page's directory to the top of the web directory."""
    e = html.escape
    key, keys = facts.key, facts.days
    live = latest or top  # an earlier day's page is an archive: no state, no reload
    parts = [
        "<!DOCTYPE html>",
        "<html lang='en'><head><meta charset='utf-8'>",
        f"<meta http-equiv='refresh' content='{PAGE_RELOAD_S}'>" if live else "",
        f"<title>radar-acq station — {e(key or 'no data yet')}</title>",
        f"<style>{STYLE}</style></head><body>",
    ]
    if live:
        headline = e(station.headline)
        if station.level == health.HEALTHY and station.last_block is not None:
            # The age ticks on in the browser between two rewrites of the page.
            age = e(_age(now - station.last_block))
            headline = headline.replace(age, f"<span class='age'>{age}</span>", 1)
        parts.append(f"<div id='banner' class='banner {station.level}'>{headline}</div>")
    parts.append("<main>")
    if live:
        rows = []
        for label, text in station.rows:
            if label == "last block" and station.last_block is not None:
                text = (
                    f"{iso(station.last_block)} (<span class='age'>"
                    f"{e(_age(now - station.last_block))}</span> ago)"
                )
                rows.append(f"<tr><td>{e(label)}</td><td>{text}</td></tr>")
            else:
                rows.append(f"<tr><td>{e(label)}</td><td>{e(text)}</td></tr>")
        parts.append("<table class='status'>" + "".join(rows) + "</table>")
    links = " ".join(
        f"<a href='{prefix}{k}/index.html'>{_day_label(k)}</a>"
        if k != key
        else f"<b>{_day_label(k)}</b>"
        for k in reversed(keys)
    )
    parts.append(
        f"<nav>Days: {links or 'none yet'}"
        + (f" · <a href='{prefix}index.html'>live page</a>" if not top else "")
        + "</nav>"
    )
    if key:
        parts.append(f"<h2>{e(_day_label(key))}</h2>")
        for name, version in facts.pictures:
            src = f"{prefix}{key}/{name}" if top else name
            parts.append(_img(src, version, name))
        if latest and facts.latest:
            parts.append("<h2>Latest spectra</h2>")
            for name, version in facts.latest:
                parts.append(_img(("" if top else "../") + name, version, name))
    else:
        parts.append("<p>No data files yet in " + e(facts.data_dir) + ".</p>")
    parts.append(
        f"<p class='small'>Written {iso(now)} by {e(facts.command)} "
        f"from {e(facts.data_dir)}"
        + (
            f"; status {e(facts.status_path)}; down after {_age(station.limit_s)} without "
            "a block."
            if live
            else "."
        )
        + "</p></main>"
    )
    if live:
        script = SCRIPT % {
            "limit": int(station.limit_s),
            "written": int(now),
            "page_stale": PAGE_STALE_S,
            "last": "null" if station.last_block is None else f"{station.last_block:.3f}",
        }
        parts.append(f"<script>{script}</script>")
    parts.append("</body></html>")
    return "\n".join(parts) + "\n"


def _img(src, version, alt):
    return f"<div><img src='{html.escape(src)}?v={version}' alt='{html.escape(alt)}'>" "</div>"


def _day_label(key):
    m = fmt.DAY_DIR.match(key)
    year, doy = int(m.group(1)), int(m.group(2))
    date = _dt.date(year, 1, 1) + _dt.timedelta(days=doy - 1)
    return f"{date:%Y-%m-%d}"
