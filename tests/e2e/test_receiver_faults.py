"""The receiver under a hostile machine: killed with SIGKILL in the middle of
a stream of uploads and started again, its writes traced to show that no
answer leaves before the data it answers for is on stable storage, and an
auditor whose password the receiver does not know."""

import os
import re
import shutil
import subprocess
import time
import unittest

from qvtest import EndToEnd, Scenario, client_id_for

SENDER_RESUMED = "LogSender's communication with Quorvel data receiver resumed."
SENDER_FAILED = ("Quorvel data entry service failed to receive data files.  "
                 "This process will automatically try again in a few minutes.")


def busy(visits, threads=4):
    """Visits on several server threads over a few simulated hours."""
    s = Scenario()
    s.start()
    for i in range(visits):
        opened = 10 + i * 5
        s.visit(20_000 + i, opened, opened + 20 + i % 90, thread=1 + i % threads)
    return s, 10 + visits * 5 + 200


class KilledReceiver(EndToEnd):
    def uploads(self, inst):
        """Uploads committed so far, read beside the running receiver."""
        if not os.path.exists(os.path.join(inst.data, "receiver.db")):
            return 0
        try:
            return inst.count("uploads")
        except Exception:  # the store is being created
            return 0

    def test_every_answered_upload_survives_a_sigkill(self):
        # Small files, so the communicator sends a stream of them every cycle.
        inst = self.make("rkill", settings={"MaxRecords": "8", "ServerUpdateInterval": "5"})
        inst.start_receiver()
        scenario, end = busy(6000)
        host = subprocess.Popen(inst.host_args(inst.write_scenario(scenario.text(until=end + 600), "busy.txt")),
                                env=inst.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: host.poll() is None and host.kill())
        kills = []
        deadline = time.time() + 240
        for target in (10, 25, 40, 60, 80, 100, 130, 160, 200, 250):
            while self.uploads(inst) < target and host.poll() is None and time.time() < deadline:
                time.sleep(0.005)
            if host.poll() is not None or time.time() >= deadline:
                break
            inst.kill_receiver()
            kills.append(self.uploads(inst))
            inst.start_receiver()  # same port, same store
        _, errors = host.communicate(timeout=600)
        self.assertEqual(host.returncode, 0, errors)
        # At least a few kills fell in the stream (a restart that comes late
        # lets the host play on without a receiver).
        self.assertGreaterEqual(len(kills), 4, "the host finished before the receiver was killed: %s" % kills)

        # The server starts again later: whatever the kills left undelivered goes now.
        restart = Scenario()
        restart.start()
        inst.play(restart.text(until=20 * 60), clock=1_800_000_000 + 86_400, name="restart.txt")
        inst.stop_receiver()

        self.assertGreater(self.uploads(inst), kills[-1], "nothing was stored after the last restart")
        if os.environ.get("QV_VERBOSE"):
            print("uploads at the kills %s, in the end %d" % (kills, self.uploads(inst)))
        self.assertEqual(self.assertDeliveredOnce(inst), [])
        self.assertEqual(inst.files(".log") + inst.files(".new"), [])
        # The outages were seen by the auditor, which kept its files meanwhile.
        self.assertGreaterEqual(inst.error_log().count(SENDER_RESUMED), 1, inst.error_log())
        check = inst.receiver_command("check")
        self.assertIn("is sound", check.stdout)


# One line of strace -f -yy: the thread, then a whole call, or its first or last half.
TRACE_LINE = re.compile(r"^(\d+) +(?:<\.\.\. (\w+) resumed>|(\w+)\((\d+)<(.*?)>[,)])")


def traced_calls(path):
    """The calls of a trace as (name, file, started, finished): the positions
    of the lines where each began and ended, in the order they began."""
    calls, pending = [], {}
    with open(path, errors="replace") as f:
        for position, line in enumerate(f):
            m = TRACE_LINE.match(line)
            if not m:
                continue
            thread, resumed, name, _, target = m.groups()
            if resumed:
                call = pending.pop(thread, None)
                if call is not None:
                    call[3] = position
                continue
            call = [name, target, position, position]
            calls.append(call)
            if "<unfinished ...>" in line:
                pending[thread] = call
    return calls


class SyncOrder(EndToEnd):
    def test_no_answer_leaves_while_a_commit_is_not_synced(self):
        if shutil.which("strace") is None:
            if os.environ.get("CI"):
                self.fail("strace is missing (scripts/setup.sh installs it)")
            self.skipTest("no strace")
        inst = self.make("rsync", settings={"MaxRecords": "4"})
        trace = os.path.join(inst.dir, "receiver.trace")
        inst.launcher = ["strace", "-f", "-qq", "-yy", "-e", "signal=none", "-o", trace, "-e",
                         "trace=pwrite64,write,writev,sendto,sendmsg,fsync,fdatasync"]
        inst.start_receiver()
        s = Scenario()
        s.start()
        for i in range(24):
            s.visit(30_000 + i, 10 + i * 30, 40 + i * 30)
        inst.play(s.text(until=40 * 60))
        inst.stop_receiver()
        self.assertEqual(self.assertDeliveredOnce(inst), [])

        calls = traced_calls(trace)
        log_writes = [c for c in calls if c[1].endswith("-wal") and c[0] in ("pwrite64", "write", "writev")]
        log_syncs = [c for c in calls if c[1].endswith("-wal") and c[0] in ("fsync", "fdatasync")]
        port = ":%d->" % inst.port
        answers = [c for c in calls if c[1].startswith("TCP") and port in c[1] and
                   c[0] in ("write", "writev", "sendto", "sendmsg")]
        self.assertGreaterEqual(len(log_writes), 6, "the trace saw no commits")
        answered = 0
        for answer in answers:
            written = [w[3] for w in log_writes if w[3] < answer[2]]
            if not written:
                continue  # a handshake before anything was stored
            answered += 1
            last = max(written)
            synced = any(y[2] > last and y[3] < answer[2] for y in log_syncs)
            self.assertTrue(synced, "bytes went to the client at trace line %d while the commit written at"
                            " line %d was not synced" % (answer[2] + 1, last + 1))
        self.assertGreaterEqual(answered, 6)


class UnknownPassword(EndToEnd):
    def test_uploads_wait_until_the_account_matches(self):
        inst = self.make("password", settings={"MaxRecords": "5"})
        inst.account_made = True
        inst.add_account(inst.settings["BroadcasterId"], "not-the-configured-one")
        # The auditor runs many cycles a second here, so its wrong password
        # would be made to wait far longer than its cycles are apart.
        inst.start_receiver("--no-password-backoff")
        s = Scenario()
        s.start()
        for i in range(12):
            s.visit(300 + i, 10 + i * 20, 40 + i * 20)
        inst.play(s.text(until=3600))
        self.assertEqual(inst.stored_sessions(), {})
        self.assertEqual(inst.count("uploads"), 0)
        self.assertTrue(inst.files(".log"), "refused files must stay with the auditor")
        self.assertIn(SENDER_FAILED, inst.error_log())

        # The operator mends the account: the kept files arrive, once each.
        inst.add_account(inst.settings["BroadcasterId"], inst.settings["Password"], replace=True)
        restart = Scenario()
        restart.start()
        inst.play(restart.text(until=20 * 60), clock=1_800_000_000 + 86_400, name="restart.txt")
        self.assertEqual(self.assertDeliveredOnce(inst), [])
        self.assertEqual(inst.files(".log"), [])
        stored = inst.stored_sessions()
        self.assertIn(client_id_for(300), stored)
        # No password in clear anywhere in the store.
        for name in os.listdir(inst.data):
            with open(os.path.join(inst.data, name), "rb") as f:
                self.assertNotIn(inst.settings["Password"].encode(), f.read(), name)
        listing = inst.receiver_command("broadcasters", "list").stdout
        self.assertIn(inst.settings["BroadcasterId"], listing)
        self.assertNotIn(inst.settings["Password"], listing)


if __name__ == "__main__":
    unittest.main()
