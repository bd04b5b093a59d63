#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_czip: a few small valid CZip containers
(raw DEFLATE from zlib, every block type, wrapped with header and check)."""
import os
import struct
import sys
import zlib


def jamcrc(data):
    return ~zlib.crc32(data) & 0xFFFFFFFF


def container(data, level=9, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
    stream = c.compress(data) + c.flush()
    return b"CZip1.00" + struct.pack("<I", len(data)) + stream + struct.pack("<I", jamcrc(data))


SEEDS = {
    "empty": container(b""),
    "stored": container(b"stored bytes here", 0),
    "fixed": container(b"hello hello hello", 6, zlib.Z_FIXED),
    "dynamic_text": container(b"flash sector erase verify boot fuse card " * 20),
    "runs": container(b"\xff" * 3000 + b"\x00" * 1000 + bytes(range(256))),
    "huffman_only": container(bytes((i * 7) & 0x3F for i in range(1500)), 6, zlib.Z_HUFFMAN_ONLY),
}

if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "czip")
    os.makedirs(out, exist_ok=True)
    for name, blob in SEEDS.items():
        with open(os.path.join(out, name + ".czip"), "wb") as f:
            f.write(blob)
