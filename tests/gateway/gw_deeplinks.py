"""Deep links: share links for a file or folder of a team safe (encrypted requests)."""

import secrets

from gw_core import ENCRYPTED, EncryptedReply, Refusal, Route, status_envelope
from gw_files import FILE_PREFIX, NOT_FOUND, _address

ACTIONS = ("open", "preview", "download")


def _deep_link(call, kind):
    safe_object = call.member(call.data, "safeObject", dict)
    actions = call.member(call.data, "actions", list)
    if not all(isinstance(a, str) and a in ACTIONS for a in actions):
        raise call.invalid("unknown action in 'actions'")
    target = _address(call, safe_object, "safeId", "id", kind)
    if target.safe.type != "TEAM":
        raise Refusal(call.failure(NOT_FOUND, "Deep links exist for team safes only"),
                      "not a team safe")
    link_id = secrets.token_hex(8)
    host = call.request.headers.get("Host", "localhost")
    base = "https://%s/dl/%s" % (host, link_id)
    data = {"deepLinkId": link_id, "url": base,
            "actionUrls": {a: "%s?action=%s" % (base, a) for a in actions}}
    return EncryptedReply(status_envelope(200, data=data))


async def get_file_deep_link(call):
    return _deep_link(call, "f")


async def get_folder_deep_link(call):
    return _deep_link(call, "d")


def register(gateway):
    gateway.add(Route("getFileDeepLink", FILE_PREFIX + "getFileDeepLink", get_file_deep_link,
                      ENCRYPTED))
    gateway.add(Route("getFolderDeepLink", FILE_PREFIX + "getFolderDeepLink",
                      get_folder_deep_link, ENCRYPTED))
