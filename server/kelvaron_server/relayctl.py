"""Relay instances for the tests (test mode only), made and steered through a
control port on 127.0.0.1: one JSON request a line, one JSON answer a line.

  {"cmd": "info"}                  -> {"attest_pub": hex, "other_pub": hex}
  {"cmd": "new", "opts": {...}}    -> {"id": n, "port": p, "ws_port": w}
  {"cmd": "set", "id": n, "opts": {...}}   merges behaviour options
  {"cmd": "log", "id": n}          -> {"log": [{"t", "c", "v", "d", "l"}]}
                                      every line in ("<") and out (">") and
                                      events ("*"), with a monotonic time in
                                      seconds, connection number and path
  {"cmd": "push", "id": n, "device": d, "line": s}  a line to the host
  {"cmd": "drop", "id": n, "device": d}   closes the host's registration
  {"cmd": "state", "id": n}        -> {"regs": {...}, "udp": [...]}
  {"cmd": "close", "id": n}

Behaviour options (all optional):
  answers   {KEYWORD: answer or [answers...]}: replaces the answer to that
            keyword; a list is used up one per request, then the normal
            answer comes back. "@silent" answers nothing, "@drop" closes the
            connection, "@hang" stops reading and keeps it open,
            "@delay:MS:LINE" answers LINE after MS ms, "@normal" (in a
            list) gives the normal answer to that one request.
  delay_ms  a pause before every answer (a slow relay)
  accept    "close": close every new connection at once; "hang": accept,
            never read, and close after hang_ms (default 10 minutes)
  after_ok  "@drop": close a registration right after "OK"
  ping      "silent": never answer PING
  pin       PIN statement sent with CONNECT and WHOIS: "valid" (default),
            "none", "badsig", "otherid", "otherkey", "len260", "len262"
  claim     fingerprint after GO: "join" (the host's JOIN field, default),
            "bare" ("GO" alone), "short" (10 characters)
  join      "go" (default) or "nofp" (a JOIN that carries a fingerprint gets
            "ERR badtoken")
  from      FROM line before OPEN: "same" (default), "none", "other" (for
            another token), "upper" (source in upper case)
  join_wait_ms  how long CONNECT waits for the host's JOIN (default 16000)
  near      a list of addresses for NEAR answers instead of the host's LAN
  ws        "403": refuse the WebSocket upgrade
  relays_reply  the body of GET /api/v1/relays on the WebSocket port (404
            when not set), for the relay list of the server API
  udp_drop  true: the UDP forwarders take every datagram and pass none on
"""

import json
import logging
import socket
import threading

from cryptography.hazmat.primitives.asymmetric import ec

from .relay import Relay, RelayPolicy
from .sig import public_hex

LOG = logging.getLogger("kelvaron")


class RelayControl:
    def __init__(self, bind="127.0.0.1", attest=None):
        self.bind = bind
        self.attest = attest or ec.generate_private_key(ec.SECP256R1())
        self.other = ec.generate_private_key(ec.SECP256R1())
        self.relays = {}
        self.lock = threading.Lock()
        self.listener = None

    def start(self, port=0):
        """Listens for control clients on 127.0.0.1; returns the port."""
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)
        threading.Thread(target=self.accept_loop, daemon=True).start()
        return self.listener.getsockname()[1]

    def accept_loop(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.client, args=(sock,), daemon=True).start()

    def client(self, sock):
        f = sock.makefile("rwb")
        try:
            for raw in f:
                try:
                    reply = self.control(json.loads(raw))
                except Exception as e:  # report to the test instead of dying
                    reply = {"error": repr(e)}
                f.write(json.dumps(reply).encode() + b"\n")
                f.flush()
        except OSError:
            pass
        finally:
            sock.close()

    def control(self, req):
        cmd = req.get("cmd")
        if cmd == "info":
            return {"attest_pub": public_hex(self.attest), "other_pub": public_hex(self.other)}
        if cmd == "new":
            policy = RelayPolicy(self.attest, self.other)
            relay = Relay(req.get("opts", {}), policy, bind=self.bind)
            with self.lock:
                self.relays[relay.id] = relay
            return {"id": relay.id, "port": relay.tcp, "ws_port": relay.ws}
        with self.lock:
            relay = self.relays.get(req.get("id"))
        if relay is None:
            return {"error": "no such relay"}
        if cmd == "set":
            with relay.lock:
                relay.opts.update(req.get("opts", {}))
            return {"ok": True}
        if cmd == "log":
            with relay.lock:
                return {"log": list(relay.entries)}
        if cmd == "push":
            with relay.lock:
                reg = relay.regs.get(req.get("device"))
            return {"ok": bool(reg) and reg["conn"].send(req.get("line", ""))}
        if cmd == "drop":
            with relay.lock:
                reg = relay.regs.get(req.get("device"))
            if reg:
                reg["conn"].close()
            return {"ok": bool(reg)}
        if cmd == "state":
            return relay.state()
        if cmd == "close":
            with self.lock:
                self.relays.pop(relay.id, None)
            relay.close()
            return {"ok": True}
        return {"error": "unknown command"}

    def close(self):
        if self.listener:
            self.listener.close()
        with self.lock:
            relays = list(self.relays.values())
            self.relays.clear()
        for r in relays:
            r.close()
