#!/usr/bin/python3
"""Collects the seed corpora of the fuzz targets from the local test gateway: real replies of
its calls (decrypted and as sent), download bodies and error envelopes, plus the frames of the
instance message protocol and typed settings files as the service writes them.

Run: /usr/bin/python3 fuzz/seeds/collect.py [STEP...]   (writes fuzz/corpus/<target>/; steps:
router, legacysafe, server, statuses, instanceframes, settingsfile, paths; all by default)
"""

import base64
import hashlib
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "gateway"))

import test_gateway as tg  # noqa: E402

# The fixed transport key of the transport targets (fuzz_transportreply, fuzz_downloadsink).
KEY_HEX = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def save(target, data):
    if isinstance(data, str):
        data = data.encode()
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def reply(resp, session):
    """Saves an encrypted reply as sent and as decrypted; returns the decrypted object."""
    iv = resp.header("X-Transport-IV") or ""
    save("transportreply", iv.encode() + b"\n" + resp.body)
    try:
        plain = tg.aes_decrypt(base64.b64decode(json.loads(resp.body)["data"]),
                               bytes.fromhex(session["transportKey"]), base64.b64decode(iv))
    except Exception:  # an error envelope in plain text
        save("replies", resp.body)
        return None
    save("replies", plain)
    return json.loads(plain)


def collect_server():
    gw = tg.GatewayProcess("--seed", "demo", "--control-port", "0")
    try:
        client = tg.Client(gw.info)
        session = client.control("POST", "/sessions", {"username": "demo", "transportKey": KEY_HEX})
        headers = {"Content-Type": "application/json", "Accept": "application/json"}
        xsrf = client.raw("POST", tg.XSRF_PATH, b"", headers)
        save("replies", xsrf.body)
        token = json.loads(xsrf.body)["data"]["xsrfToken"]
        versions = client.plain(tg.VERSIONS_PATH, {"clientType": "sync_mac"},
                                {"X-XSRF-TOKEN": token, "Cookie": "XSRF-TOKEN=" + token})
        save("replies", versions.body)
        save("replies", client.plain(tg.VERSIONS_PATH, {}, {"X-XSRF-TOKEN": token,
                                                             "Cookie": "XSRF-TOKEN=" + token}).body)
        reply(client.encrypted(tg.SAFES_PATH, session), session)
        tree = client.control("GET", "/tree")["safes"]
        for safe in tree:
            ref = {"id": safe["safeId"], "type": safe["type"]}
            body = {"safeId": ref, "rootFolderId": safe["rootFolderId"],
                    "folderId": safe["rootFolderId"]}
            listing = reply(client.encrypted(tg.LIST_PATH, session, body), session)
            for folder in (listing or {}).get("data", {}).get("folders", []):
                inner = dict(body, folderId=folder["folderId"])
                reply(client.encrypted(tg.LIST_PATH, session, inner), session)
            for file in (listing or {}).get("data", {}).get("files", [])[:1]:
                download(client, session, ref, safe, file["fileId"])
            if safe["type"] == "TEAM":
                target = {"safeId": ref, "rootFolderId": safe["rootFolderId"],
                          "id": safe["rootFolderId"]}
                reply(client.encrypted(tg.FILE + "getFolderDeepLink", session,
                                       {"safeObject": target,
                                        "actions": ["open", "preview", "download"]}), session)
        # An upload and its reply.
        personal = next(s for s in tree if s["type"] == "PERSONAL")
        ref = {"id": personal["safeId"], "type": "PERSONAL"}
        details = {"folder": {"safeId": ref, "rootFolderId": personal["rootFolderId"],
                              "folderId": personal["rootFolderId"]},
                   "name": "seed.txt", "length": 5}
        key = bytes.fromhex(KEY_HEX)
        iv = os.urandom(16)
        body = tg.multipart({"data": tg.b64(tg.aes_encrypt(tg.compact(details), key, iv))},
                            tg.aes_encrypt(b"hello", key, iv))
        h = {"Content-Type": "multipart/form-data; boundary=boundary", "X-Transport-IV": tg.b64(iv)}
        h.update(tg.Client.session_headers(session))
        reply(client.raw("POST", tg.FILE + "uploadFile", body, h), session)
        # Refusals: a missing folder, a bad body.
        reply(client.encrypted(tg.LIST_PATH, session, {"safeId": {"id": 999, "type": "TEAM"},
                                                      "rootFolderId": 1, "folderId": 1}), session)
        save("replies", client.encrypted(tg.SAFES_PATH, session, b"{").body)
    finally:
        gw.stop()


def statuses():
    """Replies whose "status" is no whole number, or one no double holds: each must be read
    exactly, never as 200."""
    for text in ('{"status":200.5,"data":{}}', '{"status":200.00000000000003,"data":{}}',
                 '{"status":1e300,"message":"huge"}', '{"status":-1e300,"data":[]}',
                 '{"status":9223372036854775808,"data":{"folders":[],"files":[]}}',
                 '{"status":9007199254740993,"message":"m"}', '{"status":2e2,"data":{}}',
                 '{"status":"200","data":{"xsrfToken":"t"}}',
                 '{"status":4294967496,"message":"m"}',
                 '{"status":1e300,"error":"E","code":1e300}'):
        save("replies", text)


def download(client, session, ref, safe, file_id):
    key = bytes.fromhex(KEY_HEX)
    iv = os.urandom(16)
    plain = tg.compact({"safeId": ref, "rootFolderId": safe["rootFolderId"], "fileId": file_id})
    body = tg.compact({"data": tg.b64(tg.aes_encrypt(plain, key, iv)), "iv": tg.b64(iv)})
    h = {"Content-Type": "application/json", "X-Transport-IV": tg.b64(iv),
         "Accept": "application/octet-stream, application/json, */*"}
    h.update(tg.Client.session_headers(session))
    resp = client.raw("POST", tg.FILE + "getContent", body, h)
    header = (resp.header("X-Transport-IV") or "").encode()
    content = resp.body
    # Pieces of 1, 16, 100 and 255 bytes: a length byte before each.
    for size in (1, 16, 100, 255):
        pieces = b"".join(bytes([len(content[i:i + size])]) + content[i:i + size]
                          for i in range(0, min(len(content), 2048), size))
        save("downloadsink", header + b"\n" + pieces)


def frames():
    """The byte streams of a sender: handshake, then messages, as Part of the protocol."""
    name = b"fuzzfuzzfuzzfuzzfuzzfuz="

    def crc16(data):  # CRC-16/X-25
        crc = 0xFFFF
        for byte in data:
            crc ^= byte
            for _ in range(8):
                crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
        return (~crc) & 0xFFFF

    def handshake(kind, instance):
        body = struct.pack(">I", len(name)) + name + struct.pack(">BI", kind, instance)
        body += struct.pack(">H", crc16(body))
        return struct.pack(">q", len(body)) + body

    def message(text):
        return struct.pack(">q", len(text)) + text

    wake = json.dumps({"command": "wakeUp"}, separators=(",", ":")).encode()
    hand_off = json.dumps({"arguments": ["--show", "/tmp/x"]}, separators=(",", ":")).encode()
    for control in (0x7F, 0x00, 0x03, 0x83):
        save("instanceframes", bytes([control]) + handshake(3, 1) + message(wake))
        save("instanceframes", bytes([control]) + handshake(1, 0) + message(hand_off)
             + message(b""))
    save("instanceframes", b"\x7f" + handshake(2, 7) + message(wake) + message(hand_off))
    bad = bytearray(handshake(3, 1))
    bad[-1] ^= 1
    save("instanceframes", b"\x7f" + bytes(bad) + message(wake))


def settings():
    def typed(kind, value):
        return {"type": kind, "value": value}

    values = {
        "general/firstStart": typed("bool", True),
        "general/count": typed("int", 42),
        "general/size": typed("uint", 7),
        "sync/lastRun": typed("int64", "1700000000000"),
        "sync/big": typed("uint64", "18446744073709551615"),
        "ui/ratio": typed("double", 0.5),
        "ui/scale": typed("float", 1.25),
        "user/name": typed("string", "demo"),
        "user/server": typed("url", "https://localhost:8443/"),
        "user/recent": typed("stringlist", ["a", "b"]),
        "user/blob": typed("bytes", "aGVsbG8="),
        "time/stamp": typed("datetime", "2024-03-05T14:07:09.123Z"),
        "time/day": typed("date", "2024-03-05"),
        "time/clock": typed("time", "14:07:09.123"),
        "nested/list": typed("list", [typed("int", 1), typed("string", "x")]),
        "nested/map": typed("map", {"k": typed("bool", False)}),
        "nested/hash": typed("hash", {"k": typed("int", 3)}),
        "other/none": typed("invalid", None),
        # A QSize (21) in the stream format: width 3, height 4.
        "other/variant": typed("variant", base64.b64encode(
            struct.pack(">IBii", 21, 0, 3, 4)).decode()),
    }
    document = {"format": "orbsettings", "version": 1, "values": values}
    save("settingsfile", json.dumps(document, indent=4))
    for key, value in values.items():
        save("settingsfile", json.dumps({"format": "orbsettings", "version": 1,
                                         "values": {key: value}}))
    save("settingsfile", "")
    save("settingsfile", "{\"values\": []}")


def paths():
    for path in ("/Documents/readme.txt", "Documents/notes.md", "/Photos/sunrise.raw", "/Empty/",
                 "~$$file_XXXXXX.orb", ".DS_Store", "Thumbs.db", "/a/.git/config", "desktop.ini",
                 "/a/../b", "/./x", "name\u0000nul", "//double//slash", "x.tmp", "~lock.docx#",
                 "/Ümlaut/日本語.txt", "/" + "a" * 300, ".~lock.file#", "x/..", "..",
                 "file.part", "Icon\r", ".sync_conflict"):
        save("paths", path)


def legacy_safe():
    """A shadow folder written by the tests' independent writer: its name table (mode byte 0)
    and an encrypted file with the key text the reader is given (mode byte 1)."""
    import subprocess
    import tempfile
    key_hex = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0"
    with tempfile.TemporaryDirectory() as tmp:
        plain = os.path.join(tmp, "plain")
        with open(plain, "wb") as f:
            f.write(b"The quick brown fox jumps over the lazy dog.\n" * 40)
        shadow = os.path.join(tmp, "shadow")
        spec = {"key": key_hex, "mapping": "legacy", "shadow": shadow,
                "records": [{"number": 1, "name": "Documents", "checksum": "good"},
                            {"number": 2, "name": "readme.txt", "checksum": "good"},
                            {"number": 3, "name": "\u65e5\u672c.txt", "checksum": "good"},
                            {"number": 4, "name": "bad", "checksum": "bad"}],
                "dirs": ["1"], "files": [{"path": "1/2", "plain": plain}]}
        spec_path = os.path.join(tmp, "spec.json")
        with open(spec_path, "w") as f:
            json.dump(spec, f)
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests", "crypto", "legacysafe.py"),
                        spec_path], check=True)
        with open(os.path.join(shadow, ".iv_list"), "rb") as f:
            save("legacysafe", b"\x00" + f.read())
        with open(os.path.join(shadow, "1", "2"), "rb") as f:
            content = f.read()
        save("legacysafe", b"\x01" + key_hex.encode() + b"\n" + content)
        save("legacysafe", b"\x01" + key_hex.upper().encode() + b"\n" + content[:20])
        save("legacysafe", b"\x01" + key_hex.encode() + b"\n" + content[:8])


def router():
    """Message texts of the desktop app, separated by 0xFF: a login, then each request."""
    def msg(kind, payload):
        return json.dumps({"type": kind, "payload": payload}, separators=(",", ":")).encode()

    auth = msg("auth", {"env": "LOCALDEV", "username": "alice", "jsessionid": "S1",
                        "sessionKey": "K1", "xsrf": "X1"})
    safe = {"safeId": {"id": 42, "type": "TEAM"}}
    requests = [
        msg("status", {}), msg("syncAll", {"id": 42}), msg("getSyncedSafes", {}),
        msg("getNotSyncedSafes", {}), msg("addSafeToSync", safe),
        msg("removeSafeFromSync", {"safeId": {"id": "7", "type": "PERSONAL"}}),
        msg("setStatisticsConsent", {"consent": True}), msg("lastSyncFinishDate", {}),
        msg("history", {"startDate": "2024-01-01T00:00:00Z", "endDate": "2024-12-31T00:00:00Z",
                        "limit": 10}),
        msg("getAppPreferences", {}),
        msg("setAppPreferences", {"preferences": {"autoLogin": True, "language": "en",
                                                  "startOnStartup": False,
                                                  "autoSyncInterval": 15}}),
        msg("logout", {}),
    ]
    for request in requests:
        save("router", auth + b"\xff" + request)
        save("router", request)
    save("router", auth + b"\xff" + b"\xff".join(requests))
    for text in (b"{", b"[]", b'{"payload":{}}', b'{"type":7,"payload":{}}',
                 b'{"type":"status"}', b'{"type":"Status","payload":{}}'):
        save("router", text)
    # Deep and wide payloads of requests that a logged-out connection echoes: nested past
    # the depth limit (as deep as the JSON parser goes, or one level too deep), and at the
    # deepest allowed level wide enough that the indented echo would pass the size limit.
    def nested(depth, inner=b"", opener=b"[", closer=b"]"):
        head = b'{"type":"syncAll","payload":{"a":'
        return head + opener * (depth - 2) + inner + closer * (depth - 2) + b"}}"

    save("router", nested(900))
    save("router", nested(17))
    save("router", nested(16, b"0"))
    save("router", nested(12, b"0", b'{"a":', b"}"))
    save("router", auth + b"\xff" + msg("logout", {}) + b"\xff" + nested(1000))
    wide_inner = b",".join([b"0"] * 32000)
    save("router", nested(16, wide_inner))
    save("router", nested(16, b",".join([b'"\\u00e9\\ud83d\\ude00"'] * 3000)))


if __name__ == "__main__":
    import sys as _sys
    only = _sys.argv[1:]
    for name, step in (("router", router), ("legacysafe", legacy_safe),
                       ("server", collect_server), ("statuses", statuses),
                       ("instanceframes", frames),
                       ("settingsfile", settings), ("paths", paths)):
        if not only or name in only:
            step()
