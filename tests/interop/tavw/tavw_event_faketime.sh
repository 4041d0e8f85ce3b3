#!/bin/bash
# An event saved as tavcfg saves one runs on time in tavw -da: the clock is moved (libfaketime) to 25
# seconds before the event's minute on the next day, and the event's program writes the time it sees.
# The waits run on the monotonic clock, which is left alone: only the wall clock moves.
# Usage: tavw_event_faketime.sh TAVW MKHOME SETTINGS_HOME TAV_DAT
set -u
. "$(dirname "$0")/lib.sh"
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
SETTINGS_HOME=$(readlink -f "$3")
TAVDAT=$4
for p in faketime python3; do
    if ! command -v "$p" >/dev/null; then
        [ "${CI:-}" = "true" ] && { echo "FAIL: $p is not installed"; exit 1; }
        echo "$p not installed: skipped"
        exit 77
    fi
done
# The preload library comes before the sanitizer's runtime.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}:verify_asan_link_order=0
export TZ=UTC
unset TERM
WORK=$(mktemp -d /tmp/tavw_event.XXXXXX)
H=$WORK/home
FAILS=0
RES=
cleanup() {
    [ -n "$RES" ] && kill -9 "$RES" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$H"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"

# The event's minute is tomorrow's next minute; the fake clock starts 25 seconds before it, room for a slow start.
read -r OFFSET DUE HM < <(python3 -c '
import time
now = int(time.time())
due = (now // 60 + 2) * 60 + 86400
print(due - 25 - now, due, time.strftime("%H:%M", time.gmtime(due)))')
"$SETTINGS_HOME" "$H" event C "$HM" "date +%s >> $WORK/ran" || { echo "event not saved"; exit 1; }

(cd "$H" && FAKETIME_DONT_FAKE_MONOTONIC=1 exec faketime -f "+${OFFSET}" ./tavw -da >"$WORK/tavw.out" 2>&1) &
RES=$!
# The shell makes the file before date writes into it: wait for its line, not for the file.
wait_for 70 test -s "$WORK/ran" && pass "the event's program ran" ||
    fail "the event did not run: $(cat "$WORK/tavw.out"; cat "$H"/log/*.log)"
if [ -e "$WORK/ran" ]; then
    SEEN=$(head -1 "$WORK/ran")
    [ "$SEEN" -ge "$DUE" ] && [ "$SEEN" -lt $((DUE + 20)) ] &&
        pass "it ran at its minute ($HM)" || fail "it ran at $SEEN, due $DUE"
fi
log_has "Program event C" && pass "the log names the event" || fail "no event line in the log"
touch "$H/flags/tavexit.now"
wait_for 30 bash -c "! kill -0 $RES 2>/dev/null" && pass "tavw ends on tavexit.now" || fail "tavw did not end"
RES=
# The event was advanced to the next day and saved.
python3 - "$H/events.tav" "$DUE" <<'PY' && pass "events.tav holds the start and the next one" || fail "events.tav not advanced"
import struct, sys
d = open(sys.argv[1], "rb").read()
due = int(sys.argv[2])
last, nxt = struct.unpack_from("<II", d, 6)
sys.exit(0 if len(d) == 356 and last == due and nxt == due + 86400 else 1)
PY
[ "$(wc -l < "$WORK/ran")" -eq 1 ] && pass "the event ran once" || fail "it ran $(wc -l < "$WORK/ran") times"
[ "$FAILS" -eq 0 ]
