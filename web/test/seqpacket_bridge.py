#!/usr/bin/env python3
"""One connection to a served card's SOCK_SEQPACKET socket for node, which
has no such sockets: every message from the card goes to stdout, every
message from stdin to the card, each as a 4-byte little-endian length and
the bytes. Ends when either side ends (the card closing is its leaving the
bus).

    seqpacket_bridge.py SOCKET
"""
import os
import select
import socket
import struct
import sys


def read_exact(fd, n):
    data = b""
    while len(data) < n:
        chunk = os.read(fd, n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    card = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        card.connect(sys.argv[1])
    except OSError:
        return 1
    out = sys.stdout.buffer
    stdin = sys.stdin.fileno()
    while True:
        ready, _, _ = select.select([card, stdin], [], [])
        if card in ready:
            message = card.recv(65536)
            if not message:
                return 0
            out.write(struct.pack("<I", len(message)) + message)
            out.flush()
        if stdin in ready:
            head = read_exact(stdin, 4)
            if head is None:
                return 0
            body = read_exact(stdin, struct.unpack("<I", head)[0])
            if body is None:
                return 0
            card.send(body)


if __name__ == "__main__":
    sys.exit(main())
