#!/bin/bash
# The domain table under tmux: b (zone 2), x (1), a (2) are shown as x, a, b when the table opens; kept at
# exit, every address (own, main record, node, gateway AKA and entry) still names its domain when tavw's
# readers take the files back, and the Python reader takes general.tav and nodes.tav as one pair. Then a
# second domain of zone 2 takes every zone-2 address to the first one (a).
# Usage: tavcfg_domains_tmux.sh MKHOME DOMAINS_HOME READER.py
set -u
MKHOME=$(readlink -f "$1")
DOMAINS_HOME=$(readlink -f "$2")
READER=$(readlink -f "$3")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export CORVANE_CONFIG_KEY="Corvane test key for the configuration scrambler"
WORK=$(mktemp -d /tmp/tavcfg_domains.XXXXXX)
H=$WORK/home
SOCK=corvane-domains-$$
PANE=cfg
FAILS=0
cleanup() {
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
