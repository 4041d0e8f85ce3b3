#!/usr/bin/env python3
"""Writes the archive fixtures of this folder from the record layouts."""
import os
import struct
import zlib

d = os.path.dirname(os.path.abspath(__file__)) + "/"
open(d + "sig.uc2", "wb").write(b"UC2\x1a" + bytes(28))
open(d + "sig.zoo", "wb").write(b"ZOO 2.10 Archive.\x1a\x00\x00" + b"\xdc\xa7\xc4\xfd" + bytes(24))
open(d + "sig.sqz", "wb").write(b"HLSQZ1" + bytes(26))
DOS_DATE = ((2025 - 1980) << 9) | (1 << 5) | 1


def crc16(data):  # the CRC of ARC and LHArc (polynomial 0xA001)
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


# ARC: one stored member, then the end marker.
body = b"hello"
head = struct.pack("<IHHHI", len(body), DOS_DATE, 0, crc16(body), len(body))
arc = b"\x1a\x02" + b"HELLO.PKT".ljust(13, b"\0") + head
open(d + "one.arc", "wb").write(arc + body + b"\x1a\x00")
# LHArc level-1 header, stored (-lh0-).
name, body = b"MAIL.PKT", b"packet"
rest = b"-lh0-" + struct.pack("<IIIBB", len(body), len(body), DOS_DATE << 16, 0x20, 1)
rest += bytes([len(name)]) + name + struct.pack("<H", crc16(body)) + b"M" + struct.pack("<H", 0)
open(d + "one.lzh", "wb").write(bytes([len(rest), sum(rest) & 0xFF]) + rest + body + b"\x00")


# RAR 4: marker block, archive header, one stored file, end block.
def block(kind, flags, data):
    head = struct.pack("<BHH", kind, flags, 7 + len(data)) + data
    return struct.pack("<H", zlib.crc32(head) & 0xFFFF) + head


name, body = b"NOTE.PKT", b"rar data"
fields = struct.pack("<IIBIIBBHI", len(body), len(body), 0, zlib.crc32(body), DOS_DATE << 16, 20, 0x30, len(name), 0x20)
rar = b"Rar!\x1a\x07\x00" + block(0x73, 0, bytes(6)) + block(0x74, 0x8000, fields + name) + body
open(d + "one.rar", "wb").write(rar + block(0x7B, 0x4000, b""))
