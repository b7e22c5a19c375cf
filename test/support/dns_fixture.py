#!/usr/bin/env python3
"""A UDP DNS server for tests, answering from a table on 127.0.0.1.

Prints the port it listens on as the first line of standard output, then
one line "query TYPE NAME" for every question it receives (TYPE a number,
NAME as received, case kept), flushed before the answer goes out. It
serves until standard input closes or --lifetime seconds have passed.

The question is echoed byte for byte, so resolvers that randomize the
case of names accept the answers. The built-in table:

  web.test               A     127.0.0.1   TTL 5
  web.test               AAAA  ::1         TTL 5
  4.3.2.1.in-addr.arpa   PTR   web.test    TTL 5
  nx.test                NXDOMAIN
  fail.test              SERVFAIL
  silent.test            no answer at all

--record "NAME TYPE VALUE TTL" adds answers (TYPE A, AAAA or PTR), or
--record "NAME NXDOMAIN|SERVFAIL|SILENT" sets the outcome of a name.
Other names are NXDOMAIN, unless --wildcard ADDR answers every unknown
name's A question with ADDR (a resolver hijacking failures).
"""

import argparse
import ipaddress
import socket
import struct
import sys

from fixture_loop import serve_until_stdin_closes

TYPE_A = 1
TYPE_PTR = 12
TYPE_AAAA = 28
TYPES = {"A": TYPE_A, "PTR": TYPE_PTR, "AAAA": TYPE_AAAA}
RCODES = {"NXDOMAIN": 3, "SERVFAIL": 2, "SILENT": None}

BUILT_IN = [
    "web.test A 127.0.0.1 5",
    "web.test AAAA ::1 5",
    "4.3.2.1.in-addr.arpa PTR web.test 5",
    "nx.test NXDOMAIN",
    "fail.test SERVFAIL",
    "silent.test SILENT",
]


class Table:
    def __init__(self, wildcard):
        self.answers = {}    # (name, type) -> [(rdata, ttl)]
        self.outcomes = {}   # name -> rcode, or None for silence
        self.known = set()
        self.wildcard = wildcard

    def add(self, line):
        words = line.split()
        name = words[0].lower().rstrip(".")
        self.known.add(name)
        if len(words) == 2:
            self.outcomes[name] = RCODES[words[1].upper()]
            return
        qtype = TYPES[words[1].upper()]
        value, ttl = words[2], int(words[3])
        if qtype == TYPE_A:
            rdata = ipaddress.IPv4Address(value).packed
        elif qtype == TYPE_AAAA:
            rdata = ipaddress.IPv6Address(value).packed
        else:
            rdata = encode_name(value)
        self.answers.setdefault((name, qtype), []).append((rdata, ttl))

    def lookup(self, name, qtype):
        """(rcode or None for silence, [(type, rdata, ttl)])."""
        if name in self.outcomes:
            return self.outcomes[name], []
        if name in self.known:
            found = self.answers.get((name, qtype), [])
            return 0, [(qtype, rdata, ttl) for rdata, ttl in found]
        if self.wildcard and qtype == TYPE_A:
            return 0, [(TYPE_A, ipaddress.IPv4Address(self.wildcard).packed,
                        60)]
        return 3, []


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode("ascii")
    return out + b"\0"


def read_question(packet):
    """(question bytes, name as text, qtype), or None when malformed."""
    pos = 12
    labels = []
    while True:
        if pos >= len(packet):
            return None
        length = packet[pos]
        if length == 0:
            pos += 1
            break
        if length > 63 or pos + 1 + length > len(packet):
            return None
        labels.append(packet[pos + 1:pos + 1 + length].decode("latin-1"))
        pos += 1 + length
    if pos + 4 > len(packet):
        return None
    qtype = struct.unpack("!H", packet[pos:pos + 2])[0]
    return packet[12:pos + 4], ".".join(labels), qtype


def answer(packet, table, out):
    if len(packet) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    question = read_question(packet)
    if question is None:
        return None
    qbytes, name, qtype = question
    out.write("query %d %s\n" % (qtype, name))
    out.flush()
    rcode, records = table.lookup(name.lower(), qtype)
    if rcode is None:
        return None
    reply_flags = 0x8000 | (flags & 0x7900) | 0x0080 | rcode
    reply = struct.pack("!HHHHHH", ident, reply_flags, 1, len(records), 0, 0)
    reply += qbytes
    for rtype, rdata, ttl in records:
        reply += struct.pack("!HHHIH", 0xC00C, rtype, 1, ttl, len(rdata))
        reply += rdata
    return reply


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lifetime", type=float, default=60.0)
    parser.add_argument("--record", action="append", default=[])
    parser.add_argument("--wildcard")
    args = parser.parse_args()
    table = Table(args.wildcard)
    for line in BUILT_IN + args.record:
        table.add(line)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))

    def reply():
        packet, peer = sock.recvfrom(65535)
        out = answer(packet, table, sys.stdout)
        if out is not None:
            sock.sendto(out, peer)

    serve_until_stdin_closes(sock, args.lifetime, reply)


if __name__ == "__main__":
    main()
