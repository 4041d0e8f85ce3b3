#!/bin/bash
# Destinations the queue finds itself: a netmail to a node that only the Version 7 nodelist knows (IBN
# on 127.0.0.1:PORT) is packed, routed to a temporary binkp node and delivered to binkd there by one
# tavw run; and with crash mail sent at once (byte 1553 bits 1 and 6) a .clo that appears while tavw
# idles with no event due is sent by the send-at-once run.
# Usage: tavw_nodelist.sh TAVW MKHOME BINKP_HOME SETTINGS_HOME TAV_DAT
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
BINKP_HOME=$(readlink -f "$3")
SETTINGS_HOME=$(readlink -f "$4")
TAVDAT=$5
BINKD=$(command -v binkd || ls /usr/sbin/binkd 2>/dev/null)
if [ -z "$BINKD" ]; then
    [ "${CI:-}" = "true" ] && { echo "FAIL: binkd is not installed"; exit 1; }
    echo "binkd not installed: skipped"
    exit 77
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
WORK=$(mktemp -d /tmp/tavw_nodelist.XXXXXX)
H=$WORK/home
B=$WORK/binkd
N=$WORK/listed
FAILS=0
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
    if [ "$FAILS" -eq 0 ]; then rm -rf "$WORK"; else echo "left for a look: $WORK"; fi
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"

OUR_PORT=$(free_port)
BINKD_PORT=$(free_port)
LISTED_PORT=$(free_port)
while [ "$BINKD_PORT" = "$OUR_PORT" ]; do BINKD_PORT=$(free_port); done
while [ "$LISTED_PORT" = "$OUR_PORT" ] || [ "$LISTED_PORT" = "$BINKD_PORT" ]; do LISTED_PORT=$(free_port); done

mkdir -p "$H" "$B"/{outb,inb,inbu,tmp} "$N"/{outb,inb,inbu,tmp} "$WORK/files"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
"$BINKP_HOME" "$H" "$OUR_PORT" "127.0.0.1:$BINKD_PORT" secret || { echo "binkp home failed"; exit 1; }
"$SETTINGS_HOME" "$H" nodelist 2:5020/9 "$LISTED_PORT" || { echo "settings failed"; exit 1; }
NETMAIL=$H/netmail
mkdir -p "$NETMAIL"

# The listed node: a binkd of its own as 2:5020/9 that knows nobody, so our call is an unsecured one.
cat >"$N/binkd.conf" <<CONF
log $N/binkd.log
loglevel 6
domain fidonet $N/outb 2
address 2:5020/9@fidonet
sysname "listed peer"
sysop "Listed Sysop"
location "loopback"
nodeinfo TCP,BINKP
listen 127.0.0.1:$LISTED_PORT
timeout 20s
inbound $N/inb
inbound-nonsecure $N/inbu
temp-inbound $N/tmp
pid-file $N/binkd.pid
CONF
"$BINKD" -s -q "$N/binkd.conf" >/dev/null 2>&1 &
PIDS+=("$!")
wait_for 10 listening "$LISTED_PORT" || fail "the listed binkd does not listen"

# A netmail from 2:5020/1 to 2:5020/9, which no node record names.
python3 - "$NETMAIL/1.msg" <<'PY'
import struct, sys
def field(text, n): return text.encode()[:n - 1].ljust(n, b'\0')
h = field('Our Sysop', 36) + field('Listed Sysop', 36) + field('Found in the nodelist', 72) + field('19 Dec 26  06:00:00', 20)
h += struct.pack('<13H', 0, 9, 1, 0, 5020, 5020, 2, 2, 0, 0, 0, 0x0101, 0)
body = '\x01MSGID: 2:5020/1 4b000001\rTo a node of the nodelist\r'
open(sys.argv[1], 'wb').write(h + body.encode() + b'\0')
PY
touch -d '1 minute ago' "$NETMAIL/1.msg"

# One run that sends everything: the netmail scan packs the message, the queue asks the nodelist, the
# binkp task calls 127.0.0.1:LISTED_PORT.
(cd "$H" && timeout 120 ./tavw -s >"$WORK/run.out" 2>&1) || fail "tavw -s ended with $?: $(tail -20 "$WORK/run.out")"
got=$(ls "$N"/inbu/*.pkt "$N"/inb/*.pkt 2>/dev/null | head -1)
[ -n "$got" ] && pass "binkd of the listed node received a packet" ||
    fail "nothing arrived: $(ls -la "$N/inb" "$N/inbu"); $(tail -30 "$H"/log/*.log); $(tail -20 "$N/binkd.log")"
[ -n "$got" ] && grep -q "To a node of the nodelist" "$got" && pass "the packet holds the netmail" ||
    fail "the packet lacks the message"
grep -q "addr: 2:5020/1@" "$N/binkd.log" && pass "we called the nodelist's host and port as 2:5020/1" ||
    fail "no session of ours in binkd's log"

# Send at once: crash mail goes at once (bits 1 and 6), the outbound is looked at every second.
"$SETTINGS_HOME" "$H" flavour 66 rescan 1 || fail "settings failed"
binkd_conf secret "$OUR_PORT"
"$BINKD" -s -q "$B/binkd.conf" >/dev/null 2>&1 &
PIDS+=("$!")
wait_for 10 listening "$BINKD_PORT" || fail "binkd does not listen"
rm -f "$H/events.tav"
(cd "$H" && exec ./tavw -da >>"$WORK/resident.out" 2>&1) &
RES=$!
PIDS+=("$RES")
wait_for 20 listening "$OUR_PORT" || fail "tavw did not start: $(cat "$WORK/resident.out")"
head -c 30011 /dev/urandom >"$WORK/files/atonce.bin"
printf '%s\r\n' "$WORK/files/atonce.bin" >"$WORK/139c0002.clo"
touch -d '1 minute ago' "$WORK/files/atonce.bin" "$WORK/139c0002.clo"
mv "$WORK/139c0002.clo" "$H/outbound/"
wait_for 60 eval 'cmp -s "$WORK/files/atonce.bin" "$B/inb/atonce.bin"' && pass "binkd got the crash file without an event" ||
    fail "no file: $(ls -la "$B/inb" "$H/outbound"); $(tail -30 "$H"/log/*.log)"
wait_for 10 log_has "Send at once" && pass "the send-at-once run is logged" || fail "no send-at-once run in the log"
wait_for 10 absent "$H/outbound/139c0002.clo" && pass "the emptied flow file is gone" || fail "the .clo stays"

touch "$H/flags/tavexit.now"
for _ in $(seq 1 300); do running "$RES" || break; sleep 0.1; done
running "$RES" && fail "tavw did not end on tavexit.now"
[ "$FAILS" -eq 0 ] && echo "all passed"
exit $((FAILS > 0))
