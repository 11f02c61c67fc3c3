"""The control API of the gateway, for tests: under /__control on the gateway's own HTTPS
port (a path a real server does not have) and, when asked for, on a plain-HTTP port of its
own. Every body is JSON; errors answer 400 or 404 with {"error": text}.

  GET    /__control/health              {"ok": true}
  GET    /__control/requests            the record: {"requests": [...]}; query items
                                        call=NAME, path=PATH, since=SEQ filter it;
                                        summary=1 answers {"total": n, "calls": {call: n}}
                                        instead, counting every request since the last
                                        clearing (beyond the record's limit too)
  DELETE /__control/requests            empties the record
  GET    /__control/faults              the installed rules
  POST   /__control/faults              installs a rule (or a list of rules); {"ids": [...]}
  DELETE /__control/faults              removes every rule
  DELETE /__control/faults/ID           removes one rule
  POST   /__control/release             ends every hanging request (they answer normally)
  GET    /__control/sessions            the web sessions
  POST   /__control/sessions            creates a session: {"username", "sessionId",
                                        "xsrfToken", "transportKey" (64 hex digits)}, each
                                        optional (drawn at random; username "demo"); answers
                                        the session with all four values
  DELETE /__control/sessions/ID         ends a session (later calls with it get 401)
  GET    /__control/config              the answers' settings (client versions, cookies)
  POST   /__control/config              merges settings
  GET    /__control/tree                accounts and safes with their folders, files
                                        (size, uploadDate, checksum "sha256:<hex>") and trash
  POST   /__control/safes               {"name", "type" PERSONAL|TEAM, "members"
                                        {user: role}, "quota", "withTrash", "safeId"}
  POST   /__control/folders             {"safeId", "path"}: creates the folders of path
  POST   /__control/files               {"safeId", "path", "content" (text) or
                                        "contentBase64" or "contentSize" (that many bytes
                                        0, 1, .. 255, 0, ..), "uploadDate"}: stores a file;
                                        {"safeId", "files": [{"path", "content" or
                                        "contentBase64", "uploadDate"}, ...]} stores them
                                        in order: {"count": n}
  GET    /__control/file?safeId=N&path=P   a file with its content in base64
  POST   /__control/move                {"safeId", "path", "to"}: moves and/or renames the
                                        file or folder at path to the path "to" (whose
                                        folder exists), as another device would
  POST   /__control/snapshot            keeps a copy of every safe's tree (one at a time)
  POST   /__control/restore             puts the trees of the snapshot back; 404 without one
  GET    /__control/statistics          the statistics records received
  POST   /__control/reset               removes rules and the record, releases hangs;
                                        {"sessions": true} also ends every session (the
                                        snapshot stays)
"""

import json
import logging
from urllib.parse import parse_qs

from aiohttp import web

import gw_crypto as crypto
from gw_faults import Fault, FaultError
from gw_model import ModelError, split_path

log = logging.getLogger("gateway.control")


class ControlError(Exception):
    def __init__(self, message, status=400):
        super().__init__(message)
        self.status = status


def _answer(value, status=200):
    return web.Response(status=status, text=json.dumps(value),
                        content_type="application/json")


class Control:
    def __init__(self, gateway):
        self.gateway = gateway
        self.model = gateway.model
        self.snapshot = None
        self.routes = {
            ("GET", "/health"): self.health,
            ("GET", "/requests"): self.get_requests,
            ("DELETE", "/requests"): self.clear_requests,
            ("GET", "/faults"): self.get_faults,
            ("POST", "/faults"): self.add_faults,
            ("DELETE", "/faults"): self.clear_faults,
            ("POST", "/release"): self.release,
            ("GET", "/sessions"): self.get_sessions,
            ("POST", "/sessions"): self.add_session,
            ("GET", "/config"): self.get_config,
            ("POST", "/config"): self.set_config,
            ("GET", "/tree"): self.get_tree,
            ("POST", "/safes"): self.add_safe,
            ("POST", "/folders"): self.add_folders,
            ("POST", "/files"): self.add_file,
            ("GET", "/file"): self.get_file,
            ("POST", "/move"): self.move,
            ("POST", "/trash"): self.trash,
            ("POST", "/snapshot"): self.take_snapshot,
            ("POST", "/restore"): self.restore_snapshot,
            ("GET", "/statistics"): self.get_statistics,
            ("POST", "/reset"): self.reset,
        }
        # routes with one trailing id: (method, prefix) -> handler(id)
        self.id_routes = {
            ("DELETE", "/faults/"): self.remove_fault,
            ("DELETE", "/sessions/"): self.remove_session,
        }

    async def handle(self, request, subpath):
        try:
            body = await request.read()
            try:
                payload = json.loads(body.decode("utf-8")) if body else {}
            except (UnicodeDecodeError, ValueError):
                raise ControlError("body is not JSON")
            query = {k: v[-1] for k, v in parse_qs(request.query_string).items()}
            handler = self.routes.get((request.method, subpath))
            if handler is not None:
                return _answer(handler(payload, query))
            for (method, prefix), id_handler in self.id_routes.items():
                if request.method == method and subpath.startswith(prefix):
                    return _answer(id_handler(subpath[len(prefix):]))
            raise ControlError("no control call %s %s" % (request.method, subpath), 404)
        except ControlError as exc:
            return _answer({"error": str(exc)}, exc.status)
        except (FaultError, ModelError, ValueError, crypto.CryptoError) as exc:
            return _answer({"error": str(exc)}, 400)
        except (TypeError, AttributeError, KeyError) as exc:  # members of the wrong type
            return _answer({"error": "malformed control request: %r" % exc}, 400)

    # ---- handlers ----

    def health(self, payload, query):
        return {"ok": True}

    def get_requests(self, payload, query):
        if query.get("summary") == "1":
            return self.gateway.recorder.summary()
        since = int(query.get("since", "0"))
        return {"requests": self.gateway.recorder.query(query.get("call"), query.get("path"),
                                                        since)}

    def clear_requests(self, payload, query):
        self.gateway.recorder.clear()
        return {"ok": True}

    def get_faults(self, payload, query):
        return {"faults": self.gateway.faults.to_json()}

    def add_faults(self, payload, query):
        specs = payload if isinstance(payload, list) else [payload]
        for spec in specs:  # all or nothing
            Fault(spec)
        return {"ids": [self.gateway.faults.add(spec).id for spec in specs]}

    def clear_faults(self, payload, query):
        self.gateway.faults.clear()
        return {"ok": True}

    def remove_fault(self, rule_id):
        if not rule_id.isdigit() or not self.gateway.faults.remove(int(rule_id)):
            raise ControlError("no fault %s" % rule_id, 404)
        return {"ok": True}

    def release(self, payload, query):
        self.gateway.release_hangs()
        return {"ok": True}

    def get_sessions(self, payload, query):
        return {"sessions": [s.to_json() for s in self.model.sessions.values()]}

    def add_session(self, payload, query):
        _object(payload)
        session = self.model.create_session(payload.get("username", "demo"),
                                            payload.get("sessionId"),
                                            payload.get("xsrfToken"),
                                            payload.get("transportKey"))
        return session.to_json()

    def remove_session(self, session_id):
        if self.model.sessions.pop(session_id, None) is None:
            raise ControlError("no session %s" % session_id, 404)
        return {"ok": True}

    def get_config(self, payload, query):
        return self.gateway.config

    def set_config(self, payload, query):
        _object(payload)
        for key, value in payload.items():
            if key not in self.gateway.config:
                raise ControlError("unknown setting %r" % key)
            self.gateway.config[key] = value
        return self.gateway.config

    def get_tree(self, payload, query):
        return self.model.tree_json()

    def _safe(self, safe_id):
        safe = self.model.safes.get(safe_id)
        if safe is None:
            raise ControlError("no safe %r" % safe_id, 404)
        return safe

    def add_safe(self, payload, query):
        _object(payload)
        safe = self.model.add_safe(payload.get("name", "Safe"), payload.get("type", "PERSONAL"),
                                   payload.get("members", {"demo": "ADMIN"}),
                                   payload.get("quota", 10 * 1024 ** 3),
                                   payload.get("withTrash", True), payload.get("safeId"))
        return self.model.safe_json(safe)

    def add_folders(self, payload, query):
        _object(payload)
        safe = self._safe(payload.get("safeId"))
        folder = self.model.make_folders(safe, payload.get("path", ""))
        return folder.to_json(self.model)

    def add_file(self, payload, query):
        _object(payload)
        safe = self._safe(payload.get("safeId"))
        if "files" in payload:
            specs = payload["files"]
            if not isinstance(specs, list):
                raise ControlError("files must be a list")
            for spec in specs:
                _object(spec)
            files = [(spec.get("path", ""), self._content(spec), spec.get("uploadDate"))
                     for spec in specs]
            for path, content, upload_date in files:
                self.model.put_file(safe, path, content, upload_date)
            return {"count": len(files)}
        node = self.model.put_file(safe, payload.get("path", ""), self._content(payload),
                                   payload.get("uploadDate"))
        return node.to_json(self.model)

    @staticmethod
    def _content(spec):
        if "contentBase64" in spec:
            return crypto.unb64(spec["contentBase64"])
        if "contentSize" in spec:
            size = spec["contentSize"]
            if not isinstance(size, int) or isinstance(size, bool) or not 0 <= size <= 1 << 31:
                raise ControlError("contentSize must be a byte count")
            return (bytes(range(256)) * (size // 256 + 1))[:size]
        return spec.get("content", "").encode("utf-8")

    def get_file(self, payload, query):
        safe = self._safe(int(query.get("safeId", "0")))
        node = self.model.find(safe, query.get("path", ""), trash=query.get("trash") == "1")
        if node is None or node.kind != "f":
            raise ControlError("no file %r" % query.get("path"), 404)
        result = node.to_json(self.model)
        result["contentBase64"] = crypto.b64(node.content)
        return result

    def move(self, payload, query):
        _object(payload)
        safe = self._safe(payload.get("safeId"))
        node = self.model.find(safe, payload.get("path", ""))
        if node is None:
            raise ControlError("no object %r" % payload.get("path"), 404)
        parts = split_path(payload.get("to", ""))
        if not parts:
            raise ControlError("to needs a name")
        folder = self.model.find(safe, "/".join(parts[:-1]))
        if folder is None or folder.kind != "d":
            raise ControlError("no folder for %r" % payload.get("to"), 404)
        self.model.relocate(node, folder, parts[-1])
        return node.to_json(self.model)

    def trash(self, payload, query):
        """Moves a file or folder (with what it holds) to the safe's trash, as a delete of
        another device does."""
        _object(payload)
        safe = self._safe(payload.get("safeId"))
        node = self.model.find(safe, payload.get("path", ""))
        if node is None:
            raise ControlError("no object %r" % payload.get("path"), 404)
        if node.parent_id is None or not safe.trash_root_folder_id:
            raise ControlError("%r cannot be trashed" % payload.get("path"))
        self.model.trash(node)
        return node.to_json(self.model)

    def take_snapshot(self, payload, query):
        self.snapshot = self.model.snapshot()
        return {"ok": True}

    def restore_snapshot(self, payload, query):
        if self.snapshot is None:
            raise ControlError("no snapshot", 404)
        self.model.restore(self.snapshot)
        return {"ok": True}

    def get_statistics(self, payload, query):
        return {"statistics": self.model.statistics}

    def reset(self, payload, query):
        _object(payload)
        self.gateway.faults.clear()
        self.gateway.recorder.clear()
        self.gateway.release_hangs()
        if payload.get("sessions"):
            self.model.sessions.clear()
            self.model.anonymous_xsrf.clear()
        return {"ok": True}


def _object(payload):
    if not isinstance(payload, dict):
        raise ControlError("body must be a JSON object")
