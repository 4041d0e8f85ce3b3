#!/bin/bash
# The system identity typed into tavcfg under tmux (sysop, system name, location, nodelist flags) and
# kept at exit reaches binkd: tavw's call presents them as its SYS, ZYZ, LOC and NDL lines, which
# binkd logs.
# Usage: tavcfg_identity_binkd.sh TAVW MKHOME BINKP_HOME TAV_DAT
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
WORK=$(mktemp -d /tmp/tavcfg_identity.XXXXXX)
H=$WORK/home
B=$WORK/binkd
SOCK=corvane-identity-$$
PANE=cfg
FAILS=0
BINKD_PID=
cleanup() {
    [ -n "$BINKD_PID" ] && kill -9 "$BINKD_PID" 2>/dev/null
    t kill-server 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"
need_tmux

OUR_PORT=$(free_port)
BINKD_PORT=$(free_port)
while [ "$BINKD_PORT" = "$OUR_PORT" ]; do BINKD_PORT=$(free_port); done
mkdir -p "$H" "$B"/{outb,inb,inbu,tmp}
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
"$BINKP_HOME" "$H" "$OUR_PORT" "127.0.0.1:$BINKD_PORT" secret || { echo "binkp home failed"; exit 1; }

# tavcfg: menu item 1, the identity screen; each text typed into its field; then kept at exit.
{
    echo "cd '$H'"
    echo "./tavcfg >'$WORK/out' 2>'$WORK/err'"
    echo 'echo "rc=$?"'
    echo 'exec sleep 600'
} >"$WORK/run.sh"
pane_start "$PANE" "$WORK/run.sh" || { echo "tmux did not start"; exit 1; }
shows "Main menu" || fail "no menu"
keys Enter
shows "System identity" || fail "no identity screen"
field() { # TEXT: the current field's text replaced, then Down to the next item
    keys Enter
    keys $(printf 'BSpace %.0s' $(seq 1 50))
    keys -l "$1"
    keys Enter
    shows "$1" || fail "the field does not show $1"
    keys Down
}
field "Jane Sysop"
field "Test BBS"
field "Loopback City"
field "CM,IBN"
field "SeCrEt"
keys Escape
gone "Nodelist flags"
keys Escape
shows "Keep the changes?" || fail "no question at the end"
keys Enter
shows "rc=0" && pass "tavcfg kept the identity" || fail "tavcfg did not end: $(cat "$WORK/err")"

# binkd answers; one call of tavw presents the identity.
binkd_conf secret "$OUR_PORT"
"$BINKD" -s -q "$B/binkd.conf" >/dev/null 2>&1 &
BINKD_PID=$!
wait_for 10 listening "$BINKD_PORT" || fail "binkd does not listen"
(cd "$H" && timeout 60 ./tavw -f 2:5020/2 >"$WORK/tavw.out" 2>&1)
for line in "SYS Test BBS" "ZYZ Jane Sysop" "LOC Loopback City" "NDL CM,IBN"; do
    wait_for 10 grep -qF -- "$line" "$B/binkd.log" && pass "binkd logs $line" ||
        fail "binkd does not log $line: $(tail -20 "$B/binkd.log"; cat "$WORK/tavw.out")"
done
[ $FAILS -eq 0 ] || exit 1
echo "all passed"
