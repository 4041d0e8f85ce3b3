#!/bin/bash
# One duplicate rule for every transport: binkd (2:5020/2, with the session password) sends a file to
# tavw -da; then the same node leaves the same file in its link directory and tavw -f polls it: the
# second copy is taken for a duplicate ("Duplicate ... deleted."), the inbound keeps one.
# Usage: tavw_dupe.sh TAVW MKHOME BINKP_HOME DUPE_HOME TAV_DAT
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
BINKP_HOME=$(readlink -f "$3")
DUPE_HOME=$(readlink -f "$4")
TAVDAT=$5
BINKD=$(command -v binkd || ls /usr/sbin/binkd 2>/dev/null)
if [ -z "$BINKD" ]; then
    [ "${CI:-}" = "true" ] && { echo "FAIL: binkd is not installed"; exit 1; }
    echo "binkd not installed: skipped"
    exit 77
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
WORK=$(mktemp -d /tmp/tavw_dupe.XXXXXX)
H=$WORK/home
B=$WORK/binkd
L=$WORK/link
FAILS=0
RES=
cleanup() {
    [ -n "$RES" ] && { kill -9 "$RES" && wait "$RES"; } 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"

OUR_PORT=$(free_port)
BINKD_PORT=$(free_port)
while [ "$BINKD_PORT" = "$OUR_PORT" ]; do BINKD_PORT=$(free_port); done
mkdir -p "$H" "$B"/{outb,inb,inbu,tmp,files} "$L"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
"$BINKP_HOME" "$H" "$OUR_PORT" "127.0.0.1:$BINKD_PORT" secret && "$DUPE_HOME" "$H" "$L" ||
    { echo "home failed"; exit 1; }
binkd_conf secret "$OUR_PORT"
head -c 54321 /dev/urandom >"$B/files/same.zip"
cp "$B/files/same.zip" "$WORK/same.zip"
echo "$B/files/same.zip" >"$B/outb/139c0001.flo"

# 1. By binkp: binkd calls the resident tavw.
(cd "$H" && exec ./tavw -da >>"$WORK/resident.out" 2>&1) &
RES=$!
wait_for 30 listening "$OUR_PORT" || { echo "FAIL: the listener did not start"; exit 1; }
timeout 60 "$BINKD" -p -q -P 2:5020/1@fidonet "$B/binkd.conf" >/dev/null 2>&1
wait_for 10 bash -c "cmp -s '$WORK/same.zip' '$H/secure/same.zip'" && pass "binkp brought the file" ||
    fail "binkp: $(ls -la "$H/secure" "$H/in") $(tail -5 "$B/binkd.log")"
: >"$H/flags/tavexit.now"
wait_for 20 bash -c "! kill -0 $RES 2>/dev/null" || fail "the resident did not end"
RES=

# 2. By the link: the same file from the same node.
cp "$WORK/same.zip" "$L/same.zip"
touch -d "-10 minutes" "$L/same.zip"
(cd "$H" && timeout 60 ./tavw -f >>"$WORK/run.out" 2>&1)
log_has "Duplicate same.zip" && pass "the link's copy is taken for a duplicate" ||
    fail "no duplicate: $(tail -15 "$H"/log/*.log)"
n=$(ls "$H/secure" "$H/in" | grep -c '^same\.')
[ "$n" = 1 ] && pass "one copy in the inbound" || fail "$n copies: $(ls "$H/secure" "$H/in")"
[ -e "$L/same.zip" ] && fail "the link's copy stayed in the link" || pass "the link's copy was taken"
echo "failures: $FAILS"
[ "$FAILS" -eq 0 ]
