#!/bin/bash
# tavw beside a mail program of the KA9Q kind, headless: its outgoing spool (a pair with dot lines and
# three recipients, an envelope without its text) goes out by the send task of kind 7 in a cycle of a
# resident run (tavw -da, event A) into aiosmtpd; the sent pair is deleted, the orphan stays.
# Usage: tavw_spool.sh TAVW MKHOME TAV_DAT SMTP_SINK SETTINGS_HOME
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
TAVDAT=$3
SINK=$4
SETTINGS_HOME=$(readlink -f "$5")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
PY=
for p in /usr/bin/python3 python3; do
    if $p -c 'import aiosmtpd' 2>/dev/null; then PY=$p; break; fi
done
if [ -z "$PY" ]; then
    [ "${CI:-}" = "true" ] && { echo "FAIL: aiosmtpd is not installed"; exit 1; }
    echo "skip: aiosmtpd is not installed"
    exit 77
fi
WORK=$(mktemp -d /tmp/tavw_spool.XXXXXX)
H=$WORK/home
FAILS=0
SINKPID=
RES=
cleanup() {
    [ -n "$RES" ] && kill -9 "$RES" 2>/dev/null
    [ -n "$SINKPID" ] && kill "$SINKPID" 2>/dev/null
    [ "$FAILS" -eq 0 ] && rm -rf "$WORK"
}
trap cleanup EXIT

. "$(dirname "$0")/lib.sh"

PORT=$(free_port)
mkdir -p "$H" "$WORK/sink"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
"$SETTINGS_HOME" "$H" spool "$PORT" || { echo "settings failed"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
rm -f "$H/server.tav"
FLAGS=$(ls -d "$H"/flag* 2>/dev/null | head -1)
[ -n "$FLAGS" ] || { echo "no flag directory in the default home"; exit 1; }
# Event A (disabled, so that only its flag file starts it) sends through the mail side (word t).
python3 - "$H/events.tav" <<'PY'
import sys
r = bytearray(356)
r[0] = ord('A')
r[5] = 0x7F
r[94:98] = b'-s t'
r[354] = 0x01
open(sys.argv[1], 'wb').write(bytes(r))
PY

S=$H/spool
printf 'pc.example\nlocal@pc.example\nr1@example.net\nr2@example.net\nr3@example.net\n' >"$S/7.wrk"
printf 'From: local@pc.example\r\nSubject: spool\r\n\r\n.\r\n..\r\nQUIT\r\n.\r\nlast\r\n' >"$S/7.txt"
printf 'pc.example\nlocal@pc.example\norphan@example.net\n' >"$S/8.wrk"
cp "$S/7.txt" "$WORK/sent.txt"
cp "$S/8.wrk" "$WORK/orphan.wrk"

$PY "$SINK" "$WORK/sink" "$PORT" &
SINKPID=$!
wait_for 10 exists "$WORK/sink/ready" || fail "sink did not come up"

(cd "$H" && exec ./tavw -da >"$WORK/resident.out" 2>&1) &
RES=$!
wait_for 15 exists "$FLAGS/tavup.0" || fail "resident run made no instance marker"
touch "$FLAGS/eventA.now"
wait_for 30 exists "$WORK/sink/m001.eml" || fail "nothing reached the sink: $(tail -5 "$WORK/resident.out")"
wait_for 10 absent "$S/7.wrk" || fail "the sent pair stays"
LOG=$(find "$H" -name '*.log' | head -1)
cmp -s "$WORK/sent.txt" "$WORK/sink/m001.eml" && pass "the mail arrived as its .txt stood" ||
    fail "the mail differs: $(od -c "$WORK/sink/m001.eml" | head -5)"
[ "$(cat "$WORK/sink/m001.env")" = "$(printf 'from tav@example.org\nrcpt r1@example.net\nrcpt r2@example.net\nrcpt r3@example.net')" ] &&
    pass "to all three recipients" || fail "envelope: $(cat "$WORK/sink/m001.env")"
absent "$S/7.txt" && pass "the sent pair is deleted" || fail "7.txt stays"
cmp -s "$WORK/orphan.wrk" "$S/8.wrk" && pass "the envelope without its text is untouched" || fail "the orphan changed"
[ "$(ls "$WORK/sink"/*.eml | wc -l)" -eq 1 ] && pass "one mail" || fail "$(ls "$WORK/sink"/*.eml | wc -l) mails"

touch "$FLAGS/tavexit.now"
if wait_for 20 eval "! running $RES"; then
    wait "$RES"
    rc=$?
    RES=
    [ "$rc" -eq 0 ] && pass "tavexit.now ends with 0" || fail "exit code $rc"
else
    fail "the resident run did not end"
fi
# The log is read once the run has ended: lines still buffered while it runs are written by then.
grep -q "Starting thread [0-9]* (7," "$LOG" && pass "the task table ran a task of kind 7" ||
    fail "no kind-7 task in the log"
grep -q "Sent 7.wrk to r1@example.net" "$LOG" && pass "the sent pair is logged" || fail "no line for the sent pair"
[ "$FAILS" -eq 0 ] || { echo "log:"; tail -40 "$LOG"; echo "$FAILS failures"; exit 1; }
echo "all passed"
