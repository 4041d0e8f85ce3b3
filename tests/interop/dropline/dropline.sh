#!/bin/bash
# dropline in a tmux pane (own server, 80x25) and headless, against a stand-in pppd with a peers fixture:
# the drop at the end of the time, OFF and ON again, pid files that name no pppd of ours, no phonebook
# entries, and Debian's poff finding the same stand-in as our rule does.
# Usage: dropline.sh DROPLINE FAKE_PPPD
set -u
DROPLINE=$(readlink -f "$1")
FAKE=$(readlink -f "$2")
for tool in tmux poff ps; do
    if ! command -v "$tool" >/dev/null; then
        [ "${CI:-}" = true ] && { echo "$tool is missing (see scripts/packages.txt)"; exit 1; }
        echo "$tool is not installed"
        exit 77
    fi
done
WORK=$(mktemp -d /tmp/dropline.XXXXXX)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export TAV_PPP_RUN_DIR=$WORK/run TAV_PPP_PEERS_DIR=$WORK/peers
unset TAV_PPPD
RUNS=0
SOCK=corvane-dropline-$$-0
t() { tmux -L "$SOCK" -f /dev/null "$@"; }
PIDS=()
cleanup() {
    t kill-server 2>/dev/null
    for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT
. "$(dirname "$0")/../tavw/lib.sh"
FAILS=0
# A peer name of this run's own: poff finds its line among every process of the machine, and another
# run of this test at the same time has a stand-in of its own.
PEER=testpeer$$

mkdir -p "$WORK/run" "$WORK/peers/sub" "$WORK/bin"
: >"$WORK/peers/$PEER"
: >"$WORK/peers/.hidden"
# The INI file is the program's path with ".ini": a copy of its own keeps the tests' settings apart.
cp "$DROPLINE" "$WORK/bin/dropline"
D=$WORK/bin/dropline
TERMED=$WORK/run/ppp-$PEER.term

# line_up: the stand-in as pppd's "call" form starts it, its argv[0] "pppd".
line_up() {
    rm -f "$TERMED"
    (exec -a pppd "$FAKE" call "$PEER") &
    LINE=$!
    PIDS+=("$LINE")
    wait_for 10 exists "$WORK/run/ppp-$PEER.pid" || fail "the stand-in wrote no pid file"
}
termed() { [ -e "$TERMED" ]; }
screen_has() {
    t capture-pane -p -t drop >"$WORK/screen" 2>/dev/null
    grep -qF -- "$1" "$WORK/screen"
}
# in_pane WORDS...: dropline in a fresh tmux server; its exit code goes to $WORK/rc.
in_pane() {
    rm -f "$WORK/rc"
    cat >"$WORK/run.sh" <<SCRIPT
"$D" $*
echo \$? >"$WORK/rc"
exec sleep 600
SCRIPT
    t kill-server 2>/dev/null
    RUNS=$((RUNS + 1))
    SOCK=corvane-dropline-$$-$RUNS
    t new-session -d -s drop -x 80 -y 25 "bash $WORK/run.sh" || fail "tmux did not start"
}
ended() { [ -e "$WORK/rc" ]; }

# /S:2 drops within 3 s and ends; the window and the terminal title show the time.
line_up
in_pane /S:2
wait_for 5 screen_has "Drop-Line is ON  00:00:0" && screen_has "Click here to stop" && screen_has "F1 for Help" &&
    pass "the window: ON, the time, the two lines" || fail "window: $(cat "$WORK/screen")"
shown=$(date +%s%N) # dropline runs by now: the drop is due 2 s after its start
title=$(t display-message -p -t drop '#{pane_title}')
case "$title" in "Drop-Line is ON  00:00:0"*) pass "the terminal title" ;; *) fail "title: $title" ;; esac
wait_for 10 termed && dropped=$(date +%s%N) && wait_for 5 ended && pass "/S:2: the line dropped and dropline ended" ||
    fail "/S:2: no drop"
took=$(((${dropped:-0} - shown) / 1000000))
((took <= 3000)) && pass "within 3 s" || fail "dropped $took ms after the window showed"
[ "$(cat "$WORK/rc" 2>/dev/null)" = 0 ] || fail "exit code $(cat "$WORK/rc" 2>/dev/null)"

# OFF before the time prevents the drop; ON after it drops at the next tick. Space, then a click.
line_up
in_pane /S:2
wait_for 5 screen_has "Drop-Line is ON" || fail "not started"
t send-keys -t drop Space
wait_for 5 screen_has "Click here to start" && pass "space: OFF" || fail "space did not switch OFF"
sleep 3
! termed && running $LINE && pass "OFF: no drop after the time" || fail "dropped while OFF"
t send-keys -t drop -l $'\e[<0;5;3M'
t send-keys -t drop -l $'\e[<0;5;3m'
wait_for 5 termed && wait_for 5 ended && pass "a click: ON, the drop at the next tick" ||
    fail "ON after the time: no drop; $(cat "$WORK/screen")"

# F1 shows the help, a key closes it; Esc ends without a drop.
line_up
in_pane /M:5
wait_for 5 screen_has "Drop-Line is ON  00:05:00" || wait_for 5 screen_has "Drop-Line is ON  00:04:5" ||
    fail "/M:5 not shown"
t send-keys -t drop F1
wait_for 5 screen_has "read" && screen_has "but have no use here" && pass "F1: the help says the Strings are unused" ||
    fail "no help: $(cat "$WORK/screen")"
t send-keys -t drop x
wait_for 5 eval '! screen_has "Any key closes this help"' && screen_has "Click here to stop" || fail "help not closed"
t send-keys -t drop Escape
wait_for 5 ended && ! termed && pass "Esc ends without a drop" || fail "Esc"
kill "$LINE" 2>/dev/null

# A pid file naming a process of another name, and a stale pid, are never signalled (headless runs).
sleep 600 &
OTHER=$!
PIDS+=("$OTHER")
echo $OTHER >"$WORK/run/ppp-$PEER.pid"
timeout 20 "$D" /S:1 >"$WORK/headless.out" 2>&1
rc=$?
[ $rc -eq 0 ] && running $OTHER && pass "a process of another name is left alone" || fail "other name: rc $rc"
grep -q "Drop-Line is ON  00:00:01" "$WORK/headless.out" || fail "headless: no title line: $(cat "$WORK/headless.out")"
kill $OTHER
wait $OTHER 2>/dev/null
bash -c 'exit 0' &
STALE=$!
wait $STALE
echo $STALE >"$WORK/run/ppp-$PEER.pid"
timeout 20 "$D" /S:1 >/dev/null 2>&1
rc=$?
[ $rc -eq 0 ] && pass "a stale pid: nothing to drop, the end" || fail "stale pid: rc $rc"
rm -f "$WORK/run/ppp-$PEER.pid"

# No setting at all drops at once.
line_up
start=$SECONDS
timeout 20 "$D" >/dev/null 2>&1
termed && ((SECONDS - start <= 2)) && pass "no setting: dropped at once" || fail "no setting: no drop"

# No phonebook entries: the warning box; a key and the program ends.
mv "$WORK/peers" "$WORK/peers.away"
mkdir "$WORK/peers"
in_pane /S:1
wait_for 5 screen_has "No Dial-Up Entries Found" && screen_has "Warning" &&
    pass "no entries: the warning" || fail "no warning: $(cat "$WORK/screen")"
t send-keys -t drop Enter
wait_for 5 ended && pass "the warning taken, dropline ends" || fail "still running after the warning"
rmdir "$WORK/peers"
mv "$WORK/peers.away" "$WORK/peers"

# Debian's poff signals the same stand-in: its way of finding the line of a peer and ours agree.
line_up
poff "$PEER" >"$WORK/poff.out" 2>&1
rc=$?
[ $rc -eq 0 ] && wait_for 5 termed && pass "poff ends the same line" ||
    fail "poff: rc $rc, $(cat "$WORK/poff.out")"

if [ $FAILS -ne 0 ]; then
    echo "$FAILS failures"
    exit 1
fi
echo "all passed"
