#!/bin/bash
# The scheduler's key screens of a resident tavw in a tmux pane (own server, 80x25): Alt+E events, Alt+D
# servers, Alt+Q queue, F8 poll history, Alt+F and Alt+S address prompts; each shows what it lists, holds
# tavbusy.0 while open (the history viewer excepted) and closes on Esc. Last, a held flow file that the
# idle rescan takes into the queue: Alt+Q lists its entry with its counts, Enter shows its file.
# Usage: screens_tmux.sh TAVW MKHOME SCREENS_HOME TAV_DAT SETTINGS_HOME
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
SCREENS_HOME=$(readlink -f "$3")
TAVDAT=$4
SETTINGS_HOME=$(readlink -f "$5")
WORK=$(mktemp -d /tmp/tavw_screens.XXXXXX)
H=$WORK/home
SOCK=corvane-screens-$$
cleanup() {
    t kill-server 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

. "$(dirname "$0")/lib.sh"
need_tmux
FAILS=0
mkdir -p "$H"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
"$SCREENS_HOME" "$H" || { echo "cannot prepare the home"; exit 1; }
# The outbound is looked at every second while idle (byte 1553 bit 6); hold mail stays held (bit 5 clear).
"$SETTINGS_HOME" "$H" outbound rescan 1 flavour 64 || { echo "cannot prepare the home"; exit 1; }
ln -sf "$TAVW" "$H/tavw"
FLAGS=$(ls -d "$H"/flag* | head -1)
cat >"$WORK/run.sh" <<SCRIPT
cd "$H"
ASAN_OPTIONS=detect_leaks=0 ./tavw -da
echo "rc=\$?"
exec sleep 600
SCRIPT
pane_start tavw "$WORK/run.sh" || { echo "tmux did not start"; exit 1; }
shows "Waiting for the next event" || { fail "no status window"; cat "$WORK/screen"; exit 1; }
busy_while_open() { [ -e "$FLAGS/tavbusy.0" ] && pass "$1: tavbusy.0 while open" || fail "$1: no tavbusy.0"; }
busy_after_close() {
    local i=0
    while [ -e "$FLAGS/tavbusy.0" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    [ ! -e "$FLAGS/tavbusy.0" ] && pass "$1: tavbusy.0 gone after Esc" || fail "$1: tavbusy.0 kept"
}

# Alt+E: the events, one line each with its days, state, next start and command line.
keys M-e
shows "Command line" || fail "Alt+E shows no events"
check "Alt+E lists the events" "Events" "Evt  Days" "State" "Next start" " B  -MTWTF-" "off" "-f -s"
busy_while_open "Alt+E"
keys Escape
gone "Command line" && pass "Esc closes the events" || fail "events still shown"
busy_after_close "Alt+E"

# Alt+D: the configured servers with their state; Enter starts a stopped one (a box for 2 s).
keys M-d
# The status window names the servers too ("not started"), so wait for the servers screen's own text.
if shows "POP3 server:     stopped"; then
    check "Alt+D lists the configured servers" "POP3 server:     stopped"
else
    fail "Alt+D lists the configured servers"
    cat "$WORK/screen"
fi
grep -qE "(FTP|Ident) server: +(stopped|running)" "$WORK/screen" && fail "an unconfigured server is listed" ||
    pass "only configured servers"
busy_while_open "Alt+D"
keys Enter
shows "Starting the server" && pass "Enter on a stopped server starts it" || fail "no start box"
gone "Starting the server" || fail "the box stays"
keys Escape
busy_after_close "Alt+D"

# Alt+Q: the queue with its heading; an empty queue has one empty line, Enter on it says so.
keys M-q
shows "Destination" || fail "Alt+Q shows no queue"
check "Alt+Q shows the queue heading" "State" "Destination" "Files" "Sent"
busy_while_open "Alt+Q"
keys Enter
shows "This entry is busy" && pass "Enter on the empty line: message 92" || fail "no message on the empty line"
keys Space
gone "This entry is busy" || fail "message 92 stays after Space"
keys Escape
gone "Destination" && pass "Esc closes the queue" || fail "queue still shown"
busy_after_close "Alt+Q"

# F8: the poll history: date, kind, address, sizes in b, k or M, length; no tavbusy.0.
keys F8
shows "Length" || fail "F8 shows no history"
check "F8 shows the poll history" "Kind" "Address" "Sent" "Recvd" "2:5020/123.0" "2:5020/124.0" \
    "4k" "3M" "512b"
[ ! -e "$FLAGS/tavbusy.0" ] && pass "the history viewer takes no tavbusy.0" || fail "tavbusy.0 while viewing history"
keys Escape
gone "Length" && pass "Esc closes the history" || fail "history still shown"
keys F9
shows "Cannot open the history file" && pass "F9 without a send history: message 68" || fail "F9: no message"
keys Space
gone "Cannot open the history file" || fail "message 68 stays after Space"

# Alt+S: no queued destination matches.
keys M-s
shows "Addresses to send to" && pass "Alt+S asks for addresses" || fail "Alt+S: no address prompt"
keys "5020/*" Enter
shows "No queued destination matches." && pass "Alt+S with an empty queue: message 54" || fail "Alt+S: no message"
keys Space
gone "No queued destination matches." || fail "message 54 stays after Space"

# Alt+F: 123 completed with the own address to 2:5020/123 polls that node.
keys M-f
shows "Addresses to poll" && pass "Alt+F asks for addresses" || fail "Alt+F: no address prompt"
keys "123" Enter
shows "Done." && pass "Alt+F 123 polls 2:5020/123" || fail "no poll started"
LOG=$(find "$H" -name '*.log' | head -1)
# The log's lines reach the file through its flusher, after the screen may show the poll's start.
wait_for 10 log_has "Console request to poll: 123" && pass "the request is logged" || fail "request not logged"

# A held flow file for 2:5020/123 (net 5020 = 0x139c, node 123 = 0x7b), taken into the queue by the
# idle rescan: Alt+Q lists the entry with one file to send, Enter shows the file held.
mkdir -p "$WORK/files"
printf 'held for the node\n' >"$WORK/files/held.txt"
printf '%s\r\n' "$WORK/files/held.txt" >"$WORK/139c007b.hlo"
touch -d '1 minute ago' "$WORK/files/held.txt" "$WORK/139c007b.hlo"
mv "$WORK/139c007b.hlo" "$H/outbound/"
queued() { [ -n "$(find "$H" -name '*.tq' 2>/dev/null)" ]; }
wait_for 20 queued || fail "the idle rescan queued nothing: $(ls -la "$H/outbound")"
keys M-q
if shows "2:5020/123"; then
    line=$(grep -F "2:5020/123" "$WORK/screen" | head -1)
    [[ "$line" =~ File[[:space:]]+2:5020/123[[:space:]]+1[[:space:]]+0 ]] && pass "Alt+Q lists the entry: a file entry, 1 to send, 0 sent" ||
        fail "the entry's line: [$line]"
    keys Enter
    shows "held.txt" && check "Enter shows the entry's file" "$WORK/files/held.txt" "held" "File" "Flags" ||
        { fail "Enter shows no file"; cat "$WORK/screen"; }
    keys Escape
    gone "held.txt" || fail "the file list stays"
    keys Escape
    gone "2:5020/123" && pass "Esc closes the queue with an entry" || fail "queue still shown"
else
    fail "Alt+Q does not list the held entry"
    cat "$WORK/screen"
fi

keys M-x
shows "rc=0" && pass "Alt+X ends with 0" || fail "no end"

if [ $FAILS -ne 0 ]; then
    echo "$FAILS failures; pane:"
    cat "$WORK/screen"
    [ -n "${LOG:-}" ] && tail -30 "$LOG"
    exit 1
fi
echo "all passed"
