#!/bin/bash
# The domain table under tmux: b (zone 2), x (1), a (2) are shown as x, a, b when the table opens; kept at
# exit, every address (own, main record, node, gateway AKA and entry) still names its domain when tavw's
# readers take the files back, and the Python reader takes general.tav and nodes.tav as one pair. Then a
# second domain of zone 2 takes every zone-2 address to the first one (a). Between the two, binkd calls
# tavw's listener and logs the addresses with the domains tavw presents.
# Usage: tavcfg_domains_tmux.sh MKHOME DOMAINS_HOME READER.py TAVW SETTINGS_HOME
set -u
MKHOME=$(readlink -f "$1")
DOMAINS_HOME=$(readlink -f "$2")
READER=$(readlink -f "$3")
TAVW=$(readlink -f "$4")
SETTINGS_HOME=$(readlink -f "$5")
BINKD=$(command -v binkd || ls /usr/sbin/binkd 2>/dev/null)
if [ -z "$BINKD" ]; then
    [ "${CI:-}" = "true" ] && { echo "FAIL: binkd is not installed"; exit 1; }
    echo "binkd not installed: skipped"
    exit 77
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export CORVANE_CONFIG_KEY="Corvane test key for the configuration scrambler"
WORK=$(mktemp -d /tmp/tavcfg_domains.XXXXXX)
H=$WORK/home
SOCK=corvane-domains-$$
PANE=cfg
FAILS=0
RES=
BINKD_PID=
cleanup() {
    [ -n "$RES" ] && kill -9 "$RES" 2>/dev/null
    [ -n "$BINKD_PID" ] && kill -9 "$BINKD_PID" 2>/dev/null
    t kill-server 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"
need_tmux

"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
"$DOMAINS_HOME" "$H" || { echo "domains home failed"; exit 1; }
run_cfg() {
    {
        echo "cd '$H'"
        echo "./tavcfg >'$WORK/out' 2>'$WORK/err'"
        echo 'echo "rc=$?"'
        echo 'exec sleep 600'
    } >"$WORK/run.sh"
    t kill-session -t "$PANE" 2>/dev/null
    pane_start "$PANE" "$WORK/run.sh" || { echo "tmux did not start"; exit 1; }
    shows "Main menu" || fail "no menu"
    # Menu item 4 (screen row 9): two clicks open the FTN addresses; item 3 the domains.
    click 28 9
    click 28 9
    shows "Zone map..." || fail "no FTN addresses screen"
    keys Down Down Enter
    shows "Domain" || fail "no domain table"
}
leave_keeping() {
    keys Escape
    gone "Zone map..."
    keys Escape
    shows "Keep the changes?" || fail "no question"
    keys Enter
    shows "rc=0" || fail "tavcfg did not end: $(cat "$WORK/err")"
}

run_cfg
capture
x=$(grep -n "    1  x" "$WORK/screen" | cut -d: -f1)
a=$(grep -n "    2  a" "$WORK/screen" | cut -d: -f1)
b=$(grep -n "    2  b" "$WORK/screen" | cut -d: -f1)
[ -n "$x" ] && [ -n "$a" ] && [ -n "$b" ] && [ "$x" -lt "$a" ] && [ "$a" -lt "$b" ] &&
    pass "the table opens as x, a, b" || { fail "table order"; cat "$WORK/screen"; }
keys Escape
leave_keeping
"$DOMAINS_HOME" --show "$H" >"$WORK/show" 2>&1 || fail "tavw's readers: $(cat "$WORK/show")"
want="domains=x,a,b,
own=a,x,b
main=a
node=b,x
gateway=a
entries=x"
[ "$(cat "$WORK/show")" = "$want" ] && pass "every address still names its domain (tavw's readers)" ||
    { fail "addresses after the sort"; cat "$WORK/show"; }
/usr/bin/python3 "$READER" --check-pair "$H" >"$WORK/reader.out" 2>&1 && pass "the Python reader takes the pair" ||
    fail "Python reader: $(cat "$WORK/reader.out")"

# binkd (2:5020/2@a) calls tavw -da's listener and logs the addresses tavw presents, each with its domain.
PORT=$(free_port)
B=$WORK/binkd
mkdir -p "$B"/{outx,outa,outb,inb,inbu,tmp}
cat >"$B/binkd.conf" <<CONF
log $B/binkd.log
loglevel 6
domain x $B/outx 1
domain a $B/outa 2
domain b $B/outb 2
address 2:5020/2@a
sysname "binkd peer"
sysop "Test Sysop"
location "loopback"
nodeinfo TCP,BINKP
timeout 20s
connect-timeout 10s
inbound $B/inb
inbound-nonsecure $B/inbu
temp-inbound $B/tmp
node 2:5020/1@a 127.0.0.1:$PORT -
CONF
ln -sf "$TAVW" "$H/tavw"
"$SETTINGS_HOME" "$H" listener "$PORT" || fail "the listener"
(cd "$H" && exec ./tavw -da >"$WORK/tavw.out" 2>&1) &
RES=$!
wait_for 30 listening "$PORT" || fail "tavw's listener: $(cat "$WORK/tavw.out")"
timeout 60 "$BINKD" -p -P 2:5020/1@a -q "$B/binkd.conf" >/dev/null 2>&1
for a in 2:5020/1@a 1:100/1@x 2:5020/2@b; do
    grep -q "addr: $a\b" "$B/binkd.log" && pass "binkd logs $a" ||
        fail "binkd does not log $a: $(grep addr: "$B/binkd.log")"
done
touch "$H/flags/tavexit.now"
wait_for 30 bash -c "! kill -0 $RES 2>/dev/null" || fail "tavw did not end"
RES=

# A second domain of zone 2, c, on the new-entry line after the three.
run_cfg
keys Down Down Down Enter
keys -l 2
keys Enter
keys -l c
keys Enter
shows "    2  c" || fail "no entry c"
keys Escape
leave_keeping
"$DOMAINS_HOME" --show "$H" >"$WORK/show" 2>&1 || fail "tavw's readers: $(cat "$WORK/show")"
want="domains=x,a,b,c,
own=a,x,a
main=a
node=a,x
gateway=a
entries=x"
[ "$(cat "$WORK/show")" = "$want" ] && pass "every zone-2 address names the first zone-2 domain" ||
    { fail "addresses after the second zone-2 domain"; cat "$WORK/show"; }
[ $FAILS -eq 0 ] || exit 1
echo "all passed"
