#!/bin/bash
# An idle tavw -da with the binkp and the FTP listener: over 10 s under strace it opens no
# configuration file and looks at nothing in the flag directory; a flag file dropped there is still
# seen at once, and after tavexit.now the run ends within 3 s, FTP server and all.
# Usage: tavw_idle.sh TAVW MKHOME FTPD_HOME IDLE_HOME TAV_DAT
set -u
. "$(dirname "$0")/lib.sh"
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
FTPD_HOME=$(readlink -f "$3")
IDLE_HOME=$(readlink -f "$4")
TAVDAT=$5
for p in strace python3; do
    if ! command -v "$p" >/dev/null; then
        [ "${CI:-}" = "true" ] && { echo "FAIL: $p is not installed"; exit 1; }
        echo "$p not installed: skipped"
        exit 77
    fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
WORK=$(mktemp -d /tmp/tavw_idle.XXXXXX)
H=$WORK/home
FAILS=0
RES=
cleanup() {
    [ -n "$RES" ] && kill -9 "$RES" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

FTP_PORT=$(free_port)
BINKP_PORT=$(free_port)
mkdir -p "$H"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
"$FTPD_HOME" "$H" init "$FTP_PORT" && "$IDLE_HOME" "$H" "$BINKP_PORT" || { echo "home failed"; exit 1; }

# Every system call of every thread, with its time.
(cd "$H" && exec strace -f -qq -ttt -o "$WORK/trace" ./tavw -da >>"$WORK/resident.out" 2>&1) &
RES=$!
wait_for 60 listening "$FTP_PORT" && wait_for 30 listening "$BINKP_PORT" &&
    pass "both listeners answer" || fail "listeners: $(cat "$WORK/resident.out")"
# The start-up's own reads and the two probe calls are over before the quiet stretch begins.
sleep 5
T0=$(date +%s.%N)
sleep 10
T1=$(date +%s.%N)

# window PATTERN: the traced calls in the quiet stretch that match.
window() {
    awk -v t0="$T0" -v t1="$T1" '{ for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+\.[0-9]+$/) { t = $i; break } }
        t >= t0 && t <= t1' "$WORK/trace" | grep -E -- "$1"
}
calls=$(window '.' | grep -vc 'resumed>')
echo "system calls in 10 idle seconds: $calls"
opened=$(window '(open|openat|creat)\(.*\.tav"' | head -5)
[ -z "$opened" ] && pass "no configuration file opened while idle" || fail "opened while idle: $opened"
flags=$(window "\"$H/flags" | head -5)
[ -z "$flags" ] && pass "nothing of the flag directory looked at while idle" ||
    fail "the flag directory while idle: $flags"

# The watch still sees a flag file at once.
START=$(date +%s%N)
: >"$H/flags/tavexit.now"
if wait_for 20 bash -c "! kill -0 $RES 2>/dev/null"; then
    ms=$((($(date +%s%N) - START) / 1000000))
    echo "ended ${ms} ms after tavexit.now"
    [ "$ms" -lt 3000 ] && pass "the run ends at once after tavexit.now with FTP on" ||
        fail "the run took ${ms} ms to end"
else
    fail "the run did not end after tavexit.now"
fi
RES=
echo "failures: $FAILS"
[ "$FAILS" -eq 0 ]
