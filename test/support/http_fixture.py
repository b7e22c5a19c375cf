#!/usr/bin/env python3
"""An HTTP server for tests on 127.0.0.1, serving the files of one directory.

Prints the port it listens on as the first line of standard output, then
one line "get PATH" for every request, and answers each request, in a
thread of its own so that parallel fetches stay parallel, with the
file's bytes (a directory's index.html; HTTP/1.0, the connection closes
after the answer) or 404. An answer that could not be sent whole prints
"failed PATH: ERROR". It serves until standard input closes or --lifetime
seconds have passed.
"""

import argparse
import os
import socket
import threading

from fixture_loop import serve_until_stdin_closes

# How long a reader may leave the answer unread before the server gives up.
# It bounds each wait for room, not the whole answer: a large file read by
# a slow or loaded client takes as long as it takes.
STALL_SECONDS = 30


def send_whole(conn, data):
    """Sends DATA, each wait for room bounded by the socket's timeout.

    (sendall would bound the whole answer by it, and then close a slow
    reader's connection cleanly in the middle of the file.)"""
    view = memoryview(data)
    while view:
        view = view[conn.send(view):]


def answer(conn, root):
    request = b""
    while b"\r\n\r\n" not in request and len(request) < 65536:
        chunk = conn.recv(4096)
        if not chunk:
            break
        request += chunk
    words = request.split(b"\r\n", 1)[0].split()
    path = words[1].decode("ascii", "replace") if len(words) > 1 else "/"
    print("get " + path, flush=True)
    name = os.path.normpath(path.lstrip("/"))
    full = os.path.join(root, name)
    if os.path.isdir(full):
        full = os.path.join(full, "index.html")
    if name.startswith("..") or not os.path.isfile(full):
        send_whole(conn, b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return
    with open(full, "rb") as f:
        body = f.read()
    try:
        send_whole(conn, b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n"
                   % len(body) + body)
    except OSError as e:
        print("failed %s: %s" % (path, e), flush=True)
        raise


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lifetime", type=float, default=60.0)
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)

    def answer_and_close(conn):
        conn.settimeout(STALL_SECONDS)
        try:
            answer(conn, args.root)
        except OSError:
            pass
        finally:
            conn.close()

    def serve_one():
        conn, _ = sock.accept()
        threading.Thread(target=answer_and_close, args=(conn,),
                         daemon=True).start()

    serve_until_stdin_closes(sock, args.lifetime, serve_one)


if __name__ == "__main__":
    main()
