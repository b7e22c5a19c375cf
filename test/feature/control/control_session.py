#!/usr/bin/env python3
"""A controller session for the control-port tests, on plain sockets.

Usage: control_session.py ADDRESS STEP...

ADDRESS is HOST:PORT or unix:PATH. Each STEP runs in order:
  send:TEXT          sends TEXT (\\r and \\n written as escapes), then reads
                     the reply up to its end line, the end of the stream or
                     a pause
  hex:HEX            sends the bytes, then reads until the stream ends
  safecookie:FILE    answers a SAFECOOKIE challenge with the cookie in FILE
                     and checks the server's hash ("SERVERHASH ok")
  badsafecookie:FILE the same with a wrong response
  eof                waits for the stream to end
Everything received is printed as it came; "<EOF>" marks the end of the
stream, "<OPEN>" a stream still open after a wait.
"""
import hashlib
import hmac
import os
import re
import socket
import sys
import time

SERVER_LABEL = b"vek control-port SAFECOOKIE label, server to controller."
CLIENT_LABEL = b"vek control-port SAFECOOKIE label, controller to server."
END_LINE = re.compile(rb"(^|\r\n)\d{3} [^\r\n]*\r\n$")
WAIT = 10.0

out = sys.stdout.buffer
closed = False


def connect(address):
    if address.startswith("unix:"):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(address[5:])
    else:
        host, port = address.rsplit(":", 1)
        s = socket.create_connection((host, int(port)), timeout=WAIT)
    return s


def read(sock, until_end_line):
    """Reads until an end line (when asked), the end of the stream or a
    pause; returns what came."""
    global closed
    got = b""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            closed = True
            break
        got += chunk
        if until_end_line and END_LINE.search(got):
            break
    out.write(got)
    return got


def send(sock, data):
    try:
        sock.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


def safecookie(sock, cookie_file, wrong):
    cookie = open(cookie_file, "rb").read()
    client_nonce = os.urandom(32)
    send(sock, b"AUTHCHALLENGE SAFECOOKIE " + client_nonce.hex().encode()
         + b"\r\n")
    reply = read(sock, True)
    m = re.search(rb"SERVERHASH=([0-9A-F]{64}) SERVERNONCE=([0-9A-F]{64})",
                  reply)
    if not m:
        return
    server_nonce = bytes.fromhex(m.group(2).decode())
    message = cookie + client_nonce + server_nonce
    expected = hmac.new(SERVER_LABEL, message, hashlib.sha256).hexdigest()
    if expected.upper().encode() == m.group(1):
        out.write(b"SERVERHASH ok\n")
    response = hmac.new(CLIENT_LABEL, message, hashlib.sha256).digest()
    if wrong:
        response = bytes([response[0] ^ 1]) + response[1:]
    send(sock, b"AUTHENTICATE " + response.hex().encode() + b"\r\n")
    read(sock, True)


def main():
    sock = connect(sys.argv[1])
    for step in sys.argv[2:]:
        kind, _, arg = step.partition(":")
        if kind == "send":
            text = arg.replace("\\r", "\r").replace("\\n", "\n")
            send(sock, text.encode("latin-1"))
            read(sock, True)
        elif kind == "hex":
            send(sock, bytes.fromhex(arg))
            read(sock, False)
        elif kind in ("safecookie", "badsafecookie"):
            safecookie(sock, arg, kind == "badsafecookie")
        elif kind == "eof":
            if not closed:
                read(sock, False)
        out.flush()
    out.write(b"<EOF>" if closed else b"<OPEN>")
    out.flush()


main()
