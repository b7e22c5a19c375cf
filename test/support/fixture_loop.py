"""The serving loop shared by the test fixtures of this directory.

A fixture prints its port as its first line of output and serves until
standard input closes or its lifetime has passed.
"""

import selectors
import sys
import time


def serve_until_stdin_closes(sock, lifetime, on_ready):
    """Prints SOCK's port, then calls ON_READY() whenever SOCK is readable,
    until standard input closes or LIFETIME seconds have passed."""
    print(sock.getsockname()[1], flush=True)
    selector = selectors.DefaultSelector()
    selector.register(sock, selectors.EVENT_READ, "socket")
    selector.register(sys.stdin, selectors.EVENT_READ, "stdin")
    deadline = time.monotonic() + lifetime
    while time.monotonic() < deadline:
        for key, _ in selector.select(deadline - time.monotonic()):
            if key.data == "stdin":
                if not sys.stdin.buffer.read1(4096):
                    return
            else:
                on_ready()
