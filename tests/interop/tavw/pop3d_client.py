"""Python's poplib against tavw's POP3 server on 127.0.0.1.

Usage: pop3d_client.py CASE PORT ARGS...
  fetch PORT USER PASSWORD DIR [apop]  every message byte for byte as DIR/1, DIR/2, ... (LF line ends),
                                       LIST sizes equal to what RETR sends, nothing deleted
  edge PORT                            the edge cases on alice, who holds the eight messages of DIR
  refusals PORT                        unknown user, wrong password and a switched-off user with a wrong
                                       password look alike and each wait; the third ends the session
  in_use PORT                          a second session of alice finds the mailbox in use
  load PORT USERS CLIENTS MOST SMTP_PORT SEND
                                       CLIENTS clients in parallel over USERS users fetch and delete
                                       every message once while SEND more are sent to the SMTP server
                                       for local delivery; clients beyond MOST sessions get ERR 2
Prints "ok: ..." and "FAIL: ..." lines; the exit code is 1 when anything failed.
"""
import hashlib
import os
import poplib
import re
import smtplib
import socket
import sys
import threading
import time

# Lines of any length: the server must not cut them (poplib stops at 2048 bytes by default).
poplib._MAXLINE = 1 << 20

FAILS = 0


def check(cond, what):
    global FAILS
    if cond:
        print("ok:", what)
    else:
        FAILS += 1
        print("FAIL:", what)
    return cond


class SourcePOP3(poplib.POP3):
    """A client of its own loopback address, so that the accept guard sees many peers."""

    def __init__(self, port, source):
        self.source = source
        super().__init__("127.0.0.1", port, timeout=30)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, (self.source, 0))


def connect(port, source=None):
    if source is None:
        return poplib.POP3("127.0.0.1", port, timeout=30)
    return SourcePOP3(port, source)


def wire(text):
    return text.replace(b"\n", b"\r\n")


def retr_bytes(p, n):
    resp, lines, octets = p.retr(n)
    return resp, b"".join(line + b"\r\n" for line in lines)


def expected_files(d):
    out = []
    n = 1
    while os.path.exists(os.path.join(d, str(n))):
        with open(os.path.join(d, str(n)), "rb") as f:
            out.append(f.read())
        n += 1
    return out


def case_fetch(port, user, password, d, mode=""):
    want = expected_files(d)
    p = connect(port)
    if mode == "apop":
        p.apop(user, password)
    else:
        p.user(user)
        p.pass_(password)
    count, total = p.stat()
    check(count == len(want), f"{user}: STAT counts {count} of {len(want)}")
    listing = {int(l.split()[0]): int(l.split()[1]) for l in p.list()[1]}
    all_same = True
    for i, text in enumerate(want, 1):
        resp, got = retr_bytes(p, i)
        same = got == wire(text)
        if not same:
            print(f"message {i}: got {got[:200]!r}... want {wire(text)[:200]!r}...")
        all_same = all_same and same
        check(listing.get(i) == len(got), f"{user}: LIST {i} says {listing.get(i)}, RETR sent {len(got)}")
        check(resp.split()[1] == str(len(got)).encode(), f"{user}: RETR {i} names its size")
    check(all_same, f"{user}: every message as delivered, no From line ({mode or 'USER/PASS'})")
    check(total == sum(len(wire(t)) for t in want), f"{user}: STAT octets")
    p.quit()


def case_edge(port):
    p = connect(port)
    p.user("alice")
    p.pass_("alicepw")
    count = p.stat()[0]
    check(count == 8, "alice holds eight messages")
    for arg, code in (("0", "-ERR"), ("9", "-ERR"), ("8", "+OK")):
        try:
            r = p._shortcmd("LIST " + arg)
        except poplib.error_proto as e:
            r = e.args[0]
        check(r.startswith(code.encode()), f"LIST {arg} answers {code}: {r!r}")
    p.dele(2)
    p.rset()
    # A stored line of a single dot comes as two on the wire, one after poplib's unstuffing.
    resp, lines, _ = p.retr(3)
    check(b"." in lines and b".." in lines, "message 3: a dot line and a two-dot line survive")
    resp, lines, _ = p.top(1, 0)
    check(lines and lines[-1] == b"" and b"" not in lines[:-1], "TOP 1 0: the header and its empty line")
    p.quit()
    p = connect(port)
    p.user("alice")
    p.pass_("alicepw")
    check(p.stat()[0] == 8, "DELE 2, RSET, QUIT deleted nothing")
    p.quit()
    p = connect(port)
    stamp = re.search(rb"<[^>]+>", p.getwelcome()).group(0)
    try:
        p._shortcmd("APOP alice " + "0" * 32)
        check(False, "a wrong APOP digest is refused")
    except poplib.error_proto:
        check(True, "a wrong APOP digest is refused")
    try:
        p.pass_("alicepw")
        check(False, "PASS after a failed APOP needs USER again")
    except poplib.error_proto:
        check(True, "PASS after a failed APOP needs USER again")
    digest = hashlib.md5(stamp + b"alicepw").hexdigest()
    check(p._shortcmd("APOP alice " + digest).startswith(b"+OK"), "APOP with the right digest")
    p.quit()


def case_refusals(port):
    p = connect(port)
    replies, waits = [], []
    for user, password in (("nobody", "x"), ("alice", "ALICEPW"), ("off", "wrong")):
        p.user(user)
        start = time.monotonic()
        try:
            p.pass_(password)
            replies.append(b"+OK")
        except poplib.error_proto as e:
            replies.append(e.args[0])
        waits.append(time.monotonic() - start)
    check(len(set(replies)) == 1 and replies[0].startswith(b"-ERR"), f"the three refusals look alike: {replies}")
    check(all(w >= 0.95 for w in waits), f"each refusal waited a second: {['%.2f' % w for w in waits]}")
    try:
        p._shortcmd("NOOP")
        check(False, "the third failure ended the session")
    except (poplib.error_proto, OSError, EOFError):
        check(True, "the third failure ended the session")
    p = connect(port)
    p.user("off")
    try:
        p.pass_("offpw")
        check(False, "a switched-off user with the right password is refused")
    except poplib.error_proto as e:
        check(e.args[0] != replies[0], "a switched-off user with the right password is told so")
    p.close()


def case_in_use(port):
    first = connect(port)
    first.user("alice")
    first.pass_("alicepw")
    second = connect(port)
    second.user("alice")
    try:
        second.pass_("alicepw")
        check(False, "a second session of alice is refused")
    except poplib.error_proto as e:
        check(e.args[0].startswith(b"-ERR") and b"in use" in e.args[0], f"a second session gets ERR 12: {e.args[0]!r}")
    second.close()
    first.quit()


def case_load(port, users, clients, most, smtp_port, send):
    lock = threading.Lock()
    got = {}  # Message-ID line -> times retrieved
    refused_busy = [0]
    errors = []
    wrong_sizes = []
    expected = int(os.environ.get("LOAD_MESSAGES", "0"))
    deadline = time.monotonic() + 240

    def done():
        with lock:
            return len(got) >= expected

    def sender():
        # One SMTP session for all (the accept guard refuses a peer that calls 21 times in a row), paced
        # so that delivery and the POP3 sessions meet.
        k = 0
        while k < send and time.monotonic() < deadline:
            try:
                with smtplib.SMTP("127.0.0.1", smtp_port, timeout=30) as s:
                    while k < send:
                        text = ("From: load@example.org\r\nTo: u%d@local.test\r\nMessage-ID: <live%d@test>\r\n"
                                "Subject: live %d\r\n\r\nbody %d\r\n" % (k % users, k, k, k))
                        s.sendmail("load@example.org", ["u%d@local.test" % (k % users)], text)
                        k += 1
                        time.sleep(0.02)
            except (OSError, smtplib.SMTPException) as e:
                with lock:
                    errors.append("sending message %d: %r" % (k, e))
                time.sleep(0.5)

    def one(i):
        user = i % users
        source = "127.0.0.%d" % (2 + i % 200)
        while time.monotonic() < deadline and not done():
            try:
                p = connect(port, source)
            except (OSError, poplib.error_proto, EOFError) as e:
                if isinstance(e, poplib.error_proto) and b"too many" in e.args[0]:
                    with lock:
                        refused_busy[0] += 1
                time.sleep(0.05)
                continue
            try:
                p.user("u%d" % user)
                p.pass_("pw%d" % user)
                count = p.stat()[0]
                sizes = {int(l.split()[0]): int(l.split()[1]) for l in p.list()[1]}
                for n in range(1, count + 1):
                    _, lines, _ = p.retr(n)
                    uid = [l for l in lines if l.startswith(b"Message-ID:")]
                    sent = sum(len(l) + 2 for l in lines)
                    with lock:
                        key = uid[0] if uid else b"?"
                        got[key] = got.get(key, 0) + 1
                        if sizes.get(n) != sent:
                            wrong_sizes.append((key, sizes.get(n), sent))
                    p.dele(n)
                p.quit()
                if count == 0:
                    time.sleep(0.3)
            except poplib.error_proto as e:
                # The mailbox in use by the other client of this user: later.
                if b"in use" not in e.args[0]:
                    with lock:
                        errors.append(e.args[0])
                try:
                    p.close()
                except OSError:
                    pass
                time.sleep(0.05)
            except (OSError, EOFError) as e:
                with lock:
                    errors.append(repr(e))
                time.sleep(0.05)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(clients)]
    threads.append(threading.Thread(target=sender))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(len(got) == expected, f"load: {len(got)} distinct messages retrieved of {expected}")
    check(all(v == 1 for v in got.values()), "load: each message retrieved exactly once")
    check(refused_busy[0] > 0, f"load: clients beyond {most} sessions got ERR 2 ({refused_busy[0]} times)")
    check(not errors, f"load: no other errors {errors[:5]}")
    check(not wrong_sizes, f"load: LIST sizes equal what RETR sent, delivered mail too {wrong_sizes[:3]}")


def main():
    case, port = sys.argv[1], int(sys.argv[2])
    args = sys.argv[3:]
    if case == "fetch":
        case_fetch(port, *args)
    elif case == "edge":
        case_edge(port)
    elif case == "refusals":
        case_refusals(port)
    elif case == "in_use":
        case_in_use(port)
    elif case == "load":
        case_load(port, int(args[0]), int(args[1]), int(args[2]), int(args[3]), int(args[4]))
    else:
        print("FAIL: unknown case", case)
        return 1
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
