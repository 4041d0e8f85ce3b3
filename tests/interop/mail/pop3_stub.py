"""A POP3 server on 127.0.0.1 that answers from a script, for the client's tests over real sockets.

pop3_stub.py PORT SCRIPT_FILE RECEIVED_FILE READY_FD
SCRIPT_FILE holds one reply per line (escapes as in Python strings: "\\r\\n" ends a reply line): the
greeting first, then one per command line received. "SILENT" answers nothing; "CLOSE" closes the
connection; "NEXT" ends the script of one connection, and the next connection gets what follows.
Every command line received goes to RECEIVED_FILE, each connection's after a line "--".
"""
import os
import socket
import sys

port, script_file, received_file, ready_fd = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
with open(script_file, encoding="utf-8") as f:
    lines = [line.rstrip("\n").encode().decode("unicode_escape") for line in f]
connections = [[]]
for line in lines:
    if line == "NEXT":
        connections.append([])
    else:
        connections[-1].append(line)

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(4)
os.write(ready_fd, b"ready\n")
os.close(ready_fd)

received = open(received_file, "wb", buffering=0)
for script in connections:
    conn, _ = listener.accept()
    received.write(b"--\n")
    replies = iter(script)

    def reply():
        r = next(replies, "SILENT")
        if r == "CLOSE":
            return False
        if r != "SILENT":
            conn.sendall(r.encode("latin-1"))
        return True

    buffer = b""
    if reply():
        while True:
            data = conn.recv(65536)
            if not data:
                break
            buffer += data
            go_on = True
            while b"\r\n" in buffer and go_on:
                line, buffer = buffer.split(b"\r\n", 1)
                received.write(line + b"\n")
                go_on = reply()
            if not go_on:
                break
    conn.close()
