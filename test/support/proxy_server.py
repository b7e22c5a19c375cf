#!/usr/bin/env python3
"""An outbound proxy for tests: HTTP CONNECT, SOCKS 4, SOCKS 5 and the
HAProxy PROXY header on one port.

Listens on 127.0.0.1 only and connects only to loopback destinations.
Prints the port it listens on as the first line of standard output, then
serves until standard input closes or --lifetime seconds have passed.

SOCKS clients are told apart by their first byte (4 or 5), HAProxy
clients by their "PROXY " line; everything else is read as an HTTP
CONNECT request. With --leftover the proxy sends that text right after
granting a connection, as a broken proxy would. With --socks-user/--socks-password the
SOCKS 5 side insists on RFC 1929 user name and password; with
--http-authenticator the HTTP side insists on a "Proxy-Authorization:
Basic" header carrying that text in Base64.
"""

import argparse
import base64
import ipaddress
import socket
import sys
import threading

from fixture_loop import serve_until_stdin_closes

MAX_HEAD = 65536


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("client went away")
        data += chunk
    return data


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def loopback(host):
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def http_destination(client, args):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = client.recv(4096)
        if not chunk or len(head) > MAX_HEAD:
            return None
        head += chunk
    lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or parts[0] != "CONNECT":
        client.sendall(b"HTTP/1.0 400 Bad Request\r\n\r\n")
        return None
    if args.http_authenticator is not None:
        want = "Basic " + base64.b64encode(
            args.http_authenticator.encode()).decode()
        got = [line.split(":", 1)[1].strip() for line in lines[1:]
               if line.lower().startswith("proxy-authorization:")]
        if got != [want]:
            client.sendall(b"HTTP/1.0 407 Proxy Authentication Required"
                           b"\r\n\r\n")
            return None
    host, _, port = parts[1].rpartition(":")
    host = host.strip("[]")
    if not loopback(host):
        client.sendall(b"HTTP/1.0 403 Forbidden\r\n\r\n")
        return None
    return host, int(port), b"HTTP/1.0 200 Connection established\r\n\r\n"


def socks5_authenticate(client, args):
    version, nmethods = recv_exact(client, 2)
    methods = recv_exact(client, nmethods)
    want = 2 if args.socks_user is not None else 0
    if version != 5 or want not in methods:
        client.sendall(b"\x05\xff")
        return False
    client.sendall(bytes([5, want]))
    if want == 0:
        return True
    version, ulen = recv_exact(client, 2)
    user = recv_exact(client, ulen)
    (plen,) = recv_exact(client, 1)
    password = recv_exact(client, plen)
    ok = (version == 1 and user == args.socks_user.encode()
          and password == args.socks_password.encode())
    client.sendall(b"\x01\x00" if ok else b"\x01\x01")
    return ok


def socks5_destination(client, args):
    if not socks5_authenticate(client, args):
        return None
    version, command, _, atyp = recv_exact(client, 4)
    if atyp == 1:
        host = socket.inet_ntop(socket.AF_INET, recv_exact(client, 4))
    elif atyp == 4:
        host = socket.inet_ntop(socket.AF_INET6, recv_exact(client, 16))
    else:
        client.sendall(b"\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00")
        return None
    port = int.from_bytes(recv_exact(client, 2), "big")
    if version != 5 or command != 1 or not loopback(host):
        client.sendall(b"\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00")
        return None
    return host, port, b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00"


def socks4_destination(client, args):
    version, command = recv_exact(client, 2)
    port = int.from_bytes(recv_exact(client, 2), "big")
    host = socket.inet_ntop(socket.AF_INET, recv_exact(client, 4))
    while recv_exact(client, 1) != b"\x00":  # the user id
        pass
    if version != 4 or command != 1 or not loopback(host):
        client.sendall(b"\x00\x5b" + bytes(6))
        return None
    return host, port, b"\x00\x5a" + bytes(6)


def haproxy_destination(client, args):
    line = b""
    while not line.endswith(b"\r\n"):
        if len(line) > 107:
            return None
        line += recv_exact(client, 1)
    parts = line.decode("latin-1").split()
    if len(parts) != 6 or parts[0] != "PROXY" or parts[1] not in ("TCP4",
                                                                  "TCP6"):
        return None
    host, port = parts[3], int(parts[5])
    if not loopback(host):
        return None
    return host, port, b""


def serve(client, args):
    upstream = None
    try:
        client.settimeout(args.timeout)
        first = client.recv(1, socket.MSG_PEEK)
        if not first:
            return
        if first == b"\x05":
            dest = socks5_destination(client, args)
        elif first == b"\x04":
            dest = socks4_destination(client, args)
        elif first == b"P":
            dest = haproxy_destination(client, args)
        else:
            dest = http_destination(client, args)
        if dest is None:
            return
        host, port, granted = dest
        upstream = socket.create_connection((host, port),
                                            timeout=args.timeout)
        client.sendall(granted + args.leftover.encode())
        back = threading.Thread(target=pump, args=(upstream, client),
                                daemon=True)
        back.start()
        pump(client, upstream)
        back.join(args.timeout)
    except (OSError, ValueError, ConnectionError):
        pass
    finally:
        client.close()
        if upstream is not None:
            upstream.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--lifetime", type=float, default=60.0)
    parser.add_argument("--timeout", type=float, default=10.0)
    parser.add_argument("--socks-user")
    parser.add_argument("--socks-password", default="")
    parser.add_argument("--http-authenticator")
    parser.add_argument("--leftover", default="")
    args = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def accept():
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, args),
                         daemon=True).start()

    serve_until_stdin_closes(listener, args.lifetime, accept)


if __name__ == "__main__":
    main()
