"""Connect tickets: issued to a signed-in account, verified once by the host
they name for the controller they name, refused past their deadline; and
the server sessions a verified ticket opens."""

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

    def ticket(self, target=None, fp=None):
        status, reply = self.server.post("/api/v1/connect/ticket", {
            "target": target or self.host.code, "controller_fp": fp or self.controller.fp, "mode": "control"},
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
        self.assertEqual(self.verify(ticket), (403, {"code": "ticket_invalid"}))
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
        ticket = self.ticket(target="987654321")
        self.assertEqual(self.verify(ticket), (403, {"code": "ticket_mismatch"}))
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
