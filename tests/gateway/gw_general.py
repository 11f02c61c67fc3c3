"""The general calls: XSRF initialisation, client versions and statistics (plain JSON
requests answered by a plain reply envelope)."""

import secrets

from gw_core import BODY_NONE, PLAIN, JsonReply, Route, status_envelope

XSRF_PATH = "/api/mobile/4/public/getXsrfInitializationData"
VERSIONS_PATH = "/api/gateway/public/tuvo/user/v1/getClientVersions"
# The statistics path keeps the two slashes after "gateway" that the service sends.
STATISTICS_PATH = "/api/gateway//statistics/receive"


async def xsrf_initialisation(call):
    """Issues an XSRF token: the session's own when the request carries a known session
    cookie, else a fresh one for an anonymous client."""
    if call.session is not None:
        token = call.session.xsrf_token
    else:
        token = call.model.issue_anonymous_xsrf()
    headers = []
    if call.gateway.config.get("setCookies"):
        sid = call.session.session_id if call.session else secrets.token_hex(16).upper()
        headers.append(("Set-Cookie", "JSESSIONID=%s; Path=/; Secure; HttpOnly" % sid))
        headers.append(("Set-Cookie", "XSRF-TOKEN=%s; Path=/; Secure" % token))
    return JsonReply(status_envelope(200, data={"xsrfToken": token}), headers=headers)


async def client_versions(call):
    client_type = call.member(call.json, "clientType", str)
    versions = call.gateway.config.get("clientVersions", {}).get(client_type)
    if versions is None:
        raise call.invalid("unknown client type '%s'" % client_type)
    return JsonReply(status_envelope(200, data={
        "clientType": client_type,
        "compatibleVersion": versions["compatibleVersion"],
        "latestVersion": versions["latestVersion"],
    }))


async def statistics(call):
    text = call.member(call.json, "statisticsData", str)
    call.model.statistics.append({"statisticsData": text, "username": call.session.username})
    return JsonReply(status_envelope(200))


def register(gateway):
    gateway.add(Route("getXsrfInitializationData", XSRF_PATH, xsrf_initialisation, PLAIN,
                      public=True, xsrf=False, body=BODY_NONE))
    gateway.add(Route("getClientVersions", VERSIONS_PATH, client_versions, PLAIN, public=True))
    gateway.add(Route("statistics", STATISTICS_PATH, statistics, PLAIN))
