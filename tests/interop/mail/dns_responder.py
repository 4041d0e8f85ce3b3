"""A DNS server on 127.0.0.1 that misbehaves on purpose, for the resolver's tests (python3-dnslib).

dns_responder.py PORT MODE COUNT_FILE READY_FD
Every question is counted in COUNT_FILE (one line each, "udp" or "tcp"); READY_FD gets a line once
both sockets listen. Modes:
  tcp-cut    TCP connections are closed before the length; UDP answers remote.test MX 10 mx1
  spoof      as tcp-cut, and before the answer two forged ones (exchanger evil.test): with a wrong id
             from the server's port, and with the right id from another port
  referral   every question is referred to the name server "127.0.0.1" (the same server)
  loop, past-end, records-past-end, long-name   answers that break the format
"""
import os
import socket
import struct
import sys
import threading

import dnslib

port, mode, count_file, ready_fd = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
lock = threading.Lock()


def count(kind):
    with lock:
        with open(count_file, "a") as f:
            f.write(kind + "\n")


def good_answer(query):
    reply = query.reply()
    reply.add_answer(dnslib.RR(str(query.q.qname), dnslib.QTYPE.MX, rdata=dnslib.MX("mx1.remote.test", 10), ttl=60))
    reply.add_ar(dnslib.RR("mx1.remote.test", dnslib.QTYPE.A, rdata=dnslib.A("127.0.0.2"), ttl=60))
    return reply.pack()


def forged_answer(data):
    query = dnslib.DNSRecord.parse(data)
    reply = query.reply()
    reply.add_answer(dnslib.RR(str(query.q.qname), dnslib.QTYPE.MX, rdata=dnslib.MX("evil.test", 1), ttl=60))
    reply.add_ar(dnslib.RR("evil.test", dnslib.QTYPE.A, rdata=dnslib.A("10.6.6.6"), ttl=60))
    return reply.pack()


def answer(data):
    query = dnslib.DNSRecord.parse(data)
    if mode == "referral":
        reply = query.reply()
        reply.header.aa = 0
        reply.add_auth(dnslib.RR(str(query.q.qname), dnslib.QTYPE.NS, rdata=dnslib.NS("127.0.0.1"), ttl=60))
        return reply.pack()
    if mode in ("tcp-cut", "spoof"):
        return good_answer(query)
    # The header and question as asked, then one answer record that breaks the format.
    head = bytearray(data[:12])
    head[2] |= 0x80
    question = data[12:]
    if mode == "long-name":
        head[6:8] = struct.pack(">H", 1)
        owner = b"".join(bytes([63]) + b"a" * 63 for _ in range(5)) + b"\0"
        return bytes(head) + question + owner + struct.pack(">HHIH", 15, 1, 60, 3) + b"\0\0\0"
    if mode == "loop":
        head[6:8] = struct.pack(">H", 1)
        at = 12 + len(question)
        return bytes(head) + question + struct.pack(">H", 0xC000 | at) + struct.pack(">HHIH", 15, 1, 60, 3) + b"\0\0\0"
    if mode == "past-end":
        head[6:8] = struct.pack(">H", 1)
        return bytes(head) + question + b"\xc0\x0c" + struct.pack(">HHIH", 15, 1, 60, 4) + b"\0\x0a\xff\xff"
    if mode == "records-past-end":
        head[6:8] = struct.pack(">H", 3)
        return bytes(head) + question + b"\xc0\x0c" + struct.pack(">HHIH", 15, 1, 60, 3) + b"\0\0\0"
    raise SystemExit("unknown mode " + mode)


def serve_udp(sock, other):
    while True:
        data, peer = sock.recvfrom(4096)
        count("udp")
        reply = answer(data)
        if mode == "spoof":
            forged = forged_answer(data)
            wrong = bytearray(forged)
            wrong[0] ^= 0x5A
            sock.sendto(bytes(wrong), peer)
            other.sendto(forged, peer)
        sock.sendto(reply, peer)


def serve_tcp_client(conn):
    with conn:
        count("tcp")
        if mode in ("tcp-cut", "spoof"):
            return
        head = conn.recv(2)
        if len(head) < 2:
            return
        need = struct.unpack(">H", head)[0]
        data = b""
        while len(data) < need:
            piece = conn.recv(need - len(data))
            if not piece:
                return
            data += piece
        reply = answer(data)
        conn.sendall(struct.pack(">H", len(reply)) + reply)


udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", port))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind(("127.0.0.1", 0))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind(("127.0.0.1", port))
tcp.listen(16)
threading.Thread(target=serve_udp, args=(udp, other), daemon=True).start()
os.write(ready_fd, b"ready\n")
os.close(ready_fd)
while True:
    conn, _ = tcp.accept()
    threading.Thread(target=serve_tcp_client, args=(conn,), daemon=True).start()
