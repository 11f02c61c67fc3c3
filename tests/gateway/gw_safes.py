"""The safe service: the list of safes the session's user can see (the first encrypted call;
an empty request body, an encrypted reply)."""

from gw_core import BODY_NONE, ENCRYPTED, EncryptedReply, Route, status_envelope

SAFES_PATH = "/api/gateway/sync/safe/v1/getSafes"


def safe_object(model, safe, username):
    obj = {
        "safeId": {"id": safe.id, "type": safe.type},
        "name": safe.name,
        "rootFolderId": safe.root_folder_id,
        "active": safe.active,
        "metadata": dict(safe.metadata),
        "memberRole": safe.members.get(username, ""),
        "storageQuota": {"safeStorageQuota": safe.quota,
                         "safeStorageQuotaUsed": model.used_bytes(safe)},
    }
    if safe.trash_root_folder_id:
        obj["trashRootFolderId"] = safe.trash_root_folder_id
    return obj


async def get_safes(call):
    username = call.session.username
    safes = [safe_object(call.model, s, username) for s in call.model.safes_of(username)]
    return EncryptedReply(status_envelope(200, data=safes))


def register(gateway):
    gateway.add(Route("getSafes", SAFES_PATH, get_safes, ENCRYPTED, body=BODY_NONE))
