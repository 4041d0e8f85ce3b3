#!/bin/bash
# tavw -da beside the WinServer system, its queue files in the stand-in store: an event sends the mail
# bundle that "wc:\sem\pxobmail.dat" lists and the file in the store that "wc:\sem\pxobfat.dat"
# lists to binkd on 127.0.0.1 (byte-identical), the records in the store end deleted and done, the files
# are deleted as the records ask; a store whose root is not set makes no scan and no local "wc:" file.
# Usage: tavw_winserver.sh TAVW MKHOME BINKP_HOME WINSERVER_HOME TAV_DAT
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
BINKP_HOME=$(readlink -f "$3")
WINSERVER_HOME=$(readlink -f "$4")
TAVDAT=$5
BINKD=$(command -v binkd || ls /usr/sbin/binkd 2>/dev/null)
if [ -z "$BINKD" ]; then
    [ "${CI:-}" = "true" ] && { echo "FAIL: binkd is not installed"; exit 1; }
    echo "binkd not installed: skipped"
    exit 77
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
WORK=$(mktemp -d /tmp/tavw_winserver.XXXXXX)
H=$WORK/home
B=$WORK/binkd
S=$WORK/store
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

mkdir -p "$H" "$B"/{outb,inb,inbu,tmp} "$WORK/files" "$S/Sem"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
"$BINKP_HOME" "$H" "$OUR_PORT" "127.0.0.1:$BINKD_PORT" secret || { echo "binkp home failed"; exit 1; }
"$WINSERVER_HOME" "$H" "$WORK/files" || { echo "winserver home failed"; exit 1; }
FLAGS=$H/flags

binkd_conf secret "$OUR_PORT"

# The WinServer system's mail file: one PxMailRecord (133 bytes) for 2:5020/2, delete after sending.
head -c 30013 /dev/urandom >"$WORK/files/0000ffff.mo0"
cp "$WORK/files/0000ffff.mo0" "$WORK/bundle.orig"
python3 - "$S/Sem/pxobmail.dat" "$WORK/mail.expected" <<'PY'
import struct, sys
r = bytearray(133)
r[5:17] = b'0000ffff.mo0'
struct.pack_into('<4H', r, 17, 2, 5020, 2, 0)
struct.pack_into('<I', r, 29, 0x20)
struct.pack_into('<H', r, 131, 0x1234)
open(sys.argv[1], 'wb').write(bytes(r))
open(sys.argv[2].replace("expected", "orig"), "wb").write(bytes(r))
# After sending: deleted and done (mail.orig: the record as written).
struct.pack_into('<I', r, 0, 0xFFFFFFFF)
struct.pack_into('<I', r, 29, 0x820)
open(sys.argv[2], 'wb').write(bytes(r))
PY
# Its attach file (the access option's name): one PxAttachRecord (380 bytes) for 2:5020/2 naming a file
# in the store itself, delete after sending.
mkdir -p "$S/Sem/Files"
head -c 70001 /dev/urandom >"$S/Sem/Files/att.bin"
cp "$S/Sem/Files/att.bin" "$WORK/att.orig"
python3 - "$S/Sem/pxobfat.dat" "$WORK/attach.expected" <<'PY'
import struct, sys
r = bytearray(380)
struct.pack_into('<4H', r, 4, 2, 5020, 2, 0)
struct.pack_into('<I', r, 12, 0x20)
path = b'wc:\\sem\\files\\att.bin'
r[24] = len(path)
r[25:25 + len(path)] = path
struct.pack_into('<H', r, 378, 0x1234)
open(sys.argv[1], 'wb').write(bytes(r))
struct.pack_into('<I', r, 0, 0xFFFFFFFF)
struct.pack_into('<I', r, 12, 0x820)
open(sys.argv[2], 'wb').write(bytes(r))
PY
# Files changed in the last seconds may still be written: the scan pass would leave them for later.
touch -d '1 minute ago' "$WORK/files/0000ffff.mo0" "$S/Sem/pxobmail.dat" "$S/Sem/Files/att.bin" "$S/Sem/pxobfat.dat"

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

# 1. No store root: the binding fails as a missing library does, nothing is scanned or made locally.
(cd "$H" && unset CORVANE_WINSERVER_STORE && exec timeout 60 ./tavw >>"$WORK/oneshot.out" 2>&1)
log_has "Couldn't load WCSRV.DLL" && pass "without a store root the binding fails with its message" ||
    fail "no binding message: $(tail -20 "$H"/log/*.log)"
cmp -s "$S/Sem/pxobmail.dat" "$WORK/mail.orig" &&
    pass "the store's file is untouched" || fail "the store's file changed without a binding"
ls -d "$H"/wc:* "$H"/*/wc:* 2>/dev/null && fail "a local wc: file was made" || pass "no local wc: file"

# 2. With the store: the event's session sends the bundle the record lists.
BEFORE=$(cat "$H"/log/*.log | wc -l)
export CORVANE_WINSERVER_STORE=$S
"$BINKD" -s -q "$B/binkd.conf" >/dev/null 2>&1 &
BINKD_PID=$!
PIDS+=("$BINKD_PID")
wait_for 10 listening "$BINKD_PORT" || fail "binkd does not listen"
(cd "$H" && exec ./tavw -da >>"$WORK/resident.out" 2>&1) &
RES=$!
PIDS+=("$RES")
wait_for 20 listening "$OUR_PORT" || fail "no listener: $(cat "$WORK/resident.out")"
touch "$FLAGS/eventA.now"
wait_for 30 eval 'cmp -s "$WORK/bundle.orig" "$B/inb/0000ffff.mo0"' &&
    pass "the bundle listed in the store reached binkd byte-identical" ||
    fail "send: $(ls -la "$B/inb" "$B/inbu"; tail -30 "$H"/log/*.log)"
wait_for 10 cmp -s "$WORK/mail.expected" "$S/Sem/pxobmail.dat" &&
    pass "the record in the store is deleted and done" ||
    fail "record: $(od -An -tx1 -N40 "$S/Sem/pxobmail.dat")"
wait_for 10 absent "$WORK/files/0000ffff.mo0" && pass "the bundle was deleted after sending" ||
    fail "the bundle is still there"
wait_for 10 eval 'cmp -s "$WORK/att.orig" "$B/inb/att.bin"' &&
    pass "the attached file, itself in the store, reached binkd byte-identical" ||
    fail "attach: $(ls -la "$B/inb"; tail -30 "$H"/log/*.log)"
wait_for 10 cmp -s "$WORK/attach.expected" "$S/Sem/pxobfat.dat" &&
    pass "the attach record in the store is deleted and done" ||
    fail "attach record: $(od -An -tx1 -N40 "$S/Sem/pxobfat.dat")"
wait_for 10 absent "$S/Sem/Files/att.bin" && pass "the attached file was deleted in the store" ||
    fail "the attached file is still in the store"
cat "$H"/log/*.log | tail -n +$((BEFORE + 1)) | grep "Couldn't" && fail "a WinServer failure was logged" ||
    pass "the store was reached without a failure"

touch "$FLAGS/tavexit.now"
wait_for 30 eval '! kill -0 $RES 2>/dev/null' && pass "tavw ended on tavexit.now" || fail "tavw did not end"
echo "failures: $FAILS"
[ "$FAILS" -eq 0 ]
