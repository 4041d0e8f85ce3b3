#!/bin/bash
# tavw with its console screen in a tmux pane (own server, 80x25): the status window of event mode, the
# exit key, and a one-shot run; each ends with 0 and leaves no flag behind.
# Usage: tavw_tmux.sh TAVW MKHOME CONSOLE_ON TAV_DAT
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
CONSOLE_ON=$(readlink -f "$3")
TAVDAT=$4
command -v tmux >/dev/null 2>&1 || { echo "tmux is not installed"; exit 77; }
WORK=$(mktemp -d /tmp/tavw_tmux.XXXXXX)
H=$WORK/home
# Each run gets a server of its own: a new server on the name of one just killed may find it still
# going away and exit at once.
RUNS=0
SOCK=corvane-tavw-$$-0
t() { tmux -L "$SOCK" -f /dev/null "$@"; }
cleanup() {
    t kill-server 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

. "$(dirname "$0")/lib.sh"
FAILS=0
# Waits (bounded) until the pane shows a text.
wait_for() {
    local i=0
    while [ $i -lt 200 ]; do
        t capture-pane -p -t tavw >"$WORK/screen" 2>/dev/null
        grep -qF -- "$1" "$WORK/screen" && return 0
        sleep 0.1
        i=$((i + 1))
    done
    return 1
}

mkdir -p "$H"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
"$CONSOLE_ON" "$H" || { echo "cannot switch the console on"; exit 1; }
ln -sf "$TAVW" "$H/tavw"
rm -f "$H/server.tav"
FLAGS=$(ls -d "$H"/flag* | head -1)

run_in_pane() {
    cat >"$WORK/run.sh" <<SCRIPT
cd "$H"
ASAN_OPTIONS=detect_leaks=0 ./tavw $*
echo "rc=\$?"
exec sleep 600
SCRIPT
    t kill-server 2>/dev/null
    RUNS=$((RUNS + 1))
    SOCK=corvane-tavw-$$-$RUNS
    t new-session -d -s tavw -x 80 -y 25 "bash $WORK/run.sh" || fail "tmux did not start"
}

# Event mode: the status window with its event line, idle text and key help; Alt+X ends the run.
run_in_pane -da
wait_for "Waiting for the next event" && pass "status window shows the idle text" || fail "no status window"
grep -qF "Next event:" "$WORK/screen" && grep -qF "Alt+X exit" "$WORK/screen" && pass "labels and key help" ||
    fail "labels or key help missing"
t send-keys -t tavw M-d # a screen's key: the run goes on
t send-keys -t tavw M-x
wait_for "rc=0" && pass "Alt+X ends with 0" || fail "Alt+X did not end the run"
[ ! -e "$FLAGS/tavup.0" ] && [ ! -e "$FLAGS/tavbusy.0" ] && pass "flags removed" || fail "flags left: $(ls "$FLAGS")"
grep -q "Exit requested" "$H"/*.log "$H"/log/*.log 2>/dev/null && pass "exit logged" || fail "exit not logged"

# A one-shot run with the screen: one cycle, then the end.
run_in_pane
wait_for "rc=0" && pass "one-shot run with the screen ends with 0" || fail "one-shot run did not end"
[ ! -e "$FLAGS/tavup.0" ] && [ ! -e "$FLAGS/tavbusy.0" ] && pass "one-shot left no flags" || fail "flags left"

if [ $FAILS -ne 0 ]; then
    echo "$FAILS failures; pane:"
    cat "$WORK/screen"
    exit 1
fi
echo "all passed"
