"""scripts/postgresql.sh: a server per state folder, never two, and none left
behind by a run that was cut short."""

import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "postgresql.sh")
PSQL = next((p for p in ("/usr/lib/postgresql/15/bin/psql", shutil.which("psql")) if p and os.path.exists(p)), None)


def script(*args, check=True):
    result = subprocess.run([SCRIPT] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            timeout=120)
    if check and result.returncode != 0:
        raise AssertionError("postgresql.sh %s exited %d\n%s" % (" ".join(args), result.returncode, result.stderr))
    return result


def setting(url, name):
    result = subprocess.run([PSQL, "-X", "-A", "-t", "-d", url, "-c", "SHOW " + name], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, timeout=30)
    if result.returncode != 0:
        raise AssertionError(result.stderr)
    return result.stdout.strip()


def postmaster(data):
    """The process id of the server running in that data folder."""
    with open(os.path.join(data, "postmaster.pid")) as f:
        return int(f.readline())


def running(pid):
    """Whether the process runs (a zombie that nobody has reaped yet does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class PostgresqlScript(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qvpgscript-")
        self.states = []

    def tearDown(self):
        for state in self.states:
            script("stop", state, check=False)
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, name, *options):
        state = os.path.join(self.root, name)
        self.states.append(state)
        url = script("start", state, *options).stdout.strip()
        with open(os.path.join(state, "datadir")) as f:
            data = f.read().strip()
        self.assertEqual(script("url", state).stdout.strip(), url)
        self.assertTrue(url.startswith("postgresql://postgres@127.0.0.1:"), url)
        pid = postmaster(data)
        self.assertTrue(running(pid))
        return url, data, pid

    def test_durability_is_off_only_when_asked(self):
        for options, expected in (((), "on"), (("--fast",), "off")):
            with self.subTest(options=options):
                url, _, _ = self.start("settings", *options)
                for name in ("fsync", "synchronous_commit", "full_page_writes"):
                    self.assertEqual(setting(url, name), expected, name)
                self.assertEqual(setting(url, "listen_addresses"), "127.0.0.1")

    def test_a_start_replaces_the_server_its_state_folder_still_records(self):
        _, first, first_pid = self.start("same", "--fast")
        second_url, second, _ = self.start("same", "--fast")
        self.assertNotEqual(first, second)
        self.assertFalse(running(first_pid), "the earlier server still runs")
        self.assertFalse(os.path.exists(first), "the earlier data folder is still there")
        self.assertEqual(setting(second_url, "port"), second_url.rsplit(":", 1)[1].split("/")[0])

    def test_a_server_whose_state_folder_is_gone_is_stopped_by_the_next_start(self):
        _, abandoned, abandoned_pid = self.start("abandoned", "--fast")
        shutil.rmtree(os.path.join(self.root, "abandoned"))
        _, _, kept_pid = self.start("other", "--fast")
        self.assertFalse(running(abandoned_pid), "the abandoned server still runs")
        self.assertFalse(os.path.exists(abandoned))
        self.assertTrue(running(kept_pid))

    def test_stop_leaves_nothing_and_needs_nothing_running(self):
        state = os.path.join(self.root, "stopped")
        script("stop", state)
        _, data, pid = self.start("stopped", "--fast")
        script("stop", state)
        self.assertFalse(running(pid))
        self.assertFalse(os.path.exists(data))
        self.assertEqual(sorted(os.listdir(state)), [])
        self.assertNotEqual(script("url", state, check=False).returncode, 0)
        script("stop", state)


if __name__ == "__main__":
    unittest.main()
