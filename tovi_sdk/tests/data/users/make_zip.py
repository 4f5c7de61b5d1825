#!/usr/bin/env python3
"""Writes a ZIP archive by hand, member by member, for bundle tests.

usage: make_zip.py OUT MEMBERS
MEMBERS lines: <method> <mode-octal> <name-hex> <source>
  method: 0 stored, 8 deflate (zlib), 12 bzip2 (bz2), 93 zstd (the zstd command)
  source: a file path, or zeros:<N> for N zero bytes (deflate only, streamed)
Names are raw bytes (hex), so NUL bytes, backslashes and '..' survive as given.
"""
import binascii, bz2, os, struct, subprocess, sys, zlib

def compress(method, data):
    if method == 0:
        return data
    if method == 8:
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if method == 12:
        return bz2.compress(data)
    if method == 93:
        return subprocess.run(["zstd", "-q", "-c", "-3"], input=data, stdout=subprocess.PIPE, check=True).stdout
    raise SystemExit("unknown method %d" % method)

def zeros_deflate(n):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    out, crc, chunk = [], 0, bytes(1 << 20)
    left = n
    while left:
        k = min(left, len(chunk))
        out.append(c.compress(chunk[:k]))
        crc = binascii.crc32(chunk[:k], crc)
        left -= k
    out.append(c.flush())
    return b"".join(out), crc

def main():
    out_path, members = sys.argv[1], sys.argv[2]
    central, offset = [], 0
    with open(out_path, "wb") as out:
        for line in open(members):
            if not line.strip():
                continue
            method, mode, name_hex, src = line.split(" ", 3)
            method, mode, name = int(method), int(mode, 8), bytes.fromhex(name_hex)
            src = src.rstrip("\n")
            if src.startswith("zeros:"):
                size = int(src[6:])
                comp, crc = zeros_deflate(size)
                method = 8
            else:
                data = open(src, "rb").read()
                size, crc, comp = len(data), binascii.crc32(data), compress(method, data)
            version = 63 if method == 93 else (46 if method == 12 else 20)
            local = struct.pack("<IHHHHHIIIHH", 0x04034b50, version, 0, method, 0, 0x21,
                                crc, len(comp), size, len(name), 0)
            out.write(local + name + comp)
            attr = (mode << 16) if mode else 0
            central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, (3 << 8) | 63, version, 0, method,
                                       0, 0x21, crc, len(comp), size, len(name), 0, 0, 0, 0, attr, offset) + name)
            offset += len(local) + len(name) + len(comp)
        cd = b"".join(central)
        out.write(cd)
        out.write(struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(central), len(central), len(cd), offset, 0))

main()
