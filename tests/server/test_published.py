"""What an operator publishes through the data folder: notices, the signed
update offer and its download, and the relay list."""

import json
import os
import unittest

from serverfix import Server

OFFER = {"version": "1.2.0", "url": "https://example.com/k.exe", "sha256": "ab" * 32, "notes": "fixes",
         "min_version": "", "signature": "cd" * 64}


class PublishedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def write(self, name, value):
        path = os.path.join(self.server.data, name)
        with open(path, "w") as f:
            f.write(value if isinstance(value, str) else json.dumps(value))
        self.addCleanup(os.remove, path)

    def test_nothing_is_published_by_default(self):
        s = self.server
        self.assertEqual(s.request("GET", "/api/v1/notices", tls=True), (200, {"notices": []}))
        self.assertEqual(s.request("GET", "/api/v1/update?channel=stable&version=1.0.0", tls=True),
                         (200, {"update": False}))
        self.assertEqual(s.request("GET", "/api/v1/relays", tls=True),
                         (200, {"relays": ["127.0.0.1:%d" % s.ports["relay"]]}))

    def test_an_offer_is_served_as_signed_to_older_versions_of_its_channel(self):
        s = self.server
        self.write("update.json", {"stable": OFFER})
        status, reply = s.request("GET", "/api/v1/update?channel=stable&version=1.0.0", tls=True)
        self.assertEqual(status, 200)
        self.assertEqual(reply, dict(OFFER, update=True))
        for query in ("channel=stable&version=1.2.0", "channel=stable&version=1.10", "channel=beta&version=1.0.0"):
            self.assertEqual(s.request("GET", "/api/v1/update?" + query, tls=True), (200, {"update": False}), query)

    def test_a_damaged_file_publishes_nothing_and_is_logged(self):
        self.write("notices.json", "{not json")
        self.assertEqual(self.server.request("GET", "/api/v1/notices", tls=True), (200, {"notices": []}))
        self.server.wait_log("notices.json cannot be read")

    def test_notices_are_served_at_most_ten(self):
        notices = [{"id": i, "title": "t%d" % i, "body": "b", "level": "info"} for i in range(1, 13)]
        self.write("notices.json", {"notices": notices + ["not an object"]})
        status, reply = self.server.request("GET", "/api/v1/notices", tls=True)
        self.assertEqual((status, reply["notices"]), (200, notices[:10]))

    def test_downloads_serve_plain_names_from_their_folder_only(self):
        folder = os.path.join(self.server.data, "downloads")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "Kelvaron-1.2.0.exe"), "wb") as f:
            f.write(b"MZ" + bytes(range(256)) * 10)
        conn = self.server.connection(tls=True)
        conn.request("GET", "/download/Kelvaron-1.2.0.exe")
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.read()), (200, b"MZ" + bytes(range(256)) * 10))
        conn.close()
        for name in ("..%2Fkelvaron.db", "../kelvaron.db", ".hidden", "missing.exe"):
            self.assertEqual(self.server.request("GET", "/download/" + name, tls=True)[0], 404, name)


if __name__ == "__main__":
    unittest.main()
