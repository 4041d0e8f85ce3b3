#!/bin/bash
# tavcfg's gateway editor under tmux. On a home without gateway.tav: the defaults (UUCP, width 80, "_",
# both header lists), the catch-all item that stays last and cannot be deleted, a blank replacement
# character refused, the entries refused without account or news server, codepage.dat's sets by display
# name; the saved gateway.tav is 0600 and the Python reader takes it. On a gateway home with an account:
# an own address refused as AKA, a new AKA and a name-gateway entry (id 0); then tavw gates a netmail
# for the new AKA through that entry into the SMTP sink.
# Usage: tavcfg_gateway_tmux.sh MKHOME GATEWAY_HOME READER.py TAVW SMTP_SINK
set -u
MKHOME=$(readlink -f "$1")
GWHOME=$(readlink -f "$2")
READER=$(readlink -f "$3")
TAVW=$(readlink -f "$4")
SINK=$(readlink -f "$5")
export CORVANE_CONFIG_KEY="Corvane test key for the configuration scrambler"
WORK=$(mktemp -d /tmp/tavcfg_gateway.XXXXXX)
SOCK=corvane-tavcfggw-$$
PANE=gw
SINKPID=
cleanup() {
    [ -n "$SINKPID" ] && kill "$SINKPID" 2>/dev/null
    t kill-server 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"
need_tmux
FAILS=0

run_in() {
    local dir=$1
    shift
    {
        echo "cd '$dir'"
        echo "ASAN_OPTIONS=detect_leaks=0 ./tavcfg $* >'$WORK/out' 2>'$WORK/err'"
        echo 'echo "rc=$?"'
        echo 'exec sleep 600'
    } >"$WORK/run.sh"
    t kill-session -t "$PANE" 2>/dev/null
    pane_start "$PANE" "$WORK/run.sh" || { echo "tmux did not start"; exit 1; }
}
reader() { /usr/bin/python3 "$READER" --gateway "$1"; }
# The gateway editor from the main menu (its seventh item).
open_gateway() {
    shows "Main menu" || return 1
    keys Down Down Down Down Down Down Enter
    shows "News servers" # the last item, drawn after the rest
}

# --- A home without gateway.tav ---
H1=$WORK/plain
"$MKHOME" "$H1" >"$WORK/mk.out" 2>&1 || { echo "tavmkhome failed"; cat "$WORK/mk.out"; exit 1; }
rm -f "$H1/gateway.tav"
run_in "$H1"
open_gateway && check "the defaults show" "UUCP" " 80" "Replacement character" "_"
# Header lines in (item 8): the catch-all is last and Del leaves it.
keys Down Down Down Down Down Down Down Enter
shows "(every other line)" && check "list A holds its default items" "Message-Id:" "References:" "Path:"
last=$(grep -n "Path:\|Received:\|(every other line)" "$WORK/screen" | tail -1)
case "$last" in *"(every other line)"*) pass "the catch-all sorts last" ;; *) fail "catch-all not last: $last" ;; esac
keys End Up DC
shows "(every other line)" && pass "the catch-all cannot be deleted" || fail "the catch-all was deleted"
keys Escape
gone "(every other line)"
# Replacement character (item 7): a blank is refused, "-" is taken.
keys Up Enter
keys BSpace Space Enter
shows "not a blank" && pass "a blank replacement character is refused" || fail "blank taken"
keys Enter
gone "not a blank"
keys BSpace - Enter
# Gateway entries (item 14) without account or news server.
keys Down Down Down Down Down Down Down Enter
shows "No mail account can be used here." && pass "entries need a mail account (123)" || fail "no message 123"
keys Enter
shows "or a news server first" && pass "... or a news server (124)" || fail "no message 124"
keys Enter
gone "or a news server first"
# Character sets (item 13): the names of codepage.dat.
keys Up Enter
shows "IBM PC (437)" && pass "the sets show by display name" || fail "no set names"
keys Down Enter
shows "ISO Latin 1" && check "the pick list names the sets" "KOI8 Russian" "Windows Cyrillic"
keys Escape
gone "ISO Latin 1"
keys Escape
gone "Character sets and rules"
keys Escape
shows "Keep the changes?" && pass "leaving asks the save question" || fail "no save question"
keys Enter
shows "Main menu"
keys Escape
shows "rc=0"
[ "$(stat -c %a "$H1/gateway.tav" 2>/dev/null)" = 600 ] && pass "gateway.tav is made 0600" ||
    fail "gateway.tav mode: $(stat -c %a "$H1/gateway.tav" 2>&1)"
if reader "$H1" >"$WORK/r1.json" 2>"$WORK/r1.err"; then
    grep -qF '"user": "UUCP"' "$WORK/r1.json" && grep -qF '"width": 80' "$WORK/r1.json" &&
        grep -qF '"replacement": "-"' "$WORK/r1.json" && grep -qF '"headers": [9, 6]' "$WORK/r1.json" &&
        pass "the Python reader reads what was saved" || fail "reader: $(cat "$WORK/r1.json")"
else
    fail "reader: $(cat "$WORK/r1.err")"
fi

# --- A gateway home: own address 2:5020/1, one account that polls and sends ---
H2=$WORK/gate
PORT=$(free_port)
"$MKHOME" "$H2" >"$WORK/mk2.out" 2>&1 || { echo "tavmkhome failed"; exit 1; }
"$GWHOME" "$H2" "$PORT" 0x20 "" 0x30 gate || { echo "gateway home failed"; exit 1; }
rm -f "$H2/gateway.tav" "$H2/server.tav"
ln -sf "$TAVW" "$H2/tavw"
run_in "$H2"
open_gateway || fail "no gateway editor"
# The AKA list (item 1): the own address is refused, 2:5020/999 is taken.
keys Enter
shows "Gateway AKAs"
keys IC
keys 2:5020/1 Enter
shows "system's own addresses" && pass "an own address as AKA is refused (119)" || fail "own address taken"
keys Enter
gone "system's own addresses"
keys 2:5020/999 Enter
shows "2:5020/999.0" && pass "a new AKA is listed" || fail "no new AKA"
keys Escape
gone "Gateway AKAs"
shows "2:5020/999.0" && pass "the options show the AKA" || fail "AKA text"
# Switch the gateway on (item 12: off -> on).
keys Down Down Down Down Down Down Down Down Down Down Down Enter
# A name gateway (type 0) for mail from 2:5020/7; its name follows the account's user, "gate".
keys Down Down Enter
shows "Gateway entries"
keys IC
shows "New gateway entry"
keys Enter
shows "FTN node"
# Down to the node (item 7).
keys Down Down Down Down Down Down Enter
keys 2:5020/7 Enter
shows "2:5020/7.0"
keys Escape
gone "Packet password"
shows "gate@gate.example"
grep -qF "<-> gate@gate.example" "$WORK/screen" && pass "the entry's line" || { fail "entry line"; cat "$WORK/screen"; }
keys Escape
gone "Gateway entries"
keys Escape
shows "Keep the changes?"
keys Enter
shows "Main menu"
keys Escape
shows "rc=0"
if reader "$H2" >"$WORK/r2.json" 2>"$WORK/r2.err"; then
    grep -qF '"akas": ["2:5020/999.0"]' "$WORK/r2.json" && grep -qF '"entries": [[0, 0, "2:5020/7.0", "gate"]]' "$WORK/r2.json" &&
        grep -qF '"enabled": 1' "$WORK/r2.json" &&
        pass "the reader finds the AKA, the entry (type 0, id 0) and the gateway on" || fail "reader: $(cat "$WORK/r2.json")"
else
    fail "reader: $(cat "$WORK/r2.err")"
fi

# tavw gates a netmail for 2:5020/999 from 2:5020/7 through the entry into the SMTP sink.
PY=
for p in python3 /usr/bin/python3; do
    if $p -c 'import aiosmtpd' 2>/dev/null; then PY=$p; break; fi
done
if ! command -v crashwrite >/dev/null || [ -z "$PY" ]; then
    [ "${CI:-}" = "true" ] && { fail "crashwrite or aiosmtpd is not installed"; exit 1; }
    echo "skip: the gated mail (crashwrite or aiosmtpd missing)"
else
    mkdir -p "$WORK/in" "$WORK/sink"
    printf 'Made in tavcfg.\n' >"$WORK/text"
    (cd "$WORK/in" && crashwrite DIR . FROMNAME 'Ivan Petrov' FROMADDR 2:5020/7 TONAME john@example.com \
        TOADDR 2:5020/999 SUBJECT 'Through a new entry' PKTFROMADDR 2:5020/7 PKTTOADDR 2:5020/999 \
        TEXT "$WORK/text" >/dev/null) || fail "crashwrite"
    mv "$WORK"/in/*.pkt "$H2/outbound/139c03e7.out"
    touch -d '1 minute ago' "$H2/outbound/139c03e7.out"
    $PY "$SINK" "$WORK/sink" "$PORT" &
    SINKPID=$!
    wait_for 10 exists "$WORK/sink/ready" || fail "sink did not come up"
    (cd "$H2" && ASAN_OPTIONS=detect_leaks=0 timeout 120 ./tavw >"$WORK/tavw.out" 2>&1) ||
        fail "tavw ended with $?: $(tail -5 "$WORK/tavw.out")"
    grep -l "^Subject: Through a new entry" "$WORK"/sink/*.eml >/dev/null 2>&1 &&
        grep -q "^rcpt john@example.com" "$WORK"/sink/*.env && pass "the netmail reached the SMTP sink" ||
        fail "no gated mail: $(ls "$WORK/sink"; tail -20 "$WORK/tavw.out")"
fi

if [ "$FAILS" -ne 0 ]; then
    echo "$FAILS failures; pane:"
    cat "$WORK/screen"
    exit 1
fi
