#!/bin/bash
# tavw fetching mail from "*.pop" files, headless: a resident run (tavw -da, event A polling the mail
# side) runs the pickup task of kind 2 in its poll phase; the plain mail for the name gateway is gated
# into a packet of the inbound and its "*.pop" file is gone, and so is a multipart mail's text part.
# Usage: tavw_pickup.sh TAVW MKHOME PICKUP_HOME TAV_DAT
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
PKHOME=$(readlink -f "$3")
TAVDAT=$4
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
WORK=$(mktemp -d /tmp/tavw_pickup.XXXXXX)
H=$WORK/home
FAILS=0
RES=
cleanup() {
    [ -n "$RES" ] && kill -9 "$RES" 2>/dev/null
    [ "$FAILS" -eq 0 ] && rm -rf "$WORK"
}
trap cleanup EXIT

. "$(dirname "$0")/lib.sh"

mkdir -p "$H" "$WORK/pop"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
"$PKHOME" "$H" "$WORK/pop/" || { echo "pickup home failed"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
rm -f "$H/server.tav"
FLAGS=$(ls -d "$H"/flag* 2>/dev/null | head -1)
[ -n "$FLAGS" ] || { echo "no flag directory in the default home"; exit 1; }
INBOUND=$(python3 - "$H" <<'PY'
import sys, glob
print(sorted(glob.glob(sys.argv[1] + "/in*"))[0])
PY
)
# Event A (disabled, so that only its flag file starts it) polls the mail side.
python3 - "$H/events.tav" <<'PY'
import sys
r = bytearray(356)
r[0] = ord('A')
r[5] = 0x7F
r[94:98] = b'-f m'
r[354] = 0x01
open(sys.argv[1], 'wb').write(bytes(r))
PY
printf 'From: Petr <petr@example.net>\nTo: ivan@gw.example.org\nSubject: fetched\n\nA plain mail for the gateway.\n' \
    >"$WORK/pop/a.pop"
printf 'From: Petr <petr@example.net>\nTo: ivan@gw.example.org\nSubject: parts\nContent-Type: multipart/mixed; boundary=x\n\n--x\nContent-Transfer-Encoding: quoted-printable\n\nThe text =\npart.\n--x\nContent-Type: application/octet-stream\n\nbytes\n--x--\n' \
    >"$WORK/pop/b.pop"

(cd "$H" && exec ./tavw -da >"$WORK/resident.out" 2>&1) &
RES=$!
wait_for 15 exists "$FLAGS/tavup.0" || fail "resident run made no instance marker"
touch "$FLAGS/eventA.now"
wait_for 30 absent "$WORK/pop/a.pop" || fail "the plain mail stays: $(tail -5 "$WORK/resident.out")"
LOG=$(find "$H" -name '*.log' | head -1)
wait_for 10 eval 'grep -qa "A plain mail for the gateway" "$INBOUND"/*.pkt 2>/dev/null' &&
    pass "the mail was gated into a packet" || fail "no packet holds the mail: $(ls "$INBOUND")"
wait_for 10 eval 'grep -qa "The text part\." "$INBOUND"/*.pkt 2>/dev/null' &&
    pass "the multipart mail's text was gated" || fail "no packet holds the multipart mail's text"
absent "$WORK/pop/b.pop" && pass "the multipart mail is taken" || fail "the multipart mail stays"
touch "$FLAGS/tavexit.now"
if wait_for 20 eval "! running $RES"; then
    wait "$RES"
    rc=$?
    RES=
    [ "$rc" -eq 0 ] && pass "tavexit.now ends with 0" || fail "exit code $rc"
else
    fail "the resident run did not end"
fi
# The log is whole once the run has ended.
grep -q "Starting thread [0-9]* (2," "$LOG" && pass "the task table ran a task of kind 2" ||
    fail "no kind-2 task in the log"
[ "$FAILS" -eq 0 ] || { echo "log:"; tail -40 "$LOG"; echo "$FAILS failures"; exit 1; }
echo "all passed"
