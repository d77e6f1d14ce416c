"""The server API of a real run under /api/v1/: routes, the checks of
signed requests against the stored device keys, devices, connect tickets,
server sessions, presence, notices, the relay list and the update manifest.

handle() takes one parsed request and returns (status, body)."""

import hashlib
import json
import logging
import os
import re
import secrets
import threading
import urllib.parse

from . import signed
from .accounts import Accounts, error, rfc3339
from .limits import Budget, GateFull, HashGate, mask_email
from .signed import digits9, is_int

LOG = logging.getLogger("kelvaron")

TICKET_TTL_S = 120
TS_WINDOW_S = 300
ONLINE_AFTER_BEAT_S = 60   # a heartbeat keeps its device online this long
MAX_PRESENCE_CODES = 50
NAME_MAX = 64
MAX_NOTICES = 10
SESSION_ID = re.compile(r"^/api/v1/auth/sessions/([0-9]{1,18})$")
ACCOUNT_ROUTES = {
    ("POST", "/api/v1/auth/code"), ("POST", "/api/v1/auth/register"), ("POST", "/api/v1/auth/login"),
    ("POST", "/api/v1/auth/reset"), ("GET", "/api/v1/auth/me"), ("POST", "/api/v1/auth/logout"),
    ("PUT", "/api/v1/auth/profile"), ("POST", "/api/v1/auth/password"), ("POST", "/api/v1/auth/delete"),
    ("GET", "/api/v1/auth/sessions"), ("DELETE", "/api/v1/auth/sessions"), ("GET", "/api/v1/auth/devices"),
    ("POST", "/api/v1/auth/device")}
ROUTES = ACCOUNT_ROUTES | {
    ("POST", "/api/v1/devices/register"), ("POST", "/api/v1/devices/info"), ("POST", "/api/v1/devices/presence"),
    ("POST", "/api/v1/connect/ticket"), ("POST", "/api/v1/connect/verify"), ("POST", "/api/v1/connect/heartbeat"),
    ("POST", "/api/v1/connect/end"), ("GET", "/api/v1/notices"), ("GET", "/api/v1/update"),
    ("GET", "/api/v1/relays")}
PATHS = {p for _, p in ROUTES}
NEEDS_BODY = {r for r in ROUTES if r[0] in ("POST", "PUT")} - {("POST", "/api/v1/auth/logout")}
# The routes that hash a password or mail a code: budgeted per address before
# any of that work starts.
SLOW_ROUTES = {"/api/v1/auth/code", "/api/v1/auth/register", "/api/v1/auth/login", "/api/v1/auth/reset",
               "/api/v1/auth/password", "/api/v1/auth/delete"}
SLOW_BURST, SLOW_PER_S = 40, 0.5
# Codes asked about in presence requests, per address: a program asks for at
# most 50 every 30 s; this lets several share an address, and nobody walk the
# nine-digit space.
PRESENCE_BURST, PRESENCE_PER_S = 500, 10
# New devices per address (a key already registered only updates its row)
# and devices listed under an account per account, and connect tickets per
# address and per account.
NEW_DEVICE_BURST, NEW_DEVICE_PER_S = 30, 1 / 60.0
TICKET_BURST, TICKET_PER_S = 60, 1


def text(value, limit):
    """A short single-line text from a request, or ""."""
    if not isinstance(value, str):
        return ""
    return "".join(c for c in value if c.isprintable())[:limit]


def row_id(value):
    """Whether a request's id can name a row: SQLite's ids are 63-bit."""
    return is_int(value) and 0 < value < 1 << 63


def device_label(headers):
    """The computer name the X-KV-Device header carries, percent-decoded."""
    raw = headers.get("X-KV-Device", "")
    return text(urllib.parse.unquote(raw, errors="replace"), NAME_MAX)


class Api:
    def __init__(self, store, clock, mailer, data_dir, relay_list, is_registered=None):
        self.store = store
        self.clock = clock
        self.accounts = Accounts(store, clock, mailer)
        self.data_dir = data_dir
        self.relay_list = relay_list              # the relay addresses to hand out
        self.is_registered = is_registered or (lambda code: False)
        self.ticket_ttl = TICKET_TTL_S
        self.code_lock = threading.Lock()
        self.slow_budget = Budget(SLOW_BURST, SLOW_PER_S)
        self.presence_budget = Budget(PRESENCE_BURST, PRESENCE_PER_S)
        self.device_budget = Budget(NEW_DEVICE_BURST, NEW_DEVICE_PER_S)
        self.ticket_budget = Budget(TICKET_BURST, TICKET_PER_S)

    # --- dispatch ---------------------------------------------------------

    def handle(self, method, path, query, headers, raw, ip):
        if (method, path) not in ROUTES and not (method == "DELETE" and SESSION_ID.match(path)):
            if path in PATHS or SESSION_ID.match(path):
                return error(405, "method_not_allowed")
            return error(404, "not_found")
        body = {}
        if (method, path) in NEEDS_BODY:
            try:
                body = json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError, RecursionError):
                # RecursionError: a body nested thousands deep.
                return error(400, "bad_request")
            if not isinstance(body, dict):
                return error(400, "bad_request")
        auth = headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        if path in signed.SIGNED:
            refused = self.check_signed(path, body, token)
            if refused:
                return refused
        if path.startswith("/api/v1/auth/"):
            if path in SLOW_ROUTES:
                wait = self.slow_budget.take(ip)
                if wait:
                    return error(429, "rate_limited", wait)
            try:
                return self.account_route(method, path, body, token, headers, ip)
            except GateFull:
                LOG.info("api: %s from %s refused: every password hash place is taken", path, ip)
                return error(429, "rate_limited", HashGate.RETRY_S)
        if path == "/api/v1/devices/register" and self.store.one(
                "SELECT 1 FROM devices WHERE pubkey = ?", (body["pubkey"].lower(),)) is None:
            wait = self.device_budget.take(ip)
            if wait:
                return error(429, "rate_limited", wait)
        if path == "/api/v1/connect/ticket":
            wait = self.ticket_budget.take("i:" + ip)
            if wait:
                return error(429, "rate_limited", wait)
        if path == "/api/v1/devices/presence":
            codes = body.get("codes")
            wait = self.presence_budget.take(ip, min(len(codes), MAX_PRESENCE_CODES) if isinstance(codes, list) else 1)
            if wait:
                return error(429, "rate_limited", wait)
        name = "on_" + path[len("/api/v1/"):].replace("/", "_")
        return getattr(self, name)(body, query, token)

    def check_signed(self, path, body, token):
        """None when the signed request holds up, else the refusal."""
        if path == "/api/v1/devices/register":
            known = lambda pub: True  # noqa: E731 (a new device brings its key)
        elif path in ("/api/v1/devices/presence",):
            # Any device key may ask: the program asks before its own
            # registration has gone through, and a refusal is final for its run.
            known = lambda pub: True  # noqa: E731
        elif path == "/api/v1/auth/device":
            known = lambda pub: self.key_has_code(pub, body.get("code"))  # noqa: E731
        else:
            known = lambda pub: self.key_has_code(pub, body.get("code"))  # noqa: E731
        verdict = signed.verdict(path, body, token, known, self.clock.now(), TS_WINDOW_S)
        if verdict == "ok":
            return None
        LOG.info("api: %s refused: %s", path, verdict)
        if path == "/api/v1/auth/device":
            return error(403, "device_mismatch")
        word = {"unknown_key": "device_unknown", "malformed": "bad_request"}.get(verdict, verdict)
        return error(400 if word == "bad_request" else 401, word)

    def key_has_code(self, pub, code):
        if not isinstance(pub, str) or not isinstance(code, str):
            return False
        return self.store.one("SELECT 1 FROM devices WHERE code = ? AND pubkey = ?", (code, pub.lower())) is not None

    # --- accounts ---------------------------------------------------------

    def account_route(self, method, path, body, token, headers, ip):
        a = self.accounts
        if path == "/api/v1/auth/code":
            return a.send_code(body)
        if path == "/api/v1/auth/register":
            return a.register(body, device_label(headers), ip)
        if path == "/api/v1/auth/login":
            return a.login(body, device_label(headers), ip)
        if path == "/api/v1/auth/reset":
            return a.reset(body, device_label(headers), ip)
        row, login_id = a.account_of(token)
        if row is None:
            return error(401, "unauthorized")
        if path == "/api/v1/auth/me":
            return a.me(row)
        if path == "/api/v1/auth/logout":
            return a.logout(login_id)
        if path == "/api/v1/auth/profile":
            return a.set_profile(row, body)
        if path == "/api/v1/auth/password":
            return a.change_password(row, login_id, body, ip)
        if path == "/api/v1/auth/delete":
            return a.delete(row, body, ip)
        if path == "/api/v1/auth/sessions":
            return a.logins(row, login_id) if method == "GET" else a.end_other_logins(row, login_id)
        if path.startswith("/api/v1/auth/sessions/"):
            return a.end_login(row, int(SESSION_ID.match(path).group(1)))
        if path == "/api/v1/auth/devices":
            return a.devices(row, self.online)
        if path == "/api/v1/auth/device":
            wait = self.device_budget.take("a:%d" % row["id"])
            if wait:
                return error(429, "rate_limited", wait)
            self.store.run("UPDATE devices SET account_id = ? WHERE code = ?", (row["id"], body["code"]))
            LOG.info("api: device %s listed under %s", body["code"], mask_email(row["email"]))
            return 200, {}
        return error(404, "not_found")

    # --- devices ----------------------------------------------------------

    def code_taken(self, db, code, pub):
        if db.execute("SELECT 1 FROM devices WHERE code = ?", (code,)).fetchone():
            return True
        bound = db.execute("SELECT pubkey FROM relay_bindings WHERE device = ?", (code,)).fetchone()
        return bound is not None and bound["pubkey"] != pub

    def on_devices_register(self, body, query, token):
        pub = body["pubkey"].lower()
        name = text(body.get("name"), NAME_MAX)
        wanted = body.get("code") if digits9(body.get("code")) else ""
        now = self.clock.now()
        with self.store.transaction() as db:
            row = db.execute("SELECT code FROM devices WHERE pubkey = ?", (pub,)).fetchone()
            if row is not None:
                # The same key keeps its code, whatever it asks for now.
                db.execute("UPDATE devices SET name = ?, last_seen = ? WHERE code = ?", (name, now, row["code"]))
                return 200, {"code": row["code"]}
            code = wanted
            if not code or self.code_taken(db, code, pub):
                for _ in range(100):
                    code = "%09d" % secrets.randbelow(10 ** 9)
                    if code[0] != "0" and not self.code_taken(db, code, pub):
                        break
                else:
                    return error(503, "busy")
            db.execute("INSERT INTO devices (code, pubkey, name, created, last_seen) VALUES (?, ?, ?, ?, ?)",
                       (code, pub, name, now, now))
        LOG.info("api: device %s registered%s", code, "" if code == wanted else " (asked for %s)" % (wanted or "none"))
        return 200, {"code": code}

    def on_devices_info(self, body, query, token):
        ram = body.get("ram_mb")
        self.store.run("UPDATE devices SET os = ?, cpu = ?, ram_mb = ?, version = ? WHERE code = ?",
                       (text(body.get("os"), 200), text(body.get("cpu"), 200),
                        ram if is_int(ram) and 0 <= ram < 1 << 40 else 0, text(body.get("version"), 32),
                        body["code"]))
        return 204, None

    def online(self, code):
        if self.is_registered(code):
            return True
        row = self.store.one("SELECT 1 FROM sessions WHERE device_code = ? AND ended IS NULL AND last_beat > ?",
                             (code, self.clock.now() - ONLINE_AFTER_BEAT_S))
        return row is not None

    def on_devices_presence(self, body, query, token):
        codes = body["codes"][:MAX_PRESENCE_CODES]
        return 200, {"online": [c for c in codes if digits9(c) and self.online(c)]}

    def note_relay_registration(self, code):
        self.store.run("UPDATE devices SET last_seen = ? WHERE code = ?", (self.clock.now(), code))

    # --- connect tickets and server sessions ------------------------------

    def on_connect_ticket(self, body, query, token):
        row, _ = self.accounts.account_of(token)
        if row is None:
            return error(401, "unauthorized")
        target, fp = body.get("target"), body.get("controller_fp")
        if not digits9(target) or not isinstance(fp, str) or not re.fullmatch(r"[0-9a-fA-F]{64}", fp):
            return error(400, "bad_request")
        wait = self.ticket_budget.take("a:%d" % row["id"])
        if wait:
            return error(429, "rate_limited", wait)
        # Only a registered device can ever verify a ticket: none is kept for
        # a code that has no device.
        if self.store.one("SELECT 1 FROM devices WHERE code = ?", (target,)) is None:
            LOG.info("api: connect ticket for %s refused: no device %s", mask_email(row["email"]), target)
            return error(404, "not_found")
        mode = body.get("mode") if body.get("mode") in ("control", "files", "view") else ""
        ticket = secrets.token_urlsafe(32)
        self.store.run("INSERT INTO tickets (hash, account_id, target, controller_fp, mode, expires) "
                       "VALUES (?, ?, ?, ?, ?, ?)", (hashlib.sha256(ticket.encode()).hexdigest(), row["id"], target,
                                                   fp.lower(), mode, self.clock.now() + self.ticket_ttl))
        LOG.info("api: connect ticket for %s to %s (%s)", mask_email(row["email"]), target, mode or "control")
        return 200, {"ticket": ticket, "expires_in": int(self.ticket_ttl)}

    def on_connect_verify(self, body, query, token):
        digest = hashlib.sha256(body["ticket"].encode()).hexdigest()
        now = self.clock.now()
        with self.store.transaction() as db:
            t = db.execute("SELECT tickets.*, accounts.nickname FROM tickets JOIN accounts "
                           "ON accounts.id = tickets.account_id WHERE hash = ?", (digest,)).fetchone()
            if t is None or t["used"]:
                why = "unknown or used"
            elif t["expires"] < now:
                why = "past its deadline"
            elif t["target"] != body["code"] or t["controller_fp"] != body["controller_fp"].lower():
                LOG.info("api: connect verify by %s refused: the ticket is for another pair", body["code"])
                return error(403, "ticket_mismatch")
            else:
                why = ""
            if why:
                LOG.info("api: connect verify by %s refused: ticket %s", body["code"], why)
                return error(403, "ticket_invalid")
            db.execute("UPDATE tickets SET used = 1 WHERE hash = ?", (digest,))
            cur = db.execute("INSERT INTO sessions (account_id, device_code, controller_fp, mode, started, last_beat) "
                             "VALUES (?, ?, ?, ?, ?, ?)", (t["account_id"], body["code"], t["controller_fp"],
                                                          t["mode"], now, now))
            session_id = cur.lastrowid
        LOG.info("api: session %d admitted on %s", session_id, body["code"])
        # The mode the ticket was asked for: the host lets the controller in
        # for no more than that.
        return 200, {"ok": True, "account": {"nickname": t["nickname"]}, "session_id": session_id,
                     "mode": t["mode"] or "control"}

    def on_connect_heartbeat(self, body, query, token):
        now = self.clock.now()
        for item in body["sessions"][:16]:
            if not isinstance(item, dict) or not row_id(item.get("id")):
                continue
            path = item.get("path") if item.get("path") in ("direct", "relay") else ""
            size = item.get("bytes") if is_int(item.get("bytes")) and item.get("bytes") >= 0 else 0
            self.store.run("UPDATE sessions SET last_beat = ?, path = ?, bytes = ? "
                           "WHERE id = ? AND device_code = ? AND ended IS NULL",
                           (now, path, min(size, (1 << 63) - 1), item["id"], body["code"]))
        return 200, {"kick": []}

    def on_connect_end(self, body, query, token):
        if not row_id(body.get("id")):
            return error(400, "bad_request")
        reason = body.get("reason") if body.get("reason") in ("normal", "kicked", "error") else "error"
        path = body.get("path") if body.get("path") in ("direct", "relay") else ""
        size = body.get("bytes") if is_int(body.get("bytes")) and body.get("bytes") >= 0 else 0
        n, _ = self.store.run("UPDATE sessions SET ended = ?, reason = ?, path = ?, bytes = ? "
                              "WHERE id = ? AND device_code = ? AND ended IS NULL",
                              (self.clock.now(), reason, path, min(size, (1 << 63) - 1), body["id"], body["code"]))
        if n:
            LOG.info("api: session %d on %s ended (%s)", body["id"], body["code"], reason)
        return 204, None

    # --- what the operator publishes --------------------------------------

    def read_json(self, name):
        path = os.path.join(self.data_dir, name)
        try:
            with open(path, "rb") as f:
                return json.loads(f.read().decode("utf-8"))
        except FileNotFoundError:
            return None
        except (OSError, UnicodeDecodeError, ValueError) as e:
            LOG.warning("api: %s cannot be read (%s); ignoring it", path, e)
            return None

    def on_notices(self, body, query, token):
        value = self.read_json("notices.json")
        items = value.get("notices") if isinstance(value, dict) else None
        notices = [n for n in items if isinstance(n, dict)][:MAX_NOTICES] if isinstance(items, list) else []
        return 200, {"notices": notices}

    def on_relays(self, body, query, token):
        return 200, {"relays": list(self.relay_list)}

    def on_update(self, body, query, token):
        """The offer an operator signed and put in update.json: an object
        per channel with "version", "url", "sha256", "notes", "min_version"
        and "signature". Nothing newer is offered otherwise."""
        args = urllib.parse.parse_qs(query)
        channel = (args.get("channel") or ["stable"])[0] or "stable"
        running = (args.get("version") or [""])[0]
        value = self.read_json("update.json")
        offer = value.get(channel) if isinstance(value, dict) else None
        if not isinstance(offer, dict) or not isinstance(offer.get("version"), str):
            return 200, {"update": False}
        if version_key(offer["version"]) <= version_key(running):
            return 200, {"update": False}
        out = {k: offer[k] for k in ("version", "url", "sha256", "notes", "min_version", "signature")
               if isinstance(offer.get(k), str)}
        out["update"] = True
        return 200, out


def version_key(text):
    """The four numeric parts of a version, as the program compares them."""
    parts = []
    for piece in (text or "").split(".")[:4]:
        digits = re.match(r"[0-9]*", piece).group(0)
        parts.append(min(int(digits or "0"), 1000000))
        if len(digits) != len(piece):
            break
    return tuple(parts + [0] * (4 - len(parts)))


__all__ = ["Api", "rfc3339", "version_key"]
