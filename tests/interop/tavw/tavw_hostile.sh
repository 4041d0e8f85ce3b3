#!/bin/bash
# tavw -da against a hostile peer delivering through binkd: an encrypted zip bundle and a zip bomb that
# states more than the unpack limit stay in the inbound as they came, with nothing unpacked beside them
# and the session done at once; a TavFix packet of 8192 "%status" lines and 300 wrong passwords gives
# five netmails; a second packet of a name still in the inbound keeps a packet name; FIFOs named like
# a flow file, a .msg and queue.idx stop no scan, and tavexit.now still ends the resident within
# seconds; two runs answering 201 requests each write no MSGID twice.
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
"$BINKP_HOME" "$H" "$OUR_PORT" "127.0.0.1:$BINKD_PORT" secret "" - unpack,tavfix=fixpw ||
    { echo "binkp home failed"; exit 1; }

# The bundles: a packet in an encrypted zip, and 1.1 GiB of zeros that the zip states as such.
F=$B/files
printf 'packet' >"$F/0000abcd.pkt"
(cd "$F" && zip -q -P secret 0000beef.mo0 0000abcd.pkt) || { echo "zip failed"; exit 1; }
head -c 1100M /dev/zero >"$F/00000001.pkt"
(cd "$F" && zip -q 0000bee0.tu0 00000001.pkt && rm 00000001.pkt) || { echo "zip failed"; exit 1; }
# packet FILE SUBJECT:TEXT...: a type 2+ packet from 2:5020/2 to us, one netmail to TavFix per argument.
packet() {
    /usr/bin/python3 - "$@" <<'PY'
import struct, sys
out = bytearray(struct.pack('<12H', 2, 1, 2026, 11, 19, 12, 0, 0, 0, 2, 5020, 5020))
out += bytes(2) + bytes(8) + struct.pack('<4H', 2, 2, 0, 0x100) + bytes(2) + struct.pack('<H', 1)
out += struct.pack('<4H', 2, 2, 0, 0) + bytes(4)
for arg in sys.argv[2:]:
    subject, text = arg.split(':', 1)
    out += struct.pack('<7H', 2, 2, 1, 5020, 5020, 1, 0) + b'19 Dec 26  12:00:00\0'
    out += b'TavFix\0Mallory\0' + subject.encode() + b'\0'
    out += b'\x01INTL 2:5020/1 2:5020/2\r' + text.encode().replace(b'\n', b'\r') + b'\0'
out += bytes(2)
open(sys.argv[1], 'wb').write(out)
PY
}
flood=("fixpw:$(for _ in $(seq 1 8192); do printf '%%status\n'; done)")
for _ in $(seq 1 300); do flood+=("guessed:%pause"); done
packet "$F/0000abcd.pkt" "${flood[@]}"
printf '%s\n%s\n%s\n' "$F/0000beef.mo0" "$F/0000bee0.tu0" "$F/0000abcd.pkt" >"$B/outb/139c0001.flo"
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
grep -q "S/R: 3/" "$B/binkd.log" && pass "binkd sent the bundles and the packet in the session" ||
    fail "not sent: $(grep 'done (' "$B/binkd.log")"
for b in 0000beef.mo0 0000bee0.tu0; do
    wait_for 20 eval 'cmp -s "$F/$b" "$H/secure/$b"' && pass "$b stays as it came" ||
        fail "$b: $(ls -la "$H/secure")"
done
wait_for 10 log_has "more than the 1073741824 allowed" && pass "the bomb is refused by its stated size" ||
    fail "no refusal of the bomb: $(tail -20 "$H"/log/*.log)"

# 2. The TavFix flood: one status and one reply for the 8192 lines, three replies for the 300 wrong
# passwords (the cap logged once).
refusals() { grep -c "with a wrong password" "$H"/log/*.log 2>/dev/null; }
wait_for 60 eval '[ "$(refusals)" -ge 300 ]' || fail "the wrong passwords were not all read: $(refusals)"
# The packet is rewritten without the requests taken from it: through a temporary file, then renamed.
wait_for 10 eval '! ls -A "$H/secure" | grep -q "\.tmp$"' || fail "the packet's rewrite does not end"
left=$(cd "$H/secure" && ls -A | grep -v -e '^0000beef\.mo0$' -e '^0000bee0\.tu0$' -e '^0000abcd\.pkt$')
[ -z "$left" ] && pass "nothing unpacked beside the bundles, the packet rewritten whole" || fail "left in the inbound: $left"
msgs=$(ls "$H/netmail" | grep -c '\.msg$')
[ "$msgs" -eq 5 ] && pass "the TavFix flood gave five netmails" || fail "the TavFix flood gave $msgs netmails"
[ "$(grep -c "more than 3 times today" "$H"/log/*.log)" -eq 1 ] && pass "the cap is logged once" ||
    fail "the cap: $(grep -c "more than 3 times today" "$H"/log/*.log) lines"

# 3. The same packet name again: a packet name of its own.
packet "$F/0000abcd.pkt" "x:nothing"
echo "$F/0000abcd.pkt" >"$B/outb/139c0001.flo"
timeout 60 "$BINKD" -p -q -P 2:5020/1@fidonet "$B/binkd.conf" >/dev/null 2>&1 || fail "binkd's second call failed"
wait_for 20 eval 'cmp -s "$F/0000abcd.pkt" "$H/secure/0000abce.pkt"' && pass "the second packet is 0000abce.pkt" ||
    fail "second packet: $(ls "$H/secure")"

# 4. FIFOs where the scans look: the event's outbound scan, netmail scan and queue index pass them.
mkfifo "$H/outbound/139c0003.flo" "$H/netmail/1.msg" "$H/queue/queue.idx"
touch "$H/flags/eventA.now"
wait_for 30 log_has "Outbound scan done" && pass "the scans passed the FIFOs" ||
    fail "the scan hangs: $(tail -20 "$H"/log/*.log)"
wait_for 30 absent "$H/flags/tavbusy.0" || fail "the cycle does not end"
touch "$H/flags/tavexit.now"
start=$SECONDS
for _ in $(seq 1 100); do running "$RES" || break; sleep 0.1; done
running "$RES" && fail "tavw did not end on tavexit.now" || pass "tavexit.now ended tavw in $((SECONDS - start)) s"
rm -f "$H/outbound/139c0003.flo" "$H/netmail/1.msg" "$H/queue/queue.idx"

# 5. Two runs a moment apart, each answering 201 requests: no MSGID of the netmails they wrote repeats.
msg_count() { ls "$H/netmail" | grep -c '\.msg$'; }
many=()
for _ in $(seq 1 201); do many+=("fixpw:%resume"); done
for run in 1 2; do
    rm -f "$H/flags/tavexit.now"
    (cd "$H" && exec ./tavw -da >>"$WORK/resident$run.out" 2>&1) &
    RES=$!
    PIDS+=("$RES")
    wait_for 20 listening "$OUR_PORT" || fail "run $run: tavw did not start: $(cat "$WORK/resident$run.out")"
    before=$(msg_count)
    packet "$F/0000abd$run.pkt" "${many[@]}"
    echo "$F/0000abd$run.pkt" >"$B/outb/139c0001.flo"
    timeout 60 "$BINKD" -p -q -P 2:5020/1@fidonet "$B/binkd.conf" >/dev/null 2>&1 || fail "run $run: binkd's call failed"
    wait_for 60 eval '[ "$(msg_count)" -ge $((before + 201)) ]' || fail "run $run: $(($(msg_count) - before)) replies"
    touch "$H/flags/tavexit.now"
    for _ in $(seq 1 100); do running "$RES" || break; sleep 0.1; done
    running "$RES" && fail "run $run: tavw did not end"
done
ids=$(cat "$H"/netmail/*.msg | tr '\r' '\n' | grep -a '^.MSGID:')
total=$(printf '%s\n' "$ids" | grep -c MSGID)
distinct=$(printf '%s\n' "$ids" | sort -u | grep -c MSGID)
[ "$total" -ge 402 ] && [ "$total" -eq "$distinct" ] && pass "$total netmails of two runs, $distinct MSGIDs" ||
    fail "$total netmails of two runs with $distinct distinct MSGIDs"
[ "$FAILS" -eq 0 ] && echo "all passed"
exit $((FAILS > 0))
