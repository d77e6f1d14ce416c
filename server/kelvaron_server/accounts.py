"""Accounts: sign-up and password reset with e-mailed codes, sign-in with
salted slow password hashes and lock-outs after repeated wrong passwords,
bearer tokens (kept as hashes) with an idle and an absolute lifetime,
profile, password change, deletion, the list of sign-ins and the account's
devices.

Wrong passwords are counted before the hash runs, in the transaction that
checks the locks, so concurrent tries cannot all slip in under the count.
Three counts: the address and the account together (the guesser locks
itself out of that account), the address over every account, and the
account from anywhere; the last spares the addresses that signed in to the
account before, so that nobody can lock the owner out of their own account.

There is no mail server: the mailer (the console and the log) stands in for
it. Every method returns (status, body), body a JSON value or None."""

import hashlib
import hmac
import logging
import secrets
import unicodedata
from datetime import datetime, timezone

from .limits import HashGate, mask_email

LOG = logging.getLogger("kelvaron")

CODE_TTL_S = 600          # a verification code is good for ten minutes
CODE_COOLDOWN_S = 60      # one code a minute per address and purpose
CODE_WINDOW_S = 3600      # and at most CODE_WINDOW_MAX an hour
CODE_WINDOW_MAX = 5
CODE_MAX_TRIES = 5        # wrong codes before the code is void
LOCK_AFTER = 5            # wrong passwords within LOCK_WINDOW_S lock an account (for others)
ADDRESS_LOCK_AFTER = 20   # and lock an address out of every account
LOCK_WINDOW_S = 900
LOCK_FOR_S = 900
KNOWN_ADDRESSES = 32      # addresses kept per account that signed in to it
LOGIN_IDLE_S = 30 * 86400     # a sign-in unused this long has ended
LOGIN_MAX_S = 180 * 86400     # and every sign-in ends this long after it began
HASHES_AT_ONCE = 4
PASSWORD_MIN, PASSWORD_MAX = 8, 64
NICKNAME_MAX = 24
SCRYPT = {"n": 1 << 14, "r": 8, "p": 1}


def error(status, word, retry_after=None):
    body = {"code": word}
    if retry_after is not None:
        body["retry_after"] = max(1, int(retry_after + 0.999))
    return status, body


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def check_email(text):
    """The address in lower case, or None when it is not one the program
    would send: 5 to 254 printable ASCII characters, one "@" not first, a
    domain with an inner "." and no "..". """
    if not isinstance(text, str):
        return None
    t = text.strip(" \t\r\n")
    if not 5 <= len(t) <= 254 or any(not 33 <= ord(c) <= 126 for c in t):
        return None
    t = t.lower()
    if t.count("@") != 1 or t[0] == "@":
        return None
    domain = t.split("@", 1)[1]
    dot = domain.find(".")
    if dot <= 0 or dot == len(domain) - 1 or ".." in domain:
        return None
    return t


def password_ok(pw):
    return isinstance(pw, str) and PASSWORD_MIN <= len(pw) <= PASSWORD_MAX


def hash_password(pw):
    salt = secrets.token_bytes(16)
    digest = hashlib.scrypt(pw.encode("utf-8"), salt=salt, maxmem=64 << 20, dklen=32, **SCRYPT)
    return "scrypt$%d$%d$%d$%s$%s" % (SCRYPT["n"], SCRYPT["r"], SCRYPT["p"], salt.hex(), digest.hex())


def password_matches(pw, stored):
    try:
        kind, n, r, p, salt, digest = stored.split("$")
        if kind != "scrypt" or not isinstance(pw, str):
            return False
        got = hashlib.scrypt(pw.encode("utf-8"), salt=bytes.fromhex(salt), n=int(n), r=int(r), p=int(p),
                             maxmem=64 << 20, dklen=len(digest) // 2)
        return hmac.compare_digest(got.hex(), digest)
    except (ValueError, TypeError):
        return False


# Spent on an unknown address, so that a wrong address costs as long as a
# wrong password and does not tell itself apart by the time it takes.
DUMMY_HASH = hash_password(secrets.token_hex(8))


def clean_nickname(text):
    """The nickname with white space collapsed, or None when it holds
    control or format characters or is too long."""
    if not isinstance(text, str):
        return None
    words = text.split()
    out = " ".join(words)
    if any(unicodedata.category(c) in ("Cc", "Cf", "Co", "Cs", "Cn") for c in out):
        return None
    return out if len(out) <= NICKNAME_MAX else None


def rfc3339(seconds):
    if not seconds:
        return ""
    return datetime.fromtimestamp(int(seconds), timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Accounts:
    def __init__(self, store, clock, mailer):
        self.store = store
        self.clock = clock
        self.mailer = mailer
        # Raises GateFull when every place is taken for a moment: the caller
        # answers 429 rather than queue 16 MiB hashes without end.
        self.gate = HashGate(HASHES_AT_ONCE)

    # --- wrong-password counts --------------------------------------------

    @staticmethod
    def failure_keys(email, ip):
        return (("pair", "p:%s %s" % (email, ip), LOCK_AFTER), ("address", "i:" + ip, ADDRESS_LOCK_AFTER),
                ("account", "a:" + email, LOCK_AFTER))

    def begin_try(self, email, ip):
        """Counts a password try before it is checked: the refusal when a
        lock holds, else None (the try is counted as wrong until
        end_try(ok=True) says otherwise)."""
        now = self.clock.now()
        with self.store.transaction() as db:
            known = db.execute("SELECT 1 FROM sign_in_addresses WHERE email = ? AND ip = ?",
                               (email, ip)).fetchone() is not None
            rows = {key: db.execute("SELECT * FROM failures WHERE key = ?", (key,)).fetchone()
                    for _, key, _ in self.failure_keys(email, ip)}
            for kind, key, _ in self.failure_keys(email, ip):
                r = rows[key]
                if r is not None and r["locked_until"] > now and not (kind == "account" and known):
                    return error(403, "locked", r["locked_until"] - now)
            for kind, key, limit in self.failure_keys(email, ip):
                r = rows[key]
                if r is None or now - r["first_at"] > LOCK_WINDOW_S:
                    count, first = 1, now
                else:
                    count, first = r["count"] + 1, r["first_at"]
                locked = r["locked_until"] if r is not None and r["locked_until"] > now else 0
                if count >= limit:
                    LOG.warning("account: %s locked for %d s after %d wrong passwords%s", mask_email(email)
                                if kind != "address" else ip, LOCK_FOR_S, count,
                                {"pair": " from %s" % ip, "address": " (every account)",
                                 "account": " (except where it signed in before)"}[kind])
                    count, first, locked = 0, now, now + LOCK_FOR_S
                db.execute("INSERT OR REPLACE INTO failures (key, count, first_at, locked_until) VALUES (?, ?, ?, ?)",
                           (key, count, first, locked))
        return None

    def end_try(self, email, ip, ok):
        """A right password clears this address's count on the account and
        takes back its own share of the others (a lock on the account stays:
        someone else may still be guessing); the address is remembered as
        one the owner signs in from."""
        if not ok:
            return
        now = self.clock.now()
        pair, address, account = (key for _, key, _ in self.failure_keys(email, ip))
        with self.store.transaction() as db:
            db.execute("DELETE FROM failures WHERE key = ?", (pair,))
            db.execute("UPDATE failures SET count = MAX(count - 1, 0) WHERE key IN (?, ?)", (address, account))
            self.remember_address(db, email, ip, now)

    @staticmethod
    def remember_address(db, email, ip, now):
        db.execute("INSERT OR REPLACE INTO sign_in_addresses (email, ip, at) VALUES (?, ?, ?)", (email, ip, now))
        db.execute("DELETE FROM sign_in_addresses WHERE email = ? AND ip NOT IN (SELECT ip FROM sign_in_addresses "
                   "WHERE email = ? ORDER BY at DESC LIMIT ?)", (email, email, KNOWN_ADDRESSES))

    def check_password(self, email, ip, password, stored):
        """(True, None) for the right password; (False, None) for a wrong
        one, counted; (False, refusal) when a lock holds. Raises GateFull."""
        with self.gate:
            refused = self.begin_try(email, ip)
            if refused:
                return False, refused
            ok = self.gate.run(password_matches, password, stored or DUMMY_HASH) and stored is not None
            self.end_try(email, ip, ok)
            return ok, None

    def hash_new(self, password):
        with self.gate:
            return self.gate.run(hash_password, password)

    # --- helpers ----------------------------------------------------------

    @staticmethod
    def user(row):
        return {"email": row["email"], "nickname": row["nickname"], "admin": bool(row["admin"])}

    def signed_in(self, row, label, ip):
        token = secrets.token_urlsafe(32)
        now = self.clock.now()
        self.store.run("INSERT INTO logins (account_id, token_hash, label, ip, created, last_used) "
                       "VALUES (?, ?, ?, ?, ?, ?)", (row["id"], sha256_hex(token), label[:64], ip, now, now))
        return 200, {"token": token, "user": self.user(row)}

    def account_of(self, token):
        """(account row, login id) of a bearer token, or (None, 0)."""
        if not token:
            return None, 0
        row = self.store.one("SELECT accounts.*, logins.id AS login_id, logins.created, logins.last_used "
                             "FROM logins JOIN accounts "
                             "ON accounts.id = logins.account_id WHERE logins.token_hash = ?", (sha256_hex(token),))
        if row is None:
            return None, 0
        now = self.clock.now()
        if now - row["last_used"] > LOGIN_IDLE_S or now - row["created"] > LOGIN_MAX_S:
            self.store.run("DELETE FROM logins WHERE id = ?", (row["login_id"],))
            return None, 0
        self.store.run("UPDATE logins SET last_used = ? WHERE id = ?", (now, row["login_id"]))
        return row, row["login_id"]

    def by_email(self, email):
        return self.store.one("SELECT * FROM accounts WHERE email = ?", (email,))

    # --- verification codes -----------------------------------------------

    def send_code(self, body):
        email = check_email(body.get("email"))
        purpose = body.get("purpose")
        if email is None:
            return error(400, "invalid_email")
        if purpose not in ("register", "reset"):
            return error(400, "bad_request")
        # A taken address (for a sign-up) and an unknown one (for a reset)
        # get the same answer and the same limits as any other, so that the
        # answer does not tell who has an account; only the mail is left out.
        exists = self.by_email(email) is not None
        applies = exists if purpose == "reset" else not exists
        now = self.clock.now()
        code = "%06d" % secrets.randbelow(1000000)
        with self.store.transaction() as db:
            row = db.execute("SELECT * FROM codes WHERE email = ? AND purpose = ?", (email, purpose)).fetchone()
            start, count = now, 1
            if row is not None:
                if now - row["sent_at"] < CODE_COOLDOWN_S:
                    return error(429, "too_frequent", CODE_COOLDOWN_S - (now - row["sent_at"]))
                if now - row["window_start"] < CODE_WINDOW_S:
                    if row["window_count"] >= CODE_WINDOW_MAX:
                        return error(429, "too_frequent", CODE_WINDOW_S - (now - row["window_start"]))
                    start, count = row["window_start"], row["window_count"] + 1
            db.execute("INSERT OR REPLACE INTO codes (email, purpose, code_hash, expires, tries, sent_at, "
                       "window_start, window_count) VALUES (?, ?, ?, ?, 0, ?, ?, ?)",
                       (email, purpose, sha256_hex(code) if applies else "", now + CODE_TTL_S, now, start, count))
        if applies:
            self.mailer(email, purpose, code)
        else:
            LOG.info("account: no %s code mailed to %s: %s", purpose, mask_email(email),
                     "the address has an account" if purpose == "register" else "no account has that address")
        return 200, {"cooldown": CODE_COOLDOWN_S}

    def take_code(self, email, purpose, code):
        """True when the code is the one mailed and still good; it is used up."""
        code = code.strip(" \t\r\n") if isinstance(code, str) else ""
        now = self.clock.now()
        with self.store.transaction() as db:
            row = db.execute("SELECT * FROM codes WHERE email = ? AND purpose = ?", (email, purpose)).fetchone()
            if row is None or row["code_hash"] == "" or row["expires"] < now or row["tries"] >= CODE_MAX_TRIES:
                return False
            if not hmac.compare_digest(row["code_hash"], sha256_hex(code)):
                db.execute("UPDATE codes SET tries = tries + 1 WHERE email = ? AND purpose = ?", (email, purpose))
                return False
            # Spent, but the row stays so that the send limits still count it.
            db.execute("UPDATE codes SET code_hash = '' WHERE email = ? AND purpose = ?", (email, purpose))
            return True

    # --- sign-up, sign-in, reset ------------------------------------------

    def register(self, body, label, ip):
        email = check_email(body.get("email"))
        if email is None:
            return error(400, "invalid_email")
        if not password_ok(body.get("password")):
            return error(400, "weak_password")
        # Hashed before the code is spent: a sign-up that finds every hash
        # place taken can come back with the same code.
        pw_hash = self.hash_new(body["password"])
        # The code first: without it, the answer would tell a taken address.
        if not self.take_code(email, "register", body.get("code")):
            return error(400, "bad_code")
        if self.by_email(email) is not None:
            return error(409, "email_taken")
        try:
            self.store.run("INSERT INTO accounts (email, pw_hash, created) VALUES (?, ?, ?)",
                           (email, pw_hash, self.clock.now()))
        except Exception:  # another sign-up of the same address won the race
            return error(409, "email_taken")
        LOG.info("account: %s signed up", mask_email(email))
        with self.store.transaction() as db:
            self.remember_address(db, email, ip, self.clock.now())
        return self.signed_in(self.by_email(email), label, ip)

    def login(self, body, label, ip):
        email = check_email(body.get("email"))
        password = body.get("password")
        if email is None:
            return error(400, "invalid_email")
        row = self.by_email(email)
        ok, refused = self.check_password(email, ip, password, row["pw_hash"] if row else None)
        if refused:
            LOG.info("account: sign-in of %s from %s refused: locked", mask_email(email), ip)
            return refused
        if not ok:
            LOG.info("account: sign-in of %s refused: wrong e-mail address or password", mask_email(email))
            return error(401, "bad_credentials")
        LOG.info("account: %s signed in", mask_email(email))
        return self.signed_in(row, label, ip)

    def reset(self, body, label, ip):
        email = check_email(body.get("email"))
        if email is None:
            return error(400, "invalid_email")
        if not password_ok(body.get("password")):
            return error(400, "weak_password")
        pw_hash = self.hash_new(body["password"])
        # The code first: only an address with an account was mailed one.
        if not self.take_code(email, "reset", body.get("code")):
            return error(400, "bad_code")
        row = self.by_email(email)
        if row is None:
            return error(400, "bad_code")
        if row["admin"]:
            return error(403, "reset_disabled")
        self.store.run("UPDATE accounts SET pw_hash = ? WHERE id = ?", (pw_hash, row["id"]))
        self.store.run("DELETE FROM logins WHERE account_id = ?", (row["id"],))
        pair, _, account = (key for _, key, _ in self.failure_keys(email, ip))
        with self.store.transaction() as db:
            db.execute("DELETE FROM failures WHERE key IN (?, ?)", (pair, account))
            self.remember_address(db, email, ip, self.clock.now())
        LOG.info("account: password of %s reset; every sign-in ended", mask_email(email))
        return self.signed_in(row, label, ip)

    # --- with a sign-in ---------------------------------------------------

    def me(self, row):
        return 200, {"user": self.user(row)}

    def logout(self, login_id):
        self.store.run("DELETE FROM logins WHERE id = ?", (login_id,))
        return 204, None

    def set_profile(self, row, body):
        nickname = clean_nickname(body.get("nickname"))
        if nickname is None:
            return error(400, "invalid_nickname")
        self.store.run("UPDATE accounts SET nickname = ? WHERE id = ?", (nickname, row["id"]))
        return 200, {"user": dict(self.user(row), nickname=nickname)}

    def change_password(self, row, login_id, body, ip):
        if not password_ok(body.get("new")):
            return error(400, "weak_password")
        # A wrong old password is a wrong sign-in: a stolen token does not
        # give the thief unlimited guesses at the password.
        ok, refused = self.check_password(row["email"], ip, body.get("old"), row["pw_hash"])
        if not ok:
            return refused or error(403, "wrong_password")
        self.store.run("UPDATE accounts SET pw_hash = ? WHERE id = ?", (self.hash_new(body["new"]), row["id"]))
        # The other sign-ins knew the old password; this one just proved the new.
        self.store.run("DELETE FROM logins WHERE account_id = ? AND id != ?", (row["id"], login_id))
        LOG.info("account: password of %s changed; the other sign-ins ended", mask_email(row["email"]))
        return 200, {}

    def delete(self, row, body, ip):
        ok, refused = self.check_password(row["email"], ip, body.get("password"), row["pw_hash"])
        if not ok:
            return refused or error(403, "wrong_password")
        if row["admin"]:
            return error(403, "is_admin")
        self.store.run("DELETE FROM accounts WHERE id = ?", (row["id"],))
        LOG.info("account: %s deleted", mask_email(row["email"]))
        return 200, {}

    def logins(self, row, login_id):
        rows = self.store.all("SELECT * FROM logins WHERE account_id = ? ORDER BY id", (row["id"],))
        return 200, {"sessions": [{"id": r["id"], "label": r["label"], "ip": r["ip"],
                                   "created_at": rfc3339(r["created"]), "last_used_at": rfc3339(r["last_used"]),
                                   "current": r["id"] == login_id} for r in rows]}

    def end_other_logins(self, row, login_id):
        n, _ = self.store.run("DELETE FROM logins WHERE account_id = ? AND id != ?", (row["id"], login_id))
        return 200, {"removed": n}

    def end_login(self, row, ident):
        n, _ = self.store.run("DELETE FROM logins WHERE account_id = ? AND id = ?", (row["id"], ident))
        return (204, None) if n else error(404, "not_found")

    def devices(self, row, online):
        rows = self.store.all("SELECT * FROM devices WHERE account_id = ? ORDER BY code", (row["id"],))
        return 200, {"devices": [{"code": r["code"], "name": r["name"], "online": online(r["code"]),
                                  "last_seen_at": rfc3339(r["last_seen"]), "current": False} for r in rows]}


