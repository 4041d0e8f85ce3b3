#!/bin/sh
# console_demo under tmux (own server, 80x25): the screen as drawn, redraws after resizes, Alt+T and a
# bracketed paste reaching the waiting window, a hotkey raising the other group, and the terminal as
# it was once the demo has ended.
set -u
demo=$1
expected=$2
command -v tmux >/dev/null 2>&1 || { echo "tmux is not installed"; exit 77; }
work=$(mktemp -d)
sock=corvane-console-$$
t() { tmux -L "$sock" -f /dev/null "$@"; }
cleanup() {
    t kill-server 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    echo "--- pane:"
    cat "$work/screen" 2>/dev/null
    exit 1
}

# Waits until the pane shows a text, or until it equals a file; a bounded wait, not a timing check.
wait_for() {
    i=0
    while [ $i -lt 150 ]; do
        t capture-pane -p -t demo >"$work/screen" 2>/dev/null
        grep -qF -- "$1" "$work/screen" && return 0
        sleep 0.1
        i=$((i + 1))
    done
    return 1
}
wait_screen() {
    i=0
    while [ $i -lt 150 ]; do
        t capture-pane -p -t demo >"$work/screen" 2>/dev/null
        cmp -s "$work/screen" "$1" && return 0
        sleep 0.1
        i=$((i + 1))
    done
    diff "$1" "$work/screen"
    return 1
}

cat >"$work/run.sh" <<SCRIPT
stty -g >"$work/stty.before"
echo BEFORE
ASAN_OPTIONS=detect_leaks=0 "$demo"
echo "rc=\$?"
stty -g >"$work/stty.after"
echo AFTER
exec sleep 600
SCRIPT

t new-session -d -s demo -x 80 -y 25 "sh $work/run.sh" || fail "tmux did not start"
wait_for "Demo started" || fail "the demo did not draw"
wait_screen "$expected" || fail "the screen is not the expected one"

# Smaller: the top left part is drawn again. Larger: all of it, the rest blank. Back: as before.
head -n 12 "$expected" >"$work/expected-12"
t resize-window -t demo -x 80 -y 12
wait_screen "$work/expected-12" || fail "no redraw after shrinking"
cp "$expected" "$work/expected-30"
printf '\n\n\n\n\n' >>"$work/expected-30"
t resize-window -t demo -x 100 -y 30
wait_screen "$work/expected-30" || fail "no redraw after growing"
t resize-window -t demo -x 80 -y 25
wait_screen "$expected" || fail "no redraw after going back to 80x25"

# Alt+T reaches the waiting window as the extended key 0x14.
t send-keys -t demo M-t
wait_for "key extended 0x1400" || fail "Alt+T did not arrive as 0x1400"

# The clipboard: a bracketed paste arrives as typed keys.
t set-buffer -b clip "hi!"
t paste-buffer -p -b clip -t demo
wait_for "Typed: hi!" || fail "the paste did not arrive as typed keys"

# F1 is group one's hotkey: group one comes to the front and the key itself is not delivered.
t send-keys -t demo F1
wait_for "  ║ Alt+X ends the demo                ║" || fail "F1 did not raise group one"
grep -q "0x3B00" "$work/screen" && fail "the hotkey was delivered as a key"

# Alt+X ends the demo; the terminal is as it was before.
t send-keys -t demo M-x
wait_for "AFTER" || fail "the demo did not end"
head -n 4 "$work/screen" >"$work/top"
printf 'BEFORE\nconsole_demo: done\nrc=0\nAFTER\n' | cmp -s - "$work/top" || fail "the normal screen did not come back"
grep -q "Corvane console demo" "$work/screen" && fail "the demo's screen is still shown"
cmp -s "$work/stty.before" "$work/stty.after" || fail "terminal modes differ after the demo"
modes=$(t display -p -t demo '#{alternate_on} #{cursor_flag} #{wrap_flag} #{mouse_any_flag}')
[ "$modes" = "0 1 1 0" ] || fail "terminal flags after the demo: $modes"
echo "console under tmux: ok"
