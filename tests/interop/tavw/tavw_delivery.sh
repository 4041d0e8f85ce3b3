#!/bin/bash
# tavw -da's delivery service with real peers on 127.0.0.1: swaks sends into our SMTP server; smtp-sink as
# the smart host gets three remote recipients in one transaction, and the KA9Q and UUCP intake's mails
# with their dot lines and 600-byte lines whole; local users' mailbox files read the same by formail and
# Python's mailbox module; with the smart host down the local copy arrives once and the remote recipient
# comes back to its sender when the schedule runs out, as a multipart/mixed mail Python's email package
# reads. As root: MX look-ups through dnsmasq on a free port, postfix on 127.0.0.2:25 as the exchanger,
# bob's mail byte for byte in postfix's own mail spool; an MX at our own address is returned.
# Usage: tavw_delivery.sh TAVW MKHOME DELIVERY_HOME TAV_DAT
set -u
. "$(dirname "$0")/lib.sh"
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
DELIVERY_HOME=$(readlink -f "$3")
TAVDAT=$4
PY=/usr/bin/python3
for p in swaks "$PY" /usr/sbin/smtp-sink formail; do
    if ! command -v "$p" >/dev/null; then
        [ "${CI:-}" = "true" ] && { echo "FAIL: $p is not installed"; exit 1; }
        echo "$p not installed: skipped"
        exit 77
    fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
WORK=$(mktemp -d /tmp/tavw_delivery.XXXXXX)
chmod 755 "$WORK"
H=$WORK/home
S=$H/spool
P=$WORK/postfix
FAILS=0
RES=
SINK=
DNS=
cleanup() {
    [ -n "$RES" ] && kill -9 "$RES" 2>/dev/null
    [ -n "$SINK" ] && kill "$SINK" 2>/dev/null
    [ -n "$DNS" ] && kill "$DNS" 2>/dev/null
    [ -e "$P/spool/pid/master.pid" ] && kill "$(cat "$P/spool/pid/master.pid")" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
PORT=$(free_port)
SINK_PORT=$(free_port)

mkdir -p "$H"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"

serve() {
    [ -n "$RES" ] && stop
    "$DELIVERY_HOME" "$H" "$PORT" "$@" || { echo "delivery home failed"; exit 1; }
    (cd "$H" && exec ./tavw -da >>"$WORK/resident.out" 2>&1) &
    RES=$!
    wait_for 20 listening "$PORT" || fail "no SMTP server for $*: $(tail -5 "$WORK/resident.out")"
    wait_for 20 log_has "Mail delivery service started" || fail "no delivery service for $*"
}
stop() {
    touch "$H/flags/tavexit.now"
    wait_for 30 eval '! running $RES' || fail "tavw did not end"
    wait "$RES" 2>/dev/null
    RES=
    rm -f "$H/flags/tavexit.now"
}
# smtp-sink runs as nobody under root and makes its dump's temporary files beside it.
mkdir -m 777 "$WORK/sink"
SINK_DUMP=$WORK/sink/dump
sink_start() {
    : >"$SINK_DUMP"
    chmod 666 "$SINK_DUMP"
    local user=()
    [ "$(id -u)" = 0 ] && user=(-u nobody)
    /usr/sbin/smtp-sink "${user[@]}" -D "$SINK_DUMP" "127.0.0.1:$SINK_PORT" 50 >"$WORK/sink.out" 2>&1 &
    SINK=$!
    wait_for 10 listening "$SINK_PORT" || fail "smtp-sink did not start"
}
sink_stop() {
    kill "$SINK" 2>/dev/null
    wait "$SINK" 2>/dev/null
    SINK=
}
# sw NAME EXPECT [SWAKS ARGS...]: one swaks run into our server; EXPECT is a text its transcript holds.
sw() {
    local name=$1 expect=$2
    shift 2
    swaks --server 127.0.0.1 --port "$PORT" --timeout 20 --helo client.test "$@" >"$WORK/swaks.out" 2>&1
    grep -qF -- "$expect" "$WORK/swaks.out" && pass "$name" || { fail "$name"; cat "$WORK/swaks.out"; }
}
spool_empty() { [ -z "$(ls "$S" | grep -E '\.(dlv|msg)$')" ]; }
sink_has() { grep -qF -- "$1" "$SINK_DUMP"; }

BODY=$'first line\n..two dots\n.\n'"$(printf 'w%.0s' $(seq 600))"$'\nlast line'

# ---- the smart host
sink_start
serve "smart=127.0.0.1:$SINK_PORT" retry=1
sw "three remote recipients accepted" "250" --from alice@far.test --to x@a.test,y@a.test,z@b.test \
    --header "Subject: three" --body "$BODY"
wait_for 30 spool_empty && pass "the three are delivered" || fail "the three stay queued: $(ls "$S")"
n=$(grep -c '^X-Rcpt-Args:' "$SINK_DUMP")
m=$(grep -c '^X-Mail-Args:' "$SINK_DUMP")
[ "$n" = 3 ] && [ "$m" = 1 ] && pass "one transaction with three RCPTs" || fail "$m transactions, $n RCPTs"
"$PY" - "$SINK_DUMP" <<'PY' && pass "the text arrives as sent" || fail "the text changed on its way"
import sys
d = open(sys.argv[1], encoding="latin-1").read()
body = "first line\n..two dots\n.\n" + "w" * 600 + "\nlast line\n"
sys.exit(0 if body in d else 1)
PY

# KA9Q and UUCP intake: the first pass runs a second after the start, so start again with the jobs there.
: >"$SINK_DUMP"
stop
printf 'host\nalice\nka@far.test\n' >"$H/ka9q/7.wrk"
printf 'Subject: ka9q\n\n.\n%s\nka end\n' "$(printf 'k%.0s' $(seq 600))" >"$H/ka9q/7.txt"
printf 'S D.gateB0001 D.gateB0001 uucp - D.gateB0001 0666\nS X.gateX0001 X.gateX0001 uucp - X.gateX0001 0666\n' \
    >"$H/uucp/C.gateM0001"
printf 'From gate!uu Sat Dec 19 10:00:00 2026\nSubject: uucp\n\n..\nuu end\n' >"$H/uucp/D.gateB0001"
printf 'U uucp gate\nF D.gateB0001\nI D.gateB0001\nC rmail rmail@far.test other@far.test\n' >"$H/uucp/X.gateX0001"
serve "smart=127.0.0.1:$SINK_PORT" retry=1
wait_for 30 sink_has "ka end" && pass "the KA9Q job reaches the smart host" || fail "no KA9Q mail"
wait_for 30 sink_has "uu end" && pass "the UUCP job reaches the smart host" || fail "no UUCP mail"
"$PY" - "$SINK_DUMP" <<'PY' && pass "intake keeps dot lines and long lines" || fail "intake changed the texts"
import sys
d = open(sys.argv[1], encoding="latin-1").read()
ok = "\n.\n" + "k" * 600 + "\nka end\n" in d and "\n..\nuu end\n" in d
ok = ok and "X-Mail-Args: <alice@local.test>" not in d  # KA9Q senders stay as written
ok = ok and "X-Mail-Args: <uu@gate.local.test>" in d and "<rmail@far.test>" in d and "<other@far.test>" not in d
sys.exit(0 if ok else 1)
PY
[ -z "$(ls -A "$H/ka9q")$(ls -A "$H/uucp")" ] && pass "the jobs are gone from their spools" || fail "jobs left: $(ls -A "$H/ka9q" "$H/uucp")"

# ---- local users: mailbox files as other mail programs read them
for i in 1 2 3; do
    sw "local mail $i" "250" --from alice@far.test --to bob@local.test,carol@local.test \
        --header "Subject: local $i" --body $'hello\nFrom the start of a line\n..dot\nbye'
done
wait_for 30 spool_empty && pass "the local mails are delivered" || fail "local mails stay queued: $(ls "$S")"
n=$(formail -s echo x <"$H/mbox/bob" | grep -c x)
[ "$n" = 3 ] && pass "formail splits bob's mailbox into 3" || fail "formail finds $n mails"
"$PY" - "$H/mbox/bob" <<'PY' && pass "Python's mailbox module reads the same 3" || fail "Python's mailbox reads otherwise"
import mailbox, sys
subjects = sorted(m["Subject"] for m in mailbox.mbox(sys.argv[1]))  # delivered in parallel: any order
ok = subjects == ["local 1", "local 2", "local 3"]
ok = ok and all(">From the start" in m.get_payload() and "\n..dot\n" in m.get_payload() for m in mailbox.mbox(sys.argv[1]))
sys.exit(0 if ok else 1)
PY

# ---- the smart host down: the local copy once, the remote recipient returned when the schedule ends
# (one step of no minutes: the second attempt finds the host still marked unreachable and gives up)
sink_stop
stop
serve "smart=127.0.0.1:$SINK_PORT" retry=0 skip=5
sw "mail for a local and a remote recipient" "250" --from bob@local.test --to carol@local.test,far@away.test \
    --header "Subject: half" --body "half"
wait_for 60 eval 'grep -q "^Subject: Returned message" "$H/mbox/bob" 2>/dev/null' &&
    pass "the remote recipient comes back to bob" || fail "no returned mail for bob"
wait_for 30 spool_empty && pass "nothing stays queued" || fail "left in the queue: $(ls "$S")"
[ "$(grep -c '^Subject: half' "$H/mbox/carol")" = 1 ] && pass "carol has her copy once" ||
    fail "carol has $(grep -c '^Subject: half' "$H/mbox/carol") copies"
cat >"$WORK/returned.py" <<'PY'
import mailbox, sys
m = [x for x in mailbox.mbox(sys.argv[1]) if x["Subject"] == "Returned message"][-1]
ok = m.get_content_type() == "multipart/mixed" and m["Return-Path"] == "<>"
parts = m.get_payload()
ok = ok and parts[0].get_content_type() == "text/plain" and "far@away.test" in parts[0].get_payload()
ok = ok and parts[1].get_content_type() == "message/rfc822" and parts[1].get_payload()[0]["Subject"] == "half"
sys.exit(0 if ok else 1)
PY
"$PY" "$WORK/returned.py" "$H/mbox/bob" && pass "the returned mail is multipart/mixed with the original, from the null sender" ||
    fail "the returned mail does not parse as it should"
stop

# ---- as root: MX look-ups through dnsmasq, postfix at 127.0.0.2:25 as the exchanger, our own address
if [ "$(id -u)" != 0 ] || ! getent passwd postfix >/dev/null || [ ! -x /usr/sbin/dnsmasq ] || [ ! -x /usr/sbin/postfix ]; then
    [ "${CI:-}" = "true" ] && fail "the MX part needs root, postfix and dnsmasq"
    echo "the MX part needs root, postfix and dnsmasq: skipped"
else
    # An MX has no port: postfix and our server listen on 25 of 127.0.0.2 and 127.0.0.4, held for this
    # part by a lock file beside free_port's, so two runs at once never meet on them.
    mkdir -p /tmp/corvane-ports 2>/dev/null
    exec 8>/tmp/corvane-ports/25 && flock -w 300 8 || fail "port 25 stays held by another run"
    DNS_PORT=$(free_port)
    # mx.self.test is our own server (127.0.0.4:25): mail for self.test must not come back to us
    /usr/sbin/dnsmasq --no-daemon --port="$DNS_PORT" --listen-address=127.0.0.1 --bind-interfaces --no-resolv \
        --no-hosts --local=/test/ --pid-file= --conf-file=/dev/null \
        --mx-host=remote.test,mx.remote.test,10 --host-record=mx.remote.test,127.0.0.2 \
        --mx-host=self.test,mx.self.test,10 --host-record=mx.self.test,127.0.0.4 >"$WORK/dnsmasq.out" 2>&1 8>&- &
    DNS=$!
    wait_for 10 listening "$DNS_PORT" || fail "dnsmasq did not start: $(cat "$WORK/dnsmasq.out")"
    mkdir -p "$P"/{etc,spool,data,mail}
    chmod 755 "$P"
    chmod 777 "$P/mail"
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
myhostname = mx.remote.test
mydomain = remote.test
myorigin = remote.test
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
maillog_file_prefixes = $P
maillog_file = $P/maillog
smtpd_relay_restrictions = reject_unauth_destination
smtp_tls_security_level = none
smtpd_tls_security_level = none
virtual_mailbox_domains = remote.test
virtual_mailbox_base = $P/mail
virtual_mailbox_maps = texthash:$P/etc/vmailbox
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
alias_maps =
alias_database =
biff = no
CF
    echo "bob@remote.test bob" >"$P/etc/vmailbox"
    cat >"$P/etc/master.cf" <<CF
127.0.0.2:25 inet n - n - - smtpd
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
virtual unix - n n - - virtual
anvil unix - - n - 1 anvil
scache unix - - n - 1 scache
postlog unix-dgram n - n - 1 postlogd
CF
    /usr/sbin/postfix -c "$P/etc" start >"$WORK/postfix.out" 2>&1 8>&- || fail "postfix did not start: $(cat "$WORK/postfix.out")"
    listening_at() { "$PY" -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('$1',$2)))"; }
    wait_for 20 listening_at 127.0.0.2 25 || fail "postfix does not listen on 127.0.0.2:25"
    OLD_PORT=$PORT
    PORT=25
    "$DELIVERY_HOME" "$H" 25 "dns=127.0.0.1:$DNS_PORT" retry=0 listen=127.0.0.4 || { echo "delivery home failed"; exit 1; }
    (cd "$H" && exec ./tavw -da >>"$WORK/resident.out" 2>&1 8>&-) &
    RES=$!
    wait_for 20 listening_at 127.0.0.4 25 || fail "our server does not listen on 127.0.0.4:25"
    swaks --server 127.0.0.4 --port 25 --timeout 20 --helo client.test --from carol@local.test --to bob@remote.test \
        --header "Subject: by mx" --body "$BODY" >"$WORK/swaks.out" 2>&1 || fail "swaks to 127.0.0.4:25: $(tail -3 "$WORK/swaks.out")"
    swaks --server 127.0.0.4 --port 25 --timeout 20 --helo client.test --from carol@local.test --to x@self.test \
        --header "Subject: to ourselves" --body "loop" >"$WORK/swaks.out" 2>&1 || fail "swaks for self.test"
    wait_for 60 eval '[ -s "$P/mail/bob" ] || ls "$P/mail/bob/new/"* >/dev/null 2>&1' &&
        pass "bob@remote.test arrives at postfix by its MX" || fail "nothing at postfix: $(tail -5 "$P/maillog")"
    "$PY" - "$P/mail/bob" <<'PY' && pass "postfix stores the text as sent, dot lines and all" || fail "the text changed at postfix"
import mailbox, sys
m = [x for x in mailbox.mbox(sys.argv[1])][0]
body = "first line\n..two dots\n.\n" + "w" * 600 + "\nlast line\n"
sys.exit(0 if m["Subject"] == "by mx" and body in m.get_payload() else 1)
PY
    wait_for 60 eval 'grep -q "could not determine a path" "$H/mbox/carol" 2>/dev/null' &&
        pass "an MX at our own address is returned, not looped" || fail "no return for self.test"
    stop
    PORT=$OLD_PORT
    /usr/sbin/postfix -c "$P/etc" stop >/dev/null 2>&1
    kill "$DNS" 2>/dev/null
    wait "$DNS" 2>/dev/null
    DNS=
    # The next run takes port 25 only once both listeners are gone.
    wait_for 30 eval '! listening_at 127.0.0.2 25 && ! listening_at 127.0.0.4 25'
    exec 8>&-
fi

[ "$FAILS" = 0 ] || { tail -40 "$WORK/resident.out"; tail -60 "$H"/log/smtp.log; }
exit $((FAILS > 0))
