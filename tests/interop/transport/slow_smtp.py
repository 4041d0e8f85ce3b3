# An SMTP server on 127.0.0.1:PORT that takes the text of a mail slowly (16 KiB, then 5 ms, over and
# over), so that a client's operator has the time to abort it. DIR/ready once it listens, DIR/data once
# the first bytes of a text came, DIR/commands with every command line received, DIR/closed at the end.
import os, select, socket, sys

directory, port = sys.argv[1], int(sys.argv[2])
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(1)
open(os.path.join(directory, "ready"), "w").close()
conn, _ = listener.accept()
conn.sendall(b"220 slow\r\n")
commands = open(os.path.join(directory, "commands"), "wb", buffering=0)
buffer, in_data, marked = b"", False, False
while True:
    data = conn.recv(16384)
    if not data:
        break
    buffer += data
    if in_data:
        if not marked:
            open(os.path.join(directory, "data"), "w").close()
            marked = True
        end = buffer.find(b"\r\n.\r\n")
        if end < 0:
            buffer = buffer[-4:]
            select.select([], [], [], 0.005)
            continue
        buffer, in_data = buffer[end + 5:], False
        conn.sendall(b"250 stored\r\n")
    while not in_data and b"\r\n" in buffer:
        line, buffer = buffer.split(b"\r\n", 1)
        commands.write(line + b"\n")
        word = line[:4].upper()
        if word == b"DATA":
            in_data = True
            conn.sendall(b"354 go on\r\n")
        elif word == b"QUIT":
            conn.sendall(b"221 bye\r\n")
        else:
            conn.sendall(b"250 ok\r\n")
conn.close()
open(os.path.join(directory, "closed"), "w").close()
