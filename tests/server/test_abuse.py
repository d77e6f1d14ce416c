"""One abusive client on the network does not stop the server nor lock others
out: descriptor shortage, connection floods and slow clients, concurrent
password guesses, the UDP relay flood and spoofed datagrams, table growth,
enumeration, and malformed input. Attackers speak from other loopback
addresses (127.0.0.2 and up) than the client who must still be served."""

import collections
import hashlib
import os
import secrets
import concurrent.futures
import select
import socket
import sqlite3
import struct
import time
import unittest

from serverfix import TAGS, Device, RelayLine, Server, kvsig
from test_accounts import PASSWORD, sign_up
from test_relay import WsSocket

ATTACKER = "127.0.0.2"


def dial(server, port_name, source=ATTACKER, timeout=10):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", server.ports[port_name]))
    return s


def first_lines(socks, deadline_s):
    """What each socket said first (b"" when it closed, None when silent
    until the deadline)."""
    said = {s: b"" for s in socks}
    waiting = set(socks)
    end = time.monotonic() + deadline_s
    while waiting and time.monotonic() < end:
        ready, _, _ = select.select(list(waiting), [], [], max(0, end - time.monotonic()))
        for s in ready:
            try:
                chunk = s.recv(4096)
            except OSError:
                chunk = b""
            said[s] += chunk
            if not chunk or b"\n" in said[s]:
                waiting.discard(s)
    for s in waiting:
        said[s] = None
    return said


def relay_ping(server, timeout=5):
    with dial(server, "relay", "127.0.0.1", timeout) as s:
        s.sendall(b"PING\n")
        return s.recv(100)


class OneServerTest(unittest.TestCase):
    """One server (started with `server_args`) for all the cases of a class."""
    server_args = ()

    @classmethod
    def setUpClass(cls):
        cls.server = Server(*cls.server_args).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()


class ConnectionFloodTest(unittest.TestCase):
    def test_the_relay_port_lives_through_a_descriptor_shortage(self):
        # 120 connections against 100 descriptors: the relay either takes a
        # connection or says it is busy, and answers again once they are gone.
        s = Server(wrap=["/usr/bin/prlimit", "--nofile=100:100"]).start()
        try:
            flood = []
            for _ in range(120):
                flood.append(dial(s, "relay"))
            for c in flood:
                c.sendall(b"PING\n")
            said = first_lines(flood, 5)
            answers = collections.Counter(said.values())
            self.assertNotIn(None, answers, answers)
            self.assertIn(b"ERR busy\n", said.values())
            self.assertIn(b"PONG\n", said.values())
            for c in flood:
                c.close()
            self.assertEqual(relay_ping(s), b"PONG\n")
            self.assertEqual(s.request("GET", "/api/v1/notices", tls=True)[0], 200)
            s.wait_log("too many connections")
        finally:
            s.close()

    def test_slow_clients_hold_neither_the_port_nor_their_connection(self):
        # 500 clients trickle a request a byte a second on the HTTP port and a
        # relay line on the relay's: a fresh request is answered at once, and
        # each trickler is cut at the deadline.
        s = Server("--request-deadline", "3", wrap=["/usr/bin/prlimit", "--nofile=512:512"]).start()
        slow = []
        try:
            for i in range(500):
                try:
                    c = dial(s, "relay" if i % 25 == 0 else "http", timeout=2)
                except OSError as e:
                    self.fail("connect %d: %s" % (i, e))
                c.sendall(b"P")
                slow.append(c)
            started = time.monotonic()
            fresh = s.connection(timeout=2)
            fresh.request("GET", "/api/v1/notices")
            self.assertEqual(fresh.getresponse().status, 200)
            fresh.close()
            self.assertEqual(relay_ping(s, timeout=2), b"PONG\n")
            # Every trickler is answered busy or cut: none is still open a
            # while after the deadline, though it kept sending.
            open_ones = set(slow)
            end = started + 3 + 8
            while open_ones and time.monotonic() < end:
                for c in list(open_ones):
                    try:
                        c.send(b"O")
                    except OSError:
                        open_ones.discard(c)
                        continue
                ready, _, _ = select.select(list(open_ones), [], [], 1)
                for c in ready:
                    try:
                        if not c.recv(4096):
                            open_ones.discard(c)
                    except OSError:
                        open_ones.discard(c)
            self.assertEqual(len(open_ones), 0, "%d of %d tricklers still open" % (len(open_ones), len(slow)))
            # Past the cap they were refused at once.
            s.wait_log("refused: 503 busy (too many connections)")
        finally:
            for c in slow:
                c.close()
            s.close()


def in_parallel(calls):
    """Runs the calls at once, each on its own thread; their results in order."""
    with concurrent.futures.ThreadPoolExecutor(len(calls)) as pool:
        return list(pool.map(lambda call: call(), calls))


def answer_words(answers):
    return collections.Counter("%d %s" % (status, body.get("code", "") if isinstance(body, dict) else "")
                               for status, body in answers)


class PasswordAbuseTest(OneServerTest):
    def login(self, email, password, source):
        return self.server.post("/api/v1/auth/login", {"email": email, "password": password}, tls=True,
                                source=source)

    def test_concurrent_sign_ins_hash_a_few_at_a_time(self):
        # 100 sign-ins at once from 20 addresses: each hash takes 16 MiB, and
        # only a few run at once; the others are told to come back.
        calls = [lambda i=i: self.login("guess%d@example.com" % i, "not the password", "127.0.0.%d" % (10 + i % 20))
                 for i in range(100)]
        words = answer_words(in_parallel(calls))
        peak = self.server.peak_memory_mb()
        self.assertLess(peak, 200, "peak %d MB; answers %s" % (peak, words))
        self.assertEqual(set(words) - {"401 bad_credentials", "429 rate_limited"}, set(), words)
        self.assertEqual(self.server.request("GET", "/api/v1/notices")[0], 200)

    def test_concurrent_wrong_passwords_are_counted_and_the_owner_still_signs_in(self):
        s = self.server
        sign_up(s, "owner@example.com")
        calls = [lambda i=i: self.login("owner@example.com", "wrong password %d" % i, "127.0.0.%d" % (40 + i % 10))
                 for i in range(60)]
        words = answer_words(in_parallel(calls))
        self.assertLessEqual(words["401 bad_credentials"], 5, words)
        self.assertEqual(set(words) - {"401 bad_credentials", "403 locked", "429 rate_limited"}, set(), words)
        # The owner signs in from where they signed in before; the right
        # password from an address the account never saw waits out the lock.
        status, reply = self.login("owner@example.com", PASSWORD, "127.0.0.1")
        self.assertEqual(status, 200, reply)
        status, reply = self.login("owner@example.com", PASSWORD, "127.0.0.60")
        self.assertEqual((status, reply.get("code")), (403, "locked"))
        self.assertGreater(reply["retry_after"], 800)
        s.wait_log("after 5 wrong passwords (except where it signed in before)")

    def test_wrong_old_passwords_count_as_wrong_sign_ins(self):
        s = self.server
        token = sign_up(s, "thief@example.com")
        answers = [s.post("/api/v1/auth/password", {"old": "guess number %d" % i, "new": "new password 1"},
                          token=token, tls=True)[0] for i in range(6)]
        status, reply = s.post("/api/v1/auth/delete", {"password": PASSWORD}, token=token, tls=True)
        self.assertEqual((answers, status, reply.get("code")), ([403] * 6, 403, "locked"))
        s.wait_log("thief")


def pair(server, source="127.0.0.1"):
    """A host and a controller spliced by the relay, every connection from
    `source`; (token, the connections)."""
    host = Device()
    code = "%09d" % (100000000 + secrets.randbelow(899999999))
    reg = RelayLine(dial(server, "relay", source))
    assert reg.register(host, code) == "OK"
    controller = RelayLine(dial(server, "relay", source))
    controller.send("CONNECT %s %s" % (code, secrets.token_hex(16)))
    assert controller.line().startswith("PIN ")
    assert reg.line().startswith("FROM ")
    token = reg.line()[len("OPEN "):]
    data = RelayLine(dial(server, "relay", source))
    assert data.ask("JOIN " + token) == "GO"
    assert controller.line() == "GO"
    return token, [reg, controller, data]


def ask_udp(server, token, source="127.0.0.1", times=1):
    """The answers to `times` UDPRELAY lines on one connection."""
    c = RelayLine(dial(server, "relay", source))
    try:
        c.sock.sendall(("UDPRELAY %s\n" % token).encode() * times)
        return [c.line() for _ in range(times)]
    finally:
        c.close()


def udp_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1)
    return s


class UdpRelayAbuseTest(OneServerTest):
    def test_a_pair_holds_one_udp_relay_and_only_while_it_is_spliced(self):
        s = self.server
        token, conns = pair(s, ATTACKER)
        answers = collections.Counter(ask_udp(s, token, ATTACKER, 1100))
        self.assertEqual(len(answers), 1, "%d relays, %d busy" % (sum(1 for a in answers if a.startswith("UDP ")),
                                                                answers["ERR busy"]))
        self.assertEqual(list(answers)[0].split(" ")[0], "UDP")
        # Asked from elsewhere, the token gets nothing.
        self.assertEqual(ask_udp(s, token, "127.0.0.3"), ["ERR busy"])
        # Another pair still gets its relay.
        other, other_conns = pair(s)
        self.assertEqual(ask_udp(s, other)[0].split(" ")[0], "UDP")
        # Once the splice ends, the token is gone.
        for c in conns:
            c.close()
        end = time.monotonic() + 10
        while ask_udp(s, token, ATTACKER) != ["ERR badtoken"] and time.monotonic() < end:
            time.sleep(0.05)
        self.assertEqual(ask_udp(s, token, ATTACKER), ["ERR badtoken"])
        # One address holds a few relays at most.
        held = [pair(s, "127.0.0.4") for _ in range(9)]
        answers = [ask_udp(s, t, "127.0.0.4")[0].split(" ")[0] for t, _ in held]
        self.assertEqual(answers, ["UDP"] * 8 + ["ERR"])
        for _, cs in held + [(other, other_conns)]:
            for c in cs:
                c.close()

    def test_a_datagram_from_elsewhere_does_not_take_a_side_over(self):
        s = self.server
        token, conns = pair(s)
        words = ask_udp(s, token)[0].split(" ")
        relay = ("127.0.0.1", int(words[1]))
        t_host, t_ctl = bytes.fromhex(words[2]), bytes.fromhex(words[3])
        host, controller, spoofer = udp_socket(), udp_socket(), udp_socket()
        spoofer.bind((ATTACKER, 0))
        host.sendto(b"KVR1" + t_host + b"hello", relay)
        controller.sendto(b"KVR1" + t_ctl + b"to host", relay)
        self.assertEqual(host.recv(100), b"to host")
        spoofer.sendto(b"KVR1" + t_host + b"i am the host now", relay)
        controller.sendto(b"KVR1" + t_ctl + b"still to host", relay)
        self.assertEqual(host.recv(100), b"still to host")
        host.sendto(b"KVR1" + t_host + b"to controller", relay)
        self.assertEqual(controller.recv(100), b"to controller")
        with self.assertRaises(socket.timeout):
            spoofer.recv(100)
        for c in conns + [host, controller, spoofer]:
            c.close()


class EnumerationTest(OneServerTest):
    server_args = ("--test-mode",)

    def test_account_routes_answer_alike_for_known_and_unknown_addresses(self):
        s = self.server
        sign_up(s, "known1@example.com")
        sign_up(s, "known2@example.com")
        # Past the sign-ups' own code cool-down.
        self.assertEqual(s.control("clock", {"advance": 120})[0], 200)
        # (purpose, an address the purpose applies to, one it does not)
        before = len(s.log())
        for purpose, applies, not_applies in (("register", "fresh@example.com", "known1@example.com"),
                                              ("reset", "known2@example.com", "unknown@example.com")):
            answers = []
            for email in (applies, not_applies):
                first = s.post("/api/v1/auth/code", {"email": email, "purpose": purpose}, tls=True)
                again = s.post("/api/v1/auth/code", {"email": email, "purpose": purpose}, tls=True)
                route = "/api/v1/auth/" + purpose
                wrong = s.post(route, {"email": email, "code": "000000", "password": PASSWORD + "x"}, tls=True)
                answers.append((first, again[0], again[1]["code"], wrong))
            self.assertEqual(answers[0], answers[1], purpose)
            self.assertEqual(answers[0][0], (200, {"cooldown": 60}))
            s.wait_log("mail to %s: %s code" % (applies, purpose))
            self.assertNotIn("mail to %s" % not_applies, s.log()[before:])

    def test_presence_and_relay_lookups_are_budgeted_per_address(self):
        s = self.server
        asker = Device()
        statuses = []
        for i in range(30):
            codes = ["%09d" % (100000000 + i * 50 + n) for n in range(50)]
            ts = int(time.time())
            statuses.append(s.post("/api/v1/devices/presence", {
                "pubkey": asker.pub, "codes": codes, "ts": ts,
                "sig": asker.sign("presence", asker.pub, ts, ",".join(codes))}, source=ATTACKER)[0])
        self.assertIn(429, statuses)
        self.assertEqual(statuses[:5], [200] * 5)
        # Another address still asks.
        ts = int(time.time())
        self.assertEqual(s.post("/api/v1/devices/presence", {
            "pubkey": asker.pub, "codes": ["123456789"], "ts": ts,
            "sig": asker.sign("presence", asker.pub, ts, "123456789")})[0], 200)
        c = RelayLine(dial(s, "relay"))
        lines = "".join("WHOIS %09d %s\n" % (200000000 + i, secrets.token_hex(16)) for i in range(150))
        c.sock.sendall(lines.encode())
        answers = collections.Counter(c.line() for _ in range(150))
        c.close()
        self.assertGreater(answers["ERR ratelimit"], 0, answers)
        self.assertGreaterEqual(answers["ERR unknown"], 50, answers)


class TableGrowthTest(OneServerTest):
    def rows(self, table):
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.server.data, "kelvaron.db"), uri=True)
        try:
            return db.execute("SELECT COUNT(*) FROM " + table).fetchone()[0]
        finally:
            db.close()

    def register_at_relay(self, device, code, source=ATTACKER):
        c = RelayLine(dial(self.server, "relay", source))
        try:
            c.send("REG " + code)
            challenge = c.line()
            if not challenge.startswith("CHALLENGE "):
                return challenge
            sig = kvsig.sign_hex(device.key, TAGS["relay_reg"] + code.encode() + b"\n" + challenge[10:].encode())
            return c.ask("AUTH %s %s" % (device.pub, sig))
        finally:
            c.close()

    def test_relay_ids_devices_and_bindings_grow_only_within_budgets(self):
        s = self.server
        self.assertEqual([self.register_at_relay(Device(), code, "127.0.0.1") for code in ("ab\x01cd", "12345678")],
                         ["ERR syntax"] * 2)
        # One key holds one id it did not register with the API.
        roamer = Device()
        self.assertEqual(self.register_at_relay(roamer, "500000001", "127.0.0.1"), "OK")
        self.assertEqual(self.register_at_relay(roamer, "500000002", "127.0.0.1"), "OK")
        self.assertEqual(self.register_at_relay(Device(), "500000001", "127.0.0.1"), "OK")
        self.assertEqual(self.rows("relay_bindings"), 2)
        # A flood of new keys and ids from one address.
        answers = collections.Counter(self.register_at_relay(Device(), "6%08d" % i) for i in range(80))
        self.assertLessEqual(answers["OK"], 60, answers)
        self.assertGreater(answers["ERR ratelimit"], 0, answers)
        self.assertLessEqual(self.rows("relay_bindings"), 62)
        statuses = collections.Counter(s.post("/api/v1/devices/register", Device().register_body(),
                                              source=ATTACKER)[0] for _ in range(40))
        self.assertEqual(statuses, {200: 30, 429: 10})
        # The same key again is no new device.
        again = Device()
        for _ in range(3):
            again.register(s)
        # Devices listed under one account.
        token = sign_up(s, "lister@example.com")
        digest = hashlib.sha256(token.encode()).hexdigest()
        ts = int(time.time())
        bind = {"pubkey": again.pub, "code": again.code, "ts": ts,
                "sig": again.sign("account_device", again.pub, again.code, ts, digest)}
        statuses = collections.Counter(s.post("/api/v1/auth/device", bind, token=token, tls=True)[0]
                                       for _ in range(35))
        self.assertEqual(statuses, {200: 30, 429: 5})


class StrictnessTest(OneServerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.device = Device()
        cls.device.register(cls.server)

    def test_deep_json_and_ids_past_63_bits_are_bad_requests(self):
        s, d = self.server, self.device
        ts = int(time.time())
        big = 1 << 70
        beat = {"pubkey": d.pub, "code": d.code, "ts": ts, "sessions": [{"id": big}],
                "sig": d.sign("heartbeat", d.pub, d.code, str(big), ts)}
        end = {"pubkey": d.pub, "code": d.code, "ts": ts, "id": big, "sig": d.sign("end", d.pub, d.code, big, ts)}
        answers = [s.post("/api/v1/auth/login", raw=b"[" * 30000 + b"]" * 30000)[0],
                   s.post("/api/v1/auth/login", raw=b'{"email":' * 5000 + b"1" + b"}" * 5000)[0],
                   s.post("/api/v1/connect/heartbeat", beat)[0], s.post("/api/v1/connect/end", end)[0]]
        self.assertEqual(answers, [400, 400, 200, 400])
        self.assertNotIn("Traceback", s.log())

    def test_websocket_frames_against_the_rfc_are_closed_with_1002(self):
        mask = b"\x01\x02\x03\x04"

        def masked(b0, payload, length=None):
            n = len(payload) if length is None else length
            head = bytes([b0]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
            return head + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(payload))

        cases = {"unmasked": b"\x82\x05hello", "reserved bits": masked(0xC2, b"hello"),
                 "unknown opcode": masked(0x83, b"hello"), "long ping": masked(0x89, b"p" * 126),
                 "ping in pieces": masked(0x09, b"p")}
        got = {}
        for name, frame in cases.items():
            ws = WsSocket(self.server)
            ws.settimeout(5)
            try:
                ws.tls.sendall(frame)
                while ws.recv(65536):
                    pass
            except OSError:
                pass
            got[name] = ws.close_status
            ws.close()
        self.assertEqual(got, {name: 1002 for name in cases})

    def test_log_lines_are_escaped_and_refusals_rate_limited(self):
        s = self.server
        c = RelayLine(dial(s, "relay", "127.0.0.5"))
        c.sock.sendall(b"CONNECT 12\x1b[31m3\rINFO-forged " + secrets.token_hex(16).encode() + b"\n")
        self.assertEqual(c.line(), "ERR offline")
        for i in range(100):
            c.send("CONNECT %09d %s" % (300000000 + i, secrets.token_hex(16)))
        answers = collections.Counter(c.line() for _ in range(100))
        c.close()
        self.assertEqual(set(answers), {"ERR offline", "ERR ratelimit"}, answers)
        line = s.wait_log("CONNECT 12")
        self.assertIn("CONNECT 12\\x1b[31m3\\rINFO-forged: offline", line)
        log = s.log()
        self.assertNotIn("\x1b", log)
        self.assertNotIn("\r", log)
        refusals = [line for line in log.splitlines() if "127.0.0.5" in line]
        self.assertLessEqual(len(refusals), 25, "\n".join(refusals))


if __name__ == "__main__":
    unittest.main()
