"""The relay of a real run: a host registers with its identity key, a
controller is paired with it (PIN statement signed with the key the server
published), bytes flow both ways, a third peer is refused; the same over
the WebSocket path of the HTTPS port; a controller whose host never joins
is let go; presence follows the registration; the UDP relay forwards."""

import base64
import hashlib
import os
import secrets
import socket
import ssl
import struct
import time
import unittest

from serverfix import TAGS, Device, RelayLine, Server, kvsig


def attest_key(server):
    with open(os.path.join(server.data, "relay-attest.txt")) as f:
        return f.read().strip()


class WsSocket:
    """The client side of a WebSocket over TLS, as a socket-like object for
    RelayLine: masked binary frames out, frames in as a byte stream."""

    def __init__(self, server):
        context = ssl.create_default_context(cafile=os.path.join(server.data, "ca.pem"))
        raw = socket.create_connection(("127.0.0.1", server.ports["https"]), 10)
        self.tls = context.wrap_socket(raw, server_hostname="localhost")
        key = base64.b64encode(secrets.token_bytes(16)).decode()
        self.tls.sendall(("GET /relay HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.tls.recv(1)
        assert head.startswith(b"HTTP/1.1 101"), head
        want = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        assert b"Sec-WebSocket-Accept: " + want in head, head
        self.pending = b""
        self.close_status = None

    def settimeout(self, t):
        self.tls.settimeout(t)

    def sendall(self, data):
        mask = secrets.token_bytes(4)
        n = len(data)
        head = bytes([0x82]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
        self.tls.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def exact(self, n):
        while len(self.pending) < n:
            chunk = self.tls.recv(65536)
            if not chunk:
                raise EOFError
            self.pending += chunk
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def recv(self, _):
        try:
            b0, b1 = self.exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.exact(8))[0]
            assert not b1 & 0x80, "a server's frames are not masked"
            data = self.exact(n)
        except EOFError:
            return b""
        if b0 & 0x0F == 8:
            self.close_status = struct.unpack(">H", data[:2])[0] if len(data) >= 2 else None
            return b""
        return data

    def close(self):
        self.tls.close()


def ask_once(server, line):
    c = RelayLine.tcp(server)
    try:
        return c.ask(line)
    finally:
        c.close()


def register_once(server, device, code):
    c = RelayLine.tcp(server)
    try:
        return c.register(device, code)
    finally:
        c.close()


class RelayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("--relay-join-wait", "1.5").start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def presence(self, code):
        asker = Device()
        ts = int(time.time())
        status, reply = self.server.post("/api/v1/devices/presence", {
            "pubkey": asker.pub, "codes": [code], "ts": ts, "sig": asker.sign("presence", asker.pub, ts, code)})
        self.assertEqual(status, 200)
        return reply["online"]

    def pair(self, connect):
        """Registers a host, pairs a controller with it, checks the bytes
        and the refused third peer; `connect` makes a relay connection."""
        s = self.server
        host = Device()
        code = "%09d" % (100000000 + secrets.randbelow(899999999))
        reg = RelayLine(connect())
        self.assertEqual(reg.register(host, code), "OK")
        self.assertEqual(reg.ask("PING"), "PONG")
        self.assertEqual(self.presence(code), [code])

        controller = RelayLine(connect())
        rid = secrets.token_hex(16)
        controller.send("CONNECT %s %s" % (code, rid))
        pin = controller.line()
        # The PIN statement, checked with the published key: this host's key
        # for this request.
        self.assertEqual(pin[:133], "PIN %s " % host.pub)
        signed = TAGS["relay_pin"] + code.encode() + b"\n" + host.pub.encode() + b"\n" + rid.encode()
        self.assertTrue(kvsig.verify_hex(attest_key(s), pin[133:], signed))
        source = reg.line()
        self.assertRegex(source, r"^FROM [0-9a-f]{32} [0-9a-f]{16}$")
        opened = reg.line()
        token = opened[len("OPEN "):]
        self.assertEqual(source.split(" ")[1], token)

        data = RelayLine(connect())
        self.assertEqual(data.ask("JOIN %s %s" % (token, host.fp)), "GO")
        self.assertEqual(controller.line(), "GO " + host.fp)
        controller.sock.sendall(b"hello host\n")
        self.assertEqual(data.line(), "hello host")
        data.sock.sendall(b"hello controller\n")
        self.assertEqual(controller.line(), "hello controller")

        third = RelayLine(connect())
        self.assertEqual(third.ask("JOIN %s %s" % (token, host.fp)), "ERR badtoken")
        for c in (third, data, controller, reg):
            c.close()
        return code

    def test_two_peers_paired_and_a_third_refused(self):
        code = self.pair(lambda: socket.create_connection(("127.0.0.1", self.server.ports["relay"]), 10))
        self.server.wait_log("paired a controller with " + code)
        self.server.wait_log("JOIN refused")
        # Presence follows the registration, which ended with its connection.
        end = time.monotonic() + 10
        while self.presence(code) and time.monotonic() < end:
            time.sleep(0.05)
        self.assertEqual(self.presence(code), [])

    def test_the_same_over_the_websocket_path_of_the_https_port(self):
        self.pair(lambda: WsSocket(self.server))
        self.server.wait_log("GET /relay 101")

    def test_a_controller_whose_host_never_joins_is_let_go(self):
        host = Device()
        reg = RelayLine.tcp(self.server)
        self.assertEqual(reg.register(host, "222333444"), "OK")
        controller = RelayLine.tcp(self.server)
        controller.send("CONNECT 222333444 " + secrets.token_hex(16))
        self.assertTrue(controller.line().startswith("PIN "))
        token = reg.line() and reg.line()[len("OPEN "):]
        self.assertEqual(controller.line(), "ERR timeout")
        late = RelayLine.tcp(self.server)
        self.assertEqual(late.ask("JOIN " + token), "ERR badtoken")
        self.assertEqual(ask_once(self.server, "CONNECT 999888777 " + secrets.token_hex(16)),
                         "ERR offline")
        # The same id with another key is refused; the first key keeps it.
        self.assertEqual(register_once(self.server, Device(), "222333444"), "ERR identity")
        for c in (late, controller, reg):
            c.close()

    def test_the_udp_relay_forwards_between_the_two_tickets(self):
        host = Device()
        reg = RelayLine.tcp(self.server)
        self.assertEqual(reg.register(host, "333444555"), "OK")
        controller = RelayLine.tcp(self.server)
        controller.send("CONNECT 333444555 " + secrets.token_hex(16))
        controller.line()
        reg.line()
        token = reg.line()[len("OPEN "):]
        data = RelayLine.tcp(self.server)
        self.assertEqual(data.ask("JOIN " + token), "GO")
        self.assertEqual(controller.line(), "GO")
        asker = RelayLine.tcp(self.server)
        self.assertEqual(asker.ask("UDPRELAY " + "0" * 32), "ERR badtoken")
        answer = ask_once(self.server, "UDPRELAY " + token).split(" ")
        self.assertEqual((answer[0], int(answer[1])), ("UDP", self.server.ports["udp"]))
        t_host, t_ctl = bytes.fromhex(answer[2]), bytes.fromhex(answer[3])
        a, b = (socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2))
        for sock in (a, b):
            sock.settimeout(10)
        relay = ("127.0.0.1", int(answer[1]))
        a.sendto(b"KVR1" + t_host + b"first", relay)
        b.sendto(b"KVR1" + t_ctl + b"to host", relay)
        self.assertEqual(a.recv(100), b"to host")
        a.sendto(b"KVR1" + t_host + b"to controller", relay)
        self.assertEqual(b.recv(100), b"to controller")
        for c in (a, b):
            c.close()
        for c in (asker, data, controller, reg):
            c.close()


if __name__ == "__main__":
    unittest.main()
