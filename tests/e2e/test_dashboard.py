"""The receiver's dashboard in headless Chromium, against a store filled as
the main job fills it (the busy day played through qvhost, the receiver out
of service for its first connections): the page loads without an error of
any kind and without a request beyond its own server, stays readable on a
phone, and its figures are the ones `qvreceiver report` and the store give.
The screenshots are kept in the build folder (dashboard.png,
dashboard-phone.png)."""

import json
import os
import re
import subprocess
import sys
import time
import unittest
from unittest import mock

from browser import DESKTOP, PHONE, Browser, BrowserError, basic_authorization, chromium_unavailable
from qvtest import BIN, Installation, read_text, reconcile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import demo_day  # noqa: E402

BUILD = os.path.dirname(os.path.abspath(BIN))
ADMIN_PASSWORD = "adm-Zr4-never-shown"
# A quarter of the main job's visits: the same kinds of traffic, short enough
# for the sanitizer builds.
VISITS = 1500
AUDIENCE = ("sessions", "listening_hours", "clients", "peak")
# What the report also gives of the dashboard's audience figures (its
# distinct clients and peak concurrency are the dashboard's own).
REPORTED = ("sessions", "listening_hours")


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
        its first connections as in the main job."""
        inst = cls.inst
        inst.start_receiver("--fault", "close", "--fault-first", "5")
        day = os.path.join(inst.dir, "day.txt")
        with mock.patch.object(demo_day, "VISITS", VISITS):
            demo_day.scenario(day)
        inst.run(inst.host_args(day), timeout=240)
        inst.stop_receiver()
        if not inst.count("uploads"):
            raise AssertionError("the day left no upload in the store")

    @classmethod
    def serve(cls):
        inst = cls.inst
        inst.receiver_command("admin-password", stdin=ADMIN_PASSWORD + "\n")
        port_file = os.path.join(inst.dir, "serve.port")
        admin_file = os.path.join(inst.dir, "admin.port")
        cls.admin = subprocess.Popen([os.path.join(BIN, "qvreceiver"), "serve", "--data", inst.data, "--port", "0",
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

    def report(self, by, start, end):
        """The report of the whole day's daypart, every session and all its
        listening counted (no qualifying length), as the dashboard counts."""
        return json.loads(self.inst.receiver_command("report", "--by", by, "--from", start, "--to", end,
                                                     "--daypart", "Whole day", "--min-session", "0",
                                                     "--format", "json").stdout)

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

    def test_figures_match_the_report(self):
        figures = self.figures(self.open(DESKTOP))
        for name in ("audience.from", "audience.to") + tuple("audience." + f for f in AUDIENCE):
            self.assertIn(name, figures)
        start, end = figures["audience.from"], figures["audience.to"]
        by_hour = self.report("hour", start, end)
        self.assertTrue(by_hour["rows"], "the page's window %s to %s holds no traffic" % (start, end))
        for field in REPORTED:
            with self.subTest(field=field):
                self.assertEqual(figures["audience." + field], str(by_hour["totals"][0][field]))

        # The top presentations: as many as the page shows, in the report's order.
        rows = self.report("presentation", start, end)["rows"]
        top = {}
        for name, text in figures.items():
            m = re.match(r"top\.(\d+)\.(\w+)$", name)
            if m:
                top.setdefault(int(m.group(1)), {})[m.group(2)] = text
        self.assertTrue(top, "the page shows no presentation")
        self.assertEqual(sorted(top), list(range(1, len(top) + 1)))
        self.assertLessEqual(len(top), len(rows))
        for n, shown in sorted(top.items()):
            with self.subTest(top=n):
                self.assertLessEqual({"presentation", "sessions", "listening_hours"}, set(shown))
                row = dict(rows[n - 1], presentation=rows[n - 1]["key"])
                shown = {field: text for field, text in shown.items() if field in REPORTED + ("presentation",)}
                self.assertEqual(shown, {field: str(row[field]) for field in shown})

    def test_day_figures_match_the_report(self):
        figures = self.figures(self.open(DESKTOP))
        days = {}
        for name, text in figures.items():
            m = re.match(r"day\.(\d{4}-\d\d-\d\d)\.(\w+)$", name)
            if m:
                days.setdefault(m.group(1), {})[m.group(2)] = text
        self.assertTrue(days, "the page shows no day")
        for day, shown in sorted(days.items()):
            with self.subTest(day=day):
                report = self.report("day", day, day)
                self.assertEqual([row["key"] for row in report["rows"]], [day])
                shown = {field: text for field, text in shown.items() if field in REPORTED}
                self.assertEqual(shown, {field: str(report["rows"][0][field]) for field in shown})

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
