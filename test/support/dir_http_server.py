#!/usr/bin/env python3
"""A directory authority's DirPort on loopback for daemon tests.

Serves generated documents from the files of --docs:
  consensus-microdesc  the microdescriptor consensus
  certs                every authority certificate (answers any key fetch)
  microdescs           microdescriptors one after another; a fetch gets
                       those whose digests it names
The first --busy-first consensus requests are answered 503. Bodies go out
deflated when the request accepts "deflate", else as they are.

Prints its port as the first line, then for each request a line
"REQUEST <request line>", one "HEADER <name>: <value>" per header in the
order received, and "END". With --posts DIR each POST body is saved in
DIR as post-<n> (counting from 1), answered 200, and logged as a line
"POST <path> <length>" after its request lines. Ends when its standard
input closes or after --lifetime seconds.
"""

import argparse
import base64
import hashlib
import http.server
import os
import socketserver
import sys
import threading
import zlib


def split_microdescs(text):
    """The microdescriptors of TEXT (each starts with "onion-key")."""
    mds, current = [], []
    for line in text.splitlines(keepends=True):
        if line.startswith(b"onion-key") and current:
            mds.append(b"".join(current))
            current = []
        current.append(line)
    if current:
        mds.append(b"".join(current))
    return mds


def md_digest(md):
    return base64.b64encode(hashlib.sha256(md).digest()).rstrip(b"=").decode()


class State:
    def __init__(self, docs, busy_first, posts):
        self.docs = docs
        self.busy_left = busy_first
        self.posts = posts
        self.n_posts = 0
        self.lock = threading.Lock()

    def read(self, name):
        """The document NAME, or b"" (answered 404) when there is none."""
        try:
            with open(os.path.join(self.docs, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def record(self, extra=()):
        lines = ["REQUEST " + self.requestline]
        lines += ["HEADER %s: %s" % (k, v) for k, v in self.headers.items()]
        lines.append("END")
        lines += extra
        with self.server.state.lock:
            sys.stdout.write("\n".join(lines) + "\n")
            sys.stdout.flush()

    def answer(self, code, reason, body=b""):
        headers = {}
        if body and "deflate" in self.headers.get("Accept-Encoding", ""):
            body = zlib.compress(body)
            headers["Content-Encoding"] = "deflate"
        self.send_response(code, reason)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body_for(self, path):
        state = self.server.state
        if path.startswith("/vek/status-vote/current/consensus-microdesc"):
            with state.lock:
                busy = state.busy_left > 0
                state.busy_left -= 1 if busy else 0
            return None if busy else state.read("consensus-microdesc")
        if path.startswith("/vek/keys/"):
            return state.read("certs")
        if path.startswith("/vek/micro/d/"):
            wanted = path[len("/vek/micro/d/"):]
            if wanted.endswith(".z"):
                wanted = wanted[:-2]
            wanted = set(wanted.split("-"))
            mds = split_microdescs(state.read("microdescs"))
            return b"".join(m for m in mds if md_digest(m) in wanted)
        return b""

    def do_GET(self):
        self.record()
        body = self.body_for(self.path)
        if body is None:
            self.answer(503, "Directory busy, try again later")
        elif body:
            self.answer(200, "OK", body)
        else:
            self.answer(404, "Not found")


    def do_POST(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if state.posts is None:
            self.record()
            self.answer(404, "Not found")
            return
        with state.lock:
            state.n_posts += 1
            name = os.path.join(state.posts, "post-%d" % state.n_posts)
        with open(name, "wb") as f:
            f.write(body)
        self.record(["POST %s %d" % (self.path, len(body))])
        self.answer(200, "OK")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--docs", required=True)
    parser.add_argument("--busy-first", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=60)
    parser.add_argument("--posts", default=None)
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.state = State(args.docs, args.busy_first, args.posts)
    print(server.server_address[1], flush=True)

    def end_on_stdin_close():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=end_on_stdin_close, daemon=True).start()
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
