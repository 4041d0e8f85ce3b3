#!/usr/bin/env python3
"""A small binkp caller written from FTS-1026/1027 for what binkd lacks: the CRYPT ciphers, the CRC
and MD5 options, malformed frames and a second protected address. Usage:
    binkp_peer.py PORT SCENARIO [FILE-EXPECTED]
Exit 0 when the answering side behaved as the scenario expects; the reason is printed otherwise."""

import hashlib
import hmac
import socket
import sys
import zlib

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish
from cryptography.hazmat.primitives.ciphers import Cipher

try:
    from cryptography.hazmat.decrepit.ciphers.modes import CFB
except ImportError:
    from cryptography.hazmat.primitives.ciphers.modes import CFB

M_NUL, M_ADR, M_PWD, M_FILE, M_OK, M_EOB, M_GOT, M_ERR, M_BSY, M_GET, M_SKIP = range(11)
IV = bytes.fromhex("3a915e62d40b7d18")
KEY = b"secretkey"


class Scrambler:
    """The keyed byte scrambler: the key bytes evolve across calls, the position restarts each call."""

    def __init__(self, key):
        self.k = bytearray(key)

    def __call__(self, data):
        k, n, out = self.k, len(self.k), bytearray(data)
        p = 0
        for i in range(len(out)):
            x = ((k[0] * (p % 256)) % 256) ^ k[p]
            out[i] ^= x
            k[p] = (k[p] + k[(p + 1) % n]) % 256 or 1
            p = (p + 1) % n
        return bytes(out)


class BlowfishCfb:
    def __init__(self, key, encrypt):
        c = Cipher(Blowfish(key), CFB(IV))
        self.ctx = c.encryptor() if encrypt else c.decryptor()

    def __call__(self, data):
        return self.ctx.update(data)


class Peer:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.tx = self.rx = None

    def send(self, cmd, payload):
        if isinstance(payload, str):
            payload = payload.encode()
        body = (bytes([cmd]) + payload) if cmd is not None else payload
        if self.tx and body:
            body = self.tx(body)
        head = len(body) | (0x8000 if cmd is not None else 0)
        self.s.sendall(head.to_bytes(2, "big") + body)

    def raw(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError("closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self):
        """(command or None for data, payload); empty frames are skipped."""
        while True:
            head = int.from_bytes(self.raw(2), "big")
            body = self.raw(head & 0x7FFF)
            if not body:
                continue
            if self.rx:
                body = self.rx(body)
            if head & 0x8000:
                return body[0], body[1:]
            return None, body

    def until(self, *cmds):
        seen = []
        while True:
            c, b = self.recv()
            if c in cmds:
                return c, b, seen
            seen.append((c, b))


def fail(why):
    print(why)
    sys.exit(1)


def handshake(p, opt, adr, password):
    p.send(M_NUL, opt)
    p.send(M_NUL, "SYS python peer")
    p.send(M_NUL, "VER pypeer/1.0 binkp/1.1")
    p.send(M_ADR, adr)
    challenge = None
    while True:
        c, b, _ = p.until(M_NUL, M_ADR)
        if c == M_NUL and b.startswith(b"OPT "):
            for t in b.split()[1:]:
                if t.startswith(b"CRAM-MD5-"):
                    challenge = bytes.fromhex(t[9:].decode())
        if c == M_ADR:
            break
    digest = hmac.new(password.encode(), challenge, hashlib.md5).hexdigest()
    p.send(M_PWD, "CRAM-MD5-" + digest)
    c, b, seen = p.until(M_OK, M_ERR)
    if c != M_OK:
        fail("no M_OK: %r" % b)
    return seen


def sums(data):
    return " %x %s" % (zlib.crc32(data), hashlib.md5(data).hexdigest())


def scenario_crypt(port, name, expected):
    p = Peer(port)
    seen = handshake(p, "OPT MB CRYPT-" + name, " 2:5020/1@fidonet", "pw")
    if (M_NUL, b"OPT CRYPT-" + name.encode()) not in seen:
        fail("no CRYPT echo before M_OK: %r" % seen)
    if name == "XSCODER":
        p.tx, p.rx = Scrambler(KEY), Scrambler(KEY)
    else:
        p.tx, p.rx = BlowfishCfb(KEY, True), BlowfishCfb(KEY, False)
    data = bytes(range(256)) * 40
    p.send(M_FILE, "crypt.bin %d 1700000000 0" % len(data))
    for i in range(0, len(data), 1000):
        p.send(None, data[i:i + 1000])
    p.send(None, b"")
    got_ack, received, eob = False, b"", False
    while not (got_ack and eob):
        c, b = p.recv()
        if c == M_GOT and b.startswith(b"crypt.bin "):
            got_ack = True
        elif c == M_FILE:
            fname, size = b.split()[0], int(b.split()[1])
            received = b""
        elif c is None:
            received += b
            if len(received) == size:
                p.send(M_GOT, fname + b" %d 1700000000" % size)
        elif c == M_EOB:
            eob = True
        elif c == M_ERR:
            fail("M_ERR %r" % b)
    if not got_ack:
        fail("our file was not acknowledged")
    if received != open(expected, "rb").read():
        fail("the received file differs")
    p.send(M_EOB, "")
    # Second batch (files moved in the first): both ends say M_EOB again.
    c, b, _ = p.until(M_EOB, M_ERR)
    p.send(M_EOB, "")
    try:
        while p.s.recv(4096):
            pass
    except OSError:
        pass


def scenario_checksums(port):
    p = Peer(port)
    handshake(p, "OPT MB CRC MD5", " 2:5020/1@fidonet", "pw")
    good, bad = b"good data", b"bad data!"
    p.send(M_FILE, "ok.txt 9 1700000000 0" + sums(good))
    p.send(None, good)
    c, b, _ = p.until(M_GOT, M_SKIP, M_ERR)
    if c != M_GOT:
        fail("good file not taken: %r" % ((c, b),))
    wrong_crc = " 1234abcd " + hashlib.md5(bad).hexdigest()
    wrong_md5 = " %x 00000000000000000000000000000000" % zlib.crc32(bad)
    for name, tail, want in (("a", wrong_crc, M_SKIP), ("b", wrong_md5, M_SKIP), ("c", wrong_crc, M_ERR)):
        p.send(M_FILE, "%s 9 1700000000 0%s" % (name, tail))
        p.send(None, bad)
        c, b, _ = p.until(M_GOT, M_SKIP, M_ERR)
        if c != want:
            fail("file %s: got %r, wanted %d" % (name, (c, b), want))


def scenario_malformed(port):
    for text in ("name", "name 12x 1700000000 0", "name 1 2"):
        p = Peer(port)
        handshake(p, "OPT MB", " 2:5020/1@fidonet", "pw")
        p.send(M_FILE, text)
        c, b, _ = p.until(M_ERR, M_GOT, M_SKIP, M_GET)
        if c != M_ERR:
            fail("%r not refused: %r" % (text, (c, b)))
        p.s.close()
    # A frame header announcing a command with no room for its byte, then garbage.
    p = Peer(port)
    handshake(p, "OPT MB", " 2:5020/1@fidonet", "pw")
    p.s.sendall(b"\x80\x05\x0b\xff\xfe\xfd\xfc")
    p.send(M_FILE, "x")
    c, b, _ = p.until(M_ERR, M_GOT, M_SKIP, M_GET)
    if c != M_ERR:
        fail("garbage not refused: %r" % ((c, b),))


def scenario_second_aka(port):
    p = Peer(port)
    handshake(p, "OPT MB", " 2:5020/1@fidonet 2:5020/9@fidonet", "pw")
    c, b, seen = p.until(M_EOB, M_ERR)
    files = [x for x in seen if x[0] == M_FILE]
    if c != M_EOB or files:
        fail("mail of the second address was offered: %r" % files)


def main():
    port, scenario = int(sys.argv[1]), sys.argv[2]
    try:
        if scenario.startswith("crypt-"):
            scenario_crypt(port, scenario[6:].upper(), sys.argv[3])
        elif scenario == "checksums":
            scenario_checksums(port)
        elif scenario == "malformed":
            scenario_malformed(port)
        elif scenario == "second-aka":
            scenario_second_aka(port)
        else:
            fail("unknown scenario")
    except (EOFError, OSError) as e:
        fail("connection: %s" % e)
    print("ok")


main()
