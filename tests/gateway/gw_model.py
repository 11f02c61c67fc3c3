"""In-memory state of the gateway: accounts, web sessions, issued XSRF tokens and the tree of
safes, folders, files and trash that the calls read and change.

Paths inside a safe are absolute texts below the safe's root folder: the root is "/", a
folder "/Docs", a file "/Docs/a.txt". Every folder and file has a numeric id that is unique
across the gateway; a safe's root and trash root are folders too.
"""

import copy
import datetime
import hashlib
import secrets

from gw_crypto import KEY_LENGTH, key_from_hex

PERSONAL = "PERSONAL"
TEAM = "TEAM"
SAFE_TYPES = (PERSONAL, TEAM)


class ModelError(Exception):
    """A request to change the tree that cannot be carried out (unknown object, name clash)."""


def utc_now_text():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (now.microsecond // 1000)


def checksum_of(content):
    return "sha256:" + hashlib.sha256(content).hexdigest()


def split_path(path):
    return [p for p in path.split("/") if p]


class Account:
    def __init__(self, username, user_id):
        self.username = username
        self.user_id = user_id

    def to_json(self):
        return {"username": self.username, "userId": self.user_id}


class Session:
    def __init__(self, session_id, xsrf_token, key, username):
        self.session_id = session_id
        self.xsrf_token = xsrf_token
        self.key = key
        self.username = username
        self.created = utc_now_text()

    def to_json(self):
        return {"sessionId": self.session_id, "xsrfToken": self.xsrf_token,
                "transportKey": self.key.hex(), "username": self.username,
                "created": self.created}


class Folder:
    kind = "d"

    def __init__(self, node_id, name, parent_id, safe_id):
        self.id = node_id
        self.name = name
        self.parent_id = parent_id
        self.safe_id = safe_id
        self.children = []  # ids, in creation order
        self.metadata_groups = []
        self.trashed_from = None  # original parent id while in the trash

    def to_json(self, model):
        return {"type": "d", "id": self.id, "name": self.name, "path": model.path_of(self),
                "parentId": self.parent_id,
                "children": [model.nodes[c].to_json(model) for c in self.children]}


class File:
    kind = "f"

    def __init__(self, node_id, name, parent_id, safe_id, content, upload_date):
        self.id = node_id
        self.name = name
        self.parent_id = parent_id
        self.safe_id = safe_id
        self.content = b""
        self.upload_date = upload_date
        self.read_status = False
        self.metadata_groups = []
        self.trashed_from = None
        self.set_content(content, upload_date)

    def set_content(self, content, upload_date=None):
        self.content = bytes(content)
        self.upload_date = upload_date or utc_now_text()

    @property
    def size(self):
        return len(self.content)

    @property
    def checksum(self):
        return checksum_of(self.content)

    def to_json(self, model):
        return {"type": "f", "id": self.id, "name": self.name, "path": model.path_of(self),
                "parentId": self.parent_id, "size": self.size, "checksum": self.checksum,
                "uploadDate": self.upload_date}


class Safe:
    def __init__(self, safe_id, safe_type, name, root_id, trash_id, quota):
        self.id = safe_id
        self.type = safe_type
        self.name = name
        self.root_folder_id = root_id
        self.trash_root_folder_id = trash_id  # 0 when the safe has no trash
        self.quota = quota
        self.active = True
        self.metadata = {}
        self.members = {}  # username -> role ("ADMIN", "VIEWER", "DOWNLOADER", ...)


class Model:
    def __init__(self):
        self.accounts = {}
        self.sessions = {}
        self.anonymous_xsrf = set()
        self.safes = {}
        self.nodes = {}
        self.statistics = []
        self._next_user = 1
        self._next_safe = 1
        self._next_node = 1000

    # ---- accounts and sessions ----

    def account(self, username, create=True):
        acc = self.accounts.get(username)
        if acc is None and create:
            acc = Account(username, self._next_user)
            self._next_user += 1
            self.accounts[username] = acc
        return acc

    def create_session(self, username, session_id=None, xsrf_token=None, key_hex=None):
        """Registers a web session as the desktop app would hand it over; missing values are
        drawn at random. Raises ValueError on a malformed value."""
        self.account(username)
        session_id = session_id or secrets.token_hex(16).upper()
        xsrf_token = xsrf_token or secrets.token_urlsafe(24)
        for label, value in (("sessionId", session_id), ("xsrfToken", xsrf_token)):
            if not isinstance(value, str) or any(c in value for c in ';, \t\r\n"'):
                raise ValueError("%s must be a cookie-safe text" % label)
        if key_hex is None:
            key = secrets.token_bytes(KEY_LENGTH)
        else:
            key = key_from_hex(key_hex)
        session = Session(session_id, xsrf_token, key, username)
        self.sessions[session_id] = session
        return session

    def issue_anonymous_xsrf(self):
        token = secrets.token_urlsafe(24)
        self.anonymous_xsrf.add(token)
        return token

    def is_issued_xsrf(self, token):
        if token in self.anonymous_xsrf:
            return True
        return any(s.xsrf_token == token for s in self.sessions.values())

    # ---- tree ----

    def _new_id(self):
        self._next_node += 1
        return self._next_node

    def add_safe(self, name, safe_type=PERSONAL, members=None, quota=10 * 1024 * 1024 * 1024,
                 with_trash=True, safe_id=None):
        if safe_type not in SAFE_TYPES:
            raise ModelError("unknown safe type %r" % safe_type)
        if safe_id is None:
            safe_id = self._next_safe
        if safe_id in self.safes:
            raise ModelError("safe %d exists" % safe_id)
        self._next_safe = max(self._next_safe, safe_id + 1)
        root = Folder(self._new_id(), "", None, safe_id)
        self.nodes[root.id] = root
        trash_id = 0
        if with_trash:
            trash = Folder(self._new_id(), "", None, safe_id)
            self.nodes[trash.id] = trash
            trash_id = trash.id
        safe = Safe(safe_id, safe_type, name, root.id, trash_id, quota)
        for username, role in (members or {}).items():
            self.account(username)
            safe.members[username] = role
        self.safes[safe_id] = safe
        return safe

    def safes_of(self, username):
        return [s for s in self.safes.values() if username in s.members]

    def used_bytes(self, safe):
        return sum(n.size for n in self.nodes.values()
                   if n.kind == "f" and n.safe_id == safe.id)

    def path_of(self, node):
        parts = []
        while node is not None and node.parent_id is not None:
            parts.append(node.name)
            node = self.nodes.get(node.parent_id)
        return "/" + "/".join(reversed(parts))

    def child_named(self, folder, name):
        for cid in folder.children:
            child = self.nodes[cid]
            if child.name == name:
                return child
        return None

    def find(self, safe, path, trash=False):
        node = self.nodes[safe.trash_root_folder_id if trash else safe.root_folder_id]
        for part in split_path(path):
            if node.kind != "d":
                return None
            node = self.child_named(node, part)
            if node is None:
                return None
        return node

    def _check_name(self, folder, name, ignore=None):
        if not name or "/" in name or name in (".", ".."):
            raise ModelError("invalid name %r" % name)
        other = self.child_named(folder, name)
        if other is not None and other is not ignore:
            raise ModelError("an object named %r exists in %s" % (name, self.path_of(folder)))

    def make_folder(self, parent, name):
        self._check_name(parent, name)
        folder = Folder(self._new_id(), name, parent.id, parent.safe_id)
        self.nodes[folder.id] = folder
        parent.children.append(folder.id)
        return folder

    def make_folders(self, safe, path):
        """Creates the folders of path that do not exist yet (like mkdir -p)."""
        node = self.nodes[safe.root_folder_id]
        for part in split_path(path):
            child = self.child_named(node, part)
            if child is None:
                child = self.make_folder(node, part)
            elif child.kind != "d":
                raise ModelError("%s is a file" % self.path_of(child))
            node = child
        return node

    def add_file(self, parent, name, content, upload_date=None):
        self._check_name(parent, name)
        f = File(self._new_id(), name, parent.id, parent.safe_id, content,
                 upload_date or utc_now_text())
        self.nodes[f.id] = f
        parent.children.append(f.id)
        return f

    def put_file(self, safe, path, content, upload_date=None):
        """Stores content at path (creating the folders above it); replaces an existing file."""
        parts = split_path(path)
        if not parts:
            raise ModelError("a file path needs a name")
        folder = self.make_folders(safe, "/".join(parts[:-1]))
        existing = self.child_named(folder, parts[-1])
        if existing is not None:
            if existing.kind != "f":
                raise ModelError("%s is a folder" % self.path_of(existing))
            existing.set_content(content, upload_date)
            return existing
        return self.add_file(folder, parts[-1], content, upload_date)

    def _detach(self, node):
        parent = self.nodes[node.parent_id]
        parent.children.remove(node.id)

    def _attach(self, node, folder):
        node.parent_id = folder.id
        folder.children.append(node.id)
        for n in self.subtree(node):
            n.safe_id = folder.safe_id

    def subtree(self, node):
        yield node
        if node.kind == "d":
            for cid in list(node.children):
                yield from self.subtree(self.nodes[cid])

    def is_inside(self, node, folder):
        while node is not None:
            if node.id == folder.id:
                return True
            node = self.nodes.get(node.parent_id) if node.parent_id is not None else None
        return False

    def move(self, node, dest_folder):
        if node.parent_id is None:
            raise ModelError("a root folder cannot be moved")
        if node.kind == "d" and self.is_inside(dest_folder, node):
            raise ModelError("a folder cannot be moved into itself")
        self._check_name(dest_folder, node.name)
        self._detach(node)
        self._attach(node, dest_folder)

    def relocate(self, node, dest_folder, name):
        """Moves node into dest_folder under name: a move, a rename or both at once."""
        if node.parent_id is None:
            raise ModelError("a root folder cannot be moved")
        if node.kind == "d" and self.is_inside(dest_folder, node):
            raise ModelError("a folder cannot be moved into itself")
        self._check_name(dest_folder, name, ignore=node)
        self._detach(node)
        node.name = name
        self._attach(node, dest_folder)

    def snapshot(self):
        """A copy of the safes and their trees (accounts and sessions left out)."""
        return copy.deepcopy((self.safes, self.nodes, self._next_safe, self._next_node))

    def restore(self, state):
        """Puts back the safes and trees of a snapshot (which stays usable again)."""
        self.safes, self.nodes, self._next_safe, self._next_node = copy.deepcopy(state)

    def rename(self, node, name):
        if node.parent_id is None:
            raise ModelError("a root folder cannot be renamed")
        self._check_name(self.nodes[node.parent_id], name, ignore=node)
        node.name = name

    def trash(self, node):
        safe = self.safes[node.safe_id]
        if not safe.trash_root_folder_id:
            raise ModelError("safe %d has no trash" % safe.id)
        if node.parent_id is None:
            raise ModelError("a root folder cannot be trashed")
        trash = self.nodes[safe.trash_root_folder_id]
        original = node.parent_id
        name = node.name
        n = 1
        while self.child_named(trash, name) is not None:
            n += 1
            name = "%s (%d)" % (node.name, n)
        self._detach(node)
        node.name = name
        self._attach(node, trash)
        node.trashed_from = original

    def root_of(self, node):
        while node.parent_id is not None:
            node = self.nodes[node.parent_id]
        return node

    # ---- snapshots ----

    def safe_json(self, safe):
        return {"safeId": safe.id, "type": safe.type, "name": safe.name,
                "rootFolderId": safe.root_folder_id,
                "trashRootFolderId": safe.trash_root_folder_id,
                "members": dict(safe.members), "quota": safe.quota,
                "used": self.used_bytes(safe), "active": safe.active,
                "root": self.nodes[safe.root_folder_id].to_json(self),
                "trash": (self.nodes[safe.trash_root_folder_id].to_json(self)
                          if safe.trash_root_folder_id else None)}

    def tree_json(self):
        return {"accounts": [a.to_json() for a in self.accounts.values()],
                "safes": [self.safe_json(s) for s in self.safes.values()]}


def seed_demo(model):
    """The demo account and its safes for the LOCALDEV gateway and for tests that want a tree."""
    model.account("demo")
    personal = model.add_safe("Personal", PERSONAL, {"demo": "ADMIN"})
    model.put_file(personal, "/Documents/readme.txt",
                   b"Welcome to your personal safe.\n", "2024-03-05T14:07:09.123Z")
    model.put_file(personal, "/Documents/notes.md", b"# Notes\n\n- first\n- second\n",
                   "2024-04-01T08:00:00.000Z")
    model.put_file(personal, "/Photos/sunrise.raw", bytes(range(256)) * 40,
                   "2023-12-24T18:30:00.000Z")
    model.make_folders(personal, "/Empty")
    team = model.add_safe("Team Alpha", TEAM, {"demo": "ADMIN"})
    model.put_file(team, "/Shared/plan.txt", b"1. plan\n2. build\n3. ship\n",
                   "2024-05-10T12:00:00.000Z")
    viewer = model.add_safe("Team Archive", TEAM, {"demo": "VIEWER"}, with_trash=False)
    model.put_file(viewer, "/report.txt", b"archived report\n", "2022-01-31T23:59:59.999Z")
    return model
