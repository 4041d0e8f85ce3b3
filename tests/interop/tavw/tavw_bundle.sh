#!/bin/bash
# A node packed with a new home's default packer (ZIP): the mail packet queued for it in the outbound
# reaches binkd inside a bundle that unzip opens, with the packet byte for byte.
# Usage: tavw_bundle.sh TAVW MKHOME BINKP_HOME TAV_DAT
set -u
. "$(dirname "$0")/lib.sh"
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
BINKP_HOME=$(readlink -f "$3")
TAVDAT=$4
BINKD=$(command -v binkd || ls /usr/sbin/binkd 2>/dev/null)
for p in "$BINKD" crashwrite unzip 7z; do
    if [ -z "$p" ] || ! command -v "$p" >/dev/null; then
        [ "${CI:-}" = "true" ] && { echo "FAIL: ${p:-binkd} is not installed"; exit 1; }
        echo "${p:-binkd} not installed: skipped"
        exit 77
    fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
WORK=$(mktemp -d /tmp/tavw_bundle.XXXXXX)
H=$WORK/home
B=$WORK/binkd
FAILS=0
BINKD_PID=
cleanup() {
    [ -n "$BINKD_PID" ] && kill -9 "$BINKD_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

OUR_PORT=$(free_port)
BINKD_PORT=$(free_port)
mkdir -p "$H" "$B"/{outb,inb,inbu,tmp} "$WORK/in"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
"$BINKP_HOME" "$H" "$OUR_PORT" "127.0.0.1:$BINKD_PORT" secret "" - pack || { echo "binkp home failed"; exit 1; }

# A netmail packet for binkd's node 2:5020/2 (139c0002) as the tosser leaves it.
printf 'Packed for binkd.\n' >"$WORK/text"
(cd "$WORK/in" && crashwrite DIR . FROMNAME 'Sysop' FROMADDR 2:5020/1 TONAME 'Peer' TOADDR 2:5020/2 \
    SUBJECT 'In a bundle' PKTFROMADDR 2:5020/1 PKTTOADDR 2:5020/2 TEXT "$WORK/text" >/dev/null) || fail "crashwrite"
cp "$WORK"/in/*.pkt "$WORK/sent.pkt"
mv "$WORK"/in/*.pkt "$H/outbound/139c0002.out"
touch -d '1 minute ago' "$H/outbound/139c0002.out"

binkd_conf secret "$OUR_PORT"
"$BINKD" -s -q "$B/binkd.conf" >/dev/null 2>&1 &
BINKD_PID=$!
wait_for 10 listening "$BINKD_PORT" || fail "binkd does not listen"
(cd "$H" && timeout 60 ./tavw -s 2:5020/2 >"$WORK/tavw.out" 2>&1) || fail "tavw -s ended with $?: $(tail -5 "$WORK/tavw.out")"

BUNDLE=$(ls "$B"/inb/* 2>/dev/null | head -1)
[ -n "$BUNDLE" ] && pass "binkd received $(basename "$BUNDLE")" ||
    fail "nothing in binkd's inbound: $(ls -la "$B"/inb "$B"/inbu; tail -20 "$B/binkd.log")"
if [ -n "$BUNDLE" ]; then
    unzip -tq "$BUNDLE" >/dev/null && pass "unzip opens the bundle" || fail "unzip: $(unzip -t "$BUNDLE" 2>&1 | tail -3)"
    NAMES=$(unzip -Z1 "$BUNDLE" 2>/dev/null)
    [ "$(printf '%s\n' "$NAMES" | wc -l)" -eq 1 ] && case "$NAMES" in *.pkt|*.PKT) true ;; *) false ;; esac &&
        pass "it holds one packet ($NAMES)" || fail "bundle holds: $NAMES"
    unzip -p "$BUNDLE" "$NAMES" | cmp -s - "$WORK/sent.pkt" && pass "the packet is byte-identical" ||
        fail "the packet in the bundle differs"
fi
[ ! -e "$H/outbound/139c0002.out" ] && pass "the outbound packet is gone once sent" ||
    fail "the packet stays in the outbound"
[ "$FAILS" -eq 0 ]
