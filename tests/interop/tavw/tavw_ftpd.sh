#!/bin/bash
# tavw -da serving FTP on 127.0.0.1: python3 ftplib walks the log-in rules, the reply codes, refused
# data ports, a traversal corpus and the connection cap; curl and lftp log in, list, download, upload,
# resume, rename, delete and make directories; a node-linked user's upload comes into the inbound and
# is handled; a saved "ftpserv.tav" holds for the next log-in only when its revision grew.
# Last, with a tav.dat made without the server's texts, the replies still carry their own.
# Usage: tavw_ftpd.sh TAVW MKHOME FTPD_HOME TAV_DAT TAVLANG LANG_DIR
set -u
. "$(dirname "$0")/lib.sh"
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
FTPD_HOME=$(readlink -f "$3")
TAVDAT=$4
TAVLANG=$(readlink -f "$5")
LANGDIR=$(readlink -f "$6")
HERE=$(readlink -f "$(dirname "$0")")
for p in python3 curl lftp; do
    if ! command -v "$p" >/dev/null; then
        [ "${CI:-}" = "true" ] && { echo "FAIL: $p is not installed"; exit 1; }
        echo "$p not installed: skipped"
        exit 77
    fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
WORK=$(mktemp -d /tmp/tavw_ftpd.XXXXXX)
H=$WORK/home
FAILS=0
RES=
cleanup() {
    [ -n "$RES" ] && kill -9 "$RES" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
# login USER PASSWORD: the final reply code of a log-in
login() {
    python3 - "$PORT" "$1" "$2" <<'PY'
import ftplib, sys
f = ftplib.FTP()
f.connect("127.0.0.1", int(sys.argv[1]), timeout=15)
try:
    print(f.login(sys.argv[2], sys.argv[3])[-40:].splitlines()[-1][:3])
    f.quit()
except ftplib.all_errors as e:
    print(str(e)[:3])
PY
}
PORT=$(free_port)
while [ "$PORT" -lt 2121 ]; do PORT=$(free_port); done
URL="ftp://bob:secret@127.0.0.1:$PORT"

mkdir -p "$H"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
"$FTPD_HOME" "$H" init "$PORT" || { echo "FTP home failed"; exit 1; }
echo "not served" >"$H/outside.txt"
(cd "$H" && exec ./tavw -da >>"$WORK/resident.out" 2>&1) &
RES=$!
wait_for 20 listening "$PORT" && pass "the FTP server answers on 127.0.0.1:$PORT" ||
    fail "no FTP server: $(cat "$WORK/resident.out")"

# 1. python3 ftplib.
python3 "$HERE/ftpd_ftplib.py" "$PORT" "$H" >"$WORK/ftplib.out" 2>&1 && pass "ftplib: $(tail -1 "$WORK/ftplib.out")" ||
    fail "ftplib: $(cat "$WORK/ftplib.out")"

# 2. curl: upload, listing, download passive and active, resume both ways, rename, delete, mkdir.
head -c 200000 /dev/urandom >"$WORK/c.bin"
curl -s -T "$WORK/c.bin" "$URL/c.bin" && cmp -s "$WORK/c.bin" "$H/ftp/pub/c.bin" && pass "curl upload" ||
    fail "curl upload"
curl -s -l "$URL/" | grep -qx c.bin && pass "curl listing" || fail "curl listing"
curl -s -o "$WORK/c1" "$URL/c.bin" && cmp -s "$WORK/c.bin" "$WORK/c1" && pass "curl download (EPSV)" ||
    fail "curl download"
curl -s --disable-epsv -o "$WORK/c2" "$URL/c.bin" && cmp -s "$WORK/c.bin" "$WORK/c2" && pass "curl download (PASV)" ||
    fail "curl PASV download"
curl -s -P 127.0.0.1 -o "$WORK/c3" "$URL/c.bin" && cmp -s "$WORK/c.bin" "$WORK/c3" && pass "curl download (EPRT)" ||
    fail "curl active download"
curl -s -P 127.0.0.1 --disable-eprt -o "$WORK/c4" "$URL/c.bin" && cmp -s "$WORK/c.bin" "$WORK/c4" &&
    pass "curl download (PORT)" || fail "curl PORT download"
head -c 70000 "$WORK/c.bin" >"$WORK/c5"
curl -s -C - -o "$WORK/c5" "$URL/c.bin" && cmp -s "$WORK/c.bin" "$WORK/c5" && pass "curl resumed download" ||
    fail "curl resumed download: $(stat -c %s "$WORK/c5")"
head -c 90000 "$WORK/c.bin" >"$H/ftp/pub/r.bin"
curl -s -C - -T "$WORK/c.bin" "$URL/r.bin" && cmp -s "$WORK/c.bin" "$H/ftp/pub/r.bin" && pass "curl resumed upload" ||
    fail "curl resumed upload: $(stat -c %s "$H/ftp/pub/r.bin")"
curl -s -Q "RNFR r.bin" -Q "RNTO s.bin" -Q "DELE c.bin" -Q "MKD made" -o /dev/null "$URL/" &&
    [ -e "$H/ftp/pub/s.bin" ] && ! [ -e "$H/ftp/pub/r.bin" ] && ! [ -e "$H/ftp/pub/c.bin" ] && [ -d "$H/ftp/pub/made" ] &&
    pass "curl rename, delete and mkdir" || fail "curl -Q: $(ls "$H/ftp/pub")"
curl -s --ftp-create-dirs -T "$WORK/c.bin" "$URL/new/deeper/c.bin" && cmp -s "$WORK/c.bin" "$H/ftp/pub/new/deeper/c.bin" &&
    pass "curl upload into new directories" || fail "curl --ftp-create-dirs"
curl -s -o /dev/null "ftp://bob:wrong@127.0.0.1:$PORT/s.bin"
[ $? -eq 67 ] && pass "curl: a wrong password is refused" || fail "curl with a wrong password"
curl -s -o /dev/null "$URL/../outside.txt" && fail "curl read outside the mounts" || pass "curl: no way out"

# 3. lftp: mkdir, put, mv, get, rm, rmdir, mirror both ways, pget in segments, active mode.
mkdir -p "$WORK/tree/sub"
for n in 1 2 3; do head -c $((n * 40000)) /dev/urandom >"$WORK/tree/sub/f$n"; done
head -c 1000000 /dev/urandom >"$WORK/tree/big"
cat >"$WORK/lftp.cmd" <<CMD
set ftp:ssl-allow no
open -u bob,secret -p $PORT 127.0.0.1
set net:max-retries 1
set net:timeout 15
set cmd:fail-exit yes
mkdir ldir
put $WORK/tree/big -o ldir/big
mv ldir/big ldir/moved
get ldir/moved -o $WORK/l1
pget -n 4 ldir/moved -o $WORK/l2
set ftp:passive-mode off
get ldir/moved -o $WORK/l3
set ftp:passive-mode on
rm ldir/moved
rmdir ldir
mirror -R $WORK/tree mtree
mirror mtree $WORK/back
bye
CMD
lftp -f "$WORK/lftp.cmd" >"$WORK/lftp.out" 2>&1 && pass "lftp session" ||
    fail "lftp: $(cat "$WORK/lftp.out")"
ok=1
for f in l1 l2 l3; do cmp -s "$WORK/tree/big" "$WORK/$f" || ok=0; done
((ok)) && pass "lftp get, pget and active get are byte-identical" || fail "lftp downloads differ"
[ ! -e "$H/ftp/pub/ldir" ] && pass "lftp rm and rmdir" || fail "lftp left $(ls -R "$H/ftp/pub/ldir")"
diff -r "$WORK/tree" "$WORK/back" >/dev/null && diff -r "$WORK/tree" "$H/ftp/pub/mtree" >/dev/null &&
    pass "lftp mirror both ways" || fail "lftp mirror: $(diff -r "$WORK/tree" "$WORK/back" 2>&1 | head -5)"

# 4. The node-linked user: its log-in puts what the queue holds for the node into its home (the idle
# scan queues a flow file's file within a second or two), what it uploads into its link directory comes into the inbound when its
# session ends, and the arrival of files is signalled.
python3 - "$WORK/up.pkt" <<'PY'
import struct, sys
# A packet of 2:5020/2 for 2:5020/1 without messages: the 58-byte head (type 2+) and the end word.
head = struct.pack("<12H", 2, 1, 2026, 11, 19, 8, 0, 0, 0, 2, 5020, 5020) + bytes(2) + bytes(8)
head += struct.pack("<3H", 2, 2, 0) + struct.pack("<H", 0x0100) + bytes(2) + struct.pack("<H", 0x0001)
head += struct.pack("<4H", 2, 2, 0, 0) + bytes(4)
assert len(head) == 58
open(sys.argv[1], "wb").write(head + bytes(2))
PY
head -c 12345 /dev/urandom >"$WORK/for-node.bin"
echo "$WORK/for-node.bin" >"$H/outb/139c0002.flo"
touch -d "-10 minutes" "$WORK/for-node.bin" "$H/outb/139c0002.flo"
node_lists_it() { curl -s -l "ftp://node2:nodepw@127.0.0.1:$PORT/" | grep -qx for-node.bin; }
wait_for 30 node_lists_it && cmp -s "$WORK/for-node.bin" "$H/ftp/nodes/2/for-node.bin" &&
    pass "the node's log-in brings its queued file into its home" ||
    fail "queued file not sent at log-in: $(ls -la "$H/ftp/nodes/2"; tail -5 "$H/log/tavw.log")"
grep -q "230-Copying the files" "$H/log/ftpd.log" && pass "the copy is announced in a 230- line" || fail "no 230- line"
rm -f "$H/files.arrived"
curl -s -T "$WORK/up.pkt" "ftp://node2:nodepw@127.0.0.1:$PORT/in/0000abcd.pkt" && pass "the node uploads its packet" ||
    fail "node upload"
wait_for 20 eval 'cmp -s "$WORK/up.pkt" "$H"/in/0000abcd.pkt' && pass "the node's packet is in the inbound" ||
    fail "not in the inbound: $(ls -la "$H/in" "$H/ftp/nodes/2/in"; tail -20 "$H"/log/*.log)"
wait_for 10 absent "$H/ftp/nodes/2/in/0000abcd.pkt" && pass "the packet left the link directory" || fail "the packet stayed"
wait_for 10 exists "$H/files.arrived" && pass "the arrival of files is signalled" || fail "no files.arrived flag"

# 5. The logs: log-ins, directories, renames and replies; the password never in clear.
L=$H/log/ftpd.log
grep -q "bob logged in at" "$L" && grep -q "Directory made: /pub/made" "$L" && grep -q "Renamed .*r.bin to .*s.bin" "$L" &&
    grep -q "230 User logged in" "$L" && pass "the FTP log has the log-ins, directories, renames and replies" ||
    fail "FTP log: $(tail -30 "$L")"
grep -q "PASS xxxxxx" "$L" && ! grep -q "secret\|nodepw" "$L" && pass "passwords are masked in the FTP log" ||
    fail "password in the FTP log"
grep -q "^bob,-,127.0.0.1," "$H/log/transfers.log" && grep -q "^anonymous,guest@example.org,127.0.0.1," "$H/log/transfers.log" &&
    pass "the transfer log has the sessions" || fail "transfer log: $(cat "$H/log/transfers.log")"

# 6. Reload: a higher revision with an address line refusing us holds for the next log-in; a lower
# one changes nothing; a higher one again lets us in.
[ "$(login bob secret)" = 230 ] && pass "log-in before the reload" || fail "no log-in before the reload"
"$FTPD_HOME" "$H" serv "$PORT" 2000 "127.0.0.*"
sleep 0.5
[ "$(login bob secret)" = 530 ] && pass "a higher revision refuses the address" || fail "the new address lines do not hold"
"$FTPD_HOME" "$H" serv "$PORT" 1500
sleep 0.5
[ "$(login bob secret)" = 530 ] && pass "a lower revision changes nothing" || fail "a lower revision was loaded"
"$FTPD_HOME" "$H" serv "$PORT" 3000
sleep 0.5
[ "$(login bob secret)" = 230 ] && pass "the next higher revision lets us in again" || fail "no log-in after the reload"
[ "$(grep -c "ftpserv.tav changed" "$L")" = 2 ] && pass "each load of a higher revision is logged" ||
    fail "reloads logged: $(grep -c "ftpserv.tav changed" "$L")"

touch "$H/flags/tavexit.now"
wait_for 30 eval '! kill -0 $RES 2>/dev/null' && pass "tavw ended on tavexit.now" || fail "tavw did not end"
head -1 "$L" | grep -q "^--- Corvane 2.26 (Win95/98/NT) FTPd started" && pass "the FTP log shows the server's start" ||
    fail "start: $(head -1 "$L")"
# The listener's stop line is written before tavw's own last line.
tail -1 "$L" | grep -q "FTP server stopped." && pass "the FTP log ends with the server's stop" ||
    fail "stop: $(tail -3 "$L")"

# 7. A tav.dat without sections 3 and 4: the program's own texts answer, so clients do not wait for
# replies that never come.
rm -f "$H/flags/tavexit.now"
"$TAVLANG" -o "$H/tav.dat" $(ls "$LANGDIR"/*.txt | grep -v -e /ftpd.txt -e /ftpreply.txt) ||
    fail "no tav.dat without the FTP texts"
(cd "$H" && exec ./tavw -da >>"$WORK/resident2.out" 2>&1) &
RES=$!
wait_for 20 listening "$PORT" || fail "no FTP server on the second start: $(cat "$WORK/resident2.out")"
GREETING=$(python3 -c "import ftplib,sys; f=ftplib.FTP(); print(f.connect('127.0.0.1',$PORT,timeout=10)); f.quit()" 2>&1)
[ "${GREETING##*$'\n'}" = "220 Corvane 2.26 (Win32) ready." ] && pass "the greeting carries its text" || fail "greeting: $GREETING"
curl -s --max-time 20 -T "$WORK/c.bin" "$URL/c7.bin" &&
    curl -sv --max-time 20 -o "$WORK/c7" "$URL/c7.bin" 2>"$WORK/curl7.err" && cmp -s "$WORK/c.bin" "$WORK/c7" &&
    pass "curl uploads and downloads with the program's own replies" || fail "curl with the program's own replies: $(tail -5 "$WORK/curl7.err")"
touch "$H/flags/tavexit.now"
wait_for 30 eval '! kill -0 $RES 2>/dev/null' && RES= || fail "tavw did not end the second time"
echo "failures: $FAILS"
[ "$FAILS" -eq 0 ]
