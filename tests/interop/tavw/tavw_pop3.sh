#!/bin/bash
# tavw -da serving POP3 and finger on 127.0.0.1 at free ports, with messages in the mailbox file, the
# per-user directory and the numbered store as local delivery leaves them: Python's poplib (every
# message byte for byte without its "From " line, LIST sizes equal to what RETR sends, the edge cases,
# the refusals and their wait, a mailbox in use, 100 clients over 50 users), fetchmail (POP3 and APOP,
# keep, fetchall, an mda into files), getmail6 (its UIDL memory over two runs, delete off), curl (LIST,
# UIDL, TOP 1 0, RETR, DELE); the POP3 log holds no password or digest. Finger by a small Python client,
# and as root Debian's finger against the responder on 127.0.0.1:79.
# The load runs while the SMTP server and local delivery add mail.
# Usage: tavw_pop3.sh TAVW MKHOME POP3D_HOME TAV_DAT
set -u
. "$(dirname "$0")/lib.sh"
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
POP3D_HOME=$(readlink -f "$3")
TAVDAT=$4
HERE=$(readlink -f "$(dirname "$0")")
PY=/usr/bin/python3
for p in "$PY" curl fetchmail getmail; do
    if ! command -v "$p" >/dev/null; then
        [ "${CI:-}" = "true" ] && { echo "FAIL: $p is not installed"; exit 1; }
        echo "$p not installed: skipped"
        exit 77
    fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
WORK=$(mktemp -d /tmp/tavw_pop3.XXXXXX)
H=$WORK/home
FAILS=0
RES=
cleanup() {
    [ -n "$RES" ] && kill -9 "$RES" 2>/dev/null
    [ "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
PORT=$(free_port)
SMTP_PORT=$(free_port)
# Debian's finger has no port option: as root the responder takes 79 when it is free. Ports 79 and 113
# are held for the run by a lock file beside free_port's, so two runs never race for them.
mkdir -p /tmp/corvane-ports 2>/dev/null
hold_port() { eval "exec $2>/tmp/corvane-ports/$1" && flock -w 300 "$2"; }
FINGER_PORT=$(free_port)
DEBIAN_FINGER=0
if [ "$(id -u)" = 0 ] && command -v finger >/dev/null && hold_port 79 7 && ! listening 79; then
    FINGER_PORT=79
    DEBIAN_FINGER=1
elif [ "${CI:-}" = "true" ]; then
    fail "Debian's finger needs root, the finger package and a free port 79"
fi
# The ident responder listens on 113 only: as root when it is free.
IDENT=
if [ "$(id -u)" = 0 ] && hold_port 113 6 && ! listening 113; then
    IDENT=ident
elif [ "${CI:-}" = "true" ]; then
    fail "the ident responder needs root and a free port 113"
fi
USERS=50
CLIENTS=100
MOST=20

mkdir -p "$H"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
"$POP3D_HOME" "$H" "$PORT" "$FINGER_PORT" "$SMTP_PORT" "$MOST" "$USERS" $IDENT || { echo "POP3 home failed"; exit 1; }
echo "Plan: read mail at noon." >"$H/alice.plan"

# message DIR N TEXT: the N-th expected message of a mailbox (LF line ends, as delivered).
message() { mkdir -p "$1"; printf '%b' "$3" >"$1/$2"; }
A=$WORK/alice
message "$A" 1 'Message-ID: <1@test>\nSubject: plain\nFrom: a@example.org\n\nHello.\n'
message "$A" 2 'Subject: empty body\n\n'
message "$A" 3 'Subject: dots\n\n.\n..\n.. two\nend\n'
message "$A" 4 "Subject: long\n\n$(head -c 5000 /dev/zero | tr '\0' 'x')\nshort\n"
message "$A" 5 'Subject: from\n\nFrom the body, not a separator\n>From quoted\n'
message "$A" 6 'Subject: eight bits\n\n\xe4\xf6\xfc \xc3\xa9\n'
message "$A" 7 'Subject: blank lines\n\n\n\n\nafter three\n'
message "$A" 8 'Subject: last\nX-Long-Header: one\n two\n\nbye\n'
"$POP3D_HOME" --store "$H" alice 3 "$A"/{1..8} || fail "alice's mailbox"
B=$WORK/bob
for i in 1 2 3; do message "$B" $i "Message-ID: <bob$i@test>\nSubject: bob $i\n\nbody $i\n"; done
"$POP3D_HOME" --store "$H" bob 3 "$B"/{1..3} || fail "bob's mailbox"
# The other stores: u0 in its own directory, u1 in the numbered store.
for u in 0 1; do
    for i in 1 2; do message "$WORK/u$u" $i "Message-ID: <store$u.$i@test>\nSubject: store $u\n\n.\nbody\n"; done
    "$POP3D_HOME" --store "$H" u$u $((u * 2)) "$WORK/u$u"/{1,2} || fail "u$u's store"
done

(cd "$H" && exec ./tavw -da >>"$WORK/resident.out" 2>&1) &
RES=$!
wait_for 20 listening "$PORT" || { fail "no POP3 server: $(tail -5 "$WORK/resident.out")"; exit 1; }

py() {
    "$PY" "$HERE/pop3d_client.py" "$@" >"$WORK/py.out" 2>&1
    sed "s/^/[$1] /" "$WORK/py.out"
    grep -q "^FAIL" "$WORK/py.out" && FAILS=$((FAILS + 1))
    grep -q "^ok" "$WORK/py.out" || { echo "FAIL: $1 ran no check"; FAILS=$((FAILS + 1)); }
}
py fetch "$PORT" alice alicepw "$A"
py fetch "$PORT" alice alicepw "$A" apop
py fetch "$PORT" u0 pw0 "$WORK/u0"
py fetch "$PORT" u1 pw1 "$WORK/u1"
py edge "$PORT"
py refusals "$PORT"
py in_use "$PORT"

# fetchmail in both protocols keeps everything and hands each message to its mda as it came.
printf '#!/bin/sh\ncat >"$(mktemp "$1/m.XXXXXX")"\n' >"$WORK/mda.sh"
chmod 755 "$WORK/mda.sh"
for proto in POP3 APOP; do
    out=$WORK/fetchmail-$proto
    mkdir -p "$out"
    rc=$WORK/fetchmailrc-$proto
    cat >"$rc" <<RC
set no syslog
set invisible
poll 127.0.0.1 service $PORT protocol $proto timeout 30 no envelope
  user "alice" there with password "alicepw" is "alice" here
  sslproto '' keep fetchall
  mda "$WORK/mda.sh $out"
RC
    chmod 600 "$rc"
    HOME=$WORK fetchmail -f "$rc" --nodetach -v >"$WORK/fetchmail-$proto.out" 2>&1
    got=$(ls "$out" | wc -l)
    [ "$got" = 8 ] && pass "fetchmail $proto fetched 8" || { fail "fetchmail $proto fetched $got"; tail -20 "$WORK/fetchmail-$proto.out"; }
    same=0
    for f in "$A"/*; do
        for g in "$out"/*; do cmp -s "$f" "$g" && same=$((same + 1)) && break; done
    done
    [ "$same" = 8 ] && pass "fetchmail $proto: each message as delivered" || fail "fetchmail $proto: $same of 8 as delivered"
done

# getmail6 with delete off fetches each message once over two runs; a new one comes on the second.
G=$WORK/getmail
mkdir -p "$G/Maildir/cur" "$G/Maildir/new" "$G/Maildir/tmp"
cat >"$G/getmailrc" <<RC
[retriever]
type = SimplePOP3Retriever
server = 127.0.0.1
port = $PORT
username = bob
password = bobpw
[destination]
type = Maildir
path = $G/Maildir/
[options]
delete = false
read_all = false
delivered_to = false
received = false
RC
# getmail delivers to a Maildir as another user than root only.
if [ "$(id -u)" = 0 ]; then
    sed -i 's/^path = .*/&\nuser = nobody/' "$G/getmailrc"
    chown -R nobody "$G/Maildir"
    chmod 755 "$WORK" "$G"
fi
getmail --getmaildir "$G" --rcfile getmailrc -q >"$WORK/getmail1.out" 2>&1 || cat "$WORK/getmail1.out"
[ "$(ls "$G/Maildir/new" | wc -l)" = 3 ] && pass "getmail6 first run: 3" || fail "getmail6 first run: $(ls "$G/Maildir/new" | wc -l)"
message "$B" 4 'Message-ID: <bob4@test>\nSubject: bob 4\n\nnew\n'
"$POP3D_HOME" --store "$H" bob 3 "$B/4" || fail "bob's fourth"
getmail --getmaildir "$G" --rcfile getmailrc -q >"$WORK/getmail2.out" 2>&1 || cat "$WORK/getmail2.out"
[ "$(ls "$G/Maildir/new" | wc -l)" = 4 ] && pass "getmail6 second run: only the new one" ||
    fail "getmail6 second run: $(ls "$G/Maildir/new" | wc -l)"
same=0
# getmail puts the envelope sender it could not learn in front: "Return-Path: <unknown>".
for f in "$B"/*; do
    for g in "$G"/Maildir/new/*; do sed '1{/^Return-Path: <unknown>$/d}' "$g" | cmp -s "$f" - && same=$((same + 1)) && break; done
done
[ "$same" = 4 ] && pass "getmail6: each message as delivered" || fail "getmail6: $same of 4 as delivered"

# curl: LIST, UIDL, TOP 1 0, RETR, DELE.
C="curl -s --max-time 20 -u bob:bobpw pop3://127.0.0.1:$PORT"
list=$($C/ | tr -d '\r')
[ "$(echo "$list" | wc -l)" = 4 ] && pass "curl LIST: 4 messages" || fail "curl LIST: $list"
uidl=$($C/ -X UIDL | tr -d '\r')
echo "$uidl" | grep -Eq '^1 [0-9]+\.[0-9]+$' && pass "curl UIDL" || fail "curl UIDL: $uidl"
top=$($C/ -X 'TOP 1 0' | tr -d '\r')
[ "$top" = "$(printf 'Message-ID: <bob1@test>\nSubject: bob 1\n')" ] && pass "curl TOP 1 0: the header" ||
    fail "curl TOP 1 0: $top"
$C/1 | tr -d '\r' | cmp -s - "$B/1" && pass "curl RETR 1 as delivered" || fail "curl RETR 1"
$C/1 -X DELE -I >/dev/null && pass "curl DELE 1" || fail "curl DELE 1"
[ "$($C/ | wc -l)" = 3 ] && pass "after DELE three remain" || fail "after DELE: $($C/)"
curl -s --max-time 20 -u bob:bobpw --login-options 'AUTH=+APOP' "pop3://127.0.0.1:$PORT/1" | tr -d '\r' |
    cmp -s - "$B/2" && pass "curl with APOP" || fail "curl with APOP"

# The log saw every log-in, never a password or a digest.
log=$H/log/pop3.log
grep -q "alice logged in" "$log" && pass "the log names the log-ins" || fail "no log-in in the log"
if grep -Eqi "alicepw|bobpw|offpw|APOP alice [0-9a-f]{32}" "$log"; then fail "a password or digest in the log"; else pass "no password or digest in the log"; fi

# Finger.
fq() { "$PY" -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), 15)
s.sendall(sys.argv[2].encode() + b"\r\n")
out = b""
while True:
    b = s.recv(4096)
    if not b: break
    out += b
sys.stdout.write(out.decode("latin-1"))' "$FINGER_PORT" "$1"; }
f=$(fq alice | tr -d '\r')
echo "$f" | head -1 | grep -q "^Plan: read mail at noon." && pass "finger: the plan first" || fail "finger alice: $f"
echo "$f" | grep -q "Alice Example" && echo "$f" | grep -q "Login: alice" && pass "finger: name and full name" || fail "finger alice: $f"
echo "$f" | grep -q "Last log-in" && pass "finger: the last POP3 log-in" || fail "finger alice last log-in: $f"
[ "$(fq '/W bob' | tr -d '\r' | grep -c 'Login: bob')" = 1 ] && pass "finger /W bob" || fail "finger /W bob"
fq 'a@b@c' | grep -qi "forwarding" && pass "finger: a second @ is refused" || fail "finger a@b@c"
fq '' | grep -qi "ask for one user" && pass "finger: no name" || fail "finger without a name"
fq nobody | grep -q "No such user: nobody" && pass "finger: unknown user" || fail "finger nobody"
# A silent client holds the responder only for its read deadline (10 s).
"$PY" -c 'import socket,sys,time; s=socket.create_connection(("127.0.0.1",int(sys.argv[1]))); time.sleep(30)' "$FINGER_PORT" &
SILENT=$!
start=$SECONDS
fq bob | grep -q "Login: bob" && ((SECONDS - start <= 12)) && pass "finger: a silent client delays the next query at most the deadline" ||
    fail "finger behind a silent client took $((SECONDS - start)) s"
kill "$SILENT" 2>/dev/null
if [ "$DEBIAN_FINGER" = 1 ]; then
    d=$(finger alice@127.0.0.1 2>&1 | tr -d '\r')
    echo "$d" | grep -q "Login: alice" && pass "Debian finger alice@127.0.0.1" || fail "Debian finger: $d"
    d=$(finger -l alice@127.0.0.1 2>&1 | tr -d '\r')
    echo "$d" | grep -q "Plan: read mail at noon." && pass "Debian finger -l (sends /W)" || fail "Debian finger -l: $d"
    d=$(finger @127.0.0.1 2>&1 | tr -d '\r')
    echo "$d" | grep -qi "ask for one user" && pass "Debian finger @127.0.0.1" || fail "Debian finger @: $d"
fi

# Ident: the Python query of RFC 1413.
if [ -n "$IDENT" ]; then
    iq() { "$PY" -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", 113), 15)
s.sendall(sys.argv[1].encode() + b"\r\n")
print(s.recv(512).decode().rstrip("\r\n"))' "$1"; }
    wait_for 20 listening 113 || fail "the ident responder does not listen"
    for q in "6191, 23|6191, 23 : USERID : UNIX : corvane" "6191|6191, 23 : USERID : UNIX : corvane" \
        "0, 70000|0, 70000 : ERROR : INVALID-PORT" "x|0, 0 : ERROR : INVALID-PORT"; do
        got=$(iq "${q%%|*}")
        [ "$got" = "${q#*|}" ] && pass "ident \"${q%%|*}\"" || fail "ident \"${q%%|*}\": $got"
    done
fi

# 100 clients over 50 users fetch and delete everything while local delivery adds 200 messages sent
# to the SMTP server; beyond the limit the clients get ERR 2.
export LOAD_MESSAGES=0
for ((u = 0; u < USERS; u++)); do
    d=$WORK/load/u$u
    mkdir -p "$d"
    for i in 1 2 3 4; do printf 'Message-ID: <load%d.%d@test>\nSubject: load\n\nbody\n' $u $i >"$d/$i"; done
    LOAD_MESSAGES=$((LOAD_MESSAGES + 4))
done
# u0 and u1 still hold their two from above.
LOAD_MESSAGES=$((LOAD_MESSAGES + 4))
for ((u = 0; u < USERS; u++)); do "$POP3D_HOME" --store "$H" u$u 3 "$WORK/load/u$u"/{1..4}; done
LOAD_MESSAGES=$((LOAD_MESSAGES + 200))
py load "$PORT" "$USERS" "$CLIENTS" "$MOST" "$SMTP_PORT" 200

touch "$H/flags/tavexit.now"
wait_for 60 eval '! running $RES' && pass "tavw ended" || fail "tavw did not end"
wait "$RES" 2>/dev/null
RES=
grep -q "POP3 server stopped" "$log" && pass "the POP3 server stopped" || fail "the POP3 server did not stop"

[ "$FAILS" = 0 ] || { tail -30 "$WORK/resident.out"; tail -60 "$log"; }
exit $((FAILS > 0))
