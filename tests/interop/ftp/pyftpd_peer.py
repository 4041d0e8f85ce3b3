#!/usr/bin/env python3
"""pyftpdlib on 127.0.0.1 for the FTP client tests.

usage: pyftpd_peer.py PORT ROOT [hostile]
User test/secret with full rights under ROOT. The hostile server answers PASV with a third-party
address, lists names that lead out of the directory, cuts the data connection of cut.bin after a few
blocks and refuses REST.
"""
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

# Quiet: the tests read their own log.
logging.basicConfig(level=logging.CRITICAL)
logging.getLogger("pyftpdlib").setLevel(logging.CRITICAL)

port = int(sys.argv[1])
root = sys.argv[2]
hostile = len(sys.argv) > 3 and sys.argv[3] == "hostile"

authorizer = DummyAuthorizer()
authorizer.add_user("test", "secret", root, perm="elradfmwMT")


class CutProducer:
    """A few blocks, then a failure in the middle of the transfer."""

    def __init__(self):
        self.sent = 0

    def more(self):
        self.sent += 1
        if self.sent > 4:
            raise RuntimeError("cut")
        return b"c" * 8192


class HostileHandler(FTPHandler):
    masquerade_address = "192.0.2.7"

    def ftp_NLST(self, path):
        names = ["../x", "..", "/tmp/corvane-abs", "sub/../../y", "a\\..\\..\\z", "good.txt", "cut.bin"]
        self.push_dtp_data(("\r\n".join(names) + "\r\n").encode(), cmd="NLST")
        return path

    def ftp_RETR(self, file):
        if file.endswith("cut.bin"):
            self.push_dtp_data(CutProducer(), isproducer=True, cmd="RETR")
            return file
        return FTPHandler.ftp_RETR(self, file)

    def ftp_REST(self, line):
        self.respond("502 Command not implemented.")


handler = HostileHandler if hostile else FTPHandler
handler.authorizer = authorizer
handler.passive_ports = None
handler.auth_failed_timeout = 0.1
server = FTPServer(("127.0.0.1", port), handler)
# Port 0 takes a free one, told through the file named by PYFTPD_PORT_FILE once it listens: a port
# looked up beforehand could be taken by a parallel test before the bind.
port_file = os.environ.get("PYFTPD_PORT_FILE")
if port_file:
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % server.socket.getsockname()[1])
    os.rename(port_file + ".tmp", port_file)
server.serve_forever()
