"""The command line of the server: one process that serves the server API
over HTTPS (and plain HTTP on loopback), the relay over TCP, WebSocket and
UDP, and keeps its state in its data folder."""

import argparse
import ipaddress
import json
import logging
import logging.handlers
import os
import signal
import socket
import ssl
import sys
import threading
import time

from . import accounts, certs, scripted
from .api import Api
from .front import FrontHandler
from .httpbase import QuietServer, TlsServer
from .limits import HEAD_S, Budget, ConnLimiter, connection_caps, printable, RefusalLog
from .relay import Relay, RelayPolicy, UdpHub
from .relayctl import RelayControl
from .sig import public_hex
from .signed import digits9
from .store import Clock, Store

LOG = logging.getLogger("kelvaron")
CLIENT_TIMEOUT_S = 20
RELAY_FIRST_LINE_S = 30
RELAY_IDLE_S = 75
UDP_PER_ADDRESS = 8
# WHOIS, CONNECT, NEAR and REG lines per address: a controller asks one or
# two for each connection it makes, a host registers once a connection.
LOOKUP_BURST, LOOKUP_PER_S = 60, 1


def is_loopback(address):
    if address == "localhost":
        return True
    try:
        return ipaddress.ip_address(address).is_loopback
    except ValueError:
        return False


class StoreBindings:
    """Relay device ids bound to identity keys, kept in the store: a device
    the API registered is bound to its registered key; any other nine-digit
    id to the first key that registered it at the relay, one such id per
    key (a key that takes another lets go of its old one)."""

    def __init__(self, store):
        self.store = store

    def bind(self, device, key_hex):
        if not digits9(device):
            return ""
        with self.store.transaction() as db:
            row = db.execute("SELECT pubkey FROM devices WHERE code = ?", (device,)).fetchone()
            if row is not None:
                return row["pubkey"]
            row = db.execute("SELECT pubkey FROM relay_bindings WHERE device = ?", (device,)).fetchone()
            if row is not None:
                if row["pubkey"] == key_hex:
                    db.execute("UPDATE relay_bindings SET seen = ? WHERE device = ?", (time.time(), device))
                return row["pubkey"]
            db.execute("DELETE FROM relay_bindings WHERE pubkey = ?", (key_hex,))
            db.execute("INSERT INTO relay_bindings (device, pubkey, seen) VALUES (?, ?, ?)",
                       (device, key_hex, time.time()))
            return key_hex

    def key_of(self, device):
        row = self.store.one("SELECT pubkey FROM devices WHERE code = ?", (device,)) or \
            self.store.one("SELECT pubkey FROM relay_bindings WHERE device = ?", (device,))
        return row["pubkey"] if row else ""


class App:
    def __init__(self, args):
        self.args = args
        self.data_dir = os.path.abspath(args.data)
        self.test_mode = args.test_mode
        self.clock = Clock()
        self.store = Store(os.path.join(self.data_dir, "kelvaron.db"))
        self.servers = []
        self.control_relays = None
        # One cap for the HTTP(S) fronts and the relay together: they draw on
        # the same descriptors.
        total, per_address = connection_caps()
        self.limiter = ConnLimiter(total, per_address)

    def control(self, parts, query, raw):
        """The test-mode control routes: this server's own clock, else the
        scripted API instances."""
        if parts == ["clock"]:
            try:
                req = json.loads(raw.decode("utf-8")) if raw else {}
                self.clock.offset += float(req.get("advance", 0))
            except (UnicodeDecodeError, ValueError, TypeError, AttributeError):
                return 400, {"error": "not JSON"}
            LOG.info("test: the clock runs %+.0f s ahead", self.clock.offset)
            return 200, {"offset": self.clock.offset}
        return scripted.control(parts, query, raw)

    def mail(self, email, purpose, code):
        # No mail server is assumed: this line stands in for the message.
        LOG.info("mail to %s: %s code %s", email, purpose, code)

    def start(self):
        a = self.args
        names = ["localhost", a.bind] + list(a.host or [])
        cert, key, ca_new = certs.ensure(self.data_dir, [n for n in names if n not in ("0.0.0.0", "::")])
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(cert, key)
        attest = certs.load_or_make_attest_key(self.data_dir)
        attest_hex = public_hex(attest)
        certs.write_public(os.path.join(self.data_dir, "relay-attest.txt"), (attest_hex + "\n").encode())

        public = a.public_host or (a.host[0] if a.host else a.bind)
        if public in ("0.0.0.0", "::"):
            # Every address: hand out this machine's name rather than an
            # address nobody can dial.
            public = socket.getfqdn()
            LOG.warning("relay: listening on every address; handing out %s as the relay (name it with --host)",
                        public)
        udp = UdpHub(a.bind, a.udp_port if a.udp_port is not None else 0)
        policy = RelayPolicy(attest, bindings=StoreBindings(self.store), first_line_s=RELAY_FIRST_LINE_S,
                             idle_s=RELAY_IDLE_S, record=False, udp=udp,
                             join_wait_ms=int(a.relay_join_wait * 1000), limiter=self.limiter,
                             udp_per_address=UDP_PER_ADDRESS, line_s=a.request_deadline,
                             lookups=Budget(LOOKUP_BURST, LOOKUP_PER_S), id_ok=digits9)
        self.relay = Relay({}, policy, bind=a.bind, port=a.relay_port, ws_port=None)
        relay_text = "%s:%d" % (("[%s]" % public) if ":" in public else public, self.relay.tcp)
        self.api = Api(self.store, self.clock, self.mail, self.data_dir, [relay_text], self.relay.registered)
        policy.on_change = lambda device, up: self.api.note_relay_registration(device)
        if a.ticket_lifetime:
            self.api.ticket_ttl = a.ticket_lifetime

        ports = {"relay": self.relay.tcp, "udp": udp.port}
        https = self.serve(TlsServer((a.bind, a.https_port), FrontHandler, context), True)
        ports["https"] = https.server_address[1]
        if a.http_port is not None:
            ports["http"] = self.serve(QuietServer((a.bind, a.http_port), FrontHandler), False).server_address[1]
        if self.test_mode:
            scripted.setup(self.data_dir, context)
            self.control_relays = RelayControl("127.0.0.1", attest)
            ports["relay_control"] = self.control_relays.start()
        if a.ports_file:
            tmp = a.ports_file + ".tmp"
            with open(tmp, "w") as f:
                f.write("".join("%s=%d\n" % kv for kv in ports.items()))
            os.replace(tmp, a.ports_file)

        LOG.info("kelvaron server: data in %s%s", self.data_dir, " (test mode)" if self.test_mode else "")
        LOG.info("api: https://%s:%d/api/v1/%s", public, ports["https"],
                 "" if "http" not in ports else ", and http://%s:%d on this machine only" % (a.bind, ports["http"]))
        LOG.info("relay: %s (tcp), wss://%s:%d/relay, udp port %d", relay_text, public, ports["https"], udp.port)
        LOG.info("relay attestation key (relay_attest_key): %s", attest_hex)
        LOG.info("limits: %d connections at once, %d from one address", self.limiter.total,
                 self.limiter.per_address)
        ca_der = os.path.join(self.data_dir, "ca.der")
        LOG.info("tls: %s certificate authority %s; trust it on each Windows computer that uses this server "
                 "with, as administrator: certutil -addstore Root ca.der", "made the" if ca_new else "using the",
                 ca_der)

    def serve(self, server, tls):
        server.app = self
        server.tls = tls
        server.client_timeout = self.args.client_timeout
        server.log_prefix = "https: " if tls else "http: "
        server.limiter = self.limiter
        server.refusals = RefusalLog()
        server.request_deadline = self.args.request_deadline
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
        self.servers.append(server)
        return server

    def stop(self):
        for s in self.servers:
            s.shutdown()
            s.server_close()
        self.relay.close()
        self.relay.policy.udp.close()
        if self.control_relays:
            self.control_relays.close()
        self.store.close()


def parse_args(argv):
    p = argparse.ArgumentParser(prog="kelvaron-server", description="Kelvaron's own server API and relay.")
    p.add_argument("--data", required=True, help="data folder (made when missing)")
    p.add_argument("--bind", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--host", action="append", help="a name or address the certificate must also carry "
                   "(repeat for several); the first is also the relay address handed out")
    p.add_argument("--public-host", help="the relay address handed out (default: the first --host, else --bind)")
    p.add_argument("--https-port", type=int, default=443, help="HTTPS port (default 443; 0 picks a free one)")
    p.add_argument("--http-port", type=int, help="plain HTTP port, loopback binds only (default: none)")
    p.add_argument("--relay-port", type=int, default=7443, help="relay TCP port (default 7443)")
    p.add_argument("--udp-port", type=int, default=7443, help="UDP relay port (default 7443)")
    p.add_argument("--ports-file", help="write the ports taken here, one name=port a line")
    p.add_argument("--client-timeout", type=float, default=CLIENT_TIMEOUT_S,
                   help="seconds an HTTP client may stay silent mid-request (default %d)" % CLIENT_TIMEOUT_S)
    p.add_argument("--request-deadline", type=float, default=HEAD_S,
                   help="seconds a request's head and body, or a relay line, may take in all (default %d)" % HEAD_S)
    p.add_argument("--relay-join-wait", type=float, default=16,
                   help="seconds a controller waits for the host to join (default 16)")
    p.add_argument("--ticket-lifetime", type=int, help="seconds a connect ticket lasts (default 120)")
    p.add_argument("--test-mode", action="store_true", help="serve the test control routes (/apictl/ on the "
                   "plain HTTP port, and a relay control port)")
    args = p.parse_args(argv)
    if args.http_port is not None and not is_loopback(args.bind):
        p.error("plain HTTP is served on loopback only; %s is not a loopback address (use HTTPS)" % args.bind)
    if not 1 <= args.request_deadline <= 600:
        p.error("--request-deadline must be 1 to 600 seconds")
    if args.ticket_lifetime is not None and not 1 <= args.ticket_lifetime <= 3600:
        p.error("--ticket-lifetime must be 1 to 3600 seconds")
    return args


class EscapingFormatter(logging.Formatter):
    """Every line as one line: what a client sent (a path, a device id, a
    nickname) cannot start a line of its own or steer a terminal."""

    def formatMessage(self, record):
        record.message = printable(record.message, limit=4000)
        return super().formatMessage(record)


def setup_logging(data_dir):
    LOG.setLevel(logging.INFO)
    fmt = EscapingFormatter("%(asctime)s %(levelname)s %(message)s")
    console = logging.StreamHandler(sys.stdout)
    console.setFormatter(fmt)
    LOG.addHandler(console)
    log_file = logging.handlers.RotatingFileHandler(os.path.join(data_dir, "server.log"), maxBytes=8 << 20,
                                                    backupCount=3, encoding="utf-8")
    log_file.setFormatter(fmt)
    LOG.addHandler(log_file)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    # The log holds the mailed codes and the folder the keys: owner only.
    os.umask(0o077)
    os.makedirs(args.data, mode=0o700, exist_ok=True)
    setup_logging(args.data)
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    app = App(args)
    try:
        app.start()
    except OSError as e:
        LOG.error("cannot start: %s%s", e, " (ports below 1024 need root or CAP_NET_BIND_SERVICE; pick another "
                  "with --https-port)" if isinstance(e, PermissionError) else "")
        return 1
    # Pruned at the start too: a server restarted more often than hourly
    # would otherwise never prune.
    app.store.prune(app.clock.now(), accounts.LOGIN_IDLE_S, accounts.LOGIN_MAX_S, accounts.LOCK_WINDOW_S)
    while not done.wait(3600):
        app.store.prune(app.clock.now(), accounts.LOGIN_IDLE_S, accounts.LOGIN_MAX_S, accounts.LOCK_WINDOW_S)
    LOG.info("kelvaron server: stopping")
    app.stop()
    return 0


