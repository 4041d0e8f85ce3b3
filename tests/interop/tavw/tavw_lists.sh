#!/bin/bash
# tavw's daily list upkeep, headless, on a default home with a gateway list: "tavw -mai" asks the member
# whose confirmation is 40 days old to re-confirm, the request queued as e-mail of the list's account
# with a receipt copy; a second "-mai" the same day asks nothing more; "tavw -mai -s" sends the request of
# a member due into aiosmtpd.
# Usage: tavw_lists.sh TAVW MKHOME LISTS_HOME TAV_DAT SMTP_SINK
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
LISTSHOME=$(readlink -f "$3")
TAVDAT=$4
SINK=$5
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
WORK=$(mktemp -d /tmp/tavw_lists.XXXXXX)
H=$WORK/home
FAILS=0
cleanup() {
    [ "$FAILS" -eq 0 ] && rm -rf "$WORK"
}
trap cleanup EXIT

. "$(dirname "$0")/lib.sh"

PORT=$(free_port)
mkdir -p "$H"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
"$LISTSHOME" "$H" "$PORT" || { echo "lists home failed"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
rm -f "$H/server.tav"

(cd "$H" && timeout 120 ./tavw -mai >"$WORK/mai.out" 2>&1)
rc=$?
[ $rc -eq 0 ] && pass "tavw -mai ends with 0" || fail "tavw -mai ended with $rc: $(tail -5 "$WORK/mai.out")"

MSG=$(grep -l "confirm news [0-9]" "$H"/work/*.msg 2>/dev/null | head -1)
[ -n "$MSG" ] && pass "a re-confirmation request was written" || fail "no request in $(ls "$H/work")"
if [ -n "$MSG" ]; then
    grep -q "^To: old@example.net" "$MSG" && pass "to the member who is due" || fail "text: $(cat "$MSG")"
    grep -q "^Auto-Submitted: auto-generated" "$MSG" && pass "marked as sent by a machine" || fail "no Auto-Submitted"
    grep -q $'\r' "$MSG" && fail "the queued text keeps CR LF" || pass "queued as plain text for the mail channel"
fi
RQ=$(ls "$H"/queue/*.rq 2>/dev/null | head -1)
if [ -n "$RQ" ] && grep -qa "old@example.net" "$RQ" && grep -qa "gate.example" "$RQ" && grep -qa "$(basename "$MSG")" "$RQ"; then
    pass "queued as e-mail of the list's account, its receipt copy kept over the queue's flush"
else
    fail "the queue holds no copy of it: $(ls "$H/queue")"
fi
ls "$H"/work/*.dlv >/dev/null 2>&1 && fail "an envelope stayed in the work folder" || pass "no envelope left behind"
grep -l "old@example.net\|fresh@example.net" "$H"/work/*.msg | grep -v "$(basename "$MSG")" >/dev/null &&
    fail "more than one request" || pass "fresh@example.net is not asked yet"

# The code is out for 48 hours: the same day's pass writes nothing more.
before=$(ls "$H"/work/*.msg 2>/dev/null | wc -l)
(cd "$H" && timeout 120 ./tavw -mai >"$WORK/mai2.out" 2>&1) || fail "the second -mai ended with $?"
[ "$(ls "$H"/work/*.msg 2>/dev/null | wc -l)" -eq "$before" ] && pass "nothing more the same day" ||
    fail "$(ls "$H"/work) after the second pass"

# With the send phase in the same run the request leaves through the account's SMTP server.
PY=
for p in python3 /usr/bin/python3; do
    if $p -c 'import aiosmtpd' 2>/dev/null; then PY=$p; break; fi
done
if [ -n "$PY" ]; then
    mkdir -p "$WORK/sink"
    "$LISTSHOME" "$H" "$PORT" || fail "lists home"
    $PY "$SINK" "$WORK/sink" "$PORT" &
    SINKPID=$!
    for _ in $(seq 200); do [ -e "$WORK/sink/ready" ] && break; sleep 0.025; done
    (cd "$H" && timeout 120 ./tavw -mai -s >"$WORK/mai3.out" 2>&1) || fail "tavw -mai -s ended with $?"
    kill "$SINKPID" 2>/dev/null
    wait "$SINKPID" 2>/dev/null
    # The request of the first run, kept by its receipt copy, may go as well: every mail is one of them.
    n=$(ls "$WORK"/sink/*.env 2>/dev/null | wc -l)
    good=0
    for e in "$WORK"/sink/*.env; do
        [ -e "$e" ] || continue
        grep -q "^from news@gate.example$" "$e" && grep -q "^rcpt old@example.net$" "$e" &&
            grep -q "confirm news [0-9]" "${e%.env}.eml" && good=$((good + 1))
    done
    [ "$n" -ge 1 ] && [ "$good" -eq "$n" ] && pass "the request reached the SMTP server from the list's address" ||
        fail "sent: $(cat "$WORK"/sink/*.env 2>/dev/null)"
elif [ "${CI:-}" = "true" ]; then
    fail "aiosmtpd is not installed"
fi

LOG=$(find "$H" -name '*.log' | head -1)
[ "$FAILS" -eq 0 ] || { echo "log:"; tail -40 "$LOG"; echo "$FAILS failures"; exit 1; }
echo "all passed"
