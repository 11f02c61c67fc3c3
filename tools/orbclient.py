#!/usr/bin/python3
"""A small desktop-app client of the sync service, for trying the service out by hand.

Run on Debian's /usr/bin/python3 with python3-websockets. It takes the web session that the
local test gateway announces in its ready file ("demoSession": session id, XSRF token and
transport key, as the web login hands them to the desktop app), connects to the service's
loopback TLS WebSocket and drives the main job:

    auth -> list the safes that are not synced -> add one -> syncAll -> events until the
    sync ends -> the synced folder as it is on disk

    /usr/bin/python3 tools/orbclient.py --ready-file run/gateway-ready.json [--port 33333]
        [--env LOCALDEV] [--safe NAME] [--timeout 300] [--quiet-progress]

The service's TLS identity is the built-in loopback certificate (res/cert/localhost.cer);
the client trusts exactly that certificate and checks that it names 127.0.0.1. The session
values are never printed.

Exit codes: 0 the sync finished without failures; 1 the sync ended with failures or was
cancelled; 2 a request was refused or an answer did not come in time; 3 no connection.
"""

import argparse
import asyncio
import json
import os
import ssl
import sys
import time

try:
    import websockets
except ImportError:  # pragma: no cover - explained to the user
    sys.stderr.write("orbclient: needs Debian's python3-websockets "
                     "(apt-get install python3-websockets)\n")
    sys.exit(3)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_CERT = os.path.join(ROOT, "res", "cert", "localhost.cer")
SYNC_END_EVENTS = ("syncFinished", "syncCanceled", "syncFailed")
# Downloads larger than this get a line with their bytes, also with --quiet-progress.
BYTE_LINE_MIN = 4 * 1024 * 1024
MIB = 1024.0 * 1024.0


def byte_progress(payload):
    """(path, bytes done, bytes total) of a record of a large download, else None."""
    p = payload.get("progressInfo", {})
    total = p.get("maxFileBytesValue", 0) or 0
    if p.get("description") != "Downloading ..." or total <= BYTE_LINE_MIN:
        return None
    path = p.get("objectPath", "")
    name = p.get("objectName", "")
    return (path + "/" + name if path else name), p.get("currentFileBytesValue", 0) or 0, total


class ClientError(Exception):
    def __init__(self, message, code=2):
        super().__init__(message)
        self.code = code


def say(text=""):
    print(text, flush=True)


def tls_context(cert_file):
    """Trusts only the service's built-in loopback certificate."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(cafile=cert_file)
    context.check_hostname = True
    context.verify_mode = ssl.CERT_REQUIRED
    return context


def read_demo_session(path, wait_seconds):
    deadline = time.monotonic() + wait_seconds
    while True:
        try:
            with open(path, encoding="utf-8") as f:
                info = json.load(f)
            break
        except (OSError, ValueError):
            if time.monotonic() > deadline:
                raise ClientError("no gateway ready file at %s" % path, 3)
            time.sleep(0.2)
    session = info.get("demoSession")
    if not isinstance(session, dict) or not session.get("sessionId"):
        raise ClientError("the gateway announces no demo session (start it with --localdev "
                          "or --seed demo)", 3)
    return session


def brief(event_type, payload):
    """One line for an event; progress records and actions shortened to what a person reads."""
    if event_type == "syncProgress":
        p = payload.get("progressInfo", {})
        text = "%s %s/%s" % (p.get("activity", ""), p.get("currentProgressValue", 0),
                             p.get("maxProgressValue", 0))
        if p.get("objectName"):
            text += " " + p.get("objectPath", "") + p.get("objectName", "")
        return text
    if event_type == "syncExecutedOne":
        a = payload.get("syncAction", {})
        path = a.get("path", "")
        return "%s %s%s: %s%s" % (a.get("action", ""), path + "/" if path else "", a.get("name", ""),
                                  a.get("status", ""),
                                  (" (" + a["execErrorMsg"] + ")") if a.get("execErrorMsg") else "")
    if event_type in ("startSyncSafe", "endSyncSafe"):
        return "%s -> %s" % (payload.get("safeName", ""), payload.get("localPath", ""))
    if event_type == "syncFinished":
        return "done %s, failed %s, %d actions" % (payload.get("nDone"), payload.get("nFailed"),
                                                   len(payload.get("executedSyncActions", [])))
    return json.dumps(payload, sort_keys=True)


class Client:
    def __init__(self, socket, quiet_progress):
        self.socket = socket
        self.quiet_progress = quiet_progress
        self.pending = []  # frames read while waiting for something else
        self.byte_steps = {}  # path -> tenth of a large download shown last

    async def next_message(self, timeout):
        if self.pending:
            return self.pending.pop(0)
        try:
            text = await asyncio.wait_for(self.socket.recv(), timeout)
        except asyncio.TimeoutError:
            raise ClientError("no message from the service within %d s" % timeout)
        except websockets.ConnectionClosed as exc:
            raise ClientError("the service closed the connection (%s)" % exc, 3)
        try:
            message = json.loads(text)
        except ValueError:
            raise ClientError("the service sent no JSON: %r" % text[:200])
        return message

    def show_event(self, message):
        kind = message.get("type", "")
        payload = message.get("payload", {})
        progress = byte_progress(payload) if kind == "syncProgress" else None
        if progress:
            path, done, total = progress
            # Quiet: one line per tenth of the file.
            step = min(10, done * 10 // total)
            if self.quiet_progress and self.byte_steps.get(path) == step:
                return
            self.byte_steps[path] = step
            say("  download %s  %.1f of %.1f MiB (%d%%)"
                % (path, done / MIB, total / MIB, min(100, round(done * 100 / total))))
            return
        if kind == "syncProgress" and self.quiet_progress:
            return
        say("  event %-24s %s" % (kind, brief(kind, payload)))

    async def request(self, kind, payload, reply_type, timeout=30):
        await self.socket.send(json.dumps({"type": kind, "payload": payload}))
        deadline = time.monotonic() + timeout
        while True:
            message = await self.next_message(max(0.1, deadline - time.monotonic()))
            if message.get("type") == reply_type:
                return message.get("payload", {})
            if message.get("type") == "error":
                raise ClientError("%s refused: %s" % (kind, json.dumps(message.get("payload"))))
            self.show_event(message)

    async def wait_event(self, event_type, timeout):
        deadline = time.monotonic() + timeout
        while True:
            message = await self.next_message(max(0.1, deadline - time.monotonic()))
            self.show_event(message)
            if message.get("type") == event_type:
                return message.get("payload", {})


def show_folder(folder):
    say("Synced folder %s:" % folder)
    if not os.path.isdir(folder):
        say("  (missing)")
        return
    count = 0
    for base, dirs, files in os.walk(folder):
        dirs.sort()
        relative = os.path.relpath(base, folder)
        for name in sorted(files):
            path = os.path.join(base, name)
            shown = name if relative == "." else os.path.join(relative, name)
            say("  %10d  %s" % (os.path.getsize(path), shown))
            count += 1
        if not files and not dirs and relative != ".":
            say("  %10s  %s/" % ("", relative))
    say("  %d file(s)" % count)


async def run(args):
    session = read_demo_session(args.ready_file, args.wait)
    url = "wss://127.0.0.1:%d" % args.port
    context = tls_context(args.cert)
    deadline = time.monotonic() + args.wait
    while True:
        try:
            socket = await websockets.connect(url, ssl=context, max_size=None,
                                              open_timeout=10, ping_interval=None)
            break
        except (OSError, asyncio.TimeoutError, websockets.InvalidHandshake) as exc:
            if time.monotonic() > deadline:
                raise ClientError("cannot connect to %s: %s" % (url, exc), 3)
            await asyncio.sleep(0.3)
    say("Connected to the service at %s" % url)
    client = Client(socket, args.quiet_progress)
    try:
        return await drive(client, session, args)
    finally:
        await socket.close()


async def drive(client, session, args):
    reply = await client.request("auth", {
        "env": args.env, "username": session.get("username", ""),
        "jsessionid": session["sessionId"], "sessionKey": session["transportKey"],
        "xsrf": session["xsrfToken"]}, "authResponse")
    if reply.get("status") != "AUTHENTICATED":
        raise ClientError("auth refused: %s" % json.dumps(reply))
    say("Authenticated as %s (statistics consent: %s)"
        % (reply.get("username"), reply.get("statisticsConsentGiven")))

    reply = await client.request("getNotSyncedSafes", {}, "GetNotSyncedSafesResponse")
    if reply.get("status") != "GET_NOT_SYNCED_SAFES_STARTED":
        raise ClientError("getNotSyncedSafes refused: %s" % json.dumps(reply))
    listing = await client.wait_event("getNotSyncedSafesMessage", args.timeout)
    safes = listing.get("safes", [])
    say("Safes not synced yet:")
    for safe in safes:
        say("  %-6s %-10s %s" % (safe.get("safeId"), safe.get("type"), safe.get("name")))
    if listing.get("error"):
        raise ClientError("the safe listing failed: %s" % listing["error"])

    chosen = None
    if safes:
        chosen = safes[0]
        if args.safe:
            chosen = next((s for s in safes if s.get("name") == args.safe), None)
            if chosen is None:
                say("No safe named %r waits to be synced; syncing the safes already added"
                    % args.safe)
    if chosen is not None:
        say("Adding %s (%s) ..." % (chosen.get("name"), chosen.get("type")))
        reply = await client.request("addSafeToSync", {
            "safeId": {"id": chosen["safeId"], "type": chosen["type"]}},
            "AddSafeToSyncResponse")
        if reply.get("status") != "ADD_SAFE_TO_SYNC_STARTED":
            raise ClientError("addSafeToSync refused: %s" % json.dumps(reply))
        added = await client.wait_event("addSafeToSyncMessage", args.timeout)
        if added.get("finished") is not True:
            raise ClientError("adding the safe failed: %s" % json.dumps(added))

    say("Starting syncAll ...")
    reply = await client.request("syncAll", {}, "syncAllResponse")
    if reply.get("status") != "SYNC_STARTED":
        raise ClientError("syncAll refused: %s" % json.dumps(reply))
    folders = []
    ending = None
    deadline = time.monotonic() + args.timeout
    while ending is None:
        message = await client.next_message(max(0.1, deadline - time.monotonic()))
        client.show_event(message)
        kind, payload = message.get("type"), message.get("payload", {})
        if kind == "startSyncSafe" and payload.get("localPath") not in folders:
            folders.append(payload.get("localPath"))
        if kind in SYNC_END_EVENTS:
            ending = (kind, payload)
    if ending[0] == "syncCanceled":
        # A run that a failure ends reports "syncFailed" right after.
        try:
            message = await client.next_message(2)
            client.show_event(message)
        except ClientError:
            pass
    for folder in folders:
        show_folder(folder)
    if ending[0] == "syncFinished" and ending[1].get("nFailed", 0) == 0:
        say("Sync finished.")
        return 0
    say("Sync ended with %s." % ending[0])
    return 1


def parse_args(argv):
    p = argparse.ArgumentParser(description="Drive the sync service like the desktop app.")
    p.add_argument("--ready-file", required=True,
                   help="the test gateway's ready file with its demoSession")
    p.add_argument("--port", type=int, default=33333, help="the service's WebSocket port")
    p.add_argument("--env", default="LOCALDEV", help="the server prefix sent with auth")
    p.add_argument("--safe", default=None, help="the name of the safe to add (default: the "
                   "first one listed)")
    p.add_argument("--cert", default=DEFAULT_CERT,
                   help="the service's TLS certificate to trust (the built-in one)")
    p.add_argument("--timeout", type=float, default=300,
                   help="seconds to wait for an operation's result or the sync's end")
    p.add_argument("--wait", type=float, default=60,
                   help="seconds to wait for the ready file and the service to listen")
    p.add_argument("--quiet-progress", action="store_true",
                   help="leave out syncProgress but a line per tenth of a large download")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        return asyncio.run(run(args))
    except ClientError as exc:
        sys.stderr.write("orbclient: %s\n" % exc)
        return exc.code
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
