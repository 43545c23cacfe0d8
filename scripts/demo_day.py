#!/usr/bin/env python3
"""The main job's busy day.

  demo_day.py scenario OUT       writes the day's scenario for qvhost
  demo_day.py report DEMO_DIR [--store URL]
                                 prints the table that reconciles the whole path
                                 (from the PostgreSQL store at URL when given)

The day: thousands of visits from several server threads, a few long
sessions that the plug-in cuts hourly, visits to a blocked presentation and
one visit under 2 seconds."""

import os
import random
import sqlite3
import time
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import json  # noqa: E402
from qvtest import BIN, Scenario, parse_time_text, psql, reconcile  # noqa: E402

DAY = 24 * 3600
VISITS = 6000
THREADS = 8
BLOCKED = ("rehearsal/",)
MIN_SESSION = 60  # the report's qualifying session length


def scenario(out):
    rng = random.Random(20261212)
    s = Scenario()
    s.start()
    names = ["news/morning", "sport/live", "music/concert-%d", "kids/cartoons", "film/trailer-%d",
             "talk/Tom & Jerry's <special>", "rehearsal/studio-b"]
    for i in range(VISITS):
        user = 100_000 + i
        opened = 5 + int(i * (DAY - 3 * 3600) / VISITS)
        if i % 500 == 7:
            held = rng.randint(3 * 3600, 5 * 3600)   # long: cut into hourly pieces
        else:
            held = rng.randint(2, 1800)
        name = rng.choice(names)
        if "%d" in name:
            name = name % rng.randint(1, 40)
        s.visit(user, opened, opened + held, thread=1 + i % THREADS,
                name=name.replace("%", "%25").replace(" ", "%20").replace("&", "%26"),
                ip="10.%d.%d.%d" % (i % 200, (i // 200) % 250, 1 + i % 250))
    s.visit(99_999, 600, 601, thread=2)           # a visit under 2 seconds
    with open(out, "w") as f:
        f.write(s.text(until=DAY + 3600))


def sqlite_figures(demo):
    """(stored sessions, uploads, entries, heartbeats) from the SQLite store."""
    db = sqlite3.connect(os.path.join(demo, "receiver", "receiver.db"))
    stored = {}
    for client, start, end in db.execute("SELECT client_id, start_time, end_time FROM sessions WHERE damaged = 0"):
        stored.setdefault(client, []).append((parse_time_text(start), parse_time_text(end)))
    uploads = db.execute("SELECT count(*) FROM uploads").fetchone()[0]
    entries = db.execute("SELECT count(*) FROM sessions").fetchone()[0]
    heartbeats = db.execute("SELECT count(*) FROM heartbeats").fetchone()[0]
    return stored, uploads, entries, heartbeats


def postgresql_figures(url):
    """The same figures from the PostgreSQL store: the sessions and heartbeats
    as the receiver lists them, the uploads counted in the database."""
    def rows(*command):
        out = subprocess.run([os.path.join(BIN, "qvreceiver")] + list(command) + ["--store", url],
                             stdout=subprocess.PIPE, check=True, text=True, errors="replace").stdout
        return [line.split("\t") for line in out.splitlines() if line]
    stored = {}
    sessions = rows("sessions")
    for row in sessions:
        stored.setdefault(row[4], []).append((parse_time_text(row[2]), parse_time_text(row[3])))
    uploads = int(psql(url, "SELECT count(*) FROM uploads")[0][0])
    entries = len(sessions) + len(rows("sessions", "--damaged"))
    return stored, uploads, entries, len(rows("heartbeats"))


def report(demo, store=None):
    truth_path = os.path.join(demo, "truth.tsv")
    truth = []
    with open(truth_path) as f:
        for line in f:
            user, _guid, opened, closed, name = line.rstrip("\n").split("\t")
            truth.append((int(user), int(opened), int(closed), name.replace("%20", " ")))
    stored, uploads, entries, heartbeats = postgresql_figures(store) if store else sqlite_figures(demo)
    logs = os.path.join(demo, "logs")
    waiting = [n for n in os.listdir(logs) if n.startswith("Quorvel") and n.endswith(".log")]
    with open(os.path.join(demo, "day.txt")) as f:
        opens = sum(1 for line in f if line.startswith("event 4"))
    result = reconcile(truth, stored, BLOCKED)
    blocked = sum(1 for t in truth if any(b in t[3] for b in BLOCKED))
    short = sum(1 for t in truth if t[2] - t[1] < 2)
    rows = [
        ("visits delivered (open and close)", "%d opens, %d closes" % (opens, len(truth))),
        ("  of them blocked / under 2 seconds", "%d / %d" % (blocked, short)),
        ("sessions logged (expected)", len(result.expected)),
        ("entries written (hourly pieces included)", entries),
        ("files finished", uploads + len(waiting)),
        ("files uploaded", uploads),
        ("files still waiting", len(waiting)),
        ("sessions stored at the receiver", len(stored)),
        ("heartbeats stored at the receiver", heartbeats),
        ("expected sessions missing", len(result.missing)),
        ("sessions stored twice or broken", len(result.doubled)),
    ]
    # The receiver's report joins the hourly pieces again: over the whole
    # day, its sessions and short sessions are the delivered visits, and its
    # listening the visits' own (short ones left out).
    store_args = ["--store", store] if store else ["--data", os.path.join(demo, "receiver")]
    first = min(t[1] for t in result.expected)
    last = max(t[2] for t in result.expected)
    day_text = lambda seconds: time.strftime("%Y-%m-%d", time.gmtime(seconds))
    report = json.loads(subprocess.run([os.path.join(BIN, "qvreceiver"), "report", "--by", "day", "--daypart", "Whole day",
                                        "--from", day_text(first), "--to", day_text(last), "--format", "json"]
                                       + store_args, stdout=subprocess.PIPE, check=True, text=True).stdout)
    total = report["totals"][0]
    said = (total["sessions"], total["short_sessions"], total["listening_seconds"])
    short = [t for t in result.expected if t[2] - t[1] < MIN_SESSION]
    truth_said = (len(result.expected) - len(short), len(short),
                  sum(t[2] - t[1] for t in result.expected if t[2] - t[1] >= MIN_SESSION))
    rows.append(("report: sessions, short sessions, listening s", "%d, %d, %d" % said))
    rows.append(("  the same worked out from the visits", "%d, %d, %d" % truth_said))
    rows.append(("  sessions + short sessions = visits delivered", "%d = %d" % (said[0] + said[1], len(result.expected))))
    width = max(len(r[0]) for r in rows)
    print()
    for label, value in rows:
        print("  %-*s  %s" % (width, label, value))
    print()
    return 0 if not result.missing and not result.doubled and not result.extra and said == truth_said else 1


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "scenario":
        scenario(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "report":
        sys.exit(report(sys.argv[2]))
    elif len(sys.argv) == 5 and sys.argv[1] == "report" and sys.argv[3] == "--store":
        sys.exit(report(sys.argv[2], sys.argv[4]))
    else:
        sys.exit(__doc__)
