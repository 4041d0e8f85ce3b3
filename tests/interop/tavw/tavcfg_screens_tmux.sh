#!/bin/bash
# The screen engine in a tmux pane (own server, 80x25) on test screens: hidden items move later rows up
# and take window rows off, links wrap, the current item in its colour, number fields clamp, a refused
# validation reopens its field, one click selects and a second acts, the close box is Esc, a caller with
# wrong letters gets a message.
# Usage: tavcfg_screens_tmux.sh DRIVER SOURCE
set -u
DRIVER=$(readlink -f "$1")
SOURCE=$(readlink -f "$2")
WORK=$(mktemp -d /tmp/tavcfg_screens.XXXXXX)
SOCK=corvane-cfgscreens-$$
PANE=s
cleanup() {
    t kill-server 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"
need_tmux
FAILS=0

run() {
    cat >"$WORK/run.sh" <<SCRIPT
cd "$WORK"
ASAN_OPTIONS=detect_leaks=0 "$DRIVER" "$SOURCE" $1 "$WORK/log" 2>"$WORK/err"
echo "rc=\$?"
exec sleep 600
SCRIPT
    rm -f "$WORK/log"
    t kill-session -t "$PANE" 2>/dev/null
    pane_start "$PANE" "$WORK/run.sh" || { echo "tmux did not start"; exit 1; }
}
logged() { wait_for 10 grep -qxF -- "$1" "$WORK/log"; }
line() { sed -n "$1p" "$WORK/screen"; }

# Items 2 and 3 hidden: the window (rows 3-12) loses row 3 and row 12, "Four" and its value move from
# row 7 to row 6.
run hidden
shows "Hidden" || { fail "no screen"; cat "$WORK/err"; }
line 4 | grep -qF "Hidden" && ! line 3 | grep -qF "Hidden" && pass "hidden items: one row off the top" ||
    fail "top row: $(line 3) / $(line 4)"
line 11 | grep -qF "╚" && ! line 12 | grep -qF "╚" && pass "hidden items: one row off the bottom" ||
    fail "bottom row: $(line 11) / $(line 12)"
line 6 | grep -qF "Four" && line 6 | grep -qF "v4" && pass "hidden items: Four and its value two rows up" ||
    fail "Four: $(line 6)"
grep -qF "Two" "$WORK/screen" || grep -qF "Three" "$WORK/screen" && fail "a hidden item is drawn" ||
    pass "hidden items are not drawn"
# The current item in scheme byte 3 (grey background), the others in byte 2 (blue).
[[ "$(row_attr One)" == *47m ]] && [[ "$(row_attr Four)" == *44m ]] && pass "the current item in its own colour" ||
    fail "current item colour: [$(row_attr One)] [$(row_attr Four)]"
keys Up Enter
logged "r=5 current=5" && pass "Up on item 1 reaches the last" || fail "Up on item 1: $(cat "$WORK/log")"
keys Down Enter
logged "r=1 current=1" && pass "Down on the last reaches item 1" || fail "Down on the last"
keys Down Enter
logged "r=4 current=4" && pass "Down skips the hidden items" || fail "Down over hidden items"
keys Escape
logged "end r=0" && pass "Esc ends with 0" || fail "Esc"

# Everything shown: the window keeps its rows; one click selects, a second acts; the close box is Esc.
run shown
shows "Hidden"
line 3 | grep -qF "Hidden" && line 7 | grep -qF "Four" && pass "shown items stay in their rows" ||
    fail "shown: $(line 3) / $(line 7)"
click 13 6
click 13 6
logged "r=3 current=3" && pass "one click selects, a second acts" || fail "mouse: $(cat "$WORK/log")"
[ "$(grep -c '^r=' "$WORK/log")" = 1 ] && pass "the first click only selected" || fail "the first click acted"
click 13 3
logged "end r=0" && pass "the close box acts as Esc" || fail "close box: $(cat "$WORK/log")"

# Fields: 0 and 999 into a field of 1-255; a refused text opens its field again at once.
run fields
shows "Fields"
keys Enter BSpace BSpace BSpace 0 Enter
keys Down Enter b a d Enter
logged "check bad" && logged "r=2 current=2 level=1 name=" && pass "0 stores 1; a refused validation returns its item" ||
    fail "fields: $(cat "$WORK/log")"
keys o k Enter
logged "check ok" && pass "the field opened again without a key" || fail "no second check: $(cat "$WORK/log")"
keys Up Enter BSpace 9 9 9 Enter Escape
logged "level=255 name=ok checks=2" && pass "999 stores 255; the accepted text is stored" ||
    fail "fields end: $(cat "$WORK/log")"

# A caller whose variables differ from the screen's letters: a message, no screen.
run letters
shows "does not fit its caller" && check "wrong letters give a message" 'it takes "II", the caller gives "i"' ||
    fail "no message for wrong letters"
keys Space
logged "end r=-1" && pass "wrong letters return -1" || fail "wrong letters: $(cat "$WORK/log")"

if [ $FAILS -ne 0 ]; then
    echo "$FAILS failures; pane:"
    cat "$WORK/screen"
    cat "$WORK/err"
    exit 1
fi
echo "all passed"
