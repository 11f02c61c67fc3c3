#!/usr/bin/python3
"""Tests of the local test gateway, over real HTTPS with the standard library's ssl and
http.client, and AES from the cryptography package written here (not the gateway's module).

Run: /usr/bin/python3 -m unittest discover -s tests/gateway -p 'test_*.py'
"""

import base64
import hashlib
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HERE = os.path.dirname(os.path.abspath(__file__))
GATEWAY = os.path.join(HERE, "gateway.py")
PYTHON = "/usr/bin/python3"

XSRF_PATH = "/api/mobile/4/public/getXsrfInitializationData"
VERSIONS_PATH = "/api/gateway/public/tuvo/user/v1/getClientVersions"
STATISTICS_PATH = "/api/gateway//statistics/receive"
SAFES_PATH = "/api/gateway/sync/safe/v1/getSafes"
LIST_PATH = "/api/gateway/sync/file/v1/getFoldersAndFiles"
FILE = "/api/gateway/tuvo/file/v1/"


# ---- the client side of the tests ----

def aes_encrypt(plain, key, iv):
    padder = padding.PKCS7(128).padder()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(padder.update(plain) + padder.finalize()) + enc.finalize()


def aes_decrypt(ciphertext, key, iv):
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    unpadder = padding.PKCS7(128).unpadder()
    padded = dec.update(ciphertext) + dec.finalize()
    return unpadder.update(padded) + unpadder.finalize()  # ValueError on bad padding


def b64(data):
    return base64.b64encode(data).decode()


def compact(value):
    return json.dumps(value, separators=(",", ":")).encode()


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def header(self, name):
        return self.headers.get(name)


class GatewayProcess:
    """One gateway subprocess on a free port with its own certificate folder."""

    def __init__(self, *args, cert_dir=None):
        self.tmp = tempfile.TemporaryDirectory()
        self.cert_dir = cert_dir or os.path.join(self.tmp.name, "certs")
        self.ready_file = os.path.join(self.tmp.name, "ready.json")
        self.proc = subprocess.Popen(
            [PYTHON, GATEWAY, "--port", "0", "--cert-dir", self.cert_dir,
             "--ready-file", self.ready_file] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            raise RuntimeError("gateway did not start")
        self.info = json.loads(line)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.tmp.cleanup()


class Client:
    def __init__(self, info):
        self.port = info["port"]
        self.ctx = ssl.create_default_context(cafile=info["caFile"])

    def raw(self, method, path, body=b"", headers=None, timeout=10, host="localhost"):
        conn = http.client.HTTPSConnection(host, self.port, context=self.ctx, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return Response(resp.status, resp.headers, resp.read())
        finally:
            conn.close()

    def control(self, method, sub, payload=None, expect=200):
        body = compact(payload) if payload is not None else b""
        resp = self.raw(method, "/__control" + sub, body, {"Content-Type": "application/json"})
        if resp.status != expect:
            raise AssertionError("control %s %s: %d %r" % (method, sub, resp.status, resp.body))
        return resp.json()

    @staticmethod
    def session_headers(session, xsrf=True):
        headers = {"Cookie": "JSESSIONID=%s; XSRF-TOKEN=%s" % (session["sessionId"],
                                                               session["xsrfToken"])}
        if xsrf:
            headers["X-XSRF-TOKEN"] = session["xsrfToken"]
        return headers

    def plain(self, path, value, headers=None):
        body = value if isinstance(value, bytes) else json.dumps(value, indent=4).encode()
        h = {"Content-Type": "application/json", "Accept": "application/json"}
        h.update(headers or {})
        return self.raw("POST", path, body, h)

    def encrypted(self, path, session, value=None, headers=None, iv=None):
        """An encrypted call: value None posts an empty body, else {"data": base64}."""
        key = bytes.fromhex(session["transportKey"])
        iv = iv or os.urandom(16)
        h = {"Content-Type": "application/json", "X-Transport-IV": b64(iv)}
        h.update(self.session_headers(session))
        h.update(headers or {})
        body = b""
        if value is not None:
            plain = value if isinstance(value, bytes) else compact(value)
            body = json.dumps({"data": b64(aes_encrypt(plain, key, iv))}, indent=4).encode()
        return self.raw("POST", path, body, h)

    @staticmethod
    def decrypt(resp, session):
        key = bytes.fromhex(session["transportKey"])
        iv = base64.b64decode(resp.header("X-Transport-IV"), validate=True)
        data = base64.b64decode(json.loads(resp.body)["data"], validate=True)
        return json.loads(aes_decrypt(data, key, iv))


GW = None


def setUpModule():
    global GW
    GW = GatewayProcess("--seed", "demo", "--control-port", "0")


def tearDownModule():
    GW.stop()


class GatewayTestCase(unittest.TestCase):
    def setUp(self):
        self.client = Client(GW.info)
        self.client.control("POST", "/reset", {})
        self.session = self.client.control("POST", "/sessions", {"username": "demo"})

    def fault(self, **rule):
        return self.client.control("POST", "/faults", rule)["ids"][0]

    def records(self, call=None):
        sub = "/requests" + ("?call=" + call if call else "")
        return self.client.control("GET", sub)["requests"]

    def safe(self, name="Scratch", safe_type="PERSONAL", role="ADMIN", with_trash=True):
        return self.client.control("POST", "/safes", {"name": name, "type": safe_type,
                                                       "members": {"demo": role},
                                                       "withTrash": with_trash})

    def put(self, safe, path, content):
        return self.client.control("POST", "/files", {"safeId": safe["safeId"], "path": path,
                                                       "contentBase64": b64(content)})

    def safe_ref(self, safe):
        return {"id": safe["safeId"], "type": safe["type"]}


class StartUpTest(unittest.TestCase):
    def test_startUpLineAndReadyFileNameFreePortAndCaFile(self):
        with open(GW.ready_file) as f:
            self.assertEqual(json.load(f), GW.info)
        self.assertNotEqual(GW.info["port"], 0)
        self.assertTrue(os.path.isfile(GW.info["caFile"]))
        self.assertEqual(GW.info["baseUrl"], "https://localhost:%d" % GW.info["port"])
        self.assertEqual(GW.info["demoSession"]["username"], "demo")

    def test_secondStartReusesCertificateFolderOnAnotherPort(self):
        with open(GW.info["caFile"], "rb") as f:
            ca = f.read()
        other = GatewayProcess(cert_dir=GW.cert_dir)
        try:
            self.assertNotEqual(other.info["port"], GW.info["port"])
            with open(other.info["caFile"], "rb") as f:
                self.assertEqual(f.read(), ca)
            self.assertEqual(Client(other.info).control("GET", "/tree")["safes"], [])
        finally:
            other.stop()

    def test_localdevOptionMeansPort8443WithDemoSeed(self):
        sys.path.insert(0, HERE)
        import gateway
        args = gateway.parse_args(["--localdev"])
        self.assertEqual((args.port, args.seed, args.host), (8443, "demo", "127.0.0.1"))

    def test_plainControlPortServesOnlyTheControlApi(self):
        base = "http://127.0.0.1:%d" % GW.info["controlPort"]
        with urllib.request.urlopen(base + "/__control/health", timeout=5) as r:
            self.assertEqual(json.load(r), {"ok": True})
        with self.assertRaises(urllib.error.HTTPError) as cm:
            urllib.request.urlopen(urllib.request.Request(base + XSRF_PATH, b"",
                                                          method="POST"), timeout=5)
        self.assertEqual(cm.exception.code, 404)


class TlsTest(unittest.TestCase):
    def test_certificateVerifiesForLocalhostAndLoopbackAddress(self):
        client = Client(GW.info)
        for host in ("localhost", "127.0.0.1"):
            with self.subTest(host=host):
                self.assertEqual(client.raw("GET", "/__control/health", host=host).status, 200)

    def test_certificateIsUntrustedWithoutTheTestCa(self):
        conn = http.client.HTTPSConnection("localhost", GW.info["port"],
                                           context=ssl.create_default_context(), timeout=5)
        with self.assertRaises(ssl.SSLCertVerificationError):
            conn.request("GET", "/__control/health")
        conn.close()

    def test_servesTls12ClientWithHttp11(self):
        ctx = ssl.create_default_context(cafile=GW.info["caFile"])
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_alpn_protocols(["h2", "http/1.1"])
        with socket.create_connection(("127.0.0.1", GW.info["port"]), timeout=5) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                self.assertEqual(tls.version(), "TLSv1.2")
                self.assertEqual(tls.selected_alpn_protocol(), "http/1.1")

    def test_offeredHttp2IsPickedByClientsThatOfferItAndRecordsTellTheProtocol(self):
        other = GatewayProcess("--offer-http2")
        try:
            for offer, expected in ((["h2", "http/1.1"], "h2"), (["http/1.1"], "http/1.1")):
                with self.subTest(offer=offer):
                    ctx = ssl.create_default_context(cafile=other.info["caFile"])
                    ctx.set_alpn_protocols(offer)
                    with socket.create_connection(("127.0.0.1", other.info["port"]),
                                                  timeout=5) as raw:
                        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                            self.assertEqual(tls.selected_alpn_protocol(), expected)
            client = Client(other.info)
            client.ctx.set_alpn_protocols(["http/1.1"])
            self.assertEqual(client.raw("POST", XSRF_PATH, b"", {}).status, 200)
            records = client.control("GET", "/requests?call=getXsrfInitializationData")["requests"]
            self.assertEqual([r["alpn"] for r in records], ["http/1.1"])
        finally:
            other.stop()


class GeneralCallsTest(GatewayTestCase):
    def xsrf(self, headers=None):
        h = {"Content-Type": "application/json", "Accept": "application/json"}
        h.update(headers or {})
        return self.client.raw("POST", XSRF_PATH, b"", h)

    def test_xsrfInitialisationIssuesAFreshTokenToAnAnonymousClient(self):
        first, second = self.xsrf(), self.xsrf()
        self.assertEqual(first.status, 200)
        token = first.json()["data"]["xsrfToken"]
        self.assertEqual(first.json(), {"status": 200, "data": {"xsrfToken": token}})
        self.assertTrue(token)
        self.assertNotEqual(token, second.json()["data"]["xsrfToken"])
        self.assertIsNone(first.header("Set-Cookie"))

    def test_xsrfInitialisationWithSessionCookieAnswersTheSessionsToken(self):
        resp = self.xsrf(Client.session_headers(self.session, xsrf=False))
        self.assertEqual(resp.json()["data"]["xsrfToken"], self.session["xsrfToken"])

    def test_xsrfInitialisationSetsCookiesWhenConfigured(self):
        self.client.control("POST", "/config", {"setCookies": True})
        try:
            resp = self.xsrf()
            token = resp.json()["data"]["xsrfToken"]
            cookies = resp.headers.get_all("Set-Cookie")
            self.assertEqual(len(cookies), 2)
            self.assertTrue(cookies[0].startswith("JSESSIONID="))
            self.assertTrue(cookies[1].startswith("XSRF-TOKEN=%s;" % token))
        finally:
            self.client.control("POST", "/config", {"setCookies": False})

    def test_xsrfInitialisationRefusesOtherMethodsAndABody(self):
        self.assertEqual(self.client.raw("GET", XSRF_PATH).status, 405)
        self.assertEqual(self.client.plain(XSRF_PATH, b"{}").status, 400)
        self.assertEqual(self.client.plain("/api/mobile/4/public/nothing", b"").status, 404)

    def test_clientVersionsAnswersTheConfiguredVersionsForAnIssuedToken(self):
        token = self.xsrf().json()["data"]["xsrfToken"]
        self.client.control("POST", "/config", {"clientVersions": {
            "sync_mac": {"compatibleVersion": "2.1.0", "latestVersion": "2.3.4"}}})
        try:
            resp = self.client.plain(VERSIONS_PATH, {"clientType": "sync_mac"},
                                     {"X-XSRF-TOKEN": token, "Cookie": "XSRF-TOKEN=" + token})
        finally:
            self.client.control("POST", "/config", {"clientVersions": {
                "sync_mac": {"compatibleVersion": "1.0.0", "latestVersion": "1.0.0"}}})
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.json(), {"status": 200, "data": {
            "clientType": "sync_mac", "compatibleVersion": "2.1.0", "latestVersion": "2.3.4"}})

    def test_clientVersionsRefusals(self):
        token = self.xsrf().json()["data"]["xsrfToken"]
        good = {"X-XSRF-TOKEN": token}
        validation = {"error": "ValidationException", "code": 400}
        cases = [
            ("no XSRF header", {"clientType": "sync_mac"}, {}, None, 403, None),
            ("token never issued", {"clientType": "sync_mac"}, {"X-XSRF-TOKEN": "forged"},
             None, 403, None),
            ("cookie differs from header", {"clientType": "sync_mac"},
             dict(good, Cookie="XSRF-TOKEN=other"), None, 403, None),
            ("text body", {"clientType": "sync_mac"}, good, "text/plain", 415, None),
            ("not JSON", b"clientType=sync_mac", good, None, 400, None),
            ("missing clientType", {}, good, None, 200, validation),
            ("clientType not a string", {"clientType": 5}, good, None, 200, validation),
            ("unknown client type", {"clientType": "sync_amiga"}, good, None, 200, validation),
        ]
        for label, body, headers, ctype, status, envelope in cases:
            with self.subTest(label):
                h = dict(headers)
                if ctype:
                    h["Content-Type"] = ctype
                resp = self.client.plain(VERSIONS_PATH, body, h)
                self.assertEqual(resp.status, status)
                if envelope:
                    self.assertLessEqual(envelope.items(), resp.json().items())

    def test_statisticsNeedSessionAndTheDoubleSlashPath(self):
        body = {"statisticsData": "os='macos' appVersion='1.2' deviceId='d1' consentAgreed='true' "}
        headers = Client.session_headers(self.session)
        single = STATISTICS_PATH.replace("//", "/")
        self.assertEqual(self.client.plain(single, body, headers).status, 404)
        self.assertEqual(self.client.plain(STATISTICS_PATH, body,
                                           {"X-XSRF-TOKEN": self.session["xsrfToken"]}).status,
                         401)
        resp = self.client.plain(STATISTICS_PATH, body, headers)
        self.assertEqual((resp.status, resp.json()), (200, {"status": 200}))
        received = self.client.control("GET", "/statistics")["statistics"]
        self.assertEqual(received[-1], {"statisticsData": body["statisticsData"],
                                        "username": "demo"})
        resp = self.client.plain(STATISTICS_PATH, {"statisticsData": {"os": "x"}}, headers)
        self.assertEqual(resp.json()["error"], "ValidationException")


class SessionTest(GatewayTestCase):
    def test_sessionCreatedWithTheDesktopAppsValuesIsAccepted(self):
        key = os.urandom(32)
        session = self.client.control("POST", "/sessions", {
            "username": "alice", "sessionId": "ABC123", "xsrfToken": "tok-1",
            "transportKey": key.hex().upper()})
        self.assertEqual((session["sessionId"], session["xsrfToken"], session["transportKey"]),
                         ("ABC123", "tok-1", key.hex()))
        self.client.control("POST", "/safes", {"name": "Alice", "members": {"alice": "ADMIN"}})
        resp = self.client.encrypted(SAFES_PATH, session)
        self.assertEqual(resp.status, 200)
        names = [s["name"] for s in Client.decrypt(resp, session)["data"]]
        self.assertEqual(names, ["Alice"])

    def test_malformedSessionValuesAreRefused(self):
        for label, payload in [("key not hex", {"transportKey": "zz" * 32}),
                               ("key of 31 bytes", {"transportKey": "ab" * 31}),
                               ("session id with semicolon", {"sessionId": "a;b"}),
                               ("token with blank", {"xsrfToken": "a b"})]:
            with self.subTest(label):
                self.client.control("POST", "/sessions", payload, expect=400)

    def test_endedSessionIsRefused(self):
        self.assertEqual(self.client.encrypted(SAFES_PATH, self.session).status, 200)
        self.client.control("DELETE", "/sessions/" + self.session["sessionId"])
        self.assertEqual(self.client.encrypted(SAFES_PATH, self.session).status, 401)


class SafeListTest(GatewayTestCase):
    def test_safeListIsEncryptedUnderTheSessionKeyWithAFreshIv(self):
        first = self.client.encrypted(SAFES_PATH, self.session)
        second = self.client.encrypted(SAFES_PATH, self.session)
        self.assertEqual(first.status, 200)
        self.assertEqual(set(json.loads(first.body)), {"data"})
        self.assertNotEqual(first.header("X-Transport-IV"), second.header("X-Transport-IV"))
        reply = Client.decrypt(first, self.session)
        self.assertEqual(reply["status"], 200)
        tree = {s["safeId"]: s for s in self.client.control("GET", "/tree")["safes"]
                if "demo" in s["members"]}
        self.assertEqual(sorted(s["safeId"]["id"] for s in reply["data"]), sorted(tree))
        for safe in reply["data"]:
            known = tree[safe["safeId"]["id"]]
            self.assertEqual(safe["safeId"]["type"], known["type"])
            self.assertEqual(safe["name"], known["name"])
            self.assertEqual(safe["rootFolderId"], known["rootFolderId"])
            self.assertEqual(safe["memberRole"], known["members"]["demo"])
            self.assertEqual(safe["storageQuota"], {"safeStorageQuota": known["quota"],
                                                    "safeStorageQuotaUsed": known["used"]})
            if known["trashRootFolderId"]:
                self.assertEqual(safe["trashRootFolderId"], known["trashRootFolderId"])
            else:
                self.assertNotIn("trashRootFolderId", safe)
        used = sum(len(c) for c in (b"Welcome to your personal safe.\n",
                                    b"# Notes\n\n- first\n- second\n", bytes(range(256)) * 40))
        [personal] = [s for s in reply["data"] if s["name"] == "Personal"]
        self.assertEqual(personal["storageQuota"]["safeStorageQuotaUsed"], used)
        self.assertEqual(personal["safeId"]["type"], "PERSONAL")

    def test_safeListRefusals(self):
        s = self.session
        cases = [
            ("no session cookie", {"Cookie": "XSRF-TOKEN=" + s["xsrfToken"]}, None, 401),
            ("unknown session", {"Cookie": "JSESSIONID=nope; XSRF-TOKEN=" + s["xsrfToken"]},
             None, 401),
            ("wrong XSRF header", {"X-XSRF-TOKEN": "other"}, None, 403),
            ("IV header missing", {"X-Transport-IV": None}, None, 400),
            ("IV of 8 bytes", {"X-Transport-IV": b64(os.urandom(8))}, None, 400),
            ("IV not base64", {"X-Transport-IV": "%%%"}, None, 400),
            ("a body", {}, {"x": 1}, 400),
        ]
        for label, headers, value, status in cases:
            with self.subTest(label):
                key = bytes.fromhex(s["transportKey"])
                h = {"Content-Type": "application/json", "X-Transport-IV": b64(os.urandom(16))}
                h.update(Client.session_headers(s))
                h.update(headers)
                h = {k: v for k, v in h.items() if v is not None}
                body = b""
                if value is not None:
                    iv = base64.b64decode(h["X-Transport-IV"])
                    body = compact({"data": b64(aes_encrypt(compact(value), key, iv))})
                self.assertEqual(self.client.raw("POST", SAFES_PATH, body, h).status, status)


class ControlFilesTest(GatewayTestCase):
    def test_filesListStoresEveryFileWithItsFolders(self):
        safe = self.safe("Bulk")
        files = [{"path": "/d%d/f%d.bin" % (i % 3, i), "contentBase64": b64(bytes([i]) * (i + 1))}
                 for i in range(7)] + [{"path": "/top.txt", "content": "text"}]
        answer = self.client.control("POST", "/files", {"safeId": safe["safeId"],
                                                         "files": files})
        self.assertEqual(answer, {"count": 8})
        for i in range(7):
            stored = self.client.control(
                "GET", "/file?safeId=%d&path=/d%d/f%d.bin" % (safe["safeId"], i % 3, i))
            self.assertEqual(base64.b64decode(stored["contentBase64"]), bytes([i]) * (i + 1))
        stored = self.client.control("GET", "/file?safeId=%d&path=/top.txt" % safe["safeId"])
        self.assertEqual(base64.b64decode(stored["contentBase64"]), b"text")

    def test_malformedFilesListIsRefusedBeforeAnythingIsStored(self):
        safe = self.safe("Bulk2")
        for files in ("x", [{"path": "/a.txt", "content": "a"}, 3],
                      [{"path": "/a.txt", "content": "a"}, {"path": "/b", "contentBase64": "%"}]):
            with self.subTest(files=files):
                self.client.control("POST", "/files", {"safeId": safe["safeId"], "files": files},
                                    expect=400)
        tree = {s["safeId"]: s for s in self.client.control("GET", "/tree")["safes"]}
        self.assertEqual(tree[safe["safeId"]]["root"]["children"], [])


    def tree_of(self, safe):
        tree = {s["safeId"]: s for s in self.client.control("GET", "/tree")["safes"]}
        paths = []

        def walk(folder):
            for child in folder["children"]:
                paths.append(child["path"] + ("/" if child["type"] == "d" else ""))
                if child["type"] == "d":
                    walk(child)
        walk(tree[safe["safeId"]]["root"])
        return sorted(paths)

    def test_moveRenamesAndMovesFilesAndFoldersKeepingTheirIds(self):
        safe = self.safe("Moves")
        moved = self.put(safe, "/a/f.txt", b"f")
        self.put(safe, "/a/g.txt", b"g")
        self.client.control("POST", "/folders", {"safeId": safe["safeId"], "path": "/b"})
        cases = [
            ("rename a file", "/a/f.txt", "/a/f2.txt"),
            ("move and rename a file", "/a/f2.txt", "/b/f3.txt"),
            ("move a folder with its files", "/a", "/b/a"),
        ]
        for label, path, to in cases:
            with self.subTest(label):
                node = self.client.control("POST", "/move", {"safeId": safe["safeId"],
                                                              "path": path, "to": to})
                self.assertEqual(node["path"], to)
        self.assertEqual(self.tree_of(safe), ["/b/", "/b/a/", "/b/a/g.txt", "/b/f3.txt"])
        stored = self.client.control("GET", "/file?safeId=%d&path=/b/f3.txt" % safe["safeId"])
        self.assertEqual((stored["id"], base64.b64decode(stored["contentBase64"])),
                         (moved["id"], b"f"))
        for label, payload, status in [
                ("missing object", {"path": "/x", "to": "/y"}, 404),
                ("missing folder", {"path": "/b/f3.txt", "to": "/x/f.txt"}, 404),
                ("name taken", {"path": "/b/f3.txt", "to": "/b/a"}, 400),
                ("into itself", {"path": "/b/a", "to": "/b/a/x"}, 400),
                ("no name", {"path": "/b/f3.txt", "to": "/"}, 400)]:
            with self.subTest(label):
                payload["safeId"] = safe["safeId"]
                self.client.control("POST", "/move", payload, expect=status)
        self.assertEqual(self.tree_of(safe), ["/b/", "/b/a/", "/b/a/g.txt", "/b/f3.txt"])

    def test_trashTakesAFileOrAFolderWithItsFilesOutOfTheTree(self):
        safe = self.safe("Trash")
        self.put(safe, "/a/b/x.txt", b"x")
        self.put(safe, "/keep.txt", b"k")
        self.put(safe, "/gone.txt", b"g")
        for path in ("/gone.txt", "/a"):
            with self.subTest(path):
                self.client.control("POST", "/trash", {"safeId": safe["safeId"], "path": path})
        self.assertEqual(self.tree_of(safe), ["/keep.txt"])
        for label, path, status in [("missing object", "/x", 404), ("the root", "/", 400)]:
            with self.subTest(label):
                self.client.control("POST", "/trash", {"safeId": safe["safeId"], "path": path},
                                    expect=status)
        self.assertEqual(self.tree_of(safe), ["/keep.txt"])

    def test_restorePutsBackTheTreesOfTheSnapshotAgainAndAgain(self):
        safe = self.safe("Snap")
        self.put(safe, "/keep.txt", b"k")
        self.client.control("POST", "/snapshot", {})
        for attempt in range(2):
            with self.subTest(attempt=attempt):
                self.put(safe, "/keep.txt", b"changed")
                self.put(safe, "/new.txt", b"n")
                self.client.control("POST", "/restore", {})
                self.assertEqual(self.tree_of(safe), ["/keep.txt"])
                stored = self.client.control(
                    "GET", "/file?safeId=%d&path=/keep.txt" % safe["safeId"])
                self.assertEqual(base64.b64decode(stored["contentBase64"]), b"k")
        # sessions are not part of it
        self.assertEqual(self.client.encrypted(SAFES_PATH, self.session).status, 200)


class RecordTest(GatewayTestCase):
    def test_recordHoldsHeadersCookiesAndTheDecryptedBody(self):
        safe = self.client.control("GET", "/tree")["safes"][0]
        body = {"safeId": {"id": safe["safeId"], "type": "PERSONAL"},
                "rootFolderId": safe["rootFolderId"], "folderId": safe["rootFolderId"]}
        resp = self.client.encrypted(LIST_PATH, self.session, body,
                                     headers={"User-Agent": "probe/1.0"})
        self.assertEqual(resp.status, 200)
        [rec] = self.records("getFoldersAndFiles")
        self.assertEqual(rec["path"], LIST_PATH)
        self.assertEqual(rec["method"], "POST")
        self.assertIn(["User-Agent", "probe/1.0"], rec["headers"])
        self.assertEqual(rec["cookies"], {"JSESSIONID": self.session["sessionId"],
                                          "XSRF-TOKEN": self.session["xsrfToken"]})
        self.assertEqual(rec["decrypted"], body)
        self.assertTrue(rec["decryptedCompact"])
        self.assertEqual(rec["session"], self.session["sessionId"])
        self.assertEqual(rec["response"]["status"], 200)
        self.assertEqual(rec["response"]["decrypted"]["status"], 200)
        self.assertEqual(json.loads(rec["body"]).keys(), {"data"})

    def test_recordTellsIndentedPlaintextAndKeepsOrder(self):
        safe = self.client.control("GET", "/tree")["safes"][0]
        body = {"safeId": {"id": safe["safeId"], "type": "PERSONAL"},
                "rootFolderId": safe["rootFolderId"], "folderId": safe["rootFolderId"]}
        self.client.encrypted(LIST_PATH, self.session, json.dumps(body, indent=2).encode())
        self.client.encrypted(SAFES_PATH, self.session)
        recs = self.records()
        self.assertEqual([r["call"] for r in recs], ["getFoldersAndFiles", "getSafes"])
        self.assertFalse(recs[0]["decryptedCompact"])
        since = self.client.control("GET", "/requests?since=%d" % recs[0]["seq"])["requests"]
        self.assertEqual([r["call"] for r in since], ["getSafes"])
        self.client.control("DELETE", "/requests")
        self.assertEqual(self.records(), [])


    def test_summaryCountsRequestsPerCallUntilCleared(self):
        safe = self.client.control("GET", "/tree")["safes"][0]
        body = {"safeId": {"id": safe["safeId"], "type": "PERSONAL"},
                "rootFolderId": safe["rootFolderId"], "folderId": safe["rootFolderId"]}
        for _ in range(3):
            self.client.encrypted(LIST_PATH, self.session, body)
        self.client.encrypted(SAFES_PATH, self.session)
        self.client.plain("/no/such/call", b"")
        summary = self.client.control("GET", "/requests?summary=1")
        self.assertEqual(summary, {"total": 5, "calls": {"getFoldersAndFiles": 3, "getSafes": 1,
                                                         "": 1}})
        self.client.control("DELETE", "/requests")
        self.assertEqual(self.client.control("GET", "/requests?summary=1"),
                         {"total": 0, "calls": {}})

    def test_recordLimitZeroCountsWithoutKeepingRequests(self):
        other = GatewayProcess("--control-port", "0", "--record-limit", "0")
        try:
            client = Client(other.info)
            session = client.control("POST", "/sessions", {"username": "demo"})
            for _ in range(2):
                client.encrypted(SAFES_PATH, session)
            self.assertEqual(client.control("GET", "/requests")["requests"], [])
            self.assertEqual(client.control("GET", "/requests?summary=1"),
                             {"total": 2, "calls": {"getSafes": 2}})
        finally:
            other.stop()

    def test_recordNamesTheClientPortOfEachConnection(self):
        conn = http.client.HTTPSConnection("localhost", self.client.port, context=self.client.ctx,
                                           timeout=10)
        try:
            for _ in range(2):  # two requests over one kept-alive connection
                conn.request("POST", XSRF_PATH, b"", {"Content-Type": "application/json"})
                resp = conn.getresponse()
                resp.read()
                self.assertEqual(resp.status, 200)
            port = conn.sock.getsockname()[1]
        finally:
            conn.close()
        self.client.plain(XSRF_PATH, b"")  # a connection of its own
        ports = [r["clientPort"] for r in self.records()]
        self.assertEqual(ports[:2], [port, port])
        self.assertNotEqual(ports[2], port)


class FaultTest(GatewayTestCase):
    def versions_headers(self):
        token = self.client.raw("POST", XSRF_PATH, b"",
                                {"Content-Type": "application/json"}).json()["data"]["xsrfToken"]
        return {"X-XSRF-TOKEN": token}

    def test_httpStatusFaultsReplaceTheCallOnce(self):
        cases = [
            ("503", {"httpStatus": 503}, 503, None),
            ("429 with delay header", {"httpStatus": 429, "headers": {"X-SYNC-DELAY": "30"}},
             429, "30"),
            ("429 without delay header", {"httpStatus": 429}, 429, None),
            ("404", {"httpStatus": 404}, 404, None),
            ("500", {"httpStatus": 500}, 500, None),
        ]
        for label, rule, status, delay in cases:
            with self.subTest(label):
                self.fault(call="getSafes", times=1, **rule)
                resp = self.client.encrypted(SAFES_PATH, self.session)
                self.assertEqual(resp.status, status)
                self.assertEqual(resp.header("X-SYNC-DELAY"), delay)
                self.assertEqual(resp.json()["status"], status)
                self.assertEqual(self.client.encrypted(SAFES_PATH, self.session).status, 200)

    def test_envelopeFaultsOnAPlainCall(self):
        headers = self.versions_headers()
        cases = [
            ({"envelopeStatus": 500, "message": "boom"}, b'{"status":500,"message":"boom"}'),
            ({"envelopeStatus": 429}, b'{"status":429}'),
            ({"envelopeError": "ValidationException", "code": 400},
             b'{"error":"ValidationException","code":400}'),
            ({"envelopeError": "Oops"}, b'{"error":"Oops"}'),
            ({"replyText": ""}, b""),
            ({"replyText": "not json"}, b"not json"),
            ({"replyBody": {}}, b"{}"),
            ({"replyBody": {"status": 200, "data": {}}}, b'{"status":200,"data":{}}'),
        ]
        for rule, body in cases:
            with self.subTest(rule):
                self.fault(call="getClientVersions", times=1, **rule)
                resp = self.client.plain(VERSIONS_PATH, {"clientType": "sync_mac"}, headers)
                self.assertEqual((resp.status, resp.body), (200, body))

    def test_envelopeFaultsOnAnEncryptedCallAreEncrypted(self):
        cases = [
            ({"envelopeStatus": 10904, "message": "gone"}, {"status": 10904, "message": "gone"}),
            ({"replyBody": []}, []),
            ({"replyBody": {"data": {}}}, {"data": {}}),
        ]
        for rule, plain in cases:
            with self.subTest(rule):
                self.fault(call="getSafes", times=1, **rule)
                resp = self.client.encrypted(SAFES_PATH, self.session)
                self.assertEqual(Client.decrypt(resp, self.session), plain)
        self.fault(call="getSafes", times=1, replyText="")
        resp = self.client.encrypted(SAFES_PATH, self.session)
        key = bytes.fromhex(self.session["transportKey"])
        iv = base64.b64decode(resp.header("X-Transport-IV"))
        data = base64.b64decode(resp.json()["data"])
        self.assertEqual((len(data), aes_decrypt(data, key, iv)), (16, b""))

    def test_envelopeFaultsStillRunTheChecks(self):
        self.fault(call="getSafes", envelopeStatus=500)
        resp = self.client.encrypted(SAFES_PATH, self.session, headers={"X-XSRF-TOKEN": "x"})
        self.assertEqual(resp.status, 403)

    def test_transportIvFaults(self):
        cases = [("missing", None), ("empty", 0), ("short", 8), ("invalid", -1)]
        for mode, length in cases:
            with self.subTest(mode):
                self.fault(call="getSafes", times=1, transportIv=mode)
                iv = self.client.encrypted(SAFES_PATH, self.session).header("X-Transport-IV")
                if length is None:
                    self.assertIsNone(iv)
                elif length < 0:
                    with self.assertRaises(ValueError):
                        base64.b64decode(iv, validate=True)
                else:
                    self.assertEqual(len(base64.b64decode(iv, validate=True)), length)
        self.fault(call="getSafes", times=1, transportIv="wrong")
        resp = self.client.encrypted(SAFES_PATH, self.session)
        self.assertEqual(len(base64.b64decode(resp.header("X-Transport-IV"))), 16)
        try:
            plain = Client.decrypt(resp, self.session)
        except ValueError:
            plain = None  # bad padding or no JSON: either way not the reply
        self.assertNotEqual(plain, self.records("getSafes")[-1]["response"]["decrypted"])

    def test_encryptedDataAndBodyOverrides(self):
        self.fault(call="getSafes", times=1, encryptedData="@@@")
        self.assertEqual(self.client.encrypted(SAFES_PATH, self.session).json(), {"data": "@@@"})
        self.fault(call="getSafes", times=1, encryptedBody="[1]")
        self.assertEqual(self.client.encrypted(SAFES_PATH, self.session).body, b"[1]")

    def test_ruleMatchesByPathOrCallAndCountsItsUses(self):
        rule = self.fault(path=SAFES_PATH, times=2, httpStatus=503)
        self.assertEqual(self.client.control("GET", "/faults")["faults"][0]["id"], rule)
        statuses = [self.client.encrypted(SAFES_PATH, self.session).status for _ in range(3)]
        self.assertEqual(statuses, [503, 503, 200])
        self.assertEqual(self.client.control("GET", "/faults")["faults"], [])
        self.fault(call="*", httpStatus=418)
        self.assertEqual(self.client.encrypted(SAFES_PATH, self.session).status, 418)
        self.assertEqual(self.client.plain(XSRF_PATH, b"").status, 418)
        self.assertEqual(self.client.control("GET", "/health"), {"ok": True})
        self.client.control("DELETE", "/faults")
        self.assertEqual(self.client.encrypted(SAFES_PATH, self.session).status, 200)

    def test_removedRuleNoLongerApplies(self):
        rule = self.fault(call="getSafes", httpStatus=503)
        self.client.control("DELETE", "/faults/%d" % rule)
        self.assertEqual(self.client.encrypted(SAFES_PATH, self.session).status, 200)
        self.client.control("DELETE", "/faults/%d" % rule, expect=404)

    def test_delayHoldsTheReplyBack(self):
        self.fault(call="getSafes", times=1, delayMs=150)
        start = time.monotonic()
        self.assertEqual(self.client.encrypted(SAFES_PATH, self.session).status, 200)
        self.assertGreaterEqual(time.monotonic() - start, 0.15)

    def test_hangKeepsTheRequestOpenUntilTheClientGivesUp(self):
        self.fault(call="getSafes", times=1, hang=True)
        with self.assertRaises(socket.timeout):
            self.client.raw("POST", SAFES_PATH, b"", timeout=0.3)
        self.assertEqual(self.client.encrypted(SAFES_PATH, self.session).status, 200)

    def test_releasedHangAnswersNormally(self):
        self.fault(call="getSafes", times=1, hang=True)
        result = {}
        thread = threading.Thread(target=lambda: result.setdefault(
            "resp", self.client.encrypted(SAFES_PATH, self.session)))
        thread.start()
        while not any(r["outcome"] == "hanging" for r in self.records("getSafes")):
            time.sleep(0.01)
        self.client.control("POST", "/release")
        thread.join(10)
        self.assertEqual(result["resp"].status, 200)
        self.assertEqual(self.records("getSafes")[0]["outcome"], "replied 200")

    def test_droppedConnectionBeforeTheReply(self):
        self.fault(call="getSafes", times=1, drop="beforeReply")
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            self.client.encrypted(SAFES_PATH, self.session)

    def test_droppedConnectionMidBodyDeliversHalf(self):
        self.fault(call="getSafes", times=1, drop="midBody")
        with self.assertRaises(http.client.IncompleteRead) as cm:
            self.client.encrypted(SAFES_PATH, self.session)
        self.assertGreater(len(cm.exception.partial), 0)
        self.assertGreater(cm.exception.expected, 0)

    def test_skippedRequestsPassBeforeTheRuleApplies(self):
        self.fault(call="getSafes", skip=2, times=1, httpStatus=503)
        statuses = [self.client.encrypted(SAFES_PATH, self.session).status for _ in range(4)]
        self.assertEqual(statuses, [200, 200, 503, 200])
        self.assertEqual(self.client.control("GET", "/faults")["faults"], [])

    def test_malformedRulesAreRefused(self):
        for rule in [{"call": "getSafes", "hangs": True}, {"httpStatus": 503},
                     {"call": "getSafes", "skip": -1},
                     {"call": "getSafes", "drop": "sometimes"},
                     {"call": "getSafes", "drop": "afterReply"},
                     {"call": "getSafes", "times": 0}, {"call": "getSafes", "delayMs": "5"}]:
            with self.subTest(rule):
                self.client.control("POST", "/faults", rule, expect=400)


def multipart(details, file_cipher):
    return (b"--boundary\r\n"
            b'Content-Disposition: form-data; name="fileUploadDetails"\r\n'
            b"Content-Type: application/json\r\n\r\n" + compact(details) +
            b"\r\n--boundary\r\n"
            b'Content-Disposition: form-data; name="file"; filename="file"\r\n'
            b"Content-Type: application/octet-stream\r\n\r\n" + file_cipher +
            b"\r\n--boundary--\r\n")


class FileCallsTest(GatewayTestCase):
    def setUp(self):
        super().setUp()
        self.s = self.safe()
        self.key = bytes.fromhex(self.session["transportKey"])

    def call(self, name, body):
        resp = self.client.encrypted(FILE + name, self.session, body)
        self.assertEqual(resp.status, 200, resp.body)
        return Client.decrypt(resp, self.session)

    def download(self, file_id):
        iv = os.urandom(16)
        plain = compact({"safeId": self.safe_ref(self.s), "rootFolderId": self.s["rootFolderId"],
                         "fileId": file_id})
        body = compact({"data": b64(aes_encrypt(plain, self.key, iv)), "iv": b64(iv)})
        h = {"Content-Type": "application/json", "X-Transport-IV": b64(iv),
             "Accept": "application/octet-stream, application/json, */*"}
        h.update(Client.session_headers(self.session))
        return self.client.raw("POST", FILE + "getContent", body, h)

    def upload(self, details, content):
        iv = os.urandom(16)
        body = multipart({"data": b64(aes_encrypt(compact(details), self.key, iv))},
                         aes_encrypt(content, self.key, iv))
        h = {"Content-Type": "multipart/form-data; boundary=boundary", "X-Transport-IV": b64(iv)}
        h.update(Client.session_headers(self.session))
        return self.client.raw("POST", FILE + "uploadFile", body, h)

    def folder_ref(self, folder_id):
        return {"safeId": self.safe_ref(self.s), "rootFolderId": self.s["rootFolderId"],
                "folderId": folder_id}

    def test_listingGivesFoldersThenFilesWithSizeDateAndChecksum(self):
        f = self.put(self.s, "/Docs/a.txt", b"alpha")
        self.put(self.s, "/b.bin", b"\x00\x01")
        resp = self.client.encrypted(LIST_PATH, self.session,
                                     self.folder_ref(self.s["rootFolderId"]))
        reply = Client.decrypt(resp, self.session)
        self.assertEqual(reply["status"], 200)
        [docs] = reply["data"]["folders"]
        [b, nested] = reply["data"]["files"]
        self.assertEqual((nested["name"], nested["path"]), ("a.txt", "/Docs"))
        self.assertEqual((docs["name"], docs["parentPath"], docs["parentFolderId"]),
                         ("Docs", "/", self.s["rootFolderId"]))
        self.assertEqual((b["name"], b["path"], b["size"]), ("b.bin", "/", 2))
        self.assertEqual(b["checksum"], "sha256:" + hashlib.sha256(b"\x00\x01").hexdigest())
        inner = Client.decrypt(self.client.encrypted(LIST_PATH, self.session,
                                                     self.folder_ref(docs["folderId"])),
                               self.session)
        [a] = inner["data"]["files"]
        self.assertEqual((a["fileId"], a["path"], a["uploadDate"]),
                         (f["id"], "/Docs", f["uploadDate"]))
        self.assertRegex(a["uploadDate"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def test_listingOfAnUnknownFolderOrForeignSafeIsRefused(self):
        other = self.safe("Other", role="ADMIN")
        cases = [
            ("unknown folder", self.folder_ref(999999), 10904),
            ("folder of another safe", self.folder_ref(other["rootFolderId"]), 10904),
            ("wrong safe type", dict(self.folder_ref(self.s["rootFolderId"]),
                                     safeId={"id": self.s["safeId"], "type": "TEAM"}), 10901),
            ("id as text", dict(self.folder_ref(self.s["rootFolderId"]), folderId="1"), 10901),
        ]
        for label, body, status in cases:
            with self.subTest(label):
                self.assertEqual(self.call_list(body)["status"], status)

    def call_list(self, body):
        return Client.decrypt(self.client.encrypted(LIST_PATH, self.session, body),
                              self.session)

    def test_downloadAnswersTheContentEncryptedAsRawStream(self):
        content = os.urandom(1000)
        f = self.put(self.s, "/x.bin", content)
        resp = self.download(f["id"])
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.header("Content-Type"), "application/octet-stream")
        iv = base64.b64decode(resp.header("X-Transport-IV"), validate=True)
        self.assertEqual(aes_decrypt(resp.body, self.key, iv), content)
        self.assertEqual(self.records("getContent")[0]["decrypted"]["fileId"], f["id"])

    def test_downloadFaults(self):
        content = b"0123456789" * 10
        f = self.put(self.s, "/x.bin", content)
        for mode in ("truncate", "corrupt", "jsonError", "empty"):
            with self.subTest(mode):
                self.fault(call="getContent", times=1, download=mode)
                resp = self.download(f["id"])
                self.assertEqual(resp.status, 200)
                if mode == "jsonError":
                    self.assertIn("application/json", resp.header("Content-Type"))
                    self.assertEqual(resp.json()["status"], 10904)
                    continue
                if mode == "empty":
                    self.assertEqual(resp.body, b"")
                    continue
                iv = base64.b64decode(resp.header("X-Transport-IV"))
                if mode == "truncate":
                    self.assertEqual(aes_decrypt(resp.body, self.key, iv), content[:50])
                else:
                    with self.assertRaises(ValueError):
                        aes_decrypt(resp.body, self.key, iv)
        for size in (5, 16):  # one block: the IV carries the damage
            with self.subTest(size=size):
                g = self.put(self.s, "/y%d.bin" % size, b"z" * size)
                self.fault(call="getContent", times=1, download="corrupt")
                resp = self.download(g["id"])
                with self.assertRaises(ValueError):
                    aes_decrypt(resp.body, self.key,
                                base64.b64decode(resp.header("X-Transport-IV")))
        self.fault(call="getContent", times=1, download="truncate", truncateBytes=3)
        resp = self.download(f["id"])
        self.assertEqual(aes_decrypt(resp.body, self.key,
                                     base64.b64decode(resp.header("X-Transport-IV"))),
                         content[:97])
        self.fault(call="getContent", times=1, transportIv="missing")
        self.assertIsNone(self.download(f["id"]).header("X-Transport-IV"))

    def test_downloadOfAnUnknownFileAnswersJson(self):
        resp = self.download(424242)
        self.assertIn("application/json", resp.header("Content-Type"))
        self.assertEqual(resp.json()["status"], 10904)

    def test_uploadStoresTheFileAndOverwriteReplacesIt(self):
        details = {"name": "n.txt", "length": 5,
                   "folder": self.folder_ref(self.s["rootFolderId"])}
        resp = self.upload(details, b"hello")
        reply = Client.decrypt(resp, self.session)
        self.assertEqual(reply["status"], 200)
        data = reply["data"]
        self.assertEqual((data["name"], data["size"], data["path"]), ("n.txt", 5, "/n.txt"))
        stored = self.client.control("GET", "/file?safeId=%d&path=/n.txt" % self.s["safeId"])
        self.assertEqual(base64.b64decode(stored["contentBase64"]), b"hello")
        self.assertEqual(stored["checksum"], "sha256:" + hashlib.sha256(b"hello").hexdigest())
        again = Client.decrypt(self.upload(details, b"hello"), self.session)
        self.assertEqual(again["status"], 409)
        over = dict(details, length=3.0, overwriteId=float(data["fileId"]))
        self.assertEqual(Client.decrypt(self.upload(over, b"bye"), self.session)["status"], 200)
        stored = self.client.control("GET", "/file?safeId=%d&path=/n.txt" % self.s["safeId"])
        self.assertEqual((stored["id"], stored["size"]), (data["fileId"], 3))
        rec = self.records("uploadFile")[0]
        self.assertEqual(rec["decrypted"], details)
        self.assertEqual(rec["fileLength"], 5)

    def test_uploadRefusesAMismatchedLengthAndABrokenBody(self):
        details = {"name": "n.txt", "length": 9,
                   "folder": self.folder_ref(self.s["rootFolderId"])}
        self.assertEqual(Client.decrypt(self.upload(details, b"hello"), self.session)["status"],
                         10901)
        h = {"Content-Type": "multipart/form-data; boundary=boundary",
             "X-Transport-IV": b64(os.urandom(16))}
        h.update(Client.session_headers(self.session))
        resp = self.client.raw("POST", FILE + "uploadFile", b"--boundary\r\nbroken", h)
        self.assertEqual(resp.status, 400)

    def test_folderCreationRenameMoveAndTrashChangeTheTree(self):
        root = self.s["rootFolderId"]
        created = self.call("createFolder", {"parentFolder": self.folder_ref(root),
                                             "name": "New"})
        self.assertEqual(created["status"], 200)
        folder = created["data"]
        self.assertEqual((folder["name"], folder["parentPath"], folder["parentFolderId"],
                          folder["rootFolderId"], folder["metadataGroups"]),
                         ("New", "/", root, root, []))
        clash = self.call("createFolder", {"parentFolder": self.folder_ref(root), "name": "New"})
        self.assertEqual(clash["status"], 409)
        f = self.put(self.s, "/a.txt", b"a")
        ref = self.safe_ref(self.s)
        steps = [
            ("updateFolder", {"safeId": ref, "rootFolderId": root,
                              "folderId": folder["folderId"], "name": "Renamed"}),
            ("moveFile", {"sourceSafeId": ref, "sourceRootFolderId": root, "fileId": f["id"],
                          "destinationSafeId": ref, "destinationRootFolderId": root,
                          "destinationFolderId": folder["folderId"]}),
            ("updateFile", {"safeId": ref, "rootFolderId": root, "fileId": f["id"],
                            "name": "b.txt"}),
            ("moveFileToTrash", {"safeId": ref, "rootFolderId": root,
                                 "trashRootFolderId": self.s["trashRootFolderId"],
                                 "fileId": f["id"]}),
        ]
        for name, body in steps:
            with self.subTest(name):
                self.assertEqual(self.call(name, body), {"status": 200})
        tree = {s["safeId"]: s for s in self.client.control("GET", "/tree")["safes"]}
        safe = tree[self.s["safeId"]]
        self.assertEqual([c["path"] for c in safe["root"]["children"]], ["/Renamed"])
        self.assertEqual(safe["root"]["children"][0]["children"], [])
        [trashed] = safe["trash"]["children"]
        self.assertEqual((trashed["id"], trashed["name"]), (f["id"], "b.txt"))
        folder_trash = self.call("moveFolderToTrash", {
            "folder": {"safeId": ref, "rootFolderId": root, "folderId": folder["folderId"]},
            "trashRootFolderId": self.s["trashRootFolderId"]})
        self.assertEqual(folder_trash, {"status": 200})

    def test_droppedConnectionAfterTheCallKeepsTheChange(self):
        root = self.s["rootFolderId"]
        self.fault(call="createFolder", times=1, drop="afterCall")
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            self.client.encrypted(FILE + "createFolder", self.session,
                                  {"parentFolder": self.folder_ref(root), "name": "Once"})
        [rec] = self.records("createFolder")
        self.assertEqual(rec["outcome"], "dropped after the call")
        tree = {s["safeId"]: s for s in self.client.control("GET", "/tree")["safes"]}
        self.assertEqual([c["path"] for c in tree[self.s["safeId"]]["root"]["children"]],
                         ["/Once"])

    def test_changesNeedAWritingRoleAndATrash(self):
        viewer = self.safe("Viewed", "TEAM", role="VIEWER")
        nothing = self.safe("No trash", with_trash=False)
        f = self.put(nothing, "/a", b"a")
        self.assertEqual(self.call("createFolder", {"parentFolder": {
            "safeId": self.safe_ref(viewer), "rootFolderId": viewer["rootFolderId"],
            "folderId": viewer["rootFolderId"]}, "name": "x"})["status"], 403)
        self.assertEqual(self.call("moveFileToTrash", {
            "safeId": self.safe_ref(nothing), "rootFolderId": nothing["rootFolderId"],
            "trashRootFolderId": 0, "fileId": f["id"]})["status"], 10909)

    def test_malformedMembersAreRefusedWithoutHarmingTheGateway(self):
        root = self.s["rootFolderId"]
        cases = [
            ("getFoldersAndFiles", {"safeId": [1], "rootFolderId": root, "folderId": root}),
            ("getFoldersAndFiles", {"safeId": {"id": "1", "type": "PERSONAL"},
                                    "rootFolderId": root, "folderId": root}),
            ("getFoldersAndFiles", {"safeId": {"id": True, "type": "PERSONAL"},
                                    "rootFolderId": root, "folderId": root}),
            ("createFolder", {"parentFolder": self.folder_ref(root), "name": "../x"}),
            ("createFolder", {"parentFolder": "root", "name": "x"}),
            ("moveFile", {"sourceSafeId": self.safe_ref(self.s)}),
            ("updateFolder", {"safeId": self.safe_ref(self.s), "rootFolderId": root,
                              "folderId": root, "name": "top"}),
            ("getFileDeepLink", {"safeObject": {}, "actions": ["open", "burn"]}),
            ("moveFolderToTrash", {"folder": self.folder_ref(root),
                                   "trashRootFolderId": self.s["trashRootFolderId"]}),
        ]
        for name, body in cases:
            with self.subTest(name=name, body=body):
                path = LIST_PATH if name == "getFoldersAndFiles" else FILE + name
                resp = self.client.encrypted(path, self.session, body)
                self.assertEqual(resp.status, 200)
                self.assertIn(Client.decrypt(resp, self.session)["status"], (10901, 10904, 409))
        self.client.control("POST", "/safes", {"members": ["demo"]}, expect=400)
        self.client.control("POST", "/files", {"safeId": self.s["safeId"], "path": "/"},
                            expect=400)
        self.assertEqual(self.client.control("GET", "/health"), {"ok": True})

    def test_deepLinksForTeamSafeObjectsOnly(self):
        team = self.safe("Team", "TEAM")
        f = self.put(team, "/d/x.txt", b"x")
        body = {"safeObject": {"safeId": {"type": "TEAM", "id": team["safeId"]},
                               "rootFolderId": team["rootFolderId"], "id": f["id"]},
                "actions": ["open", "preview", "download"]}
        reply = self.call("getFileDeepLink", body)
        self.assertEqual(reply["status"], 200)
        self.assertEqual(set(reply["data"]["actionUrls"]), {"open", "preview", "download"})
        self.assertTrue(reply["data"]["url"].startswith("https://"))
        self.assertEqual(self.call("getFolderDeepLink", body)["status"], 10904)
        p = self.put(self.s, "/x.txt", b"x")
        personal = {"safeObject": {"safeId": self.safe_ref(self.s),
                                   "rootFolderId": self.s["rootFolderId"], "id": p["id"]},
                    "actions": ["open"]}
        self.assertEqual(self.call("getFileDeepLink", personal)["status"], 10904)


if __name__ == "__main__":
    unittest.main()
