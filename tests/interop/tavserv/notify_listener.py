# Stands for systemd's notify socket: every datagram becomes one line (its newlines as " | ").
# SIGTERM ends it after the datagrams already queued are written: a sender that has exited sent its
# last ones before, and they must not be lost with the listener.
# Usage: notify_listener.py SOCKET_PATH OUTPUT
import os
import signal
import socket
import sys


class Stop(Exception):
    pass


def stop(signum, frame):
    raise Stop()


path, output = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
signal.signal(signal.SIGTERM, stop)
with open(output + ".tmp", "w"):
    pass
os.rename(output + ".tmp", output)  # there once the socket is bound
with open(output, "a") as out:
    def write(data):
        out.write(data.decode(errors="replace").replace("\n", " | ") + "\n")
        out.flush()
    try:
        while True:
            write(s.recv(4096))
    except Stop:
        s.setblocking(False)
        try:
            while True:
                write(s.recv(4096))
        except BlockingIOError:
            pass
