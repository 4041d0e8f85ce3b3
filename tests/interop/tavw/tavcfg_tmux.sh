#!/bin/bash
# tavcfg in a tmux pane (own server, 80x25) on homes made by tavmkhome and by tavcfg itself: the header
# and the main menu, Esc leaving every file as it was, the busy flag against a second tavcfg, "-q", the
# keep and drop answers, a restore killed between two files; tavw -da starts on what tavcfg leaves. Then
# a missing or damaged tavcfg.dat, the node-file questions, and a tavw event due while tavcfg runs.
# Usage: tavcfg_tmux.sh MKHOME BIN_DIR READER.py SCREENS_HOME
set -u
MKHOME=$(readlink -f "$1")
BIN=$(readlink -f "$2")
READER=$(readlink -f "$3")
SCREENS_HOME=$(readlink -f "$4")
PY=/usr/bin/python3
# One key for every program of the test and the Python reader (47 characters, as the built-in one).
export CORVANE_CONFIG_KEY="Corvane test key for the configuration scrambler"
WORK=$(mktemp -d /tmp/tavcfg_tmux.XXXXXX)
SOCK=corvane-tavcfg-$$
PANE=cfg
TAVW_PID=
cleanup() {
    [ -n "$TAVW_PID" ] && kill "$TAVW_PID" 2>/dev/null
    t kill-server 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"
need_tmux
FAILS=0

# run_in DIR ARGS...: tavcfg started in DIR in the pane; the pane ends with "rc=N".
run_in() {
    local dir=$1
    shift
    {
        echo "cd '$dir'"
        echo "ASAN_OPTIONS=detect_leaks=0 ${ENVS:-} ./tavcfg $* >'$WORK/out' 2>'$WORK/err'"
        echo 'echo "rc=$?"'
        echo 'exec sleep 600'
    } >"$WORK/run.sh"
    t kill-session -t "$PANE" 2>/dev/null
    pane_start "$PANE" "$WORK/run.sh" || { echo "tmux did not start"; exit 1; }
}
sums() { (cd "$1" && md5sum general.tav nodes.tav 2>/dev/null; ls "$1" | grep -c '\.ns$'); }
# tavw_starts DIR: tavw -da runs there headless until tavexit.now, and ends with 0.
tavw_starts() {
    local dir=$1
    (cd "$dir" && ASAN_OPTIONS=detect_leaks=0 exec ./tavw -da >"$WORK/tavw.out" 2>&1) &
    TAVW_PID=$!
    H=$dir
    if wait_for 20 log_has "Waiting for the next event\|Corvane"; then
        touch "$dir/flags/tavexit.now"
        wait_for 20 bash -c "! kill -0 $TAVW_PID 2>/dev/null"
    fi
    if running "$TAVW_PID"; then
        kill "$TAVW_PID"
        TAVW_PID=
        return 1
    fi
    wait "$TAVW_PID"
    local rc=$?
    TAVW_PID=
    rm -f "$dir/flags/tavexit.now"
    [ $rc -eq 0 ] || { cat "$WORK/tavw.out"; return 1; }
}

# First start on a home made by tavmkhome: header and menu, no question.
H1=$WORK/home
"$MKHOME" "$H1" >"$WORK/mk.out" 2>&1 || { echo "tavmkhome failed"; cat "$WORK/mk.out"; exit 1; }
for f in tavw tavcfg tavcfg.dat tav.dat tavfix.txt; do
    [ -e "$H1/$f" ] && pass "tavmkhome puts $f into the home" || fail "tavmkhome: no $f"
done
BEFORE=$(sums "$H1")
run_in "$H1"
shows "Leave tavcfg" && check "first start shows the header and the menu" "Corvane configuration 2.26 (Linux edition)" \
    "FTN mailer and Internet gateway" "System identity" "Leave tavcfg"
grep -qF "(y/n)" "$WORK/screen" "$WORK/err" && fail "a question at the first start" || pass "no question at the first start"
BUSY=$H1/flags/tavbusy.0
grep -qx "tavcfg [0-9]*" "$BUSY" 2>/dev/null && pass "tavbusy.0 holds its owner" || fail "tavbusy.0: $(cat "$BUSY" 2>&1)"
ls "$H1" | grep -q '\.ns$' && pass "the snapshot exists while tavcfg runs" || fail "no snapshot"

# A second tavcfg refuses with messages 150 and 311 on standard output, exit 255, nothing drawn.
(cd "$H1" && ASAN_OPTIONS=detect_leaks=0 ./tavcfg >"$WORK/second.out" 2>"$WORK/second.err" </dev/null)
rc=$?
[ $rc -eq 255 ] && pass "a second tavcfg ends with 255" || fail "second tavcfg: rc $rc"
grep -qF "The configuration is in use by tavcfg " "$WORK/second.out" && grep -qF "$BUSY" "$WORK/second.out" &&
    grep -qF "End that program first" "$WORK/second.out" && pass "the refusal names the owner and the flag" ||
    { fail "refusal text"; cat "$WORK/second.out" "$WORK/second.err"; }
[ -e "$BUSY" ] && pass "the refusal leaves the first one's flag" || fail "the second tavcfg removed the flag"

keys Escape
shows "rc=0" && pass "Esc on the menu ends with 0" || { fail "no end after Esc"; cat "$WORK/err"; }
[ "$(sums "$H1")" = "$BEFORE" ] && pass "Esc leaves the files byte for byte and no .ns file" ||
    fail "files changed: $(sums "$H1")"
[ ! -e "$BUSY" ] && pass "tavbusy.0 removed at the end" || fail "tavbusy.0 left"
tavw_starts "$H1" && pass "tavw -da starts on the home after tavcfg" || fail "tavw does not start after tavcfg"

# Up on item 1 reaches the last item; Enter there leaves; Alt+X leaves too.
run_in "$H1"
shows "Main menu"
keys Up Enter
shows "rc=0" && pass "Up from the first item reaches Leave" || fail "Up/Enter did not leave"

# An editor opens from the menu and Esc returns to it (the events list: menu item 12 on screen row 17;
# a click selects it, the second opens it).
run_in "$H1"
shows "Main menu"
click 28 17
click 28 17
shows "Every Command" && pass "an editor opens from the menu" || fail "no events list"
keys Escape
gone "Every Command"
keys M-x
shows "rc=0" && pass "Alt+X leaves" || fail "Alt+X"

# The close box acts as Esc.
run_in "$H1"
shows "Main menu"
# Screen 0's window starts at row 5, column 23: the close box's mark is at column 26.
click 26 5
shows "rc=0" && pass "a click on the close box leaves" || { fail "close box"; cat "$WORK/screen"; keys Escape; }

# Options that end the run before the screen: an unknown letter prints the usage (exit 0), a report option
# runs its report; neither leaves the flag or a snapshot.
for opt in -z /X; do
    (cd "$H1" && ASAN_OPTIONS=detect_leaks=0 ./tavcfg $opt >"$WORK/opt.out" 2>"$WORK/opt.err" </dev/null)
    rc=$?
    [ $rc -eq 0 ] && grep -qF "tavcfg 2.26 Corvane configuration program" "$WORK/opt.err" &&
        grep -qF "Usage: tavcfg" "$WORK/opt.err" && pass "$opt: the usage text, exit 0" || fail "$opt: rc $rc"
    [ ! -e "$H1/flags/tavbusy.0" ] && [ "$(ls "$H1" | grep -c '\.ns$')" = 0 ] && pass "$opt: no flag, no snapshot" ||
        fail "$opt: flag or snapshot left"
done
BEFORE=$(sums "$H1")
(cd "$H1" && ASAN_OPTIONS=detect_leaks=0 ./tavcfg -DA -s r >"$WORK/opt.out" 2>"$WORK/opt.err" </dev/null)
rc=$?
[ $rc -eq 0 ] && grep -qF "dates.txt" "$WORK/opt.err" && grep -qF "stats.txt" "$WORK/opt.err" &&
    pass "-DA -s r: both reports (stand-ins), exit 0" || fail "reports: rc $rc $(cat "$WORK/opt.err")"
[ "$(sums "$H1")" = "$BEFORE" ] && [ ! -e "$H1/flags/tavbusy.0" ] && pass "reports leave the files and no flag" ||
    fail "reports changed files"

# "-q": the file queue, nothing asked or written, no snapshot left.
BEFORE=$(sums "$H1")
ENVS="CORVANE_TEST_CONFIG_CHANGED=1" run_in "$H1" -q
shows "File queue"
keys Escape
shows "rc=0" && pass "-q ends after the queue" || fail "-q"
[ "$(sums "$H1")" = "$BEFORE" ] && pass "-q writes nothing and leaves no .ns" || fail "-q changed files"

# With a change: Esc at the question goes back to the menu; the second answer restores the snapshot.
BEFORE=$(sums "$H1")
ENVS="CORVANE_TEST_CONFIG_CHANGED=1" run_in "$H1"
shows "Main menu"
keys Escape
shows "Keep the changes?" && pass "a change asks at the end" || fail "no question"
keys Escape
gone "Keep the changes?"
shows "Leave tavcfg" && pass "Esc at the question returns to the menu" || fail "no menu after Esc"
keys Escape
shows "Keep the changes?"
keys n Enter
shows "rc=0"
[ "$(sums "$H1")" = "$BEFORE" ] && pass "the second answer leaves the files as they were" || fail "drop changed files"

# The first answer writes general.tav and nodes.tav with one stamp; tavw and the Python reader take them.
ENVS="CORVANE_TEST_CONFIG_CHANGED=1" run_in "$H1"
shows "Main menu"
keys Escape
shows "Keep the changes?"
keys Enter
shows "rc=0"
if "$PY" "$READER" --check-pair "$H1" >"$WORK/reader.out" 2>&1; then
    pass "keep: general.tav and nodes.tav carry one stamp (Python reader)"
else
    fail "keep: $(cat "$WORK/reader.out")"
fi
[ "$(ls "$H1" | grep -c '\.ns$')" = 0 ] && pass "keep leaves no .ns" || fail "keep left .ns files"
tavw_starts "$H1" && pass "tavw -da starts on what keep wrote" || fail "tavw refuses what keep wrote"

# A restore killed between two files leaves each file whole, old or new.
cp "$H1/general.tav" "$WORK/general.old"
cp "$H1/nodes.tav" "$WORK/nodes.old"
cat >"$WORK/hook.sh" <<HOOK
#!/bin/sh
echo \$\$ >"$WORK/hook.pid"
exec sleep 600
HOOK
chmod +x "$WORK/hook.sh"
ENVS="CORVANE_TEST_CONFIG_CHANGED=1 CORVANE_TEST_RESTORE_HOOK=$WORK/hook.sh" run_in "$H1"
shows "Main menu"
# Something for the restore to put back in both files.
printf 'x' >>"$H1/general.tav"
printf 'x' >>"$H1/nodes.tav"
cp "$H1/nodes.tav" "$WORK/nodes.changed"
keys Escape
shows "Keep the changes?"
keys n Enter
if wait_for 20 exists "$WORK/hook.pid"; then
    # tavcfg's process id is in its busy flag.
    CFG=$(sed -n 's/^tavcfg \([0-9]*\)$/\1/p' "$H1/flags/tavbusy.0")
    [ -n "$CFG" ] && kill -KILL "$CFG"
    kill -KILL "$(cat "$WORK/hook.pid")" 2>/dev/null
    shows "rc=137" || fail "tavcfg not killed"
    cmp -s "$H1/general.tav" "$WORK/general.old" && pass "killed restore: general.tav whole (restored)" ||
        fail "killed restore: general.tav not the snapshot"
    cmp -s "$H1/nodes.tav" "$WORK/nodes.changed" && pass "killed restore: nodes.tav whole (not yet restored)" ||
        fail "killed restore: nodes.tav neither old nor new"
    ls "$H1" | grep -q '\.tmp$\|~$' && fail "a temporary file left in the home" || pass "no temporary file left"
else
    fail "the restore hook was not reached"
fi
rm -f "$H1/flags/tavbusy.0" "$H1"/*.ns

# tavcfg in an empty directory makes a home tavw starts on.
E=$WORK/empty
mkdir "$E"
ln -s "$BIN/tavcfg" "$E/tavcfg"
run_in "$E"
shows "Main menu" && pass "tavcfg in an empty directory shows the menu" || { fail "empty directory"; cat "$WORK/err"; }
keys Escape
shows "rc=0"
for f in general.tav nodes.tav tav.dat tavcfg.dat tavw flags in out queue; do
    [ -e "$E/$f" ] || fail "empty directory: no $f made"
done
tavw_starts "$E" && pass "tavw -da starts on the home tavcfg made" || fail "tavw does not start on tavcfg's home"

# tavcfg.dat missing, of version 4, or with one byte changed after offset 140: the fixed text on standard
# error, exit 255, nothing drawn. A change in bytes 0-135 is not noticed.
H3=$WORK/langfile
"$MKHOME" "$H3" >/dev/null 2>&1 || fail "tavmkhome for the language-file cases"
cp "$H3/tavcfg.dat" "$WORK/tavcfg.good"
dat_case() { # NAME EXPECTED_RC EXPECTED_TEXT_FILE
    run_in "$H3"
    shows "rc=" || true
    if [ -n "$3" ]; then
        cmp -s "$WORK/err" "$3" && grep -q "rc=$2" "$WORK/screen" && ! grep -qF "Main menu" "$WORK/screen" &&
            pass "$1: its text, exit $2, nothing drawn" || { fail "$1: rc/text"; cat "$WORK/err"; }
    else
        shows "Main menu" && pass "$1: not noticed" || fail "$1: refused"
        keys Escape
        shows "rc=0"
    fi
}
printf 'tavcfg.dat not found!\ntavcfg.dat non-trouv\xc3\xa9!\ntavcfg.dat nicht gefunden!\n' >"$WORK/missing.txt"
printf 'Incorrect tavcfg.dat file version!\nMauvaise version du fichier tavcfg.dat!\nFalsche Version des tavcfg.dat!\n' >"$WORK/version.txt"
printf 'Tavcfg.dat damaged!\nLe fichier tavcfg.dat a \xc3\xa9t\xc3\xa9 endommag\xc3\xa9!\nDie Datei tavcfg.dat ist besch\xc3\xa4digt!\n' >"$WORK/damaged.txt"
patch_byte() { "$PY" -c "import sys; b=bytearray(open(sys.argv[1],'rb').read()); b[int(sys.argv[2])]^=int(sys.argv[3]); open(sys.argv[1],'wb').write(b)" "$H3/tavcfg.dat" "$1" "$2"; }
rm -f "$H3/tavcfg.dat"
dat_case "no tavcfg.dat" 255 "$WORK/missing.txt"
cp "$WORK/tavcfg.good" "$H3/tavcfg.dat"; patch_byte 140 1    # 5 becomes 4
dat_case "version 4" 255 "$WORK/version.txt"
for at in 141 400 1000; do
    cp "$WORK/tavcfg.good" "$H3/tavcfg.dat"; patch_byte $at 16
    dat_case "byte $at changed" 255 "$WORK/damaged.txt"
done
cp "$WORK/tavcfg.good" "$H3/tavcfg.dat"; patch_byte 100 255
dat_case "byte 100 changed" 0 ""
cp "$WORK/tavcfg.good" "$H3/tavcfg.dat"

# nodes.tav missing: message 295, "n" ends with 255; "y" makes an empty one that tavw takes.
mv "$H3/nodes.tav" "$WORK/nodes.saved"
run_in "$H3"
wait_for 10 grep -qF "Go on with the nodes it holds? (y/n)" "$WORK/err" && pass "missing nodes.tav: message 295" ||
    fail "no message 295: $(cat "$WORK/err")"
keys n
shows "rc=255" && pass "answer n ends with 255" || fail "answer n"
[ ! -e "$H3/nodes.tav" ] && pass "answer n makes no nodes.tav" || fail "answer n made nodes.tav"
run_in "$H3"
wait_for 10 grep -qF "(y/n)" "$WORK/err"
keys y
shows "Main menu" && pass "answer y goes on" || fail "answer y"
keys Escape
shows "rc=0"
[ "$(stat -c %s "$H3/nodes.tav" 2>/dev/null)" = 9 ] && pass "answer y made a 9-byte nodes.tav" || fail "no 9-byte nodes.tav"
tavw_starts "$H3" && pass "tavw -da takes the nodes.tav tavcfg made" || fail "tavw refuses the made nodes.tav"

# A node count in nodes.tav that differs from general.tav's: message 294, then 295 for the missing node.
"$PY" -c "import sys; b=bytearray(open(sys.argv[1],'rb').read()); b[3]=1; open(sys.argv[1],'wb').write(b)" "$H3/nodes.tav"
run_in "$H3"
wait_for 10 grep -qF "Take the count of nodes.tav? (y/n)" "$WORK/err" && pass "another count: message 294" ||
    fail "no message 294: $(cat "$WORK/err")"
keys y
wait_for 10 grep -qF "Go on with the nodes it holds" "$WORK/err" && pass "a count the file cannot hold: message 295" ||
    fail "no message 295 after 294"
keys y
shows "Main menu" && pass "both answered y: the menu" || fail "no menu after the questions"
keys Escape
shows "rc=0"

# A tavw -da event falling due while tavcfg runs: tavw waits with main message 94, then runs it.
H2=$WORK/events
"$MKHOME" "$H2" >/dev/null 2>&1 && "$SCREENS_HOME" "$H2" || fail "the events home"
cat >"$WORK/tavw.sh" <<SCRIPT
cd "$H2"
ASAN_OPTIONS=detect_leaks=0 ./tavw -da
echo "rc=\$?"
exec sleep 600
SCRIPT
pane_start w "$WORK/tavw.sh"
PANE=w shows "Waiting for the next event" || fail "tavw did not start: $(cat "$WORK/screen")"
run_in "$H2"
shows "Main menu"
H=$H2
DONE_BEFORE=$(cat "$H2"/log/*.log | grep -c "Done\.")
touch "$H2/flags/eventB.now"
PANE=w shows "Waiting while the configuration program runs" && pass "an event due while tavcfg runs: main message 94" ||
    fail "no message 94"
keys Escape
shows "rc=0"
wait_for 30 eval '[ "$(cat "$H2"/log/*.log | grep -c "Done\.")" -gt "$DONE_BEFORE" ]' &&
    pass "the event runs after tavcfg ends" || fail "the event did not run after tavcfg"
touch "$H2/flags/tavexit.now"
PANE=w shows "rc=0" && pass "tavw ends after its event" || fail "tavw did not end"
"$PY" "$READER" --check-pair "$H2" >"$WORK/reader.out" 2>&1 && grep -qF '"names": ["Screen Peer"]' "$WORK/reader.out" &&
    pass "the Python reader walks a home with a node" || fail "reader on a home with a node: $(cat "$WORK/reader.out")"

if [ $FAILS -ne 0 ]; then
    echo "$FAILS failures; pane:"
    cat "$WORK/screen"
    exit 1
fi
echo "all passed"
