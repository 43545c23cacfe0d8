"""The plug-in against receivers that misbehave on the wire: one that answers
before it has read the request and closes, one whose status line comes in two
TLS records, one that refuses one file for good, and a log cipher that cannot
be set up. The hostile receivers are small TLS servers written here; where
files must be stored, they pass the request on to a real qvreceiver."""

import os
import socket
import ssl
import subprocess
import threading
import unittest

from qvtest import BIN, EPOCH, EndToEnd, Scenario, client_id_for

SEND_FAILED = "Error sending data to Quorvel data receiver service."
REFUSED_NOTICE = (" has not been accepted by the Quorvel data receiver service in 10 cycles in a row. "
                  "The other log files are still delivered, and this one is tried again in every cycle.")


def read_request(conn, limit=None):
    """The request's bytes: up to limit, or until the head and the body its
    Content-Length names have arrived, or the end of the stream."""
    data = b""
    while limit is None or len(data) < limit:
        # The head ends with an empty line: CR LF CR LF, or LF LF (the heartbeat's).
        ends = [(i, n) for i, n in ((data.find(b"\r\n\r\n"), 4), (data.find(b"\n\n"), 2)) if i >= 0]
        if ends and limit is None:
            head_end, mark = min(ends)
            length = 0
            for line in data[:head_end].split(b"\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            if len(data) >= head_end + mark + length:
                break
        piece = conn.recv(min(65536, limit - len(data)) if limit else 65536)
        if not piece:
            break
        data += piece
    return data


class HostilePeer:
    """A TLS receiver on 127.0.0.1 serving one connection at a time on a
    thread of its own; handle(peer, conn) decides what each connection gets."""

    def __init__(self, workdir, handle, port=0):
        cert, key = os.path.join(workdir, "peer.crt"), os.path.join(workdir, "peer.key")
        if not os.path.exists(cert):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-subj", "/CN=hostile.peer", "-days", "2", "-keyout", key, "-out", cert],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.handle = handle
        self.requests = []
        self.stopping = False
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                raw, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            raw.settimeout(30)
            try:
                conn = self.context.wrap_socket(raw, server_side=True)
            except (ssl.SSLError, OSError):
                raw.close()
                continue
            try:
                self.handle(self, conn)
            except (ssl.SSLError, OSError):
                pass
            finally:
                conn.close()

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.listener.close()


def early_answer_and_close(peer, conn):
    """Reads 100 bytes, answers 401 and closes with the rest unread."""
    peer.requests.append(read_request(conn, 100))
    conn.sendall(b"HTTP/1.0 401 Unauthorized\r\n\r\n")


def forwarding(receiver_port, split_at=None, refuse_marker=None):
    """Passes each request on to the real receiver and its reply back, the
    reply's first split_at bytes as a TLS record of their own; a request
    holding refuse_marker gets 413 instead and goes no further."""
    upstream_context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    upstream_context.check_hostname = False
    upstream_context.verify_mode = ssl.CERT_NONE

    def handle(peer, conn):
        request = read_request(conn)
        peer.requests.append(request)
        if refuse_marker is not None and refuse_marker in request:
            conn.sendall(b"HTTP/1.0 413 Request Entity Too Large\r\n\r\n")
            return
        with socket.create_connection(("127.0.0.1", receiver_port), timeout=30) as raw:
            with upstream_context.wrap_socket(raw) as upstream:
                upstream.sendall(request)
                reply = read_request(upstream)  # a reply has the same shape
        if split_at:
            conn.sendall(reply[:split_at])
            conn.sendall(reply[split_at:])
        else:
            conn.sendall(reply)
        conn.unwrap()
    return handle


class CommFaults(EndToEnd):
    def peer(self, inst, handle, port=0):
        peer = HostilePeer(inst.dir, handle, port)
        self.addCleanup(peer.stop)
        return peer

    def point_at(self, inst, port):
        inst.port = port
        inst.write_settings()

    def uploads(self, inst):
        with inst.db() as db:
            return [r[0] for r in db.execute("SELECT original_filename FROM uploads")]

    def test_an_early_answer_and_close_kills_no_host_and_the_file_comes_later(self):
        inst = self.make("early-close", settings={"MaxRecords": "1000"})
        peer = self.peer(inst, early_answer_and_close)
        self.point_at(inst, peer.port)
        s = Scenario()
        s.start()
        # One file of about 15 MB: more than the socket buffers of both ends
        # hold, so the receiver closes while the request is still being written.
        for i in range(250):
            s.visit(100 + i, 10 + i, 100 + i, name="long-" + "n" * 60000)
        result = inst.play(s.text(until=20 * 60), name="first.txt")  # raises unless qvhost exits 0
        self.assertEqual(result.returncode, 0)
        self.assertTrue(peer.requests, "the early-answering receiver was never reached")
        self.assertTrue(inst.files(".log"), "the file was not kept")
        self.assertIn(SEND_FAILED, inst.error_log())

        # The real receiver takes the same port: the kept file is delivered once.
        peer.stop()
        inst.start_receiver()
        restart = Scenario()
        restart.start()
        inst.play(restart.text(until=5 * 60), clock=EPOCH + 86_400, name="restart.txt")
        self.assertEqual(self.assertDeliveredOnce(inst), [])
        self.assertEqual(inst.files(".log"), [])

    def test_a_status_line_in_two_records_stores_each_file_once(self):
        inst = self.make("split-status", settings={"MaxRecords": "4"})
        inst.start_receiver()
        peer = self.peer(inst, forwarding(inst.port, split_at=len("HTTP/1.0")))
        self.point_at(inst, peer.port)
        s = Scenario()
        s.start()
        for i in range(12):
            s.visit(200 + i, 10 + i * 20, 40 + i * 20)
        inst.play(s.text(until=30 * 60))
        self.assertEqual(self.assertDeliveredOnce(inst), [])
        self.assertEqual(inst.files(".log"), [])
        names = self.uploads(inst)
        self.assertEqual(len(names), len(set(names)), names)
        uploads = [r for r in peer.requests if r.startswith(b"POST /log/receiver.html ")]
        self.assertEqual(len(uploads), len(names))

    def test_a_file_refused_for_good_holds_back_no_other(self):
        inst = self.make("refused", settings={"MaxRecords": "3"})
        inst.start_receiver()
        peer = self.peer(inst, forwarding(inst.port, refuse_marker=b"refused-clip"))
        self.point_at(inst, peer.port)
        s = Scenario()
        s.start()
        s.visit(300, 10, 20, name="refused-clip")  # in the first file finished
        for i in range(1, 12):
            s.visit(300 + i, 10 + i * 20, 20 + i * 20)
        inst.play(s.text(until=40 * 60))

        left = inst.files(".log")
        self.assertEqual(len(left), 1, left)
        dumped = inst.run([os.path.join(BIN, "qvlog"), "sessions", os.path.join(inst.logs, left[0])]).stdout
        kept = {line.split("\t")[3] for line in dumped.splitlines()}
        self.assertIn(client_id_for(300), kept)
        stored = inst.stored_sessions()
        everyone = {client_id_for(300 + i) for i in range(12)}
        self.assertEqual(set(stored) | kept, everyone)
        self.assertFalse(set(stored) & kept)
        self.assertTrue(all(len(pieces) == 1 for pieces in stored.values()), stored)
        notices = [l for l in inst.error_log() if l.endswith(REFUSED_NOTICE)]
        self.assertEqual(notices, ["Log file " + os.path.join(inst.logs, left[0]) + REFUSED_NOTICE])

    def test_a_cipher_that_cannot_be_set_up_deletes_no_file(self):
        inst = self.make("no-cipher", settings={"MaxRecords": "3"})
        inst.write_settings()  # a receiver that is not there yet
        s = Scenario()
        s.start()
        for i in range(6):
            s.visit(400 + i, 10 + i * 20, 20 + i * 20)
        inst.play(s.text(until=20 * 60), name="offline.txt")  # no receiver yet: the files wait
        waiting = inst.files(".log")
        self.assertTrue(waiting)

        inst.start_receiver()
        working_env = inst.env
        inst.env = dict(working_env, OPENSSL_MODULES=os.path.join(inst.dir, "no-modules"))
        restart = Scenario()
        restart.start()
        inst.play(restart.text(until=5 * 60), clock=EPOCH + 3600, name="no-cipher.txt")
        inst.env = working_env
        self.assertEqual(inst.files(".log"), waiting, "files were deleted")
        self.assertEqual(inst.stored_sessions(), {})
        self.assertTrue(any(l.startswith("Failure reading log file : ") for l in inst.error_log()),
                        inst.error_log())

        inst.play(restart.text(until=5 * 60), clock=EPOCH + 7200, name="working.txt")
        self.assertEqual(self.assertDeliveredOnce(inst), [])
        self.assertEqual(inst.files(".log"), [])


if __name__ == "__main__":
    unittest.main()
