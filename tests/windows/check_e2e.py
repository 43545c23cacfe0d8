#!/usr/bin/env python3
"""Checks the outcome of the Windows end-to-end run (scripts/windows-e2e.sh).

check_e2e.py sessions --expected FILE --truth FILE --broadcaster ID
                      --received FILE --finished FILE --working FILE
    Every visit of expected.txt is where its last column says and nowhere else, exactly once:
    in the receiver (qvreceiver sessions), in finished log files or in working log files (qvlog
    sessions), with its presentation, client id, address, and start and end as local-time
    texts of the open and close that qvhost recorded (--truth). Nothing else is anywhere.

check_e2e.py heartbeat --heartbeats FILE --broadcaster ID --host NAME --os TEXT
    At least one heartbeat row names the broadcaster, the host, the auditor kind and version,
    and the operating system text that the Windows host reports.

check_e2e.py file-version FILE
    Prints the file version of a Windows module's version resource as MAJOR.MINOR.PATCH (the
    fourth number must be 0); exits 1 when it has none.

Prints what differs and exits 1 when something does not hold.
"""
import argparse
import re
import sys
import time

AUDITOR_KIND = b"wmt"
AUDITOR_VERSION = b"1.2.0.4.2"
TIME_FORMAT = "%m/%d/%Y %H:%M:%S"


def percent_decoded(text):
    return re.sub(rb"%([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), text)


def xml_unescaped(text):
    """Entities as the formatter may write them; a value without them is left as it is."""
    named = {b"amp": b"&", b"lt": b"<", b"gt": b">", b"quot": b'"', b"apos": b"'"}

    def one(match):
        name = match.group(1)
        if name.startswith(b"#"):
            return bytes([int(name[1:])]) if int(name[1:]) < 256 else match.group(0)
        return named.get(name, match.group(0))

    return re.sub(rb"&(#[0-9]{1,3}|[a-z]+);", one, text)


def rows(path, columns):
    with open(path, "rb") as f:
        lines = [line.rstrip(b"\n") for line in f if line.strip()]
    result = []
    for line in lines:
        fields = line.split(b"\t")
        if len(fields) != columns:
            raise SystemExit("%s: expected %d columns: %r" % (path, columns, line))
        result.append(fields)
    return result


def epoch_of(text):
    return int(time.mktime(time.strptime(text.decode(), TIME_FORMAT)))


def check_sessions(args):
    problems = []
    expected = {}
    with open(args.expected, "rb") as f:
        for line in f:
            if line.startswith(b"#") or not line.strip():
                continue
            user, name, client, address, where = line.rstrip(b"\n").split(b"\t")
            expected[client] = (percent_decoded(name), address, where.decode())
    truth = {}
    for user, guid, opened, closed, _ in rows(args.truth, 5):
        truth[b"wmt-" + guid.strip(b"{}")] = (int(opened), int(closed))

    found = []  # (place, presentation, start, end, client, address)
    for fields in rows(args.received, 7):
        if fields[0] != args.broadcaster.encode():
            problems.append("a session of another broadcaster arrived: %r" % fields)
        # The receiver lists names as Latin-1 shown in UTF-8: back to the auditor's bytes.
        name = fields[1].decode("utf-8").encode("latin-1")
        found.append(("uploaded", name) + tuple(fields[2:6]))
    for place, path in (("finished", args.finished), ("working", args.working)):
        for fields in rows(path, 6):
            found.append((place,) + tuple(fields[0:5]))

    seen = {}
    for place, name, start, end, client, address in found:
        if client not in expected:
            problems.append("unexpected session in %s: %r" % (place, (name, start, end, client)))
            continue
        if client in seen:
            problems.append("%s is there twice: in %s and in %s" % (client.decode(), seen[client], place))
            continue
        seen[client] = place
        want_name, want_address, where = expected[client]
        if where == "none":
            problems.append("%s should never be logged, but is in %s" % (client.decode(), place))
            continue
        if where == "anywhere" and place == "working":
            problems.append("%s is still in a working file: the periodic update did not finish it" % client.decode())
        elif where not in ("anywhere", place):
            problems.append("%s is in %s, expected in %s" % (client.decode(), place, where))
        if xml_unescaped(name) != want_name:
            problems.append("%s: presentation %r, expected %r" % (client.decode(), name, want_name))
        if address != want_address:
            problems.append("%s: address %r, expected %r" % (client.decode(), address, want_address))
        if client not in truth:
            problems.append("%s: qvhost recorded no such visit" % client.decode())
            continue
        opened, closed = truth[client]
        for label, text, when in (("start", start, opened), ("end", end, closed)):
            # The host reads the clock just before the plug-in does: a second boundary may lie between.
            try:
                off = abs(epoch_of(text) - when)
            except ValueError:
                off = None
            if off is None or off > 1:
                problems.append("%s: %s %r, expected about %s" % (
                    client.decode(), label, text, time.strftime(TIME_FORMAT, time.localtime(when))))
    for client, (_, _, where) in expected.items():
        if where != "none" and client not in seen:
            problems.append("%s is nowhere: lost" % client.decode())
    report(problems, "%d sessions in their places" % len(seen))


def check_heartbeat(args):
    want = [args.broadcaster.encode(), args.host.encode(), AUDITOR_KIND, AUDITOR_VERSION, args.os.encode()]
    beats = rows(args.heartbeats, 8)
    for fields in beats:
        # time, broadcaster, address, host, kind, version, OS, verified or unverified (a heartbeat
        # before the first upload has nothing to be verified against)
        got = [fields[1], fields[3], fields[4], fields[5], fields[6]]
        if got == want and re.fullmatch(rb"[0-9]{1,3}(\.[0-9]{1,3}){3}", fields[2]):
            report([], "heartbeat %r" % b" | ".join(fields))
            return
    report(["no heartbeat with %r among %r" % (want, beats)], "")


def file_version(path):
    with open(path, "rb") as f:
        data = f.read()
    # VS_FIXEDFILEINFO: signature, structure version, file version (most, then least significant).
    at = data.find(b"\xbd\x04\xef\xfe")
    if at < 0:
        sys.exit("%s has no version resource" % path)
    most = int.from_bytes(data[at + 8:at + 12], "little")
    least = int.from_bytes(data[at + 12:at + 16], "little")
    if least & 0xFFFF:
        sys.exit("%s: a fourth version number %d" % (path, least & 0xFFFF))
    print("%d.%d.%d" % (most >> 16, most & 0xFFFF, least >> 16))


def report(problems, summary):
    for problem in problems:
        print("  " + problem, file=sys.stderr)
    if problems:
        sys.exit(1)
    print("  " + summary)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="what", required=True)
    s = sub.add_parser("sessions")
    for name in ("expected", "truth", "broadcaster", "received", "finished", "working"):
        s.add_argument("--" + name, required=True)
    h = sub.add_parser("heartbeat")
    for name in ("heartbeats", "broadcaster", "host", "os"):
        h.add_argument("--" + name, required=True)
    v = sub.add_parser("file-version")
    v.add_argument("file")
    args = parser.parse_args()
    if args.what == "file-version":
        file_version(args.file)
    else:
        (check_sessions if args.what == "sessions" else check_heartbeat)(args)


if __name__ == "__main__":
    main()
