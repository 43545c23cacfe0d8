#!/usr/bin/env python3
"""qvreceiver under hostile load, on loopback, bounded in count and time.

While 5,000 TCP connections sit idle, 200 TLS clients send their request one
byte every 10 seconds and 20 clients keep sending garbage, 128 TLS clients
from ten addresses hold bodies of 1 MiB just short of their length (topped up
with 64 smaller ones) to fill the memory cap, and 64 idle TCP connections sit on each
of ten of the auditors' own addresses, 50 well-behaved auditors deliver 2,000
uploads, paced over 36 seconds so that the receiver's
30-second deadline for a request head falls in the middle: the idle and slow
clients it drops come straight back. Beside them, the entry flood: clients that
announce 80 MiB bodies of bare entry lines, from an unknown broadcaster and
from a known one with a wrong password, must be refused after their first
bytes: 403, or 503 once their address or the account is made to wait; and
300 idle or half-sent connections hold the admin side while /healthz must
answer every probe within 2 s. Every upload must be answered 200 and be
stored exactly once, nothing of a flood may be stored, and the receiver's peak
resident memory must stay under the bound. The receiver runs with its defaults (30 s deadlines, 64
connections per client address): the clients spread over many loopback
addresses, as many machines would.

Beside that load, named attacks:
- admin idle sockets: 300 connections to the admin side that send nothing
  or half a request head, each opened again when the receiver closes it;
  /healthz must still answer every probe, each within 2 seconds (a load
  balancer's health check).

Prints the figures; exits non-zero when a check fails.
"""

import argparse
import os
import random
import resource
import select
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

IDLE = 5000
SLOW = 200
GARBAGE = 20
AUDITORS = 50
UPLOADS = 2000
ENTRIES = 3
PER_ADDRESS = 50          # connections per source address, under the receiver's cap of 64
UPLOAD_PACE = 36          # seconds over which the uploads are spread
UPLOAD_PHASE_LIMIT = 50   # seconds
SLOW_PERIOD = 10          # seconds between a slow client's bytes
PASSWORD = "secret"       # every load auditor's account
FLOODERS = 3              # entry-flood clients at once
FLOOD_ROUNDS = 100        # floods each sends, at most
FLOOD_PAUSE = 0.2         # seconds between one client's floods
FLOOD_BYTES = 80 << 20    # what each says it will send
FLOOD_VICTIM = "victim"   # a known account the flood guesses at (none of the load auditors)
STALLED_BIG = 128         # bodies of 1 MiB held one byte short ...
STALLED_SMALL = 64        # ... topped up with bodies of 64 KiB, 4 KiB and 512 bytes
STALLED_ADDRESSES = 10
CROWDED_ADDRESSES = 10    # auditors' addresses that idle connections crowd ...
CROWD_PER_ADDRESS = 64    # ... up to the receiver's cap of connections per address
ADMIN_IDLE = 300          # idle connections to the admin side
ADMIN_PROBE_LIMIT = 2.0   # seconds a /healthz probe may take

def upload_body(t, station, file_id, names):
    def line(open_slot, value):
        return t[open_slot] + value + t[open_slot + 1] + "\n"
    entries = ""
    for name in names:
        entries += (t[26] + "\n\t" + line(42, name) + "\t" + line(40, "06/15/2021 10:00:00") + "\t" +
                    line(14, "06/15/2021 10:10:00") + "\t" + line(32, "client-" + name) + "\t" +
                    line(16, "10.2.2.2") + t[27] + "\n")
    return (t[36] + "\n" + t[34] + "\n" + line(4, station) + line(28, PASSWORD) +
            line(22, "06/15/2021 10:20:30") + line(6, "10.1.1.1") + line(20, "host-" + station) +
            line(2, "1.2.0.4.2") + t[35] + "\n" + t[10] + "\n" + line(12, file_id) + t[11] + "\n" +
            t[24] + "\n" + entries + t[25] + "\n" + t[37] + "\n").encode("latin-1")


def client_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def connect(port, source, timeout=10):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def peak_memory_kib(pid):
    figures = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                figures[key] = int(value.split()[0])
    return figures


class Hostiles:
    """The idle, slow and garbage clients, until stopped."""

    def __init__(self, port):
        self.port = port
        self.stopping = threading.Event()
        self.slow_ready = threading.Event()
        self.idle = {}         # fd -> (index, socket)
        self.idle_dropped = 0
        self.slow_dropped = 0
        self.garbage_sent = 0
        self.threads = []
        self.context = client_context()

    def idle_connect(self, i):
        s = connect(self.port, "127.1.%d.%d" % (i // PER_ADDRESS, i % PER_ADDRESS + 1))
        self.idle[s.fileno()] = (i, s)
        self.poller.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP)

    def open_idle(self):
        self.poller = select.epoll()
        for i in range(IDLE):
            self.idle_connect(i)

    def run_idle(self):
        # An idle connection the receiver closes comes back at once.
        while not self.stopping.is_set():
            for fd, _ in self.poller.poll(0.5):
                i, s = self.idle.pop(fd)
                self.poller.unregister(fd)
                s.close()
                self.idle_dropped += 1
                if not self.stopping.is_set():
                    try:
                        self.idle_connect(i)
                    except OSError:
                        pass

    def slow_connect(self, i):
        source = "127.2.%d.%d" % (i // PER_ADDRESS, i % PER_ADDRESS + 1)
        return self.context.wrap_socket(connect(self.port, source))

    def slow_alive(self, s):
        s.setblocking(False)
        try:
            return s.recv(1) != b""
        except (ssl.SSLWantReadError, BlockingIOError):
            return True
        except (OSError, ssl.SSLError):
            return False
        finally:
            s.setblocking(True)

    def run_slow(self):
        text = b"POST /log/receiver.html HTTP/1.0\nContent-Type: text/xml\n"
        sockets = [self.slow_connect(i) for i in range(SLOW)]
        self.slow_ready.set()
        sent = [0] * SLOW
        due = time.monotonic() + SLOW_PERIOD
        while not self.stopping.wait(1):
            send = time.monotonic() >= due
            if send:
                due += SLOW_PERIOD
            for i in range(SLOW):
                try:
                    if not self.slow_alive(sockets[i]):
                        raise ConnectionResetError("dropped")
                    if send:
                        sockets[i].send(text[sent[i] % len(text):][:1])
                        sent[i] += 1
                except OSError:
                    # Dropped by the receiver's deadline: come back, as an attacker would.
                    self.slow_dropped += 1
                    sockets[i].close()
                    try:
                        sockets[i] = self.slow_connect(i)
                        sent[i] = 0
                    except OSError:
                        pass
        for s in sockets:
            s.close()

    def run_garbage(self):
        rng = random.Random(12)
        i = 0
        while not self.stopping.wait(0.02):
            source = "127.3.0.%d" % (i % GARBAGE + 1)
            try:
                s = connect(self.port, source, timeout=5)
                if i % 2 == 0:
                    # Not TLS at all.
                    s.sendall(bytes(rng.getrandbits(8) for _ in range(300)))
                else:
                    # TLS, then no HTTP.
                    s = self.context.wrap_socket(s)
                    s.sendall(b"\x01\x02 garbage \xff\n\n" + bytes(rng.getrandbits(8) for _ in range(200)))
                try:
                    while s.recv(4096):
                        pass
                except (OSError, ssl.SSLError):
                    pass
                s.close()
                self.garbage_sent += 1
            except (OSError, ssl.SSLError):
                pass
            i += 1

    def start(self):
        self.open_idle()
        for target in (self.run_idle, self.run_slow, self.run_garbage):
            thread = threading.Thread(target=target, daemon=True)
            thread.start()
            self.threads.append(thread)
        self.slow_ready.wait(30)

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=30)
        for _, s in self.idle.values():
            s.close()
        self.poller.close()


def flood_request_parts(t, broadcaster, password):
    """The head and auditor block of an entry flood, and the piece of bare
    entry lines that repeats after them up to FLOOD_BYTES."""
    def line(open_slot, value):
        return t[open_slot] + value + t[open_slot + 1] + "\n"
    block = (t[36] + "\n" + t[34] + "\n" + line(4, broadcaster) + line(28, password) + t[35] + "\n").encode("latin-1")
    piece = ((t[26] + "\n") * 16384).encode("latin-1")
    head = upload_request(broadcaster, "Quorvel20211215000000.log", b"")
    head = head[:head.index(b"Content-Length:")] + b"Content-Length: %d\r\n\r\n" % FLOOD_BYTES
    return head + block, piece


class EntryFlood:
    """Clients that announce 80 MiB of bare entry lines, from an unknown
    broadcaster and from a known one with a wrong password, in turn, until
    each sent FLOOD_ROUNDS or is stopped: each must be refused after its
    first bytes."""

    def __init__(self, port, texts):
        self.port = port
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.answers = {}      # (kind, status line) -> count
        self.sent = 0          # bytes of flood the receiver took before answering
        self.threads = []
        self.context = client_context()
        self.kinds = [("unknown broadcaster", flood_request_parts(texts, "intruder", PASSWORD)),
                      ("wrong password", flood_request_parts(texts, FLOOD_VICTIM, "guess"))]

    def flood_once(self, source, kind, parts):
        start, piece = parts
        status = "closed without an answer"
        sent = 0
        try:
            s = self.context.wrap_socket(connect(self.port, source, timeout=30))
            s.sendall(start)
            sent = len(start)
            answered = select.poll()  # descriptors here are beyond select()'s reach
            answered.register(s.fileno(), select.POLLIN)
            while sent < FLOOD_BYTES and not self.stopping.is_set():
                if s.pending() or answered.poll(0):
                    break
                chunk = piece[:FLOOD_BYTES - sent]
                s.sendall(chunk)
                sent += len(chunk)
            reply = s.recv(63)
            s.close()
            if reply:
                status = reply.split(b"\r\n")[0].decode("latin-1", "replace")
        except (OSError, ssl.SSLError) as failure:
            status = "failed: %s" % failure.__class__.__name__
        with self.lock:
            self.answers[(kind, status)] = self.answers.get((kind, status), 0) + 1
            self.sent += sent

    def run_one(self, index):
        for i in range(FLOOD_ROUNDS):
            kind, parts = self.kinds[(index + i) % len(self.kinds)]
            self.flood_once("127.5.0.%d" % (index + 1), kind, parts)
            if self.stopping.wait(FLOOD_PAUSE):
                return

    def start(self):
        for index in range(FLOODERS):
            thread = threading.Thread(target=self.run_one, args=(index,), daemon=True)
            thread.start()
            self.threads.append(thread)

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=60)

    def problems(self):
        found = []
        for kind, _ in self.kinds:
            refused = sum(count for (k, status), count in self.answers.items()
                          if k == kind and status.startswith("HTTP/1.0 403"))
            if refused == 0:
                found.append("entry flood (%s): never refused with 403: %s" % (kind, self.answers))
        # Once an address or an account has failed often, its next tries wait
        # without a check: 503 then, never anything that took the body.
        others = [(key, count) for key, count in self.answers.items()
                  if not key[1].startswith(("HTTP/1.0 403", "HTTP/1.0 503"))]
        if others:
            found.append("entry flood: answered other than 403 or 503: %s" % others)
        return found


def add_accounts(receiver, data, work, names, password):
    password_file = os.path.join(work, "password")
    with open(password_file, "w") as f:
        f.write(password + "\n")
    # The first makes the store; the rest hash their passwords side by side.
    for batch in (names[:1], names[1:]):
        adding = [subprocess.Popen([receiver, "broadcasters", "add", name, "--data", data, "--password-file",
                                    password_file], stdout=subprocess.DEVNULL) for name in batch]
        if any(process.wait() != 0 for process in adding):
            raise RuntimeError("cannot add the load auditors' accounts")


def tls_alive(s):
    """False once the receiver closed s."""
    s.setblocking(False)
    try:
        return s.recv(1) != b""
    except (ssl.SSLWantReadError, BlockingIOError):
        return True
    except (OSError, ssl.SSLError):
        return False
    finally:
        s.setblocking(True)


class StalledBodies:
    """Bodies held one byte short of their length, to fill the memory cap:
    each sends its head and all but the last bytes of its body at once, then
    a byte now and then (never the last) to look alive. A body the receiver
    drops comes back at once."""

    TRICKLE_PERIOD = 5  # seconds between the bytes that look alive

    def __init__(self, port):
        self.port = port
        self.stopping = threading.Event()
        self.ready = threading.Event()
        self.context = client_context()
        self.dropped = 0
        self.thread = None

    def open_one(self, i):
        # Top-ups of falling sizes close the gap to the cap, as an attacker
        # watching for 503 would.
        small = i - STALLED_BIG
        size = (1 << 20) if small < 0 else (64 << 10) if small < 32 else (4 << 10) if small < 48 else 512
        source = "127.5.0.%d" % (i % STALLED_ADDRESSES + 1)
        s = self.context.wrap_socket(connect(self.port, source))
        head = ("POST /log/receiver.html HTTP/1.0\nContent-Type: text/xml\nAuthorization: Basic Tm9QbGFjZTpxdmF1\n"
                "BroadcasterId: stalled\nContent-Length: %d\r\n\r\n" % size).encode()
        s.sendall(head + b"<" * (size - 64))
        return s

    def run(self):
        sockets = []
        for i in range(STALLED_BIG + STALLED_SMALL):
            try:
                sockets.append(self.open_one(i))
            except (OSError, ssl.SSLError):
                sockets.append(None)
        self.ready.set()
        due = time.monotonic() + self.TRICKLE_PERIOD
        while not self.stopping.wait(0.5):
            trickle = time.monotonic() >= due
            if trickle:
                due += self.TRICKLE_PERIOD
            for i, s in enumerate(sockets):
                try:
                    if s is None or not tls_alive(s):
                        raise ConnectionResetError("dropped")
                    if trickle:
                        s.send(b"<")
                except OSError:
                    if s is not None:
                        self.dropped += 1
                        s.close()
                    sockets[i] = None
                    if not self.stopping.is_set():
                        try:
                            sockets[i] = self.open_one(i)
                        except (OSError, ssl.SSLError):
                            pass
        for s in sockets:
            if s is not None:
                s.close()

    def start(self):
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        self.ready.wait(60)

    def stop(self):
        self.stopping.set()
        if self.thread is not None:
            self.thread.join(timeout=30)


class CrowdedAuditorAddresses:
    """Idle TCP connections from the auditors' own addresses, as many as the
    receiver lets one address hold, as a fleet behind one NAT would look; one
    the receiver closes comes back at once."""

    def __init__(self, port):
        self.port = port
        self.stopping = threading.Event()
        self.sockets = {}  # fd -> (source, socket)
        self.dropped = 0
        self.thread = None

    def connect_one(self, source):
        s = connect(self.port, source)
        self.sockets[s.fileno()] = (source, s)
        self.poller.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP)

    def run(self):
        while not self.stopping.is_set():
            for fd, _ in self.poller.poll(0.5):
                source, s = self.sockets.pop(fd)
                self.poller.unregister(fd)
                s.close()
                self.dropped += 1
                if not self.stopping.is_set():
                    try:
                        self.connect_one(source)
                    except OSError:
                        pass

    def start(self):
        self.poller = select.epoll()
        for index in range(CROWDED_ADDRESSES):
            for _ in range(CROWD_PER_ADDRESS):
                self.connect_one(Auditors.source(index))
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        if self.thread is not None:
            self.thread.join(timeout=30)
        for _, s in self.sockets.values():
            s.close()
        self.poller.close()


def attack_admin_idle_sockets(admin_port, stopping, results):
    """Holds ADMIN_IDLE idle connections (half of them with half a head) to
    the admin side, opening again each one the receiver closes, and probes
    /healthz once a second until stopping is set; results gets each probe's
    status and time, and how many idle connections the receiver closed."""
    def open_idle(i):
        try:
            s = connect(admin_port, "127.5.%d.%d" % (i // PER_ADDRESS, i % PER_ADDRESS + 1))
            if i % 2:
                s.sendall(b"GET / HTTP/1.1\r\nHost: loc")
            s.setblocking(False)
            return s
        except OSError:
            return None

    def closed_by_receiver(s):
        try:
            return s.recv(1) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    idle = [open_idle(i) for i in range(ADMIN_IDLE)]
    results["idle"] = sum(s is not None for s in idle)
    results["idle_closed"] = 0
    results["probes"] = []
    try:
        while not stopping.wait(1):
            for i, s in enumerate(idle):
                if s is None or closed_by_receiver(s):
                    if s is not None:
                        s.close()
                        results["idle_closed"] += 1
                    idle[i] = open_idle(i)
            began = time.monotonic()
            status = "failed"
            try:
                with connect(admin_port, "127.5.200.1", timeout=ADMIN_PROBE_LIMIT * 2) as probe:
                    probe.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
                    reply = b""
                    while b"\r\n" not in reply:
                        chunk = probe.recv(1024)
                        if not chunk:
                            break
                        reply += chunk
                    status = reply.split(b"\r\n")[0].decode("latin-1", "replace")
            except OSError as failure:
                status = "failed: %s" % failure
            results["probes"].append((status, time.monotonic() - began))
    finally:
        for s in idle:
            if s is not None:
                s.close()


def admin_idle_sockets_problems(results):
    probes = results.get("probes", [])
    slow = [(status, round(took, 2)) for status, took in probes
            if not status.startswith("HTTP/1.1 200") or took > ADMIN_PROBE_LIMIT]
    print("hostile_load: admin idle sockets: %d held, %d closed by the receiver; %d /healthz probes, slowest %.2f s"
          % (results.get("idle", 0), results.get("idle_closed", 0), len(probes),
             max([took for _, took in probes] or [0])))
    problems = []
    if results.get("idle", 0) < ADMIN_IDLE:
        problems.append("admin idle sockets: only %d of %d connected" % (results.get("idle", 0), ADMIN_IDLE))
    if len(probes) < 10 or slow:
        problems.append("admin idle sockets: /healthz did not answer 200 within %.0f s: %s of %d probes"
                        % (ADMIN_PROBE_LIMIT, slow[:5], len(probes)))
    return problems


class Auditors:
    """The well-behaved clients: one upload per connection, as the auditor sends."""

    def __init__(self, port, texts, started):
        self.started = started
        self.deadline = started + UPLOAD_PHASE_LIMIT
        self.port = port
        self.texts = texts
        self.context = client_context()
        self.lock = threading.Lock()
        self.answers = {}      # status line -> count
        self.failures = []
        self.names = []

    @staticmethod
    def source(index):
        return "127.4.0.%d" % (index + 1)

    def run_one(self, index):
        station = "station-%02d" % index
        source = Auditors.source(index)
        count = UPLOADS // AUDITORS
        for n in range(count):
            due = self.started + (n + index / AUDITORS) * UPLOAD_PACE / count
            if due > time.monotonic():
                time.sleep(max(0.0, due - time.monotonic()))
            names = ["load-%02d-%03d-%d" % (index, n, k) for k in range(ENTRIES)]
            body = upload_body(self.texts, station, "%s-file-%03d" % (station, n), names)
            request = upload_request(station, "Quorvel20211215%06d.log" % n, body)
            status = None
            try:
                s = self.context.wrap_socket(connect(self.port, source, timeout=30))
                s.sendall(request)
                reply = b""
                while len(reply) < 63:
                    chunk = s.recv(63 - len(reply))
                    if not chunk:
                        break
                    reply += chunk
                s.close()
                status = reply.split(b"\r\n")[0].decode("latin-1", "replace")
            except (OSError, ssl.SSLError) as failure:
                status = "failed: %s" % failure
            with self.lock:
                self.answers[status] = self.answers.get(status, 0) + 1
                if not status.startswith("HTTP/1.0 2"):
                    self.failures.append((station, n, status))
                self.names.extend(names)
            if time.monotonic() > self.deadline:
                return

    def run(self):
        threads = [threading.Thread(target=self.run_one, args=(i,)) for i in range(AUDITORS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--receiver", required=True)
    parser.add_argument("--texts", required=True)
    parser.add_argument("--rss-bound-mib", type=int, default=256, help="0: print the figure only")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = (IDLE + SLOW + AUDITORS + GARBAGE + STALLED_BIG + STALLED_SMALL + CROWDED_ADDRESSES * CROWD_PER_ADDRESS +
              ADMIN_IDLE + 200)
    if hard != resource.RLIM_INFINITY and hard < needed:
        # A privileged run may raise its own hard limit.
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, needed))
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        except (ValueError, OSError):
            pass
    if hard != resource.RLIM_INFINITY and hard < needed:
        print("hostile_load: the open-files limit (%d) is below the %d this test needs" % (hard, needed))
        # CI must run it; elsewhere it is skipped, saying so.
        return 1 if os.environ.get("CI") else 77
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    texts = read_texts(args.texts)
    work = tempfile.mkdtemp(prefix="qvload.")
    receiver = None
    hostiles = None
    flood = None
    stalled = None
    crowd = None
    try:
        port_file = os.path.join(work, "port")
        admin_port_file = os.path.join(work, "admin-port")
        add_accounts(args.receiver, os.path.join(work, "data"), work,
                     ["station-%02d" % i for i in range(AUDITORS)] + [FLOOD_VICTIM], PASSWORD)
        receiver = subprocess.Popen(
            [args.receiver, "serve", "--data", os.path.join(work, "data"), "--port", "0", "--port-file", port_file,
             "--admin-port", "0", "--admin-port-file", admin_port_file, "--quiet"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(200):
            if os.path.exists(port_file) or receiver.poll() is not None:
                break
            time.sleep(0.05)
        if not os.path.exists(port_file):
            print("hostile_load: the receiver did not start: %s" % receiver.stderr.read())
            return 1
        port = int(open(port_file).read())
        for _ in range(200):
            if os.path.exists(admin_port_file):
                break
            time.sleep(0.05)
        admin_port = int(open(admin_port_file).read())

        started = time.monotonic()
        hostiles = Hostiles(port)
        hostiles.start()
        stalled = StalledBodies(port)
        stalled.start()
        crowd = CrowdedAuditorAddresses(port)
        crowd.start()
        print("hostile_load: %d idle TCP connections, %d slow TLS clients, %d garbage clients, %d stalled bodies "
              "and %d idle connections on auditors' addresses in %.1f s"
              % (IDLE, SLOW, GARBAGE, STALLED_BIG + STALLED_SMALL, CROWDED_ADDRESSES * CROWD_PER_ADDRESS,
                 time.monotonic() - started))

        flood = EntryFlood(port, texts)
        flood.start()
        admin_stopping = threading.Event()
        admin_results = {}
        admin_attack = threading.Thread(target=attack_admin_idle_sockets,
                                        args=(admin_port, admin_stopping, admin_results), daemon=True)
        admin_attack.start()

        started = time.monotonic()
        auditors = Auditors(port, texts, started)
        auditors.run()
        flood.stop()
        flood_answers, flood_sent, flood_problems = flood.answers, flood.sent, flood.problems()
        flood = None
        upload_seconds = time.monotonic() - started
        admin_stopping.set()
        admin_attack.join(timeout=30)
        memory = peak_memory_kib(receiver.pid)
        print("hostile_load: %d uploads by %d auditors in %.1f s (%.0f/s); answers: %s"
              % (len(auditors.names) // ENTRIES, AUDITORS, upload_seconds,
                 len(auditors.names) / ENTRIES / max(upload_seconds, 0.001),
                 ", ".join("%s x%d" % item for item in sorted(auditors.answers.items()))))
        print("hostile_load: receiver resident memory %.1f MiB now, %.1f MiB at peak"
              % (memory["VmRSS"] / 1024.0, memory["VmHWM"] / 1024.0))
        print("hostile_load: dropped by the receiver and back at once: %d idle, %d slow; %d garbage connections"
              % (hostiles.idle_dropped, hostiles.slow_dropped, hostiles.garbage_sent))
        print("hostile_load: entry flood of %d clients: %s; %.1f MiB taken before the answers"
              % (FLOODERS, ", ".join("%s: %s x%d" % (kind, status, count)
                                     for (kind, status), count in sorted(flood_answers.items())),
                 flood_sent / 1048576.0))

        print("hostile_load: dropped by the receiver and back at once: %d stalled bodies, "
              "%d idle connections on auditors' addresses" % (stalled.dropped, crowd.dropped))
        idle_dropped, slow_dropped = hostiles.idle_dropped, hostiles.slow_dropped
        stalled_dropped, crowd_dropped = stalled.dropped, crowd.dropped
        hostiles.stop()
        hostiles = None
        stalled.stop()
        stalled = None
        crowd.stop()
        crowd = None
        receiver.send_signal(signal.SIGTERM)
        out, err = receiver.communicate(timeout=30)
        code = receiver.returncode
        receiver = None
        for line in out.splitlines():
            if line.startswith("qvreceiver: stopped") or line.startswith("qvreceiver: ") and "connections" in line:
                print("hostile_load: " + line)

        listing = subprocess.run([args.receiver, "sessions", "--data", os.path.join(work, "data")],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        damaged = subprocess.run([args.receiver, "sessions", "--damaged", "--data", os.path.join(work, "data")],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        stored = {}
        for line in listing.stdout.splitlines():
            for field in line.split("\t"):
                if field.startswith("load-"):
                    stored[field] = stored.get(field, 0) + 1
        expected = set(auditors.names)
        missing = [name for name in expected if name not in stored]
        repeated = [name for name, count in stored.items() if count != 1]
        strangers = [name for name in stored if name not in expected]
        print("hostile_load: %d of %d uploads stored, %d missing, %d stored more than once, %d refused"
              % ((len(expected) - len(missing)) // ENTRIES, UPLOADS, len(missing), len(repeated),
                 len(auditors.failures)))

        problems = admin_idle_sockets_problems(admin_results)
        if len(expected) != UPLOADS * ENTRIES:
            problems.append("only %d of %d uploads were sent in %d s"
                            % (len(expected) // ENTRIES, UPLOADS, UPLOAD_PHASE_LIMIT))
        if idle_dropped < IDLE or slow_dropped < SLOW:
            problems.append("the head deadline let idle or slow clients stay: %d of %d idle, %d of %d slow dropped"
                            % (idle_dropped, IDLE, slow_dropped, SLOW))
        if stalled_dropped == 0 or crowd_dropped == 0:
            problems.append("the attackers were never made to give way: %d stalled bodies, %d crowding connections "
                            "dropped" % (stalled_dropped, crowd_dropped))
        if auditors.failures:
            problems.append("refused or failed: %s" % auditors.failures[:5])
        if missing or repeated or strangers or listing.returncode != 0:
            problems.append("store: %d missing, %d repeated, %d unexpected, listing exit %d %s"
                            % (len(missing), len(repeated), len(strangers), listing.returncode,
                               listing.stderr.strip()))
        problems.extend(flood_problems)
        if damaged.returncode != 0 or damaged.stdout.strip():
            problems.append("entry flood: something of it was stored: %s%s"
                            % (damaged.stdout[:200], damaged.stderr.strip()))
        if args.rss_bound_mib and memory["VmHWM"] >= args.rss_bound_mib * 1024:
            problems.append("peak resident memory %.1f MiB is not under %d MiB"
                            % (memory["VmHWM"] / 1024.0, args.rss_bound_mib))
        if code != 0:
            problems.append("the receiver exited %d after SIGTERM: %s" % (code, err.strip()))
        for problem in problems:
            print("hostile_load: FAILED: " + problem)
        return 1 if problems else 0
    finally:
        if flood is not None:
            flood.stop()
        if hostiles is not None:
            hostiles.stop()
        if stalled is not None:
            stalled.stop()
        if crowd is not None:
            crowd.stop()
        if receiver is not None:
            receiver.kill()
            receiver.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
