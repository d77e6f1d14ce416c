"""Bad input gets a clear error reply and a log line, and the server keeps
serving: malformed bodies, unknown routes, huge bodies, bad signatures and
time stamps, and a client that goes silent halfway."""

import socket
import time
import unittest

from serverfix import Device, Server

NOW = int(time.time())


def raw_exchange(server, data, timeout=15):
    """Sends raw bytes on a fresh connection; the status of the answer and
    its body (b"" when the server closed without one)."""
    s = socket.create_connection(("127.0.0.1", server.ports["http"]), timeout)
    s.sendall(data)
    reply = b""
    try:
        while b"\r\n\r\n" not in reply or len(reply) < reply.index(b"\r\n\r\n") + 4 + content_length(reply):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    finally:
        s.close()
    if not reply:
        return 0, b""
    return int(reply.split(b" ", 2)[1]), reply.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in reply else b""


def content_length(head):
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return int(line.split(b":", 1)[1])
    return 0


def post_raw(path, body, extra=b""):
    return (b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n%s\r\n%s"
            % (path.encode(), len(body), extra, body))


class BadInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("--client-timeout", "1").start()
        cls.device = Device()
        cls.device.register(cls.server)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_each_bad_request_gets_its_error_and_the_server_goes_on(self):
        d, other = self.device, Device()
        signed_elsewhere = d.register_body()
        signed_elsewhere["sig"] = other.sign("register", d.pub, "", signed_elsewhere["ts"])
        cases = [
            ("malformed JSON", post_raw("/api/v1/auth/login", b'{"email": "a@b.cd", '), 400, "bad_request"),
            ("JSON that is not an object", post_raw("/api/v1/auth/code", b"[1, 2]"), 400, "bad_request"),
            ("a body that is not UTF-8", post_raw("/api/v1/auth/login", b'{"email": "\xff\xfe"}'), 400,
             "bad_request"),
            ("an unknown route", b"GET /api/v1/nothing/here HTTP/1.1\r\nHost: x\r\n\r\n", 404, "not_found"),
            ("a route outside the API", b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", 404, "not_found"),
            ("the wrong method", b"GET /api/v1/auth/login HTTP/1.1\r\nHost: x\r\n\r\n", 405, "method_not_allowed"),
            ("a huge body", b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n{",
             413, "too_large"),
            ("a length that is no number", b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: ten\r\n"
             b"\r\n", 400, "bad_request"),
            ("a request line that is no request", b"HELLO THERE\r\n\r\n", 400, "bad_request"),
            ("a signature by another key", post_raw("/api/v1/devices/register", json_bytes(signed_elsewhere)), 401,
             "bad_signature"),
            ("a time stamp an hour old", post_raw("/api/v1/devices/register",
                                                  json_bytes(d.register_body(ts=NOW - 3600))), 401, "bad_timestamp"),
            ("a signed body without its time", post_raw("/api/v1/devices/register",
                                                        json_bytes({"pubkey": d.pub, "code": "", "sig": "00"})),
             400, "bad_request"),
            ("a verify from a device the server does not know",
             post_raw("/api/v1/connect/verify", json_bytes(dict(other.verify_body("t" * 43, d.fp), code=d.code))),
             401, "device_unknown"),
            ("a ticket request without a sign-in", post_raw("/api/v1/connect/ticket", b'{"target": "123456789"}'),
             401, "unauthorized"),
            ("a made-up token", post_raw("/api/v1/auth/me", b"", b"Authorization: Bearer abc\r\n").replace(
                b"POST", b"GET", 1), 401, "unauthorized"),
            ("test control routes outside test mode", post_raw("/apictl/new", b"{}"), 404, "not_found"),
        ]
        for name, request, status, word in cases:
            with self.subTest(name):
                got, body = raw_exchange(self.server, request)
                self.assertEqual(got, status, body)
                self.assertIn(('"code":"%s"' % word).encode(), body.replace(b" ", b""))
                # The request is logged with its status; the server still serves.
                self.assertEqual(self.server.request("GET", "/api/v1/notices")[0], 200)
        log = self.server.log()
        for word in ("400 bad_request", "404 not_found", "405 method_not_allowed", "413 too_large",
                     "401 bad_signature", "401 bad_timestamp", "401 device_unknown", "refused: bad_signature"):
            self.assertIn(word, log)

    def test_a_client_that_stops_halfway_is_dropped_and_others_are_served(self):
        half_header = socket.create_connection(("127.0.0.1", self.server.ports["http"]), 15)
        half_header.sendall(b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-")
        half_body = socket.create_connection(("127.0.0.1", self.server.ports["http"]), 15)
        half_body.sendall(post_raw("/api/v1/auth/login", b'{"email": "a@b.cd", "password": "x"}')[:-10])
        # Others are served while both wait.
        self.assertEqual(self.server.request("GET", "/api/v1/notices")[0], 200)
        # Each is closed after the client time-out: the first without an
        # answer, the second with 408.
        self.assertEqual(half_header.recv(4096), b"")
        answer = half_body.recv(4096)
        self.assertTrue(answer.startswith(b"HTTP/1.1 408"), answer)
        half_header.close()
        half_body.close()
        self.server.wait_log("timed out")
        self.server.wait_log("408 the body did not come")
        self.assertEqual(self.server.request("GET", "/api/v1/notices")[0], 200)


def json_bytes(value):
    import json
    return json.dumps(value).encode()


if __name__ == "__main__":
    unittest.main()
