#!/bin/bash
# tavw -da's SMTP server with real peers on 127.0.0.1: dnsmasq answers the blocking list and the
# sender domains (a listed client and a domain with neither MX nor A are refused at MAIL FROM);
# postfix, its own instance with our server as its relayhost, relays mails of several recipients and a
# bounce with a null sender, which arrive as pairs while postfix logs status=sent; 50 parallel
# smtp-source clients send 2,000 mails, every accepted one a whole pair; the accept guard refuses the
# 22nd connection from one address within 3 seconds.
# Usage: tavw_smtpd_peers.sh TAVW MKHOME SMTPD_HOME TAV_DAT
set -u
. "$(dirname "$0")/lib.sh"
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
SMTPD_HOME=$(readlink -f "$3")
TAVDAT=$4
PY=/usr/bin/python3
for p in swaks "$PY" /usr/sbin/dnsmasq /usr/sbin/postfix /usr/sbin/smtp-source; do
    if ! command -v "$p" >/dev/null; then
        [ "${CI:-}" = "true" ] && { echo "FAIL: $p is not installed"; exit 1; }
        echo "$p not installed: skipped"
        exit 77
    fi
done
if [ "$(id -u)" != 0 ] || ! getent passwd postfix >/dev/null; then
    [ "${CI:-}" = "true" ] && { echo "FAIL: postfix runs only as root, with its user"; exit 1; }
    echo "not root or no postfix user: skipped"
    exit 77
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
WORK=$(mktemp -d /tmp/tavw_smtpd_peers.XXXXXX)
H=$WORK/home
S=$H/spool
P=$WORK/postfix
FAILS=0
RES=
DNS=
cleanup() {
    [ -n "$RES" ] && kill -9 "$RES" 2>/dev/null
    [ -n "$DNS" ] && kill "$DNS" 2>/dev/null
    [ -e "$P/spool/pid/master.pid" ] && kill "$(cat "$P/spool/pid/master.pid")" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
PORT=$(free_port)
DNS_PORT=$(free_port)

mkdir -p "$H"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"

serve() {
    [ -n "$RES" ] && stop
    "$SMTPD_HOME" "$H" "$PORT" "$@" || { echo "SMTP home failed"; exit 1; }
    (cd "$H" && exec ./tavw -da >>"$WORK/resident.out" 2>&1) &
    RES=$!
    wait_for 20 listening "$PORT" || fail "no SMTP server for $*: $(tail -5 "$WORK/resident.out")"
}
stop() {
    touch "$H/flags/tavexit.now"
    wait_for 30 eval '! running $RES' || fail "tavw did not end"
    wait "$RES" 2>/dev/null
    RES=
    rm -f "$H/flags/tavexit.now"
}
sw() {
    local name=$1 expect=$2
    shift 2
    swaks --server 127.0.0.1 --port "$PORT" --timeout 20 --helo client.test "$@" >"$WORK/swaks.out" 2>&1
    grep -qF -- "$expect" "$WORK/swaks.out" && pass "$name" || { fail "$name"; cat "$WORK/swaks.out"; }
}
pairs() { ls "$S" | grep -c '\.dlv$'; }
# whole_pairs: every ".dlv" has its ".msg", which ends its last line, and nothing is in progress.
whole_pairs() {
    local bad=0 f
    for f in "$S"/*.dlv; do
        [ -e "$f" ] || continue
        local m=${f%.dlv}.msg
        [ -s "$m" ] && [ "$(tail -c 2 "$m" | od -An -c | tr -d ' ')" = '\r\n' ] || bad=$((bad + 1))
    done
    ! ls "$S" | grep -q '\.env$' && [ "$bad" = 0 ]
}

# 1. dnsmasq: 127.0.0.2 is on the list bl.test; mx.test has an exchanger, aonly.test an address,
# empty.test neither (only a TXT record).
/usr/sbin/dnsmasq --no-daemon --port="$DNS_PORT" --listen-address=127.0.0.1 --bind-interfaces --no-resolv \
    --no-hosts --local=/test/ --pid-file= --conf-file=/dev/null --host-record=2.0.0.127.bl.test,127.0.0.2 \
    --mx-host=mx.test,mail.mx.test,10 --host-record=mail.mx.test,192.0.2.25 --host-record=aonly.test,192.0.2.26 \
    --txt-record=empty.test,nothing >"$WORK/dnsmasq.out" 2>&1 &
DNS=$!
wait_for 10 listening "$DNS_PORT" || fail "dnsmasq did not start: $(cat "$WORK/dnsmasq.out")"
serve 1 0x01 60 "dns=127.0.0.1:$DNS_PORT" zone=bl.test check=1 127.0.0.2
sw "a listed client is refused at MAIL FROM" "<** 554 Your address is on a blocking list" -li 127.0.0.2 --to alice@local.test
sw "a sender domain with an exchanger" "<-  250 Sender <a@mx.test> OK" --from a@mx.test --to alice@local.test
sw "a sender domain with an address only" "<-  250 Sender <a@aonly.test> OK" --from a@aonly.test --to alice@local.test
sw "a sender domain with neither MX nor A" "<** 553 The domain of <a@empty.test> cannot be found" --from a@empty.test --to alice@local.test
sw "a sender domain that does not exist" "<** 553" --from a@missing.test --to alice@local.test
log_has "Client 127.0.0.2 is on the blocking list" && pass "the listed client is logged" || fail "no DNSBL log line"
kill "$DNS"
wait "$DNS" 2>/dev/null
DNS=

# 2. postfix relays into us: several recipients in one mail, and a bounce with a null sender.
serve 1 0 60 127.0.0.1
PF_PORT=$(free_port)
mkdir -p "$P"/{etc,spool,data}
chmod 755 "$WORK" "$P"
chown postfix "$P/data"
cat >"$P/etc/main.cf" <<CF
compatibility_level = 3.6
queue_directory = $P/spool
data_directory = $P/data
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
shlib_directory = /usr/lib/postfix
meta_directory = /etc/postfix
mail_owner = postfix
setgid_group = postdrop
myhostname = relay.test
mydomain = test
myorigin = relay.test
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
relayhost = [127.0.0.1]:$PORT
maillog_file_prefixes = $P
maillog_file = $P/maillog
smtpd_relay_restrictions = permit_mynetworks, reject
smtp_tls_security_level = none
smtpd_tls_security_level = none
alias_maps =
alias_database =
biff = no
CF
cat >"$P/etc/master.cf" <<CF
127.0.0.1:$PF_PORT inet n - n - - smtpd
pickup unix n - n 60 1 pickup
cleanup unix n - n - 0 cleanup
qmgr unix n - n 300 1 qmgr
rewrite unix - - n - - trivial-rewrite
bounce unix - - n - 0 bounce
defer unix - - n - 0 bounce
trace unix - - n - 0 bounce
verify unix - - n - 1 verify
flush unix n - n 1000 0 flush
proxymap unix - - n - - proxymap
smtp unix - - n - - smtp
relay unix - - n - - smtp
error unix - - n - - error
retry unix - - n - - error
discard unix - - n - - discard
local unix - n n - - local
anvil unix - - n - 1 anvil
scache unix - - n - 1 scache
postlog unix-dgram n - n - 1 postlogd
CF
/usr/sbin/postfix -c "$P/etc" start >"$WORK/postfix.out" 2>&1 || fail "postfix did not start: $(cat "$WORK/postfix.out")"
wait_for 20 listening "$PF_PORT" || fail "postfix does not listen"
before=$(pairs)
swaks --server 127.0.0.1 --port "$PF_PORT" --timeout 20 --from bob@relay.test \
    --to alice@local.test,postmaster@local.test,x@any.test --header "Subject: three" >"$WORK/pf1.out" 2>&1
swaks --server 127.0.0.1 --port "$PF_PORT" --timeout 20 --from "<>" --to alice@local.test \
    --header "Subject: bounce" >"$WORK/pf2.out" 2>&1
count_sent() { [ "$(grep -c "relay=127.0.0.1\[127.0.0.1\]:$PORT.*status=sent" "$P/maillog" 2>/dev/null)" -ge "$1" ]; }
wait_for 60 count_sent 4 && pass "postfix logs status=sent for every recipient" ||
    fail "postfix: $(grep -E 'status=|warning|error' "$P/maillog" | tail -5)"
[ $(($(pairs) - before)) = 2 ] && pass "two pairs from postfix" || fail "pairs from postfix: $(ls "$S")"
grep -lx "bob@relay.test" "$S"/*.dlv >/dev/null && grep -q "^alice@local.test$" $(grep -lx "bob@relay.test" "$S"/*.dlv) &&
    [ "$(grep -c . $(grep -lx "bob@relay.test" "$S"/*.dlv))" = 4 ] && pass "one pair of three recipients" ||
    fail "the three recipients: $(cat "$S"/*.dlv)"
grep -l "Subject: bounce" "$S"/*.msg | sed 's/msg$/dlv/' | xargs head -1 | grep -qx "" &&
    pass "the bounce has the null sender" || fail "the bounce: $(cat "$S"/*.dlv)"
/usr/sbin/postfix -c "$P/etc" stop >/dev/null 2>&1

# 3. Load: 50 parallel clients, 2,000 mails over kept connections; every accepted mail a whole pair.
# smtp-source opens its 50 connections at once from one address, which the accept guard would cut at
# 21: a relay on a port of its own gives each connection another loopback address, as 50 clients
# would have.
rm -f "$S"/* "$H/log/smtp.log"
serve 1 0 60 127.0.0.1 "127.0.0.*"
RELAY_PORT=$(free_port)
"$PY" - "$RELAY_PORT" "$PORT" >"$WORK/relay.out" 2>&1 <<'PY' &
import socket, sys, threading
listen, target = int(sys.argv[1]), int(sys.argv[2])
def pump(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", listen))
server.listen(128)
n = 0
while True:
    client, _ = server.accept()
    n += 1
    upstream = socket.create_connection(("127.0.0.1", target), source_address=("127.0.0.%d" % (10 + n % 200), 0))
    threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
    threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
PY
RELAY=$!
wait_for 10 listening "$RELAY_PORT" || fail "the relay did not start"
timeout 200 /usr/sbin/smtp-source -s 50 -m 2000 -d -f load@remote.test -t alice@local.test -l 2048 \
    127.0.0.1:"$RELAY_PORT" >"$WORK/load.out" 2>&1
kill "$RELAY"
accepted=$(grep -c ") 250 Message accepted" "$H/log/smtp.log")
[ "$accepted" = 2000 ] && [ "$(pairs)" = 2000 ] && whole_pairs &&
    pass "load: 2000 mails from 50 parallel clients, each one whole pair" ||
    fail "load: $accepted accepted, $(pairs) pairs: $(tail -3 "$WORK/load.out")"

# 4. The accept guard (cleared when the listener starts): 30 connections at once from 127.0.0.1, the
# 22nd refused. No probe of the port goes first: the burst is the listener's first 30 connections, made
# before any is read, so that they are all accepted within the guard's 3 seconds.
stop
"$SMTPD_HOME" "$H" "$PORT" 1 0 60 127.0.0.1 || { echo "SMTP home failed"; exit 1; }
: >"$H/log/smtp.log"
(cd "$H" && exec ./tavw -da >>"$WORK/resident.out" 2>&1) &
RES=$!
wait_for 20 log_has "SMTP server started" || fail "the SMTP server did not start"
"$PY" - "$PORT" >"$WORK/guard.out" 2>&1 <<'PY'
import socket, sys, time
port = int(sys.argv[1])
end = time.monotonic() + 20
while True:  # until the listener is open; a refused connect never reaches the guard
    try:
        first = socket.create_connection(("127.0.0.1", port), timeout=20)
        break
    except ConnectionRefusedError:
        if time.monotonic() > end:
            raise
        time.sleep(0.05)
sockets = [first] + [socket.create_connection(("127.0.0.1", port), timeout=20) for _ in range(29)]
answers = []
for s in sockets:
    try:
        answers.append(s.recv(100)[:3])
    except OSError:
        answers.append(b"")
    s.close()
print(answers)
sys.exit(0 if answers[:21] == [b"220"] * 21 and answers[21:] == [b""] * 9 else 1)
PY
[ $? = 0 ] && pass "the accept guard refuses the 22nd connection within 3 s" || fail "accept guard: $(cat "$WORK/guard.out")"
stop

[ "$FAILS" = 0 ] || { tail -20 "$WORK/resident.out"; tail -40 "$H/log/smtp.log"; }
exit $((FAILS > 0))
