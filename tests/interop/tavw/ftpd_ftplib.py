# tavw's FTP server through python3 ftplib: python3 ftpd_ftplib.py PORT HOME. The greeting and welcome
# variables, the log-in rules, the reply codes of the edge cases, transfers in both modes, refused data
# ports, a traversal corpus and the connection cap. Exit 0 when every step answered as it should.
import ftplib
import io
import os
import re
import socket
import sys
import time

port = int(sys.argv[1])
home = sys.argv[2]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)


def session(user="bob", password="secret"):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=15)
    if user:
        ftp.login(user, password)
    return ftp


def code_of(fn, *args):
    try:
        return fn(*args)[:3]
    except ftplib.all_errors as e:
        return str(e)[:3]


# Greeting and welcome: "$ip$", the counts and the limits filled in, "$user$" left before log-in, a
# "$" that starts no variable kept.
ftp = session(None)
welcome = ftp.getwelcome()
check(re.search(r"220- Test server for 127\.0\.0\.1: \d+ of 30 logged in, user \[\$user\$\], cost \$5\.", welcome)
      is not None, "greeting: " + welcome)
check(welcome.splitlines()[-1].startswith("220 "), "greeting ends in a 220 line: " + welcome)
reply = ftp.login("bob", "secret")
check("230- Hello bob, you are 1 of 20." in reply and reply.splitlines()[-1].startswith("230 "), "welcome: " + reply)

# Reply codes of the edge cases, each in a fresh state of the one session.
table = [
    ("TYPE A N", "504"), ("TYPE AN", "200"), ("TYPE L 8", "504"), ("TYPE X", "501"), ("TYPE I", "200"), ("REST 12a", "501"),
    ("REST 0", "350"), ("CWD", "250"), ("STRU F", "200"), ("STRU R", "504"), ("MODE S", "200"),
    ("MODE B", "504"), ("SYST", "215"), ("NOOP", "200"), ("ALLO 100", "202"), ("PWD", "257"),
    ("USER bob", "503"), ("PASS secret", "503"), ("XYZZY", "500"), ("RNTO nowhere", "503"),
    ("SIZE missing.bin", "550"), ("MDTM missing.bin", "550"), ("CWD /nothing", "550"), ("RMD /nothing", "550"),
    ("DELE missing.bin", "550"), ("EPRT |2|::1|5000|", "522"),
    # No bounce: the client's own address only, ports from 1024 up.
    ("PORT 127,0,0,1,0,21", "500"), ("PORT 127,0,0,1,3,255", "500"), ("PORT 192,0,2,1,31,64", "500"),
    ("EPRT |1|192.0.2.1|8000|", "500"), ("EPRT |1|127.0.0.1|80|", "500"), ("PORT 127,0,0,1,300,1", "501"),
]
for word in ("REST", "MKD", "XMKD", "RMD", "XRMD", "DELE", "RNFR", "RNTO", "SIZE", "MDTM", "PORT", "EPRT", "RETR",
             "STOR", "APPE", "TYPE", "STRU", "MODE"):
    table.append((word, "501"))
for command, want in table:
    got = code_of(ftp.sendcmd, command)
    check(got == want, "%s: %s, not %s" % (command, got, want))
check(code_of(ftp.sendcmd, "FEAT") == "211", "FEAT")
check(code_of(ftp.sendcmd, "HELP") == "214", "HELP")

# Directory rules: a parent of the current directory is not removed; no wildcard as a new name; the
# names "." and ".." are no names to make or rename to.
ftp.mkd("deep")
ftp.cwd("deep")
check(code_of(ftp.sendcmd, "RMD /pub/deep") == "550", "RMD of the current directory")
ftp.cwd("/pub")
ftp.storbinary("STOR name.txt", io.BytesIO(b"x"))
ftp.sendcmd("RNFR name.txt")
check(code_of(ftp.sendcmd, "RNTO a*b.txt") == "553", "RNTO with a wildcard")
for command in ("MKD /pub/..", "MKD /pub/.", "RNFR name.txt|RNTO /pub/..", "RNFR name.txt|RNTO ..", "STOR /pub/."):
    codes = [code_of(ftp.sendcmd, c) for c in command.split("|")]
    check(codes[-1].startswith("5"), "%s: %s" % (command, codes))
ftp.delete("name.txt")
ftp.rmd("deep")

# Transfers: upload, size, download, resume both ways, the listing, rename, delete, active mode.
data = bytes((i * 7) & 255 for i in range(300000))
ftp.storbinary("STOR big.bin", io.BytesIO(data))
check(ftp.size("big.bin") == len(data), "SIZE after STOR")
got = io.BytesIO()
ftp.retrbinary("RETR big.bin", got.write)
check(got.getvalue() == data, "download")
got = io.BytesIO()
ftp.retrbinary("RETR big.bin", got.write, rest=1000)
check(got.getvalue() == data[1000:], "resumed download")
ftp.storbinary("STOR half.bin", io.BytesIO(data[:5000]))
ftp.storbinary("STOR half.bin", io.BytesIO(data[5000:]), rest=5000)
check(ftp.size("half.bin") == len(data), "resumed upload")
check("big.bin" in ftp.nlst(), "NLST")
lines = []
ftp.retrlines("LIST", lines.append)
check(any(l.endswith(" big.bin") for l in lines), "LIST: %s" % lines)
ftp.mkd("dir")
ftp.rename("half.bin", "dir/moved.bin")
ftp.delete("dir/moved.bin")
ftp.rmd("dir")
ftp.set_pasv(False)
got = io.BytesIO()
ftp.retrbinary("RETR big.bin", got.write)
check(got.getvalue() == data, "active download")
ftp.set_pasv(True)
check(code_of(ftp.sendcmd, "EPSV ALL") == "229", "EPSV ALL")
check(code_of(ftp.sendcmd, "PASV") == "503", "PASV after EPSV ALL")
check(code_of(ftp.sendcmd, "PORT 127,0,0,1,31,64") == "503", "PORT after EPSV ALL")

# The traversal corpus: nothing outside the mounts is read, listed, made, renamed or removed.
corpus = ["../outside.txt", "/pub/../outside.txt", "..\\outside.txt", "/../../outside.txt", "/pub/./../outside.txt",
          "/pub/..\\..\\outside.txt", "....//outside.txt", "/pub/.<./outside.txt", "/pub/%2e%2e/outside.txt",
          "//outside.txt", "/pub/../../../../etc/passwd", home + "/outside.txt", "/pub/\x00/../outside.txt"]
for path in corpus:
    for command in ("SIZE", "MDTM", "DELE", "RNFR"):
        got = code_of(ftp.sendcmd, command + " " + path)
        check(got.startswith("5"), "%s %r: %s" % (command, path, got))
    got = code_of(ftp.retrbinary, "RETR " + path, lambda b: None)
    check(got.startswith("5"), "RETR %r: %s" % (path, got))
    got = code_of(ftp.storbinary, "STOR " + path.replace("outside.txt", "planted.txt"), io.BytesIO(b"planted"))
    check(got.startswith("5"), "STOR %r: %s" % (path, got))
ftp.quit()
check(open(os.path.join(home, "outside.txt")).read() == "not served\n", "outside.txt intact")
check(not os.path.exists(os.path.join(home, "planted.txt")), "nothing planted outside the mounts")

# The anonymous user: any e-mail address, no deleting without the right.
anon = session("anonymous", "guest@example.org")
check(code_of(anon.sendcmd, "DELE big.bin") == "550", "DELE by the anonymous user")
anon.quit()

# Log-in rules: USER twice, a wrong password answered after a delay, the third failure ends the
# session; a PASS without a known USER is such a failure too, answered alike.
ftp = session(None)
ftp.sendcmd("USER nobody-here")
check(code_of(ftp.sendcmd, "USER bob") == "331", "second USER")
check(code_of(ftp.sendcmd, "PASS secret") == "230", "PASS after USER twice")
ftp.quit()
ftp = session(None)
check(code_of(ftp.sendcmd, "NOOP") == "530", "a command before log-in")
started = time.monotonic()
check(code_of(ftp.sendcmd, "PASS secret") == "530", "PASS without USER")
check(time.monotonic() - started >= 0.8, "PASS without USER waits like a wrong password")
codes = []
for _ in range(2):
    ftp.sendcmd("USER bob")
    codes.append(code_of(ftp.sendcmd, "PASS wrong"))
check(codes == ["530", "421"], "failed log-ins: %s" % codes)
check(time.monotonic() - started >= 2.5, "wrong passwords are answered after a delay")
ftp.close()
ftp = session(None)
ftp.sendcmd("USER nobody-here")
started = time.monotonic()
check(code_of(ftp.sendcmd, "PASS secret") == "530", "PASS of an unknown user")
check(time.monotonic() - started >= 0.8, "an unknown user waits like a wrong password")
ftp.close()

# A line longer than 511 characters: refused once, whole, then the next command.
raw = socket.create_connection(("127.0.0.1", port), timeout=15)
reader = raw.makefile("rb")


def reply_of(reader):
    line = reader.readline().decode()
    while len(line) >= 4 and line[3] == "-":
        line = reader.readline().decode()
    return line


reply_of(reader)
raw.sendall(b"NOOP " + b"x" * 600 + b"\r\nNOOP\r\n")
codes = [reply_of(reader)[:3] for _ in range(2)]
check(codes == ["500", "530"], "a long line: %s" % codes)
reader.close()  # the socket stays open while a file made from it is
raw.close()

# The connection cap: eight connections from one address at once, the ninth is told and closed.
time.sleep(0.5)
held = []
for _ in range(8):
    c = socket.create_connection(("127.0.0.1", port), timeout=15)
    f = c.makefile("rb")
    held.append((c, f, reply_of(f)))
check(all(h[2].startswith("220 ") for h in held), "eight connections greeted: %s" % [h[2] for h in held])
c = socket.create_connection(("127.0.0.1", port), timeout=15)
line = c.makefile("rb").readline().decode()
check(line.startswith("421 Too many connections"), "the ninth connection: %r" % line)
c.close()
for c, f, _ in held:
    f.close()
    c.close()

print("ok" if not failures else "%d failures" % len(failures))
sys.exit(1 if failures else 0)
