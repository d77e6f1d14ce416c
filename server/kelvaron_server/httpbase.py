"""The HTTP(S) plumbing every front of the server shares: threaded servers
whose handler threads never hold up the process's end, TLS handshakes on the
handler's own thread, bodies read under a limit, and replies written with
the shaping the test routes script (delays, cuts, trickles)."""

import base64
import json
import logging
import socket
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .limits import refuse_busy

LOG = logging.getLogger("kelvaron")
MAX_DELAY_MS = 30000
MAX_BODY = 1 << 20
BACKOFF_S = 0.1
BUSY_REPLY = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
              b"Connection: close\r\n\r\n{\"code\":\"busy\"}")


class QuietServer(ThreadingHTTPServer):
    """A request that fails is one log line, after `log_prefix`, not a trace."""

    daemon_threads = True
    log_prefix = ""
    # Seconds a client may stay silent in the middle of a request (or idle
    # between requests on a kept connection); None waits for ever.
    client_timeout = None
    # Seconds a request's head and body may take in all (front servers), or
    # None for no deadline.
    request_deadline = None
    # A burst of connects waits in the kernel's queue, not for a retry.
    request_queue_size = 128
    # Connections at once (a ConnLimiter), or None for no cap; past it the
    # connection gets busy_reply (or, over TLS, is closed) at once.
    limiter = None
    busy_reply = BUSY_REPLY
    # A RefusalLog: a client's refusals are logged a few a minute (front
    # servers); None logs each.
    refusals = None

    def may_log(self, address, kind):
        return self.refusals is None or self.refusals.allow(address, kind)

    def get_request(self):
        try:
            return super().get_request()
        except OSError as e:
            # Out of descriptors (or another passing fault): the listener stays
            # readable, so wait a moment rather than spin, and go on.
            self.backoff("accept failed", e)
            raise

    def backoff(self, what, e):
        if self.may_log("", what):
            LOG.warning("%s%s: %s", self.log_prefix, what, e)
        time.sleep(BACKOFF_S)

    def process_request(self, request, client_address):
        address = client_address[0] if client_address else ""
        if self.limiter is not None:
            if not self.limiter.acquire(address):
                if self.may_log(address, "busy"):
                    LOG.info("%s%s refused: 503 busy (too many connections)", self.log_prefix, address)
                refuse_busy(request, self.busy_reply)
                return
        try:
            super().process_request(request, client_address)
        except BaseException as e:
            if self.limiter is not None:
                self.limiter.release(address)
            if isinstance(e, RuntimeError):
                # No thread to be had: the connection is closed by the caller.
                self.backoff("cannot start a thread", e)
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            if self.limiter is not None:
                self.limiter.release(client_address[0] if client_address else "")

    def handle_error(self, request, client_address):
        LOG.warning("%serror serving %s: %r", self.log_prefix, client_address[0] if client_address else "?",
                    sys.exc_info()[1])


class TlsServer(QuietServer):
    """The same over TLS. The handshake runs on the handler's thread, so a
    client that never finishes it holds up no one else."""

    busy_reply = None

    def __init__(self, addr, handler, context):
        super().__init__(addr, handler)
        self.context = context

    def get_request(self):
        sock, addr = super().get_request()
        try:
            return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr
        except OSError:
            sock.close()
            raise

    def finish_request(self, request, client_address):
        # The handshake is part of the first request's head: it gets no more
        # than the head's deadline.
        limits = [t for t in (self.client_timeout, self.request_deadline) if t]
        if limits:
            request.settimeout(min(limits))
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError) as e:
            LOG.info("%stls handshake from %s failed: %s", self.log_prefix, client_address[0], e)
            return
        super().finish_request(request, client_address)


class BodyError(Exception):
    def __init__(self, status, word):
        super().__init__(word)
        self.status = status
        self.word = word


class ReplyHandler(BaseHTTPRequestHandler):
    """Reads bodies under a limit and writes reply records:
    {"status", "body" (text, bytes or a JSON value), "body_b64", "headers",
    and the shaping keys "length", "announce", "cut", "delay_ms",
    "trickle_ms", "drop" that the scripted test replies use}."""

    protocol_version = "HTTP/1.1"
    server_version = "Kelvaron"
    sys_version = ""

    def setup(self):
        self.timeout = self.server.client_timeout
        super().setup()

    def log_message(self, fmt, *args):
        LOG.debug("%s%s %s", self.server.log_prefix, self.client_address[0], fmt % args)

    def log_request(self, code="-", size="-"):
        pass

    def send_error(self, code, message=None, explain=None):
        # The standard library's error page for requests it cannot parse
        # (a bad request line, over-long headers, a timeout): logged here and
        # answered in JSON like every other refusal.
        if self.server.may_log(self.client_address[0], "http %d" % int(code)):
            LOG.info("%s%s refused: %s %s", self.server.log_prefix, self.client_address[0], int(code), message or "")
        self.close_connection = True
        # A request line that did not parse leaves the version at HTTP/0.9,
        # which would answer without a status line.
        self.request_version = "HTTP/1.1"
        try:
            data = json.dumps({"code": "bad_request" if code < 500 else "server_error"}).encode()
            self.send_response_only(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD" and code >= 200 and code not in (204, 304):
                self.wfile.write(data)
        except OSError:
            pass

    def log_error(self, fmt, *args):
        # The standard library reports here a client that went silent past
        # the time-out (the connection is then closed) and its error replies.
        if self.server.may_log(self.client_address[0], "http error"):
            LOG.info("%s%s: %s", self.server.log_prefix, self.client_address[0], fmt % args)

    def read_body(self, limit=MAX_BODY, strict=True):
        """The request body. With `strict`, a body over the limit or with an
        unreadable length raises BodyError; otherwise it is cut to the limit."""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            if strict:
                self.close_connection = True
                raise BodyError(411, "length_required")
        text = self.headers.get("Content-Length", "0") or "0"
        try:
            n = int(text)
        except ValueError:
            n = -1
        if n < 0:
            self.close_connection = True
            if strict:
                raise BodyError(400, "bad_request")
            n = 0
        if n > limit:
            if strict:
                # The rest of the body is never read, so the connection cannot
                # carry another request.
                self.close_connection = True
                raise BodyError(413, "too_large")
            n = limit
        return self.rfile.read(n) if n > 0 else b""

    def close_now(self):
        self.close_connection = True
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def answer(self, reply):
        time.sleep(min(int(reply.get("delay_ms", 0)), MAX_DELAY_MS) / 1000.0)
        if reply.get("drop"):
            return self.close_now()
        if "body_b64" in reply:
            data = base64.b64decode(reply["body_b64"])
        else:
            b = reply.get("body", b"")
            data = b.encode("utf-8") if isinstance(b, str) else (b if isinstance(b, bytes) else
                                                                json.dumps(b, separators=(",", ":")).encode())
        status = int(reply.get("status", 200))
        self.send_response(status)
        with_length = reply.get("length", True)
        if "announce" in reply:
            self.send_header("Content-Length", str(int(reply["announce"])))
        elif with_length:
            self.send_header("Content-Length", str(len(data)))
        if not with_length or "cut" in reply or "announce" in reply or reply.get("close"):
            self.send_header("Connection", "close")
            self.close_connection = True
        if data[:1] in (b"{", b"["):
            self.send_header("Content-Type", "application/json")
        for k, v in reply.get("headers", ()):
            self.send_header(k, v)
        self.end_headers()
        if "cut" in reply:
            data = data[:int(reply["cut"])]
        try:
            trickle = int(reply.get("trickle_ms", 0))
            if trickle > 0:
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(trickle / 1000.0)
            elif status not in (204, 304) and self.command != "HEAD":
                self.wfile.write(data)
        except OSError:
            pass
        if self.close_connection:
            self.close_now()
