"""Connect tickets: issued to a signed-in account, verified once by the host
they name for the controller they name, refused past their deadline; and
the server sessions a verified ticket opens."""

import hashlib
import time
import unittest

from serverfix import Device, Server
from test_accounts import sign_up


class ConnectTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("--test-mode").start()
        cls.token = sign_up(cls.server, "lee@example.com")
        cls.server.request("PUT", "/api/v1/auth/profile", {"nickname": "Lee"}, token=cls.token, tls=True)
        cls.host = Device()
        cls.host.register(cls.server)
        cls.controller = Device()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def ticket(self, target=None, fp=None, mode="control"):
        status, reply = self.server.post("/api/v1/connect/ticket", {
            "target": target or self.host.code, "controller_fp": fp or self.controller.fp, "mode": mode},
            token=self.token, tls=True)
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["expires_in"], 120)
        return reply["ticket"]

    def verify(self, ticket, fp=None):
        return self.server.post("/api/v1/connect/verify", self.host.verify_body(ticket, fp or self.controller.fp),
                                tls=True)

    def test_a_ticket_is_good_once_for_its_host_and_controller(self):
        ticket = self.ticket()
        self.assertRegex(ticket, r"^[A-Za-z0-9_-]{43}$")
        self.assertEqual(self.verify(ticket, Device().fp), (403, {"code": "ticket_mismatch"}))
        status, reply = self.verify(ticket)
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["account"], {"nickname": "Lee"})
        self.assertTrue(reply["ok"])
        self.assertGreater(reply["session_id"], 0)
        self.assertEqual(reply["mode"], "control")
        self.assertEqual(self.verify(ticket), (403, {"code": "ticket_invalid"}))

    def test_the_host_hears_the_mode_a_ticket_was_asked_for(self):
        for asked, told in (("view", "view"), ("files", "files"), ("control", "control"), ("everything", "control")):
            status, reply = self.verify(self.ticket(mode=asked))
            self.assertEqual(status, 200, reply)
            self.assertEqual(reply["mode"], told, asked)
        self.assertEqual(self.verify("x" * 43), (403, {"code": "ticket_invalid"}))

    def test_a_ticket_past_its_deadline_is_refused(self):
        ticket = self.ticket()
        # The server's clock moves past the 120 s lifetime; the signed time
        # stamps stay within their 300 s window.
        self.assertEqual(self.server.control("clock", {"advance": 121})[0], 200)
        try:
            self.assertEqual(self.verify(ticket), (403, {"code": "ticket_invalid"}))
            self.server.wait_log("ticket past its deadline")
            fresh = self.ticket()
            self.assertEqual(self.verify(fresh)[0], 200)
        finally:
            self.server.control("clock", {"advance": -121})

    def test_a_ticket_for_another_device_does_not_admit(self):
        other = Device()
        other.register(self.server)
        ticket = self.ticket(target=other.code)
        self.assertEqual(self.verify(ticket), (403, {"code": "ticket_mismatch"}))
        # No ticket at all for a code no device has.
        unknown = "987654321" if other.code != "987654321" else "987654322"
        self.assertEqual(self.server.post("/api/v1/connect/ticket", {"target": unknown,
                                                                     "controller_fp": self.controller.fp},
                                          token=self.token, tls=True), (404, {"code": "not_found"}))
        self.assertEqual(self.server.post("/api/v1/connect/ticket", {"target": self.host.code,
                                                                     "controller_fp": self.controller.fp}, tls=True),
                         (401, {"code": "unauthorized"}))

    def test_a_session_is_online_while_it_beats_and_ends_with_its_report(self):
        status, reply = self.verify(self.ticket())
        sid = reply["session_id"]
        h = self.host
        ts = int(time.time())
        beat = {"pubkey": h.pub, "code": h.code, "ts": ts, "sessions": [{"id": sid, "path": "relay", "bytes": 5}],
                "sig": h.sign("heartbeat", h.pub, h.code, str(sid), ts)}
        self.assertEqual(self.server.post("/api/v1/connect/heartbeat", beat, tls=True), (200, {"kick": []}))
        self.assertEqual(self.presence([h.code, "111222333"]), [h.code])
        end = {"pubkey": h.pub, "code": h.code, "ts": ts, "id": sid, "reason": "normal", "path": "relay",
               "bytes": 9, "sig": h.sign("end", h.pub, h.code, sid, ts)}
        self.assertEqual(self.server.post("/api/v1/connect/end", end, tls=True)[0], 204)
        self.server.wait_log("session %d on %s ended (normal)" % (sid, h.code))
        self.assertEqual(self.presence([h.code]), [])

    def test_one_account_or_device_cannot_touch_another_ones(self):
        s, h = self.server, self.host
        sid = self.verify(self.ticket())[1]["session_id"]
        other_token = sign_up(s, "mo@example.com")
        intruder = Device()
        intruder.register(s)
        ts = int(time.time())
        # Another device heartbeats and ends the session under its own code:
        # the session stays the host's and online.
        beat = {"pubkey": intruder.pub, "code": intruder.code, "ts": ts, "sessions": [{"id": sid}],
                "sig": intruder.sign("heartbeat", intruder.pub, intruder.code, str(sid), ts)}
        self.assertEqual(s.post("/api/v1/connect/heartbeat", beat, tls=True), (200, {"kick": []}))
        end = {"pubkey": intruder.pub, "code": intruder.code, "ts": ts, "id": sid, "reason": "normal",
               "sig": intruder.sign("end", intruder.pub, intruder.code, sid, ts)}
        self.assertEqual(s.post("/api/v1/connect/end", end, tls=True)[0], 204)
        # ... and under the host's code without the host's key it is refused.
        end = dict(end, code=h.code, sig=intruder.sign("end", intruder.pub, h.code, sid, ts))
        self.assertEqual(s.post("/api/v1/connect/end", end, tls=True), (401, {"code": "device_unknown"}))
        self.assertNotIn("session %d on" % sid, s.log())
        # An account cannot end another's sign-in, nor list its devices, nor
        # list a device under itself without the device's signature.
        status, mine = s.request("GET", "/api/v1/auth/sessions", token=self.token, tls=True)
        lee_login = mine["sessions"][0]["id"]
        self.assertEqual(s.request("DELETE", "/api/v1/auth/sessions/%d" % lee_login, token=other_token, tls=True),
                         (404, {"code": "not_found"}))
        self.assertEqual(s.request("GET", "/api/v1/auth/me", token=self.token, tls=True)[0], 200)
        bind = {"pubkey": h.pub, "code": h.code, "ts": ts,
                "sig": h.sign("account_device", h.pub, h.code, ts, hashlib.sha256(self.token.encode()).hexdigest())}
        self.assertEqual(s.post("/api/v1/auth/device", bind, token=self.token, tls=True), (200, {}))
        self.assertEqual(s.post("/api/v1/auth/device", bind, token=other_token, tls=True),
                         (403, {"code": "device_mismatch"}))
        self.assertEqual(s.request("GET", "/api/v1/auth/devices", token=other_token, tls=True),
                         (200, {"devices": []}))
        self.assertEqual([d["code"] for d in s.request("GET", "/api/v1/auth/devices", token=self.token,
                                                       tls=True)[1]["devices"]], [h.code])

    def presence(self, codes):
        asker = self.controller
        ts = int(time.time())
        body = {"pubkey": asker.pub, "codes": codes, "ts": ts,
                "sig": asker.sign("presence", asker.pub, ts, ",".join(codes))}
        status, reply = self.server.post("/api/v1/devices/presence", body, tls=True)
        self.assertEqual(status, 200, reply)
        return reply["online"]


if __name__ == "__main__":
    unittest.main()
