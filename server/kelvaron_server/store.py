"""The server's state in one SQLite file in the data folder: accounts and
their sign-ins, verification codes, devices with their identity keys, relay
bindings, connect tickets and server sessions. Secrets are kept only as
hashes: password hashes (scrypt), and SHA-256 of sign-in tokens, tickets and
verification codes.

One connection serves every thread, under one lock: the server's load is a
handful of requests a second at most."""

import os
import sqlite3
import threading
import time

UNSEEN_S = 180 * 86400

SCHEMA = """
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  pw_hash TEXT NOT NULL,
  nickname TEXT NOT NULL DEFAULT '',
  admin INTEGER NOT NULL DEFAULT 0,
  created REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS logins (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  label TEXT NOT NULL DEFAULT '',
  ip TEXT NOT NULL DEFAULT '',
  created REAL NOT NULL,
  last_used REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS codes (
  email TEXT NOT NULL,
  purpose TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  expires REAL NOT NULL,
  tries INTEGER NOT NULL DEFAULT 0,
  sent_at REAL NOT NULL,
  window_start REAL NOT NULL,
  window_count INTEGER NOT NULL,
  PRIMARY KEY (email, purpose)
);
CREATE TABLE IF NOT EXISTS failures (
  key TEXT PRIMARY KEY,
  count INTEGER NOT NULL,
  first_at REAL NOT NULL,
  locked_until REAL NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sign_in_addresses (
  email TEXT NOT NULL,
  ip TEXT NOT NULL,
  at REAL NOT NULL,
  PRIMARY KEY (email, ip)
);
CREATE TABLE IF NOT EXISTS devices (
  code TEXT PRIMARY KEY,
  pubkey TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL DEFAULT '',
  os TEXT NOT NULL DEFAULT '',
  cpu TEXT NOT NULL DEFAULT '',
  ram_mb INTEGER NOT NULL DEFAULT 0,
  version TEXT NOT NULL DEFAULT '',
  account_id INTEGER REFERENCES accounts(id) ON DELETE SET NULL,
  created REAL NOT NULL,
  last_seen REAL NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS relay_bindings (
  device TEXT PRIMARY KEY,
  pubkey TEXT NOT NULL,
  seen REAL NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS tickets (
  hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  target TEXT NOT NULL,
  controller_fp TEXT NOT NULL,
  mode TEXT NOT NULL DEFAULT '',
  expires REAL NOT NULL,
  used INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY,
  account_id INTEGER REFERENCES accounts(id) ON DELETE SET NULL,
  device_code TEXT NOT NULL,
  controller_fp TEXT NOT NULL,
  mode TEXT NOT NULL DEFAULT '',
  started REAL NOT NULL,
  last_beat REAL NOT NULL,
  path TEXT NOT NULL DEFAULT '',
  bytes INTEGER NOT NULL DEFAULT 0,
  ended REAL,
  reason TEXT
);
"""


class Store:
    def __init__(self, path):
        self.path = path
        self.lock = threading.RLock()
        fresh = not os.path.exists(path)
        self.db = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        self.db.row_factory = sqlite3.Row
        if fresh:
            os.chmod(path, 0o600)
        with self.lock:
            self.db.execute("PRAGMA journal_mode=WAL")
            self.db.execute("PRAGMA foreign_keys=ON")
            self.db.executescript(SCHEMA)
            # A folder from before bindings were dated: theirs count from now.
            columns = [r["name"] for r in self.db.execute("PRAGMA table_info(relay_bindings)")]
            if "seen" not in columns:
                self.db.execute("ALTER TABLE relay_bindings ADD COLUMN seen REAL NOT NULL DEFAULT %d" % time.time())

    def close(self):
        with self.lock:
            self.db.close()

    def one(self, sql, args=()):
        with self.lock:
            return self.db.execute(sql, args).fetchone()

    def all(self, sql, args=()):
        with self.lock:
            return self.db.execute(sql, args).fetchall()

    def run(self, sql, args=()):
        """Runs one statement; the number of rows it changed and the last row id."""
        with self.lock:
            cur = self.db.execute(sql, args)
            return cur.rowcount, cur.lastrowid

    def transaction(self):
        return Transaction(self)

    def prune(self, now, login_idle_s, login_max_s, failure_window_s):
        """Forgets what can no longer matter: used or long-expired tickets and
        codes, ended sessions older than 90 days, sign-ins past their
        lifetimes, wrong-password counts past their window and lock."""
        with self.lock:
            self.db.execute("DELETE FROM logins WHERE last_used < ? OR created < ?",
                            (now - login_idle_s, now - login_max_s))
            self.db.execute("DELETE FROM failures WHERE first_at < ? AND locked_until < ?",
                            (now - failure_window_s, now))
            self.db.execute("DELETE FROM sign_in_addresses WHERE at < ?", (now - login_max_s,))
            # Devices and relay ids not seen for a long while: a device that
            # comes back asks for its code again and gets it while it is free.
            self.db.execute("DELETE FROM devices WHERE account_id IS NULL AND last_seen < ?", (now - UNSEEN_S,))
            self.db.execute("DELETE FROM relay_bindings WHERE seen < ?", (now - UNSEEN_S,))
            self.db.execute("DELETE FROM tickets WHERE expires < ?", (now - 3600,))
            self.db.execute("DELETE FROM codes WHERE expires < ? AND window_start < ?", (now - 3600, now - 3600))
            self.db.execute("DELETE FROM sessions WHERE ended IS NOT NULL AND ended < ?", (now - 90 * 86400,))


class Transaction:
    """BEGIN IMMEDIATE ... COMMIT under the store's lock; a raise rolls back."""

    def __init__(self, store):
        self.store = store

    def __enter__(self):
        self.store.lock.acquire()
        self.store.db.execute("BEGIN IMMEDIATE")
        return self.store.db

    def __exit__(self, kind, value, tb):
        try:
            self.store.db.execute("COMMIT" if kind is None else "ROLLBACK")
        finally:
            self.store.lock.release()
        return False


class Clock:
    """Wall-clock seconds; test mode may move it forward to reach deadlines
    without waiting for them."""

    def __init__(self):
        self.offset = 0.0

    def now(self):
        return time.time() + self.offset
