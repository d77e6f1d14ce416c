"""The server's own certificate authority and HTTPS certificate, made on
first start and kept in the data folder. The CA is what a user trusts on
each computer that uses this server; the server certificate names localhost,
the bind address and any host names given, and is issued again (by the same
CA) when those change or it nears its end."""

import datetime
import ipaddress
import logging
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

LOG = logging.getLogger("kelvaron")
CA_DAYS = 3650
SERVER_DAYS = 825
RENEW_DAYS = 30


def write_private(path, data):
    """Writes a file only its owner may read, replacing it whole."""
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def write_public(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def permitted(cert):
    """The names and networks a CA may vouch for, or None when it carries
    no name constraints (a CA from an older data folder)."""
    try:
        constraints = cert.extensions.get_extension_for_class(x509.NameConstraints).value
    except x509.ExtensionNotFound:
        return None
    return list(constraints.permitted_subtrees or [])


def name_permitted(name, subtrees):
    try:
        address = ipaddress.ip_address(name)
    except ValueError:
        address = None
    for tree in subtrees:
        if address is not None and isinstance(tree, x509.IPAddress) and address in tree.value:
            return True
        if address is None and isinstance(tree, x509.DNSName):
            base = tree.value.lower()
            if name.lower() == base or name.lower().endswith("." + base):
                return True
    return False


def general_names(names, parse_ip):
    """Each name as an address where parse_ip reads one, else as a DNS name."""
    out = []
    for n in names:
        try:
            out.append(x509.IPAddress(parse_ip(n)))
        except ValueError:
            out.append(x509.DNSName(n))
    return out


def constraint_entries(names):
    """The CA's permitted subtrees: each name (and the names under it), each
    address alone."""
    return general_names(names, ipaddress.ip_network)


def load_or_make_ca(folder, names):
    """The CA, made for `names` when missing, or when the one in the folder
    may not vouch for all of them."""
    key_path, cert_path = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    if os.path.exists(key_path) and os.path.exists(cert_path):
        with open(key_path, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), None)
        with open(cert_path, "rb") as f:
            cert = x509.load_pem_x509_certificate(f.read())
        trees = permitted(cert)
        if trees is None:
            LOG.warning("tls: the certificate authority %s carries no name constraints: whoever had its key could "
                        "vouch for any site; remove ca.key, ca.pem and ca.der from the data folder to make one "
                        "that names only this server (and trust that one instead)", cert_path)
            return key, cert, False
        outside = [n for n in names if not name_permitted(n, trees)]
        if not outside:
            return key, cert, False
        LOG.warning("tls: the certificate authority may not vouch for %s; making a new one, which each computer "
                    "must trust again", ", ".join(outside))
    # RSA: Wine's crypt32 refuses an ECDSA certificate signature whose r or s
    # is shorter than 32 bytes (about one certificate in a hundred).
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Kelvaron Server CA " + os.urandom(4).hex())])
    start = now() - datetime.timedelta(hours=1)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(start)
            .not_valid_after(start + datetime.timedelta(days=CA_DAYS))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                         crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            # Trusted in every computer's Root store: it vouches for this
            # server's names and addresses only, not for any other site.
            .add_extension(x509.NameConstraints(permitted_subtrees=constraint_entries(sorted(set(names))),
                                                excluded_subtrees=None), critical=True)
            .sign(key, hashes.SHA256()))
    write_private(key_path, pem_key(key))
    write_public(cert_path, cert.public_bytes(serialization.Encoding.PEM))
    write_public(os.path.join(folder, "ca.der"), cert.public_bytes(serialization.Encoding.DER))
    return key, cert, True


def san_entries(names):
    return general_names(names, ipaddress.ip_address)


def current_names(cert):
    try:
        san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    except x509.ExtensionNotFound:
        return set()
    return {str(v) for v in san.get_values_for_type(x509.DNSName)} | \
        {str(v) for v in san.get_values_for_type(x509.IPAddress)}


def ensure(folder, names):
    """Makes what is missing; returns (server cert path, server key path,
    whether the CA is new)."""
    ca_key, ca_cert, ca_new = load_or_make_ca(folder, names)
    cert_path, key_path = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    wanted = sorted(set(names))
    if os.path.exists(cert_path) and os.path.exists(key_path) and not ca_new:
        with open(cert_path, "rb") as f:
            cert = x509.load_pem_x509_certificate(f.read())
        fresh = cert.not_valid_after.replace(tzinfo=datetime.timezone.utc) - now() > \
            datetime.timedelta(days=RENEW_DAYS)
        if fresh and current_names(cert) >= set(wanted) and cert.issuer == ca_cert.subject:
            return cert_path, key_path, ca_new
    key = ec.generate_private_key(ec.SECP256R1())
    start = now() - datetime.timedelta(hours=1)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Kelvaron server")]))
            .issuer_name(ca_cert.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(start)
            .not_valid_after(start + datetime.timedelta(days=SERVER_DAYS))
            .add_extension(x509.SubjectAlternativeName(san_entries(wanted)), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    write_private(key_path, pem_key(key))
    write_public(cert_path, cert.public_bytes(serialization.Encoding.PEM) +
                 ca_cert.public_bytes(serialization.Encoding.PEM))
    LOG.info("tls: issued the server certificate for %s", ", ".join(wanted))
    return cert_path, key_path, ca_new


def load_or_make_attest_key(folder):
    """The relay's key for PIN statements, made on first start."""
    path = os.path.join(folder, "relay-attest.pem")
    if os.path.exists(path):
        with open(path, "rb") as f:
            return serialization.load_pem_private_key(f.read(), None)
    key = ec.generate_private_key(ec.SECP256R1())
    write_private(path, pem_key(key))
    return key
