#!/usr/bin/python3
"""The minimal sequential client of the sync benchmarks: one keep-alive HTTPS connection to
the local test gateway, one request after the other.

Upload (the default): creates the folders of a local tree in a safe and uploads every file of
it, encrypted as the service sends it. Download: lists the safe (one call for its whole tree),
then for each file downloads it, decrypts it and writes it under the local folder (which must
not hold the files yet). Download-durable: the same, but each file is written to a temporary
name, synced to the disk (fsync) and renamed into place, as the service puts a download in
place.

Run with Debian's /usr/bin/python3 (python3-cryptography):
  bench_sync_client.py <settings.json> <local folder> [upload|download|download-durable]
settings.json: {"port", "caFile", "sessionId", "xsrfToken", "transportKey", "safeId",
"safeType", "rootFolderId"}. Prints "files <n> seconds <s>" (the time of the requests, the
reading or writing of the files and their encryption or decryption included).
"""

import base64
import http.client
import json
import os
import ssl
import sys
import time

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

FILE = "/api/gateway/tuvo/file/v1/"
LIST = "/api/gateway/sync/file/v1/getFoldersAndFiles"


def encrypt(plain, key, iv):
    padder = padding.PKCS7(128).padder()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(padder.update(plain) + padder.finalize()) + enc.finalize()


def decrypt(ciphertext, key, iv):
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(dec.update(ciphertext) + dec.finalize()) + unpadder.finalize()


def compact(value):
    return json.dumps(value, separators=(",", ":")).encode()


def b64(data):
    return base64.b64encode(data).decode()


class Client:
    def __init__(self, s):
        self.s = s
        self.key = bytes.fromhex(s["transportKey"])
        ctx = ssl.create_default_context(cafile=s["caFile"])
        self.conn = http.client.HTTPSConnection("localhost", s["port"], context=ctx, timeout=60)
        self.cookie = "JSESSIONID=%s; XSRF-TOKEN=%s" % (s["sessionId"], s["xsrfToken"])

    def send(self, path, body, headers):
        headers.update({"Cookie": self.cookie, "X-XSRF-TOKEN": self.s["xsrfToken"]})
        self.conn.request("POST", path, body=body, headers=headers)
        resp = self.conn.getresponse()
        data = resp.read()
        if resp.status != 200:
            raise RuntimeError("%s: HTTP %d" % (path, resp.status))
        return resp, data

    def post(self, name, body, headers, path=None):
        resp, data = self.send(path or FILE + name, body, headers)
        iv = base64.b64decode(resp.getheader("X-Transport-IV"))
        reply = json.loads(decrypt(base64.b64decode(json.loads(data)["data"]), self.key, iv))
        if reply.get("status") != 200:
            raise RuntimeError("%s: status %r" % (name, reply.get("status")))
        return reply.get("data")

    def folder_ref(self, folder_id):
        return {"safeId": {"id": self.s["safeId"], "type": self.s["safeType"]},
                "rootFolderId": self.s["rootFolderId"], "folderId": folder_id}

    def encrypted_json(self, plain, with_iv=False):
        iv = os.urandom(16)
        outer = {"data": b64(encrypt(compact(plain), self.key, iv))}
        if with_iv:  # the download names its IV in the body as well
            outer["iv"] = b64(iv)
        return compact(outer), {"Content-Type": "application/json", "X-Transport-IV": b64(iv)}

    def listing(self):
        body, headers = self.encrypted_json(self.folder_ref(self.s["rootFolderId"]))
        return self.post("getFoldersAndFiles", body, headers, path=LIST)

    def download(self, file_id):
        body, headers = self.encrypted_json({
            "safeId": {"id": self.s["safeId"], "type": self.s["safeType"]},
            "rootFolderId": self.s["rootFolderId"], "fileId": file_id}, with_iv=True)
        headers["Accept"] = "application/octet-stream, application/json, */*"
        resp, data = self.send(FILE + "getContent", body, headers)
        if not resp.getheader("Content-Type", "").startswith("application/octet-stream"):
            raise RuntimeError("getContent %d: %r" % (file_id, data[:200]))
        return decrypt(data, self.key, base64.b64decode(resp.getheader("X-Transport-IV")))

    def create_folder(self, parent_id, name):
        iv = os.urandom(16)
        plain = compact({"parentFolder": self.folder_ref(parent_id), "name": name})
        body = compact({"data": b64(encrypt(plain, self.key, iv))})
        data = self.post("createFolder", body,
                         {"Content-Type": "application/json", "X-Transport-IV": b64(iv)})
        return data["folderId"]

    def upload(self, folder_id, name, content):
        iv = os.urandom(16)
        details = compact({"name": name, "length": len(content),
                           "folder": self.folder_ref(folder_id)})
        body = (b"--boundary\r\n"
                b'Content-Disposition: form-data; name="fileUploadDetails"\r\n'
                b"Content-Type: application/json\r\n\r\n"
                + compact({"data": b64(encrypt(details, self.key, iv))})
                + b"\r\n--boundary\r\n"
                b'Content-Disposition: form-data; name="file"; filename="file"\r\n'
                b"Content-Type: application/octet-stream\r\n\r\n"
                + encrypt(content, self.key, iv) + b"\r\n--boundary--\r\n")
        self.post("uploadFile", body, {"Content-Type": "multipart/form-data; boundary=boundary",
                                       "X-Transport-IV": b64(iv)})


def download_all(client, root, durable=False):
    """The safe's tree under root: folders first (the listing names parents before their
    children), then each file downloaded, decrypted and written (durable: through a synced
    temporary file); the number of files."""
    listing = client.listing()
    for folder in listing["folders"]:
        os.makedirs(os.path.join(root, folder["parentPath"].lstrip("/"), folder["name"]),
                    exist_ok=True)
    for f in listing["files"]:
        content = client.download(f["fileId"])
        path = os.path.join(root, f["path"].lstrip("/"), f["name"])
        if not durable:
            with open(path, "xb") as out:
                out.write(content)
            continue
        temporary = path + ".part"
        with open(temporary, "xb") as out:
            out.write(content)
            out.flush()
            os.fsync(out.fileno())
        os.rename(temporary, path)
    return len(listing["files"])


def main():
    with open(sys.argv[1]) as f:
        settings = json.load(f)
    root = sys.argv[2]
    mode = sys.argv[3] if len(sys.argv) > 3 else "upload"
    if mode not in ("upload", "download", "download-durable"):
        sys.exit("bench_sync_client: mode is upload, download or download-durable, not %r"
                 % mode)
    start = time.monotonic()
    client = Client(settings)
    if mode.startswith("download"):
        files = download_all(client, root, durable=mode == "download-durable")
        print("files %d seconds %.3f" % (files, time.monotonic() - start))
        return
    files = 0
    stack = [(root, settings["rootFolderId"])]
    while stack:
        path, folder_id = stack.pop()
        with os.scandir(path) as it:
            entries = sorted(it, key=lambda e: e.name)
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                stack.append((entry.path, client.create_folder(folder_id, entry.name)))
            elif entry.is_file(follow_symlinks=False):
                with open(entry.path, "rb") as f:
                    client.upload(folder_id, entry.name, f.read())
                files += 1
    print("files %d seconds %.3f" % (files, time.monotonic() - start))


if __name__ == "__main__":
    main()
