#!/usr/bin/env python3
"""A controller that subscribes to events and prints every line it gets.

Usage: event_recorder.py --lifetime SECONDS --port-file FILE EVENT...

Waits (bounded) for FILE, the daemon's ControlPortWriteToFile file, connects
to the PORT= address in it, authenticates without credentials and sends
SETEVENTS with the EVENTs. Once both are answered 250 it prints the control
port as its first line, then every line the daemon sends, as it comes. It
ends when its standard input closes, the daemon closes the connection or
the lifetime is over. Any failure before the subscription prints "0".
"""
import argparse
import os
import re
import select
import socket
import sys
import time


def control_address(path, deadline):
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                m = re.search(r"^PORT=([\d.]+):(\d+)$", f.read(), re.M)
            if m:
                return m.group(1), int(m.group(2))
        except OSError:
            pass
        time.sleep(0.1)
    return None


def read_line(sock, buf, deadline):
    while b"\r\n" not in buf:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        chunk = sock.recv(4096)
        if not chunk:
            raise EOFError
        buf += chunk
    line, _, rest = buf.partition(b"\r\n")
    return line, rest


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lifetime", type=float, default=60)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("events", nargs="+")
    args = ap.parse_args()
    end = time.monotonic() + args.lifetime
    out = sys.stdout
    addr = control_address(args.port_file, time.monotonic() + 30)
    if not addr:
        print("0", flush=True)
        return 1
    sock = socket.create_connection(addr, timeout=10)
    buf = b""
    try:
        for command in ("AUTHENTICATE", "SETEVENTS " + " ".join(args.events)):
            sock.sendall(command.encode() + b"\r\n")
            line, buf = read_line(sock, buf, time.monotonic() + 10)
            if line != b"250 OK":
                print("0", flush=True)
                print(line.decode(errors="replace"), flush=True)
                return 1
    except (OSError, EOFError):
        print("0", flush=True)
        return 1
    print(addr[1], flush=True)
    stdin = sys.stdin.fileno()
    while time.monotonic() < end:
        ready, _, _ = select.select([sock, stdin], [], [],
                                    max(0.05, end - time.monotonic()))
        if stdin in ready and not os.read(stdin, 4096):
            break
        if sock in ready:
            chunk = sock.recv(65536)
            if not chunk:
                break
            buf += chunk
            *lines, buf = buf.split(b"\r\n")
            for line in lines:
                out.write(line.decode(errors="replace") + "\n")
            out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
