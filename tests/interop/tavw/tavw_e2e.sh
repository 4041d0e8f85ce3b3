#!/bin/bash
# End-to-end runs of tavw, headless, on a default home made by the home maker with tavw linked into it.
# Usage: tavw_e2e.sh TAVW MKHOME TAV_DAT
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
TAVDAT=$3
HERE=$(cd "$(dirname "$0")" && pwd)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
WORK=$(mktemp -d /tmp/tavw_e2e.XXXXXX)
H=$WORK/home
FAILS=0
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT

. "$(dirname "$0")/lib.sh"

log_has() { grep -q -- "$1" "$LOG" 2>/dev/null; }
count() { grep -c -- "$1" "$LOG" 2>/dev/null || true; }
now_ms() { date +%s%3N; }
# wait_line SECONDS PATTERN [BEFORE]: true once PATTERN stands in the log more than BEFORE times (default 0),
# looked for every 20 ms; false after SECONDS.
wait_line() {
    local end=$(($(now_ms) + $1 * 1000)) pattern=$2 before=${3:-0}
    while [ "$(count "$pattern")" -le "$before" ]; do
        (($(now_ms) >= end)) && return 1
        sleep 0.02
    done
}
# The time stamp of the last log line holding PATTERN.
stamp() { grep -- "$1" "$LOG" 2>/dev/null | tail -1 | grep -oE '[0-9]{1,2}:[0-9]{2}:[0-9]{2}' | head -1; }
# Waits (bounded) for a background tavw; its exit code goes to REAPED.
reap() {
    local pid=$1
    if ! wait_for 20 eval "! running $pid"; then
        kill -9 "$pid" 2>/dev/null
        REAPED=999
        return
    fi
    wait "$pid"
    REAPED=$?
}
# The line a run logs once it is up: past the instance marker, with its signal thread running.
UP="No nodes are configured"
start_resident() {
    local ups
    ups=$(count "$UP")
    (cd "$H" && exec ./tavw -da "$@" >>"$WORK/resident.out" 2>&1) &
    RES=$!
    PIDS+=("$RES")
    wait_for 15 exists "$FLAGS/tavup.0" || fail "resident run made no instance marker"
    wait_line 15 "$UP" "$ups" || fail "resident run did not come up"
}

mkdir -p "$H"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
rm -f "$H/server.tav" # no servers: the network layer is not built yet
FLAGS=$(cd "$H" && ls -d "$H"/flag* 2>/dev/null | head -1)
[ -n "$FLAGS" ] || { echo "no flag directory in the default home"; ls -la "$H"; exit 1; }

# One-shot run: one cycle, exit 0, banner and counters in the log.
(cd "$H" && timeout 30 ./tavw >"$WORK/one.out" 2>&1)
rc=$?
LOG=$(find "$H" -name '*.log' -newer "$H/tavw" | head -1)
[ $rc -eq 0 ] && pass "one-shot run ends with 0" || fail "one-shot run ended with $rc: $(cat "$WORK/one.out")"
[ -n "$LOG" ] || { echo "no log file written"; exit 1; }
log_has "Corvane 2.26 (Win95/NT 32-bit)" && pass "banner logged" || fail "no banner"
log_has "Sent 0 files" && log_has "Received 0 files" && pass "counters logged" || fail "no counters"
log_has "Starting thread" && fail "a task thread started" || pass "no task thread"
absent "$FLAGS/tavbusy.0" && absent "$FLAGS/tavup.0" && pass "one-shot left no flags" || fail "flags left"

# An event 'A' (disabled, so that only its flag file starts it) that polls and sends everything.
python3 - "$H/events.tav" <<'PY'
import sys
r = bytearray(356)
r[0] = ord('A')
r[5] = 0x7F
r[94:99] = b'-f -s'
r[354] = 0x01
open(sys.argv[1], 'wb').write(bytes(r))
PY

# A marker that a crashed run left behind (nobody holds it) must not block event mode.
touch "$FLAGS/tavup.0"
start_resident
running $RES && pass "-da stays resident despite a stale marker" || fail "-da ended: $(cat "$WORK/resident.out")"
log_has "Removed .*tavup.0" && pass "stale marker removed" || fail "stale marker not reported"

# event?.now starts that event; one cycle; tavbusy.0 deleted when idle.
sent_before=$(count "Sent 0 files")
touch "$FLAGS/eventA.now"
wait_for 10 log_has "Starting event." && wait_for 10 log_has "Done." && pass "eventA.now starts event A" ||
    fail "event A did not start"
wait_for 10 eval '[ "$(count "Sent 0 files")" -gt "$sent_before" ]' && pass "one cycle ran" || fail "no cycle"
wait_for 10 absent "$FLAGS/tavbusy.0" && pass "tavbusy.0 deleted when idle" || fail "tavbusy.0 kept"
absent "$FLAGS/eventA.now" && pass "eventA.now deleted" || fail "eventA.now kept"

# tavsleep.now pauses, removing it resumes.
touch "$FLAGS/tavsleep.now"
wait_for 10 exists "$FLAGS/sleeping.tav" && pass "tavsleep.now pauses" || fail "no sleeping.tav"
rm -f "$FLAGS/tavsleep.now"
wait_for 10 absent "$FLAGS/sleeping.tav" && pass "removing tavsleep.now resumes" || fail "still sleeping"

# tavbusy.0 made and held by another program: the scheduler waits, then reloads; the flag is never
# deleted by tavw while its owner lives.
banners=$(count "Corvane 2.26 (Win95/NT 32-bit)")
rm -f "$WORK/held"
python3 "$HERE/hold_flag.py" "$FLAGS/tavbusy.0" 3 "$WORK/held" &
HOLDER=$!
wait_for 10 exists "$WORK/held"
sleep 2
exists "$FLAGS/tavbusy.0" && pass "the other program's tavbusy.0 is left alone" || fail "tavw deleted tavbusy.0"
wait "$HOLDER"
t0=$(now_ms)
wait_line 15 "Reloading the configuration" && pass "reload after tavbusy.0 went" || fail "no reload"
wait_line 10 "Corvane 2.26 (Win95/NT 32-bit)" "$banners" && pass "started again" || fail "no second banner"
echo "time: tavbusy.0 removed to the new banner in the log: $(($(now_ms) - t0)) ms" \
    "(the scheduler gives the other program 1 s after its flag goes);" \
    "log stamps: reloading $(stamp "Reloading the configuration"), banner $(stamp "Corvane 2.26 (Win95")"
wait_for 10 absent "$FLAGS/tavbusy.0"
running $RES && pass "still resident after the reload" || fail "ended at the reload"

# A second -da: message 546 and exit code 255.
(cd "$H" && timeout 30 ./tavw -da >"$WORK/second.out" 2>&1)
rc=$?
[ $rc -eq 255 ] && grep -q "already running in event mode" "$WORK/second.out" && pass "second -da refused with 546, 255" ||
    fail "second -da: rc $rc, $(cat "$WORK/second.out")"
# The message brings its own line feed: no empty line after it.
[ "$(grep -A1 "already running in event mode" "$WORK/second.out" | grep -c '^$')" -eq 0 ] &&
    pass "546 ends with one line feed" || fail "546 followed by an empty line"
wait_for 10 absent "$FLAGS/tavbusy.0"

# A one-shot run beside the resident one gets marker 1.
(cd "$H" && timeout 30 ./tavw >"$WORK/beside.out" 2>&1)
rc=$?
[ $rc -eq 0 ] && log_has "Instance marker .*tavup.1" && pass "one-shot beside it gets tavup.1" ||
    fail "one-shot beside: rc $rc"
exists "$FLAGS/tavup.0" && pass "resident marker kept" || fail "resident marker lost"

# tavexit.now ends with 0, removing tavup.0 and tavbusy.0.
touch "$FLAGS/tavexit.now"
reap $RES
rc=$REAPED
[ "$rc" -eq 0 ] && pass "tavexit.now ends with 0" || fail "tavexit.now: rc $rc"
absent "$FLAGS/tavup.0" && absent "$FLAGS/tavbusy.0" && absent "$FLAGS/tavexit.now" && pass "flags removed" ||
    fail "flags left after exit: $(ls "$FLAGS")"

# How long an idle resident run takes to end on tavexit.now (printed, not asserted): the scheduler looks for the
# file every 200 ms, and what follows reacts at once.
start_resident
t0=$(now_ms)
touch "$FLAGS/tavexit.now"
while running $RES && exists "$FLAGS/tavup.0" && (($(now_ms) - t0 < 20000)); do sleep 0.01; done
t1=$(now_ms)
reap $RES
[ "$REAPED" -eq 0 ] || fail "timed tavexit.now: rc $REAPED"
echo "time: tavexit.now to the shutdown (the marker removed): $((t1 - t0)) ms, to the end of the run:" \
    "$(($(now_ms) - t0)) ms"

# SIGTERM and SIGINT: the shutdown runs exactly once, exit 0.
for sig in TERM INT; do
    ends=$(count "Corvane ends")
    start_resident
    kill -$sig $RES
    reap $RES
    rc=$REAPED
    [ "$rc" -eq 0 ] && pass "SIG$sig ends with 0" || fail "SIG$sig: rc $rc"
    [ "$(count "Corvane ends")" -eq $((ends + 1)) ] && pass "SIG$sig: one closing line" || fail "SIG$sig: closing lines"
    absent "$FLAGS/tavup.0" && absent "$FLAGS/tavbusy.0" && pass "SIG$sig: flags removed" || fail "SIG$sig: flags left"
done
log_has "Log-off or system shutdown; shutting down" && pass "SIGTERM logged" || fail "SIGTERM not logged"
log_has "Break key pressed; shutting down" && pass "SIGINT logged" || fail "SIGINT not logged"

# Without its language file, tavw ends with 255 even when it would only show a help page.
mv "$H/tav.dat" "$WORK/tav.dat.away"
for words in "" "-?" "-f -?"; do
    # shellcheck disable=SC2086
    (cd "$H" && timeout 10 ./tavw $words </dev/null >"$WORK/nolang.out" 2>&1)
    rc=$?
    [ $rc -eq 255 ] && pass "no language file, words '$words': 255" || fail "no language file, words '$words': $rc"
done
mv "$WORK/tav.dat.away" "$H/tav.dat"

if [ $FAILS -ne 0 ]; then
    echo "$FAILS failures; log:"
    cat "$LOG"
    exit 1
fi
echo "all passed"
