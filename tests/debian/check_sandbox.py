#!/usr/bin/env python3
"""What of its unit's sandbox the receiver needs, from what strace saw it do.

  check_sandbox.py UNIT STRACE_FILE [--writable DIR]...

CI has no running systemd to start the unit under, so the test runs the
receiver as the unit would (its user, capabilities, command line) under
`strace -f`, and this compares every system call it made with the sandbox
settings of the unit: a call that a setting would refuse is a failure, named
with the setting. --writable adds a folder the test itself gave the receiver
(its port file). Prints one line per setting checked; exit 1 on any failure."""

import re
import subprocess
import sys

CALL = re.compile(r'^\d+\s+(?:<\.\.\. (\w+) resumed>|(\w+)\()(.*)$')
PATH = re.compile(r'"((?:[^"\\]|\\.)*)"')
# Files the receiver's libraries read when they can and do without when they cannot: glibc's
# malloc takes the overcommit mode as a hint for giving memory back.
OPTIONAL_READS = {"/proc/sys/vm/overcommit_memory"}
DEVICES = ("/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty", "/dev/pts", "/dev/ptmx",
           "/dev/shm", "/dev/log")


def unit_settings(path):
    settings = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(("#", "[")) and "=" in line:
                name, value = line.split("=", 1)
                settings.setdefault(name, []).append(value)
    return settings


def syscall_set(name, seen=None):
    """The system calls of a name of systemd-analyze syscall-filter, groups expanded."""
    if not name.startswith("@"):
        return {name}
    seen = seen if seen is not None else set()
    if name in seen:
        return set()
    seen.add(name)
    out = subprocess.run(["systemd-analyze", "syscall-filter", name], stdout=subprocess.PIPE, text=True,
                         check=True).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        line = line.strip()
        if line and not line.startswith("#"):
            calls |= syscall_set(line, seen)
    return calls


def main(argv):
    unit, trace = argv[1], argv[2]
    writable = [argv[i + 1] for i in range(3, len(argv) - 1) if argv[i] == "--writable"]
    settings = unit_settings(unit)
    state = ["/var/lib/" + d for d in settings.get("StateDirectory", [""])[0].split()]
    writable += state + ["/tmp", "/var/tmp", "/dev/null", "/proc/self", "/proc/thread-self"]

    calls = []
    with open(trace) as f:
        for line in f:
            match = CALL.match(line)
            if match:
                calls.append((match.group(1) or match.group(2), match.group(3)))
    names = {name for name, _ in calls}
    failures = []

    def verdict(setting, problems, evidence):
        if problems:
            failures.append(setting)
            print("check_sandbox: FAIL %s: %s" % (setting, "; ".join(sorted(problems)[:5])))
        else:
            print("check_sandbox: ok   %s (%s)" % (setting, evidence))

    allowed, denied = set(), set()
    for value in settings.get("SystemCallFilter", []):
        negative = value.startswith("~")
        for item in value.lstrip("~").split():
            (denied if negative else allowed).update(syscall_set(item))
    verdict("SystemCallFilter", {n for n in names if (allowed and n not in allowed) or n in denied},
            "%d distinct calls, all allowed" % len(names))

    families = set()
    for name, args in calls:
        if name == "socket":
            families.add(args.split(",")[0].strip())
    wanted = set(" ".join(settings.get("RestrictAddressFamilies", [])).split())
    verdict("RestrictAddressFamilies", {f for f in families if f not in wanted}, "used: " + " ".join(sorted(families)))

    writes, reads = set(), set()
    for name, args in calls:
        paths = PATH.findall(args)
        if not paths:
            continue
        writing = (name in ("open", "openat", "creat") and re.search(r"O_WRONLY|O_RDWR|O_CREAT|O_TMPFILE", args)) or \
            name in ("mkdir", "mkdirat", "rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "chmod",
                     "fchmodat", "link", "linkat", "symlink", "symlinkat", "truncate")
        for path in (paths if name.startswith(("rename", "link", "symlink")) else paths[:1]):
            (writes if writing else reads).add(path)
    verdict("ProtectSystem=strict", {p for p in writes if not any(p == w or p.startswith(w + "/") for w in writable)},
            "writes only in " + ", ".join(state + ["/tmp"]))
    verdict("ProtectHome", {p for p in reads | writes if p.startswith(("/home", "/root", "/run/user"))},
            "no home folder touched")
    verdict("PrivateDevices", {p for p in reads | writes if p.startswith("/dev/") and not p.startswith(DEVICES)},
            "no device beyond the pseudo devices")
    verdict("ProcSubset=pid", {p for p in reads | writes if p.startswith("/proc/") and p not in OPTIONAL_READS and
                               not re.match(r"/proc/(self|thread-self|\d+)(/|$)", p)},
            "only its own /proc entries, and the optional " + ", ".join(sorted(OPTIONAL_READS & reads)))
    verdict("ProtectKernelTunables", {p for p in writes if p.startswith(("/proc/sys", "/sys"))}, "no kernel tunable written")

    wx = {name for name, args in calls if name in ("mmap", "mprotect", "pkey_mprotect")
          and "PROT_WRITE" in args and "PROT_EXEC" in args}
    verdict("MemoryDenyWriteExecute", wx, "no writable and executable memory")
    verdict("RestrictNamespaces", {n for n, a in calls if n in ("unshare", "setns") or
                                   (n.startswith("clone") and "CLONE_NEW" in a)}, "no namespace made")
    verdict("LockPersonality", {n for n in names if n == "personality"}, "personality never called")
    verdict("RestrictRealtime", {a for n, a in calls if n == "sched_setscheduler" and ("SCHED_FIFO" in a or "SCHED_RR" in a)},
            "no real-time scheduling")
    verdict("RestrictSUIDSGID", {a for n, a in calls if n in ("chmod", "fchmod", "fchmodat") and re.search(r"S_IS[UG]ID|0[4267]\d{3}", a)},
            "no set-id file made")
    verdict("ProtectClock", names & syscall_set("@clock"), "the clock never set")
    verdict("ProtectHostname", names & {"sethostname", "setdomainname"}, "the host name never set")
    verdict("CapabilityBoundingSet", {a for n, a in calls if n == "capset"}, "no capability changed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv) if len(sys.argv) >= 3 else __doc__)
