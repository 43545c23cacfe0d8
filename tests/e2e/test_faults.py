"""The plug-in under a hostile machine: a killed server, a full disk, an
unwritable log directory, bad settings, a damaged log file, many threads."""

import os
import signal
import subprocess
import time
import unittest

from qvtest import BIN, EPOCH, PASSWORD, EndToEnd, Scenario, client_id_for, guid_for

LOW = "Disk space getting low, no longer logging client information"
FREED = "Disk space freed up, will resume logging client information"


class KilledServer(EndToEnd):
    def test_leftovers_of_a_killed_server_are_delivered_once(self):
        # No periodic pass before the kill: the working files hold entries then.
        inst = self.make("kill", settings={"MaxRecords": "40", "ServerUpdateInterval": "60"})
        inst.start_receiver()
        s = Scenario()
        s.start()
        for i in range(3000):
            s.visit(10_000 + i, 10 + i * 6, 10 + i * 6 + 30 + i % 50, thread=1 + i % 6)
        host = subprocess.Popen(inst.host_args(inst.write_scenario(s.text(), "busy.txt")), env=inst.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 120
        while len(inst.truth()) < 300 and host.poll() is None and time.time() < deadline:
            time.sleep(0.01)
        host.send_signal(signal.SIGKILL)
        host.wait()
        delivered = inst.truth()
        self.assertGreaterEqual(len(delivered), 300, "qvhost ended before it could be killed")
        self.assertLess(len(delivered), 3000, "qvhost finished before it was killed")
        self.assertTrue(inst.files(".new"), "the kill left no working file to recover")

        # The server starts again a day later: recovery, then uploads.
        restart = Scenario()
        restart.start()
        inst.play(restart.text(until=20 * 60), clock=EPOCH + 86_400, name="restart.txt")
        # A close whose OnEvent returned just before the kill may be stored
        # without its truth line: at most one per server thread, and only a
        # visit of the scenario, stored whole.
        extra = self.assertDeliveredOnce(inst)
        self.assertLessEqual(len(extra), 6, extra)
        stored = inst.stored_sessions()
        for i in range(3000):
            client = client_id_for(10_000 + i)
            if client in extra:
                opened = EPOCH + 10 + i * 6
                self.assertEqual(stored[client], [(opened, opened + 30 + i % 50)])
        self.assertEqual(inst.files(".new") + inst.files(".log"), [])


class DiskSpace(EndToEnd):
    def test_logging_stops_while_space_is_low_and_resumes_after(self):
        inst = self.make("disk", settings={"MaxRecords": "5"})
        inst.start_receiver()
        s = Scenario()
        s.start()
        s.visit(1, 10, 100)                 # logged; finished at the 15-minute pass
        s.add(200, "disk-free 1000")        # from here the volume looks full
        s.visit(2, 1000, 1100)              # after the pass at 900 switched logging off
        s.visit(3, 1200, 1300)
        s.add(1400, "disk-free real")
        s.visit(4, 1500, 1600)              # the first session after: resumes and is logged
        inst.play(s.text(until=3 * 3600))
        stored = inst.stored_sessions()
        self.assertIn(client_id_for(1), stored)
        self.assertNotIn(client_id_for(2), stored)
        self.assertNotIn(client_id_for(3), stored)
        self.assertIn(client_id_for(4), stored)
        log = inst.error_log()
        self.assertEqual((log.count(LOW), log.count(FREED)), (1, 1), log)
        self.assertLess(log.index(LOW), log.index(FREED))


class HostileSettings(EndToEnd):
    def assertHostUnharmed(self, inst, text):
        result = inst.play(text)
        self.assertEqual(result.returncode, 0)
        self.assertNotIn("OnEvent returned", result.stderr)
        return inst.error_log()

    def test_unwritable_log_directory_is_reported_and_nothing_dies(self):
        inst = self.make("unwritable", settings={"MaxRecords": "1"})
        inst.start_receiver()
        s = Scenario()
        s.start()
        s.visit(1, 10, 20)
        s.add(30, "fail-create .new")  # working files only; the error log still works
        s.visit(2, 40, 50)
        s.visit(3, 60, 70)
        s.add(80, "fail-create off")
        s.visit(4, 90, 100)
        log = self.assertHostUnharmed(inst, s.text(until=3600))
        self.assertTrue(any(l.startswith("Failed to create log file " + inst.logs) for l in log), log)
        stored = inst.stored_sessions()
        self.assertEqual(sorted(stored), sorted([client_id_for(1), client_id_for(4)]))

    # (name, settings file text, a line the error log must hold or None when it stays silent)
    BAD_SETTINGS = [
        ("missing-identity", "Password=%s\nLogServerName=127.0.0.1\n" % PASSWORD,
         "Error in qvaudit.cfg.  Field BroadcasterId is not set"),
        ("identity-with-tab", "BroadcasterId=a\tb\nPassword=x\n",
         "Error in qvaudit.cfg.  Field BroadcasterId is not set"),
        ("missing-password", "BroadcasterId=demo\n", "Error in qvaudit.cfg.  Field BroadcasterPassword is not set"),
        ("line-without-equals", "BroadcasterId=demo\nPassword=x\njust a line\n", None),
        ("too-many-records", "BroadcasterId=demo\nPassword=x\nMaxRecords=5000\nLogServerName=127.0.0.1\nLogServerPort=1\n",
         "Error in qvaudit.cfg.  Field MaxRecords is set too high, using 1000 instead."),
        ("missing-log-dir", "BroadcasterId=demo\nPassword=x\nLogDir=/nonexistent/qv\nLogServerName=127.0.0.1\nLogServerPort=1\n",
         "Log directory /nonexistent/qv does not exist, using %(server)s instead."),
        # A line that begins with a zero byte reads as blank, so only the identity is missing.
        ("binary", "\x00\x01\x02\xff=\xfe\n", "Error in qvaudit.cfg.  Field BroadcasterId is not set"),
    ]

    def test_each_kind_of_settings_error(self):
        for name, text, expected in self.BAD_SETTINGS:
            with self.subTest(settings=name):
                inst = self.make(name)
                inst.write_settings(text)
                s = Scenario()
                s.start()
                s.visit(1, 10, 20)
                log = self.assertHostUnharmed(inst, s.text(until=300))
                if expected is None:
                    self.assertFalse(os.path.exists(os.path.join(inst.server, "QuorvelLog.error")))
                else:
                    self.assertIn(expected % {"server": inst.server}, read_error_log(inst, text))

    def test_missing_block_list_blocks_nothing(self):
        inst = self.make("noblock", block=None)
        inst.start_receiver()
        s = Scenario()
        s.start()
        s.visit(1, 10, 100, name="blocked/clip")
        log = self.assertHostUnharmed(inst, s.text(until=3600))
        self.assertIn(client_id_for(1), inst.stored_sessions())
        self.assertEqual(log, [])


def read_error_log(inst, settings_text):
    """The error log lives in the configured log directory when that works,
    else in the server directory (the default)."""
    for directory in (inst.logs, inst.server):
        path = os.path.join(directory, "QuorvelLog.error")
        if os.path.exists(path):
            with open(path, "rb") as f:
                return [l.split(b" : ", 2)[-1].decode("latin-1") for l in f.read().splitlines()]
    return []


class DamagedFile(EndToEnd):
    def test_a_damaged_finished_file_is_uploaded_and_removed(self):
        inst = self.make("damaged")
        inst.start_receiver()
        # A header-sized chunk whose length claims more than the file holds,
        # followed by random bytes: every reader must stop at the end.
        with open(os.path.join(inst.logs, "Quorvel20270101000000.log"), "wb") as f:
            f.write(bytes([7, 0, 7 ^ 200, 0]) + os.urandom(120))
        s = Scenario()
        s.start()
        s.visit(1, 10, 100)
        inst.play(s.text(until=3600))
        self.assertEqual(inst.files(".log"), [])
        with inst.db() as db:
            names = [r[0] for r in db.execute("SELECT original_filename FROM uploads")]
            # What could not be decrypted is kept, marked, with its raw bytes.
            damaged = db.execute("SELECT count(*) FROM sessions s JOIN uploads u ON u.id = s.upload_id"
                                 " WHERE u.original_filename = 'Quorvel20270101000000.log'"
                                 " AND s.damaged = 1 AND length(s.raw) > 0").fetchone()[0]
        self.assertIn("Quorvel20270101000000.log", names)
        self.assertGreaterEqual(damaged, 1)
        self.assertIn(client_id_for(1), inst.stored_sessions())


class ManyThreads(EndToEnd):
    def test_sixty_four_server_threads(self):
        inst = self.make("threads", settings={"MaxRecords": "50"})
        inst.start_receiver()
        s = Scenario()
        s.start()
        # Every second's events go in one together block: the 64 server
        # threads are let go at once, so their events overlap in the plug-in.
        at = {}
        for i in range(64 * 20):
            user, thread = 100 + i, 1 + i % 64
            opened = 5 + i // 64
            at.setdefault(opened, []).append(
                "event 4 thread=%d user=%d guid=%s ip=10.0.0.1 proto=rtsp name=clip%d"
                % (thread, user, guid_for(user), user % 17))
            at.setdefault(opened + 3 + i % 7, []).append(
                "event 5 thread=%d user=%d guid=%s" % (thread, user, guid_for(user)))
        for second in sorted(at):
            s.add(second, "together")
            for line in at[second]:
                s.add(second, line)
            s.add(second, "end")
        result = inst.play(s.text(until=3600), timeout=600)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(inst.truth()), 64 * 20)
        self.assertEqual(self.assertDeliveredOnce(inst), [])


if __name__ == "__main__":
    unittest.main()
