"""Clients of tavw's SMTP server for the cases swaks cannot make: exact bytes on a socket (smuggled text
ends, long lines, control bytes, pipelining), VRFY and EXPN, AUTH failures, the session limit, RSET, the
bounds, the idle time-out, and the halves of a transaction for the kill tests.

Usage: smtpd_client.py CASE PORT SPOOL [ARG...]; prints "ok: ..." and "FAIL: ..." lines and exits 1 on
any failure.
"""
import base64
import os
import smtplib
import socket
import sys
import time

PORT = int(sys.argv[2])
SPOOL = sys.argv[3]
ARGS = sys.argv[4:]
FAILS = 0


def check(ok, what):
    global FAILS
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        FAILS += 1


class Raw:
    """A socket that reads whole replies."""

    def __init__(self, source="127.0.0.1", timeout=20):
        self.s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout, source_address=(source, 0))
        self.buf = b""

    def reply(self):
        lines = []
        while True:
            while b"\r\n" not in self.buf:
                chunk = self.s.recv(65536)
                if not chunk:
                    return b"\n".join(lines)
                self.buf += chunk
            line, self.buf = self.buf.split(b"\r\n", 1)
            lines.append(line)
            if len(line) < 4 or line[3:4] != b"-":
                return b"\n".join(lines)

    def send(self, data):
        self.s.sendall(data)

    def say(self, line):
        self.send(line + b"\r\n")
        return self.reply()

    def close(self):
        self.s.close()


def pairs():
    """Ids of the finished pairs (a ".dlv" beside its ".msg")."""
    names = set(os.listdir(SPOOL))
    return sorted(n[:-4] for n in names if n.endswith(".dlv") and n[:-4] + ".msg" in names)


def text_of(pair_id):
    with open(os.path.join(SPOOL, pair_id + ".msg"), "rb") as f:
        data = f.read()
    return data[data.index(b"\r\n", data.index(b"  for ") if b"  for " in data else data.index(b"  ; ")) + 2:]


def envelope(c, sender=b"<bob@remote.test>", rcpt=b"<alice@local.test>"):
    c.reply()
    c.say(b"EHLO hostile.test")
    c.say(b"MAIL FROM:" + sender)
    c.say(b"RCPT TO:" + rcpt)
    return c.say(b"DATA")


def hostile():
    before = set(pairs())
    c = Raw()
    check(envelope(c).startswith(b"354"), "DATA is answered with 354")
    text = (b"Subject: smuggling\r\n\r\none\n.\nMAIL FROM:<evil@remote.test>\r\nRCPT TO:<x@remote.test>\r\n"
            b"two\r\n.\nDATA\r\nthree\n.\r\n"
            + b"L" * 5000 + b"\r\n"
            + b"nul\x00byte and 8-bit \xe9\xff\r\n")
    c.send(text + b".\r\nNOOP\r\nMAIL FROM:<second@remote.test>\r\nRCPT TO:<alice@local.test>\r\nDATA\r\nsecond\r\n.\r\nQUIT\r\n")
    replies = [c.reply() for _ in range(6)]
    check([r[:3] for r in replies] == [b"250", b"250", b"250", b"250", b"354", b"250"] or print(replies),
          "the text ended once; the pipelined commands after it ran")
    check(c.reply().startswith(b"221"), "QUIT after the pipelined mail")
    c.close()
    new = [p for p in pairs() if p not in before]
    check(len(new) == 2, "two pairs, no smuggled third: %s" % new)
    bodies = sorted(text_of(p) for p in new)
    want = text.replace(b"\n.\n", b"\n..\n").replace(b"one\n", b"one\r\n").replace(b"..\nMAIL", b"..\r\nMAIL")
    want = (b"Subject: smuggling\r\n\r\none\r\n..\r\nMAIL FROM:<evil@remote.test>\r\nRCPT TO:<x@remote.test>\r\n"
            b"two\r\n..\r\nDATA\r\nthree\r\n..\r\n" + b"L" * 5000 + b"\r\nnul\x00byte and 8-bit \xe9\xff\r\n")
    check(want in bodies, "the text kept byte for byte, bare LF stored as CR LF, its lone dots stuffed")
    check(b"second\r\n" in bodies, "the pipelined second mail")

    c = Raw()
    c.reply()
    c.say(b"EHLO hostile.test")
    check(c.say(b"MAIL FROM:<" + b"a" * 600 + b"@remote.test>").startswith(b"500"), "a command over 512 octets: 500")
    check(c.say(b"RCPT TO:<alice@local.test>").startswith(b"503"), "its tail is no command")
    check(c.say(b"NOOP\x00RSET").startswith(b"500"), "a NUL in a command: 500")
    check(c.say(b"AUTH LOGIN").startswith(b"334"), "AUTH LOGIN")
    check(c.say(b"!!not base64").startswith(b"501"), "bad base64 in AUTH: 501")
    check(c.say(b"NOOP").startswith(b"250"), "the session goes on")
    c.close()


def bounds():
    c = Raw()
    c.reply()
    c.say(b"EHLO bounds.test")
    c.say(b"MAIL FROM:<bob@remote.test>")
    codes = [c.say(b"RCPT TO:<alice@local.test>")[:3] for _ in range(101)]
    check(codes[:100] == [b"250"] * 100 and codes[100] == b"452", "100 recipients, the 101st gets 452")
    before = set(pairs())
    check(c.say(b"DATA").startswith(b"354"), "DATA")
    line = b"x" * 998 + b"\r\n"
    block = line * 1024
    for _ in range(33):  # 33 MB: over the bound of 32 MiB
        c.send(block)
    check(c.say(b".").startswith(b"552"), "a text over the bound: 552")
    check(set(pairs()) == before and not any(n.endswith(".env") for n in os.listdir(SPOOL)), "and no pair stays")
    check(c.say(b"QUIT").startswith(b"221"), "QUIT")
    c.close()


def vrfy():
    on = ARGS[0] == "on"
    s = smtplib.SMTP("127.0.0.1", PORT, timeout=20)
    s.ehlo("v.test")
    code, text = s.verify("<alice@local.test>")
    check((code == 250 and b"alice@local.test" in text) if on else code == 502, "VRFY of a user: %d" % code)
    code, text = s.docmd("VRFY", "<alice@local.test>")
    check((code == 250 and b"alice@local.test" in text) if on else code == 502, "VRFY of a path: %d" % code)
    code, text = s.verify("<nouser@local.test>")
    check(code == (550 if on else 502), "VRFY of no user: %d" % code)
    code, text = s.expn("<team@local.test>")
    check((code == 250 and text == b"a@x.test\nb@y.test") if on else code == 502, "EXPN of a list: %d %r" % (code, text))
    s.quit()


def auth3():
    s = smtplib.SMTP("127.0.0.1", PORT, timeout=20)
    s.ehlo("a.test")
    check("LOGIN" in s.esmtp_features.get("auth", "") and "CRAM-MD5" in s.esmtp_features.get("auth", ""),
          "EHLO announces AUTH LOGIN CRAM-MD5")
    codes = []
    for password in ("wrong1", "wrong2", "wrong3"):
        s.user, s.password = "alice", password
        try:
            s.auth("CRAM-MD5", s.auth_cram_md5)
            codes.append(235)
        except smtplib.SMTPAuthenticationError as e:
            codes.append(e.smtp_code)
        except smtplib.SMTPServerDisconnected:
            codes.append(0)
    check(codes == [535, 535, 421], "two failures get 535, the third 421: %s" % codes)
    try:
        s.noop()
        check(False, "the session ended after the third failure")
    except smtplib.SMTPServerDisconnected:
        check(True, "the session ended after the third failure")
    s = smtplib.SMTP("127.0.0.1", PORT, timeout=20)
    try:
        s.login("alice", "alicepw")
        check(True, "smtplib logs in (CRAM-MD5)")
    except smtplib.SMTPException as e:
        check(False, "smtplib log-in: %s" % e)
    s.quit()


def limit():
    most = int(ARGS[0])
    held = []
    for _ in range(most):
        c = Raw()
        held.append((c, c.reply()))
    check(all(r.startswith(b"220") for _, r in held), "%d sessions admitted" % most)
    extra = Raw()
    r = extra.reply()
    check(r.startswith(b"421"), "session %d refused: %r" % (most + 1, r))
    check(extra.reply() == b"", "and closed")
    for c, _ in held:
        c.close()


def rset():
    before = set(pairs())
    c = Raw()
    c.reply()
    c.say(b"HELO r.test")
    c.say(b"MAIL FROM:<first@remote.test>")
    c.say(b"RCPT TO:<alice@local.test>")
    check(c.say(b"RSET").startswith(b"250"), "RSET")
    check(c.say(b"RCPT TO:<alice@local.test>").startswith(b"503"), "RSET ended the transaction")
    c.say(b"MAIL FROM:<first@remote.test>")
    c.say(b"RCPT TO:<alice@local.test>")
    check(c.say(b"MAIL FROM:<second@remote.test>").startswith(b"250"), "a second MAIL FROM")
    c.say(b"RCPT TO:<postmaster@local.test>")
    c.say(b"DATA")
    check(c.say(b"x\r\n.").startswith(b"250"), "its text accepted")
    c.say(b"QUIT")
    new = [p for p in pairs() if p not in before]
    with open(os.path.join(SPOOL, new[0] + ".dlv"), "rb") as f:
        dlv = f.read() if len(new) == 1 else b""
    check(dlv == b"second@remote.test\npostmaster@local.test\n", "one pair, of the second MAIL FROM: %r" % dlv)
    check(not any(n.endswith(".env") for n in os.listdir(SPOOL)), "the first envelope is gone")


def middata():
    """Stops inside the text and prints the id of the pair in progress; the caller kills the server."""
    c = Raw()
    envelope(c)
    c.send(b"Subject: cut\r\n\r\nhalf of it\r\n")
    time.sleep(0)  # nothing more is sent
    pending = [n[:-4] for n in os.listdir(SPOOL) if n.endswith(".env")]
    print("ID " + (pending[0] if len(pending) == 1 else "-"))
    sys.stdout.flush()
    sys.stdin.readline()  # the caller has killed the server


def accepted():
    """A whole mail; prints the ids that are new after its 250."""
    before = set(pairs())
    c = Raw()
    envelope(c)
    r = c.say(b"Subject: kept\r\n\r\nall of it\r\n.")
    print("REPLY " + r[:3].decode())
    print("ID " + " ".join(p for p in pairs() if p not in before))
    sys.stdout.flush()
    sys.stdin.readline()


def idle():
    c = Raw(timeout=120)
    c.reply()
    start = time.monotonic()
    r = c.reply()
    gone = c.reply() == b""
    took = time.monotonic() - start
    check(r.startswith(b"421") and gone and 55 < took < 90, "a silent client is ended after a minute: %r %.0f s" % (r, took))


CASES = {"hostile": hostile, "bounds": bounds, "vrfy": vrfy, "auth3": auth3, "limit": limit, "rset": rset,
         "middata": middata, "accepted": accepted, "idle": idle}
CASES[sys.argv[1]]()
sys.exit(1 if FAILS else 0)
