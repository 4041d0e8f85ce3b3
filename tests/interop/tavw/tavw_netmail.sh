#!/bin/bash
# Netmail end to end: "*.msg" files in the netmail folder of a tavw home (normal, crash, hold, a file
# attach) are packed by the scan pass, sent by tavw's own binkp call to binkd on 127.0.0.1, and tossed
# by crashmail from binkd's inbound with their fields; after the session the killed message is gone
# and the others are marked sent; the held one stays queued until binkd calls to pick it up.
# Usage: tavw_netmail.sh TAVW MKHOME BINKP_HOME TAV_DAT
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
BINKP_HOME=$(readlink -f "$3")
TAVDAT=$4
BINKD=$(command -v binkd || ls /usr/sbin/binkd 2>/dev/null)
for p in "$BINKD" crashmail; do
    if [ -z "$p" ] || ! command -v "$p" >/dev/null; then
        [ "${CI:-}" = "true" ] && { echo "FAIL: binkd or crashmail is not installed"; exit 1; }
        echo "binkd or crashmail not installed: skipped"
        exit 77
    fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
WORK=$(mktemp -d /tmp/tavw_netmail.XXXXXX)
H=$WORK/home
B=$WORK/binkd
CM=$WORK/cm
FAILS=0
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
    if [ "$FAILS" -eq 0 ]; then rm -rf "$WORK"; else echo "left for a look: $WORK"; fi
}
trap cleanup EXIT

. "$(dirname "$0")/lib.sh"
# attribute FILE: the stored attribute word of a "*.msg".
attribute() { od -An -tu2 -j186 -N2 "$1" | tr -d ' '; }
marked_sent() { [ -e "$1" ] && (($(attribute "$1") & 8)); }

OUR_PORT=$(free_port)
BINKD_PORT=$(free_port)
while [ "$BINKD_PORT" = "$OUR_PORT" ]; do BINKD_PORT=$(free_port); done

mkdir -p "$H" "$B"/{outb,inb,inbu,tmp} "$CM"/{tmp,netmail,bad,outb} "$WORK/files"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
# Packet password PKTPW; flavour rule: crash mail is sent (bit 1), hold mail is held (bit 5 clear).
"$BINKP_HOME" "$H" "$OUR_PORT" "127.0.0.1:$BINKD_PORT" secret PKTPW 2 || { echo "binkp home failed"; exit 1; }
FLAGS=$H/flags
NETMAIL=$H/netmail
mkdir -p "$NETMAIL"

# binkd: 2:5020/2, answering only, knows us as 2:5020/1 with the session password.
binkd_conf secret "$OUR_PORT"
# crashmail tosses what binkd received: 2:5020/2, the packets from us checked against PKTPW.
cat >"$CM/prefs" <<P
SYSOP "Test Sysop"
LOGFILE "$CM/log"
LOGLEVEL 6
DUPEFILE "$CM/dupes" 200
DUPEMODE BAD
LOOPMODE LOG+BAD
DEFAULTZONE 2
INBOUND "$B/inb"
OUTBOUND "$CM/outb"
TEMPDIR "$CM/tmp"
CREATEPKTDIR "$CM/tmp"
PACKETDIR "$CM/outb"
STATSFILE "$CM/stats"
CHECKPKTDEST
AKA 2:5020/2
DOMAIN "fidonet"
NODE 2:5020/1 "" "PKTPW"
NETMAIL "NETMAIL" 2:5020/2 MSG "$CM/netmail"
AREA "BAD" 2:5020/2 MSG "$CM/bad"
P

# The messages as an editor leaves them, from 2:5020/1 to 2:5020/2, each with its MSGID and no INTL
# (the packer adds it). NUMBER ATTRIBUTE SUBJECT [KLUDGES]
write_msg() {
    python3 - "$NETMAIL/$1.msg" "$2" "$3" "${4:-}" "$1" <<'PY'
import struct, sys
path, attr, subject, kludges, number = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
def field(text, n): return text.encode()[:n - 1].ljust(n, b'\0')
h = field('Our Sysop', 36) + field('Test Sysop', 36) + field(subject, 72) + field('19 Dec 26  06:00:00', 20)
# times read, dest node, orig node, cost, orig net, dest net, dest zone, orig zone, dest point,
# orig point, reply to, attribute, next reply
h += struct.pack('<13H', 0, 2, 1, 0, 5020, 5020, 2, 2, 0, 0, 0, attr, 0)
body = '\x01MSGID: 2:5020/1 %08x\r' % (0x4a000000 + int(number)) + kludges + 'Hello from ' + subject + '\r'
open(path, 'wb').write(h + body.encode() + b'\0')
PY
}
PVT=0x0001; CRASH=0x0002; FILE=0x0010; KILL=0x0080; HOLD=0x0200; LOCAL=0x0100
head -c 70013 /dev/urandom >"$WORK/files/report.bin"
write_msg 1 $((PVT | LOCAL | HOLD)) "Held for pickup"
write_msg 2 $((PVT | LOCAL | KILL)) "Normal and killed"
write_msg 3 $((PVT | LOCAL | CRASH)) "Crash and kept"
write_msg 4 $((PVT | LOCAL | FILE)) "$WORK/files/report.bin" $'\x01FLAGS KFS\r'
cp "$WORK/files/report.bin" "$WORK/report.orig"
touch -d '1 minute ago' "$NETMAIL"/*.msg "$WORK/files/report.bin"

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

"$BINKD" -s -q "$B/binkd.conf" >/dev/null 2>&1 &
PIDS+=("$!")
wait_for 10 listening "$BINKD_PORT" || fail "binkd does not listen"
(cd "$H" && exec ./tavw -da >>"$WORK/resident.out" 2>&1) &
RES=$!
PIDS+=("$RES")
wait_for 20 listening "$OUR_PORT" || fail "tavw did not start: $(cat "$WORK/resident.out")"
touch "$FLAGS/eventA.now"

# The session: the packet and the attached file arrive; after it, the messages are handled.
wait_for 30 eval 'cmp -s "$WORK/report.orig" "$B/inb/report.bin"' && pass "the attached file arrived byte-identical" ||
    fail "no attached file: $(ls -la "$B/inb" "$B/inbu"; tail -30 "$H"/log/*.log)"
wait_for 10 eval 'ls "$B"/inb/*.pkt >/dev/null 2>&1' && pass "a packet arrived in binkd's secure inbound" ||
    fail "no packet: $(ls -la "$B/inb" "$B/inbu")"
wait_for 10 absent "$NETMAIL/2.msg" && pass "the killed message is deleted after the session" ||
    fail "2.msg is still there"
wait_for 10 marked_sent "$NETMAIL/3.msg" && pass "the crash message is marked sent" ||
    fail "3.msg not marked sent ($(attribute "$NETMAIL/3.msg"))"
wait_for 10 marked_sent "$NETMAIL/4.msg" && pass "the file attach message is marked sent" ||
    fail "4.msg not marked sent ($(attribute "$NETMAIL/4.msg"))"
wait_for 10 absent "$WORK/files/report.bin" && pass "the attached file (KFS) is deleted after sending" ||
    fail "report.bin was not deleted"
[ -e "$NETMAIL/1.msg" ] && ! marked_sent "$NETMAIL/1.msg" && pass "the held message is neither sent nor marked" ||
    fail "1.msg: $(ls -la "$NETMAIL")"

mkdir -p "$WORK/received" && cp "$B"/inb/*.pkt "$WORK/received/" 2>/dev/null
# crashmail tosses binkd's inbound: three messages with their fields, none bad, the held one absent.
crashmail SETTINGS "$CM/prefs" TOSS >"$WORK/toss.out" 2>&1 || fail "crashmail TOSS: $(cat "$WORK/toss.out")"
grep -q "Bad messages: *0" "$WORK/toss.out" && pass "crashmail found no bad message" || fail "bad messages: $(cat "$CM/log")"
python3 - "$CM/netmail" "$WORK/files/report.bin" >"$WORK/fields.out" 2>&1 <<'PY'
import glob, struct, sys
folder, attached = sys.argv[1], sys.argv[2]
def text(b): return b.split(b'\0')[0].decode()
got = {}
for p in glob.glob(folder + '/*.msg'):
    d = open(p, 'rb').read()
    if len(d) < 190: continue
    h = d[:190]
    dest_node, orig_node, _, orig_net, dest_net = struct.unpack('<5H', h[166:176])
    attr = struct.unpack('<H', h[186:188])[0]
    got[text(h[72:144])] = (text(h[0:36]), text(h[36:72]), orig_net, orig_node, dest_net, dest_node, attr, d[190:])
want = {'Normal and killed': 2, 'Crash and kept': 3, attached: 4}
bad = 0
for subject, number in want.items():
    m = got.pop(subject, None)
    if not m:
        print('missing:', subject); bad += 1; continue
    frm, to, onet, onode, dnet, dnode, attr, body = m
    checks = [frm == 'Our Sysop', to == 'Test Sysop', (onet, onode, dnet, dnode) == (5020, 1, 5020, 2),
              b'\x01INTL 2:5020/2 2:5020/1\r' in body, (b'\x01MSGID: 2:5020/1 %08x' % (0x4a000000 + number)) in body,
              ('Hello from ' + subject).encode() in body, subject != attached or attr & 0x10]
    if not all(checks):
        print('fields of', subject, checks, frm, to, onet, onode, dnet, dnode, hex(attr), body); bad += 1
if got: print('unexpected:', list(got)); bad += 1
sys.exit(1 if bad else 0)
PY
[ $? -eq 0 ] && pass "crashmail stored from, to, subject, addresses, INTL and MSGID as written" ||
    fail "tossed fields: $(cat "$WORK/fields.out")"
grep -q "Held for pickup" "$CM"/netmail/*.msg 2>/dev/null && fail "the held message went to binkd" ||
    pass "the held message did not go with the call"

# The next event: nothing is sent again; the held message still waits.
before=$(ls "$B"/inb | wc -l)
touch "$FLAGS/eventA.now"
wait_for 30 eval '[ ! -e "$FLAGS/eventA.now" ]'
wait_for 20 eval '[ "$(grep -c "done (" "$B/binkd.log")" -ge 2 ]' || true
sleep 1
[ "$(ls "$B"/inb | wc -l)" -eq "$before" ] && pass "a second call sends nothing again" ||
    fail "second call sent: $(ls -la "$B/inb")"
[ -e "$NETMAIL/1.msg" ] && ! marked_sent "$NETMAIL/1.msg" && pass "the held message still waits" || fail "1.msg after the second call"

# binkd's own call picks the held message up from the queue as our call left it, with no scan in
# between; the message is marked sent after that session.
scans() { grep -c "Outbound scan done" "$H"/log/*.log 2>/dev/null | awk -F: '{s += $NF} END {print s + 0}'; }
before=$(scans)
timeout 60 "$BINKD" -p -q -P 2:5020/1@fidonet "$B/binkd.conf" >/dev/null 2>&1 || fail "binkd's call failed"
wait_for 10 marked_sent "$NETMAIL/1.msg" && pass "the held message went with binkd's call and is marked sent" ||
    fail "1.msg after binkd's call: $(attribute "$NETMAIL/1.msg"); $(tail -20 "$H"/log/*.log)"
[ "$(scans)" -eq "$before" ] && pass "the pickup needed no rescan" || fail "a scan ran before the pickup"
crashmail SETTINGS "$CM/prefs" TOSS >"$WORK/toss2.out" 2>&1 || fail "crashmail TOSS: $(cat "$WORK/toss2.out")"
grep -l "Held for pickup" "$CM"/netmail/*.msg >/dev/null 2>&1 && pass "crashmail tossed the picked-up message" ||
    fail "held message not tossed: $(cat "$WORK/toss2.out")"

# A changed route table makes the idle program scan again.
before=$(scans)
touch "$H/route.tav"
wait_for 30 eval '[ "$(scans)" -gt "$before" ]' && pass "a changed route table brings a rescan" || fail "no rescan"

touch "$FLAGS/tavexit.now"
wait_for 30 eval '! kill -0 $RES 2>/dev/null' || fail "tavw did not end"
echo "failures: $FAILS"
[ "$FAILS" -eq 0 ]
