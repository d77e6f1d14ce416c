"""Accounts over real HTTPS: sign-up with the code the server "mails" (its
log line), sign-in with the right and a wrong password, the lock-out, the
code limits, and secrets kept out of the log and the database."""

import os
import re
import unittest

from serverfix import Server

PASSWORD = "correct horse 9"


def mailed_code(server, email, purpose):
    line = server.wait_log("mail to %s: %s code" % (email, purpose))
    return re.search(r"code (\d{6})$", line).group(1)


def sign_up(server, email, password=PASSWORD):
    status, reply = server.post("/api/v1/auth/code", {"email": email, "purpose": "register"}, tls=True)
    assert status == 200, (status, reply)
    code = mailed_code(server, email, "register")
    status, reply = server.post("/api/v1/auth/register", {"email": email, "code": code, "password": password},
                                tls=True, headers={"X-KV-Device": "Desk%20PC"})
    assert status == 200, (status, reply)
    return reply["token"]


class AccountTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_sign_up_with_the_mailed_code_then_sign_in(self):
        s = self.server
        status, reply = s.post("/api/v1/auth/code", {"email": " Ann@Example.com ", "purpose": "register"}, tls=True)
        self.assertEqual((status, reply), (200, {"cooldown": 60}))
        code = mailed_code(s, "ann@example.com", "register")
        wrong = "%06d" % ((int(code) + 1) % 1000000)
        self.assertEqual(s.post("/api/v1/auth/register", {"email": "ann@example.com", "code": wrong,
                                                          "password": PASSWORD}, tls=True), (400, {"code": "bad_code"}))
        self.assertEqual(s.post("/api/v1/auth/register", {"email": "ann@example.com", "code": code,
                                                          "password": "short"}, tls=True),
                         (400, {"code": "weak_password"}))
        status, reply = s.post("/api/v1/auth/register", {"email": "ann@example.com", "code": " %s\n" % code,
                                                         "password": PASSWORD}, tls=True,
                               headers={"X-KV-Device": "Desk%20PC"})
        self.assertEqual(status, 200, reply)
        self.assertRegex(reply["token"], r"^[A-Za-z0-9_-]{43}$")
        self.assertEqual(reply["user"], {"email": "ann@example.com", "nickname": "", "admin": False})
        self.assertEqual(s.request("GET", "/api/v1/auth/me", token=reply["token"], tls=True),
                         (200, {"user": {"email": "ann@example.com", "nickname": "", "admin": False}}))
        # Sign-in: the right password gives a new token, a wrong one nothing.
        status, signed_in = s.post("/api/v1/auth/login", {"email": "ANN@example.com", "password": PASSWORD},
                                   tls=True, headers={"X-KV-Device": "Laptop%20%E5%AE%B6"})
        self.assertEqual(status, 200, signed_in)
        self.assertNotEqual(signed_in["token"], reply["token"])
        self.assertEqual(s.post("/api/v1/auth/login", {"email": "ann@example.com", "password": PASSWORD + "x"},
                                tls=True), (401, {"code": "bad_credentials"}))
        self.assertEqual(s.post("/api/v1/auth/login", {"email": "nobody@example.com", "password": PASSWORD},
                                tls=True), (401, {"code": "bad_credentials"}))
        # Both sign-ins are listed, labelled by their computers.
        status, logins = s.request("GET", "/api/v1/auth/sessions", token=signed_in["token"], tls=True)
        self.assertEqual(status, 200)
        self.assertEqual([(x["label"], x["current"]) for x in logins["sessions"]],
                         [("Desk PC", False), ("Laptop 家", True)])
        self.assertRegex(logins["sessions"][0]["created_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        # Signing out ends that token only.
        self.assertEqual(s.post("/api/v1/auth/logout", token=signed_in["token"], tls=True)[0], 204)
        self.assertEqual(s.request("GET", "/api/v1/auth/me", token=signed_in["token"], tls=True)[0], 401)
        self.assertEqual(s.request("GET", "/api/v1/auth/me", token=reply["token"], tls=True)[0], 200)

    def test_codes_are_limited_and_expire_after_wrong_tries(self):
        s = self.server
        self.assertEqual(s.post("/api/v1/auth/code", {"email": "bob@example.com", "purpose": "reset"}, tls=True),
                         (200, {"cooldown": 60}))
        self.assertEqual(s.post("/api/v1/auth/code", {"email": "bob@example", "purpose": "register"}, tls=True),
                         (400, {"code": "invalid_email"}))
        self.assertEqual(s.post("/api/v1/auth/code", {"email": "bob@example.com", "purpose": "register"},
                                tls=True)[0], 200)
        status, reply = s.post("/api/v1/auth/code", {"email": "bob@example.com", "purpose": "register"}, tls=True)
        self.assertEqual((status, reply["code"]), (429, "too_frequent"))
        self.assertTrue(1 <= reply["retry_after"] <= 60, reply)
        code = mailed_code(s, "bob@example.com", "register")
        for _ in range(5):
            s.post("/api/v1/auth/register", {"email": "bob@example.com", "code": "000000", "password": PASSWORD},
                   tls=True)
        # After five wrong tries even the mailed code is void.
        self.assertEqual(s.post("/api/v1/auth/register", {"email": "bob@example.com", "code": code,
                                                          "password": PASSWORD}, tls=True),
                         (400, {"code": "bad_code"}))

    def test_wrong_passwords_lock_the_address_for_a_while(self):
        s = self.server
        sign_up(s, "cat@example.com")
        for _ in range(5):
            self.assertEqual(s.post("/api/v1/auth/login", {"email": "cat@example.com", "password": "nope-nope"},
                                    tls=True)[0], 401)
        status, reply = s.post("/api/v1/auth/login", {"email": "cat@example.com", "password": PASSWORD}, tls=True)
        self.assertEqual((status, reply["code"]), (403, "locked"))
        self.assertGreater(reply["retry_after"], 800)

    def test_profile_password_change_and_deletion(self):
        s = self.server
        token = sign_up(s, "dan@example.com")
        self.assertEqual(s.request("PUT", "/api/v1/auth/profile", {"nickname": "  Dan   the\tman "}, token=token,
                                   tls=True)[1]["user"]["nickname"], "Dan the man")
        self.assertEqual(s.request("PUT", "/api/v1/auth/profile", {"nickname": "x" * 25}, token=token, tls=True),
                         (400, {"code": "invalid_nickname"}))
        self.assertEqual(s.post("/api/v1/auth/password", {"old": "wrong-pass", "new": "another pass"}, token=token,
                                tls=True), (403, {"code": "wrong_password"}))
        self.assertEqual(s.post("/api/v1/auth/password", {"old": PASSWORD, "new": "another pass"}, token=token,
                                tls=True), (200, {}))
        self.assertEqual(s.post("/api/v1/auth/login", {"email": "dan@example.com", "password": PASSWORD},
                                tls=True)[0], 401)
        self.assertEqual(s.post("/api/v1/auth/delete", {"password": "another pass"}, token=token, tls=True), (200, {}))
        self.assertEqual(s.request("GET", "/api/v1/auth/me", token=token, tls=True)[0], 401)
        self.assertEqual(s.post("/api/v1/auth/login", {"email": "dan@example.com", "password": "another pass"},
                                tls=True)[0], 401)

    def test_passwords_and_tokens_stay_out_of_the_log_and_the_database(self):
        s = self.server
        secret = "Unique-Secret-77"
        token = sign_up(s, "eve@example.com", secret)
        s.post("/api/v1/auth/login", {"email": "eve@example.com", "password": secret + "!"}, tls=True)
        with open(os.path.join(s.data, "kelvaron.db"), "rb") as f:
            db = f.read()
        for name in ("kelvaron.db-wal",):
            path = os.path.join(s.data, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    db += f.read()
        for text in (secret, token):
            self.assertNotIn(text.encode(), db)
            self.assertNotIn(text, s.log())
            self.assertNotIn(text, s.console())
        # Addresses are masked in every line but the one that stands in for
        # the mail itself.
        self.assertIn("account: e***@example.com signed up", s.log())
        self.assertEqual([line for line in s.log().splitlines() if "eve@" in line and "mail to" not in line], [])


class SignInLifetimeTest(unittest.TestCase):
    def test_a_sign_in_ends_when_unused_for_a_month_and_half_a_year_after_it_began(self):
        s = Server("--test-mode").start()
        try:
            token = sign_up(s, "fay@example.com")
            idle = sign_up(s, "gus@example.com")
            for _ in range(6):
                self.assertEqual(s.control("clock", {"advance": 29 * 86400})[0], 200)
                self.assertEqual(s.request("GET", "/api/v1/auth/me", token=token, tls=True)[0], 200)
            self.assertEqual(s.request("GET", "/api/v1/auth/me", token=idle, tls=True)[0], 401)
            self.assertEqual(s.control("clock", {"advance": 7 * 86400})[0], 200)
            self.assertEqual(s.request("GET", "/api/v1/auth/me", token=token, tls=True)[0], 401)
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main()
