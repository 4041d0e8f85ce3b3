#!/bin/bash
# tavw -da against binkd on 127.0.0.1: binkd calls our listener (secure inbound only with the matching
# password), an event calls binkd, sends what a flow file in our outbound queued (byte-identical) and
# receives binkd's files in the same session, a flow file written just before binkd's call or a
# "tavw -s" goes at once, a port change in "server.tav" with a reload reopens the listener.
# Usage: tavw_binkp.sh TAVW MKHOME BINKP_HOME TAV_DAT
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
WORK=$(mktemp -d /tmp/tavw_binkp.XXXXXX)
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
not_listening() { ! listening "$1"; }
same() { cmp -s "$1" "$2"; }

OUR_PORT=$(free_port)
BINKD_PORT=$(free_port)
while [ "$BINKD_PORT" = "$OUR_PORT" ]; do BINKD_PORT=$(free_port); done

mkdir -p "$H" "$B"/{outb,inb,inbu,tmp,files}
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
"$BINKP_HOME" "$H" "$OUR_PORT" "127.0.0.1:$BINKD_PORT" secret || { echo "binkp home failed"; exit 1; }
FLAGS=$H/flags

# binkd: 2:5020/2, knows us as 2:5020/1 with the password.
queue_files() { # PREFIX: three files for us in binkd's outbound
    : >"$B/outb/139c0001.flo"
    for n in 1 2 3; do
        head -c $((n * 70000 + 13)) /dev/urandom >"$B/files/$1$n.bin"
        echo "$B/files/$1$n.bin" >>"$B/outb/139c0001.flo"
    done
}
binkd_call() { # poll our node once; the exit status of binkd
    timeout 60 "$BINKD" -p -q -P 2:5020/1@fidonet "$B/binkd.conf" >/dev/null 2>&1
}

# An event 'A' that only its flag file starts: poll and send everything.
python3 - "$H/events.tav" <<'PY'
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
wait_for 20 listening "$OUR_PORT" && pass "the listener answers on 127.0.0.1:$OUR_PORT" ||
    fail "no listener: $(cat "$WORK/resident.out")"

# 1. binkd calls with the matching password: its files land in the secure inbound, byte for byte.
binkd_conf secret "$OUR_PORT"
queue_files a
binkd_call && pass "binkd's call ended well" || fail "binkd's call failed: $(tail -20 "$B/binkd.log")"
ok=1
for n in 1 2 3; do same "$B/files/a$n.bin" "$H/secure/a$n.bin" || ok=0; done
((ok)) && pass "files of the protected call are in the secure inbound" || fail "secure inbound: $(ls -la "$H/secure" "$H/in")"
grep -rq secret "$H"/log/ && fail "the password stands in the log" || pass "no password in the log"

# 2. binkd without our password: refused, nothing arrives.
binkd_conf wrong "$OUR_PORT"
queue_files w
binkd_call # binkd ends with 0 whatever the remote said
ls "$H"/in/w* "$H"/secure/w* >/dev/null 2>&1 && fail "files of a refused call arrived" || pass "a wrong password brings nothing"

# 3. An event calls binkd answering: a flow file in our outbound queues three files for binkd's node;
# they go out and binkd's files for us come back, in one session.
binkd_conf secret "$OUR_PORT"
queue_files p
: >"$H/outbound/139c0002.flo"
for n in 1 2 3; do
    head -c $((n * 50000 + 7)) /dev/urandom >"$WORK/out$n.bin"
    echo "$WORK/out$n.bin" >>"$H/outbound/139c0002.flo"
done
"$BINKD" -s -q "$B/binkd.conf" >/dev/null 2>&1 & # answers only: the files must come by our poll
BINKD_PID=$!
PIDS+=("$BINKD_PID")
wait_for 10 listening "$BINKD_PORT" || fail "binkd does not listen"
touch "$FLAGS/eventA.now"
wait_for 30 eval 'same "$B/files/p3.bin" "$H/secure/p3.bin"' && pass "the event's session received binkd's files" ||
    fail "poll: $(tail -30 "$H"/log/*.log)"
ok=1
for n in 1 2 3; do same "$B/files/p$n.bin" "$H/secure/p$n.bin" || ok=0; done
((ok)) && pass "binkd's files are byte-identical" || fail "polled files differ"
ok=1
for n in 1 2 3; do wait_for 10 eval 'same "$WORK/out$n.bin" "$B/inb/out$n.bin"' || ok=0; done
((ok)) && pass "the queued files reached binkd byte-identical" ||
    fail "send: $(ls -la "$B/inb" "$B/inbu"; tail -30 "$H"/log/*.log)"
wait_for 10 grep -q "S/R: 3/3" "$B/binkd.log" && pass "both ways in one session" ||
    fail "not one session: $(grep 'done (' "$B/binkd.log")"
wait_for 10 eval '[ ! -s "$H/outbound/139c0002.flo" ]' && pass "the flow file is done" ||
    fail "the flow file still lists: $(cat "$H/outbound/139c0002.flo")"
kill "$BINKD_PID" 2>/dev/null
wait "$BINKD_PID" 2>/dev/null

# 3b. A tosser writes a flow file and signals a rescan; binkd calls a moment later and gets the files,
# however young they are (the scan used to leave files of the last seconds for a later pass).
head -c 40000 /dev/urandom >"$WORK/young.bin"
cp "$WORK/young.bin" "$WORK/young.ref"
echo "^$WORK/young.bin" >"$H/outbound/139c0002.flo"
: >"$FLAGS/btrescan.0"
queued() { ls "$H"/queue/*.tq >/dev/null 2>&1; }
wait_for 10 queued || fail "the rescan queued nothing: $(tail -5 "$H"/log/*.log)"
binkd_call
wait_for 10 eval 'same "$WORK/young.ref" "$B/inb/young.bin"' && pass "a flow file written just before the call is sent" ||
    fail "young flow file: $(ls -la "$B/inb" "$H/queue"; tail -20 "$H"/log/*.log)"
wait_for 10 absent "$WORK/young.bin" && pass "its file is deleted after sending" || fail "young.bin is still there"

# 4. A new port in server.tav and a reload (the configuration program holds its busy flag a while).
NEW_PORT=$(free_port)
while [ "$NEW_PORT" = "$OUR_PORT" ] || [ "$NEW_PORT" = "$BINKD_PORT" ]; do NEW_PORT=$(free_port); done
wait_for 30 eval '[ ! -e "$FLAGS/tavbusy.0" ]'
"$BINKP_HOME" "$H" "$NEW_PORT" "127.0.0.1:$BINKD_PORT" secret || fail "binkp home failed"
python3 "$(dirname "$0")/hold_flag.py" "$FLAGS/tavbusy.0" 2 "$WORK/held"
wait_for 30 listening "$NEW_PORT" && pass "the listener reopened on the new port" || fail "no listener on $NEW_PORT"
wait_for 10 not_listening "$OUR_PORT" && pass "the old port is closed" || fail "the old port still listens"
binkd_conf secret "$NEW_PORT"
queue_files n
binkd_call && same "$B/files/n2.bin" "$H/secure/n2.bin" && pass "a call on the new port delivers" ||
    fail "call on the new port: $(tail -20 "$B/binkd.log")"

touch "$FLAGS/tavexit.now"
wait_for 30 eval '! kill -0 $RES 2>/dev/null' && pass "tavw ended on tavexit.now" || fail "tavw did not end"

# 5. "tavw -s" right after a tosser wrote the flow file: the files go at once.
"$BINKP_HOME" "$H" "$NEW_PORT" "127.0.0.1:$BINKD_PORT" secret || fail "binkp home failed"
"$BINKD" -s -q "$B/binkd.conf" >/dev/null 2>&1 &
BINKD_PID=$!
PIDS+=("$BINKD_PID")
wait_for 10 listening "$BINKD_PORT" || fail "binkd does not listen"
head -c 30000 /dev/urandom >"$WORK/now.bin"
echo "$WORK/now.bin" >"$H/outbound/139c0002.flo"
(cd "$H" && timeout 60 ./tavw -s 2:5020/2 >"$WORK/oneshot.out" 2>&1)
wait_for 10 eval 'same "$WORK/now.bin" "$B/inb/now.bin"' && pass "tavw -s sends a flow file written just before" ||
    fail "tavw -s: $(cat "$WORK/oneshot.out"; ls -la "$B/inb"; tail -20 "$H"/log/*.log)"
kill "$BINKD_PID" 2>/dev/null
wait "$BINKD_PID" 2>/dev/null
echo "failures: $FAILS"
[ "$FAILS" -eq 0 ]
