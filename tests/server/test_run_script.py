"""scripts/run.sh's rules for the server it runs, with the real server and no
Wine: its usage starts nothing, one server at most runs on the data folder,
and the server keeps its ports across restarts, taking another only for a
port that is taken.

The first instance is stood for by a live process of the test's own (its
record holds that process's pid and start time, as run.sh writes them), so
that no program build or Wine prefix is needed."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
RUN = os.path.join(ROOT, "scripts", "run.sh")
SERVER_LINE = re.compile(r"server \(pid (\d+)\): API http://127\.0\.0\.1:(\d+) \(HTTPS (\d+)\), "
                         r"relay 127\.0\.0\.1:(\d+) \(TCP, UDP (\d+)\)")


def start_time(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[19]


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kv-run-")
        # The run folder of the caller (a test run) with a process of its
        # own, as its Xvfb is: run.sh must leave it alone.
        self.caller = tempfile.mkdtemp(prefix="kv-caller-")
        self.bystander = subprocess.Popen(["sleep", "300"])
        with open(os.path.join(self.caller, "xvfb.pid"), "w") as f:
            f.write("%d\n" % self.bystander.pid)
        self.env = dict(os.environ, KELVARON_RUN_ROOT=self.root, KELVARON_RUN_DIR=self.caller,
                        WINEPREFIX=os.path.join(self.caller, "prefix"))
        self.first = None
        self.held = []

    def tearDown(self):
        self.run_sh("--stop-server")
        self.assertIsNone(self.bystander.poll(), "run.sh stopped a process of its caller's run")
        self.bystander.kill()
        self.bystander.wait()
        shutil.rmtree(self.caller, ignore_errors=True)
        for s in self.held:
            s.close()
        if self.first:
            self.first.kill()
            self.first.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def run_sh(self, *args):
        return subprocess.run(["bash", RUN, *args], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def first_runs(self):
        self.first = subprocess.Popen(["sleep", "300"])
        pid = self.first.pid
        with open(os.path.join(self.root, "first.pid"), "w") as f:
            f.write("%d %s\n" % (pid, start_time(pid)))
        with open(os.path.join(self.root, "first.env"), "w") as f:
            f.write("program_pid=%d\ndisplay=''\napi=''\nrelay=''\nrelay_key=''\nserver_address=''\n"
                    "real_display=''\n" % pid)

    def start_server(self):
        r = self.run_sh("--start-server")
        self.assertEqual(r.returncode, 0, r.stderr)
        m = SERVER_LINE.search(r.stderr)
        self.assertIsNotNone(m, r.stderr)
        pid, http, https, relay, udp = (int(g) for g in m.groups())
        self.assertTrue(alive(pid))
        return pid, {"http": http, "https": https, "relay": relay, "udp": udp}, r.stderr

    def test_usage_and_unknown_options_start_nothing(self):
        for args in (["--help"], ["-h"], ["--second", "--help"]):
            r = self.run_sh(*args)
            self.assertEqual(r.returncode, 0, args)
            self.assertIn("usage: scripts/run.sh", r.stdout, args)
        for args, says in ((["--bogus"], "unknown option: --bogus"), (["--connect"], "--connect needs a value"),
                           (["--second", "--server", "x"], "--server is for the first"),
                           (["--stop-server", "--page", "1"], "takes no other options"), (["extra"], "unknown option")):
            r = self.run_sh(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(says, r.stderr, args)
            self.assertIn("usage: scripts/run.sh", r.stderr, args)
        self.assertEqual(os.listdir(self.root), [], "nothing was set up or started")

    def test_the_server_keeps_its_ports_and_runs_once(self):
        r = self.run_sh("--start-server")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no first instance runs", r.stderr)

        self.first_runs()
        pid, ports, _ = self.start_server()
        again = self.run_sh("--start-server")
        self.assertEqual(again.returncode, 1)
        self.assertIn("the server already runs (pid %d)" % pid, again.stderr)

        # The first instance's run.sh was killed and left its server running:
        # a new first instance refuses rather than start another beside it.
        self.first.kill()
        self.first.wait()
        os.remove(os.path.join(self.root, "first.env"))
        r = self.run_sh()
        self.assertEqual(r.returncode, 1)
        self.assertIn("a server from an earlier run still runs", r.stderr)
        self.assertTrue(alive(pid))

        r = self.run_sh("--stop-server")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(alive(pid))
        r = self.run_sh("--stop-server")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no server runs", r.stderr)

        # Started again, it takes the same ports; a port another program took
        # meanwhile is the only one replaced.
        self.first_runs()
        _, same, _ = self.start_server()
        self.assertEqual(same, ports)
        self.run_sh("--stop-server")
        taken = socket.socket()
        taken.bind(("127.0.0.1", ports["relay"]))
        taken.listen()
        self.held.append(taken)
        _, moved, said = self.start_server()
        self.assertIn("port %d (relay) is taken" % ports["relay"], said)
        self.assertNotEqual(moved["relay"], ports["relay"])
        self.assertEqual({k: v for k, v in moved.items() if k != "relay"},
                         {k: v for k, v in ports.items() if k != "relay"})
        # The new one is kept from then on.
        self.run_sh("--stop-server")
        _, kept, _ = self.start_server()
        self.assertEqual(kept, moved)


if __name__ == "__main__":
    unittest.main()
