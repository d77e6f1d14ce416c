"""The HTTP(S) front of a real run: the API under /api/v1/, the relay's
WebSocket path /relay, operator downloads under /download/, and in test
mode the control routes under /apictl/. One log line per request."""

import logging
import os
import re
import socket
import time

from .httpbase import BodyError, ReplyHandler
from .limits import HEAD_S, DeadlineReader
from .wsframe import ws_accept

LOG = logging.getLogger("kelvaron")
API_BODY_LIMIT = 64 << 10
CONTROL_BODY_LIMIT = 4 << 20
DOWNLOAD_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$")


class FrontHandler(ReplyHandler):
    # Unbuffered reads: after a WebSocket upgrade no byte of the client's
    # stream may be left behind in a read buffer.
    rbufsize = 0

    def setup(self):
        super().setup()
        # Each request's head and body arrive within one overall deadline, not
        # only a time-out per read: a client trickling a byte at a time would
        # otherwise hold its thread and descriptor for as long as it likes.
        self.rfile = DeadlineReader(self.connection, self.server.client_timeout,
                                    self.server.request_deadline or HEAD_S)
        self.first_request = True
        # The head and the body go out in two writes; without this the second
        # waits for the client's delayed acknowledgement (40 ms a request).
        try:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass

    def handle_one_request(self):
        self.rfile.arm(self.first_request)
        self.first_request = False
        super().handle_one_request()

    def do_GET(self):
        self.route()

    def do_POST(self):
        self.route()

    def do_PUT(self):
        self.route()

    def do_DELETE(self):
        self.route()

    def do_HEAD(self):
        self.route()

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.rfile.read(n - len(data))
            if not chunk:
                raise BodyError(400, "bad_request")
            data += chunk
        return data

    def read_body(self, limit, strict=True):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            self.close_connection = True
            raise BodyError(411, "length_required")
        try:
            n = int(self.headers.get("Content-Length", "0") or "0")
        except ValueError:
            n = -1
        if n < 0:
            self.close_connection = True
            raise BodyError(400, "bad_request")
        if n > limit:
            self.close_connection = True
            raise BodyError(413, "too_large")
        return self.read_exact(n)

    def route(self):
        app = self.server.app
        path, _, query = self.path.partition("?")
        started = time.monotonic()
        status, word = 0, ""
        try:
            if path == "/relay" and self.command == "GET" and "websocket" in self.headers.get("Upgrade", "").lower():
                status = self.upgrade(app)
                return
            if path.startswith("/apictl/"):
                if not app.test_mode or self.server.tls:
                    status = self.reply_json(404, {"code": "not_found"})
                    return
                status = self.reply_json(*app.control(path[len("/apictl/"):].split("/"), query,
                                                      self.read_body(CONTROL_BODY_LIMIT)))
                return
            if path.startswith("/download/") and self.command in ("GET", "HEAD"):
                status = self.download(app, path[len("/download/"):])
                return
            raw = self.read_body(API_BODY_LIMIT)
            if not path.startswith("/api/"):
                status = self.reply_json(404, {"code": "not_found"})
                return
            status, body = app.api.handle(self.command, path, query, self.headers, raw, self.client_address[0])
            if status >= 400 and isinstance(body, dict):
                word = body.get("code", "")
            self.reply_json(status, body)
        except BodyError as e:
            word = e.word
            status = self.reply_json(e.status, {"code": e.word})
        except TimeoutError:
            word = "the body did not come within %s s" % self.server.client_timeout
            self.close_connection = True
            status = self.reply_json(408, {"code": "timeout"})
        except ConnectionError:
            word = "the client left"
            self.close_connection = True
        except Exception as e:  # one request's fault never ends the server
            LOG.exception("http: %s %s failed: %r", self.command, path, e)
            self.close_connection = True
            status = self.reply_json(500, {"code": "server_error"})
        finally:
            self.rfile.disarm()
            # A client's refusals are logged a few a minute; then one line
            # says how many were left out.
            if status < 400 or self.server.may_log(self.client_address[0], "http %d" % status):
                LOG.info("%s %s %s %s %d%s (%d ms)", "https" if self.server.tls else "http", self.client_address[0],
                         self.command, path, status, " " + word if word else "",
                         (time.monotonic() - started) * 1000)

    def reply_json(self, status, body):
        self.answer({"status": status, "body": b"" if body is None else body})
        return status

    def upgrade(self, app):
        key = self.headers.get("Sec-WebSocket-Key", "")
        if not key or self.headers.get("Content-Length", "0") not in ("", "0"):
            self.close_connection = True
            return self.reply_json(400, {"code": "bad_request"})
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", ws_accept(key))
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        LOG.info("%s %s GET /relay 101: relay over WebSocket", "https" if self.server.tls else "http",
                 self.client_address[0])
        sock = self.connection
        sock.settimeout(None)
        app.relay.serve_websocket(sock, b"", self.client_address[:2])
        return 101

    def download(self, app, name):
        """A file the operator put in the data folder's "downloads" folder
        (an update's executable): plain names only, nothing else is served."""
        if not DOWNLOAD_NAME.match(name):
            return self.reply_json(404, {"code": "not_found"})
        path = os.path.join(app.data_dir, "downloads", name)
        try:
            f = open(path, "rb")
        except OSError:
            return self.reply_json(404, {"code": "not_found"})
        with f:
            size = os.fstat(f.fileno()).st_size
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            if self.command == "HEAD":
                return 200
            try:
                while True:
                    chunk = f.read(65536)
                    if not chunk:
                        break
                    self.wfile.write(chunk)
            except OSError:
                self.close_connection = True
        return 200


