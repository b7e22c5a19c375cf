#!/usr/bin/env python3
"""A fake link peer for process tests, loopback only.

Connects to a relay's ORPort over TLS in the client role (it shows no
certificate and does not authenticate), negotiates the link with VERSIONS
and NETINFO, sends the fixed cells named on the command line (--gap
seconds apart, or all in one write with --burst), then prints one line per circuit cell the relay sent back
until --wait seconds after the last, "<command> <circuit id> <first
payload byte>", and last "link open" or "link closed".

A cell is given as COMMAND:CIRC_ID[:HEX_PAYLOAD], the command by name
("create2", "relay", "destroy", ...) or number, the id in decimal or 0x
hex; the payload is zero-padded to the cell size.

Exit status: 0 when the link was negotiated, 2 when it was not (the
reason on standard error).
"""

import argparse
import socket
import ssl
import struct
import sys
import time

PAYLOAD_LEN = 509
COMMANDS = {
    "padding": 0, "create": 1, "created": 2, "relay": 3, "destroy": 4,
    "create_fast": 5, "created_fast": 6, "versions": 7, "netinfo": 8,
    "relay_early": 9, "create2": 10, "created2": 11,
}
NAMES = {number: name for name, number in COMMANDS.items()}
VERSIONS, NETINFO, VPADDING = 7, 8, 128
# Link-level cells, not reported.
LINK_COMMANDS = {0, VERSIONS, NETINFO, 12, VPADDING, 129, 130, 131, 132}
OUR_VERSIONS = (3, 4, 5)


def is_var_cell(command):
    return command == VERSIONS or command >= 128


class Link:
    """Cells over one TLS stream; ids are 2 bytes until wide ids are on."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.wide = False
        self.eof = False

    def send_var(self, command, payload):
        self.sock.sendall(struct.pack(">HBH", 0, command, len(payload)) +
                          payload)

    def fixed_cell(self, circ_id, command, payload=b""):
        head = struct.pack(">IB" if self.wide else ">HB", circ_id, command)
        return head + payload.ljust(PAYLOAD_LEN, b"\0")

    def send_fixed(self, circ_id, command, payload=b""):
        self.sock.sendall(self.fixed_cell(circ_id, command, payload))

    def _take(self):
        id_len = 4 if self.wide else 2
        if len(self.buf) < id_len + 1:
            return None
        circ_id = int.from_bytes(self.buf[:id_len], "big")
        command = self.buf[id_len]
        start = id_len + 1
        if is_var_cell(command):
            if len(self.buf) < start + 2:
                return None
            length = int.from_bytes(self.buf[start:start + 2], "big")
            start += 2
        else:
            length = PAYLOAD_LEN
        if len(self.buf) < start + length:
            return None
        payload = self.buf[start:start + length]
        self.buf = self.buf[start + length:]
        return circ_id, command, payload

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or self.eof:
            return False
        self.sock.settimeout(remaining)
        try:
            data = self.sock.recv(65536)
        except (socket.timeout, TimeoutError):
            return False
        except (ssl.SSLError, OSError):
            data = b""
        if not data:
            self.eof = True
            return False
        self.buf += data
        return True

    def next_cell(self, deadline):
        """The next cell, or None at the deadline or the end of the link."""
        while True:
            cell = self._take()
            if cell is not None:
                return cell
            if not self._fill(deadline):
                return None


def negotiate(link, deadline):
    """VERSIONS both ways, then the relay's NETINFO and ours."""
    link.send_var(VERSIONS, b"".join(struct.pack(">H", v)
                                     for v in OUR_VERSIONS))
    cell = link.next_cell(deadline)
    if cell is None or cell[1] != VERSIONS:
        raise RuntimeError("no VERSIONS cell from the relay")
    theirs = {int.from_bytes(cell[2][i:i + 2], "big")
              for i in range(0, len(cell[2]) - 1, 2)}
    common = theirs.intersection(OUR_VERSIONS)
    if not common:
        raise RuntimeError("no common link protocol version")
    link.wide = max(common) >= 4
    while True:
        cell = link.next_cell(deadline)
        if cell is None:
            raise RuntimeError("no NETINFO cell from the relay")
        if cell[1] == NETINFO:
            break
    # No clock, the relay's address as we reached it, none of our own.
    ours = struct.pack(">I", 0) + bytes([4, 4, 127, 0, 0, 1]) + bytes([0])
    link.send_fixed(0, NETINFO, ours)


def report_answers(link, deadline):
    """Prints the circuit cells that arrive until DEADLINE."""
    while True:
        cell = link.next_cell(deadline)
        if cell is None:
            return
        circ_id, command, payload = cell
        if command not in LINK_COMMANDS:
            print(NAMES.get(command, str(command)), circ_id,
                  payload[0] if payload else -1, flush=True)


def parse_cell_arg(text):
    parts = text.split(":")
    if len(parts) not in (2, 3):
        raise argparse.ArgumentTypeError("COMMAND:CIRC_ID[:HEX]: " + text)
    command = COMMANDS.get(parts[0])
    if command is None:
        command = int(parts[0], 0)
    payload = bytes.fromhex(parts[2]) if len(parts) == 3 else b""
    if len(payload) > PAYLOAD_LEN:
        raise argparse.ArgumentTypeError("payload too long: " + text)
    return int(parts[1], 0), command, payload


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--wait", type=float, default=3.0,
                        help="seconds to collect answers after sending")
    parser.add_argument("--gap", type=float, default=0.0,
                        help="seconds to collect answers after each cell")
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="seconds the link negotiation may take")
    parser.add_argument("--burst", action="store_true",
                        help="send every cell in one write")
    parser.add_argument("cells", nargs="*", type=parse_cell_arg)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        raw = socket.create_connection(("127.0.0.1", args.port),
                                       timeout=args.timeout)
        link = Link(context.wrap_socket(raw))
        negotiate(link, time.monotonic() + args.timeout)
    except (OSError, RuntimeError) as err:
        print("link not negotiated:", err, file=sys.stderr)
        return 2

    if args.burst:
        link.sock.sendall(b"".join(link.fixed_cell(*cell)
                                   for cell in args.cells))
    else:
        for circ_id, command, payload in args.cells:
            link.send_fixed(circ_id, command, payload)
            report_answers(link, time.monotonic() + args.gap)
    report_answers(link, time.monotonic() + args.wait)
    print("link closed" if link.eof else "link open", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
