"""What one client may take of the server: connections at once (in total and
per address), requests of a kind per address over time, slow password
hashes at once, and how long a request's head may take to arrive. Also the
log's helpers that keep one client from filling or forging the log."""

import concurrent.futures
import io
import logging
import resource
import threading
import time

LOG = logging.getLogger("kelvaron")

HEAD_S = 10            # a request's head (and body), or a relay line, arrives within this
FD_RESERVE = 64        # descriptors kept for the store, the log, the listeners
FD_PER_CONN = 3        # a WebSocket relay connection holds three
MAX_CONNS = 1024
PER_ADDRESS_CONNS = 64


def connection_caps():
    """(total, per address) connections, below the descriptor limit."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        soft = 1 << 16
    total = max(8, min(MAX_CONNS, (soft - FD_RESERVE) // FD_PER_CONN))
    return total, min(total, PER_ADDRESS_CONNS)


class ConnLimiter:
    """Connections held at once, in total and per address; acquire() says at
    once whether one more may come in."""

    def __init__(self, total, per_address):
        self.total = total
        self.per_address = per_address
        self.lock = threading.Lock()
        self.held = 0
        self.by_address = {}

    def acquire(self, address):
        with self.lock:
            n = self.by_address.get(address, 0)
            if self.held >= self.total or n >= self.per_address:
                return False
            self.held += 1
            self.by_address[address] = n + 1
            return True

    def release(self, address):
        with self.lock:
            self.held -= 1
            n = self.by_address.get(address, 0) - 1
            if n > 0:
                self.by_address[address] = n
            else:
                self.by_address.pop(address, None)


class Budget:
    """A token bucket per key: `burst` at once, refilled at `per_s` a second.
    take() is 0 when the request may go on, else the seconds until it may.
    Full buckets are forgotten, so the table holds only keys that spent."""

    MAX_KEYS = 65536

    def __init__(self, burst, per_s, clock=time.monotonic):
        self.burst = float(burst)
        self.per_s = float(per_s)
        self.clock = clock
        self.lock = threading.Lock()
        self.buckets = {}   # key -> (tokens, at)

    def take(self, key, n=1):
        now = self.clock()
        with self.lock:
            tokens, at = self.buckets.get(key, (self.burst, now))
            tokens = min(self.burst, tokens + (now - at) * self.per_s)
            if tokens < n:
                self.buckets[key] = (tokens, now)
                return (n - tokens) / self.per_s
            self.buckets[key] = (tokens - n, now)
            if len(self.buckets) > self.MAX_KEYS:
                self.prune(now)
            return 0

    def prune(self, now):
        for k, (tokens, at) in list(self.buckets.items()):
            if tokens + (now - at) * self.per_s >= self.burst:
                del self.buckets[k]
        # Still over: the oldest spenders go first (they are nearest full).
        if len(self.buckets) > self.MAX_KEYS:
            for k in sorted(self.buckets, key=lambda k: self.buckets[k][1])[:len(self.buckets) - self.MAX_KEYS]:
                del self.buckets[k]


class HashGate:
    """A few password hashes at once: each takes 16 MiB for its moment.
    Entering waits a little for a free place and raises GateFull when none
    came. The hashes run on the gate's own few threads: the C library keeps
    what a thread's hash took in that thread's arena, so hashes on every
    handler thread would keep 16 MiB each for good."""

    WAIT_S = 1.0
    RETRY_S = 2

    def __init__(self, places):
        self.places = threading.BoundedSemaphore(places)
        self.pool = concurrent.futures.ThreadPoolExecutor(places, thread_name_prefix="hash")

    def run(self, fn, *args):
        """fn(*args) on one of the gate's threads (inside the gate)."""
        return self.pool.submit(fn, *args).result()

    def __enter__(self):
        if not self.places.acquire(timeout=self.WAIT_S):
            raise GateFull()
        return self

    def __exit__(self, *exc):
        self.places.release()
        return False


class GateFull(Exception):
    pass


class DeadlineReader(io.RawIOBase):
    """A socket's reads with an overall deadline on top of the per-read
    time-out: past the deadline a read raises TimeoutError. `arm(first)`
    starts a request: its deadline is now + HEAD_S when `first` (the
    connection's first request, counted from the accept), else from the
    request's first byte, the idle wait before it keeping the per-read
    time-out; `disarm()` ends it once the request is read."""

    def __init__(self, sock, idle_s, head_s=HEAD_S):
        super().__init__()
        self.sock = sock
        self.idle_s = idle_s
        self.head_s = head_s
        self.deadline = None
        self.armed = False

    def arm(self, first):
        self.armed = True
        if not first:
            self.deadline = None
        elif self.deadline is None:
            self.deadline = time.monotonic() + self.head_s

    def disarm(self):
        self.armed = False
        self.deadline = None

    def readable(self):
        return True

    def readinto(self, buf):
        wait = self.idle_s
        if self.deadline is not None:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("the request did not come within %d s" % self.head_s)
            wait = left if wait is None else min(wait, left)
        self.sock.settimeout(wait)
        got = self.sock.recv_into(buf)
        if got and self.armed and self.deadline is None:
            self.deadline = time.monotonic() + self.head_s
        return got


class RefusalLog:
    """Repeated refusals of the same kind from one address: the first few a
    minute are logged, then one line says how many were left out."""

    PER_MINUTE = 10

    def __init__(self):
        self.lock = threading.Lock()
        self.seen = {}   # (address, kind) -> [minute, count]

    def allow(self, address, kind):
        minute = int(time.monotonic() // 60)
        with self.lock:
            if len(self.seen) > 4096:
                self.seen = {k: v for k, v in self.seen.items() if v[0] == minute}
            entry = self.seen.setdefault((address, kind), [minute, 0])
            if entry[0] != minute:
                left_out = entry[1] - self.PER_MINUTE
                entry[0], entry[1] = minute, 0
                if left_out > 0:
                    LOG.info("%s: %d more refusals (%s) from %s were not logged", kind.split(":")[0], left_out,
                             kind, address)
            entry[1] += 1
            return entry[1] <= self.PER_MINUTE


def mask_email(email):
    """An address as the log shows it: "a***@example.com"."""
    if not isinstance(email, str):
        return "***"
    if "@" not in email:
        return printable(email[:1]) + "***"
    local, domain = email.split("@", 1)
    return "%s***@%s" % (local[:1], printable(domain))


def printable(text, limit=200):
    """Text for a log line: non-printable characters as \\xNN escapes, cut to
    `limit`."""
    text = text if isinstance(text, str) else str(text)
    out = "".join(c if c.isprintable() and c not in "\\" else c.encode("unicode_escape").decode("ascii")
                  for c in text[:limit])
    return out + ("..." if len(text) > limit else "")


def refuse_busy(sock, line):
    """Writes the busy answer without waiting for the client, then closes."""
    if line:
        try:
            sock.setblocking(False)
            sock.send(line)
        except OSError:
            pass
    try:
        sock.close()
    except OSError:
        pass

