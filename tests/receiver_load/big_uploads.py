#!/usr/bin/env python3
"""qvreceiver's peak memory for the largest genuine uploads, on loopback.

An auditor's largest file is 1000 entries of 65,535 bytes: a 62.5 MiB upload.
One such upload must leave the receiver's peak resident memory (VmHWM) under
128 MiB, three at once under 256 MiB; each is stored once, whole. Every run
starts a fresh receiver with an account, so its peak is that run's alone.

Prints the figures; exits non-zero when a check fails.
"""

import argparse
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from auditor_requests import read_texts, upload_request  # noqa: E402

ENTRIES = 1000
ENTRY_BYTES = 65535
PASSWORD = "big-secret"
RUNS = ((1, 128), (3, 256))   # uploads at once, bound in MiB


def big_body(t, station, file_id):
    """A document of ENTRIES entries whose text is ENTRY_BYTES each: a long
    presentation name, as a media server's URLs can be, filled in with a
    counter so that no two are alike."""
    def line(open_slot, value):
        return t[open_slot] + value + t[open_slot + 1] + "\n"
    entries = []
    for n in range(ENTRIES):
        rest = ("\t" + line(40, "06/15/2021 10:00:00") + "\t" + line(14, "06/15/2021 10:10:00") + "\t" +
                line(32, "client-%04d" % n) + "\t" + line(16, "10.2.2.2") + "\t" + line(18, "") + t[27] + "\n")
        frame = t[26] + "\n\t" + t[42] + t[43] + "\n" + rest
        name = "".join("/live/channel-%04d/segment-%06d" % (n, i) for i in range(ENTRY_BYTES // 20))
        entries.append(t[26] + "\n\t" + line(42, name[:ENTRY_BYTES - len(frame)]) + rest)
    assert all(len(entry) == ENTRY_BYTES for entry in entries)
    return (t[36] + "\n" + t[34] + "\n" + line(4, station) + line(28, PASSWORD) +
            line(22, "06/15/2021 10:20:30") + line(6, "10.1.1.1") + line(20, "host-" + station) +
            line(2, "1.2.0.4.2") + t[35] + "\n" + t[10] + "\n" + line(12, file_id) + t[11] + "\n" +
            t[24] + "\n" + "".join(entries) + t[25] + "\n" + t[37] + "\n").encode("latin-1")


def send(port, request, answers, index):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        s = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=120))
        s.sendall(request)
        reply = s.recv(63)
        s.close()
        answers[index] = reply.split(b"\r\n")[0].decode("latin-1", "replace")
    except (OSError, ssl.SSLError) as failure:
        answers[index] = "failed: %s" % failure


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def run(receiver, texts, work, count, bound_mib, problems):
    data = os.path.join(work, "data-%d" % count)
    stations = ["big-%d" % i for i in range(count)]
    password_file = os.path.join(work, "password")
    with open(password_file, "w") as f:
        f.write(PASSWORD + "\n")
    for station in stations:
        subprocess.run([receiver, "broadcasters", "add", station, "--data", data, "--password-file", password_file],
                       check=True, stdout=subprocess.DEVNULL)
    requests = [upload_request(station, "Quorvel20211215000000.log", big_body(texts, station, station + "-file"))
                for station in stations]
    port_file = os.path.join(work, "port-%d" % count)
    process = subprocess.Popen([receiver, "serve", "--data", data, "--port", "0", "--port-file", port_file,
                                "--quiet"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for _ in range(200):
            if os.path.exists(port_file) or process.poll() is not None:
                break
            time.sleep(0.05)
        port = int(open(port_file).read())
        before = peak_kib(process.pid)
        answers = [None] * count
        threads = [threading.Thread(target=send, args=(port, requests[i], answers, i)) for i in range(count)]
        started = time.monotonic()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        seconds = time.monotonic() - started
        peak = peak_kib(process.pid)
    finally:
        process.send_signal(signal.SIGTERM)
        process.communicate(timeout=60)
    listing = subprocess.run([receiver, "sessions", "--data", data], stdout=subprocess.PIPE, text=True)
    stored = len(listing.stdout.splitlines())
    print("big_uploads: %d upload(s) of %.1f MiB at once in %.1f s: %s; %d sessions stored; "
          "receiver resident %.1f MiB before, %.1f MiB at peak (bound %d MiB)"
          % (count, len(requests[0]) / 1048576.0, seconds, ", ".join(answers), stored, before / 1024.0,
             peak / 1024.0, bound_mib))
    if any(not answer.startswith("HTTP/1.0 200") for answer in answers):
        problems.append("%d at once: answers %s" % (count, answers))
    if stored != count * ENTRIES:
        problems.append("%d at once: %d sessions stored, not %d" % (count, stored, count * ENTRIES))
    if bound_mib and peak >= bound_mib * 1024:
        problems.append("%d at once: peak resident memory %.1f MiB is not under %d MiB"
                        % (count, peak / 1024.0, bound_mib))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--receiver", required=True)
    parser.add_argument("--texts", required=True)
    parser.add_argument("--no-bound", action="store_true", help="print the figures only")
    args = parser.parse_args()
    texts = read_texts(args.texts)
    work = tempfile.mkdtemp(prefix="qvbig.")
    problems = []
    try:
        for count, bound in RUNS:
            run(args.receiver, texts, work, count, 0 if args.no_bound else bound, problems)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for problem in problems:
        print("big_uploads: FAILED: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
