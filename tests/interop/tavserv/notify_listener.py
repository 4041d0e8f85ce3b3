# Stands for systemd's notify socket: every datagram becomes one line (its newlines as " | ").
# Usage: notify_listener.py SOCKET_PATH OUTPUT
import os
import socket
import sys

path, output = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
with open(output + ".tmp", "w"):
    pass
os.rename(output + ".tmp", output)  # there once the socket is bound
with open(output, "a") as out:
    while True:
        data = s.recv(4096)
        out.write(data.decode(errors="replace").replace("\n", " | ") + "\n")
        out.flush()
