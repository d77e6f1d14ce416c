"""Scripted server API instances for the tests (test mode only): each one
answers like a permissive working server unless a test scripted its reply.
The test fixture servers.py and the server in test mode serve the control
routes below under /apictl/ on their plain HTTP port.

Each test makes an API instance of its own, with its own plain and TLS ports
(the TLS port has the certificate of "localhost" that the test CA signed),
so test executables that run at once never see each other's requests:

  POST /apictl/new              {opts}  -> {"id", "http", "https"}
  POST /apictl/<id>/set         {opts}  merges options
  POST /apictl/<id>/script      {"route": R, "replies": [reply...], "clear": bool}
                                queues replies for route R ("POST /api/v1/x",
                                or a path alone for any method)
  GET  /apictl/<id>/log         -> {"requests": [entry...]}
  POST /apictl/<id>/release     {"hold": NAME}  answers the requests held by NAME
  POST /apictl/<id>/payload     {"name", "data_b64" | "size" | "file", ...}
                                -> {"path", "size", "sha256"}  (see below)
  POST /apictl/<id>/close
  POST /apictl/sign_update      {"channel", "version", "sha256", "min_version", "pem"}
                                -> {"signature"} with the update signing key, or
                                with the private key in the file "pem" names
                                (a Linux path) by scripts/sign-manifest.sh
  GET  /apictl/update_key       -> {"pubkey"}

The update signing key is made at start; its public half is also written to
STATE_DIR/update_key.txt ("pubkey=<128 hex digits>").

Options: "keys": identity public keys (hex) the test registered; signed
requests are checked against them. "legacy": the server predates the
profile and device API (no "nickname" in account replies, 404 on the
profile and device routes). "tokens": bearer tokens that count as signed in,
{token: {"email", "nickname", "admin"}}. "assign_code": the code register
assigns. "online": the codes presence reports online. "ts_window": seconds a
signed "ts" may differ from now (default 300).

A reply: {"status": 200, "body": text or JSON value, "body_b64": bytes,
"length": false (no Content-Length, the connection closes after the body),
"announce": N (this Content-Length whatever the body), "cut": N (send N bytes
of the body, then close), "delay_ms": N (at most 30000, before the answer),
"trickle_ms": N (one byte every N ms), "drop": true (close without an
answer, after the delay), "sticky": true (stays queued), "hold": NAME (no
answer until the release route names NAME, at most MAX_DELAY_MS; then the
delay)}. A route without a
queued reply gets the default answer of a working server.

Each log entry: "n", "t" (monotonic seconds), "method", "path", "query",
"headers" (lower-case names), "body" (UTF-8 text, undecodable bytes as
U+FFFD), "body_b64", "tls", and "verdict" for signed requests: "ok",
"bad_signature", "unknown_key", "bad_timestamp" or "malformed"; "answered":
false until its answer starts out (after a hold and before the delay).

A payload is served by GET /download/<name>: "data_b64", "size" (a fixed
byte pattern of that size) or "file" (a Linux path read when asked);
"length": false leaves Content-Length out, "announce": N sends that
Content-Length instead, "cut": N ends the body after N bytes.
"""

import base64
import hashlib
import json
import os
import secrets
import subprocess
import threading
import time

from cryptography.hazmat.primitives.asymmetric import ec

from . import signed
from .httpbase import QuietServer, ReplyHandler, TlsServer
from .sig import public_hex, sign_hex
from .signed import SIGNED, digits9, update_signed_text

MAX_DELAY_MS = 30000
MAX_BODY = 1 << 20
LOCK = threading.Lock()
INSTANCES = {}
COUNTER = [0]
TLS = [None]
UPDATE_KEY = ec.generate_private_key(ec.SECP256R1())


def setup(state, context):
    """Called once by servers.py with its state folder and TLS context."""
    TLS[0] = context
    tmp = os.path.join(state, "update_key.txt.tmp")
    with open(tmp, "w") as f:
        f.write("pubkey=%s\n" % public_hex(UPDATE_KEY))
    os.replace(tmp, os.path.join(state, "update_key.txt"))


def pattern_bytes(size):
    block = bytes((i * 31 + 7) & 0xFF for i in range(4096))
    return (block * (size // len(block) + 1))[:size]


PROFILE_ROUTES = {"/api/v1/auth/profile", "/api/v1/auth/password", "/api/v1/auth/delete", "/api/v1/auth/sessions",
                  "/api/v1/auth/devices", "/api/v1/auth/device"}


class Instance:
    def __init__(self, ident, opts):
        self.id = ident
        self.opts = dict(opts)
        self.queues = {}
        self.log = []
        self.payloads = {}
        self.issued = {}
        self.holds = {}
        self.lock = threading.Lock()
        self.http = ApiServer(("127.0.0.1", 0), ApiHandler)
        self.https = ApiTlsServer(("127.0.0.1", 0), ApiHandler, TLS[0])
        for server, tls in ((self.http, False), (self.https, True)):
            server.instance = self
            server.tls = tls
            threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    def hold(self, name):
        with self.lock:
            return self.holds.setdefault(name, threading.Event())

    def close(self):
        with self.lock:
            for event in self.holds.values():
                event.set()
        for server in (self.http, self.https):
            server.shutdown()
            server.server_close()

    def verdict(self, path, body, token):
        with self.lock:
            keys = list(self.opts.get("keys", []))
            window = self.opts.get("ts_window", 300)
        return signed.verdict(path, body, token, lambda pub: pub in keys, time.time(), window)

    def next_reply(self, method, path):
        with self.lock:
            for key in ("%s %s" % (method, path), path):
                queue = self.queues.get(key)
                if queue:
                    return queue[0] if queue[0].get("sticky") else queue.pop(0)
        return None

    def user_of(self, token):
        with self.lock:
            return self.opts.get("tokens", {}).get(token) or self.issued.get(token)

    def default_reply(self, method, path, body, token, verdict):
        o = self.opts
        body = body if isinstance(body, dict) else {}
        legacy = o.get("legacy", False)
        refused = {"bad_signature": "bad_signature", "bad_timestamp": "bad_timestamp",
                   "unknown_key": "device_unknown", "malformed": "bad_signature"}
        if path in SIGNED and verdict != "ok":
            if path == "/api/v1/auth/device" and not legacy:
                return {"status": 403, "body": {"code": "device_mismatch"}}
            if not (legacy and path in PROFILE_ROUTES):
                return {"status": 401, "body": {"code": refused[verdict]}}

        def user(u):
            out = {"email": u.get("email", ""), "admin": u.get("admin", False)}
            if not legacy:
                out["nickname"] = u.get("nickname", "")
            return out

        if path == "/api/v1/devices/register":
            code = body.get("code") if digits9(body.get("code")) else o.get("assign_code", "987654321")
            return {"status": 200, "body": {"code": code}}
        if path in ("/api/v1/devices/info", "/api/v1/connect/end", "/api/v1/auth/logout"):
            return {"status": 204}
        if path == "/api/v1/devices/presence":
            asked = body.get("codes", [])
            return {"status": 200, "body": {"online": [c for c in o.get("online", []) if c in asked]}}
        if path == "/api/v1/connect/ticket":
            if not token:
                return {"status": 401, "body": {"code": "unauthorized"}}
            ticket = base64.urlsafe_b64encode(secrets.token_bytes(32)).decode().rstrip("=")
            return {"status": 200, "body": {"ticket": ticket, "expires_in": 120}}
        if path == "/api/v1/connect/verify":
            return {"status": 200, "body": {"ok": True, "account": {"nickname": "Tester"}, "session_id": 1}}
        if path == "/api/v1/connect/heartbeat":
            return {"status": 200, "body": {}}
        if path == "/api/v1/update":
            return {"status": 200, "body": {"update": False}}
        if path == "/api/v1/notices":
            return {"status": 200, "body": {"notices": []}}
        if path == "/api/v1/auth/code":
            return {"status": 200, "body": {"cooldown": 60}}
        if path in ("/api/v1/auth/login", "/api/v1/auth/register", "/api/v1/auth/reset"):
            token_out = "tok_" + secrets.token_hex(16)
            u = {"email": str(body.get("email", "")).strip().lower(), "nickname": "", "admin": False}
            with self.lock:
                self.issued[token_out] = u
            return {"status": 200, "body": {"token": token_out, "user": user(u)}}
        if legacy and (path in PROFILE_ROUTES or path.startswith("/api/v1/auth/sessions/")):
            return {"status": 404, "body": "<html>not found</html>"}
        u = self.user_of(token) if token else None
        if path.startswith("/api/v1/auth/") and u is None:
            return {"status": 401, "body": {"code": "unauthorized"}}
        if path == "/api/v1/auth/me":
            return {"status": 200, "body": {"user": user(u)}}
        if path == "/api/v1/auth/profile" and method == "PUT":
            with self.lock:
                u["nickname"] = body.get("nickname", "")
            return {"status": 200, "body": {"user": user(u)}}
        if path in ("/api/v1/auth/password", "/api/v1/auth/delete", "/api/v1/auth/device"):
            return {"status": 200, "body": {}}
        if path == "/api/v1/auth/sessions":
            if method == "DELETE":
                return {"status": 200, "body": {"removed": 0}}
            return {"status": 200, "body": {"sessions": []}}
        if path.startswith("/api/v1/auth/sessions/") and method == "DELETE":
            return {"status": 204}
        if path == "/api/v1/auth/devices":
            return {"status": 200, "body": {"devices": []}}
        return {"status": 404, "body": {"code": "not_found"}}


class ApiServer(QuietServer):
    log_prefix = "api: "


class ApiTlsServer(TlsServer):
    log_prefix = "api: "


class ApiHandler(ReplyHandler):
    def do_GET(self):
        self.handle_api()

    def do_POST(self):
        self.handle_api()

    def do_PUT(self):
        self.handle_api()

    def do_DELETE(self):
        self.handle_api()

    def handle_api(self):
        inst = self.server.instance
        path, _, query = self.path.partition("?")
        raw = self.read_body(MAX_BODY, strict=False)
        auth = self.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        try:
            body = json.loads(raw.decode("utf-8")) if raw else None
        except (UnicodeDecodeError, ValueError):
            body = None
        verdict = inst.verdict(path, body, token) if path in SIGNED else None
        entry = {"method": self.command, "path": path, "query": query,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": raw.decode("utf-8", "replace"), "body_b64": base64.b64encode(raw).decode(),
                 "tls": self.server.tls, "verdict": verdict, "t": time.monotonic(), "answered": False}
        with inst.lock:
            entry["n"] = len(inst.log)
            inst.log.append(entry)
        reply = inst.next_reply(self.command, path)
        if reply is None and path.startswith("/download/") and self.command == "GET":
            return self.serve_payload(inst, path[len("/download/"):])
        if reply and "hold" in reply:
            inst.hold(reply["hold"]).wait(MAX_DELAY_MS / 1000.0)
        # Marked before the answer goes out: a client that has it is sure to see the mark.
        with inst.lock:
            entry["answered"] = True
        self.answer(reply or inst.default_reply(self.command, path, body, token, verdict))

    def serve_payload(self, inst, name):
        with inst.lock:
            p = inst.payloads.get(name)
        if p is None:
            return self.answer({"status": 404, "body": "no such payload"})
        data = open(p["file"], "rb").read() if "file" in p else p["data"]
        self.send_response(200)
        if "announce" in p:
            self.send_header("Content-Length", str(int(p["announce"])))
        elif p.get("length", True):
            self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.close_connection = True
        self.end_headers()
        if "cut" in p:
            data = data[:int(p["cut"])]
        try:
            view = memoryview(data)
            for at in range(0, len(data), 65536):
                self.wfile.write(view[at:at + 65536])
        except OSError:
            pass
        self.close_now()


def instance_of(ident):
    with LOCK:
        return INSTANCES.get(ident)


def control(parts, query, raw):
    """One control request; (status, JSON value)."""
    try:
        req = json.loads(raw.decode("utf-8")) if raw else {}
    except (UnicodeDecodeError, ValueError):
        return 400, {"error": "not JSON"}
    if parts == ["new"]:
        with LOCK:
            COUNTER[0] += 1
            ident = COUNTER[0]
        inst = Instance(ident, req)
        with LOCK:
            INSTANCES[ident] = inst
        return 200, {"id": ident, "http": inst.http.server_address[1], "https": inst.https.server_address[1]}
    if parts == ["update_key"]:
        return 200, {"pubkey": public_hex(UPDATE_KEY)}
    if parts == ["sign_update"] and req.get("pem"):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "sign-manifest.sh")
        done = subprocess.run(["bash", script, req["pem"], req.get("channel", "stable"), req.get("version", ""),
                               req.get("sha256", ""), req.get("min_version", "")], capture_output=True, text=True)
        if done.returncode != 0:
            return 400, {"error": done.stderr.strip()[:300]}
        return 200, {"signature": done.stdout.strip()}
    if parts == ["sign_update"]:
        text = update_signed_text(req.get("channel", "stable"), req.get("version", ""), req.get("sha256", ""),
                                  req.get("min_version", ""))
        return 200, {"signature": sign_hex(UPDATE_KEY, text)}
    if len(parts) != 2 or not parts[0].isdigit():
        return 404, {"error": "no such control route"}
    inst = instance_of(int(parts[0]))
    if inst is None:
        return 404, {"error": "no such instance"}
    what = parts[1]
    if what == "set":
        with inst.lock:
            inst.opts.update(req)
        return 200, {}
    if what == "script":
        with inst.lock:
            queue = inst.queues.setdefault(req["route"], [])
            if req.get("clear"):
                queue.clear()
            queue.extend(req.get("replies", []))
        return 200, {}
    if what == "log":
        with inst.lock:
            return 200, {"requests": list(inst.log)}
    if what == "release":
        inst.hold(req.get("hold", "")).set()
        return 200, {}
    if what == "payload":
        p = dict(req)
        if "data_b64" in p:
            p["data"] = base64.b64decode(p.pop("data_b64"))
        elif "size" in p:
            p["data"] = pattern_bytes(int(p["size"]))
        data = open(p["file"], "rb").read() if "file" in p else p["data"]
        with inst.lock:
            inst.payloads[p["name"]] = p
        return 200, {"path": "/download/" + p["name"], "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
    if what == "close":
        with LOCK:
            INSTANCES.pop(inst.id, None)
        threading.Thread(target=inst.close, daemon=True).start()
        return 200, {}
    return 404, {"error": "no such control route"}
