#!/bin/bash
# tavw run as the service starts it ("--"), its control socket served by socat: P pauses, C resumes, S ends
# the run, a closed socket ends it too; no listener ends it with 0 at once, saying why on stderr (also for
# --help and --version); a listener of another user and a directory open to others are refused.
# Usage: control_pipe.sh TAVW MKHOME TAV_DAT
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
TAVDAT=$3
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
if ! command -v socat >/dev/null; then
    [ "${CI:-}" = true ] && { echo "socat is missing (see scripts/packages.txt)"; exit 1; }
    echo "socat is not installed"
    exit 77
fi
WORK=$(mktemp -d /tmp/tavw_pipe.XXXXXX)
H=$WORK/home
D=$WORK/control
SOCK=$D/TavControlPipe
FAILS=0
PIDS=()
cleanup() {
    exec 3>&- 2>/dev/null
    for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT

. "$(dirname "$0")/lib.sh"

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

mkdir -p "$H" "$D"
chmod 700 "$D"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
rm -f "$H/server.tav"
FLAGS=$(ls -d "$H"/flag* 2>/dev/null | head -1)
[ -n "$FLAGS" ] || { echo "no flag directory in the default home"; exit 1; }
export TAV_CONTROL_DIR=$D

# No listener, and no directory at all: exit 0 at once, before anything is made.
(cd "$H" && timeout 10 ./tavw -- >"$WORK/none.out" 2>&1)
rc=$?
[ $rc -eq 0 ] && absent "$FLAGS/tavup.0" && absent "$FLAGS/tavbusy.0" && pass "no listener: exit 0 at once" ||
    fail "no listener: rc $rc, $(cat "$WORK/none.out")"
grep -q -- 'cannot be opened' "$WORK/none.out" && grep -q -- '"tavw -?" lists the options' "$WORK/none.out" &&
    pass "no listener: it says why it ends" || fail "no listener: nothing said: $(cat "$WORK/none.out")"
# --help and --version are such words too: the same exit code, and a word on where the options are.
for word in --help --version; do
    (cd "$H" && timeout 10 ./tavw "$word" >"$WORK/word.out" 2>"$WORK/word.err")
    rc=$?
    [ $rc -eq 0 ] && [ ! -s "$WORK/word.out" ] && grep -q -- "^$word: .*$SOCK.*\"tavw -?\" lists the options" "$WORK/word.err" &&
        pass "tavw $word: exit 0 with the reason on stderr" || fail "tavw $word: rc $rc, $(cat "$WORK/word.out" "$WORK/word.err")"
done
(cd "$H" && TAV_CONTROL_DIR=$WORK/nothing timeout 10 ./tavw -- >"$WORK/nodir.out" 2>&1)
rc=$?
[ $rc -eq 0 ] && absent "$FLAGS/tavup.0" && pass "no control directory: exit 0 at once" ||
    fail "no control directory: rc $rc, $(cat "$WORK/nodir.out")"

# start_served: socat listens, what the test writes to descriptor 3 goes to tavw; tavw runs as the service.
start_served() {
    rm -f "$WORK/requests"
    mkfifo "$WORK/requests"
    exec 3<>"$WORK/requests"
    socat -u OPEN:"$WORK/requests" UNIX-LISTEN:"$SOCK",unlink-early &
    SOCAT=$!
    PIDS+=("$SOCAT")
    wait_for 10 exists "$SOCK" || fail "socat made no socket"
    (cd "$H" && exec ./tavw -- >>"$WORK/served.out" 2>&1) &
    RES=$!
    PIDS+=("$RES")
    wait_for 15 exists "$FLAGS/tavup.0" || fail "the served run made no instance marker"
}

start_served
running $RES && pass "with a listener the run stays" || fail "the served run ended: $(cat "$WORK/served.out")"
printf P >&3
wait_for 10 exists "$FLAGS/sleeping.tav" && pass "P pauses (sleeping.tav)" || fail "P: no sleeping.tav"
printf 'xyz' >&3 # other bytes change nothing
sleep 0.5
exists "$FLAGS/sleeping.tav" && running $RES && pass "other bytes ignored" || fail "other bytes changed the state"
printf C >&3
wait_for 10 absent "$FLAGS/sleeping.tav" && pass "C resumes" || fail "C: still sleeping"
printf S >&3
reap $RES
[ "$REAPED" -eq 0 ] && pass "S ends the run with 0" || fail "S: rc $REAPED"
absent "$FLAGS/tavup.0" && absent "$FLAGS/tavbusy.0" && pass "S: flags removed" || fail "S: flags left"
exec 3>&-
kill "$SOCAT" 2>/dev/null
wait "$SOCAT" 2>/dev/null

# P then S: the pause ends and the run exits.
start_served
printf P >&3
wait_for 10 exists "$FLAGS/sleeping.tav" || fail "P (second run): no sleeping.tav"
printf S >&3
reap $RES
[ "$REAPED" -eq 0 ] && absent "$FLAGS/sleeping.tav" && pass "P then S: the pause ends, exit 0" ||
    fail "P then S: rc $REAPED"
exec 3>&-
kill "$SOCAT" 2>/dev/null
wait "$SOCAT" 2>/dev/null

# The service goes away without a word: its end closed counts as S.
start_served
kill "$SOCAT"
wait "$SOCAT" 2>/dev/null
reap $RES
[ "$REAPED" -eq 0 ] && absent "$FLAGS/tavup.0" && pass "closing the peer ends tavw with 0" ||
    fail "closed peer: rc $REAPED"
exec 3>&-

# A directory other users can enter is not trusted.
chmod 755 "$D"
socat -u OPEN:/dev/null UNIX-LISTEN:"$SOCK",unlink-early &
SOCAT=$!
PIDS+=("$SOCAT")
wait_for 10 exists "$SOCK"
(cd "$H" && timeout 10 ./tavw -- >"$WORK/open.out" 2>&1)
rc=$?
[ $rc -eq 0 ] && absent "$FLAGS/tavup.0" && grep -q "open to other users" "$WORK/open.out" &&
    pass "a directory open to others is refused" || fail "open directory: rc $rc, $(cat "$WORK/open.out")"
kill "$SOCAT" 2>/dev/null
wait "$SOCAT" 2>/dev/null
chmod 700 "$D"

# A listener of another user: bound by root in the private directory, listening as nobody, so that the
# socket's peer is nobody. Needs root to take that user's identity.
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
    python3 - "$SOCK" "$(id -u nobody)" "$(id -g nobody)" <<'PY' &
import os, socket, sys, time
path, uid, gid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
try: os.unlink(path)
except FileNotFoundError: pass
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
os.setresgid(gid, gid, gid)
os.setresuid(uid, uid, uid)
s.listen(1)
c, _ = s.accept()
try: c.sendall(b"P")
except OSError: pass # refused: tavw has closed its end
time.sleep(30)
PY
    FOREIGN=$!
    PIDS+=("$FOREIGN")
    wait_for 10 exists "$SOCK"
    sleep 0.3 # until it listens
    (cd "$H" && timeout 10 ./tavw -- >"$WORK/foreign.out" 2>&1)
    rc=$?
    [ $rc -eq 0 ] && absent "$FLAGS/tavup.0" && grep -q "belongs to another user" "$WORK/foreign.out" &&
        pass "a peer of another user is refused" || fail "foreign peer: rc $rc, $(cat "$WORK/foreign.out")"
    kill "$FOREIGN" 2>/dev/null
else
    echo "skip: a peer of another user needs root"
fi

if [ $FAILS -ne 0 ]; then
    echo "$FAILS failures"
    cat "$WORK/served.out" 2>/dev/null
    find "$H" -name '*.log' -exec tail -40 {} \;
    exit 1
fi
echo "all passed"
