"""The texts that signed requests prove, rebuilt from their bodies, and the
check of a signed request: the key, the signature and the time stamp."""

import hashlib

from .sig import verify_hex

TAG_REGISTER = b"KELVARON-DEVICE-REGISTER\n"
TAG_VERIFY = b"KELVARON-CONNECT-VERIFY\n"
TAG_HEARTBEAT = b"KELVARON-CONNECT-HEARTBEAT\n"
TAG_END = b"KELVARON-CONNECT-END\n"
TAG_PRESENCE = b"KELVARON-PRESENCE\n"
TAG_ACCOUNT_DEVICE = b"KELVARON-ACCOUNT-DEVICE\n"
TAG_UPDATE = b"KELVARON-UPDATE\n"
TAG_RELAY_REG = b"KELVARON-RELAY-REG\n"
TAG_RELAY_PIN = b"KELVARON-RELAY-PIN\n"
assert [len(t) for t in (TAG_REGISTER, TAG_VERIFY, TAG_HEARTBEAT, TAG_END, TAG_PRESENCE, TAG_ACCOUNT_DEVICE,
                         TAG_UPDATE, TAG_RELAY_REG, TAG_RELAY_PIN)] == [25, 24, 27, 21, 18, 24, 16, 19, 19]

SIGNED = {"/api/v1/devices/register", "/api/v1/devices/info", "/api/v1/connect/verify", "/api/v1/connect/heartbeat",
          "/api/v1/connect/end", "/api/v1/devices/presence", "/api/v1/auth/device"}


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def digits9(code):
    return isinstance(code, str) and len(code) == 9 and code.isascii() and code.isdigit()


def fingerprint(key_hex):
    return hashlib.sha256(bytes.fromhex(key_hex)).hexdigest()


def update_signed_text(channel, version, sha256, min_version):
    return TAG_UPDATE + ("%s\n%s\n%s\n%s" % (channel, version, sha256.lower(), min_version)).encode()


def signed_text(path, body, token):
    """The text a signed request proves, rebuilt from its body; None when the
    route is not signed or the body cannot hold it."""
    if not isinstance(body, dict):
        return None
    pub, ts = body.get("pubkey"), body.get("ts")
    if not isinstance(pub, str) or not is_int(ts):
        return None
    t = str(ts)
    if path in ("/api/v1/devices/register", "/api/v1/devices/info"):
        code = body.get("code")
        return TAG_REGISTER + ("%s\n%s\n%s" % (pub, code, t)).encode() if isinstance(code, str) else None
    if path == "/api/v1/connect/verify":
        parts = [body.get(k) for k in ("code", "ticket", "controller_fp")]
        if not all(isinstance(p, str) for p in parts):
            return None
        return TAG_VERIFY + "\n".join([pub] + parts + [t]).encode()
    if path == "/api/v1/connect/heartbeat":
        sessions = body.get("sessions")
        if not isinstance(body.get("code"), str) or not isinstance(sessions, list):
            return None
        ids = ",".join(str(s.get("id")) for s in sessions if isinstance(s, dict))
        return TAG_HEARTBEAT + ("%s\n%s\n%s\n%s" % (pub, body["code"], ids, t)).encode()
    if path == "/api/v1/connect/end":
        if not isinstance(body.get("code"), str) or not is_int(body.get("id")):
            return None
        return TAG_END + ("%s\n%s\n%d\n%s" % (pub, body["code"], body["id"], t)).encode()
    if path == "/api/v1/devices/presence":
        codes = body.get("codes")
        if not isinstance(codes, list) or not all(isinstance(c, str) for c in codes):
            return None
        return TAG_PRESENCE + ("%s\n%s\n%s" % (pub, t, ",".join(codes))).encode()
    if path == "/api/v1/auth/device":
        if not isinstance(body.get("code"), str):
            return None
        digest = hashlib.sha256(token.encode()).hexdigest()
        return TAG_ACCOUNT_DEVICE + ("%s\n%s\n%s\n%s" % (pub, body["code"], t, digest)).encode()
    return None


def verdict(path, body, token, key_known, now, window=300):
    """"ok", "malformed", "unknown_key", "bad_signature" or "bad_timestamp"
    for a signed request; key_known(pubkey) says whether the key may sign."""
    text = signed_text(path, body, token)
    if text is None:
        return "malformed"
    pub = body.get("pubkey")
    if not key_known(pub):
        return "unknown_key"
    if not verify_hex(pub, body.get("sig"), text):
        return "bad_signature"
    if abs(body["ts"] - now) > window:
        return "bad_timestamp"
    return "ok"
