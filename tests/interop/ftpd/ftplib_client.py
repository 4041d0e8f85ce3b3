# Drives our FTP server with python3 ftplib: python3 ftplib_client.py PORT. Exit 0 when every step
# answered as it should; the failing step is printed.
import ftplib
import io
import sys

port = int(sys.argv[1])
ftp = ftplib.FTP()
ftp.connect("127.0.0.1", port, timeout=10)
ftp.login("bob", "secret")


def expect_error(code, fn, *args):
    try:
        fn(*args)
    except ftplib.all_errors as e:
        if not str(e).startswith(code):
            sys.exit("%s %s: %s" % (fn.__name__, args, e))
        return
    sys.exit("%s %s was accepted" % (fn.__name__, args))


assert ftp.pwd() == "/pub", ftp.pwd()
data = bytes((i * 7) & 255 for i in range(300000))
ftp.storbinary("STOR big.bin", io.BytesIO(data))
assert ftp.size("big.bin") == len(data)
got = io.BytesIO()
ftp.retrbinary("RETR big.bin", got.write)
assert got.getvalue() == data, "download differs"
got = io.BytesIO()
ftp.retrbinary("RETR big.bin", got.write, rest=1000)
assert got.getvalue() == data[1000:], "resumed download differs"
ftp.storbinary("STOR half.bin", io.BytesIO(data[:5000]))
ftp.storbinary("STOR half.bin", io.BytesIO(data[5000:]), rest=5000)
assert ftp.size("half.bin") == len(data), "resumed upload"
assert "big.bin" in ftp.nlst(), ftp.nlst()
lines = []
ftp.retrlines("LIST", lines.append)
assert any(l.endswith(" big.bin") for l in lines), lines
ftp.mkd("dir")
ftp.cwd("dir")
ftp.cwd("..")
ftp.rename("half.bin", "dir/moved.bin")
ftp.delete("dir/moved.bin")
ftp.rmd("dir")
ftp.set_pasv(False)
got = io.BytesIO()
ftp.retrbinary("RETR big.bin", got.write)
assert got.getvalue() == data, "active download differs"
expect_error("500", ftp.sendcmd, "PORT 127,0,0,1,0,25")
expect_error("500", ftp.sendcmd, "PORT 192,0,2,1,31,64")
expect_error("500", ftp.sendcmd, "EPRT |1|192.0.2.1|8000|")
for path in ("../outside.txt", "/pub/../outside.txt", "..\\outside.txt", "/../../etc/passwd"):
    expect_error("550", ftp.size, path)
    expect_error("5", ftp.retrbinary, "RETR " + path, lambda b: None)
ftp.quit()

bad = ftplib.FTP()
bad.connect("127.0.0.1", port, timeout=10)
expect_error("530", bad.login, "bob", "wrong")
bad.close()
print("ok")
