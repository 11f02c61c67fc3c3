"""The file service: listing of a folder, download, upload, folder creation, trash, move and
rename (encrypted requests; the download answers the raw encrypted contents, the upload is a
multipart request).

Objects are addressed by a safe ({"id", "type"}), the safe's root folder id and an object id;
the safe must be visible to the session's user and its type must be the safe's own. An object
that does not exist (or lies in another safe or under another root) is answered with the
envelope status 10904; a name that is taken with 409; a change by a user whose role does not
allow it with 403; a safe without trash with 10909.
"""

from gw_core import (BODY_JSON, DOWNLOAD, ENCRYPTED, MULTIPART, ContentReply, EncryptedReply,
                     JsonReply, Refusal, Route, status_envelope)
from gw_model import ModelError

NOT_FOUND = 10904
NO_TRASH = 10909
NAME_TAKEN = 409
FORBIDDEN = 403
WRITE_ROLES = ("ADMIN", "OWNER", "EDITOR", "MEMBER")

LIST_PATH = "/api/gateway/sync/file/v1/getFoldersAndFiles"
FILE_PREFIX = "/api/gateway/tuvo/file/v1/"


class Target:
    """A resolved object address: the safe, the root folder it was addressed under, and the
    object."""

    def __init__(self, safe, root, node):
        self.safe = safe
        self.root = root
        self.node = node


def _fail(call, status, message):
    return Refusal(call.failure(status, message), message)


def _number(call, obj, name, where=None):
    """An id or length: a JSON integer, or a number without fraction (the upload details are
    written from doubles)."""
    value = call.member(obj, name, (int, float), where=where)
    if isinstance(value, bool) or (isinstance(value, float) and not value.is_integer()):
        raise call.invalid("member '%s' is not a whole number" % name)
    return int(value)


def _safe(call, obj, name):
    ref = call.member(obj, name, dict)
    safe_id = _number(call, ref, "id", where=name)
    safe_type = call.member(ref, "type", str, where=name)
    safe = call.model.safes.get(safe_id)
    if safe is None or call.session.username not in safe.members:
        raise _fail(call, NOT_FOUND, "Safe %d not found" % safe_id)
    if safe_type != safe.type:
        raise call.invalid("safe %d is of type %s, not %s" % (safe_id, safe.type, safe_type))
    return safe


def _root(call, safe, root_id):
    if root_id not in (safe.root_folder_id, safe.trash_root_folder_id) or root_id == 0:
        raise _fail(call, NOT_FOUND, "Root folder %d not found in safe %d" % (root_id, safe.id))
    return call.model.nodes[root_id]


def _node(call, safe, root, node_id, kind):
    node = call.model.nodes.get(node_id)
    if node is None or node.kind != kind or node.safe_id != safe.id \
            or call.model.root_of(node).id != root.id:
        raise _fail(call, NOT_FOUND, "%s %d not found" % ("Folder" if kind == "d" else "File",
                                                          node_id))
    return node


def _address(call, obj, safe_key, id_key, kind, root_key="rootFolderId"):
    safe = _safe(call, obj, safe_key)
    root = _root(call, safe, _number(call, obj, root_key))
    return Target(safe, root, _node(call, safe, root, _number(call, obj, id_key), kind))


def _may_write(call, safe):
    if safe.members.get(call.session.username) not in WRITE_ROLES:
        raise _fail(call, FORBIDDEN, "Forbidden")


def _name(call, obj, key="name"):
    name = call.member(obj, key, str)
    if not name or "/" in name or name in (".", ".."):
        raise call.invalid("invalid name")
    return name


def _changed(call, action):
    try:
        action()
    except ModelError as exc:
        raise _fail(call, NAME_TAKEN if "exists" in str(exc) else NOT_FOUND, str(exc))
    return EncryptedReply(status_envelope(200))


def folder_object(model, folder, root):
    parent = model.nodes[folder.parent_id]
    return {"folderId": folder.id, "name": folder.name, "parentPath": model.path_of(parent),
            "rootFolderId": root.id, "parentFolderId": parent.id,
            "metadataGroups": list(folder.metadata_groups)}


def file_object(model, f, root, full_path=False):
    folder = model.nodes[f.parent_id]
    return {"fileId": f.id, "name": f.name,
            "path": model.path_of(f) if full_path else model.path_of(folder),
            "size": f.size, "readStatus": f.read_status, "folderId": folder.id,
            "rootFolderId": root.id, "uploadDate": f.upload_date, "checksum": f.checksum,
            "metadataGroups": list(f.metadata_groups)}


# ---- calls ----

async def get_folders_and_files(call):
    target = _address(call, call.data, "safeId", "folderId", "d")
    model = call.model
    # The listed folder's whole subtree, parents before their children: the sync engine lists
    # a safe with one call.
    folders, files = [], []
    pending = list(target.node.children)
    while pending:
        child = model.nodes[pending.pop(0)]
        if child.kind == "d":
            folders.append(folder_object(model, child, target.root))
            pending.extend(child.children)
        else:
            files.append(file_object(model, child, target.root))
    return EncryptedReply(status_envelope(200, data={"folders": folders, "files": files}))


async def get_content(call):
    try:
        target = _address(call, call.data, "safeId", "fileId", "f")
    except Refusal as refusal:
        # the download answers failures as a JSON envelope instead of content
        raise Refusal(JsonReply(_plain_envelope(refusal.reply)), refusal.reason)
    return ContentReply(target.node.content)


def _plain_envelope(reply):
    return reply.plaintext if isinstance(reply, EncryptedReply) else reply.payload


async def upload_file(call):
    details = call.data
    name = _name(call, details)
    length = _number(call, details, "length")
    overwrite = None
    if "overwriteId" in details:
        overwrite = _number(call, details, "overwriteId")
    target = _address(call, call.member(details, "folder", dict), "safeId", "folderId", "d")
    _may_write(call, target.safe)
    content = call.file_content
    if length != len(content):
        raise call.invalid("length %d differs from the %d bytes received" % (length,
                                                                             len(content)))
    model = call.model
    if overwrite is not None:
        f = _node(call, target.safe, target.root, overwrite, "f")
        if f.parent_id != target.node.id:
            raise _fail(call, NOT_FOUND, "File %d is not in folder %d" % (overwrite,
                                                                          target.node.id))
        if f.name != name:
            _changed(call, lambda: model.rename(f, name))
        f.set_content(content)
    else:
        existing = model.child_named(target.node, name)
        if existing is not None:
            raise _fail(call, NAME_TAKEN, "An object named %s exists" % name)
        f = model.add_file(target.node, name, content)
    return EncryptedReply(status_envelope(200, data=file_object(model, f, target.root,
                                                                full_path=True)))


async def create_folder(call):
    parent = _address(call, call.member(call.data, "parentFolder", dict), "safeId", "folderId",
                       "d")
    name = _name(call, call.data)
    _may_write(call, parent.safe)
    if call.model.child_named(parent.node, name) is not None:
        raise _fail(call, NAME_TAKEN, "An object named %s exists" % name)
    folder = call.model.make_folder(parent.node, name)
    return EncryptedReply(status_envelope(200, data=folder_object(call.model, folder,
                                                                  parent.root)))


def _trash(call, target, trash_root_id):
    _may_write(call, target.safe)
    if not target.safe.trash_root_folder_id:
        raise _fail(call, NO_TRASH, "Safe %d has no trash" % target.safe.id)
    if trash_root_id != target.safe.trash_root_folder_id:
        raise _fail(call, NOT_FOUND, "Trash root folder %d not found" % trash_root_id)
    if target.root.id != target.safe.root_folder_id:
        raise _fail(call, NOT_FOUND, "Object is already in the trash")
    return _changed(call, lambda: call.model.trash(target.node))


async def move_file_to_trash(call):
    target = _address(call, call.data, "safeId", "fileId", "f")
    return _trash(call, target, _number(call, call.data, "trashRootFolderId"))


async def move_folder_to_trash(call):
    target = _address(call, call.member(call.data, "folder", dict), "safeId", "folderId", "d")
    return _trash(call, target, _number(call, call.data, "trashRootFolderId"))


def _move(call, id_key, kind):
    source = _address(call, call.data, "sourceSafeId", id_key, kind, "sourceRootFolderId")
    dest = _address(call, call.data, "destinationSafeId", "destinationFolderId", "d",
                    "destinationRootFolderId")
    _may_write(call, source.safe)
    _may_write(call, dest.safe)
    return _changed(call, lambda: call.model.move(source.node, dest.node))


async def move_file(call):
    return _move(call, "fileId", "f")


async def move_folder(call):
    return _move(call, "folderId", "d")


def _update(call, id_key, kind):
    target = _address(call, call.data, "safeId", id_key, kind)
    name = _name(call, call.data)
    _may_write(call, target.safe)
    return _changed(call, lambda: call.model.rename(target.node, name))


async def update_file(call):
    return _update(call, "fileId", "f")


async def update_folder(call):
    return _update(call, "folderId", "d")


def register(gateway):
    gateway.add(Route("getFoldersAndFiles", LIST_PATH, get_folders_and_files, ENCRYPTED))
    gateway.add(Route("getContent", FILE_PREFIX + "getContent", get_content, DOWNLOAD))
    gateway.add(Route("uploadFile", FILE_PREFIX + "uploadFile", upload_file, MULTIPART))
    for name, handler in (("createFolder", create_folder),
                          ("moveFileToTrash", move_file_to_trash),
                          ("moveFolderToTrash", move_folder_to_trash),
                          ("moveFile", move_file), ("moveFolder", move_folder),
                          ("updateFile", update_file), ("updateFolder", update_folder)):
        gateway.add(Route(name, FILE_PREFIX + name, handler, ENCRYPTED, body=BODY_JSON))
