#!/bin/bash
# tavcfg's server editors in a tmux pane, and tavw on what they save: the FTP and binkp switches, the
# binkp listener's port, an FTP directory set and a user with a typed password and rights; the Python
# reader reads server.tav, ftpserv.tav and ftpuser.tav back. tavw -da then answers binkp and FTP on the
# ports set there: binkd calls the listener and hands over a file; curl and lftp log in with the typed
# password, a put without W and a listing without L are refused. With the editor open again, a download
# is counted by tavw; the save keeps that count, and its revision (one above a stored one from the
# future, as after the clock was set back) makes the running tavw take the new rights: the put then goes
# through.
# Usage: tavcfg_servers_tmux.sh MKHOME READER.py SETTINGS_HOME
set -u
MKHOME=$(readlink -f "$1")
READER=$(readlink -f "$2")
SETTINGS=$(readlink -f "$3")
BINKD=$(command -v binkd || ls /usr/sbin/binkd 2>/dev/null)
PY=/usr/bin/python3
WORK=$(mktemp -d /tmp/tavcfg_servers.XXXXXX)
SOCK=corvane-tavcfgsrv-$$
PANE=cfg
TAVW_PID=
cleanup() {
    [ -n "$TAVW_PID" ] && kill "$TAVW_PID" 2>/dev/null
    t kill-server 2>/dev/null
    [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"
need_tmux
for p in curl lftp "${BINKD:-binkd}"; do
    if ! command -v "$p" >/dev/null; then
        [ "${CI:-}" = "true" ] && { echo "FAIL: $p is not installed"; exit 1; }
        echo "$p not installed: skipped"
        exit 77
    fi
done
FAILS=0
H=$WORK/home
"$MKHOME" "$H" >"$WORK/mk.out" 2>&1 || { echo "tavmkhome failed"; cat "$WORK/mk.out"; exit 1; }
mkdir -p "$H/pub/priv"
echo "hello from pub" >"$H/pub/hello.txt"
FPORT=$(free_port)
BPORT=$(free_port)
while [ "$BPORT" = "$FPORT" ]; do BPORT=$(free_port); done

# run_cfg: tavcfg in the home, in the pane; the pane ends with "rc=N".
run_cfg() {
    {
        echo "cd '$H'"
        echo "ASAN_OPTIONS=detect_leaks=0 ./tavcfg >'$WORK/out' 2>'$WORK/err'"
        echo 'echo "rc=$?"'
        echo 'exec sleep 600'
    } >"$WORK/run.sh"
    t kill-session -t "$PANE" 2>/dev/null
    pane_start "$PANE" "$WORK/run.sh" || { echo "tmux did not start"; exit 1; }
}
# down N: the Down key N times.
down() { for ((i = 0; i < $1; i++)); do keys Down; done; }
text() { keys -l "$1"; }
# facts: what the Python reader reads from the server files; fact NAME EXPR: EXPR holds over them (f).
facts() { "$PY" "$READER" --servers "$H" >"$WORK/facts.json" 2>"$WORK/facts.err"; }
fact() {
    "$PY" -c "import json, sys; f = json.load(open('$WORK/facts.json')); sys.exit(0 if ($2) else 1)" &&
        pass "$1" || { fail "$1: $2"; cat "$WORK/facts.json" "$WORK/facts.err"; }
}
# save_question: Esc leaves the form; "Yes" keeps the changes.
save_question() {
    keys Escape
    shows "Keep the changes?" && keys y Enter || fail "no save question"
    gone "Keep the changes?"
}

# 1. The servers menu: FTP and binkp on, the listener's port.
run_cfg
shows "Leave tavcfg" || { fail "tavcfg did not start"; cat "$WORK/err"; exit 1; }
down 10
keys Enter
shows "binkp listener setup" || fail "no servers menu"
keys Enter
down 9
keys Enter Down Enter
shows "Callers answered" || fail "no binkp form"
keys Enter
text "$BPORT"
keys Enter
save_question

# 2. The FTP server: its port, a directory set "pub" over $H/pub, a user carol with R and L on /pub/.
keys Home Down Enter
shows "Sessions: known users" || fail "no FTP server form"
keys Enter
text "$FPORT"
keys Enter
down 9
keys Enter
shows "Directory sets" || fail "no directory sets"
keys Enter
shows "Mounts" || fail "no directory set form"
keys Enter
text "pub"
keys Enter Down Enter
text "$H/pub"
keys Enter
text '\pub'
keys Enter
shows "/pub/" || fail "the mount is not shown"
keys Escape Escape
gone "/pub/"
keys Escape Escape
shows "Sessions: known users"
keys Down Enter
shows "FTP users" || fail "no user list"
keys Enter
shows "Password kind" || fail "no user form"
keys Enter
text "carol"
keys Enter
down 3
keys Enter
text "s3cret"
keys Enter
down 3
keys Enter
text "/pub/"
keys Enter Down Enter
text "/pub/"
keys Enter
shows "Read" || fail "no rights"
keys Enter Down Down Down Enter Escape
shows "/pub/ "
text "/pub/priv"
keys Enter
shows "Read"
keys Enter Escape
shows "/pub/priv/"
keys Escape Escape
shows "Password kind"
keys Escape
shows "FTP users"
keys Escape
shows "Sessions: known users"
save_question
shows "binkp listener setup"
keys Escape
gone "binkp listener setup"
keys Escape
shows "rc=0" || fail "tavcfg did not end with 0"

facts && pass "the Python reader reads the server files whole" || { fail "reader: $(cat "$WORK/facts.err")"; }
fact "server.tav: FTP and binkp on" "f['server']['switches'] == 0x06"
fact "server.tav: the listener's port and its defaults" \
    "f['server']['port'] == $BPORT and f['server']['block_size'] == 4096 and f['server']['timeout'] == 60"
fact "ftpserv.tav: port, one set with its mount" \
    "f['ftpserv']['port'] == $FPORT and f['ftpserv']['sets'][0]['name'] == 'pub' and f['ftpserv']['sets'][0]['mounts'] == [['$H/pub/', '/pub/']]"
fact "ftpuser.tav: carol with the digest of her password, her start directory and rights" \
    "f['ftpuser'][0]['name'] == 'carol' and f['ftpuser'][0]['class'] == 0 and f['ftpuser'][0]['password'][:32] == __import__('hashlib').md5(b's3cret').hexdigest() and f['ftpuser'][0]['home'] == '/pub/' and f['ftpuser'][0]['entries'] == [['/pub/', 0x09], ['/pub/priv/', 0x01]]"

# 3. tavw on what tavcfg saved (as 2:5020/1, so that binkd finds the node it calls).
"$SETTINGS" "$H" aka 2:5020/1 || fail "the own address"
(cd "$H" && ASAN_OPTIONS=detect_leaks=0 exec ./tavw -da >"$WORK/tavw.out" 2>&1) &
TAVW_PID=$!
wait_for 30 listening "$FPORT" && pass "tavw's FTP server listens on the port set here" || fail "no FTP server"
wait_for 30 listening "$BPORT" && pass "tavw's binkp listener listens on the port set here" || fail "no binkp listener"
"$PY" - "$BPORT" <<'PY' && pass "the binkp listener answers with a command frame" || fail "no binkp frame"
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
head = s.recv(2)
sys.exit(0 if len(head) == 2 and head[0] & 0x80 else 1)
PY
B=$WORK/binkd
mkdir -p "$B"/{outb,inb,inbu,tmp,files}
BINKD_PORT=$(free_port)
binkd_conf - "$BPORT"
echo "from binkd" >"$B/files/fromb.txt"
echo "$B/files/fromb.txt" >"$B/outb/139c0001.flo"
timeout 60 "$BINKD" -p -q -P 2:5020/1@fidonet "$B/binkd.conf" >/dev/null 2>&1
wait_for 20 exists "$H/in/fromb.txt" && cmp -s "$B/files/fromb.txt" "$H/in/fromb.txt" &&
    pass "binkd calls the listener on the port set here and hands over its file" ||
    { fail "binkd's call: $(tail -15 "$B/binkd.log")"; ls -la "$H/in" "$H/secure" 2>&1 | head; }
URL="ftp://carol:s3cret@127.0.0.1:$FPORT"
curl -s -l "$URL/" | grep -qx hello.txt && pass "curl logs in with the typed password and lists" ||
    fail "curl listing"
curl -s "ftp://carol:wrong@127.0.0.1:$FPORT/" >/dev/null && fail "a wrong password logs in" ||
    pass "a wrong password is refused"
lftp -e "set net:max-retries 1; set net:timeout 10; cat /pub/hello.txt; bye" -u carol,s3cret "ftp://127.0.0.1:$FPORT" \
    >"$WORK/lftp.out" 2>&1
grep -q "hello from pub" "$WORK/lftp.out" && pass "lftp logs in and reads" || { fail "lftp"; cat "$WORK/lftp.out"; }
"$PY" - "$FPORT" <<'PY' && pass "a listing without L is refused, with L it is given" || fail "listing rights"
import ftplib, sys
f = ftplib.FTP()
f.connect("127.0.0.1", int(sys.argv[1]), timeout=15)
f.login("carol", "s3cret")
assert "hello.txt" in " ".join(f.nlst("/pub/"))
try:
    f.nlst("/pub/priv/")
    sys.exit(1)
except ftplib.error_perm:
    pass
f.quit()
PY
echo up >"$WORK/up.txt"
curl -s -T "$WORK/up.txt" "$URL/up.txt" && fail "a put without W went through" || pass "a put without W is refused"
[ -e "$H/pub/up.txt" ] && fail "the refused put left a file"

# 4. The editor open again; a download meanwhile; the save keeps its count and reaches the running tavw.
"$PY" - "$H/ftpserv.tav" <<'PY'
import struct, sys, time
p = sys.argv[1]
d = bytearray(open(p, "rb").read())
struct.pack_into("<I", d, 0, int(time.time()) + 10 ** 6)  # saved "in the future": the clock went back since
open(p, "wb").write(d)
PY
FUTURE=$("$PY" -c "import struct; print(struct.unpack_from('<I', open('$H/ftpserv.tav','rb').read(), 0)[0])")
run_cfg
shows "Leave tavcfg"
down 10
keys Enter
shows "binkp listener setup"
keys Down Enter
shows "Sessions: known users"
BEFORE=$("$PY" -c "import struct; print(struct.unpack_from('<I', open('$H/ftpuser.tav','rb').read(), 347)[0])")
curl -s -o "$WORK/down.txt" "$URL/hello.txt" && cmp -s "$WORK/down.txt" "$H/pub/hello.txt" &&
    pass "a download while the editor is open" || fail "download"
wait_for 20 bash -c "$PY -c \"import struct,sys; d=open('$H/ftpuser.tav','rb').read(); sys.exit(0 if struct.unpack_from('<I', d, 347)[0] == $BEFORE + 1 else 1)\"" &&
    pass "tavw counted the download in ftpuser.tav" || fail "no count written by tavw"
# carol's /pub/ entry gets W.
down 10
keys Enter
shows "FTP users"
keys Enter
shows "Password kind"
down 7
keys Enter
shows "/pub/ "
keys Enter Enter
shows "Read"
keys Down Enter Escape
shows "RW-L-"
keys Escape
shows "Password kind"
keys Escape
shows "FTP users"
keys Escape
shows "Sessions: known users"
keys Escape
shows "Keep the changes?" && keys y Enter
shows "Keep its transfer counters?" && pass "the save says that tavw changed ftpuser.tav" || fail "no question"
keys y Enter
shows "binkp listener setup"
keys Escape
gone "binkp listener setup"
keys Escape
shows "rc=0" || fail "the second tavcfg did not end with 0"
facts
fact "the download counted by tavw is kept" "f['ftpuser'][0]['counters'][1] == $BEFORE + 1"
fact "the revision is one above the stored one" "f['ftpserv']['revision'] == $FUTURE + 1"
fact "the new right is saved" "f['ftpuser'][0]['entries'] == [['/pub/', 0x0B], ['/pub/priv/', 0x01]]"
curl -s -T "$WORK/up.txt" "$URL/up.txt" && cmp -s "$WORK/up.txt" "$H/pub/up.txt" &&
    pass "the running tavw took the save: the put goes through" || fail "the put is still refused"

touch "$H/flags/tavexit.now"
wait_for 30 bash -c "! kill -0 $TAVW_PID 2>/dev/null" && pass "tavw ends on tavexit.now" || fail "tavw did not end"
TAVW_PID=

if [ $FAILS -ne 0 ]; then
    echo "$FAILS failures; pane:"
    cat "$WORK/screen"
    tail -20 "$WORK/tavw.out"
    exit 1
fi
echo "all passed"
