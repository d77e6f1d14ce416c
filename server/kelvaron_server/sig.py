"""ECDSA P-256 keys and signatures as the program writes them: a public key
is X then Y, a signature r then s, each 32 bytes of big-endian hex, over the
SHA-256 of the signed bytes."""

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

HEX_DIGITS = frozenset("0123456789abcdefABCDEF")


def is_hex(text, length):
    return isinstance(text, str) and len(text) == length and all(c in HEX_DIGITS for c in text)


def public_hex(key):
    n = key.public_key().public_numbers()
    return "%064x%064x" % (n.x, n.y)


def sign_hex(key, data):
    r, s = decode_dss_signature(key.sign(data, ec.ECDSA(hashes.SHA256())))
    return "%064x%064x" % (r, s)


def verify_hex(key_hex, sig_hex, data):
    if not is_hex(key_hex, 128) or not is_hex(sig_hex, 128):
        return False
    try:
        key = ec.EllipticCurvePublicNumbers(int(key_hex[:64], 16), int(key_hex[64:], 16),
                                            ec.SECP256R1()).public_key()
        r, s = int(sig_hex[:64], 16), int(sig_hex[64:], 16)
        key.verify(encode_dss_signature(r, s), data, ec.ECDSA(hashes.SHA256()))
        return True
    except (ValueError, InvalidSignature):
        return False
