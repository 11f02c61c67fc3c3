"""Clients of the service's loopback TLS WebSocket server, well-behaved and not.

Run on Debian's /usr/bin/python3; the script may be given as the program text
("python3 -c <script> mode port ..."), so that it also runs as a user who cannot read the
source tree.

Modes (each prints one result line on standard output):
  probe PORT                 TLS, WebSocket upgrade, a ping; "ok" when the pong came back,
                             else "refused: <why>" (exit code 1)
  idle PORT COUNT            COUNT TCP connections that send nothing
  stalled-tls PORT COUNT     COUNT connections that send half a TLS ClientHello
  stalled-upgrade PORT COUNT COUNT connections that finish TLS but never send the upgrade
  The three holding modes print "ready" once every connection is open and keep them until
  standard input is closed.
  bigframe PORT SIZE         upgrade, then one binary frame announcing SIZE bytes, streamed
                             until the server stops it; "closed <code> sent <bytes>", where
                             code is the server's close code, or "none" when it only hung up
  nested PORT SIZE DEPTH SHAPE
                             upgrade, then one text message of exactly SIZE characters nested
                             DEPTH levels deep (the envelope's object is level 1): SHAPE "wide"
                             is one array of zeros at the deepest level, "chains" is chains of
                             arrays side by side; "reply <type> <errorType>" of the first
                             text frame that comes back ("-" when it is no error)
  flood PORT COUNT           connections, one after the other, each closed at once, at least
                             COUNT of them and on until standard input is closed; "started"
                             after the first, "done <connected> <failed>" at the end
  reader PORT RCVBUF         a desktop app that reads only when told, its receive buffer
                             RCVBUF bytes (0: the system's own); prints "ready" once
                             upgraded, then takes commands
                             from standard input, one a line:
                               send <text>        sends the text frame
                               until <type>       reads until a message of that type came
                               drain <type>       reads until a message of that type came or
                                                  the connection ended
                               paced <type> <n> <s>
                                                  as drain, but a pause of s seconds after
                                                  every n messages; the line "fast" on
                                                  standard input meanwhile ends the pauses
                             every message read is printed as "message <text as a JSON string>"
                             (one line), and each read command ends with "found <type>" or
                             "closed"; between commands nothing is read
"""

import base64
import json
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time

HOST = "127.0.0.1"


def tls_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def upgrade(port, timeout=5.0, rcvbuf=None):
    if rcvbuf is None:
        raw = socket.create_connection((HOST, port), timeout=timeout)
    else:
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        raw.settimeout(timeout)
        raw.connect((HOST, port))
    tls = tls_context().wrap_socket(raw, server_hostname="localhost")
    key = base64.b64encode(os.urandom(16)).decode()
    request = (
        "GET / HTTP/1.1\r\n"
        f"Host: {HOST}:{port}\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        f"Sec-WebSocket-Key: {key}\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n"
    )
    tls.sendall(request.encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = tls.recv(4096)
        if not chunk:
            raise ConnectionError("closed during the upgrade")
        reply += chunk
    status = reply.split(b"\r\n", 1)[0]
    if b" 101 " not in status + b" ":
        raise ConnectionError("upgrade refused: " + status.decode(errors="replace"))
    return tls, reply.split(b"\r\n\r\n", 1)[1]


def frame_header(opcode, length):
    # Client frames are masked; a zero mask keeps the payload as it is.
    if length < 126:
        header = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
    elif length < 65536:
        header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
    else:
        header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
    return header + b"\0\0\0\0"


class FrameReader:
    """Server frames from the TLS socket, after the bytes already received (buffered)."""

    def __init__(self, tls, buffered):
        self.tls = tls
        self.data = buffered

    def need(self, count):
        while len(self.data) < count:
            chunk = self.tls.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.data += chunk

    def next(self):
        """(fin, opcode, payload) of the next frame; the bytes after it stay buffered."""
        self.need(2)
        fin = self.data[0] & 0x80
        opcode = self.data[0] & 0x0F
        length = self.data[1] & 0x7F
        offset = 2
        if length == 126:
            self.need(4)
            length = struct.unpack("!H", self.data[2:4])[0]
            offset = 4
        elif length == 127:
            self.need(10)
            length = struct.unpack("!Q", self.data[2:10])[0]
            offset = 10
        self.need(offset + length)
        body = self.data[offset:offset + length]
        self.data = self.data[offset + length:]
        return fin, opcode, body


def read_frame(tls, buffered):
    frames = FrameReader(tls, buffered)
    _, opcode, body = frames.next()
    return opcode, body, frames.data


def probe(port):
    try:
        tls, rest = upgrade(port)
        payload = b"are you there"
        tls.sendall(frame_header(0x9, len(payload)) + payload)
        while True:
            opcode, body, rest = read_frame(tls, rest)
            if opcode == 0xA and body == payload:
                print("ok", flush=True)
                return 0
    except (OSError, ConnectionError, ssl.SSLError) as error:
        print(f"refused: {type(error).__name__}: {error}", flush=True)
        return 1


def hold(port, count, mode):
    sockets = []
    hello_start = bytes.fromhex("16030102000100")  # a record announcing 512 bytes, cut short
    for _ in range(count):
        if mode == "stalled-upgrade":
            raw = socket.create_connection((HOST, port), timeout=10)
            sockets.append(tls_context().wrap_socket(raw, server_hostname="localhost"))
            continue
        raw = socket.create_connection((HOST, port), timeout=10)
        if mode == "stalled-tls":
            raw.sendall(hello_start + os.urandom(64))
        sockets.append(raw)
    print("ready", flush=True)
    sys.stdin.read()
    for held in sockets:
        held.close()
    return 0


def bigframe(port, size):
    tls, rest = upgrade(port)
    tls.settimeout(5)
    sent = 0
    chunk = bytes(1 << 20)
    try:
        tls.sendall(frame_header(0x2, size))
        while sent < size:
            part = chunk[: min(len(chunk), size - sent)]
            tls.sendall(part)
            sent += len(part)
    except OSError:
        pass
    code = "none"
    try:
        while True:
            opcode, body, rest = read_frame(tls, rest)
            if opcode == 0x8:
                code = str(struct.unpack("!H", body[:2])[0]) if len(body) >= 2 else "empty"
                break
    except (OSError, ConnectionError, ssl.SSLError):
        pass
    print(f"closed {code} sent {sent}", flush=True)
    return 0


def nested(port, size, depth, shape):
    head = '{"type":"syncAll","payload":{"a":'
    tail = "}}"
    if shape == "wide":
        head += "[" * (depth - 2)
        tail = "]" * (depth - 2) + tail
        room = size - len(head) - len(tail)
        body = ",".join(["0"] * ((room + 1) // 2))
    else:
        head += "["
        tail = "]" + tail
        chain = "[" * (depth - 3) + "]" * (depth - 3)
        room = size - len(head) - len(tail)
        body = ",".join([chain] * ((room + 1) // (len(chain) + 1)))
    text = head + body + " " * (room - len(body)) + tail
    assert len(text) == size, (len(text), size)
    tls, rest = upgrade(port, timeout=30)
    data = text.encode()
    tls.sendall(frame_header(0x1, len(data)) + data)
    while True:
        opcode, body, rest = read_frame(tls, rest)
        if opcode == 0x1:
            reply = json.loads(body)
            error = "-"
            if reply.get("type") == "error":
                error = reply.get("payload", {}).get("errorType", "-")
            print(f"reply {reply.get('type')} {error}", flush=True)
            return 0


def flood(port, count):
    connected = failed = 0
    released = threading.Event()

    def wait_for_release():
        sys.stdin.read()
        released.set()

    threading.Thread(target=wait_for_release, daemon=True).start()
    index = 0
    while index < count or not released.is_set():
        try:
            held = socket.create_connection((HOST, port), timeout=10)
            held.close()
            connected += 1
        except OSError:
            failed += 1
        if index == 0:
            print("started", flush=True)
        index += 1
    print(f"done {connected} {failed}", flush=True)
    return 0


def reader(port, rcvbuf):
    tls, rest = upgrade(port, timeout=10.0, rcvbuf=rcvbuf or None)
    tls.settimeout(None)
    print("ready", flush=True)
    frames = FrameReader(tls, rest)
    closed = False

    def next_message():
        parts = []
        while True:
            fin, opcode, body = frames.next()
            if opcode == 0x8:
                raise ConnectionError("close frame")
            if opcode in (0x9, 0xA):
                continue
            parts.append(body)
            if fin:
                return b"".join(parts).decode("utf-8")

    def pause(interval):
        """Waits the interval unless "fast" comes first; the interval from then on."""
        if interval <= 0:
            return 0
        sys.stdout.flush()  # what was read so far is seen during the pause
        ready, _, _ = select.select([sys.stdin], [], [], interval)
        if ready:
            line = sys.stdin.readline()
            if line.strip() == "fast":
                return 0
            if not line:  # standard input closed: no command can come any more
                time.sleep(interval)
        return interval

    while True:
        line = sys.stdin.readline()
        if not line:
            break
        command, _, argument = line.rstrip("\n").partition(" ")
        interval = 0
        every = 0
        if command == "paced":
            argument, _, pace = argument.partition(" ")
            count, _, seconds = pace.partition(" ")
            every, interval = int(count), float(seconds)
            command = "drain"
        if command == "send":
            payload = argument.encode("utf-8")
            try:
                tls.sendall(frame_header(0x1, len(payload)) + payload)
            except OSError:
                pass
            continue
        if command not in ("until", "drain"):
            continue
        found = False
        taken = 0
        while not closed and not found:
            try:
                text = next_message()
            except (OSError, ConnectionError, ssl.SSLError):
                closed = True
                break
            print("message " + json.dumps(text), flush=False)
            try:
                found = json.loads(text).get("type") == argument
            except ValueError:
                pass
            taken += 1
            if not found and every and taken % every == 0:
                interval = pause(interval)
        print(f"found {argument}" if found else "closed", flush=True)
    return 0


def main(argv):
    mode, port = argv[1], int(argv[2])
    if mode == "probe":
        return probe(port)
    if mode in ("idle", "stalled-tls", "stalled-upgrade"):
        return hold(port, int(argv[3]), mode)
    if mode == "bigframe":
        return bigframe(port, int(argv[3]))
    if mode == "nested":
        return nested(port, int(argv[3]), int(argv[4]), argv[5])
    if mode == "flood":
        return flood(port, int(argv[3]))
    if mode == "reader":
        return reader(port, int(argv[3]))
    print(f"unknown mode {mode}", flush=True)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
