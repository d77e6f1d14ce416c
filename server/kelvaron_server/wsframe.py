"""WebSocket framing (the server's side) and the bridge that carries a
WebSocket's binary stream to and from a plain socket."""

import base64
import hashlib
import select
import socket
import ssl
import struct
import time

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX_FRAME = 1 << 20
CLOSE_WAIT_S = 5.0


def ws_accept(key):
    """The Sec-WebSocket-Accept value for the client's Sec-WebSocket-Key."""
    return base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()


def ws_frame(opcode, payload):
    """One final, unmasked frame (what a server sends)."""
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


def ws_parse(exact):
    """Reads one frame through exact(n), which returns n bytes or raises
    EOFError: (opcode, unmasked payload, whether the frame was masked)."""
    b0, b1 = exact(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", exact(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", exact(8))[0]
    mask = exact(4) if b1 & 0x80 else b"\0\0\0\0"
    data = bytearray(exact(n))
    for i in range(n):
        data[i] ^= mask[i % 4]
    return b0 & 0x0F, bytes(data), bool(b1 & 0x80)


class FrameTooLarge(Exception):
    pass


class FrameRefused(Exception):
    """A frame RFC 6455 does not allow a client to send: unmasked, with RSV
    bits, an unknown opcode, or a control frame over 125 bytes or in
    pieces. The connection is closed with 1002."""


KNOWN_OPCODES = (0, 1, 2, 8, 9, 10)


def take_frame(buf):
    """Parses one frame from the front of buf (a bytearray) and removes it:
    (opcode, payload), or None while the frame is not complete yet."""
    if len(buf) < 2:
        return None
    n = buf[1] & 0x7F
    at = 2
    if n == 126:
        if len(buf) < 4:
            return None
        n = struct.unpack(">H", bytes(buf[2:4]))[0]
        at = 4
    elif n == 127:
        if len(buf) < 10:
            return None
        n = struct.unpack(">Q", bytes(buf[2:10]))[0]
        at = 10
    b0 = buf[0]
    if b0 & 0x70:
        raise FrameRefused("reserved bits set")
    if b0 & 0x0F not in KNOWN_OPCODES:
        raise FrameRefused("opcode %d" % (b0 & 0x0F))
    if b0 & 0x08 and (n > 125 or not b0 & 0x80):
        raise FrameRefused("control frame of %d bytes%s" % (n, "" if b0 & 0x80 else " in pieces"))
    if not buf[1] & 0x80:
        raise FrameRefused("not masked")
    if n > MAX_FRAME:
        raise FrameTooLarge(n)
    masked = bool(buf[1] & 0x80)
    mask = bytes(buf[at:at + 4]) if masked else b"\0\0\0\0"
    at += 4 if masked else 0
    if len(buf) < at + n:
        return None
    data = bytes(buf[at:at + n])
    if masked:
        # XOR with the repeated mask through one big integer: far quicker than
        # a Python loop over the bytes.
        key = (mask * (n // 4 + 1))[:n]
        data = (int.from_bytes(data, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")
    opcode = buf[0] & 0x0F
    del buf[:at + n]
    return opcode, data


def bridge(ws, pending, plain):
    """Carries the WebSocket `ws` (already upgraded; `pending` holds bytes
    read past the upgrade) to and from the plain socket `plain` on this one
    thread, until either side ends: every data frame's payload goes to
    `plain`, and what `plain` gives goes out as binary frames. One thread
    does both directions, so a TLS socket is never read and written at once.
    Returns the close status the client sent, or None."""
    buf = bytearray(pending)
    status = None

    def send(opcode, payload):
        ws.sendall(ws_frame(opcode, payload))

    try:
        while True:
            while True:
                try:
                    frame = take_frame(buf)
                except FrameTooLarge:
                    send(8, struct.pack(">H", 1009))
                    return status
                except FrameRefused:
                    send(8, struct.pack(">H", 1002))
                    return status
                if frame is None:
                    break
                opcode, data = frame
                if opcode == 8:
                    status = struct.unpack(">H", data[:2])[0] if len(data) >= 2 else None
                    try:
                        send(8, data[:2])
                    except OSError:
                        pass
                    return status
                if opcode == 9:
                    send(10, data)
                elif opcode in (0, 1, 2) and data:
                    plain.sendall(data)
            waiting = isinstance(ws, ssl.SSLSocket) and ws.pending() > 0
            readable, _, _ = select.select([ws, plain], [], [], 0 if waiting else None)
            if waiting or ws in readable:
                chunk = ws.recv(65536)
                if not chunk:
                    return status
                buf += chunk
            if plain in readable:
                chunk = plain.recv(65536)
                if not chunk:
                    send(8, struct.pack(">H", 1000))
                    wait_for_close(ws, buf)
                    return status
                send(2, chunk)
    except (OSError, ValueError):
        return status
    finally:
        for s in (plain, ws):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def wait_for_close(ws, buf):
    """After our close frame: reads until the client's answer, its end of
    the connection or a few seconds, whichever comes first."""
    end = time.monotonic() + CLOSE_WAIT_S
    while time.monotonic() < end:
        try:
            frame = take_frame(buf)
        except (FrameTooLarge, FrameRefused):
            return
        if frame is not None:
            if frame[0] == 8:
                return
            continue
        waiting = isinstance(ws, ssl.SSLSocket) and ws.pending() > 0
        readable, _, _ = select.select([ws], [], [], 0 if waiting else max(0.0, end - time.monotonic()))
        if not readable and not waiting:
            return
        chunk = ws.recv(65536)
        if not chunk:
            return
        buf += chunk
