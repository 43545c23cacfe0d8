"""Drives the built programs end to end: an installed module, a registry, a
TLS receiver and qvhost on the simulated clock, each test in its own folder.

The ground truth is the file qvhost writes: one line per close event it
delivered, appended after OnEvent returned. A session the plug-in accepted is
one whose close was delivered, lasted 2 seconds or more and was not blocked;
every such session must reach the receiver exactly once (a long one as a
chain of hourly pieces that meet end to start)."""

import itertools
import os
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest
from datetime import datetime, timezone

BIN = os.environ.get("QV_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin")
EPOCH = 1_800_000_000  # 2027-01-15 08:00:00 UTC, the start of every scenario
PASSWORD = "pw-Xq7-never-shown"


# --- PostgreSQL ---------------------------------------------------------------
# ctest starts one server per run for the tests marked with qv_use_postgresql
# and names the file that holds its url in QV_TEST_POSTGRESQL.
PSQL = next((p for p in ("/usr/lib/postgresql/15/bin/psql", shutil.which("psql")) if p and os.path.exists(p)), None)
_database_numbers = itertools.count(1)


def psql(url, sql, timeout=60):
    """Runs SQL on the database at url; the rows as lists of texts (NULL as "")."""
    if PSQL is None:
        raise AssertionError("psql is not installed")
    result = subprocess.run([PSQL, "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-d", url, "-c", sql],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, text=True,
                            errors="replace")
    if result.returncode != 0:
        raise AssertionError("psql: %s\n%s" % (sql, result.stderr.strip()))
    return [line.split("\t") for line in result.stdout.splitlines()]


def url_with_database(url, database):
    """url with its database replaced (user, host, port and parameters kept)."""
    head, query = (url.split("?", 1) + [None])[:2]
    scheme, _, rest = head.rpartition("://")
    authority = rest.split("/", 1)[0]
    return (scheme + "://" if scheme else "") + authority + "/" + database + ("?" + query if query else "")


def postgresql_unavailable():
    """Why the test server cannot be used, or None when it answers."""
    url_file = os.environ.get("QV_TEST_POSTGRESQL")
    if not url_file:
        return "QV_TEST_POSTGRESQL is not set (run the test through ctest, which starts the server)"
    url = read_text(url_file).strip()
    if not url:
        return "no server url in %s (did the postgresql.start test run?)" % url_file
    try:
        psql(url, "SELECT 1", timeout=20)
    except (AssertionError, subprocess.TimeoutExpired) as e:
        return "cannot use %s: %s" % (url, e)
    return None


def postgresql_database(test):
    """A fresh, empty database of the test's own on the test server, dropped
    (whoever is still connected) when the test ends; returns its url. Without
    a server the test is skipped, or fails when CI is set."""
    why = postgresql_unavailable()
    if why:
        if os.environ.get("CI"):
            test.fail("PostgreSQL: " + why)
        test.skipTest("PostgreSQL: " + why)
    server = read_text(os.environ["QV_TEST_POSTGRESQL"]).strip()
    name = "qvt_%d_%d" % (os.getpid(), next(_database_numbers))
    # The same name can only be a crashed run's whose process id this one reuses.
    psql(server, "DROP DATABASE IF EXISTS %s WITH (FORCE)" % name)
    psql(server, "CREATE DATABASE %s TEMPLATE template0 ENCODING 'UTF8'" % name)
    test.addCleanup(psql, server, "DROP DATABASE %s WITH (FORCE)" % name)
    return url_with_database(server, name)


def guid_for(user):
    return "{%08X-5EED-4A11-8E2E-%012X}" % (user, user * 7919)


def client_id_for(user):
    return "wmt-" + guid_for(user)[1:-1]


def time_text(seconds):
    """The plug-in's time text (month first) in UTC, which every test runs in."""
    return datetime.fromtimestamp(seconds, timezone.utc).strftime("%m/%d/%Y %H:%M:%S")


def parse_time_text(text):
    return int(datetime.strptime(text, "%m/%d/%Y %H:%M:%S").replace(tzinfo=timezone.utc).timestamp())


def read_text(path):
    """The file's text, or the empty text while it does not exist."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Scenario:
    """Builds a scenario file: events placed at seconds from the start."""

    def __init__(self):
        self.items = []  # (seconds, order, line)

    def add(self, seconds, line):
        self.items.append((seconds, len(self.items), line))

    def start(self, seconds=0):
        self.add(seconds, "event 2 user=1")  # the start-up needs a user id like any event

    def visit(self, user, opened, closed, thread=1, name=None, ip="10.0.0.1"):
        name = name or "clip%d" % (user % 17)
        self.add(opened, "event 4 thread=%d user=%d guid=%s ip=%s proto=rtsp name=%s"
                 % (thread, user, guid_for(user), ip, name))
        if closed is not None:
            self.add(closed, "event 5 thread=%d user=%d guid=%s" % (thread, user, guid_for(user)))

    def text(self, until=None):
        lines, now = [], 0
        for seconds, _, line in sorted(self.items):
            if seconds > now:
                lines.append("at %d" % seconds)
                now = seconds
            lines.append(line)
        # The quiet tail goes minute by minute: a communicator that was held up
        # in real time (a silent receiver) gets every one of its cycles back
        # instead of one jump over all of them.
        while until is not None and until > now:
            now = min(now + 60, until)
            lines.append("at %d" % now)
        return "\n".join(lines) + "\n"


class Installation:
    """One broadcaster's machine: module, settings, registry, log directory,
    and a receiver of its own. The receiver knows the broadcaster by an
    account with the configured password, made before it first serves; with
    open_access it serves with --open and needs none. The receiver keeps its
    store in a folder of the installation's own, or, given store (a
    postgresql:// url), in that database, which other receivers may share."""

    def __init__(self, name, settings=None, block="blocked\n", open_access=False, store=None):
        self.dir = tempfile.mkdtemp(prefix="qve2e-%s-" % name)
        self.install = os.path.join(self.dir, "install")
        self.server = os.path.join(self.dir, "server")
        self.logs = os.path.join(self.dir, "logs")
        self.data = os.path.join(self.dir, "receiver")
        self.registry = os.path.join(self.dir, "registry.reg")
        self.truth_path = os.path.join(self.dir, "truth.tsv")
        for d in (self.install, self.server, self.logs):
            os.makedirs(d)
        shutil.copy(os.path.join(BIN, "wmt_qvaudit.dll"), self.install)
        if block is not None:
            with open(os.path.join(self.install, "qvblock.cfg"), "w") as f:
                f.write(block)
        self.env = dict(os.environ, QV_REGISTRY=self.registry, TZ="UTC")
        self.store = store
        self.receiver = None
        self.launcher = []  # a program that starts the receiver as its child (e.g. strace)
        self.port = None
        self.open_access = open_access
        self.account_made = False
        self.settings = {"BroadcasterId": "e2e-broadcaster", "Password": PASSWORD,
                         "LogServerName": "127.0.0.1", "LogDir": self.logs,
                         "ServerUpdateInterval": "15", "NetworkTimeout": "2"}
        self.settings.update(settings or {})
        self.run([os.path.join(BIN, "qvregsvr"), os.path.join(self.install, "wmt_qvaudit.dll")])

    # --- processes -------------------------------------------------------
    def run(self, args, timeout=120, check=True):
        result = subprocess.run(args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=timeout, text=True, errors="replace")
        if check and result.returncode != 0:
            raise AssertionError("%s exited %d\n%s%s" % (args[0], result.returncode, result.stdout, result.stderr))
        return result

    def start_receiver(self, *fault):
        """Starts qvreceiver (on the same port as before, once it had one) and
        rewrites the settings file to point at it."""
        port_file = os.path.join(self.dir, "receiver.port")
        if os.path.exists(port_file):
            os.remove(port_file)
        if not self.open_access and not self.account_made:
            self.add_account(self.settings["BroadcasterId"], self.settings["Password"])
            self.account_made = True
        # serve keeps its TLS identity in its folder, whichever store it uses.
        args = self.launcher + [os.path.join(BIN, "qvreceiver"), "serve", "--data", self.data] + \
            (["--store", self.store] if self.store else []) + ["--port", str(self.port or 0),
                "--port-file", port_file, "--quiet"] + (["--open"] if self.open_access else []) + list(fault)
        self.receiver = subprocess.Popen(args, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                         text=True)
        deadline = time.time() + 30
        while not read_text(port_file).strip():
            if self.receiver.poll() is not None or time.time() > deadline:
                raise AssertionError("qvreceiver did not start: %s" % self.receiver.stderr.read())
            time.sleep(0.05)
        self.port = int(read_text(port_file))
        self.write_settings()

    def receiver_command(self, *args, check=True, stdin=None):
        """Runs a qvreceiver command on this installation's store."""
        result = subprocess.run([os.path.join(BIN, "qvreceiver")] + list(args) + self.store_args(),
                                env=self.env, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=120, text=True, errors="replace")
        if check and result.returncode != 0:
            raise AssertionError("qvreceiver %s exited %d\n%s%s" % (args[0], result.returncode, result.stdout,
                                                                   result.stderr))
        return result

    def store_args(self):
        return ["--store", self.store] if self.store else ["--data", self.data]

    def add_account(self, broadcaster, password, replace=False):
        """An account, its password handed over on standard input."""
        return self.receiver_command("broadcasters", "add", broadcaster, *(["--replace"] if replace else []),
                                     stdin=password + "\n")

    def kill_receiver(self):
        """SIGKILL: no chance to finish anything."""
        self.receiver.send_signal(signal.SIGKILL)
        self.receiver.wait()
        self.receiver.stderr.close()
        self.receiver = None

    def receiver_pid(self):
        """The receiver's own process: the launcher's child when there is one."""
        if not self.launcher:
            return self.receiver.pid
        children = read_text("/proc/%d/task/%d/children" % (self.receiver.pid, self.receiver.pid)).split()
        return int(children[0]) if children else self.receiver.pid

    def stop_receiver(self):
        if self.receiver and self.receiver.poll() is None:
            os.kill(self.receiver_pid(), signal.SIGTERM)
            try:
                self.receiver.wait(20)
            except subprocess.TimeoutExpired:
                self.receiver.kill()
                self.receiver.wait()
        if self.receiver:
            self.receiver.stderr.close()
        self.receiver = None

    def write_settings(self, text=None):
        if text is None:
            values = dict(self.settings, LogServerPort=str(self.port or 1))
            text = "".join("%s=%s\n" % kv for kv in values.items())
        with open(os.path.join(self.install, "qvaudit.cfg"), "w") as f:
            f.write(text)

    def host_args(self, scenario_path, clock=EPOCH):
        return [os.path.join(BIN, "qvhost"), "--registry", self.registry, "--server-dir", self.server,
                "--clock", str(clock), "--truth", self.truth_path, "play", scenario_path]

    def write_scenario(self, text, name="scenario.txt"):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def play(self, text, clock=EPOCH, timeout=300, name="scenario.txt"):
        return self.run(self.host_args(self.write_scenario(text, name), clock), timeout=timeout)

    def close(self):
        self.stop_receiver()
        if not os.environ.get("QV_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)

    # --- what happened ---------------------------------------------------
    def truth(self):
        """(user, open seconds, close seconds, presentation) of each delivered close."""
        rows = []
        for line in read_text(self.truth_path).splitlines():
            if line:
                user, _guid, opened, closed, name = line.rstrip("\n").split("\t")
                rows.append((int(user), int(opened), int(closed), name))
        return rows

    def db(self):
        return sqlite3.connect(os.path.join(self.data, "receiver.db"))

    def stored_rows(self, command):
        """The rows `qvreceiver COMMAND` lists for this installation's broadcaster, each a list of fields."""
        rows = [line.split("\t") for line in self.receiver_command(command).stdout.splitlines() if line]
        column = 1 if command == "heartbeats" else 0
        return [row for row in rows if row[column] == self.settings["BroadcasterId"]]

    def stored_sessions(self):
        """client id -> list of (start, end) of the stored entries (in a shared
        store: of this installation's broadcaster)."""
        out = {}
        if self.store:
            for row in self.stored_rows("sessions"):
                out.setdefault(row[4], []).append((parse_time_text(row[2]), parse_time_text(row[3])))
            return out
        if not os.path.exists(os.path.join(self.data, "receiver.db")):
            return out
        with self.db() as db:
            for client, start, end in db.execute("SELECT client_id, start_time, end_time FROM sessions"
                                                 " WHERE damaged = 0"):
                out.setdefault(client, []).append((parse_time_text(start), parse_time_text(end)))
        return out

    def count(self, table):
        if self.store:
            return len(self.stored_rows(table))
        with self.db() as db:
            return db.execute("SELECT count(*) FROM %s" % table).fetchone()[0]

    def error_log(self):
        path = os.path.join(self.logs, "QuorvelLog.error")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            return [line.split(b" : ", 2)[-1].decode("latin-1") for line in f.read().splitlines()]

    def files(self, suffix):
        return sorted(n for n in os.listdir(self.logs) if n.endswith(suffix))


class EndToEnd(unittest.TestCase):
    """Base class: one installation per test, closed afterwards."""

    def make(self, name, **kwargs):
        inst = Installation(name, **kwargs)
        self.addCleanup(inst.close)
        return inst

    def assertDeliveredOnce(self, inst, blocked=("blocked",)):
        """Every accepted session of the ground truth is stored exactly once:
        its pieces cover open to close without a gap or an overlap. Returns
        the stored client ids that belong to no closed visit."""
        result = reconcile(inst.truth(), inst.stored_sessions(), blocked)
        self.assertTrue(result.expected, "the scenario produced no session to check")
        self.assertEqual(result.missing, [], "sessions missing at the receiver")
        self.assertEqual(result.doubled, [], "sessions stored twice or with gaps")
        return result.extra


class Reconciliation:
    def __init__(self, expected, missing, doubled, extra):
        self.expected, self.missing, self.doubled, self.extra = expected, missing, doubled, extra


def audience(expected):
    """What `qvreceiver report` must say in total of the expected visits, worked
    out from the ground truth alone: (sessions, listening seconds, distinct
    clients, peak of visits playing at once, each covering [open, close))."""
    changes = sorted([(closed, -1) for _, _, closed, _ in expected] + [(opened, 1) for _, opened, _, _ in expected])
    peak = playing = 0
    for _, delta in changes:
        playing += delta
        peak = max(peak, playing)
    return (len(expected), sum(closed - opened for _, opened, closed, _ in expected),
            len({client_id_for(user) for user, _, _, _ in expected}), peak)


def reconcile(truth, stored, blocked=("blocked",)):
    """Matches the ground truth against the stored entries (client id -> list
    of (start, end)). A visit is expected when it lasted 2 seconds or more and
    its presentation holds none of the blocked patterns; it is found when its
    pieces run from its open to its close and meet end to start."""
    expected = [t for t in truth if t[2] - t[1] >= 2 and not any(b in t[3] for b in blocked)]
    missing, doubled = [], []
    for user, opened, closed, _ in expected:
        pieces = sorted(stored.get(client_id_for(user), []))
        if not pieces or pieces[0][0] != opened or pieces[-1][1] != closed:
            missing.append((user, opened, closed, pieces))
        elif any(e1 != s2 for (_, e1), (s2, _) in zip(pieces, pieces[1:])):
            doubled.append((user, pieces))
    accepted = {client_id_for(t[0]) for t in expected}
    extra = [c for c in stored if c not in accepted]
    return Reconciliation(expected, missing, doubled, extra)
