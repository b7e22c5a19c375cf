#!/usr/bin/env python3
"""A managed transport proxy for tests that disguises nothing.

Started by the daemon with the managed-proxy environment. As a client
proxy (VEK_PT_CLIENT_TRANSPORTS) it is a SOCKS 4/5 server on loopback that
records the RFC 1929 user name and password (or SOCKS 4 user id) of every
request and forwards bytes to the requested loopback destination. As a
server proxy (VEK_PT_SERVER_TRANSPORTS) it listens at the address
VEK_PT_SERVER_BINDADDR names and hands each connection to the Extended
ORPort: the cookie challenge, USERADDR, TRANSPORT, DONE, then OKAY, and
forwards bytes. Either way it announces its transports on standard output
and exits when standard input closes.

--print LINE (repeatable) prints those lines instead of the protocol;
--dump-env FILE writes the environment (one NAME=value a line);
--record FILE appends what it saw: "pid N" at start, then "socks
USERPASSWORD" per SOCKS request and "okay NAME" per OKAY received.
"""

import argparse
import hashlib
import hmac
import os
import socket
import struct
import sys
import threading

from proxy_server import pump, recv_exact

SERVER_LABEL = b"vek-extorport-auth-1 server hash, relay->proxy"
CLIENT_LABEL = b"vek-extorport-auth-1 client hash, proxy->relay"
COOKIE_HEADER = b"! Extended ORPort Auth Cookie !\n"


def splice(a, b):
    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join(30)
    a.close()
    b.close()


def record(args, text):
    if args.record:
        with open(args.record, "a") as f:
            f.write(text + "\n")


def socks_request(client, args):
    """The destination of a SOCKS 4 or 5 request, recording credentials."""
    version = recv_exact(client, 1)[0]
    if version == 4:
        _, port = struct.unpack("!BH", recv_exact(client, 3))
        host = socket.inet_ntoa(recv_exact(client, 4))
        user = b""
        while (c := recv_exact(client, 1)) != b"\x00":
            user += c
        record(args, "socks " + user.decode("latin-1"))
        return host, port, b"\x00\x5a" + bytes(6)
    nmethods = recv_exact(client, 1)[0]
    methods = recv_exact(client, nmethods)
    method = 2 if 2 in methods else 0
    client.sendall(bytes([5, method]))
    if method == 2:
        recv_exact(client, 1)
        user = recv_exact(client, recv_exact(client, 1)[0])
        password = recv_exact(client, recv_exact(client, 1)[0])
        # The arguments fill the user name first; a lone NUL password
        # only stands in for an empty one.
        if password == b"\x00":
            password = b""
        record(args, "socks " + (user + password).decode("latin-1"))
        client.sendall(b"\x01\x00")
    _, _, _, atyp = recv_exact(client, 4)
    if atyp == 1:
        host = socket.inet_ntop(socket.AF_INET, recv_exact(client, 4))
    else:
        host = socket.inet_ntop(socket.AF_INET6, recv_exact(client, 16))
    port = struct.unpack("!H", recv_exact(client, 2))[0]
    return host, port, b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00"


def serve_client(client, args):
    try:
        host, port, granted = socks_request(client, args)
        upstream = socket.create_connection((host, port), timeout=10)
        client.sendall(granted)
        splice(client, upstream)
    except (OSError, ConnectionError):
        client.close()


def ext_or_handshake(relay, peer, name, cookie):
    if recv_exact(relay, 2) != b"\x01\x00":
        raise ConnectionError("unexpected auth types")
    client_nonce = os.urandom(32)
    relay.sendall(b"\x01" + client_nonce)
    reply = recv_exact(relay, 64)
    server_hash, server_nonce = reply[:32], reply[32:]
    msg = client_nonce + server_nonce
    want = hmac.new(cookie, SERVER_LABEL + msg, hashlib.sha256).digest()
    if not hmac.compare_digest(want, server_hash):
        raise ConnectionError("relay does not know the cookie")
    relay.sendall(hmac.new(cookie, CLIENT_LABEL + msg,
                           hashlib.sha256).digest())
    if recv_exact(relay, 1) != b"\x01":
        raise ConnectionError("relay refused our hash")

    def command(code, body):
        relay.sendall(struct.pack("!HH", code, len(body)) + body)

    command(1, ("%s:%d" % peer[:2]).encode())
    command(2, name.encode())
    command(0, b"")
    if recv_exact(relay, 4) != b"\x10\x00\x00\x00":
        raise ConnectionError("no OKAY")


def serve_server(client, args, name):
    try:
        host, _, port = os.environ["VEK_PT_EXTENDED_SERVER_PORT"].rpartition(
            ":")
        with open(os.environ["VEK_PT_AUTH_COOKIE_FILE"], "rb") as f:
            data = f.read()
        if len(data) != 64 or not data.startswith(COOKIE_HEADER):
            raise ConnectionError("bad cookie file")
        relay = socket.create_connection((host.strip("[]"), int(port)),
                                         timeout=10)
        ext_or_handshake(relay, client.getpeername(), name, data[32:])
        record(args, "okay " + name)
        relay.settimeout(None)
        splice(client, relay)
    except (OSError, ConnectionError, KeyError, ValueError):
        client.close()


def listen(host, port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(16)
    return listener


def accept_forever(listener, serve, *extra):
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client,) + extra,
                         daemon=True).start()


def announce(lines):
    for line in lines:
        print(line, flush=True)


def run_client(args):
    names = os.environ["VEK_PT_CLIENT_TRANSPORTS"].split(",")
    lines = ["VERSION 1"]
    for name in names:
        listener = listen("127.0.0.1", 0)
        lines.append("CMETHOD %s socks5 127.0.0.1:%d" %
                     (name, listener.getsockname()[1]))
        threading.Thread(target=accept_forever,
                         args=(listener, serve_client, args),
                         daemon=True).start()
    if os.environ.get("VEK_PT_PROXY"):
        lines.append("PROXY DONE")
    announce(lines + ["CMETHODS DONE"])


def run_server(args):
    binds = dict(item.split("-", 1) for item in
                 os.environ["VEK_PT_SERVER_BINDADDR"].split(","))
    lines = ["VERSION 1"]
    for name in os.environ["VEK_PT_SERVER_TRANSPORTS"].split(","):
        host, _, port = binds[name].rpartition(":")
        listener = listen(host, int(port))
        lines.append("SMETHOD %s %s:%d" % (name, host,
                                           listener.getsockname()[1]))
        threading.Thread(target=accept_forever,
                         args=(listener, serve_server, args, name),
                         daemon=True).start()
    announce(lines + ["SMETHODS DONE"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--print", action="append", default=[])
    parser.add_argument("--dump-env")
    parser.add_argument("--record")
    args = parser.parse_args()
    record(args, "pid %d" % os.getpid())
    if args.dump_env:
        with open(args.dump_env, "w") as f:
            for key, value in sorted(os.environ.items()):
                f.write("%s=%s\n" % (key, value))
    if args.print:
        announce(args.print)
    elif "VEK_PT_SERVER_TRANSPORTS" in os.environ:
        run_server(args)
    else:
        run_client(args)
    while sys.stdin.buffer.read1(4096):
        pass


if __name__ == "__main__":
    main()
