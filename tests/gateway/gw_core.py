"""The gateway's request pipeline: route table, the checks a real server makes (session
cookie, XSRF token, transport encryption, body shape), fault injection, replies and the
request record.

Every request that is not for the control API goes through `Gateway.handle`:
  1. the body is read and the request is recorded (headers, cookies, body, the client's
     port: requests with the same port came over the same connection);
  2. the first matching fault rule is taken (delay, hang, dropped connection, HTTP status);
  3. the route's checks run: method, session cookie (non-public calls), XSRF header,
     content type, transport encryption; a failure ends in the refusal reply;
  4. the route's handler builds the reply, unless a fault replaces its payload;
  5. the reply is encrypted where the call is encrypted, faults on the reply are applied
     (IV header, encrypted data, download corruption, connection dropped mid-body) and it is
     sent; the record receives the status, headers and decrypted reply.

Refusals (all JSON):
  unknown path                     HTTP 404 {"status": 404, "message": "Not Found"}
  other method than POST           HTTP 405
  non-public call without a known
  JSESSIONID cookie                HTTP 401 {"status": 401, "message": "Unauthorized"}
  missing or wrong X-XSRF-TOKEN    HTTP 403 {"status": 403, "message": "Invalid XSRF token"}
  JSON body with another type      HTTP 415
  unreadable body or encryption    HTTP 400 {"error": "ValidationException", "code": 400, ...}
  request members (plain calls)    HTTP 200 {"error": "ValidationException", "code": 400, ...}
  request members (encrypted)      HTTP 200, encrypted {"status": 10901, "message": ...}
"""

import asyncio
import json
import logging
import os
import time

from aiohttp import web
from multidict import CIMultiDict

import gw_crypto as crypto
from gw_faults import FaultTable

log = logging.getLogger("gateway")

CONTROL_PREFIX = "/__control"
IV_HEADER = "X-Transport-IV"
XSRF_HEADER = "X-XSRF-TOKEN"
SESSION_COOKIE = "JSESSIONID"
XSRF_COOKIE = "XSRF-TOKEN"

PLAIN = "plain"            # JSON request, plain reply envelope
ENCRYPTED = "encrypted"    # {"data": base64} request, encrypted reply
MULTIPART = "multipart"    # multipart upload of encrypted details and contents
DOWNLOAD = "download"      # encrypted request, raw encrypted content as reply

BODY_NONE = "none"         # the request carries an empty body
BODY_JSON = "json"         # the request carries a JSON object (encrypted for encrypted calls)
BODY_ANY = "any"           # the handler reads the body itself

JSON_TYPE = "application/json"
RECORD_BODY_LIMIT = 64 * 1024
VALIDATION_STATUS = 10901


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def status_envelope(status, message=None, data=None):
    env = {"status": status}
    if message is not None:
        env["message"] = message
    if data is not None:
        env["data"] = data
    return env


def error_envelope(error, code=None, **extra):
    env = {"error": error}
    if code is not None:
        env["code"] = code
    env.update(extra)
    return env


# ---- replies ----

class Reply:
    def __init__(self, status=200, headers=None):
        self.status = status
        # a dict or a list of (name, value) pairs (several Set-Cookie lines)
        self.headers = list(headers.items()) if isinstance(headers, dict) else list(headers or [])


class JsonReply(Reply):
    """A plain JSON body: a JSON value, or raw bytes written as they are."""

    def __init__(self, payload, status=200, headers=None, content_type=JSON_TYPE):
        super().__init__(status, headers)
        self.payload = payload
        self.content_type = content_type


class EncryptedReply(Reply):
    """A reply whose plaintext (a JSON value, or raw bytes) travels encrypted under the
    session's key: body {"data": base64}, IV in "X-Transport-IV"."""

    def __init__(self, plaintext, status=200, headers=None):
        super().__init__(status, headers)
        self.plaintext = plaintext


class ContentReply(Reply):
    """A download: the file's contents encrypted as a raw stream."""

    def __init__(self, content, status=200, headers=None):
        super().__init__(status, headers)
        self.content = content


class Refusal(Exception):
    def __init__(self, reply, reason):
        super().__init__(reason)
        self.reply = reply
        self.reason = reason


def _refuse(status, envelope, reason):
    return Refusal(JsonReply(envelope, status=status), reason)


# ---- routes and calls ----

class Route:
    def __init__(self, name, path, handler, kind=PLAIN, public=False, xsrf=True,
                 body=BODY_JSON):
        self.name = name
        self.path = path
        self.handler = handler
        self.kind = kind
        self.public = public
        self.xsrf = xsrf
        self.body = body


def parse_cookies(headers):
    pairs = []
    for line in headers.getall("Cookie", []):
        for item in line.split(";"):
            item = item.strip()
            if not item:
                continue
            name, _, value = item.partition("=")
            pairs.append([name.strip(), value.strip()])
    first = {}
    for name, value in pairs:
        first.setdefault(name, value)
    return pairs, first


class Call:
    """One request on its way through the pipeline."""

    def __init__(self, gateway, request, path, body, route, record, fault):
        self.gateway = gateway
        self.model = gateway.model
        self.request = request
        self.path = path
        self.body = body
        self.route = route
        self.record = record
        self.fault = fault
        self.cookie_list, self.cookies = parse_cookies(request.headers)
        self.session = None
        self.json = None        # the plain JSON body
        self.iv = None          # the request's transport IV
        self.plaintext = None   # the decrypted request body
        self.data = None        # the decrypted request body as JSON
        self.parts = None       # multipart parts: name -> headers and bytes
        self.file_content = None  # the decrypted file part of an upload

    @property
    def account(self):
        return self.model.account(self.session.username) if self.session else None

    def invalid(self, detail):
        """The refusal of a request whose members are wrong."""
        if self.route.kind == PLAIN:
            return Refusal(JsonReply(error_envelope("ValidationException", 400, details=detail)),
                           detail)
        if self.route.kind == DOWNLOAD:
            return Refusal(JsonReply(status_envelope(VALIDATION_STATUS,
                                                     "ValidationException: " + detail)), detail)
        return Refusal(EncryptedReply(status_envelope(VALIDATION_STATUS,
                                                      "ValidationException: " + detail)), detail)

    def failure(self, status, message):
        """A call-level failure in the envelope of the call's kind."""
        env = status_envelope(status, message)
        if self.route.kind in (ENCRYPTED, MULTIPART):
            return EncryptedReply(env)
        return JsonReply(env)

    def member(self, obj, name, kind, required=True, where=None):
        """Reads obj[name] of JSON type kind (str, int, bool, dict, list); refuses the request
        when it is missing (and required) or of another type."""
        label = "%s.%s" % (where, name) if where else name
        if not isinstance(obj, dict):
            raise self.invalid("'%s' is not an object" % (where or "body"))
        if name not in obj:
            if required:
                raise self.invalid("missing member '%s'" % label)
            return None
        value = obj[name]
        ok = isinstance(value, kind)
        if kind is int:
            ok = isinstance(value, int) and not isinstance(value, bool)
        if not ok:
            raise self.invalid("member '%s' is not a %s" % (label, _type_name(kind)))
        return value


def _type_name(kind):
    if isinstance(kind, tuple):
        return "number"
    return {str: "string", int: "integer", bool: "boolean", dict: "object",
            list: "array"}.get(kind, kind.__name__)


# ---- record ----

class Recorder:
    """The requests received: the last `limit` entries in full, and a count per call of all of
    them since the last clearing (a limit of 0 keeps counts only, for long benchmark runs)."""

    def __init__(self, limit=20000):
        self.entries = []
        self.limit = limit
        self.seq = 0
        self.counts = {}

    def start(self, request, path, body, route):
        self.seq += 1
        call = route.name if route else None
        self.counts[call] = self.counts.get(call, 0) + 1
        if self.limit <= 0:
            return {"seq": self.seq, "path": path, "call": call, "outcome": "pending"}
        cookie_list, cookies = parse_cookies(request.headers)
        entry = {
            "seq": self.seq,
            "time": time.time(),
            "method": request.method,
            "path": path,
            "query": request.raw_path.partition("?")[2],
            "call": route.name if route else None,
            "httpVersion": "%d.%d" % (request.version.major, request.version.minor),
            "clientPort": _client_port(request),
            "alpn": _alpn(request),
            "headers": [[k, v] for k, v in request.headers.items()],
            "cookies": cookies,
            "cookieList": cookie_list,
            "bodyLength": len(body),
            "outcome": "pending",
        }
        try:
            entry["body"] = body[:RECORD_BODY_LIMIT].decode("utf-8")
        except UnicodeDecodeError:
            entry["body"] = None
            entry["bodyBase64"] = crypto.b64(body[:RECORD_BODY_LIMIT])
        self.entries.append(entry)
        if len(self.entries) > self.limit:
            del self.entries[0]
        return entry

    def summary(self):
        """{"total": n, "calls": {call: n}} since the last clearing; unknown paths count under
        the call name "" ."""
        calls = {("" if k is None else k): v for k, v in self.counts.items()}
        return {"total": sum(calls.values()), "calls": calls}

    def query(self, call=None, path=None, since=0):
        return [e for e in self.entries
                if e["seq"] > since and (call is None or e["call"] == call)
                and (path is None or e["path"] == path)]

    def clear(self):
        self.entries = []
        self.counts = {}


def _client_port(request):
    """The client's TCP port: requests with the same port came over the same connection."""
    peer = request.transport.get_extra_info("peername") if request.transport else None
    return peer[1] if peer else None


def _alpn(request):
    """The application protocol the TLS handshake agreed on ("http/1.1"); None without TLS or
    when the client offered none."""
    tls = request.transport.get_extra_info("ssl_object") if request.transport else None
    return tls.selected_alpn_protocol() if tls else None


def _json_or_text(data):
    try:
        return json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError:
            return {"base64": crypto.b64(data)}


# ---- the gateway ----

DEFAULT_CONFIG = {
    # per client type: the versions the client-versions call answers
    "clientVersions": {"sync_mac": {"compatibleVersion": "1.0.0", "latestVersion": "1.0.0"}},
    # the XSRF initialisation sets the JSESSIONID and XSRF-TOKEN cookies as well
    "setCookies": False,
}


class Gateway:
    def __init__(self, model, record_limit=20000):
        self.model = model
        self.routes = {}
        self.faults = FaultTable()
        self.recorder = Recorder(record_limit)
        self.config = json.loads(json.dumps(DEFAULT_CONFIG))
        self.control = None
        self._release = None
        self._hanging = set()

    def add(self, route):
        if route.path in self.routes:
            raise ValueError("route %s registered twice" % route.path)
        self.routes[route.path] = route

    def route_named(self, name):
        for r in self.routes.values():
            if r.name == name:
                return r
        return None

    # hangs

    def release_hangs(self):
        if self._release is not None:
            self._release.set()
        self._release = None

    async def _hang(self):
        if self._release is None:
            self._release = asyncio.Event()
        await self._release.wait()

    # entry point of every request

    async def handle(self, request):
        path = request.raw_path.partition("?")[0]
        if self.control is not None and (path == CONTROL_PREFIX
                                         or path.startswith(CONTROL_PREFIX + "/")):
            return await self.control.handle(request, path[len(CONTROL_PREFIX):])
        body = await request.read()
        route = self.routes.get(path)
        record = self.recorder.start(request, path, body, route)
        fault = self.faults.take(route.name if route else None, path)
        call = Call(self, request, path, body, route, record, fault)
        if fault is not None:
            record["fault"] = fault.id
        try:
            response = await self._serve(call)
        except asyncio.CancelledError:
            record["outcome"] = "cancelled"
            log.info("%s %s: client went away", request.method, path)
            raise
        log.info("%s %s -> %s", request.method, path, record.get("outcome"))
        return response

    async def _serve(self, call):
        fault, record = call.fault, call.record
        if fault is not None:
            if fault.get("delayMs"):
                await asyncio.sleep(fault.get("delayMs") / 1000.0)
            if fault.get("hang"):
                record["outcome"] = "hanging"
                await self._hang()
                record["outcome"] = "released"
            if fault.get("drop") == "beforeReply":
                record["outcome"] = "dropped"
                return self._drop(call.request)
        reply = await self._reply_for(call)
        if fault is not None and fault.get("drop") == "afterCall":
            record["outcome"] = "dropped after the call"
            return self._drop(call.request)
        return await self._send(call, reply)

    async def _reply_for(self, call):
        fault, route = call.fault, call.route
        if fault is not None and fault.replaces_request:
            return _fault_http_reply(fault)
        if route is None:
            call.record["refused"] = "unknown path"
            return JsonReply(status_envelope(404, "Not Found"), status=404)
        if call.request.method != "POST":
            call.record["refused"] = "method not allowed"
            return JsonReply(status_envelope(405, "Method Not Allowed"), status=405,
                             headers={"Allow": "POST"})
        try:
            self._check(call)
            if fault is not None and fault.replaces_payload:
                return _fault_payload_reply(call, fault)
            return await route.handler(call)
        except Refusal as refusal:
            call.record["refused"] = refusal.reason
            return refusal.reply
        except Exception as exc:  # a gateway fault must not take the gateway down
            log.exception("%s: handler failed", route.name)
            call.record["error"] = repr(exc)
            return JsonReply(status_envelope(500, "Internal Server Error"), status=500)

    # ---- the checks of a real server ----

    def _check(self, call):
        route, request, record = call.route, call.request, call.record
        sid = call.cookies.get(SESSION_COOKIE)
        call.session = self.model.sessions.get(sid) if sid else None
        record["session"] = call.session.session_id if call.session else None
        if not route.public and call.session is None:
            raise _refuse(401, status_envelope(401, "Unauthorized"),
                          "no known session cookie" if sid else "no session cookie")
        if route.xsrf:
            header = request.headers.get(XSRF_HEADER, "")
            cookie = call.cookies.get(XSRF_COOKIE, "")
            forbidden = status_envelope(403, "Invalid XSRF token")
            if not header:
                raise _refuse(403, forbidden, "missing XSRF header")
            if cookie and cookie != header:
                raise _refuse(403, forbidden, "XSRF cookie and header differ")
            if call.session is not None:
                if header != call.session.xsrf_token:
                    raise _refuse(403, forbidden, "XSRF token is not the session's")
            elif not self.model.is_issued_xsrf(header):
                raise _refuse(403, forbidden, "XSRF token was not issued")
        if route.kind == PLAIN:
            self._check_plain_body(call)
        elif route.kind == ENCRYPTED:
            self._check_encrypted(call)
        elif route.kind == DOWNLOAD:
            self._check_download(call)
        elif route.kind == MULTIPART:
            self._check_multipart(call)

    @staticmethod
    def _bad(reason):
        return _refuse(400, error_envelope("ValidationException", 400, details=reason), reason)

    def _require_json_type(self, call):
        ctype = call.request.headers.get("Content-Type", "")
        if ctype.split(";")[0].strip().lower() != JSON_TYPE:
            raise _refuse(415, status_envelope(415, "Unsupported Media Type"),
                          "content type %r" % ctype)

    def _json_object(self, call, data, what):
        try:
            value = json.loads(data.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise self._bad("%s is not JSON" % what)
        if not isinstance(value, dict):
            raise self._bad("%s is not a JSON object" % what)
        return value

    def _check_plain_body(self, call):
        if call.route.body == BODY_NONE:
            if call.body:
                raise self._bad("the call takes no body")
            return
        if call.route.body == BODY_JSON:
            self._require_json_type(call)
            call.json = self._json_object(call, call.body, "body")
            call.record["json"] = call.json

    def _request_iv(self, call):
        text = call.request.headers.get(IV_HEADER)
        if text is None:
            raise self._bad("missing %s header" % IV_HEADER)
        try:
            iv = crypto.unb64(text)
        except crypto.CryptoError:
            raise self._bad("%s is not base64" % IV_HEADER)
        if len(iv) != crypto.IV_LENGTH:
            raise self._bad("%s is %d bytes, not %d" % (IV_HEADER, len(iv), crypto.IV_LENGTH))
        call.iv = iv
        call.record["iv"] = text
        return iv

    def _decrypt(self, call, data_text, iv, what):
        try:
            ciphertext = crypto.unb64(data_text)
        except crypto.CryptoError:
            raise self._bad("%s is not base64" % what)
        try:
            return crypto.decrypt(ciphertext, call.session.key, iv)
        except crypto.CryptoError as exc:
            raise self._bad("%s cannot be decrypted: %s" % (what, exc))

    def _decrypted_object(self, call, plaintext):
        call.plaintext = plaintext
        call.record["decrypted"] = _json_or_text(plaintext)
        call.record["decryptedCompact"] = _is_compact(plaintext)
        call.data = self._json_object(call, plaintext, "decrypted body")
        return call.data

    def _check_encrypted(self, call):
        iv = self._request_iv(call)
        if call.route.body == BODY_NONE:
            if call.body:
                raise self._bad("the call takes no body")
            return
        self._require_json_type(call)
        outer = self._json_object(call, call.body, "body")
        call.record["json"] = outer
        if set(outer) != {"data"} or not isinstance(outer["data"], str):
            raise self._bad("body must be {\"data\": base64}")
        self._decrypted_object(call, self._decrypt(call, outer["data"], iv, "data"))

    def _check_download(self, call):
        iv = self._request_iv(call)
        self._require_json_type(call)
        outer = self._json_object(call, call.body, "body")
        call.record["json"] = outer
        if not isinstance(outer.get("data"), str) or not isinstance(outer.get("iv"), str):
            raise self._bad("body must be {\"data\": base64, \"iv\": base64}")
        if outer["iv"] != call.request.headers.get(IV_HEADER):
            raise self._bad("body iv and %s differ" % IV_HEADER)
        self._decrypted_object(call, self._decrypt(call, outer["data"], iv, "data"))

    def _check_multipart(self, call):
        iv = self._request_iv(call)
        ctype = call.request.headers.get("Content-Type", "")
        boundary = None
        for item in ctype.split(";")[1:]:
            key, _, value = item.strip().partition("=")
            if key.lower() == "boundary":
                boundary = value.strip('"')
        if ctype.split(";")[0].strip().lower() != "multipart/form-data" or not boundary:
            raise _refuse(415, status_envelope(415, "Unsupported Media Type"),
                          "content type %r" % ctype)
        parts = parse_multipart(call.body, boundary.encode("latin-1"))
        if parts is None:
            raise self._bad("malformed multipart body")
        call.parts = parts
        call.record["parts"] = {name: {"headers": p["headers"], "length": len(p["data"])}
                                for name, p in parts.items()}
        details = parts.get("fileUploadDetails")
        content = parts.get("file")
        if details is None or content is None:
            raise self._bad("multipart body needs the parts fileUploadDetails and file")
        outer = self._json_object(call, bytes(details["data"]), "fileUploadDetails")
        if set(outer) != {"data"} or not isinstance(outer["data"], str):
            raise self._bad("fileUploadDetails must be {\"data\": base64}")
        self._decrypted_object(call, self._decrypt(call, outer["data"], iv,
                                                   "fileUploadDetails"))
        try:
            call.file_content = crypto.decrypt(content["data"], call.session.key, iv)
        except crypto.CryptoError as exc:
            raise self._bad("file part cannot be decrypted: %s" % exc)
        call.record["fileLength"] = len(call.file_content)

    # ---- sending ----

    def _drop(self, request):
        transport = request.transport
        if transport is not None:
            transport.abort()
        return web.Response(status=500)

    async def _send(self, call, reply):
        fault, record = call.fault, call.record
        status, headers, body = self._render(call, reply)
        record["response"] = {"status": status, "headers": [[k, v] for k, v in headers.items()],
                              "bodyLength": len(body)}
        if isinstance(reply, EncryptedReply):
            record["response"]["decrypted"] = _json_or_text(_plain_bytes(reply.plaintext))
        elif isinstance(reply, JsonReply):
            record["response"]["body"] = _json_or_text(_plain_bytes(reply.payload))
        if fault is not None and fault.get("drop") == "midBody":
            record["outcome"] = "dropped mid-body"
            resp = web.StreamResponse(status=status, headers=headers)
            resp.content_length = len(body)
            await resp.prepare(call.request)
            await resp.write(body[:len(body) // 2])
            await asyncio.sleep(0.05)
            if call.request.transport is not None:
                call.request.transport.abort()
            return resp
        if fault is not None and isinstance(reply, ContentReply) and (
                fault.get("trickleMs") or fault.get("stall")):
            return await self._send_slowly(call, status, headers, body)
        record["outcome"] = "replied %d" % status
        return web.Response(status=status, body=body, headers=headers)

    async def _send_slowly(self, call, status, headers, body):
        """A download that trickles (pieces with pauses) or stalls half-way."""
        fault, record = call.fault, call.record
        resp = web.StreamResponse(status=status, headers=headers)
        resp.content_length = len(body)
        await resp.prepare(call.request)
        if fault.get("stall"):
            record["outcome"] = "stalled"
            await resp.write(body[:len(body) // 2])
            await self._hang()
            return resp
        pieces = max(1, fault.get("trickleChunks", 8))
        size = -(-len(body) // pieces)
        for start in range(0, len(body), size):
            await resp.write(body[start:start + size])
            await asyncio.sleep(fault.get("trickleMs") / 1000.0)
        await resp.write_eof()
        record["outcome"] = "trickled %d" % status
        return resp

    def _render(self, call, reply):
        fault = call.fault
        headers = CIMultiDict(reply.headers)
        if isinstance(reply, JsonReply):
            headers.setdefault("Content-Type", reply.content_type + ";charset=UTF-8"
                               if reply.content_type == JSON_TYPE else reply.content_type)
            return reply.status, headers, _plain_bytes(reply.payload)
        if isinstance(reply, EncryptedReply):
            iv = crypto.new_iv()
            ciphertext = crypto.encrypt(_plain_bytes(reply.plaintext), call.session.key, iv)
            data = crypto.b64(ciphertext)
            if fault is not None and "encryptedData" in fault:
                data = fault.get("encryptedData")
            body = compact({"data": data})
            if fault is not None and "encryptedBody" in fault:
                body = fault.get("encryptedBody").encode("utf-8")
            headers["Content-Type"] = JSON_TYPE + ";charset=UTF-8"
            _set_iv_header(headers, iv, fault)
            return reply.status, headers, body
        if isinstance(reply, ContentReply):
            return self._render_content(call, reply, headers)
        raise TypeError("unknown reply %r" % reply)

    def _render_content(self, call, reply, headers):
        fault = call.fault
        mode = fault.get("download") if fault is not None else None
        content = reply.content
        if mode == "jsonError":
            headers["Content-Type"] = JSON_TYPE + ";charset=UTF-8"
            return 200, headers, compact(status_envelope(10904, "File not found"))
        if mode == "truncate":
            cut = fault.get("truncateBytes", max(1, len(content) // 2))
            content = content[:max(0, len(content) - cut)]
        iv = crypto.new_iv()
        ciphertext = crypto.encrypt(content, call.session.key, iv)
        if mode == "corrupt":
            ciphertext, iv = _break_padding(ciphertext, iv, call.session.key)
        if mode == "empty":
            ciphertext = b""
        headers["Content-Type"] = "application/octet-stream"
        _set_iv_header(headers, iv, fault)
        return reply.status, headers, ciphertext


def _plain_bytes(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    return compact(value)


def _is_compact(data):
    try:
        return compact(json.loads(data.decode("utf-8"))) == data
    except (UnicodeDecodeError, ValueError):
        return False


def _set_iv_header(headers, iv, fault):
    mode = fault.get("transportIv") if fault is not None else None
    if mode == "missing":
        return
    if mode == "empty":
        headers[IV_HEADER] = ""
    elif mode == "wrong":
        headers[IV_HEADER] = crypto.b64(bytes(b ^ 0x5A for b in iv))
    elif mode == "short":
        headers[IV_HEADER] = crypto.b64(iv[:8])
    elif mode == "invalid":
        headers[IV_HEADER] = "***not base64***"
    else:
        headers[IV_HEADER] = crypto.b64(iv)


def _break_padding(ciphertext, iv, key):
    """Changes the ciphertext (or, for a single block, the IV) so that the last plaintext byte
    becomes 0xFF: the padding check then fails for certain."""
    plain_last = crypto.decrypt(ciphertext, key, iv)
    pad = 16 - (len(plain_last) % 16) if len(plain_last) % 16 else 16
    flip = pad ^ 0xFF
    if len(ciphertext) >= 32:
        changed = bytearray(ciphertext)
        changed[-17] ^= flip
        return bytes(changed), iv
    changed_iv = bytearray(iv)
    changed_iv[15] ^= flip
    return ciphertext, bytes(changed_iv)


def _fault_http_reply(fault):
    status = fault.get("httpStatus")
    if "bodyText" in fault:
        payload = fault.get("bodyText").encode("utf-8")
    elif "body" in fault:
        payload = fault.get("body")
    else:
        payload = status_envelope(status, _reason(status))
    return JsonReply(payload, status=status, headers=fault.get("headers") or {})


def _reason(status):
    from http import HTTPStatus
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return "Status %d" % status


def _fault_payload_reply(call, fault):
    if "replyText" in fault:
        payload = fault.get("replyText").encode("utf-8")
    elif "replyBody" in fault:
        payload = fault.get("replyBody")
    elif "envelopeError" in fault:
        payload = error_envelope(fault.get("envelopeError"), fault.get("code"))
    else:
        payload = status_envelope(fault.get("envelopeStatus"), fault.get("message"))
    if call.route.kind in (ENCRYPTED, MULTIPART):
        return EncryptedReply(payload, headers=fault.get("headers") or {})
    return JsonReply(payload, headers=fault.get("headers") or {})


def parse_multipart(body, boundary):
    """Splits a multipart/form-data body into {name: {"headers": {...}, "data": bytes}};
    None when it is malformed. Strict about CRLF line ends and the closing delimiter. Large
    parts are sliced without extra copies of the whole body."""
    delim = b"--" + boundary
    if not body.startswith(delim + b"\r\n"):
        return None
    end = b"\r\n" + delim + b"--\r\n"
    if not body.endswith(end):
        return None
    view = memoryview(body)
    stop = len(body) - len(end)
    separator = b"\r\n" + delim + b"\r\n"
    parts = {}
    pos = len(delim) + 2
    while True:
        nxt = body.find(separator, pos, stop)
        chunk_end = stop if nxt < 0 else nxt
        head_end = body.find(b"\r\n\r\n", pos, chunk_end)
        if head_end < 0:
            return None
        headers = {}
        for line in bytes(view[pos:head_end]).split(b"\r\n"):
            name, colon, value = line.decode("latin-1").partition(":")
            if not colon:
                return None
            headers[name.strip()] = value.strip()
        disposition = headers.get("Content-Disposition", "")
        name = None
        for item in disposition.split(";")[1:]:
            key, _, value = item.strip().partition("=")
            if key == "name":
                name = value.strip('"')
        if not name or name in parts:
            return None
        parts[name] = {"headers": headers, "data": view[head_end + 4:chunk_end]}
        if nxt < 0:
            break
        pos = nxt + len(separator)
    return parts
