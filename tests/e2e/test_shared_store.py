"""Two receivers that share one PostgreSQL database serve two broadcasters,
and the same finished file reaches both receivers at once: every session is
stored exactly once and the store stays sound."""

import os
import socket
import ssl
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from auditor_requests import AUDITOR_VERSION, read_texts, upload_request  # noqa: E402
from qvtest import BIN, EPOCH, PASSWORD, EndToEnd, Scenario, postgresql_database, reconcile, time_text

TEXTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "comm", "gen", "clear_texts.txt")
DAY = 24 * 3600


def auditor_upload(settings, file_name, file_text, now):
    """The request the auditor sends for a finished file whose plain text is
    file_text (what `qvlog dump` prints), byte for byte."""
    t = read_texts(TEXTS)

    def line(open_slot, value):
        return t[open_slot] + value + t[open_slot + 1] + "\n"

    body = (t[36] + "\n" + t[34] + "\n" + line(4, settings["BroadcasterId"]) + line(28, settings["Password"]) +
            line(22, time_text(now)) + line(6, "127.0.0.1") + line(20, "qvhost") + line(2, AUDITOR_VERSION) +
            t[35] + "\n").encode("latin-1") + file_text + (t[25] + "\n" + t[37] + "\n").encode("latin-1")
    return upload_request(settings["BroadcasterId"], file_name, body)


def post(port, request):
    """Sends the request over TLS; the reply's status line."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with context.wrap_socket(raw) as s:
            s.sendall(request)
            reply = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
    return reply.split(b"\n", 1)[0].decode("latin-1").strip()


def traffic(first_user, users=30, hours=2):
    """Visits from three server threads over a few hours, one of them long
    enough to be cut hourly, one blocked."""
    s = Scenario()
    s.start()
    span = hours * 3600
    for i in range(users):
        opened = 30 + i * (span // users)
        held = 3 * 3600 if i == 5 else 60 + (i * 53) % 1200
        s.visit(first_user + i, opened, opened + held, thread=1 + i % 3, name="blocked/x" if i == 3 else None)
    return s.text(until=span + 4 * 3600)


class SharedStore(EndToEnd):
    def test_two_receivers_on_one_database_store_every_session_once(self):
        url = postgresql_database(self)
        a = self.make("shared-a", settings={"BroadcasterId": "station-a", "MaxRecords": "8"}, store=url)
        b = self.make("shared-b", settings={"BroadcasterId": "station-b", "Password": "b-" + PASSWORD,
                                            "MaxRecords": "8"}, store=url)

        # A's first day goes nowhere (nothing listens on its port): its
        # finished files stay behind, with the bytes its auditor would send.
        a.write_settings()
        a.play(traffic(1000))
        kept = a.files(".log")
        self.assertGreaterEqual(len(kept), 2, "the first day left too few finished files")

        a.start_receiver()
        b.start_receiver()
        self.assertNotEqual(a.port, b.port)
        # Each of those files reaches both receivers at the same moment.
        for name in kept:
            text = subprocess.run([os.path.join(BIN, "qvlog"), "dump", os.path.join(a.logs, name)],
                                  stdout=subprocess.PIPE, check=True, timeout=60).stdout
            request = auditor_upload(a.settings, name, text, EPOCH + DAY)
            start = threading.Barrier(2)
            statuses = {}

            def deliver(port):
                start.wait(10)
                try:
                    statuses[port] = post(port, request)
                except OSError as e:
                    statuses[port] = "failed: %s" % e

            threads = [threading.Thread(target=deliver, args=(port,)) for port in (a.port, b.port)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(60)
            self.assertEqual(len(statuses), 2, name)
            for status in statuses.values():
                self.assertTrue(status.startswith("HTTP/1.0 200 "), "%s: %s" % (name, statuses))

        # The next day both plug-ins deliver at once, each to its own
        # receiver; A's auditor also sends the files of its first day again.
        hosts = []
        for inst, first_user in ((a, 2000), (b, 3000)):
            args = inst.host_args(inst.write_scenario(traffic(first_user), "day2.txt"), clock=EPOCH + DAY)
            hosts.append((inst, subprocess.Popen(args, env=inst.env, stdout=subprocess.PIPE,
                                                 stderr=subprocess.STDOUT, text=True, errors="replace")))
        for inst, host in hosts:
            output, _ = host.communicate(timeout=300)
            self.assertEqual(host.returncode, 0, output)
        a.stop_receiver()
        b.stop_receiver()

        everything = 0
        for inst in (a, b):
            with self.subTest(broadcaster=inst.settings["BroadcasterId"]):
                stored = inst.stored_sessions()
                everything += sum(len(pieces) for pieces in stored.values())
                result = reconcile(inst.truth(), stored)
                self.assertTrue(result.expected)
                self.assertEqual(result.missing, [], "sessions missing at the receivers")
                self.assertEqual(result.doubled, [], "sessions stored twice or with gaps")
                self.assertEqual(result.extra, [], "entries for sessions this broadcaster never closed")
                self.assertEqual(inst.files(".log"), [], "finished files left behind")
                self.assertGreaterEqual(inst.count("heartbeats"), 1)
        listed = a.receiver_command("sessions").stdout.splitlines()
        self.assertEqual(len(listed), everything, "entries under neither broadcaster")
        # The copies were the same bytes: duplicates, never conflicts.
        self.assertEqual(a.receiver_command("conflicts").stdout, "")
        check = a.receiver_command("check", check=False)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)


if __name__ == "__main__":
    unittest.main()
