#!/bin/bash
# tavw -da serving SMTP on 127.0.0.1 at a free port, driven by swaks and by python3's smtplib and raw
# sockets: HELO and EHLO, a null sender, relaying refused in modes 0, 1 and 2 and permitted where the
# patterns say (127.0.0.2 is the other client), refused senders and recipients, a local domain without
# the user, VRFY and EXPN off and on, AUTH CRAM-MD5 and LOGIN right and wrong, the third failure, a
# switched-off user, authenticated relaying with the permission bit set and clear, the session limit,
# RSET and a second MAIL FROM; hostile clients (smuggled text ends, long lines, control bytes,
# pipelining, bounds, silence); and tavw killed inside a text and right after its 250.
# Usage: tavw_smtpd.sh TAVW MKHOME SMTPD_HOME TAV_DAT
set -u
. "$(dirname "$0")/lib.sh"
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
SMTPD_HOME=$(readlink -f "$3")
TAVDAT=$4
HERE=$(readlink -f "$(dirname "$0")")
PY=/usr/bin/python3
for p in swaks "$PY"; do
    if ! command -v "$p" >/dev/null; then
        [ "${CI:-}" = "true" ] && { echo "FAIL: $p is not installed"; exit 1; }
        echo "$p not installed: skipped"
        exit 77
    fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
WORK=$(mktemp -d /tmp/tavw_smtpd.XXXXXX)
H=$WORK/home
S=$H/spool
FAILS=0
RES=
cleanup() {
    [ -n "$RES" ] && kill -9 "$RES" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
PORT=$(free_port)

mkdir -p "$H"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"

# serve MODE OPTIONS MOST [SETTINGS...]: tavw started again on a home of these settings.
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
# sw NAME EXPECT [SWAKS ARGS...]: one swaks run; EXPECT is a text its transcript must hold.
sw() {
    local name=$1 expect=$2
    shift 2
    swaks --server 127.0.0.1 --port "$PORT" --timeout 20 --helo client.test "$@" >"$WORK/swaks.out" 2>&1
    grep -qF -- "$expect" "$WORK/swaks.out" && pass "$name" || { fail "$name"; cat "$WORK/swaks.out"; }
}
pairs() { ls "$S" | grep -c '\.dlv$'; }
py() {
    "$PY" "$HERE/smtpd_client.py" "$@" "$PORT" "$S" >"$WORK/py.out" 2>&1
    local rc=$?
    cat "$WORK/py.out"
    grep -q "^FAIL" "$WORK/py.out" && FAILS=$((FAILS + 1))
    return $rc
}
case_py() {
    local name=$1
    shift
    "$PY" "$HERE/smtpd_client.py" "$name" "$PORT" "$S" "$@" >"$WORK/py.out" 2>&1
    sed "s/^/[$name] /" "$WORK/py.out"
    grep -q "^FAIL" "$WORK/py.out" && FAILS=$((FAILS + 1))
    grep -q "^ok" "$WORK/py.out" || { echo "FAIL: $name ran no check"; FAILS=$((FAILS + 1)); }
}

# 1. Mode 1: clients that match a pattern relay; VRFY and EXPN on; at most 3 sessions.
serve 1 0x06 3 127.0.0.2
sw "EHLO announces AUTH" "250-AUTH LOGIN CRAM-MD5" --to alice@local.test
sw "a mail for a local user" "<-  250 Message accepted" --to alice@local.test
sw "HELO" "<-  250 local.test Hello client.test" --protocol SMTP --to alice@local.test
sw "a null sender" "<-  250 Sender <> OK" --from "<>" --to alice@local.test
# The null sender's pair byte for byte: an empty first envelope line; our Received: lines first, naming
# the client by its forward-confirmed name.
"$PY" - "$S" >"$WORK/golden.out" 2>&1 <<'PY'
import os, re, sys
spool = sys.argv[1]
for name in os.listdir(spool):
    if name.endswith(".dlv") and open(os.path.join(spool, name), "rb").read() == b"\nalice@local.test\n":
        text = open(os.path.join(spool, name[:-4] + ".msg"), "rb").read()
        head = (rb'Received: from localhost \(\[127\.0\.0\.1\] "EHLO client\.test"\)\r\n'
                rb'  by local\.test \(Corvane 2\.26 Win32\)\r\n'
                rb'  for alice@local\.test; [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r\n'
                rb'Date: ')
        sys.exit(0 if re.match(head, text) and text.endswith(b"\r\n") else 1)
sys.exit(1)
PY
[ $? = 0 ] && pass "the null sender's pair as it stands" || fail "the null sender's pair: $(cat "$WORK/golden.out"; head -c 300 "$S"/*.msg)"
sw "relaying refused to an unmatched client" "<** 550 Relaying to <x@remote.test> denied" --from a@b.test --to x@remote.test
sw "relaying permitted to a matching client" "<-  250 Message accepted" -li 127.0.0.2 --from a@b.test --to x@remote.test
sw "a relay pattern for any client" "<-  250 Recipient <x@any.test> OK" --from a@b.test --to x@any.test
sw "a refused sender" "<** 550 Sender refused" --from x@spam.test --to alice@local.test
sw "a refused recipient" "<** 550 Recipient refused" --from a@b.test --to blocked@local.test
sw "a local domain without the user (class 2)" "<** 550 No such user <nouser@local.test>" --from a@b.test --to nouser@local.test
sw "AUTH CRAM-MD5 right" "<-  235" --auth CRAM-MD5 --auth-user alice --auth-password alicepw --to alice@local.test
sw "AUTH CRAM-MD5 wrong" "<** 535" --auth CRAM-MD5 --auth-user alice --auth-password nope --to alice@local.test
sw "AUTH LOGIN right" "<-  235" --auth LOGIN --auth-user alice --auth-password alicepw --to alice@local.test
sw "AUTH LOGIN wrong" "<** 535" --auth LOGIN --auth-user alice --auth-password nope --to alice@local.test
sw "a switched-off user is refused" "<** 535" --auth LOGIN --auth-user off --auth-password offpw --to alice@local.test
sw "authenticated relaying without the permission bit" "<-  250 Message accepted" --auth CRAM-MD5 --auth-user alice --auth-password alicepw --from a@b.test --to x@remote.test
[ "$(pairs)" -ge 6 ] && pass "the accepted mails are pairs" || fail "pairs: $(ls "$S")"
ls "$S" | grep -q '\.env$' && fail "envelopes in progress left: $(ls "$S")" || pass "no envelope is left in progress"
case_py vrfy on
case_py auth3
case_py limit 3
case_py rset
case_py hostile
case_py bounds
log_has "SMTP server started" && log_has ") MAIL FROM: <a@b.test>" && log_has ") 250 Message accepted" &&
    pass "the SMTP log holds the sessions" || fail "SMTP log: $(tail -5 "$H/log/smtp.log")"
grep -q "alicepw\|$(printf alicepw | base64)" "$H/log/smtp.log" && fail "a password in the SMTP log" ||
    pass "no password in the SMTP log"

# 2. Mode 2: clients that match no pattern relay; VRFY and EXPN off; authenticated clients still need
# the permission.
serve 2 0x20 5 127.0.0.2
sw "mode 2 refuses a matching client" "<** 550 Relaying to <x@remote.test> denied" -li 127.0.0.2 --from a@b.test --to x@remote.test
sw "mode 2 permits an unmatched client" "<-  250 Message accepted" --from a@b.test --to x@remote.test
sw "authenticated but not permitted, with the bit set" "<** 550 Relaying denied to this user" -li 127.0.0.2 --auth LOGIN --auth-user alice --auth-password alicepw --from a@b.test --to x@remote.test
case_py vrfy off

# 3. Mode 0: nobody relays; relaying asks for AUTH.
serve 0 0x10 5 127.0.0.2
sw "mode 0 refuses everybody, asking for AUTH" "<** 530 Authentication required" -li 127.0.0.2 --from a@b.test --to x@remote.test
sw "local mail still comes in" "<-  250 Message accepted" --from a@b.test --to alice@local.test

# 4. Killed inside a text: after the restart no pair of that id; killed right after the 250: a whole pair.
coproc MID { "$PY" "$HERE/smtpd_client.py" middata "$PORT" "$S"; }
read -r -t 20 word id <&"${MID[0]}"
kill -9 "$RES"
wait "$RES" 2>/dev/null
RES=
echo >&"${MID[1]}"
wait "$MID_PID" 2>/dev/null
[ "${word:-}" = ID ] && [ "$id" != - ] && pass "a pair in progress ($id) under its temporary name" || fail "no pair in progress: $(ls "$S")"
rm -f "$H/flags/tavup."* "$H/flags/tavbusy.0"
serve 0 0x10 5
[ -n "${id:-}" ] && ! ls "$S" | grep -qi "^$id\." && pass "after the restart nothing of $id is left" ||
    fail "after the restart: $(ls "$S")"
coproc ACC { "$PY" "$HERE/smtpd_client.py" accepted "$PORT" "$S"; }
read -r -t 20 _ code <&"${ACC[0]}"
read -r -t 20 _ id <&"${ACC[0]}"
kill -9 "$RES"
wait "$RES" 2>/dev/null
RES=
echo >&"${ACC[1]}"
wait "$ACC_PID" 2>/dev/null
[ "${code:-}" = 250 ] && [ -n "${id:-}" ] && grep -q "all of it" "$S/$id.msg" && [ "$(cat "$S/$id.dlv")" = "$(printf 'bob@remote.test\nalice@local.test')" ] &&
    pass "killed right after the 250: the pair $id is whole" || fail "after the 250: $code $id $(ls "$S")"
rm -f "$H/flags/tavup."* "$H/flags/tavbusy.0"

# 5. A silent client is ended by the idle time-out (one minute).
serve 1 0 5 idle=1
case_py idle
stop

[ "$FAILS" = 0 ] || { tail -20 "$WORK/resident.out"; tail -40 "$H/log/smtp.log"; }
exit $((FAILS > 0))
