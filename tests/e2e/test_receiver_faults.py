"""The receiver under a hostile machine: killed with SIGKILL in the middle of
a stream of uploads and started again, and an auditor whose password the
receiver does not know."""

import os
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
