"""Test CA and server certificate of the gateway, made at run time with the cryptography
package.

Files in the certificate folder:
  ca.pem          the test CA certificate (what a client adds to its trusted CAs)
  ca-key.pem      the CA's private key
  server.pem      the server certificate (SANs localhost and 127.0.0.1), followed by the CA
  server-key.pem  the server's private key

Existing files are reused while the server certificate is valid for at least another day,
so a developer can trust one CA file across runs of the LOCALDEV gateway.

Usable on its own: /usr/bin/python3 gw_certs.py FOLDER
"""

import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

CA_FILE = "ca.pem"
CA_KEY_FILE = "ca-key.pem"
CERT_FILE = "server.pem"
KEY_FILE = "server-key.pem"

SERVER_NAMES = ["localhost"]
SERVER_IPS = ["127.0.0.1"]


class CertPaths:
    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        self.ca = os.path.join(self.folder, CA_FILE)
        self.ca_key = os.path.join(self.folder, CA_KEY_FILE)
        self.cert = os.path.join(self.folder, CERT_FILE)
        self.key = os.path.join(self.folder, KEY_FILE)


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


def _write(path, data, private=False):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600 if private else 0o644)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def _usable(paths):
    for p in (paths.ca, paths.cert, paths.key):
        if not os.path.isfile(p):
            return False
    try:
        with open(paths.cert, "rb") as f:
            cert = x509.load_pem_x509_certificate(f.read())
        with open(paths.ca, "rb") as f:
            ca = x509.load_pem_x509_certificate(f.read())
        san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    except (ValueError, x509.ExtensionNotFound, OSError):
        return False
    if cert.issuer != ca.subject:
        return False
    if set(san.get_values_for_type(x509.DNSName)) != set(SERVER_NAMES):
        return False
    if {str(i) for i in san.get_values_for_type(x509.IPAddress)} != set(SERVER_IPS):
        return False
    margin = _now() + datetime.timedelta(days=1)
    return cert.not_valid_after.replace(tzinfo=datetime.timezone.utc) > margin


def ensure_certificates(folder, force=False):
    """Creates (or reuses) the CA and the server certificate in folder; returns CertPaths."""
    os.makedirs(folder, exist_ok=True)
    paths = CertPaths(folder)
    if not force and _usable(paths):
        return paths

    now = _now()
    start = now - datetime.timedelta(hours=1)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Gateway Test CA"),
        x509.NameAttribute(NameOID.COMMON_NAME, "Local Gateway Test CA %d" % int(now.timestamp())),
    ])
    ca_ski = x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key())
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name).issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start).not_valid_after(now + datetime.timedelta(days=825))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                     key_encipherment=False, data_encipherment=False,
                                     key_agreement=False, key_cert_sign=True, crl_sign=True,
                                     encipher_only=False, decipher_only=False), critical=True)
        .add_extension(ca_ski, critical=False)
        .sign(ca_key, hashes.SHA256())
    )

    key = ec.generate_private_key(ec.SECP256R1())
    alt_names = [x509.DNSName(n) for n in SERVER_NAMES]
    alt_names += [x509.IPAddress(ipaddress.ip_address(i)) for i in SERVER_IPS]
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start).not_valid_after(now + datetime.timedelta(days=397))
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                     key_encipherment=False, data_encipherment=False,
                                     key_agreement=False, key_cert_sign=False, crl_sign=False,
                                     encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.SubjectAlternativeName(alt_names), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                       critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ca_ski),
                       critical=False)
        .sign(ca_key, hashes.SHA256())
    )

    ca_pem = ca_cert.public_bytes(serialization.Encoding.PEM)
    _write(paths.ca_key, _key_pem(ca_key), private=True)
    _write(paths.key, _key_pem(key), private=True)
    _write(paths.cert, cert.public_bytes(serialization.Encoding.PEM) + ca_pem)
    _write(paths.ca, ca_pem)
    return paths


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write("usage: gw_certs.py FOLDER\n")
        sys.exit(2)
    p = ensure_certificates(sys.argv[1])
    print(p.ca)
