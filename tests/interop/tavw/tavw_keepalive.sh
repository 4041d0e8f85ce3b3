#!/bin/bash
# Keep-alive look-ups of tavw -da: with a host (TAV_KEEPALIVE_HOST) and general.tav byte 1342 at 2 s
# the log shows a look-up about every 2 s; with 0 it shows none.
# Usage: tavw_keepalive.sh TAVW MKHOME SETTINGS_HOME TAV_DAT
set -u
. "$(dirname "$0")/lib.sh"
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
SETTINGS_HOME=$(readlink -f "$3")
TAVDAT=$4
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
WORK=$(mktemp -d /tmp/tavw_keepalive.XXXXXX)
FAILS=0
RES=
cleanup() {
    [ -n "$RES" ] && kill -9 "$RES" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

# run SECONDS: a home with that interval, tavw -da for 9 s; prints the look-up lines of its log.
run() {
    H=$WORK/home$1
    mkdir -p "$H"
    "$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
    [ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
    ln -sf "$TAVW" "$H/tavw"
    "$SETTINGS_HOME" "$H" keepalive "$1" || { echo "settings failed"; exit 1; }
    (cd "$H" && TAV_KEEPALIVE_HOST=localhost exec ./tavw -da >"$WORK/tavw$1.out" 2>&1) &
    RES=$!
    wait_for 30 log_has "No nodes are configured" || fail "tavw $1 did not start: $(cat "$WORK/tavw$1.out")"
    sleep 9
    touch "$H/flags/tavexit.now"
    wait_for 30 bash -c "! kill -0 $RES 2>/dev/null" || fail "tavw $1 did not end"
    RES=
    grep "Keep-alive look-up of localhost" "$H"/log/*.log
}

LINES=$(run 2)
N=$(printf '%s\n' "$LINES" | grep -c "Keep-alive")
[ "$N" -ge 2 ] && [ "$N" -le 6 ] && pass "interval 2 s: $N look-ups in 9 s" || fail "interval 2 s: $N look-ups: $LINES"
# Consecutive look-ups stand 1 to 4 s apart (a look-up under load takes its time) by the log's seconds.
GAPS=$(printf '%s\n' "$LINES" | awk '{ split($2, t, ":"); s = t[1] * 3600 + t[2] * 60 + t[3];
    if (NR > 1) printf "%d ", s - last; last = s }')
bad=$(for g in $GAPS; do [ "$g" -lt 1 ] || [ "$g" -gt 4 ] && echo "$g"; done)
[ -z "$bad" ] && pass "about every 2 s (gaps $GAPS)" || fail "gaps $GAPS"
LINES=$(run 0)
[ -z "$LINES" ] && pass "interval 0: no look-up" || fail "interval 0: $LINES"
[ "$FAILS" -eq 0 ]
