"""The receiver's dashboard in headless Chromium, against a store filled as
the main job fills it (the busy day played through qvhost, the receiver out
of service for its first connections), the day ending as it is played and
the auditor's clock in India (UTC+05:30): the page loads without an error of
any kind and without a request beyond its own server, stays readable on a
phone, and its figures are the ones `qvreceiver report` and the store give.
The screenshots are kept in the build folder (dashboard.png,
dashboard-phone.png)."""

import calendar
import json
import os
import re
import subprocess
import sys
import time
import unittest
from unittest import mock

from browser import DESKTOP, PHONE, Browser, BrowserError, basic_authorization, chromium_unavailable
from qvtest import BIN, Installation, Scenario, read_text, reconcile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import demo_day  # noqa: E402

BUILD = os.path.dirname(os.path.abspath(BIN))
ADMIN_PASSWORD = "adm-Zr4-never-shown"
# A quarter of the main job's visits: the same kinds of traffic, short enough
# for the sanitizer builds.
VISITS = 1500
# The auditor's zone, as POSIX writes it (no zone database needed), and its offset.
AUDITOR_TZ = "IST-5:30"
AUDITOR_OFFSET = 5 * 3600 + 1800
DAYPARTS = ("Mon-Sun 06-24 Mon-Sun 06:00-24:00", "Evenings Mon-Sun 18:00-24:00", "Weekend Sat-Sun 00:00-24:00",
            "Whole day Mon-Sun 00:00-24:00")
# The page's measure -> the report's field.
MEASURES = {"sessions": "sessions", "short": "short_sessions", "tlh": "listening_hours", "aqh": "aqh",
            "peak": "peak", "cume": "cume", "tsl": "tsl", "active": "average_active"}
# A daypart the report has no row for, as the page shows it.
NOTHING = {"sessions": 0, "short_sessions": 0, "listening_hours": "0.00", "listening_seconds": 0, "aqh": "0.00",
           "peak": 0, "cume": 0, "tsl": "0:00", "average_active": "0.00"}


def unavailable():
    """Why this row cannot run here, or None."""
    why = chromium_unavailable()
    if why:
        return why
    qvreceiver = os.path.join(BIN, "qvreceiver")
    if subprocess.run([qvreceiver, "admin-password", "--help"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL, timeout=30).returncode != 0:
        return "qvreceiver has no admin listener (qvreceiver admin-password --help fails)"
    return None


class Dashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.why = unavailable()
        if cls.why:
            return
        cls.inst = Installation("dashboard", settings={"BroadcasterId": "demo-broadcaster", "MaxRecords": "200"},
                                block="rehearsal/\n")
        try:
            cls.fill()
            cls.serve()
            cls.browser = Browser().__enter__()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.why:
            return
        if getattr(cls, "browser", None):
            cls.browser.close()
        if getattr(cls, "admin", None):
            cls.admin.terminate()
            try:
                cls.admin.wait(20)
            except subprocess.TimeoutExpired:
                cls.admin.kill()
                cls.admin.wait()
            said = cls.admin.stderr.read()
            cls.admin.stderr.close()
            if "Sanitizer" in said:
                cls.inst.close()
                raise AssertionError("qvreceiver serve: " + said)
        cls.inst.close()

    @classmethod
    def fill(cls):
        """The busy day through the plug-in into the receiver, which refuses
        its first connections as in the main job, on an auditor's clock in
        India, the day (and its hour after) ending as the play starts. The
        simulated day passes in seconds, so its uploads' times are hours from
        their arrival; then one visit on the real clock, whose file the
        plug-in finishes at its first update (ServerUpdateInterval, 15
        minutes) and sends within the minute after: its upload's time is
        the time it arrives, and the receiver learns UTC+05:30."""
        inst = cls.inst
        inst.start_receiver("--fault", "close", "--fault-first", "5")
        day = os.path.join(inst.dir, "day.txt")
        with mock.patch.object(demo_day, "VISITS", VISITS):
            demo_day.scenario(day)
        now = Scenario()
        now.start()
        now.visit(900_000, 5, 125, name="news/morning")
        inst.env["TZ"] = AUDITOR_TZ
        try:
            inst.run(inst.host_args(day, clock=int(time.time()) - demo_day.DAY - 3600), timeout=240)
            inst.play(now.text(until=1200), clock=int(time.time()) - 930, name="now.txt")
        finally:
            inst.env["TZ"] = "UTC"
        inst.stop_receiver()
        if not inst.count("uploads"):
            raise AssertionError("the day left no upload in the store")

    @classmethod
    def serve(cls):
        inst = cls.inst
        inst.receiver_command("admin-password", stdin=ADMIN_PASSWORD + "\n")
        port_file = os.path.join(inst.dir, "serve.port")
        admin_file = os.path.join(inst.dir, "admin.port")
        # The operator's daypart table, which the page and the report both take.
        cls.config = os.path.join(inst.dir, "qvreceiver.conf")
        with open(cls.config, "w") as f:
            f.write("# dayparts of this station\n" + "".join("daypart = %s\n" % d for d in DAYPARTS))
        cls.admin = subprocess.Popen([os.path.join(BIN, "qvreceiver"), "serve", "--config", cls.config,
                                      "--data", inst.data, "--port", "0",
                                      "--port-file", port_file, "--admin-port", "0", "--admin-port-file", admin_file,
                                      "--quiet"], env=inst.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True)
        deadline = time.time() + 30
        while not read_text(admin_file).strip():
            if cls.admin.poll() is not None:
                raise AssertionError("qvreceiver serve exited %d: %s" % (cls.admin.returncode, cls.admin.stderr.read()))
            if time.time() > deadline:
                raise AssertionError("qvreceiver serve did not open its admin listener within 30 s")
            time.sleep(0.05)
        cls.url = "http://127.0.0.1:%d/" % int(read_text(admin_file))

    def setUp(self):
        if self.why:
            if os.environ.get("CI"):
                self.fail(self.why)
            self.skipTest(self.why)

    def open(self, viewport):
        page = self.browser.open(self.url, viewport=viewport,
                                 headers={"Authorization": basic_authorization("admin", ADMIN_PASSWORD)})
        self.addCleanup(page.close)
        return page

    def figures(self, page):
        """{name: text} of every element with a data-figure attribute."""
        return page.evaluate("Object.fromEntries(Array.from(document.querySelectorAll('[data-figure]'),"
                             " e => [e.getAttribute('data-figure'), e.textContent.trim()]))")

    def report(self, by, start, end, *options):
        """The report's JSON, its decimals kept as the text it printed."""
        return json.loads(self.inst.receiver_command("report", "--by", by, "--from", start, "--to", end,
                                                     "--format", "json", "--config", self.config,
                                                     *options).stdout, parse_float=str)

    def figures_and_yesterday(self):
        """The page's figures and the station's yesterday on the auditor's
        clock as the receiver worked it out; None for the figures when the
        auditor's midnight passed while the page was read."""
        def yesterday():
            return time.strftime("%Y-%m-%d", time.gmtime(time.time() + AUDITOR_OFFSET - 86400))
        before = yesterday()
        figures = self.figures(self.open(DESKTOP))
        return (figures if yesterday() == before else None), before

    def test_page_is_clean_and_readable_at_each_size(self):
        for viewport, name in ((DESKTOP, "dashboard.png"), (PHONE, "dashboard-phone.png")):
            with self.subTest(viewport=viewport):
                page = self.open(viewport)
                page.screenshot(os.path.join(BUILD, name))
                self.assertEqual(page.issues, [])
                self.assertEqual(page.outside, [])
                scroll, width = page.overflow()
                self.assertLessEqual(scroll, width, "the page is wider than the screen")
                self.assertTrue(self.figures(page), "the page shows no figure")

    def test_refused_without_the_password(self):
        # The listener's challenge makes the browser give up the page.
        for headers in ({}, {"Authorization": basic_authorization("admin", ADMIN_PASSWORD + "x")}):
            with self.subTest(headers=bool(headers)):
                with self.assertRaisesRegex(BrowserError, "ERR_INVALID_AUTH_CREDENTIALS"):
                    self.browser.open(self.url, headers=headers)

    def test_the_fleet_shows_the_auditors_clock(self):
        figures = self.figures(self.open(DESKTOP))
        self.assertEqual(figures["fleet.1.clock"], "UTC+05:30")

    def test_station_figures_match_the_report(self):
        figures, yesterday = self.figures_and_yesterday()
        if figures is None:
            self.skipTest("the auditor's midnight passed while the page was read")
        self.assertEqual(figures["station.1.name"], "demo-broadcaster")
        self.assertEqual(figures["station.1.clock"], "UTC+05:30")
        self.assertEqual(figures["station.1.yesterday"], yesterday)
        self.assertEqual(figures["station.1.week.to"], yesterday)
        for name, start, end in (("yesterday", yesterday, yesterday),
                                 ("week", figures["station.1.week.from"], yesterday)):
            report = self.report("broadcaster", start, end)
            rows = {row["daypart"]: row for row in report["rows"] if row["key"] == "demo-broadcaster"}
            dayparts = [d["name"] for d in report["dayparts"]]
            self.assertEqual(dayparts, ["Mon-Sun 06-24", "Evenings", "Weekend", "Whole day"])
            self.assertFalse("station.1.%s.%d.daypart" % (name, len(dayparts)) in figures,
                             "the page shows more dayparts than the settings' table")
            self.assertTrue(rows, "the report of %s to %s holds no row" % (start, end))
            listened = 0
            for d, daypart in enumerate(dayparts):
                with self.subTest(range=name, daypart=daypart):
                    prefix = "station.1.%s.%d." % (name, d)
                    self.assertEqual(figures[prefix + "daypart"], daypart)
                    row = rows.get(daypart, NOTHING)
                    shown = {m: figures[prefix + m] for m in MEASURES}
                    self.assertEqual(shown, {m: str(row[f]) for m, f in MEASURES.items()})
                    listened += int(row["listening_seconds"])
            self.assertGreater(listened, 0, "no listening in %s" % name)

    def test_the_quarter_hour_chart_is_the_reports_quarter_hours(self):
        # A quarter-hour's count is the peak (and the AQH) of a report over that quarter-hour alone.
        figures = self.figures(self.open(DESKTOP))
        bars = {}
        for name, text in figures.items():
            m = re.match(r"station\.1\.aqh\.(\d{4}-\d\d-\d\dT\d\d:\d\d)$", name)
            if m:
                bars[m.group(1)] = int(re.search(r": (\d+) listeners", text).group(1))
        self.assertEqual(len(bars), 96)
        self.assertEqual(min(bars), figures["station.1.chart.from"])
        heard = sorted(bars, key=lambda q: -bars[q])[:8] + sorted(bars)[::12]
        self.assertTrue(any(bars[q] for q in heard), "the chart shows no listener")
        for quarter in sorted(set(heard)):
            with self.subTest(quarter=quarter):
                end = time.strftime("%Y-%m-%dT%H:%M", time.gmtime(
                    calendar.timegm(time.strptime(quarter, "%Y-%m-%dT%H:%M")) + 900))
                rows = [row for row in self.report("broadcaster", quarter, end, "--daypart", "Whole day")["rows"]
                        if row["key"] == "demo-broadcaster"]
                self.assertEqual(bars[quarter], rows[0]["peak"] if rows else 0)

    def test_report_totals_are_the_visits_delivered(self):
        # The report joins the plug-in's hourly pieces again: over the whole
        # store its totals are the visits themselves, worked out from what
        # qvhost delivered.
        expected = reconcile(self.inst.truth(), self.inst.stored_sessions(), ("rehearsal/",)).expected
        total = json.loads(self.inst.receiver_command("report", "--by", "day", "--daypart", "Whole day",
                                                      "--format", "json").stdout)["totals"][0]
        short = [t for t in expected if t[2] - t[1] < 60]
        self.assertEqual((total["sessions"], total["short_sessions"], total["listening_seconds"]),
                         (len(expected) - len(short), len(short),
                          sum(t[2] - t[1] for t in expected if t[2] - t[1] >= 60)))
        with self.inst.db() as db:
            pieces = db.execute("SELECT count(*) FROM sessions WHERE damaged = 0").fetchone()[0]
        self.assertGreater(pieces, total["sessions"], "the day had no visit long enough to be cut")

    def test_fleet_and_delivery_figures(self):
        figures = self.figures(self.open(DESKTOP))
        self.assertEqual(figures["fleet.auditors"], "1")  # the one installation
        # Everything was received (on the receiver's real clock) moments ago,
        # well inside the page's 48 hours.
        with self.inst.db() as db:
            uploads, entries, damaged = db.execute(
                "SELECT count(DISTINCT u.id), count(s.upload_id), count(s.upload_id) FILTER (WHERE s.damaged != 0)"
                " FROM uploads u LEFT JOIN sessions s ON s.upload_id = u.id"
                " WHERE u.received_at >= strftime('%s', 'now') - 48 * 3600").fetchone()
        self.assertGreater(uploads, 0)
        self.assertEqual([figures["delivery.uploads"], figures["delivery.sessions"], figures["delivery.damaged"]],
                         [str(uploads), str(entries), str(damaged)])


if __name__ == "__main__":
    unittest.main()
