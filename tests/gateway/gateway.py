#!/usr/bin/python3
"""Local test gateway: a stand-in for the provider's REST gateway over HTTPS on 127.0.0.1.

Run with Debian's /usr/bin/python3 (packages python3-aiohttp and python3-cryptography):

    /usr/bin/python3 tests/gateway/gateway.py --cert-dir DIR [--port 0] [--seed demo]
                     [--control-port N] [--ready-file FILE] [--log-file FILE] [-v]
                     [--offer-http2] [--record-limit N]

    /usr/bin/python3 tests/gateway/gateway.py --localdev    # port 8443, demo seed

Once it listens, it prints one JSON line on stdout (and writes the same object to the ready
file, atomically), e.g.
    {"port": 40123, "controlPort": null, "baseUrl": "https://localhost:40123",
     "caFile": "DIR/ca.pem", "certDir": "DIR", "pid": 1234, "demoSession": null}
It runs until SIGTERM or SIGINT. The control API is described in gw_control.py, the faults
in gw_faults.py and the checks and refusals in gw_core.py.
"""

import argparse
import asyncio
import json
import logging
import os
import signal
import socket
import ssl
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from aiohttp import web  # noqa: E402

import gw_certs  # noqa: E402
import gw_general  # noqa: E402
import gw_deeplinks  # noqa: E402
import gw_files  # noqa: E402
import gw_safes  # noqa: E402
from gw_control import Control  # noqa: E402
from gw_core import Gateway  # noqa: E402
from gw_model import Model, seed_demo  # noqa: E402

LOCALDEV_PORT = 8443
# A 2 GiB file with its multipart head, padding and closing delimiter still fits.
MAX_BODY = 2 * 1024 * 1024 * 1024 + 1024 * 1024


def build_gateway(seed="none", record_limit=20000):
    """The gateway with every call registered and its control API; the model seeded."""
    model = Model()
    if seed == "demo":
        seed_demo(model)
    gateway = Gateway(model, record_limit)
    for area in (gw_general, gw_safes, gw_files, gw_deeplinks):
        area.register(gateway)
    gateway.control = Control(gateway)
    return gateway


def tls_context(paths, offer_http2=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(paths.cert, paths.key)
    # HTTP/2 is only ever offered, never spoken: a client that picks it gets no answer.
    ctx.set_alpn_protocols(["h2", "http/1.1"] if offer_http2 else ["http/1.1"])
    return ctx


def bind(host, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(128)
    sock.setblocking(False)
    return sock


async def _start(handler, sock, ssl_context):
    app = web.Application(client_max_size=MAX_BODY)
    app.router.add_route("*", "/{tail:.*}", handler)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    await web.SockSite(runner, sock, ssl_context=ssl_context, shutdown_timeout=0.5).start()
    return runner


def _write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


async def serve(args):
    paths = gw_certs.ensure_certificates(args.cert_dir)
    gateway = build_gateway(args.seed, args.record_limit)
    demo_session = None
    if args.seed == "demo":
        demo_session = gateway.model.create_session("demo").to_json()

    sock = bind(args.host, args.port)
    port = sock.getsockname()[1]
    runners = [await _start(gateway.handle, sock, tls_context(paths, args.offer_http2))]
    control_port = None
    if args.control_port is not None:
        csock = bind(args.host, args.control_port)
        control_port = csock.getsockname()[1]

        async def control_only(request):
            path = request.raw_path.partition("?")[0]
            if not path.startswith("/__control"):
                return web.json_response({"error": "control port"}, status=404)
            return await gateway.control.handle(request, path[len("/__control"):])

        runners.append(await _start(control_only, csock, None))

    info = {"port": port, "controlPort": control_port,
            "baseUrl": "https://localhost:%d" % port, "caFile": paths.ca,
            "certDir": paths.folder, "pid": os.getpid(), "demoSession": demo_session}
    line = json.dumps(info)
    if args.ready_file:
        _write_atomic(args.ready_file, line + "\n")
    sys.stdout.write(line + "\n")
    sys.stdout.flush()

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    gateway.release_hangs()
    for runner in runners:
        await runner.cleanup()


def parse_args(argv):
    p = argparse.ArgumentParser(description="Local test gateway (HTTPS on 127.0.0.1).")
    p.add_argument("--port", type=int, default=0,
                   help="HTTPS port; 0 picks a free one (default)")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on")
    p.add_argument("--cert-dir", default=None,
                   help="folder of the test CA and server certificate (made when missing)")
    p.add_argument("--seed", choices=["none", "demo"], default="none",
                   help="initial state: empty, or the demo account with a few safes")
    p.add_argument("--control-port", type=int, default=None,
                   help="also serve the control API over plain HTTP on this port (0: free)")
    p.add_argument("--ready-file", default=None,
                   help="write the start-up JSON (port, CA file, ...) to this file")
    p.add_argument("--localdev", action="store_true",
                   help="the built-in LOCALDEV server: port 8443 and the demo seed")
    p.add_argument("--offer-http2", action="store_true",
                   help="offer HTTP/2 besides HTTP/1.1 in the TLS handshake (ALPN) without "
                        "speaking it, to see which clients pick it")
    p.add_argument("--record-limit", type=int, default=20000,
                   help="requests kept in full in the record (0: only counted, for "
                        "benchmarks)")
    p.add_argument("-v", "--verbose", action="store_true", help="log every request")
    p.add_argument("--log-file", default=None,
                   help="write the gateway's log to this file instead of stderr")
    args = p.parse_args(argv)
    if args.localdev:
        args.port = LOCALDEV_PORT
        args.seed = "demo"
    if args.cert_dir is None:
        args.cert_dir = os.path.join(tempfile.gettempdir(),
                                     "orb-gateway-certs-%d" % os.getuid())
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING,
                        format="%(asctime)s gateway: %(levelname)s %(message)s",
                        **({"filename": args.log_file} if args.log_file
                           else {"stream": sys.stderr}))
    try:
        asyncio.run(serve(args))
    except OSError as exc:
        sys.stderr.write("gateway: cannot start: %s\n" % exc)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
