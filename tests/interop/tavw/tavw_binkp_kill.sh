#!/bin/bash
# binkd calls tavw -da with 300 files; tavw is killed with SIGKILL as soon as binkd has logged the first
# of them as sent (it has our M_GOT). Every file binkd counts as sent is in our inbound, whole and byte
# for byte; no file of the session lies there cut short.
# Usage: tavw_binkp_kill.sh TAVW MKHOME BINKP_HOME TAV_DAT
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
BINKP_HOME=$(readlink -f "$3")
TAVDAT=$4
BINKD=$(command -v binkd || ls /usr/sbin/binkd 2>/dev/null)
if [ -z "$BINKD" ]; then
    [ "${CI:-}" = "true" ] && { echo "FAIL: binkd is not installed"; exit 1; }
    echo "binkd not installed: skipped"
    exit 77
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
WORK=$(mktemp -d /tmp/tavw_binkp_kill.XXXXXX)
H=$WORK/home
B=$WORK/binkd
FAILS=0
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do { kill -9 "$p" && wait "$p"; } 2>/dev/null; done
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
"$BINKP_HOME" "$H" "$OUR_PORT" "127.0.0.1:$BINKD_PORT" secret || { echo "binkp home failed"; exit 1; }
binkd_conf secret "$OUR_PORT"
: >"$B/outb/139c0001.flo"
for n in $(seq -w 1 300); do
    head -c 65536 /dev/urandom >"$B/files/k$n.bin"
    echo "$B/files/k$n.bin" >>"$B/outb/139c0001.flo"
done

(cd "$H" && exec ./tavw -da >>"$WORK/resident.out" 2>&1) &
RES=$!
PIDS+=("$RES")
wait_for 30 listening "$OUR_PORT" || { echo "FAIL: the listener did not start: $(cat "$WORK/resident.out")"; exit 1; }
(exec timeout 60 "$BINKD" -p -q -P 2:5020/1@fidonet "$B/binkd.conf" >/dev/null 2>&1) &
PIDS+=("$!")
sent_lines() { grep -o 'sent: [^ ]*' "$B/binkd.log" 2>/dev/null | cut -c7-; }
if wait_for 60 bash -c "grep -q 'sent: ' '$B/binkd.log' 2>/dev/null"; then
    kill -9 "$RES"
    wait "$RES" 2>/dev/null
    pass "tavw killed after binkd's first M_GOT"
else
    fail "binkd sent nothing: $(tail -5 "$B/binkd.log" 2>/dev/null)"
fi
wait_for 30 bash -c "! kill -0 ${PIDS[1]} 2>/dev/null" || true
sleep 0.2
sent=$(sent_lines | sort -u)
count=$(printf "%s\n" "$sent" | grep -c .)
missing=0
for f in $sent; do
    name=$(basename "$f")
    got=$(ls "$H"/secure/"$name" "$H"/in/"$name" 2>/dev/null | head -1)
    [ -n "$got" ] && cmp -s "$f" "$got" || { missing=$((missing + 1)); echo "not whole here: $name"; }
done
echo "binkd counts $count files as sent before the kill"
[ "$count" -ge 1 ] && [ "$missing" -eq 0 ] && pass "every file binkd counts as sent is in our inbound, whole" ||
    fail "$missing of $count acknowledged files are not in our inbound whole"
cut=0
for got in "$H"/secure/k*.bin "$H"/in/k*.bin; do
    [ -e "$got" ] || continue
    cmp -s "$got" "$B/files/$(basename "$got")" || { cut=$((cut + 1)); echo "differs: $got"; }
done
[ "$cut" -eq 0 ] && pass "no file of the session lies in the inbound cut short" || fail "$cut files in the inbound differ"
echo "failures: $FAILS"
[ "$FAILS" -eq 0 ]
