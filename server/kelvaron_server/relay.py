"""The relay: the server side of the relay line protocol.

REG, CHALLENGE and AUTH (the signature is checked), OK, LAN, PING/PONG,
CONNECT with a signed PIN statement, OPEN/JOIN/GO pairing followed by byte
splicing, FROM, WHOIS, NEAR, UDPRELAY with a UDP forwarder, and WHOAMI. It
serves plain TCP connections and connections that arrive as WebSockets (the
HTTPS front hands them over on the path "/relay").

A relay runs with a `RelayPolicy`: which key signs PIN statements, where the
device-to-key bindings live, how long a silent connection is kept. Test
instances also take behaviour options that script their answers (see
relayctl.py); the relay of a real run has none.
"""

import collections
import logging
import secrets
import socket
import threading
import time

from .limits import HEAD_S, RefusalLog, refuse_busy
from .sig import sign_hex, verify_hex
from .signed import TAG_RELAY_PIN, TAG_RELAY_REG
from .wsframe import bridge, ws_accept

LOG = logging.getLogger("kelvaron")
T0 = time.monotonic()
MAX_LINE = 4096
MAX_PAIRED_TOKENS = 4096
BACKOFF_S = 0.1
BUDGETED = ("WHOIS", "CONNECT", "NEAR", "REG")


class MemoryBindings:
    """Device ids bound to the key they first registered with, for the
    process's life."""

    def __init__(self):
        self.lock = threading.Lock()
        self.keys = {}

    def bind(self, device, key_hex):
        """The key the device id is bound to (key_hex when it was free)."""
        with self.lock:
            return self.keys.setdefault(device, key_hex)

    def key_of(self, device):
        with self.lock:
            return self.keys.get(device, "")


class RelayPolicy:
    """What differs between a test instance and the relay of a real run."""

    def __init__(self, attest, other=None, bindings=None, first_line_s=None, idle_s=None, join_wait_ms=16000,
                 record=True, udp=None, on_change=None, limiter=None, udp_per_address=None,
                 line_s=HEAD_S, lookups=None, id_ok=None):
        self.attest = attest              # private key that signs PIN statements
        self.other = other or attest      # a foreign key, for the "otherkey" test option
        self.bindings = bindings or MemoryBindings()
        self.first_line_s = first_line_s  # silence allowed before a request line
        self.idle_s = idle_s              # silence allowed on a registration
        self.join_wait_ms = join_wait_ms  # how long CONNECT waits for the host's JOIN
        self.record = record              # keep every line for the test's log
        self.udp = udp                    # shared UdpHub, or None: a forwarder per allocation
        self.on_change = on_change        # called with (device, registered) on (un)registration
        self.limiter = limiter            # connections at once (a ConnLimiter), or None
        self.udp_per_address = udp_per_address  # UDP relays an address may hold, or None
        self.line_s = line_s              # a line begun ends within this
        self.lookups = lookups            # a Budget of WHOIS, CONNECT, NEAR and REG per address, or None
        self.id_ok = id_ok                # which ids REG takes (None: any up to 64 characters)


class Conn:
    """One connection: a socket, a line reader that keeps what follows a line,
    and a send lock (the relay writes OPEN lines from other threads)."""

    counter = 0
    counter_lock = threading.Lock()

    def __init__(self, relay, sock, via, peer=None):
        self.relay = relay
        self.sock = sock
        self.via = via
        self.peer = peer or sock.getpeername()[:2]
        self.buf = b""
        self.send_lock = threading.Lock()
        self.closed = False
        with Conn.counter_lock:
            Conn.counter += 1
            self.number = Conn.counter

    def log(self, direction, line):
        self.relay.log(self, direction, line)

    def readline(self, timeout=None):
        """The next line without LF and CRs, or None at the end (also when it
        has not come whole within `timeout` seconds, when a line begun has
        not ended within the policy's line_s, or a line over MAX_LINE)."""
        start = time.monotonic()
        end = start + timeout if timeout else None
        line_s = self.relay.policy.line_s
        begun = start + line_s if self.buf else None
        while b"\n" not in self.buf:
            if len(self.buf) > MAX_LINE:
                self.log("*", "line too long")
                return None
            due = min(t for t in (end, begun, float("inf")) if t is not None)
            wait = None if due == float("inf") else due - time.monotonic()
            try:
                if wait is not None and wait <= 0:
                    raise socket.timeout()
                self.sock.settimeout(wait)
                chunk = self.sock.recv(4096)
            except socket.timeout:
                self.log("*", "silent for %s s" % timeout if begun is None else
                         "a line did not end within %s s" % line_s)
                return None
            except OSError:
                chunk = b""
            if not chunk:
                return None
            if begun is None:
                begun = time.monotonic() + line_s
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        text = line.rstrip(b"\r").decode("latin-1")
        self.log("<", text)
        return text

    def send(self, text):
        with self.send_lock:
            self.log(">", text)
            try:
                self.sock.sendall(text.encode("latin-1") + b"\n")
                return True
            except OSError:
                return False

    def close(self):
        if self.closed:
            return
        self.closed = True
        self.log("*", "close")
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass


class Pairing:
    def __init__(self, device, controller):
        self.device = device
        self.controller = controller
        self.token = secrets.token_hex(16)
        self.source = secrets.token_hex(8)
        self.host = None
        self.claim = ""
        self.joined = threading.Event()


def udp_socket(bind, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((bind, port))
    return sock


class UdpAllocation:
    """One UDP relay: two tickets, and each side's address as learnt from
    the datagrams that carry its ticket (with `fixed`, from the first one
    only: a datagram from elsewhere cannot take a side over)."""

    def __init__(self, port, fixed=False):
        self.port = port
        self.fixed = fixed
        self.tickets = [secrets.token_bytes(16), secrets.token_bytes(16)]
        self.addrs = [None, None]
        self.forwarded = [0, 0]
        self.rejected = 0
        self.dropped = 0
        self.last = time.monotonic()

    def describe(self):
        return {"port": self.port, "forwarded": self.forwarded, "rejected": self.rejected, "dropped": self.dropped,
                "tickets": [t.hex() for t in self.tickets]}


def forward(sock, alloc, data, addr, drop):
    """Datagram "KVR1" + 16-byte ticket + payload: learns the sender's side
    from its ticket and passes the payload to the other side."""
    if drop:
        alloc.dropped += 1
        return
    side = alloc.tickets.index(data[4:20])
    if alloc.fixed and alloc.addrs[side] is not None and alloc.addrs[side] != addr:
        alloc.rejected += 1
        return
    alloc.addrs[side] = addr
    alloc.last = time.monotonic()
    other = alloc.addrs[1 - side]
    if other is not None:
        try:
            sock.sendto(data[20:], other)
            alloc.forwarded[side] += 1
        except OSError:
            pass


class UdpForwarder(UdpAllocation):
    """An allocation with a socket and thread of its own (test instances)."""

    def __init__(self, relay, bind):
        self.sock = udp_socket(bind, 0)
        super().__init__(self.sock.getsockname()[1])
        self.relay = relay
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                data, addr = self.sock.recvfrom(65536)
            except OSError:
                return
            if len(data) < 20 or data[:4] != b"KVR1" or data[4:20] not in self.tickets:
                self.rejected += 1
                continue
            forward(self.sock, self, data, addr, self.relay.opt("udp_drop"))

    def close(self):
        self.sock.close()


class UdpHub:
    """All allocations of a real run on one UDP port, told apart by ticket.
    An allocation nobody used for IDLE_S seconds is forgotten."""

    IDLE_S = 300
    MAX_ALLOCATIONS = 1024

    def __init__(self, bind, port):
        self.sock = udp_socket(bind, port)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.by_ticket = {}
        self.rejected = 0
        threading.Thread(target=self.run, daemon=True).start()

    def allocate(self):
        alloc = UdpAllocation(self.port, fixed=True)
        now = time.monotonic()
        with self.lock:
            for t, a in list(self.by_ticket.items()):
                if now - a.last > self.IDLE_S:
                    del self.by_ticket[t]
            if len(self.by_ticket) >= 2 * self.MAX_ALLOCATIONS:
                return None
            for t in alloc.tickets:
                self.by_ticket[t] = alloc
        return alloc

    def release(self, alloc):
        with self.lock:
            for t in alloc.tickets:
                if self.by_ticket.get(t) is alloc:
                    del self.by_ticket[t]

    def run(self):
        while True:
            try:
                data, addr = self.sock.recvfrom(65536)
            except OSError:
                return
            with self.lock:
                alloc = self.by_ticket.get(data[4:20]) if len(data) >= 20 and data[:4] == b"KVR1" else None
                if alloc is None:
                    self.rejected += 1
                    continue
            forward(self.sock, alloc, data, addr, False)

    def close(self):
        self.sock.close()


class Relay:
    counter = 0
    counter_lock = threading.Lock()

    def __init__(self, opts, policy, bind="127.0.0.1", port=0, ws_port=0):
        with Relay.counter_lock:
            Relay.counter += 1
            self.id = Relay.counter
        self.opts = dict(opts)
        self.policy = policy
        self.bind = bind
        self.lock = threading.Lock()
        self.entries = []
        self.regs = {}      # device -> {"conn", "key", "lan"}
        self.pairings = {}  # token -> Pairing
        # token -> {"alloc": its UDP relay or None, "asker": the address that
        # asked for it}, oldest first
        self.paired_tokens = collections.OrderedDict()
        self.udp = []
        self.conns = set()
        self.listeners = []
        self.open = True
        self.refusals = RefusalLog()
        self.tcp = self.listen(port, self.serve_tcp)
        self.ws = self.listen(ws_port, self.serve_http) if ws_port is not None else None

    def listen(self, port, handler):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.bind, port))
        s.listen(128)
        self.listeners.append(s)
        limiter = self.policy.limiter

        def run(sock, address):
            try:
                handler(sock)
            finally:
                if limiter is not None:
                    limiter.release(address)

        def loop():
            while self.open:
                try:
                    sock, peer = s.accept()
                except OSError as e:
                    if not self.open:
                        return
                    # Out of descriptors, or a connection reset before it was
                    # taken: the port stays, after a moment.
                    self.backoff("accept failed", e)
                    continue
                if limiter is not None and not limiter.acquire(peer[0]):
                    if self.refusals.allow(peer[0], "busy"):
                        LOG.info("relay: %s refused: ERR busy (too many connections)", peer[0])
                    refuse_busy(sock, b"ERR busy\n")
                    continue
                try:
                    threading.Thread(target=run, args=(sock, peer[0]), daemon=True).start()
                except RuntimeError as e:
                    if limiter is not None:
                        limiter.release(peer[0])
                    refuse_busy(sock, b"ERR busy\n")
                    self.backoff("cannot start a thread", e)

        threading.Thread(target=loop, daemon=True).start()
        return s.getsockname()[1]

    def backoff(self, what, e):
        if self.refusals.allow("", what):
            LOG.warning("relay: %s: %s", what, e)
        time.sleep(BACKOFF_S)

    def log(self, conn, direction, line):
        if self.policy.record:
            with self.lock:
                self.entries.append({"t": round(time.monotonic() - T0, 4), "c": conn.number if conn else 0,
                                     "v": conn.via if conn else "", "d": direction, "l": line})
        elif direction == "*":
            LOG.debug("relay: #%d %s", conn.number if conn else 0, line)

    def note(self, conn, text, refusal=None):
        """An event worth the server's log in every mode; a `refusal` kind is
        logged a few times a minute per address."""
        self.log(conn, "*", text)
        if refusal and conn is not None and not self.refusals.allow(conn.peer[0], refusal):
            return
        if not self.policy.record:
            LOG.info("relay: %s (%s via %s)", text, conn.peer[0] if conn else "?", conn.via if conn else "?")

    def opt(self, name, default=None):
        with self.lock:
            return self.opts.get(name, default)

    def override(self, keyword):
        """The scripted answer for this keyword, or None for the normal one."""
        with self.lock:
            answers = self.opts.get("answers", {})
            if keyword not in answers:
                return None
            value = answers[keyword]
            if isinstance(value, list):
                if not value:
                    return None
                value = value.pop(0)
            return None if value == "@normal" else value

    def answer(self, conn, line):
        """Sends an answer, honouring the special forms; False when the
        connection should be left."""
        delay = self.opt("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        if line == "@silent":
            return True
        if line == "@drop":
            conn.close()
            return False
        if line == "@hang":
            conn.log("*", "hang")
            while not conn.closed and self.open:
                time.sleep(0.05)
            return False
        if line.startswith("@delay:"):
            _, ms, line = line.split(":", 2)
            time.sleep(int(ms) / 1000.0)
        return conn.send(line)

    # --- connections ------------------------------------------------------

    def serve_tcp(self, sock):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            conn = Conn(self, sock, "tcp")
        except OSError:
            sock.close()
            return
        self.serve(conn)

    def serve(self, conn):
        with self.lock:
            self.conns.add(conn)
        conn.log("*", "accept")
        try:
            mode = self.opt("accept", "")
            if mode == "close":
                conn.close()
                return
            if mode == "hang":
                end = time.monotonic() + self.opt("hang_ms", 600000) / 1000.0
                while not conn.closed and self.open and time.monotonic() < end:
                    time.sleep(0.05)
                conn.close()
                return
            keep = False
            try:
                keep = self.dialogue(conn)
            except Exception as e:  # one connection's fault never ends the relay
                conn.log("*", "error %r" % (e,))
                LOG.warning("relay: connection %d failed: %r", conn.number, e)
            if not keep:
                conn.close()
        finally:
            with self.lock:
                self.conns.discard(conn)

    def dialogue(self, conn):
        """Answers requests until the connection ends; True when the socket
        now belongs to a splice."""
        while True:
            line = conn.readline(self.policy.first_line_s)
            if line is None:
                return False
            word, _, rest = line.partition(" ")
            fields = rest.split(" ") if rest else []
            handler = getattr(self, "on_" + word.lower(), None) if word.isalpha() and word.isupper() else None
            scripted = self.override(word) if word != "AUTH" else None
            if scripted is not None and word != "REG":
                if not self.answer(conn, scripted):
                    return False
                continue
            if handler is None:
                if not self.answer(conn, "ERR unknown"):
                    return False
                continue
            if word in BUDGETED and self.policy.lookups is not None and self.policy.lookups.take(conn.peer[0]):
                # Each of these tells whether a code is online (or, REG, may
                # add a binding): budgeted, so that nobody walks the
                # nine-digit space or fills the table.
                self.note(conn, "%s refused: ERR ratelimit" % word, "lookups")
                if not self.answer(conn, "ERR ratelimit"):
                    return False
                continue
            result = handler(conn, fields, scripted)
            if result == "spliced":
                return True
            if result is False:
                return False

    # --- registration -----------------------------------------------------

    def on_reg(self, conn, fields, scripted):
        if len(fields) != 1 or not fields[0] or len(fields[0]) > 64:
            return self.answer(conn, "ERR syntax")
        device = fields[0]
        if self.policy.id_ok is not None and not self.policy.id_ok(device):
            return self.answer(conn, "ERR syntax")
        if scripted is not None and not scripted.startswith("CHALLENGE"):
            if scripted == "OK":
                return self.hold(conn, device, "", scripted)
            return self.answer(conn, scripted)
        nonce = secrets.token_hex(16)
        if not self.answer(conn, "CHALLENGE " + nonce):
            return False
        line = conn.readline(self.policy.first_line_s)
        if line is None:
            return False
        parts = line.split(" ")
        scripted = self.override("AUTH")
        if scripted is not None:
            return self.hold(conn, device, "", scripted) if scripted == "OK" else self.answer(conn, scripted)
        if len(parts) != 3 or parts[0] != "AUTH" or len(parts[1]) != 128 or len(parts[2]) != 128:
            return self.answer(conn, "ERR syntax")
        key_hex, sig_hex = parts[1].lower(), parts[2].lower()
        if not verify_hex(key_hex, sig_hex, TAG_RELAY_REG + device.encode() + b"\n" + nonce.encode()):
            self.note(conn, "registration of %s refused: signature does not verify" % device, "reg")
            return self.answer(conn, "ERR signature")
        if self.policy.bindings.bind(device, key_hex) != key_hex:
            self.note(conn, "registration of %s refused: the id is bound to another key" % device, "reg")
            return self.answer(conn, "ERR identity")
        conn.log("*", "signature verified")
        return self.hold(conn, device, key_hex, "OK")

    def hold(self, conn, device, key_hex, ok):
        """Holds a registration: registered first, then `ok` is answered, so
        that a controller who hears of the host finds it here."""
        with self.lock:
            old = self.regs.get(device)
            self.regs[device] = {"conn": conn, "key": key_hex, "lan": []}
        if old and old["conn"] is not conn:
            old["conn"].close()
        self.note(conn, "registered " + device)
        if self.policy.on_change:
            self.policy.on_change(device, True)
        if not self.answer(conn, ok):
            self.unregister(device, conn)
            return False
        if self.opt("after_ok") == "@drop":
            self.unregister(device, conn)
            conn.close()
            return False
        try:
            while True:
                line = conn.readline(self.policy.idle_s)
                if line is None:
                    return False
                if line == "PING":
                    scripted = self.override("PING")
                    if scripted is not None:
                        if not self.answer(conn, scripted):
                            return False
                    elif self.opt("ping") != "silent":
                        if not self.answer(conn, "PONG"):
                            return False
                    if self.policy.on_change:
                        self.policy.on_change(device, True)
                elif line.startswith("LAN"):
                    with self.lock:
                        if device in self.regs and self.regs[device]["conn"] is conn:
                            lan = line.split(" ")[1:]
                            self.regs[device]["lan"] = lan if self.policy.record else lan[:8]
                else:
                    conn.log("*", "ignored on registration")
        finally:
            self.unregister(device, conn)

    def unregister(self, device, conn):
        with self.lock:
            gone = device in self.regs and self.regs[device]["conn"] is conn
            if gone:
                del self.regs[device]
        if gone:
            self.note(conn, "registration of %s ended" % device)
            if self.policy.on_change:
                self.policy.on_change(device, False)

    def registered(self, device):
        with self.lock:
            return device in self.regs

    # --- controller questions ---------------------------------------------

    def pin_line(self, device, key_hex, relay_id):
        mode = self.opt("pin", "valid")
        if mode == "none" or not key_hex:
            return None
        signer = self.policy.other if mode == "otherkey" else self.policy.attest
        signed_id = relay_id + "x" if mode == "otherid" else relay_id
        data = TAG_RELAY_PIN + device.encode() + b"\n" + key_hex.encode() + b"\n" + signed_id.encode()
        if mode == "badsig":
            data += b"!"
        line = "PIN " + key_hex + " " + sign_hex(signer, data)
        if mode == "len260":
            line = line[:-1]
        elif mode == "len262":
            line += "0"
        return line

    def on_whois(self, conn, fields, scripted):
        if len(fields) != 2:
            return self.answer(conn, "ERR syntax")
        with self.lock:
            reg = self.regs.get(fields[0])
        key_hex = reg["key"] if reg else self.policy.bindings.key_of(fields[0])
        line = self.pin_line(fields[0], key_hex, fields[1]) if key_hex else None
        return self.answer(conn, line or "ERR unknown")

    def on_near(self, conn, fields, scripted):
        if len(fields) != 1:
            return self.answer(conn, "ERR syntax")
        near = self.opt("near")
        if near is None:
            with self.lock:
                reg = self.regs.get(fields[0])
                # Only a host behind the same public address: its LAN
                # addresses are no business of anyone else.
                same = reg is not None and (self.policy.record or reg["conn"].peer[0] == conn.peer[0])
                near = list(reg["lan"]) if same else None
        if near is None:
            return self.answer(conn, "ERR unknown")
        return self.answer(conn, " ".join(["NEAR"] + near))

    def on_whoami(self, conn, fields, scripted):
        return self.answer(conn, "YOU %s:%d" % conn.peer)

    def on_ping(self, conn, fields, scripted):
        return self.answer(conn, "PONG")

    def on_udprelay(self, conn, fields, scripted):
        if len(fields) != 1:
            return self.answer(conn, "ERR syntax")
        hub = self.policy.udp
        if hub is not None:
            return self.udp_from_hub(conn, fields[0], hub)
        with self.lock:
            known = fields[0] in self.paired_tokens
        if not known:
            return self.answer(conn, "ERR badtoken")
        alloc = UdpForwarder(self, self.bind)
        with self.lock:
            self.udp.append(alloc)
            if self.policy.udp is not None:
                del self.udp[:-64]
        self.note(conn, "udp relay on port %d" % alloc.port)
        return self.answer(conn, "UDP %d %s %s" % (alloc.port, alloc.tickets[0].hex(), alloc.tickets[1].hex()))

    def udp_from_hub(self, conn, token, hub):
        """A real run's UDP relay: one per pair while it is spliced, for the
        address that asked first; asked again from there, the same one."""
        asker = conn.peer[0]
        with self.lock:
            pair = self.paired_tokens.get(token)
            if pair is None:
                why = "ERR badtoken"
            elif pair["alloc"] is not None:
                why = "" if pair["asker"] == asker else "ERR busy"
            elif self.policy.udp_per_address is not None and sum(
                    1 for p in self.paired_tokens.values()
                    if p["alloc"] is not None and p["asker"] == asker) >= self.policy.udp_per_address:
                why = "ERR busy"
            else:
                pair["alloc"] = hub.allocate()
                pair["asker"] = asker
                why = "" if pair["alloc"] is not None else "ERR busy"
                if pair["alloc"] is not None:
                    self.udp.append(pair["alloc"])
                    del self.udp[:-64]
                    self.note(conn, "udp relay on port %d" % hub.port)
            alloc = pair["alloc"] if pair is not None else None
        if why:
            self.note(conn, "UDPRELAY refused: %s" % why, "udp")
            return self.answer(conn, why)
        return self.answer(conn, "UDP %d %s %s" % (alloc.port, alloc.tickets[0].hex(), alloc.tickets[1].hex()))

    def end_pair(self, token):
        """A real run forgets a pair's token and its UDP relay when its
        splice ends."""
        hub = self.policy.udp
        if hub is None:
            return
        with self.lock:
            pair = self.paired_tokens.pop(token, None)
        if pair is not None and pair["alloc"] is not None:
            hub.release(pair["alloc"])

    # --- pairing ----------------------------------------------------------

    def on_connect(self, conn, fields, scripted):
        if len(fields) != 2:
            return self.answer(conn, "ERR syntax")
        device, relay_id = fields
        with self.lock:
            reg = self.regs.get(device)
        if not reg:
            self.note(conn, "CONNECT %s: offline" % device, "connect")
            return self.answer(conn, "ERR offline")
        pin = self.pin_line(device, reg["key"], relay_id)
        if pin and not self.answer(conn, pin):
            return False
        pairing = Pairing(device, conn)
        with self.lock:
            self.pairings[pairing.token] = pairing
        host = reg["conn"]
        mode = self.opt("from", "same")
        if mode == "same":
            host.send("FROM %s %s" % (pairing.token, pairing.source))
        elif mode == "other":
            host.send("FROM %s %s" % (secrets.token_hex(16), pairing.source))
        elif mode == "upper":
            host.send("FROM %s %s" % (pairing.token, pairing.source.upper()))
        host.send("OPEN " + pairing.token)
        joined = pairing.joined.wait(self.opt("join_wait_ms", self.policy.join_wait_ms) / 1000.0)
        with self.lock:
            self.pairings.pop(pairing.token, None)
            # A JOIN that came just as the wait ended still counts.
            joined = joined or pairing.host is not None
        if not joined:
            self.note(conn, "CONNECT %s: the host never joined" % device)
            return self.answer(conn, "ERR timeout")
        claim = {"join": pairing.claim, "bare": "", "short": "0123456789"}[self.opt("claim", "join")]
        pairing.joined.wait(5)
        # Known before "GO" goes out: the host may ask for a UDP relay as
        # soon as the pair talks.
        with self.lock:
            self.paired_tokens[pairing.token] = {"alloc": None, "asker": ""}
            # A UDP relay is asked for soon after the pairing; the newest
            # tokens are enough, and a long run does not pile them up.
            dropped = []
            while len(self.paired_tokens) > MAX_PAIRED_TOKENS:
                dropped.append(self.paired_tokens.popitem(last=False)[1])
        for pair in dropped:
            if pair["alloc"] is not None and self.policy.udp is not None:
                self.policy.udp.release(pair["alloc"])
        if not self.answer(conn, "GO " + claim if claim else "GO"):
            pairing.host.close()
            self.end_pair(pairing.token)
            return False
        conn.log("*", "paired with %d" % pairing.host.number)
        self.note(conn, "paired a controller with %s" % device)
        try:
            splice(conn, pairing.host)
        finally:
            self.end_pair(pairing.token)
        return "spliced"

    def on_join(self, conn, fields, scripted):
        if len(fields) not in (1, 2):
            return self.answer(conn, "ERR syntax")
        if len(fields) == 2 and self.opt("join", "go") == "nofp":
            return self.answer(conn, "ERR badtoken")
        with self.lock:
            pairing = self.pairings.get(fields[0])
            if pairing and pairing.host is None:
                pairing.host = conn
            else:
                pairing = None
        if pairing is None:
            self.note(conn, "JOIN refused: no pairing waits for that token", "join")
            return self.answer(conn, "ERR badtoken")
        pairing.claim = fields[1] if len(fields) == 2 else ""
        if not self.answer(conn, "GO"):
            pairing.joined.set()
            return False
        pairing.joined.set()
        return "spliced"

    # --- WebSocket path ---------------------------------------------------

    def serve_http(self, sock):
        """The WebSocket port of a test instance: a bare HTTP server that
        upgrades "/relay" and answers "/api/v1/relays" as scripted."""
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        head = b""
        try:
            while b"\r\n\r\n" not in head:
                chunk = sock.recv(4096)
                if not chunk or len(head) > 65536:
                    sock.close()
                    return
                head += chunk
        except OSError:
            sock.close()
            return
        head, rest = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        path = parts[1].split("?", 1)[0] if len(parts) > 1 else ""
        key = headers.get("sec-websocket-key", "")
        if path == "/api/v1/relays":
            self.log(None, "*", "GET " + path)
            body = self.opt("relays_reply")
            if body is None:
                sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            else:
                data = body.encode()
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                             b"Connection: close\r\n\r\n%s" % (len(data), data))
            sock.close()
            return
        if path != "/relay" or headers.get("upgrade", "").lower() != "websocket" or not key:
            sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            sock.close()
            return
        if self.opt("ws") == "403":
            sock.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            sock.close()
            return
        sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: %s\r\n\r\n" % ws_accept(key)).encode())
        self.serve_websocket(sock, rest, sock.getpeername()[:2])

    def serve_websocket(self, sock, rest, peer):
        """Serves an upgraded WebSocket as a relay connection: the line
        protocol runs on one end of a socket pair, the bridge pumps the other
        end to and from the WebSocket on this thread."""
        inner, outer = socket.socketpair()
        threading.Thread(target=self.serve, args=(Conn(self, inner, "ws", peer),), daemon=True).start()
        try:
            bridge(sock, rest, outer)
        finally:
            outer.close()
            try:
                sock.close()
            except OSError:
                pass

    def close(self):
        self.open = False
        for s in self.listeners:
            try:
                s.close()
            except OSError:
                pass
        with self.lock:
            conns = list(self.conns)
            udp = list(self.udp)
        for c in conns:
            c.close()
        for u in udp:
            if isinstance(u, UdpForwarder):
                u.close()

    def state(self):
        with self.lock:
            regs = {d: {"key": r["key"], "lan": r["lan"], "via": r["conn"].via} for d, r in self.regs.items()}
            udp = [u.describe() for u in self.udp]
        return {"regs": regs, "udp": udp}


def splice(a, b):
    """Joins two connections byte for byte, what either side had already sent
    after its last line first."""

    def pipe(src, dst):
        try:
            src.sock.settimeout(None)
            if src.buf:
                dst.sock.sendall(src.buf)
                src.buf = b""
            while True:
                data = src.sock.recv(65536)
                if not data:
                    break
                dst.sock.sendall(data)
        except OSError:
            pass
        try:
            dst.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    t = threading.Thread(target=pipe, args=(b, a), daemon=True)
    t.start()
    pipe(a, b)
    t.join()
    a.close()
    b.close()

