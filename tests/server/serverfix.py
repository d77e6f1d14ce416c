"""Starts the project's server as a process of its own on loopback ports the
system picks, with a fresh data folder, and talks to it over real sockets.
Requests are signed with the fixtures' own signing helper (kvsig), not with
the server's code."""

import hashlib
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "net"))

from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402

import kvsig  # noqa: E402

SERVER = os.path.join(ROOT, "server", "kelvaron-server.py")
START_WAIT_S = 30
TAGS = {"register": b"KELVARON-DEVICE-REGISTER\n", "verify": b"KELVARON-CONNECT-VERIFY\n",
        "heartbeat": b"KELVARON-CONNECT-HEARTBEAT\n", "end": b"KELVARON-CONNECT-END\n",
        "presence": b"KELVARON-PRESENCE\n", "account_device": b"KELVARON-ACCOUNT-DEVICE\n",
        "relay_reg": b"KELVARON-RELAY-REG\n", "relay_pin": b"KELVARON-RELAY-PIN\n"}


class Server:
    """One server process; stop() ends it, start() starts it again on the same
    data folder (and new ports)."""

    def __init__(self, *extra, data=None, wrap=()):
        self.wrap = list(wrap)   # a command the server runs under (prlimit)
        self.own_data = data is None
        self.data = data or tempfile.mkdtemp(prefix="kv-server-")
        self.extra = list(extra)
        self.proc = None
        self.ports = {}
        self.log_seen = 0

    def start(self):
        ports_file = os.path.join(self.data, "ports.txt")
        if os.path.exists(ports_file):
            os.remove(ports_file)
        args = self.wrap + ["/usr/bin/python3", SERVER, "--data", self.data, "--https-port", "0", "--http-port", "0",
                "--relay-port", "0", "--udp-port", "0", "--ports-file", ports_file] + self.extra
        self.out = open(os.path.join(self.data, "console.txt"), "ab")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT)
        end = time.monotonic() + START_WAIT_S
        while not os.path.exists(ports_file):
            if self.proc.poll() is not None or time.monotonic() > end:
                raise RuntimeError("the server did not start: " + self.console()[-2000:])
            time.sleep(0.05)
        with open(ports_file) as f:
            self.ports = {k: int(v) for k, v in (line.strip().split("=") for line in f if "=" in line)}
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(15)
        if self.proc:
            self.out.close()
        self.proc = None

    def close(self):
        self.stop()
        if self.own_data:
            shutil.rmtree(self.data, ignore_errors=True)

    def peak_memory_mb(self):
        """The server process's peak resident memory so far."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) // 1024
        raise AssertionError("no VmHWM for the server")

    def console(self):
        with open(os.path.join(self.data, "console.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log(self):
        with open(os.path.join(self.data, "server.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, needle, timeout=15):
        """The first log line holding needle, waited for."""
        end = time.monotonic() + timeout
        while True:
            for line in self.log().splitlines():
                if needle in line:
                    return line
            if time.monotonic() > end:
                raise AssertionError("no log line with %r in:\n%s" % (needle, self.log()[-3000:]))
            time.sleep(0.05)

    # --- HTTP ---------------------------------------------------------------

    def connection(self, tls=False, timeout=15, source=None):
        """A connection, from the loopback address `source` when given."""
        bind = (source, 0) if source else None
        if tls:
            context = ssl.create_default_context(cafile=os.path.join(self.data, "ca.pem"))
            return http.client.HTTPSConnection("localhost", self.ports["https"], timeout=timeout, context=context,
                                               source_address=bind)
        return http.client.HTTPConnection("127.0.0.1", self.ports["http"], timeout=timeout, source_address=bind)

    def request(self, method, path, body=None, token=None, headers=None, tls=False, raw=None, source=None):
        """(status, parsed JSON or the raw text)."""
        conn = self.connection(tls, source=source)
        h = dict(headers or {})
        if token:
            h["Authorization"] = "Bearer " + token
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        if data is not None:
            h["Content-Type"] = "application/json"
        conn.request(method, path, body=data, headers=h)
        resp = conn.getresponse()
        text = resp.read()
        conn.close()
        try:
            return resp.status, json.loads(text) if text else None
        except ValueError:
            return resp.status, text.decode("utf-8", "replace")

    def post(self, path, body=None, **kw):
        return self.request("POST", path, body, **kw)

    def control(self, route, body):
        return self.post("/apictl/" + route, body)


class Device:
    """A device identity: an ECDSA P-256 key that signs as the program does."""

    def __init__(self):
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.pub = kvsig.public_hex(self.key)
        self.fp = hashlib.sha256(bytes.fromhex(self.pub)).hexdigest()
        self.code = ""

    def sign(self, tag, *fields):
        return kvsig.sign_hex(self.key, TAGS[tag] + "\n".join(str(f) for f in fields).encode())

    def register_body(self, code="", name="PC", ts=None):
        ts = int(time.time()) if ts is None else ts
        return {"pubkey": self.pub, "name": name, "code": code, "ts": ts,
                "sig": self.sign("register", self.pub, code, ts)}

    def register(self, server, code=""):
        status, reply = server.post("/api/v1/devices/register", self.register_body(code))
        assert status == 200, (status, reply)
        self.code = reply["code"]
        return self.code

    def verify_body(self, ticket, controller_fp, ts=None):
        ts = int(time.time()) if ts is None else ts
        return {"pubkey": self.pub, "code": self.code, "ticket": ticket, "controller_fp": controller_fp, "ts": ts,
                "sig": self.sign("verify", self.pub, self.code, ticket, controller_fp, ts)}


class RelayLine:
    """A relay connection that speaks lines (plain TCP, or any socket)."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(15)
        self.buf = b""

    @classmethod
    def tcp(cls, server):
        return cls(socket.create_connection(("127.0.0.1", server.ports["relay"]), 10))

    def send(self, line):
        self.sock.sendall(line.encode() + b"\n")

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode().rstrip("\r")

    def ask(self, line):
        self.send(line)
        return self.line()

    def register(self, device, code):
        """REG, CHALLENGE, AUTH; the relay's last answer."""
        challenge = self.ask("REG " + code)
        assert challenge.startswith("CHALLENGE "), challenge
        sig = kvsig.sign_hex(device.key, TAGS["relay_reg"] + code.encode() + b"\n" + challenge[10:].encode())
        return self.ask("AUTH %s %s" % (device.pub, sig))

    def close(self):
        self.sock.close()
