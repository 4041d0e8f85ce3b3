#!/bin/bash
# tavw as the gateway, headless, on a default home: a crashwrite packet for the gateway's AKA in the
# Binkley-style outbound and a netmail that crashmail tossed into the netmail folder; one run gates
# both into aiosmtpd (each once); the next run sends nothing again and takes the marked message out of
# its packet, whose other message crashmail then tosses intact; a stored netmail that its entry may not
# convert yet stays, and once allowed it is gated and deleted (delete-gated-stored). A run in between with scanned packets
# kept unchanged (general.tav byte 1560 bit 2) leaves the packet byte for byte. Held netmail of our own
# is gated only with general.tav byte 1553 bit 5.
# Usage: tavw_gateway.sh TAVW MKHOME GATEWAY_HOME TAV_DAT SMTP_SINK SETTINGS_HOME
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
GWHOME=$(readlink -f "$3")
TAVDAT=$4
SINK=$5
SETTINGS_HOME=$(readlink -f "$6")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
for p in crashwrite crashmail; do
    if ! command -v $p >/dev/null; then
        [ "${CI:-}" = "true" ] && { echo "FAIL: $p is not installed"; exit 1; }
        echo "skip: $p is not installed"
        exit 77
    fi
done
PY=
for p in python3 /usr/bin/python3; do
    if $p -c 'import aiosmtpd' 2>/dev/null; then PY=$p; break; fi
done
if [ -z "$PY" ]; then
    [ "${CI:-}" = "true" ] && { echo "FAIL: aiosmtpd is not installed"; exit 1; }
    echo "skip: aiosmtpd is not installed"
    exit 77
fi
WORK=$(mktemp -d /tmp/tavw_gateway.XXXXXX)
H=$WORK/home
FAILS=0
SINKPID=
cleanup() {
    [ -n "$SINKPID" ] && kill "$SINKPID" 2>/dev/null
    [ "$FAILS" -eq 0 ] && rm -rf "$WORK"
}
trap cleanup EXIT

. "$(dirname "$0")/lib.sh"
mails() { ls "$WORK/sink"/*.eml 2>/dev/null | wc -l; }
with_subject() { grep -l "^Subject: $1" "$WORK/sink"/*.eml 2>/dev/null | wc -l; }

PORT=$(free_port)
mkdir -p "$H" "$WORK/sink" "$WORK/in"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
"$GWHOME" "$H" "$PORT" || { echo "gateway home failed"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
rm -f "$H/server.tav"

# The packet for the gateway's AKA, as the other mailer leaves it: 2:5020/999 is 139c03e7.
printf 'Through the outbound.\n' >"$WORK/text1"
(cd "$WORK/in" && crashwrite DIR . FROMNAME 'Ivan Petrov' FROMADDR 2:5020/7 TONAME john@example.com \
    TOADDR 2:5020/999 SUBJECT 'From the outbound' PKTFROMADDR 2:5020/7 PKTTOADDR 2:5020/999 \
    TEXT "$WORK/text1" >/dev/null) || fail "crashwrite"
mv "$WORK"/in/*.pkt "$WORK/gated.pkt"
# A second message in the same packet that no entry takes: it stays for the FTN side.
printf 'Stays in the packet.\n' >"$WORK/text3"
(cd "$WORK/in" && crashwrite DIR . FROMNAME 'Ivan Petrov' FROMADDR 2:5020/7 TONAME Sysop \
    TOADDR 2:5020/999 SUBJECT 'Stays here' PKTFROMADDR 2:5020/7 PKTTOADDR 2:5020/999 \
    TEXT "$WORK/text3" >/dev/null) || fail "crashwrite"
mv "$WORK"/in/*.pkt "$WORK/stays.pkt"
{
    head -c -2 "$WORK/gated.pkt"
    tail -c +59 "$WORK/stays.pkt"
} >"$H/outbound/139c03e7.out"
# A netmail that crashmail tosses into the folder.
printf 'Through the netmail folder.\n' >"$WORK/text2"
(cd "$WORK/in" && crashwrite DIR . FROMNAME 'Olga Sidorova' FROMADDR 2:5020/7 TONAME mary@example.com \
    TOADDR 2:5020/999 SUBJECT 'From the folder' PKTFROMADDR 2:5020/7 PKTTOADDR 2:5020/999 \
    TEXT "$WORK/text2" >/dev/null) || fail "crashwrite"
CM=$WORK/cm
mkdir -p "$CM"/{inb,outb,tmp,bad}
cat >"$WORK/cm.prefs" <<P
SYSOP "Test Sysop"
LOGFILE "$CM/log"
LOGLEVEL 5
DUPEFILE "$CM/dupes" 200
DEFAULTZONE 2
INBOUND "$CM/inb"
OUTBOUND "$CM/outb"
TEMPDIR "$CM/tmp"
CREATEPKTDIR "$CM/tmp"
PACKETDIR "$CM/outb"
STATSFILE "$CM/stats"
AKA 2:5020/999.0
NODE 2:5020/7.0 "" ""
NETMAIL "NETMAIL" 2:5020/999.0 MSG "$H/netmail"
AREA "BAD" 2:5020/999.0 MSG "$CM/bad"
P
mv "$WORK"/in/*.pkt "$CM/inb/0000abcd.pkt"
crashmail SETTINGS "$WORK/cm.prefs" TOSS >/dev/null || fail "crashmail TOSS"
MSG=$(ls "$H/netmail"/*.msg 2>/dev/null | head -1)
[ -n "$MSG" ] && pass "crashmail tossed the netmail into the folder" || fail "no netmail tossed: $(cat "$CM/log")"
# crashmail marks what it imports as sent (so that its own scan never exports it again); the message is
# made outgoing, private and unsent, as an editor leaves a new netmail.
printf '\001\000' | dd of="$MSG" bs=1 seek=186 conv=notrunc status=none
cp "$MSG" "$WORK/folder.orig" # for the delay and kill case at the end
# Both were written a while ago: the scan leaves files younger than five seconds for the next pass.
touch -d '1 minute ago' "$H/outbound/139c03e7.out" "$H/netmail"/*.msg

$PY "$SINK" "$WORK/sink" "$PORT" &
SINKPID=$!
for _ in $(seq 200); do [ -e "$WORK/sink/ready" ] && break; sleep 0.025; done
[ -e "$WORK/sink/ready" ] || fail "sink did not come up"

(cd "$H" && timeout 120 ./tavw >"$WORK/run1.out" 2>&1)
rc=$?
[ $rc -eq 0 ] && pass "first run ends with 0" || fail "first run ended with $rc: $(tail -5 "$WORK/run1.out")"
[ "$(with_subject 'From the outbound')" -eq 1 ] && pass "the packet's mail arrived once" ||
    fail "packet's mail: $(with_subject 'From the outbound') copies"
[ "$(with_subject 'From the folder')" -eq 1 ] && pass "the folder's mail arrived once" ||
    fail "folder's mail: $(with_subject 'From the folder') copies"
grep -q "^rcpt john@example.com" "$WORK"/sink/*.env && grep -q "^rcpt mary@example.com" "$WORK"/sink/*.env &&
    pass "envelopes name the recipients" || fail "envelopes: $(cat "$WORK"/sink/*.env)"
if [ -e "$MSG" ]; then
    attr=$(od -An -tu1 -j186 -N1 "$MSG" | tr -d ' ')
    (( attr & 8 )) && pass "the stored netmail is marked sent" || fail "stored netmail not marked ($attr)"
fi

# The next cycle comes later: the mark's rewrite has settled.
touch -d '1 minute ago' "$H/outbound"/* "$H/netmail"/* 2>/dev/null
# With scanned packets kept unchanged, the marked message stays in its packet and nothing goes twice.
"$SETTINGS_HOME" "$H" keep-packets 1 || fail "settings"
cp "$H/outbound/139c03e7.out" "$WORK/before-kept.pkt"
(cd "$H" && timeout 120 ./tavw >"$WORK/run-kept.out" 2>&1) || fail "the run keeping packets ended with $?"
cmp -s "$WORK/before-kept.pkt" "$H/outbound/139c03e7.out" && pass "a kept scanned packet is byte-identical" ||
    fail "the packet changed although scanned packets are kept: $(ls -la "$H/outbound")"
[ "$(mails)" -eq 2 ] && pass "nothing sent twice while packets are kept" || fail "$(mails) mails after the kept run"
"$SETTINGS_HOME" "$H" keep-packets 0 || fail "settings"
touch -d '1 minute ago' "$H/outbound"/* "$H/netmail"/* 2>/dev/null
(cd "$H" && timeout 120 ./tavw >"$WORK/run2.out" 2>&1)
rc=$?
[ $rc -eq 0 ] && pass "second run ends with 0" || fail "second run ended with $rc"
[ "$(mails)" -eq 2 ] && pass "nothing sent twice" || fail "$(mails) mails after the second run"
LOG=$(find "$H" -name '*.log' | head -1)
# The marked message has left the packet; crashmail tosses the rest intact.
if [ -e "$H/outbound/139c03e7.out" ] && ! grep -q 'From the outbound' "$H/outbound/139c03e7.out"; then
    pass "the marked message left the packet"
else
    fail "the packet: $(ls "$H/outbound")"
fi
rm -f "$H/netmail"/*.msg "$CM/inb"/*
cp "$H/outbound/139c03e7.out" "$CM/inb/0000abce.pkt"
crashmail SETTINGS "$WORK/cm.prefs" TOSS >/dev/null || fail "crashmail TOSS of the rest"
n=$(ls "$H/netmail"/*.msg 2>/dev/null | wc -l)
left=$(ls "$H/netmail"/*.msg 2>/dev/null | head -1)
[ "$n" -eq 1 ] && grep -q 'Stays in the packet.' "$left" && [ "$(head -c 72 "$left" | tail -c 36 | tr '\0' '\n' | head -1)" = "Sysop" ] &&
    pass "crashmail tosses the rest of the packet intact" || fail "rest of the packet: $n messages"
# Delay and kill: while the entry takes only packets with its password, a stored netmail for it matches
# but may not be converted now: it stays in the folder as it was, nothing is sent and nothing packed
# for FTN. With the password gone and gated stored messages deleted (head flags bit 3), the next run
# sends it and deletes the message once the mail was accepted.
rm -f "$H/netmail"/*.msg
$PY - "$WORK/folder.orig" "$WORK/delayed.msg" <<'PY'
import sys
d = bytearray(open(sys.argv[1], 'rb').read())
d[72:144] = b'Delayed then gated'.ljust(72, b'\0')
open(sys.argv[2], 'wb').write(bytes(d))
PY
cp "$WORK/delayed.msg" "$H/netmail/5.msg"
touch -d '1 minute ago' "$H/netmail/5.msg" "$H/outbound"/* 2>/dev/null
"$GWHOME" "$H" "$PORT" 0x28 PKTPW || fail "gateway home with a password"
before=$(mails)
(cd "$H" && timeout 120 ./tavw >"$WORK/run-delay.out" 2>&1) || fail "the delaying run ended with $?"
cmp -s "$H/netmail/5.msg" "$WORK/delayed.msg" &&
    pass "a message that may not be converted now stays in the folder unchanged" ||
    fail "the delayed message: $(ls -la "$H/netmail")"
[ "$(mails)" -eq "$before" ] && pass "nothing is sent for it" || fail "sent although delayed"
grep -rl "Delayed then gated" "$H/outbound" >/dev/null 2>&1 && fail "the delayed message was packed for FTN" ||
    pass "the delayed message is not packed for FTN"
"$GWHOME" "$H" "$PORT" 0x28 || fail "gateway home without the password"
touch -d '1 minute ago' "$H/netmail/5.msg" "$H/outbound"/* 2>/dev/null
(cd "$H" && timeout 120 ./tavw >"$WORK/run-kill.out" 2>&1) || fail "the gating run ended with $?"
[ "$(with_subject 'Delayed then gated')" -eq 1 ] && pass "the message is gated once allowed" ||
    fail "gated copies: $(with_subject 'Delayed then gated')"
[ ! -e "$H/netmail/5.msg" ] && pass "the gated stored message is deleted after acceptance" ||
    fail "the stored message stays: $(ls -la "$H/netmail")"

# Held netmail of our own (attribute hold; the entry's node 2:5020/7 made the own address) stays held
# while general.tav byte 1553 bit 5 is clear; with it set, held mail goes and the message is gated.
"$SETTINGS_HOME" "$H" aka 2:5020/7 || fail "settings"
$PY - "$WORK/folder.orig" "$WORK/held.msg" <<'PY'
import struct, sys
d = bytearray(open(sys.argv[1], 'rb').read())
d[72:144] = b'Held mail of our own'.ljust(72, b'\0')
struct.pack_into('<H', d, 186, 0x0201)  # private, hold
open(sys.argv[2], 'wb').write(bytes(d))
PY
cp "$WORK/held.msg" "$H/netmail/6.msg"
touch -d '1 minute ago' "$H/netmail/6.msg" "$H/outbound"/* 2>/dev/null
(cd "$H" && timeout 120 ./tavw >"$WORK/run-held.out" 2>&1) || fail "the run with held mail ended with $?"
[ "$(with_subject 'Held mail of our own')" -eq 0 ] && pass "held netmail of our own stays held" ||
    fail "held netmail: $(with_subject 'Held mail of our own') sent"
rule=$(od -An -tu1 -j1553 -N1 "$H/general.tav" | tr -d ' ')
"$SETTINGS_HOME" "$H" flavour $((rule | 32)) || fail "settings"
touch -d '1 minute ago' "$H/netmail/6.msg" "$H/outbound"/* 2>/dev/null
(cd "$H" && timeout 120 ./tavw >"$WORK/run-held2.out" 2>&1) || fail "the run letting held mail go ended with $?"
[ "$(with_subject 'Held mail of our own')" -eq 1 ] && pass "with 1553 bit 5 the held netmail is gated" ||
    fail "held netmail with 1553 bit 5: $(with_subject 'Held mail of our own') copies"

[ "$FAILS" -eq 0 ] || { echo "log:"; tail -40 "$LOG"; echo "$FAILS failures"; exit 1; }
echo "all passed"
