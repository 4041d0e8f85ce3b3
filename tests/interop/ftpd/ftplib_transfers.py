# Transfers that the control connection interrupts, against our FTP server with python3 ftplib:
# python3 ftplib_transfers.py PORT CASE BIG. Exit 0 when the server answered as it should; the failing
# step is printed. The server serves the file BIG as big.bin in the home of its users.
import ftplib
import io
import sys
import time

port = int(sys.argv[1])
case = sys.argv[2]
big = sys.argv[3]


def connect(user, password):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=20)
    ftp.login(user, password)
    ftp.voidcmd("TYPE I")
    return ftp


def read_all(conn):
    got = bytearray()
    while True:
        block = conn.recv(1 << 20)
        if not block:
            return bytes(got)
        got += block


def expect(condition, what):
    if not condition:
        sys.exit(what)


if case == "abort":
    # ABOR while the download waits for us: 426 for the transfer, then 226 for ABOR, in step.
    ftp = connect("bob", "secret")
    size = ftp.size("big.bin")
    conn = ftp.transfercmd("RETR big.bin")
    conn.recv(65536)
    first = ftp.abort()
    expect(first.startswith("426"), "ABOR: " + first)
    second = ftp.getresp()
    expect(second.startswith("226"), "after 426: " + second)
    rest = read_all(conn)
    conn.close()
    expect(len(rest) < size, "the download was not cut")
    expect(ftp.voidcmd("NOOP").startswith("200"), "NOOP after ABOR")
    ftp.quit()
elif case == "quit":
    # QUIT while the download runs is answered at once; the download still completes, then 226,
    # then the connection closes.
    ftp = connect("bob", "secret")
    size = ftp.size("big.bin")
    conn = ftp.transfercmd("RETR big.bin")
    expect(ftp.sendcmd("QUIT").startswith("221"), "QUIT")
    data = read_all(conn)
    conn.close()
    expect(len(data) == size, "download of %d bytes, %d wanted" % (len(data), size))
    with open(big, "rb") as f:
        expect(data == f.read(), "the download differs")
    last = ftp.getresp()
    expect(last.startswith("226"), "after the download: " + last)
    expect(ftp.file.readline() == "", "the connection stays open")
elif case == "ratio":
    # One download per upload: refused first, allowed after an upload (226- lines before the 226),
    # refused again.
    ftp = connect("ratio", "pw")
    try:
        ftp.retrbinary("RETR big.bin", lambda b: None)
        sys.exit("RETR without an upload was allowed")
    except ftplib.error_perm as e:
        expect(str(e).startswith("550"), "refusal: %s" % e)
    done = ftp.storbinary("STOR given.bin", io.BytesIO(b"x" * 5000))
    expect(done.startswith("226"), "upload: " + done)
    lines = []
    done = ftp.retrbinary("RETR given.bin", lines.append)
    expect("226-" in done and "1 uploaded, 1 downloaded, 0 more allowed" in done, "quota lines: " + done)
    try:
        ftp.retrbinary("RETR given.bin", lambda b: None)
        sys.exit("a second download for one upload was allowed")
    except ftplib.error_perm as e:
        expect(str(e).startswith("550"), "second refusal: %s" % e)
    ftp.quit()
elif case in ("limit", "limit-transfer", "limit-cut"):
    # The user has one minute; the server's clock runs a minute per second.
    user = "cut" if case == "limit-cut" else "timed"
    ftp = connect(user, "pw")
    if case == "limit":
        expect(ftp.voidcmd("NOOP").startswith("200"), "NOOP within the limit")
        try:
            ftp.getresp()
            sys.exit("no time-limit reply")
        except ftplib.error_temp as e:
            expect(str(e).startswith("421"), "time limit: %s" % e)
    else:
        size = ftp.size("big.bin")
        conn = ftp.transfercmd("RETR big.bin")
        time.sleep(2)
        data = read_all(conn)
        conn.close()
        if case == "limit-transfer":
            expect(len(data) == size, "the time limit cut the download")
            expect(ftp.getresp().startswith("226"), "after the download")
        else:
            expect(len(data) < size, "the download went on past the time limit")
            try:
                ftp.getresp()
                sys.exit("the cut download was answered as complete")
            except ftplib.error_temp as e:
                expect(str(e).startswith("426"), "cut download: %s" % e)
        try:
            ftp.getresp()
            sys.exit("no time-limit reply")
        except ftplib.error_temp as e:
            expect(str(e).startswith("421"), "time limit: %s" % e)
    expect(ftp.file.readline() == "", "the connection stays open")
else:
    sys.exit("unknown case " + case)
print("ok")
