"""The two-instance trial of the README, through scripts/run.sh: the first
instance (the host, with the server) and the second (the controller) both
started by run.sh, a session from the second to the first handed over as
`run.sh --second --connect CODE --code PASSWORD`, then one side ended in the
middle of it: the controller's program killed (SIGKILL), or the host's run.sh
stopped as Ctrl+C stops it (SIGINT to its process group). The side that
ended is started again through run.sh, and what each instance keeps is
checked: its history ("history.json") still holds what it held, the side
that stayed records the session as it records a peer that vanished, the
settings and the device code are those of before, and the instance started
again serves a new session.

The program is the test build's (KELVARON_BUILD, handed to run.sh with
KELVARON_RUN_BUILT=1: nothing is built here). The host's fixed access
password is set with the program's own `--setup password` before its first
start. Both instances have a screen of their own (no DISPLAY is passed on),
stay silent on the LAN, and talk over loopback alone."""

import glob
import http.client
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
RUN = os.path.join(ROOT, "scripts", "run.sh")
BUILD = os.environ.get("KELVARON_BUILD") or os.path.join(ROOT, "build-test")
PASSWORD = "Kv-trial-9pw"
# Deadlines for a loaded two-core machine; each wait ends at its event.
START_S = 90
SESSION_S = 60
# The controller gives a lost host 25 s of reconnects before it records the
# session; its attempts and the write come on top.
GIVE_UP_S = 75

# Earlier sessions each history holds before the trial, as the program
# writes them (every key it writes always, none it leaves out).
HOST_EARLIER = {"started": 1798000000000, "duration": 61000, "outgoing": False, "target": "relay",
                "peer": "OLD-LAPTOP", "fp": "ab" * 32, "reason": "closed", "bytes": 5200000, "fps": 30,
                "reconnects": 0, "authorized": True, "admitted": "temp_code"}
CONTROLLER_EARLIER = {"started": 1798000100000, "duration": 42000, "outgoing": True, "target": "123456789",
                      "peer": "OFFICE-PC", "fp": "cd" * 32, "reason": "local_close", "bytes": 9100000, "fps": 25,
                      "reconnects": 1, "authorized": True}


_began = [time.monotonic()]


def step(what):
    """Notes a step with the seconds since the test began, for the record."""
    print("[%6.1f s] %s" % (time.monotonic() - _began[0], what), flush=True)


class Instance:
    """One instance's run.sh and the folders it keeps under the run root."""

    def __init__(self, root, name, env):
        self.root, self.name, self.env = root, name, env
        self.run_dir = os.path.join(root, name)
        self.proc = None
        self.runs = 0

    def start(self):
        args = ["bash", RUN, "--tray"] + (["--second"] if self.name == "second" else [])
        # The log of the run before is kept aside: run.sh starts a new one
        # once the prefix is up, and until then the old one would answer.
        log = os.path.join(self.run_dir, "program.log")
        if os.path.exists(log):
            os.replace(log, os.path.join(self.run_dir, "program-run%d.log" % self.runs))
        self.runs += 1
        out = open(os.path.join(self.root, "%s-run%d.txt" % (self.name, self.runs)), "wb")
        # A process group of its own, as a terminal gives a command, with the
        # default disposition of SIGINT: a shell cannot trap a signal that
        # was ignored when it started.
        self.proc = subprocess.Popen(args, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=subprocess.STDOUT,
                                     preexec_fn=lambda: (os.setsid(), signal.signal(signal.SIGINT, signal.SIG_DFL)))
        out.close()

    def output(self):
        with open(os.path.join(self.root, "%s-run%d.txt" % (self.name, self.runs)), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log(self):
        try:
            with open(os.path.join(self.run_dir, "program.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, pattern, timeout, after=0):
        """The first match of pattern in the program's log of this start,
        from character `after` on."""
        end = time.monotonic() + timeout
        while True:
            m = re.search(pattern, self.log()[after:])
            if m:
                return m
            if self.proc.poll() is not None:
                raise AssertionError("%s's run.sh ended (%s) before %r:\n%s\n%s" % (
                    self.name, self.proc.returncode, pattern, self.output()[-3000:], self.log()[-3000:]))
            if time.monotonic() > end:
                raise AssertionError("no %r in the %s instance's log:\n%s" % (pattern, self.name, self.log()[-3000:]))
            time.sleep(0.2)

    def program_pid(self):
        with open(os.path.join(self.root, self.name + ".env")) as f:
            return int(re.search(r"^program_pid=(\d+)$", f.read(), re.M).group(1))

    def prefix(self):
        return os.path.join(self.run_dir, "prefix")

    def data_dir(self):
        users = [d for d in glob.glob(os.path.join(self.prefix(), "drive_c", "users", "*")) if
                 os.path.basename(d) != "Public"]
        assert len(users) == 1, users
        return os.path.join(users[0], "AppData", "Local", "Kelvaron")

    def read(self, name):
        with open(os.path.join(self.data_dir(), name), "rb") as f:
            return f.read()

    def sessions(self):
        return json.loads(self.read("history.json"))["sessions"]

    def settings(self):
        return json.loads(self.read("settings.json"))

    def stop(self, timeout=40):
        """Ends this run.sh as a stop in its terminal does, and waits for it."""
        if not self.proc or self.proc.poll() is not None:
            return
        os.killpg(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            print("%s: run.sh did not end within %d s, killed with its group" % (self.name, timeout))
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


class RunTrial(unittest.TestCase):
    def setUp(self):
        if not os.path.isfile(os.path.join(BUILD, "bin", "kelvaron.exe")):
            self.skipTest("no kelvaron.exe in %s/bin" % BUILD)
        _began[0] = time.monotonic()
        self.root = tempfile.mkdtemp(prefix="run-trial-", dir=BUILD)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WINEPREFIX", "KELVARON_RUN_DIR")}
        env.update(KELVARON_RUN_ROOT=self.root, KELVARON_BUILD=BUILD, KELVARON_RUN_BUILT="1",
                   KELVARON_NO_LAN="1", KELVARON_LAN_SILENT="1", KELVARON_NO_LEGAL_PROMPT="1",
                   KELVARON_NO_CAPS_PROBE="1", KELVARON_NO_SOUND="1", KELVARON_NO_WALLPAPER="1",
                   KELVARON_RELAY_WS="off", KELVARON_XVFB_SCREEN="1024x768x24",
                   # Prefixes booted as the test desktop's are: spinners rest on
                   # their last frame rather than repaint through Wine's
                   # software renderer while the controller waits to reconnect.
                   KELVARON_TEST_BUILD="ON")
        self.env = env
        self.host = Instance(self.root, "first", env)
        self.controller = Instance(self.root, "second", env)

    def tearDown(self):
        result = getattr(self._outcome, "result", None)
        failed = result is not None and any(test is self for test, _ in result.errors + result.failures)
        for instance in (self.controller, self.host):
            if failed:
                print("--- %s: run.sh\n%s\n--- %s: program.log\n%s" % (
                    instance.name, instance.output()[-2000:] if instance.runs else "",
                    instance.name, instance.log()[-4000:]))
            instance.stop()
        subprocess.run(["bash", RUN, "--stop-server"], env=self.env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)
        shutil.rmtree(self.root, ignore_errors=True)

    # --- steps ----------------------------------------------------------------

    def prepare(self, instance, earlier):
        """The instance's prefix before its first start, with one earlier
        session in its history; the host's with its fixed password too."""
        base = os.environ.get("KELVARON_PREFIX_BASE", "")
        os.makedirs(instance.run_dir)
        script = ('. "$1/scripts/common.sh"; wine_env_export; '
                  'if [[ -d $2 ]]; then cp -a "$2" "$WINEPREFIX" && setsid wineserver -p </dev/null >/dev/null 2>&1; '
                  'else wine_prefix_boot "$WINEPREFIX"; fi')
        if instance is self.host:
            script += ('; KELVARON_SETUP_PASSWORD=$3 wine "$KELVARON_BUILD/bin/kelvaron.exe" --setup password '
                       '</dev/null; s=$?; wineserver -k; exit $s')
        else:
            script += "; wineserver -k"
        r = subprocess.run(["bash", "-c", script, "_", ROOT, base, PASSWORD], stdin=subprocess.DEVNULL,
                           env=dict(self.env, root=ROOT, KELVARON_RUN_DIR=instance.run_dir), capture_output=True,
                           text=True, timeout=START_S)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        if instance is self.host:
            self.assertIn("setup: fixed access password saved", r.stderr)
        os.makedirs(instance.data_dir(), exist_ok=True)
        with open(os.path.join(instance.data_dir(), "history.json"), "w", encoding="utf-8") as f:
            json.dump({"version": 1, "sessions": [earlier]}, f)

    def start_both(self):
        """Both instances up and registered; the host's device code."""
        self.prepare(self.host, HOST_EARLIER)
        self.prepare(self.controller, CONTROLLER_EARLIER)
        step("prefixes ready")
        self.host.start()
        code = self.host.wait_log(r"relay: registered (\d{9}) ", START_S).group(1)
        step("host %s registered" % code)
        # The controller's sign-in, for this start and every later one.
        self.controller.env = dict(self.env, KELVARON_TEST_ACCOUNT_TOKEN=self.sign_up())
        self.controller.start()
        self.controller.wait_log(r"relay: registered \d{9} ", START_S)
        step("controller registered")
        return code

    def sign_up(self):
        """An account on the first instance's server, through its API: the
        controller needs one to ask for a connect ticket."""
        server = os.path.join(self.root, "server")
        with open(os.path.join(server, "ports.txt")) as f:
            port = int(re.search(r"^https=(\d+)$", f.read(), re.M).group(1))
        context = ssl.create_default_context(cafile=os.path.join(server, "ca.pem"))

        def post(path, body):
            conn = http.client.HTTPSConnection("localhost", port, timeout=30, context=context)
            conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
            try:
                reply = conn.getresponse()
                return reply.status, json.loads(reply.read() or b"{}")
            finally:
                conn.close()

        email = "trial@example.com"
        self.assertEqual(post("/api/v1/auth/code", {"email": email, "purpose": "register"})[0], 200)
        end = time.monotonic() + 30
        while True:
            with open(os.path.join(server, "server.log"), encoding="utf-8", errors="replace") as f:
                m = re.search(r"mail to %s: register code (\d{6})" % re.escape(email), f.read())
            if m or time.monotonic() > end:
                break
            time.sleep(0.1)
        self.assertIsNotNone(m, "the server mailed no code")
        status, reply = post("/api/v1/auth/register", {"email": email, "code": m.group(1), "password": "trial horse 9"})
        self.assertEqual(status, 200, reply)
        return reply["token"]

    def connect(self, code):
        """A session from the controller to the host, handed to the running
        controller by a second run.sh; waits until both sides serve it."""
        host_from, controller_from = len(self.host.log()), len(self.controller.log())
        r = subprocess.run(["bash", RUN, "--second", "--connect", code, "--code", PASSWORD], env=self.env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=SESSION_S)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("the second instance took it", r.stderr)
        self.host.wait_log(r"serving: route=", SESSION_S, host_from)
        self.controller.wait_log(r"first frame presented", SESSION_S, controller_from)
        step("session served and shown")

    def fingerprint(self, instance):
        return instance.wait_log(r"(?:identity key created, fingerprint|identity fingerprint) ([0-9a-f]{64})",
                                 5).group(1)

    def wait_sessions(self, instance, count, timeout):
        end = time.monotonic() + timeout
        while True:
            try:
                sessions = instance.sessions()
                if len(sessions) >= count:
                    return sessions
            except (FileNotFoundError, ValueError):
                pass
            if time.monotonic() > end:
                self.fail("%s's history never held %d sessions:\n%s" % (instance.name, count, instance.log()[-3000:]))
            time.sleep(0.2)

    def snapshot(self, instance):
        return {"settings": instance.settings(), "device.id": instance.read("device.id"),
                "identity.key": instance.read("identity.key")}

    # --- the trial ------------------------------------------------------------

    def test_controller_killed(self):
        code = self.start_both()
        controller_fp = self.fingerprint(self.controller)
        self.connect(code)
        before = {i.name: self.snapshot(i) for i in (self.host, self.controller)}

        # The controller's program dies in the middle of the session; its
        # run.sh sees it end and takes down what it started.
        pid = self.controller.program_pid()
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            self.assertIn(b"kelvaron.exe", f.read())
        os.kill(pid, signal.SIGKILL)
        self.assertEqual(self.controller.proc.wait(60), 137, self.controller.output())
        step("controller killed")
        self.assertFalse(os.path.exists(os.path.join(self.root, "second.pid")))

        # Started again through run.sh while the host notices the silence.
        self.controller.start()
        self.controller.wait_log(r"relay: registered %s " % before["second"]["device.id"].split()[0].decode(),
                                 START_S)
        self.assertEqual(self.fingerprint(self.controller), controller_fp)
        step("controller registered again")

        # The host, which stayed, records the session of the controller that
        # vanished as it records every admitted session's end.
        sessions = self.wait_sessions(self.host, 2, SESSION_S)
        step("the host recorded the session")
        self.assertEqual(sessions[0], HOST_EARLIER)
        cut = sessions[1]
        self.assertEqual({k: cut[k] for k in ("outgoing", "authorized", "reason", "admitted", "fp", "target")},
                         {"outgoing": False, "authorized": True, "reason": "closed", "admitted": "fixed_code",
                          "fp": controller_fp, "target": "relay"}, cut)
        self.assertGreater(cut["duration"], 0)
        self.assertGreater(cut["bytes"], 0)
        # The controller keeps its history of before; the session it was in
        # ended with its process, unrecorded on its side.
        self.assertEqual(self.controller.sessions(), [CONTROLLER_EARLIER])
        for instance in (self.host, self.controller):
            self.assertEqual(self.snapshot(instance), before[instance.name], instance.name)
        self.assertFalse(os.path.exists(os.path.join(self.controller.data_dir(), "history.json.bad")))

        # The controller started again connects as before.
        self.connect(code)

    def test_host_interrupted(self):
        code = self.start_both()
        host_fp = self.fingerprint(self.host)
        self.connect(code)
        before = {i.name: self.snapshot(i) for i in (self.host, self.controller)}

        # Ctrl+C in the host's terminal: run.sh ends its program and its
        # server in the middle of the session.
        os.killpg(self.host.proc.pid, signal.SIGINT)
        self.assertEqual(self.host.proc.wait(60), 130, self.host.output())
        step("host interrupted")
        self.assertIn("interrupted: ending what this run started", self.host.output())
        self.assertFalse(os.path.exists(os.path.join(self.root, "first.pid")))

        # The controller, which stayed, tries its reconnects and records the
        # session as lost. The host starts again only after that: back within
        # the reconnect window it would take the session up again.
        sessions = self.wait_sessions(self.controller, 2, GIVE_UP_S)
        step("the controller recorded the session")
        self.assertEqual(sessions[0], CONTROLLER_EARLIER)
        cut = sessions[1]
        self.assertEqual({k: cut[k] for k in ("outgoing", "authorized", "reason", "fp", "target")},
                         {"outgoing": True, "authorized": True, "reason": "link_lost", "fp": host_fp,
                          "target": code}, cut)
        self.assertGreater(cut["duration"], 0)
        self.assertGreater(cut["bytes"], 0)
        self.assertTrue(cut.get("detail"), cut)

        self.host.start()
        self.host.wait_log(r"relay: registered %s " % code, START_S)
        step("host registered again")
        self.assertEqual(self.fingerprint(self.host), host_fp)
        # The host keeps its history of before; the session it was in ended
        # with its process, unrecorded on its side.
        self.assertEqual(self.host.sessions(), [HOST_EARLIER])
        for instance in (self.host, self.controller):
            self.assertEqual(self.snapshot(instance), before[instance.name], instance.name)
        self.assertFalse(os.path.exists(os.path.join(self.host.data_dir(), "history.json.bad")))

        # The host started again, on its server started again, admits the
        # controller with the same fixed password.
        self.connect(code)


if __name__ == "__main__":
    unittest.main()
