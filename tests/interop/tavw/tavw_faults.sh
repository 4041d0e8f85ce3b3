#!/bin/bash
# tavw, headless, under broken environments and hostile files: files it cannot replace or delete, a kill -9
# during an event, a closed pipe on stdout, devices, sparse files and FIFOs in place of configuration files,
# links planted at its flags, and another program taking "tavbusy.0" in the middle of a reload.
# Usage: tavw_faults.sh TAVW MKHOME TAV_DAT
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
TAVDAT=$3
HERE=$(cd "$(dirname "$0")" && pwd)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM CORVANE_TEST_RELOAD_HOOK CORVANE_TEST_START_HOOK
WORK=$(mktemp -d /tmp/tavw_faults.XXXXXX)
FAILS=0
PIDS=()
IMMUTABLE=()
cleanup() {
    for f in "${IMMUTABLE[@]}"; do chattr -i "$f" 2>/dev/null; done
    for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
    chmod -R u+w "$WORK" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

. "$(dirname "$0")/lib.sh"

count() {
    local n
    n=$(grep -c -- "$1" "$LOG" 2>/dev/null)
    echo "${n:-0}"
}
log_has() { grep -q -- "$1" "$LOG" 2>/dev/null; }
now_ms() { date +%s%3N; }
wait_line() {
    local end=$(($(now_ms) + $1 * 1000)) pattern=$2 before=${3:-0}
    while [ "$(count "$pattern")" -le "$before" ]; do
        (($(now_ms) >= end)) && return 1
        sleep 0.02
    done
}
reap() {
    local pid=$1
    if ! wait_for 20 eval "! running $pid"; then
        kill -9 "$pid" 2>/dev/null
        REAPED=999
        return
    fi
    wait "$pid"
    REAPED=$?
}
# Makes things immutable (undeletable, unwritable, even for root); false where the file system cannot.
immutable() {
    chattr +i "$@" 2>/dev/null || return 1
    IMMUTABLE+=("$@")
}
mutable() { chattr -i "$@" 2>/dev/null; }

# new_home NAME: a default home in $WORK/NAME; sets H, FLAGS, LOG.
new_home() {
    H=$WORK/$1
    mkdir -p "$H"
    "$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
    [ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
    ln -sf "$TAVW" "$H/tavw"
    rm -f "$H/server.tav"
    FLAGS=$H/flags
    LOG=$H/log/tavw.log
}
# write_events FILE LETTER:FLAGS:HOUR:MINUTE:NEXT_START:COMMAND ...: events.tav with these records.
write_events() {
    python3 - "$@" <<'PY'
import struct, sys
out = bytearray()
for entry in sys.argv[2:]:
    letter, flags, hour, minute, nxt, command = entry.split(":", 5)
    r = bytearray(356)
    r[0] = ord(letter)
    r[1], r[2] = int(hour), int(minute)
    r[5] = 0x7F
    struct.pack_into("<I", r, 10, int(nxt))
    c = command.encode()
    r[94:94 + len(c)] = c
    r[354] = int(flags, 0)
    out += r
open(sys.argv[1], "wb").write(bytes(out))
PY
}
UP="No nodes are configured"
start_resident() {
    local ups
    ups=$(count "$UP")
    (cd "$H" && exec ./tavw -da >>"$WORK/resident.out" 2>&1) &
    RES=$!
    PIDS+=("$RES")
    wait_line 15 "$UP" "$ups" || fail "resident run did not come up: $(tail -5 "$WORK/resident.out")"
}
stop_resident() {
    touch "$FLAGS/tavexit.now"
    reap "$RES"
    [ "$REAPED" -eq 0 ] || fail "resident run ended with $REAPED"
}
one_shot() {
    (cd "$H" && timeout 30 ./tavw >"$WORK/one.out" 2>&1)
    RC=$?
}

# ---- An overdue daily event while events.tav cannot be replaced (a directory at its temporary name, which
# stops root as well): it starts once, and the failed save is logged once.
new_home overdue
now=$(date +%s)
write_events "$H/events.tav" "B:0x08:0:0:$((now - 5 * 86400)):-f -s"
mkdir "$H/events.tmp"
start_resident
wait_line 15 "Starting event." && pass "overdue event started" || fail "overdue event did not start"
sleep 3
[ "$(count "Starting event.")" -eq 1 ] && pass "overdue event started once" ||
    fail "overdue event started $(count "Starting event.") times"
[ "$(count "Cannot write .*events.tav")" -eq 1 ] && pass "failed save logged once" ||
    fail "failed save logged $(count "Cannot write .*events.tav") times"
stop_resident
rmdir "$H/events.tmp"

# ---- events.tav is rewritten for its owner only; a partial last record is said.
new_home secret
write_events "$H/events.tav" "A:0x01:0:0:0:-f -s"
printf 'partial' >>"$H/events.tav"
chmod 644 "$H/events.tav"
start_resident
# The resident rewrites the file once its events are loaded; wait (bounded) for that rewrite.
for i in $(seq 1 100); do [ "$(stat -c %a "$H/events.tav")" = 600 ] && break; sleep 0.1; done
[ "$(stat -c %a "$H/events.tav")" = 600 ] && pass "events.tav written 0600" ||
    fail "events.tav mode $(stat -c %a "$H/events.tav")"
[ "$(count "partial record")" -eq 1 ] && pass "partial record logged once" ||
    fail "partial record logged $(count "partial record") times"

# ---- sleeping.tav planted as a link: the target stays whole, the link is refused and logged.
echo "keep me" >"$WORK/precious"
ln -s "$WORK/precious" "$FLAGS/sleeping.tav"
touch "$FLAGS/tavsleep.now"
wait_line 10 "Cannot make .*sleeping.tav" && pass "link at sleeping.tav refused and logged" ||
    fail "link at sleeping.tav not reported"
[ "$(cat "$WORK/precious")" = "keep me" ] && pass "the link's target is whole" || fail "the link's target was cut"
rm -f "$FLAGS/tavsleep.now" "$FLAGS/sleeping.tav"

# ---- An eventA.now that cannot be deleted starts A once.
if touch "$FLAGS/eventA.now" && immutable "$FLAGS/eventA.now"; then
    starts=$(count "Starting event.")
    wait_line 10 "Starting event." "$starts" && pass "undeletable eventA.now starts A" || fail "A did not start"
    sleep 3
    [ "$(count "Starting event.")" -eq $((starts + 1)) ] && pass "undeletable eventA.now starts A once" ||
        fail "A started $(($(count "Starting event.") - starts)) times"
    [ "$(count "Cannot delete .*eventA.now")" -eq 1 ] && pass "undeletable eventA.now logged once" ||
        fail "undeletable eventA.now logged $(count "Cannot delete .*eventA.now") times"
    mutable "$FLAGS/eventA.now"
else
    echo "skip: this file system cannot make a file undeletable (chattr +i)"
fi
rm -f "$FLAGS/eventA.now"
stop_resident

# ---- A "tavexit.now" that cannot be deleted (a directory) and was there before the start: said once, and
# the start stays up instead of ending at once.
new_home exitdir
mkdir "$FLAGS/tavexit.now"
touch -d '1 minute ago' "$FLAGS/tavexit.now"
start_resident
sleep 1
running "$RES" && pass "an undeletable tavexit.now older than the run does not end it" ||
    fail "the undeletable tavexit.now ended the run: $(tail -3 "$WORK/resident.out")"
[ "$(count "Cannot delete .*tavexit.now")" -eq 1 ] && pass "undeletable tavexit.now logged once" ||
    fail "undeletable tavexit.now logged $(count "Cannot delete .*tavexit.now") times"
rmdir "$FLAGS/tavexit.now"
stop_resident

# ---- kill -9 during an event leaves tavbusy.0; the next start removes it as stale and runs.
new_home killed
write_events "$H/events.tav" "P:0x61:0:0:0:sleep 2"
start_resident
touch "$FLAGS/eventP.now"
wait_for 10 exists "$FLAGS/tavbusy.0" && pass "the event holds tavbusy.0" || fail "no tavbusy.0 during the event"
kill -9 "$RES"
wait "$RES" 2>/dev/null
exists "$FLAGS/tavbusy.0" && pass "kill -9 left tavbusy.0" || fail "tavbusy.0 gone after kill -9"
sleep 2 # the event's program ends by itself
one_shot
[ "$RC" -eq 0 ] && pass "the start after kill -9 runs" || fail "start after kill -9: rc $RC, $(cat "$WORK/one.out")"
log_has "Removed .*tavbusy.0" && pass "stale tavbusy.0 removed and logged" || fail "stale tavbusy.0 not reported"
absent "$FLAGS/tavbusy.0" && pass "no flag left" || fail "tavbusy.0 left"

# ---- A closed pipe on stdout: tavw -da | head -c 20 keeps running and ends cleanly.
new_home pipe
(cd "$H" && exec ./tavw -da 2>>"$WORK/pipe.err") > >(head -c 20 >"$WORK/head.out") &
RES=$!
PIDS+=("$RES")
wait_line 15 "$UP" && sleep 1
running "$RES" && pass "tavw -da | head -c 20 survives the closed pipe" || fail "tavw died on the closed pipe"
[ "$(wc -c <"$WORK/head.out")" -eq 20 ] || fail "head saw $(wc -c <"$WORK/head.out") bytes"
stop_resident
absent "$FLAGS/tavbusy.0" && absent "$FLAGS/tavup.0" && pass "no flags left after the pipe run" || fail "flags left"
one_shot
[ "$RC" -eq 0 ] && pass "a start after the pipe run runs" || fail "start after the pipe run: rc $RC"

# ---- A FIFO as the language file: the start ends at once with a reason instead of hanging in open().
new_home fifo_lang
rm -f "$H/tav.dat"
mkfifo "$H/tav.dat"
(cd "$H" && timeout 5 ./tavw -da >"$WORK/fifo_lang.out" 2>&1)
RC=$?
[ "$RC" -eq 255 ] && grep -q "tav.dat" "$WORK/fifo_lang.out" && pass "a FIFO as tav.dat ends the start with 255" \
    || fail "FIFO as tav.dat: rc $RC, $(cat "$WORK/fifo_lang.out")"

# ---- A stop during a start-up that hangs (a test hook holds it before anything is read) ends it: the
# signal thread runs first.
new_home early
cat >"$WORK/hold.sh" <<HOLD
#!/bin/sh
echo \$\$ >"$WORK/hold.pid"
exec sleep 30
HOLD
chmod +x "$WORK/hold.sh"
rm -f "$WORK/hold.pid"
(cd "$H" && CORVANE_TEST_START_HOOK="$WORK/hold.sh" exec ./tavw -da >"$WORK/early.out" 2>&1) &
RES=$!
PIDS+=("$RES")
for i in $(seq 1 100); do [ -s "$WORK/hold.pid" ] && break; sleep 0.05; done
running "$RES" || fail "the held start ended by itself: $(cat "$WORK/early.out")"
kill -TERM "$RES"
reap "$RES"
[ -s "$WORK/hold.pid" ] && kill "$(cat "$WORK/hold.pid")" 2>/dev/null || true
[ "$REAPED" -eq 0 ] && pass "SIGTERM ends a hung start-up with 0" || fail "SIGTERM at a hung start-up: rc $REAPED"
absent "$FLAGS/tavbusy.0" && absent "$FLAGS/tavup.0" && pass "no flags after the early stop" || fail "flags left"

# ---- Devices, sparse files and FIFOs in place of the configuration files: a message and 255, at once.
new_home hostile
for name in general.tav nodes.tav events.tav gateway.tav server.tav; do
    [ -e "$H/$name" ] && mv "$H/$name" "$WORK/$name.away"
    for kind in zero sparse fifo; do
        case $kind in
        zero) ln -s /dev/zero "$H/$name" ;;
        sparse) truncate -s 3G "$H/$name" ;;
        fifo) mkfifo "$H/$name" ;;
        esac
        t0=$(now_ms)
        (cd "$H" && timeout 10 ./tavw -da </dev/null >"$WORK/hostile.out" 2>&1)
        rc=$?
        ms=$(($(now_ms) - t0))
        if [ $rc -eq 255 ] && grep -q "$name" "$WORK/hostile.out" && [ $ms -lt 1000 ]; then
            pass "$name as $kind: 255 with a message in $ms ms"
        else
            fail "$name as $kind: rc $rc in $ms ms: $(head -3 "$WORK/hostile.out")"
        fi
        rm -f "$H/$name"
    done
    [ -e "$WORK/$name.away" ] && mv "$WORK/$name.away" "$H/$name"
done
absent "$FLAGS/tavbusy.0" && absent "$FLAGS/tavup.0" && pass "refused starts leave no flags" || fail "flags left"

# ---- A 205-byte gateway.tav whose 65,535 entries and members point back at themselves: refused in bounded
# time and memory, said once per start although several parts of the start read it.
new_home gateway
python3 - "$H/gateway.tav" <<'PY'
import struct, sys
img = bytearray(72)
struct.pack_into("<H", img, 2, 0xFFFF)        # entries
entry = bytearray(37)
struct.pack_into("<I", entry, 0, 72)          # the next entry: this one
entry[5] = 5                                  # a mailing list
img += entry + bytes(8)
lst = bytearray(54)
struct.pack_into("<IH", lst, 0, 178, 0xFFFF)  # the first of 65,535 members
img += lst + bytes(7)
member = bytearray(25)
struct.pack_into("<I", member, 0, 178)        # the next member: this one
img += member + bytes(2)
assert len(img) == 205
open(sys.argv[1], "wb").write(img)
PY
# and 300 disabled program events, more than can be scheduled, which is said once as well.
python3 -c 'import sys; open(sys.argv[1], "wb").write((b"Z" + bytes(353) + b"\x21\x00") * 300)' "$H/events.tav"
t0=$(now_ms)
start_resident
echo "time: the start with the looping gateway.tav came up in $(($(now_ms) - t0)) ms"
[ "$(count "gateway.tav does not hold together")" -eq 1 ] && pass "the looping gateway.tav is refused, said once" ||
    fail "gateway.tav said $(count "gateway.tav does not hold together") times"
[ "$(count "events.tav holds 300 events")" -eq 1 ] && pass "the surplus of events said once" ||
    fail "the surplus of events said $(count "events.tav holds 300 events") times"
stop_resident

# ---- A reload that meets another program's tavbusy.0: the test hook takes the flag between the scheduler's
# look and the reload's start lock; the resident waits for it and goes on.
new_home reload
cat >"$WORK/hook.sh" <<EOF
#!/bin/sh
[ -e "$WORK/hook.once" ] && exit 0
touch "$WORK/hook.once"
python3 "$HERE/hold_flag.py" "$FLAGS/tavbusy.0" 2 "$WORK/hook.held" </dev/null >/dev/null 2>&1 &
while [ ! -e "$WORK/hook.held" ]; do sleep 0.02; done
EOF
chmod +x "$WORK/hook.sh"
export CORVANE_TEST_RELOAD_HOOK="$WORK/hook.sh"
start_resident
unset CORVANE_TEST_RELOAD_HOOK
banners=$(count "Corvane 2.26 (Win95/NT 32-bit)")
python3 "$HERE/hold_flag.py" "$FLAGS/tavbusy.0" 1 "$WORK/first.held"
wait_line 15 "Reloading the configuration" && pass "reload after the first flag went" || fail "no reload"
wait_for 10 exists "$WORK/hook.held" && pass "the hook took tavbusy.0 in the reload's window" ||
    fail "the hook did not run"
wait_line 15 "Corvane 2.26 (Win95/NT 32-bit)" "$banners" && pass "started again once the flag went" ||
    fail "no banner after the raced reload"
running "$RES" && pass "the resident survives the raced reload" || fail "the raced reload ended the resident"
grep -q "already busy" "$WORK/resident.out" && fail "message 449 at a reload" || pass "no 449 at the reload"
stop_resident

# ---- A flag directory where nothing can be made, a log directory that cannot be written: the reason is said.
new_home readonly
if immutable "$FLAGS"; then
    one_shot
    [ "$RC" -eq 255 ] && grep -q "Cannot create .*tavbusy.0" "$WORK/one.out" && ! grep -q "already busy" "$WORK/one.out" &&
        pass "unwritable flag directory: the reason, not 'already busy'" ||
        fail "unwritable flag directory: rc $RC, $(cat "$WORK/one.out")"
    mutable "$FLAGS"
else
    echo "skip: this file system cannot make a directory unwritable (chattr +i)"
fi
if immutable "$H/log"; then
    one_shot
    [ "$RC" -eq 0 ] && pass "unwritable log directory: the run goes on" || fail "unwritable log directory: rc $RC"
    [ "$(grep -c "Cannot write the log file" "$WORK/one.out")" -eq 1 ] && pass "unwritable log said once on stderr" ||
        fail "unwritable log: $(grep -c "Cannot write the log file" "$WORK/one.out") messages"
    mutable "$H/log"
fi

# ---- tavmkhome: a home too long for the configuration's paths says so and leaves nothing.
long=$WORK/$(printf 'h%.0s' $(seq 1 80))
"$MKHOME" "$long" >"$WORK/long.out" 2>&1
rc=$?
[ $rc -ne 0 ] && grep -q "too long" "$WORK/long.out" && pass "tavmkhome: a long home is 'too long'" ||
    fail "tavmkhome long home: rc $rc, $(cat "$WORK/long.out")"
absent "$long" && pass "tavmkhome: nothing left of the failed home" || fail "tavmkhome left $long"

if [ $FAILS -ne 0 ]; then
    echo "$FAILS failures"
    exit 1
fi
echo "all passed"
