#!/bin/bash
# tavw -da against a hostile peer delivering through binkd: an encrypted zip bundle and a zip bomb that
# states more than the unpack limit stay in the inbound as they came, with nothing unpacked beside them
# and the session done at once; FIFOs named like a flow file, a .msg and queue.idx stop no scan, and
# tavexit.now still ends the resident within seconds.
# Usage: tavw_hostile.sh TAVW MKHOME BINKP_HOME TAV_DAT
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
BINKP_HOME=$(readlink -f "$3")
TAVDAT=$4
BINKD=$(command -v binkd || ls /usr/sbin/binkd 2>/dev/null)
for tool in "$BINKD" "$(command -v zip)" "$(command -v unzip)"; do
    if [ -z "$tool" ]; then
        [ "${CI:-}" = "true" ] && { echo "FAIL: binkd, zip or unzip is not installed"; exit 1; }
        echo "binkd, zip or unzip not installed: skipped"
        exit 77
    fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
WORK=$(mktemp -d /tmp/tavw_hostile.XXXXXX)
H=$WORK/home
B=$WORK/binkd
FAILS=0
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT

. "$(dirname "$0")/lib.sh"

OUR_PORT=$(free_port)
BINKD_PORT=$(free_port)
while [ "$BINKD_PORT" = "$OUR_PORT" ]; do BINKD_PORT=$(free_port); done

mkdir -p "$H" "$B"/{outb,inb,inbu,tmp,files}
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
"$BINKP_HOME" "$H" "$OUR_PORT" "127.0.0.1:$BINKD_PORT" secret "" - unpack || { echo "binkp home failed"; exit 1; }

# The bundles: a packet in an encrypted zip, and 1.1 GiB of zeros that the zip states as such.
F=$B/files
printf 'packet' >"$F/0000abcd.pkt"
(cd "$F" && zip -q -P secret 0000beef.mo0 0000abcd.pkt) || { echo "zip failed"; exit 1; }
head -c 1100M /dev/zero >"$F/00000001.pkt"
(cd "$F" && zip -q 0000bee0.tu0 00000001.pkt && rm 00000001.pkt) || { echo "zip failed"; exit 1; }
printf '%s\n%s\n' "$F/0000beef.mo0" "$F/0000bee0.tu0" >"$B/outb/139c0001.flo"
binkd_conf secret "$OUR_PORT"

# An event 'A' that only its flag file starts: poll and send everything.
/usr/bin/python3 - "$H/events.tav" <<'PY'
import sys
r = bytearray(356)
r[0] = ord('A')
r[5] = 0x7F
r[94:97] = b'-fs'
r[354] = 0x01
open(sys.argv[1], 'wb').write(bytes(r))
PY

(cd "$H" && exec ./tavw -da >>"$WORK/resident.out" 2>&1) &
RES=$!
PIDS+=("$RES")
wait_for 20 listening "$OUR_PORT" || fail "tavw did not start: $(cat "$WORK/resident.out")"

# 1. binkd calls and delivers both bundles: they arrive and stay whole, nothing comes out of them.
timeout 60 "$BINKD" -p -q -P 2:5020/1@fidonet "$B/binkd.conf" >/dev/null 2>&1 &&
    pass "binkd's call ended" || fail "binkd's call failed: $(tail -20 "$B/binkd.log")"
grep -q "S/R: 2/" "$B/binkd.log" && pass "binkd sent both bundles in the session" ||
    fail "not sent: $(grep 'done (' "$B/binkd.log")"
for b in 0000beef.mo0 0000bee0.tu0; do
    wait_for 20 eval 'cmp -s "$F/$b" "$H/secure/$b"' && pass "$b stays as it came" ||
        fail "$b: $(ls -la "$H/secure")"
done
left=$(cd "$H/secure" && ls -A | grep -v -e '^0000beef\.mo0$' -e '^0000bee0\.tu0$')
[ -z "$left" ] && pass "nothing unpacked beside the bundles" || fail "left in the inbound: $left"
wait_for 10 log_has "more than the 1073741824 allowed" && pass "the bomb is refused by its stated size" ||
    fail "no refusal of the bomb: $(tail -20 "$H"/log/*.log)"

# 2. FIFOs where the scans look: the event's outbound scan, netmail scan and queue index pass them.
mkfifo "$H/outbound/139c0003.flo" "$H/netmail/1.msg" "$H/queue/queue.idx"
touch "$H/flags/eventA.now"
wait_for 30 log_has "Outbound scan done" && pass "the scans passed the FIFOs" ||
    fail "the scan hangs: $(tail -20 "$H"/log/*.log)"
wait_for 30 absent "$H/flags/tavbusy.0" || fail "the cycle does not end"
touch "$H/flags/tavexit.now"
start=$SECONDS
for _ in $(seq 1 100); do running "$RES" || break; sleep 0.1; done
running "$RES" && fail "tavw did not end on tavexit.now" || pass "tavexit.now ended tavw in $((SECONDS - start)) s"
[ "$FAILS" -eq 0 ] && echo "all passed"
exit $((FAILS > 0))
