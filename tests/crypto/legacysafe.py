#!/usr/bin/python3
"""Writes locally encrypted safe folders for the tests, independently of the C++ code.

Input: a JSON file named on the command line:
  key       hex of the setting's raw key (the name key, 32 bytes)
  mapping   "legacy" or "standard": how the content key is read from the lower-case hex text
            of the key (legacy: digits as usual, a-f as 0-5, A-` as 0-31)
  shadow    folder to fill (created)
  records   [{"number": n, "name": text, "checksum": "good"|"bad"}] appended to .iv_list
  dirs      ["1", "1/2"] numbered folders to create
  files     [{"path": "1/3", "plain": "/abs/plain/file", "nonce": hex (optional)}]
  raw       [{"path": "03", "hex": ""}] entries written as they are
  pad       optional {"count": n, "length": m}: n more records with names of m letters
Contents: 8-byte nonce + AES-256-CTR (counter block nonce || 64-bit big-endian block index).
Names: AES-256-GCM without its tag, 12-byte IV, SHA-256 of the UTF-8 name beside it.
"""
import hashlib
import json
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def nibble(c, mapping):
    if '0' <= c <= '9':
        return ord(c) - ord('0')
    if mapping == 'standard':
        if c in 'abcdefABCDEF':
            return int(c, 16)
    else:
        if 'a' <= c <= 'f':
            return ord(c) - ord('a')
        if 'A' <= c <= '`':
            return ord(c) - ord('A')
    raise ValueError('bad key character %r' % c)


def content_key(key_text, mapping):
    chars = [c for c in key_text if not c.isspace()]
    out = bytearray()
    for i in range(0, len(chars) - 1, 2):
        out.append((nibble(chars[i], mapping) * 16 + nibble(chars[i + 1], mapping)) % 256)
    return bytes(out)


def name_record(key, number, name, good=True):
    plain = name.encode('utf-8')
    iv = os.urandom(12)
    ct = AESGCM(key).encrypt(iv, plain, None)[:-16] if plain else b''
    checksum = hashlib.sha256(plain).digest()
    if not good:
        checksum = hashlib.sha256(plain + b'x').digest()
    return struct.pack('<I', number) + checksum + iv + struct.pack('<I', len(ct)) + ct


def main():
    with open(sys.argv[1], encoding='utf-8') as f:
        spec = json.load(f)
    key = bytes.fromhex(spec['key'])
    ckey = content_key(key.hex(), spec.get('mapping', 'legacy'))
    shadow = spec['shadow']
    os.makedirs(shadow, exist_ok=True)
    table = bytearray()
    for r in spec.get('records', []):
        table += name_record(key, r['number'], r['name'], r.get('checksum', 'good') == 'good')
    pad = spec.get('pad')
    if pad:
        for i in range(pad['count']):
            name = ('n%09d' % i).ljust(pad['length'], 'z')
            table += name_record(key, 1000000 + i, name)
    if spec.get('records') is not None or pad:
        with open(os.path.join(shadow, '.iv_list'), 'ab') as f:
            f.write(table)
    for d in spec.get('dirs', []):
        os.makedirs(os.path.join(shadow, d), exist_ok=True)
    for entry in spec.get('files', []):
        with open(entry['plain'], 'rb') as f:
            plain = f.read()
        nonce = bytes.fromhex(entry['nonce']) if 'nonce' in entry else os.urandom(8)
        enc = Cipher(algorithms.AES(ckey), modes.CTR(nonce + b'\0' * 8)).encryptor()
        with open(os.path.join(shadow, entry['path']), 'wb') as f:
            f.write(nonce + enc.update(plain) + enc.finalize())
    for entry in spec.get('raw', []):
        with open(os.path.join(shadow, entry['path']), 'wb') as f:
            f.write(bytes.fromhex(entry['hex']))


if __name__ == '__main__':
    main()
