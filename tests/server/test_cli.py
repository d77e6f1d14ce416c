"""The command line: plain HTTP only on loopback, the files a first start
leaves for the user, and a clean end on SIGTERM."""

import os
import re
import subprocess
import tempfile
import unittest

from serverfix import SERVER, Server


class CommandLineTest(unittest.TestCase):
    def test_plain_http_is_refused_on_an_address_that_is_not_loopback(self):
        with tempfile.TemporaryDirectory() as data:
            done = subprocess.run(["/usr/bin/python3", SERVER, "--data", data, "--bind", "192.0.2.1",
                                   "--http-port", "0"], capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 2)
            self.assertIn("plain HTTP is served on loopback only", done.stderr)
            self.assertEqual(os.listdir(data), [], "nothing is started or written")

    def test_a_first_start_tells_how_to_trust_it_and_a_term_signal_ends_it(self):
        server = Server().start()
        try:
            with open(os.path.join(server.data, "relay-attest.txt")) as f:
                attest = f.read()
            self.assertRegex(attest, r"^[0-9a-f]{128}\n$")
            server.wait_log("certutil -addstore Root")
            self.assertIn(attest.strip(), server.console())
            for name in ("ca.der", "ca.pem", "server.pem"):
                self.assertTrue(os.path.exists(os.path.join(server.data, name)), name)
            for name in ("ca.key", "server.key", "relay-attest.pem", "kelvaron.db", "server.log"):
                self.assertEqual(os.stat(os.path.join(server.data, name)).st_mode & 0o077, 0, name)
            proc = server.proc
            server.stop()
            self.assertEqual(proc.returncode, 0)
            self.assertTrue(re.search(r"kelvaron server: stopping", server.log()))
            # A second start keeps the authority and the attestation key.
            server.start()
            server.wait_log("using the certificate authority")
            with open(os.path.join(server.data, "relay-attest.txt")) as f:
                self.assertEqual(f.read(), attest)
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
