#!/usr/bin/env python3
"""A hostile link peer for process tests, loopback only.

Opens hundreds of TLS links to one relay's ORPort and sends, after
VERSIONS, what a careless or malicious peer might: cells of every command
in both framings (fixed and variable) and both circuit-id widths, with
length fields at 0, 1, their maximum and random values; CERTS,
AUTH_CHALLENGE, AUTHENTICATE and NETINFO bodies with every count and length
at its edges; CREATE2, CREATE_FAST, RELAY, RELAY_EARLY and DESTROY on new
and used circuit ids; and relay messages of every command, with length
fields at their edges, on circuits it opened with CREATE_FAST. Some links
are cut in the middle of a cell. Every address it puts in a cell is
127.0.0.1, so nothing it sends can make the relay reach further.

It prints one line per group, "<group> <links>", then "done <links>"; its
exit status is 0 unless the relay stopped answering (status 1, reason on
standard error). --seed makes a run repeatable.
"""

import argparse
import hashlib
import os
import random
import socket
import ssl
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_link_peer import Link, PAYLOAD_LEN, negotiate  # noqa: E402

VERSIONS, NETINFO, CREATE_FAST, CREATED_FAST = 7, 8, 5, 6
RELAY, DESTROY, RELAY_EARLY, CREATE2 = 3, 4, 9, 10
CERTS, AUTH_CHALLENGE, AUTHENTICATE = 129, 130, 131
RELAY_BODY_MAX = 498
LOOPBACK = bytes([127, 0, 0, 1])

# ---- AES-128 in counter mode (relay cells of CREATE_FAST circuits) ------


def _sbox():
    box, p, q = [0] * 256, 1, 1
    while True:
        p = p ^ ((p << 1) & 0xFF) ^ (0x1B if p & 0x80 else 0)
        q ^= q << 1
        q ^= q << 2
        q ^= q << 4
        q &= 0xFF
        if q & 0x80:
            q ^= 0x09
        x = q ^ ((q << 1 | q >> 7) & 0xFF) ^ ((q << 2 | q >> 6) & 0xFF) \
            ^ ((q << 3 | q >> 5) & 0xFF) ^ ((q << 4 | q >> 4) & 0xFF)
        box[p] = x ^ 0x63
        if p == 1:
            break
    box[0] = 0x63
    return box


SBOX = _sbox()


def _xtime(a):
    return ((a << 1) ^ 0x1B) & 0xFF if a & 0x80 else a << 1


def _expand(key):
    words = [list(key[i:i + 4]) for i in range(0, 16, 4)]
    rcon = 1
    for i in range(4, 44):
        t = list(words[i - 1])
        if i % 4 == 0:
            t = [SBOX[b] for b in t[1:] + t[:1]]
            t[0] ^= rcon
            rcon = _xtime(rcon)
        words.append([a ^ b for a, b in zip(words[i - 4], t)])
    return [sum(words[4 * r:4 * r + 4], []) for r in range(11)]


def _encrypt_block(round_keys, block):
    s = [a ^ b for a, b in zip(block, round_keys[0])]
    for r in range(1, 11):
        s = [SBOX[b] for b in s]
        s = [s[(i + 4 * (i % 4)) % 16] for i in range(16)]  # shift rows
        if r != 10:
            out = []
            for c in range(4):
                a = s[4 * c:4 * c + 4]
                t = a[0] ^ a[1] ^ a[2] ^ a[3]
                out += [a[i] ^ t ^ _xtime(a[i] ^ a[(i + 1) % 4])
                        for i in range(4)]
            s = out
        s = [a ^ b for a, b in zip(s, round_keys[r])]
    return bytes(s)


class AesCtr:
    """AES-128 in counter mode from a zero IV, as a running stream."""

    def __init__(self, key):
        self.keys = _expand(key)
        self.counter = 0
        self.stream = b""

    def crypt(self, data):
        while len(self.stream) < len(data):
            block = self.counter.to_bytes(16, "big")
            self.stream += _encrypt_block(self.keys, block)
            self.counter += 1
        out = bytes(a ^ b for a, b in zip(data, self.stream))
        self.stream = self.stream[len(data):]
        return out


def kdf_tap(seed, length):
    out, i = b"", 0
    while len(out) < length:
        out += hashlib.sha1(seed + bytes([i])).digest()
        i += 1
    return out[:length]


class Circuit:
    """Our end of a one-hop circuit opened with CREATE_FAST."""

    def __init__(self, circ_id, x, reply):
        y, kh = reply[:20], reply[20:40]
        keys = kdf_tap(x + y, 92)
        self.ok = keys[:20] == kh
        self.circ_id = circ_id
        self.digest = hashlib.sha1(keys[20:40])
        self.cipher = AesCtr(keys[60:76])

    def relay_payload(self, command, stream_id, length, body):
        """A classic relay cell payload, digested and encrypted."""
        plain = struct.pack(">BHHIH", command, 0, stream_id, 0, length)
        plain = (plain + body)[:PAYLOAD_LEN].ljust(PAYLOAD_LEN, b"\0")
        self.digest.update(plain)
        tag = self.digest.copy().digest()[:4]
        plain = plain[:5] + tag + plain[9:]
        return self.cipher.crypt(plain)


# ---- what goes on one link ---------------------------------------------


class Hostile:
    def __init__(self, port, rng):
        self.port = port
        self.rng = rng
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.context.check_hostname = False
        self.context.verify_mode = ssl.CERT_NONE
        self.links = 0
        self.lock = threading.Lock()

    def rand(self, n):
        return bytes(self.rng.getrandbits(8) for _ in range(n))

    def connect(self):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        link = Link(self.context.wrap_socket(raw))
        with self.lock:
            self.links += 1
        return link

    def after_versions(self):
        """A link on which we sent VERSIONS and read the relay's."""
        link = self.connect()
        link.send_var(VERSIONS, struct.pack(">HHH", 3, 4, 5))
        cell = link.next_cell(time.monotonic() + 20)
        if cell is None or cell[1] != VERSIONS:
            raise RuntimeError("no VERSIONS from the relay")
        link.wide = True
        return link

    def opened(self):
        """A link negotiated up to NETINFO both ways."""
        link = self.connect()
        negotiate(link, time.monotonic() + 20)
        return link

    @staticmethod
    def close(link, cut=b""):
        """Ends LINK, after the first half of CUT when it is given."""
        try:
            if cut:
                link.sock.sendall(cut[:len(cut) // 2])
            link.sock.close()
        except OSError:
            pass

    @staticmethod
    def drain(link, seconds):
        deadline = time.monotonic() + seconds
        while link.next_cell(deadline) is not None:
            pass

    def raw_cell(self, wide, circ_id, command, payload, length=None):
        """Any cell: variable framing when LENGTH is given."""
        head = struct.pack(">IB" if wide else ">HB", circ_id, command)
        if length is None:
            return head + payload[:PAYLOAD_LEN].ljust(PAYLOAD_LEN, b"\0")
        return head + struct.pack(">H", length) + payload

    # -- cells of every command ------------------------------------------

    def every_command(self, command, wide):
        """COMMAND in every framing on one link whose circuit ids are WIDE
        (as negotiated) or not; the last cell, a variable one of the
        largest length, is cut."""
        link = self.after_versions()
        rand_len = self.rng.randrange(2, 600)
        cells = [self.raw_cell(wide, 0, command, self.rand(n), n)
                 for n in (0, 1, rand_len)]
        cells.append(self.raw_cell(wide, self.rng.getrandbits(16), command,
                                   self.rand(PAYLOAD_LEN)))
        cut = self.raw_cell(wide, 0, command, self.rand(600), 0xFFFF)
        try:
            for cell in cells:
                link.sock.sendall(cell)
        except OSError:
            pass
        self.drain(link, 0.05)
        self.close(link, cut)

    # -- handshake bodies at their edges ---------------------------------

    def certs_bodies(self):
        rng = self.rng
        bodies = [b"", b"\0", b"\1", b"\xff"]
        for cert_type in (0, 1, 2, 3, 4, 5, 6, 7, 8, 255):
            for length in (0, 1, 2, 32, 140, 0xFFFF):
                content = self.rand(min(length, 300))
                bodies.append(bytes([1, cert_type]) +
                              struct.pack(">H", length) + content)
        for count in (2, 7, 255):
            entries = b"".join(bytes([rng.randrange(1, 8)]) + b"\0\0"
                               for _ in range(count))
            bodies.append(bytes([count]) + entries)
        return bodies

    def auth_challenge_bodies(self):
        bodies = [b"", self.rand(31), self.rand(32)]
        for n in (0, 1, 2, 0xFFFF):
            methods = b"".join(struct.pack(">H", m)
                               for m in (3, 1, 0, 0xFFFF)[:min(n, 4)])
            bodies.append(self.rand(32) + struct.pack(">H", n) + methods)
        return bodies

    def authenticate_bodies(self):
        bodies = [b"", b"\0", b"\0\3", b"\0\3\0"]
        for method in (0, 1, 3, 0xFFFF):
            for length in (0, 1, 224, 225, 352, 0xFFFF):
                bodies.append(struct.pack(">HH", method, length) +
                              self.rand(min(length, 400)))
        return bodies

    def netinfo_bodies(self):
        bodies = [b""]
        for stamp in (0, 1, 0xFFFFFFFF):
            for atype, alen in ((4, 4), (4, 0), (4, 255), (6, 16), (6, 3),
                                (0, 0), (255, 255)):
                addr = (LOOPBACK * 64)[:alen]
                for mine in (0, 1, 255):
                    own = (bytes([4, 4]) + LOOPBACK) * min(mine, 80)
                    bodies.append(struct.pack(">IBB", stamp, atype, alen) +
                                  addr + bytes([mine]) + own)
        return bodies

    def handshake_body(self, command, body):
        link = self.after_versions()
        try:
            if command == NETINFO:
                link.send_fixed(0, NETINFO, body[:PAYLOAD_LEN])
            else:
                link.send_var(command, body)
            # What a responder sends, sent back at it, after the body.
            link.send_var(self.rng.choice((CERTS, AUTH_CHALLENGE,
                                           AUTHENTICATE)), self.rand(40))
        except OSError:
            pass
        self.drain(link, 0.05)
        self.close(link)

    # -- circuits ----------------------------------------------------------

    def create_fast(self, link, circ_id, deadline):
        """A circuit opened with CREATE_FAST, or None."""
        x = self.rand(20)
        link.send_fixed(circ_id, CREATE_FAST, x)
        while True:
            cell = link.next_cell(deadline)
            if cell is None:
                return None
            if cell[0] == circ_id and cell[1] == CREATED_FAST:
                circ = Circuit(circ_id, x, cell[2])
                return circ if circ.ok else None
            if cell[0] == circ_id and cell[1] == DESTROY:
                return None

    def circuit_cells(self, round_no):
        link = self.opened()
        rng = self.rng
        base = 0x80000000 | (round_no << 8)
        try:
            circ = self.create_fast(link, base | 1, time.monotonic() + 20)
            used = base | 1 if circ else base | 2
            ids = (0, used, base | 3, 0x80000000, 0x7FFFFFFF, 0xFFFFFFFF)
            for circ_id in ids:
                for htype, hlen in ((2, 84), (0, 0), (1, 1), (3, 0xFFFF),
                                    (0xFFFF, rng.randrange(0, 600))):
                    body = struct.pack(">HH", htype, hlen) + self.rand(505)
                    link.send_fixed(circ_id, CREATE2, body)
                link.send_fixed(circ_id, CREATE_FAST, self.rand(20))
                link.send_fixed(circ_id, RELAY, self.rand(PAYLOAD_LEN))
                link.send_fixed(circ_id, RELAY_EARLY, self.rand(PAYLOAD_LEN))
                link.send_fixed(circ_id, DESTROY, bytes([rng.randrange(256)]))
            link.send_fixed(used, DESTROY, b"\0")
            link.send_fixed(used, RELAY, self.rand(PAYLOAD_LEN))
        except OSError:
            pass
        self.drain(link, 0.05)
        self.close(link, self.rand(PAYLOAD_LEN + 5) if round_no % 2 else b"")

    def relay_bodies(self, command):
        """Bodies for relay COMMAND: (stream id, length field, bytes)."""
        rng = self.rng
        out = []
        for length in (0, 1, RELAY_BODY_MAX, RELAY_BODY_MAX + 1, 0xFFFF,
                       rng.randrange(2, RELAY_BODY_MAX)):
            body = self.rand(min(length, RELAY_BODY_MAX))
            if command == 6:  # EXTEND: an IPv4 address first
                body = LOOPBACK + body[4:]
            elif command == 14:  # EXTEND2: one IPv4 link specifier
                body = bytes([1, 0, 6]) + LOOPBACK + body[7:]
            elif command in (1, 11):  # BEGIN, RESOLVE: loopback names
                body = b"127.0.0.1:" + str(rng.randrange(1, 65536)).encode() \
                    + b"\0" + body[20:]
            out.append((rng.choice((0, 1, rng.randrange(65536))), length,
                        body))
        return out

    def relay_messages(self, commands):
        """Every variant of each of COMMANDS, each on a fresh circuit."""
        link = self.opened()
        deadline = time.monotonic() + 30
        next_id = 0x80000001
        try:
            for command in commands:
                for stream_id, length, body in self.relay_bodies(command):
                    circ = self.create_fast(link, next_id, deadline)
                    next_id += 1
                    if circ is None:
                        raise RuntimeError("no circuit")
                    cell = RELAY_EARLY if command in (6, 14) else RELAY
                    link.send_fixed(circ.circ_id, cell,
                                    circ.relay_payload(command, stream_id,
                                                       length, body))
        except (OSError, RuntimeError):
            pass
        self.drain(link, 0.1)
        self.close(link)


def run_group(name, jobs, threads, hostile, failures):
    """Runs JOBS (callables) on THREADS threads; prints the group's line."""
    before = hostile.links
    queue = list(jobs)
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if not queue:
                    return
                job = queue.pop()
            try:
                job()
            except (OSError, RuntimeError, ssl.SSLError) as err:
                with lock:
                    failures.append(f"{name}: {err}")

    pool = [threading.Thread(target=worker) for _ in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    print(name, hostile.links - before, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--threads", type=int, default=8)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    print("seed", seed, flush=True)
    hostile = Hostile(args.port, random.Random(seed))
    failures = []
    n = args.threads

    run_group("commands", [lambda c=c, w=w: hostile.every_command(c, w)
                           for c in range(256) for w in (True, False)],
              n, hostile, failures)
    handshake = [(CERTS, b) for b in hostile.certs_bodies()]
    handshake += [(AUTH_CHALLENGE, b) for b in hostile.auth_challenge_bodies()]
    handshake += [(AUTHENTICATE, b) for b in hostile.authenticate_bodies()]
    handshake += [(NETINFO, b) for b in hostile.netinfo_bodies()]
    run_group("handshake", [lambda c=c, b=b: hostile.handshake_body(c, b)
                            for c, b in handshake], n, hostile, failures)
    run_group("circuits", [lambda r=r: hostile.circuit_cells(r)
                           for r in range(24)], n, hostile, failures)
    known = list(range(0, 46))
    unknown = list(range(46, 256, 7))
    groups = [known[i::6] for i in range(6)] + [unknown]
    run_group("relay", [lambda g=g: hostile.relay_messages(g)
                        for g in groups], n, hostile, failures)

    # The relay must still be there: a fresh link negotiates.
    try:
        link = hostile.opened()
        hostile.close(link)
    except (OSError, RuntimeError) as err:
        print("the relay no longer answers:", err, file=sys.stderr)
        return 1
    print("done", hostile.links, flush=True)
    for failure in failures[:5]:
        print("note:", failure, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
