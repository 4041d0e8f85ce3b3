#!/bin/bash
# Two tavw homes joined by a directory link: 2:5020/1 sends a file through its outbound into the shared
# directory, enciphered with the link key, 2:5020/2 polls it from there and deciphers it; a young busy flag of the other side keeps the poll away, a
# stale one (older than the 2 hours the homes are set to) is removed and the poll goes on. The node
# tracks receipts: A's send writes a manifest ahead of the file, B checks the file against it and its
# receipt report goes back through the link, where A applies it.
# Usage: tavw_dirlink.sh TAVW MKHOME DIRLINK_HOME TAV_DAT
set -u
. "$(dirname "$0")/lib.sh"
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
DIRLINK_HOME=$(readlink -f "$3")
TAVDAT=$4
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
WORK=$(mktemp -d /tmp/tavw_dirlink.XXXXXX)
A=$WORK/a
B=$WORK/b
L=$WORK/link
FAILS=0
trap 'rm -rf "$WORK"' EXIT
run() { # HOME OPTIONS...: one run of tavw in the home
    local h=$1
    shift
    (cd "$h" && timeout 60 ./tavw "$@" >>"$WORK/run.out" 2>&1)
}

mkdir -p "$A" "$B" "$L/a2b" "$L/b2a"
for h in "$A" "$B"; do
    "$MKHOME" "$h" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
    [ -e "$h/tav.dat" ] || cp "$TAVDAT" "$h/tav.dat"
    ln -sf "$TAVW" "$h/tavw"
done
"$DIRLINK_HOME" "$A" 1 2 "$L/a2b" "$L/b2a" receipts || { echo "link home A failed"; exit 1; }
"$DIRLINK_HOME" "$B" 2 1 "$L/b2a" "$L/a2b" receipts || { echo "link home B failed"; exit 1; }

# 1. A sends: a flow file for 2:5020/2, written just now, queues the file, the send task leaves it in
# the link directory.
head -c 30013 /dev/urandom >"$WORK/report.bin"
echo "$WORK/report.bin" >"$A/outb/139c0002.flo"
run "$A" -s
[ -e "$L/a2b/report.bin" ] && [ "$(stat -c %s "$L/a2b/report.bin")" = 30013 ] &&
    ! cmp -s "$WORK/report.bin" "$L/a2b/report.bin" && pass "A's file is in the link directory, enciphered" ||
    fail "send: $(ls -la "$L/a2b") $(tail -20 "$A"/log/*.log 2>/dev/null)"
mft=$(ls "$L"/a2b/*.mft 2>/dev/null | head -1)
[ -n "$mft" ] && head -1 "$mft" | grep -qx Manifest && grep -qx "name=report.bin" "$mft" &&
    grep -qx "crc=$(python3 -c 'import sys,zlib; print("%08X" % (0xFFFFFFFF ^ zlib.crc32(open(sys.argv[1],"rb").read())))' "$WORK/report.bin")" "$mft" &&
    pass "a plain manifest with the file's name and CRC went ahead of it" ||
    fail "manifest: $(ls -la "$L/a2b"); $(cat "$L"/a2b/*.mft 2>/dev/null)"

# 2. B polls while a young busy flag of the other side stands: nothing is taken.
: >"$L/a2b/a.bsy"
run "$B" -f
[ -e "$L/a2b/report.bin" ] && ! [ -e "$B/in/report.bin" ] && pass "a young busy flag is respected" ||
    fail "taken despite the busy flag: $(ls -la "$B/in" "$L/a2b")"

# 3. The flag grown stale: B's poll removes it and takes the file into its inbound and out of the link
# directory.
touch -d "-3 hours" "$L/a2b/a.bsy"
run "$B" -f
[ -e "$L/a2b/a.bsy" ] && fail "the stale busy flag stayed" || pass "the stale busy flag was removed"
cmp -s "$WORK/report.bin" "$B/in/report.bin" && pass "B polled the file byte for byte" ||
    fail "poll: $(ls -la "$B/in" "$L/a2b") $(tail -20 "$B"/log/*.log 2>/dev/null)"
[ -e "$L/a2b/report.bin" ] && fail "the source stayed in the link directory" || pass "the source left the link"
ls "$L"/a2b/*.mft >/dev/null 2>&1 && fail "the manifest stayed in the link directory" || pass "the manifest was read"

# 4. B's receipt report goes back through the link; A's poll applies it to its receipt copy.
run "$B" -s
rpt=$(ls "$L"/b2a/*.rpt 2>/dev/null | head -1)
[ -n "$rpt" ] && head -1 "$rpt" | grep -qx "Qorv receipt" && grep -Eq "^id=[0-9A-F]{16}-.* Ack$" "$rpt" &&
    pass "B checked the file against the manifest: its receipt report with an Ack is in the link directory" ||
    fail "no report: $(ls -la "$L/b2a" "$B/work" 2>&1) $(cat "$L"/b2a/*.rpt 2>/dev/null)"
run "$A" -f
grep -q "(+)" "$A"/log/*.log 2>/dev/null && pass "A applied the receipt to its copy of the sent file" ||
    fail "receipt not applied at A: $(tail -20 "$A"/log/*.log)"
ls "$L"/b2a/*.rpt >/dev/null 2>&1 && fail "the report stayed in the link directory" || pass "the report was taken"
echo "failures: $FAILS"
[ "$FAILS" -eq 0 ]
