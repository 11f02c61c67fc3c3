"""Transport encryption of the gateway: AES-256-CBC with PKCS#7 padding under a session's
32-byte transport key, and the base64 helpers of the wire format.

The gateway's own implementation on top of the cryptography package; it shares no code
with the service it is talking to.
"""

import base64
import binascii
import os

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

KEY_LENGTH = 32
IV_LENGTH = 16
BLOCK = 16


class CryptoError(Exception):
    """A transport encryption or decryption failure."""


def new_iv():
    return os.urandom(IV_LENGTH)


def new_key():
    return os.urandom(KEY_LENGTH)


def _check(key, iv):
    if len(key) != KEY_LENGTH:
        raise CryptoError("transport key must be %d bytes, got %d" % (KEY_LENGTH, len(key)))
    if len(iv) != IV_LENGTH:
        raise CryptoError("IV must be %d bytes, got %d" % (IV_LENGTH, len(iv)))


def encrypt(plaintext, key, iv):
    _check(key, iv)
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(padded) + enc.finalize()


def decrypt(ciphertext, key, iv):
    _check(key, iv)
    if len(ciphertext) == 0 or len(ciphertext) % BLOCK:
        raise CryptoError("ciphertext length %d is not a positive multiple of %d"
                          % (len(ciphertext), BLOCK))
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = dec.update(ciphertext) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        return unpadder.update(padded) + unpadder.finalize()
    except ValueError as exc:
        raise CryptoError("bad padding") from exc


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    """Strict standard base64 (with padding); raises CryptoError on anything else."""
    if isinstance(text, str):
        try:
            text = text.encode("ascii")
        except UnicodeEncodeError as exc:
            raise CryptoError("base64 text is not ASCII") from exc
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError) as exc:
        raise CryptoError("invalid base64: %s" % exc) from exc


def key_from_hex(text):
    try:
        key = bytes.fromhex(text)
    except ValueError as exc:
        raise CryptoError("transport key is not hexadecimal") from exc
    if len(key) != KEY_LENGTH:
        raise CryptoError("transport key must be %d bytes, got %d" % (KEY_LENGTH, len(key)))
    return key
