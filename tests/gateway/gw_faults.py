"""Fault injection: rules that the tests install through the control API and that change how
the gateway answers matching calls.

A rule matches by call name ("getSafes", "*" for every call) or by exact request path, and
applies to the next `times` matching requests (every one when `times` is absent). The first
installed rule that matches wins; a request consumes at most one rule.

Rule members (all optional except the match):
  call / path        what it matches
  times              how many requests it applies to
  skip               how many matching requests pass untouched before it applies (they use
                     none of its times, and the next rule may take them)
  delayMs            wait before answering (then answer as below, or normally)
  hang               never answer; the request stays open until the client gives up, the
                     hang is released (POST /__control/release) or the gateway stops
  drop               "beforeReply": close the connection without a reply (the call does
                     not run); "afterCall": run the call (its changes stay), then close the
                     connection without its reply; "midBody": send the status, headers and
                     half the body, then close
  httpStatus         answer with this HTTP status instead of running the call; with
                     "headers" (e.g. {"X-SYNC-DELAY": "30"}) and "body" (JSON) or
                     "bodyText" (raw text); default body {"status": N, "message": reason}
  envelopeStatus     after the checks, answer HTTP 200 with the envelope
                     {"status": N, "message": message} (encrypted for encrypted calls)
  envelopeError      the same with the error shape {"error": text, "code": code}
  message, code      the envelope's message and code
  replyBody          after the checks, the reply body (plain calls) or the plaintext that is
                     encrypted (encrypted calls) as this JSON value, written compactly;
                     "replyText" gives it as raw text ("" for an empty payload)
  transportIv        encrypted replies and downloads: "missing" (no header), "empty",
                     "wrong" (a different random IV), "short" (8 bytes), "invalid" (no base64)
  encryptedData      encrypted replies: this text as the "data" member
  encryptedBody      encrypted replies: this raw text as the whole HTTP body
  download           downloads: "truncate" (content cut by truncateBytes, default half,
                     encrypted correctly), "corrupt" (ciphertext changed so the padding
                     check fails), "jsonError" (a JSON error envelope with Content-Type
                     application/json instead of the content), "empty" (no body)
  truncateBytes      bytes cut by "truncate"
  trickleMs          downloads: send the body in pieces with this pause between them
  trickleChunks      the number of pieces of "trickleMs" (default 8)
  stall              downloads: send half the body, then nothing more (the connection stays
                     open until the client gives up, the hang is released or the gateway stops)
"""

import itertools

DROP_MODES = ("beforeReply", "afterCall", "midBody")
IV_MODES = ("missing", "empty", "wrong", "short", "invalid")
DOWNLOAD_MODES = ("truncate", "corrupt", "jsonError", "empty")

_FIELDS = {
    "call": str, "path": str, "times": int, "skip": int, "delayMs": int, "hang": bool, "drop": str,
    "httpStatus": int, "headers": dict, "body": object, "bodyText": str,
    "envelopeStatus": int, "envelopeError": str, "message": str, "code": int,
    "replyBody": object, "replyText": str, "transportIv": str, "encryptedData": str,
    "encryptedBody": str, "download": str, "truncateBytes": int, "trickleMs": int,
    "trickleChunks": int, "stall": bool,
}


class FaultError(ValueError):
    """A malformed rule."""


class Fault:
    _ids = itertools.count(1)

    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise FaultError("a fault rule is a JSON object")
        for key, value in spec.items():
            kind = _FIELDS.get(key)
            if kind is None:
                raise FaultError("unknown fault member %r" % key)
            if kind is int and (not isinstance(value, int) or isinstance(value, bool)):
                raise FaultError("fault member %r must be an integer" % key)
            if kind in (str, bool, dict) and not isinstance(value, kind):
                raise FaultError("fault member %r must be a %s" % (key, kind.__name__))
        if "call" not in spec and "path" not in spec:
            raise FaultError("a fault rule needs 'call' or 'path'")
        for key, allowed in (("drop", DROP_MODES), ("transportIv", IV_MODES),
                             ("download", DOWNLOAD_MODES)):
            if key in spec and spec[key] not in allowed:
                raise FaultError("%s must be one of %s" % (key, ", ".join(allowed)))
        if spec.get("times", 1) < 1:
            raise FaultError("times must be at least 1")
        if spec.get("skip", 0) < 0:
            raise FaultError("skip must not be negative")
        if "httpStatus" in spec and not 100 <= spec["httpStatus"] <= 599:
            raise FaultError("httpStatus out of range")
        self.spec = dict(spec)
        self.id = next(Fault._ids)
        self.remaining = spec.get("times")
        self.to_skip = spec.get("skip", 0)
        self.hits = 0

    def get(self, key, default=None):
        return self.spec.get(key, default)

    def __contains__(self, key):
        return key in self.spec

    def matches(self, call_name, path):
        if "path" in self.spec and self.spec["path"] != path:
            return False
        if "call" in self.spec and self.spec["call"] not in ("*", call_name):
            return False
        return True

    @property
    def replaces_request(self):
        """The HTTP answer is the rule's own; the call does not run."""
        return "httpStatus" in self.spec

    @property
    def replaces_payload(self):
        """The checks run, then the rule's payload is answered instead of the call's."""
        return any(k in self.spec for k in ("envelopeStatus", "envelopeError", "replyBody",
                                            "replyText"))

    def to_json(self):
        d = dict(self.spec)
        d["id"] = self.id
        d["hits"] = self.hits
        d["remaining"] = self.remaining
        return d


class FaultTable:
    def __init__(self):
        self.rules = []

    def add(self, spec):
        rule = Fault(spec)
        self.rules.append(rule)
        return rule

    def remove(self, rule_id):
        before = len(self.rules)
        self.rules = [r for r in self.rules if r.id != rule_id]
        return len(self.rules) != before

    def clear(self):
        self.rules = []

    def take(self, call_name, path):
        """The first rule matching the request, counted as used; None when none matches."""
        for rule in self.rules:
            if rule.matches(call_name, path):
                if rule.to_skip > 0:
                    rule.to_skip -= 1
                    continue
                rule.hits += 1
                if rule.remaining is not None:
                    rule.remaining -= 1
                    if rule.remaining == 0:
                        self.rules.remove(rule)
                return rule
        return None

    def to_json(self):
        return [r.to_json() for r in self.rules]
