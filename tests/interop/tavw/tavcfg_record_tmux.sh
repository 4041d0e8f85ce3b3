#!/bin/bash
# tavcfg's "input.rec" under tmux: a run recorded with "-rc" (the help opened, a link followed and gone
# back, an editor's notice, Esc) is played with "-r" in a fresh copy of the same home and gives the same
# screens in the same order (the same terminal output byte for byte) and the same files; the recording is 0600; "-r" without the file says so on
# standard error and runs live.
# Usage: tavcfg_record_tmux.sh MKHOME
set -u
MKHOME=$(readlink -f "$1")
export CORVANE_CONFIG_KEY="Corvane test key for the configuration scrambler"
WORK=$(mktemp -d /tmp/tavcfg_rec.XXXXXX)
SOCK=corvane-tavcfgrec-$$
PANE=cfg
cleanup() {
    t kill-server 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"
need_tmux
FAILS=0

# run_in DIR STREAM ARGS...: tavcfg in the pane, everything it writes to the terminal kept in STREAM
# (the program waits on a FIFO until the pipe is on).
run_in() {
    local dir=$1 stream=$2
    shift 2
    rm -f "$WORK/go"
    mkfifo "$WORK/go"
    {
        echo "read -r _ <'$WORK/go'"
        echo "cd '$dir'"
        echo "ASAN_OPTIONS=detect_leaks=0 ./tavcfg $* >'$WORK/out' 2>'$WORK/err'"
        echo 'echo "rc=$?"'
        echo 'exec sleep 600'
    } >"$WORK/run.sh"
    t kill-session -t "$PANE" 2>/dev/null
    pane_start "$PANE" "$WORK/run.sh" || { echo "tmux did not start"; exit 1; }
    t pipe-pane -t "$PANE" "cat >'$stream'"
    echo >"$WORK/go"
}
# in_order FILE TEXT...: the texts occur in the file one after another.
in_order() {
    local file=$1 at=0 n
    shift
    for s in "$@"; do
        n=$(grep -aobF -- "$s" "$file" | awk -F: -v a="$at" '$1 >= a { print $1; exit }')
        [ -n "$n" ] || { echo "not in order: [$s]"; return 1; }
        at=$((n + 1))
    done
}
sums() { (cd "$1" && md5sum general.tav nodes.tav wdialup.tav 2>/dev/null; ls | grep -c '\.ns$'); }
# The screens of the scenario, in order.
SCREENS=("Main menu" "Each line opens one part" "Help on help" "Each line opens one part" "Command" "rc=0")

"$MKHOME" "$WORK/start" >"$WORK/mk.out" 2>&1 || { echo "tavmkhome failed"; cat "$WORK/mk.out"; exit 1; }
cp -a "$WORK/start" "$WORK/rec"
cp -a "$WORK/start" "$WORK/play"
cp -a "$WORK/start" "$WORK/live"

run_in "$WORK/rec" "$WORK/rec.stream" -rc
seen=0
shows "${SCREENS[0]}" && seen=1
keys F1
shows "${SCREENS[1]}" && seen=$((seen + 1))
keys Enter
shows "${SCREENS[2]}" && seen=$((seen + 1))
keys b
gone "${SCREENS[2]}" && shows "${SCREENS[3]}" && seen=$((seen + 1))
keys Escape
gone "${SCREENS[1]}"
# The events list (menu item 12, screen row 17), opened by two clicks and left at once.
click 28 17
click 28 17
shows "${SCREENS[4]}" && seen=$((seen + 1))
keys Escape
gone "${SCREENS[4]}"
keys Escape
shows "${SCREENS[5]}" && seen=$((seen + 1))
[ $seen -eq 6 ] && pass "the scenario runs under recording" || { fail "recorded scenario: $seen of 6 screens"; cat "$WORK/screen"; }
cp "$WORK/screen" "$WORK/rec.screen"
REC=$WORK/rec/input.rec
[ "$(stat -c %a "$REC" 2>/dev/null)" = 600 ] && pass "input.rec is 0600" || fail "input.rec mode $(stat -c %a "$REC" 2>&1)"
[ "$(stat -c %s "$REC")" -ge 80 ] && pass "every key is recorded" || fail "input.rec holds $(stat -c %s "$REC") bytes"

# Playback: no key is sent; the run ends on its own, showing the recorded screens in the same order.
cp "$REC" "$WORK/play/input.rec"
run_in "$WORK/play" "$WORK/play.stream" -r
TMUX_WAIT=60 shows "rc=0" && pass "playback ends on its own" || { fail "playback did not end"; cat "$WORK/err"; }
in_order "$WORK/rec.stream" "${SCREENS[@]:0:5}" && pass "the recording's screens in order" || fail "recorded screens"
in_order "$WORK/play.stream" "${SCREENS[@]:0:5}" && pass "playback shows the recorded screens in order" ||
    fail "played screens"
cmp -s "$WORK/screen" "$WORK/rec.screen" && pass "the last screen is the same" || fail "last screens differ"
cmp -s "$WORK/rec.stream" "$WORK/play.stream" && pass "playback writes the recorded run's terminal output byte for byte" ||
    fail "the terminal output differs: $(cmp "$WORK/rec.stream" "$WORK/play.stream" 2>&1)"
[ "$(sums "$WORK/rec")" = "$(sums "$WORK/play")" ] && [ "$(sums "$WORK/play")" = "$(sums "$WORK/start")" ] &&
    pass "the same result files" || fail "result files differ"
cmp -s "$REC" "$WORK/play/input.rec" && pass "playback leaves input.rec as it was" || fail "input.rec changed"

# "-r" without input.rec: a message on standard error, then live keys.
run_in "$WORK/live" "$WORK/live.stream" -r
shows "Main menu" && keys Escape
shows "rc=0" && pass "without input.rec the keys are live" || fail "no live input after a missing input.rec"
grep -qF "input.rec" "$WORK/err" && pass "the missing file is named on standard error" ||
    fail "no message: $(cat "$WORK/err")"

if [ $FAILS -ne 0 ]; then
    echo "$FAILS failures; pane:"
    cat "$WORK/screen"
    exit 1
fi
echo "all passed"
