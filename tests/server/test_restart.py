"""What survives a restart of the server: accounts, sign-ins, devices with
their identity keys and codes, and the relay's bindings."""

import os
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes

from serverfix import Device, RelayLine, Server
from test_accounts import PASSWORD, sign_up


class RestartTest(unittest.TestCase):
    def setUp(self):
        self.server = Server().start()

    def tearDown(self):
        self.server.close()

    def test_restart_keeps_an_account_and_a_device(self):
        s = self.server
        token = sign_up(s, "kim@example.com")
        host = Device()
        code = host.register(s, "123456789")
        self.assertEqual(code, "123456789")
        other = Device()
        self.assertNotEqual(other.register(s, "123456789"), "123456789", "a taken code goes to its first key only")
        self.assertEqual(s.post("/api/v1/auth/device", self.bind_body(host, token), token=token, tls=True), (200, {}))

        s.stop()
        s.start()

        self.assertEqual(s.request("GET", "/api/v1/auth/me", token=token, tls=True)[0], 200)
        self.assertEqual(s.post("/api/v1/auth/login", {"email": "kim@example.com", "password": PASSWORD},
                                tls=True)[0], 200)
        # The same key gets the same code back, whatever it asks for now.
        again = Device.__new__(Device)
        again.__dict__.update(host.__dict__)
        self.assertEqual(again.register(s, "555555555"), "123456789")
        status, devices = s.request("GET", "/api/v1/auth/devices", token=token, tls=True)
        self.assertEqual([d["code"] for d in devices["devices"]], ["123456789"])
        # The relay knows the code belongs to that key.
        relay = RelayLine.tcp(s)
        self.assertEqual(relay.register(other, "123456789"), "ERR identity")
        relay.close()
        relay = RelayLine.tcp(s)
        self.assertEqual(relay.register(host, "123456789"), "OK")
        relay.close()

    def test_the_authority_vouches_only_for_the_servers_names(self):
        s = self.server

        def authority():
            with open(os.path.join(s.data, "ca.pem"), "rb") as f:
                cert = x509.load_pem_x509_certificate(f.read())
            constraints = cert.extensions.get_extension_for_class(x509.NameConstraints)
            return cert.fingerprint(hashes.SHA256()), constraints.critical, sorted(
                str(t.value) for t in constraints.value.permitted_subtrees)

        first = authority()
        self.assertEqual(first[1:], (True, ["127.0.0.1/32", "localhost"]))
        # TLS (which checks the constraints) still reaches the server.
        self.assertEqual(s.request("GET", "/api/v1/notices", tls=True)[0], 200)
        # A name the authority may not vouch for needs a new authority.
        s.stop()
        s.extra = ["--host", "kv.example"]
        s.start()
        second = authority()
        self.assertNotEqual(second[0], first[0])
        self.assertEqual(second[2], ["127.0.0.1/32", "kv.example", "localhost"])
        s.wait_log("the certificate authority may not vouch for kv.example; making a new one")
        self.assertEqual(s.request("GET", "/api/v1/notices", tls=True)[0], 200)
        # One it may keeps the authority.
        s.stop()
        s.extra = ["--host", "pc.kv.example"]
        s.start()
        self.assertEqual(authority()[0], second[0])

    @staticmethod
    def bind_body(device, token):
        import hashlib
        import time
        ts = int(time.time())
        digest = hashlib.sha256(token.encode()).hexdigest()
        return {"code": device.code, "pubkey": device.pub, "ts": ts,
                "sig": device.sign("account_device", device.pub, device.code, ts, digest)}


if __name__ == "__main__":
    unittest.main()
