#!/bin/bash
# tavcfg's file-queue viewer under tmux on a queue that tavw left: a file sent through a directory link
# to a node that tracks receipts waits for its receipt in "queue.idx" and its ".rq". The viewer lists the
# entry, opens its form and its file list; an orphan ".rq" goes at the end while the entry's stays; tavw
# then applies the receipt from the other side to the queue the viewer left. A deleted entry leaves
# neither its record nor its ".rq", and tavw runs on what remains.
# Usage: tavcfg_queue_tmux.sh TAVW MKHOME DIRLINK_HOME TAV_DAT
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
DIRLINK_HOME=$(readlink -f "$3")
TAVDAT=$4
WORK=$(mktemp -d /tmp/tavcfg_queue.XXXXXX)
SOCK=corvane-tavcfgq-$$
PANE=q
cleanup() {
    t kill-server 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"
need_tmux
FAILS=0
A=$WORK/a
B=$WORK/b
L=$WORK/link

run() { # HOME OPTIONS...: one run of tavw in the home
    local h=$1
    shift
    (cd "$h" && ASAN_OPTIONS=detect_leaks=0 TERM= timeout 60 ./tavw "$@" >>"$WORK/run.out" 2>&1)
}
viewer() { # HOME: tavcfg -q in the pane
    {
        echo "cd '$1'"
        echo "ASAN_OPTIONS=detect_leaks=0 ./tavcfg -q >'$WORK/out' 2>'$WORK/err'"
        echo 'echo "rc=$?"'
        echo 'exec sleep 600'
    } >"$WORK/run.sh"
    t kill-session -t "$PANE" 2>/dev/null
    pane_start "$PANE" "$WORK/run.sh" || { echo "tmux did not start"; exit 1; }
}
records() { echo $(($(stat -c %s "$A/queue/queue.idx" 2>/dev/null || echo 0) / 28)); }
rq_files() { ls "$A/queue" | grep -c '\.rq$'; }

mkdir -p "$A" "$B" "$L/a2b" "$L/b2a"
for h in "$A" "$B"; do
    "$MKHOME" "$h" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
    [ -e "$h/tav.dat" ] || cp "$TAVDAT" "$h/tav.dat"
    ln -sf "$TAVW" "$h/tavw"
done
"$DIRLINK_HOME" "$A" 1 2 "$L/a2b" "$L/b2a" receipts || { echo "link home A failed"; exit 1; }
"$DIRLINK_HOME" "$B" 2 1 "$L/b2a" "$L/a2b" receipts || { echo "link home B failed"; exit 1; }

# A sends a file to 2:5020/2; its receipt is still to come.
head -c 20011 /dev/urandom >"$WORK/report.bin"
echo "$WORK/report.bin" >"$A/outb/139c0002.flo"
run "$A" -s
[ -e "$L/a2b/report.bin" ] && [ "$(records)" -ge 1 ] && [ "$(rq_files)" -ge 1 ] &&
    pass "tavw left an entry waiting for its receipt" || fail "no waiting entry: $(ls -la "$A/queue")"
RQ=$(ls "$A/queue" | grep '\.rq$' | head -1)
printf 'orphan' >"$A/queue/abc123.rq"

viewer "$A"
shows "peer (2:5020/2)" && pass "the entry's line names the node" || fail "no line"
grep -q "peer (2:5020/2) .* OS" "$WORK/screen" && pass "the line marks it waiting" || fail "line: $(grep peer "$WORK/screen")"
keys Enter
shows "Receipts due" && pass "the entry's form opens" || { fail "no form"; cat "$WORK/screen"; }
keys Down Down Enter
shows "report.bin" && pass "the file list shows the sent file" || fail "no file list"
keys Escape
gone "Files of the entry"
keys Escape
gone "Receipts due"
keys Escape
shows "rc=0" && pass "the viewer ends" || fail "the viewer did not end: $(cat "$WORK/err")"
[ ! -e "$A/queue/abc123.rq" ] && pass "the orphan .rq is deleted at the end" || fail "the orphan stayed"
[ -e "$A/queue/$RQ" ] && [ "$(records)" -ge 1 ] && pass "the entry's record and .rq stay" ||
    fail "the entry went: $(ls -la "$A/queue")"

# tavw goes on with the queue as the viewer left it: B takes the file, its receipt comes back to A.
run "$B" -f
cmp -s "$WORK/report.bin" "$B/in/report.bin" && pass "B took the file" || fail "B: $(ls -la "$B/in" "$L/a2b")"
run "$B" -s
run "$A" -f
grep -q "(+)" "$A"/log/*.log 2>/dev/null && pass "A applied the receipt to the entry the viewer left" ||
    fail "receipt not applied: $(tail -20 "$A"/log/*.log)"

# A second file, its entry deleted in the viewer: record and .rq go; tavw runs on.
head -c 999 /dev/urandom >"$WORK/second.bin"
echo "$WORK/second.bin" >"$A/outb/139c0002.flo"
run "$A" -s
before=$(rq_files)
viewer "$A"
shows "peer (2:5020/2)"
keys DC
shows "Delete this queue entry" && keys Enter
gone "Delete this queue entry"
gone "peer (2:5020/2)" && pass "the deleted entry leaves the list" || fail "still listed"
keys Escape
shows "rc=0"
[ "$(rq_files)" -lt "$before" ] && pass "its .rq is gone" || fail ".rq files: $(ls "$A/queue")"
/usr/bin/python3 - "$A/queue/queue.idx" <<'PY' && pass "the compacted index holds only whole, waiting records at their offsets" || fail "index"
import struct, sys
d = open(sys.argv[1], "rb").read()
assert len(d) % 28 == 0
for i in range(len(d) // 28):
    own, flags = struct.unpack_from("<II", d, 28 * i)
    assert own == 28 * i and not flags & 0x18, (i, own, flags)
PY
run "$A" -s && pass "tavw runs on the queue the viewer left" || fail "tavw after the viewer: $(tail -5 "$WORK/run.out")"

if [ "$FAILS" -ne 0 ]; then
    echo "$FAILS failures; pane:"
    cat "$WORK/screen"
    exit 1
fi
