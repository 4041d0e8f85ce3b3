#!/bin/bash
# tavserv run by hand, as systemd would run it but without systemd: a notify listener stands for
# $NOTIFY_SOCKET. First a stand-in tavw beside a copy of tavserv (socat connects from the stand-in's own
# process and hands the socket to a script that records the bytes and ends with a chosen code), then the
# real tavw on a default home, then the unit file under systemd-analyze verify.
# Usage: tavserv.sh TAVSERV TAVW MKHOME TAV_DAT WRITE_UNIT NOTIFY_LISTENER
set -u
TAVSERV=$(readlink -f "$1")
TAVW=$(readlink -f "$2")
MKHOME=$(readlink -f "$3")
TAVDAT=$4
WRITE_UNIT=$(readlink -f "$5")
LISTENER=$6
PY=/usr/bin/python3
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM NOTIFY_SOCKET RUNTIME_DIRECTORY TAV_CONTROL_DIR
for tool in socat systemd-analyze "$PY"; do
    if ! command -v "$tool" >/dev/null; then
        [ "${CI:-}" = true ] && { echo "$tool is missing (see scripts/packages.txt)"; exit 1; }
        echo "$tool is not installed"
        exit 77
    fi
done
WORK=$(mktemp -d /tmp/tavserv.XXXXXX)
FAILS=0
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT
. "$(dirname "$0")/../tavw/lib.sh"

# The stand-in: tavserv's copy and the stand-in tavw share $WORK/bin, as tavserv finds tavw beside itself.
S=$WORK/stand
mkdir -p "$S" "$WORK/bin" "$WORK/tmp"
cp "$TAVSERV" "$WORK/bin/tavserv"
cat >"$WORK/bin/tavw" <<STAND
#!/bin/bash
S=$S
echo "\$*" >"\$S/args"
readlink /proc/\$\$/fd/0 >"\$S/stdin"
ps -o sid= -p \$\$ | tr -d ' ' >"\$S/sid"
echo \$\$ >"\$S/pid"
echo "\$TAV_CONTROL_DIR" >"\$S/dir"
mode=\$(cat "\$S/mode")
[ "\$mode" = never ] && exec sleep 600
[ "\$mode" = never-deaf ] && { trap '' TERM; exec sleep 600; }
[ "\$mode" = later ] && read -r _ <"\$S/go"
exec socat UNIX-CONNECT:"\$TAV_CONTROL_DIR/TavControlPipe" EXEC:"$WORK/bin/body",nofork
STAND
cat >"$WORK/bin/body" <<BODY
#!/bin/bash
S=$S
code=\$(cat "\$S/code")
[ "\$(cat "\$S/mode")" = quick ] && exit "\$code"
: >"\$S/got"
while IFS= read -r -n1 c; do
    printf %s "\$c" >>"\$S/got"
    [ "\$c" = S ] || continue
    # Held until the test has sent its second stop; what arrives meanwhile is recorded.
    read -r _ <"\$S/release"
    IFS= read -r -n1 -t 0.5 c && printf %s "\$c" >>"\$S/got"
    break
done
[ "\$code" = segv ] && kill -SEGV \$\$
exit "\$code"
BODY
chmod +x "$WORK/bin/tavw" "$WORK/bin/body"
mkfifo "$S/go" "$S/release"

NOTIFY=$WORK/notify
# serve MODE CODE: tavserv's copy with the stand-in, its notify listener on a fresh socket.
serve() {
    echo "$1" >"$S/mode"
    echo "$2" >"$S/code"
    rm -f "$NOTIFY" "$WORK/notify.log" "$S/got" "$WORK/serv.err"
    "$PY" "$LISTENER" "$NOTIFY" "$WORK/notify.log" &
    LISTEN=$!
    PIDS+=("$LISTEN")
    wait_for 10 exists "$WORK/notify.log" || fail "no notify listener"
    NOTIFY_SOCKET=$NOTIFY TMPDIR=$WORK/tmp TAVSERV_CONNECT_TIMEOUT=${CONNECT:-60} \
        TAVSERV_KILL_TIMEOUT=${KILL:-30} "$WORK/bin/tavserv" 2>"$WORK/serv.err" &
    SERV=$!
    PIDS+=("$SERV")
}
# finish: tavserv's exit code in REAPED (999: it did not end within 20 s), the listener stopped.
finish() {
    if ! wait_for 20 eval "! running $SERV"; then
        kill -9 "$SERV" 2>/dev/null
        REAPED=999
    else
        wait "$SERV"
        REAPED=$?
    fi
    kill "$LISTEN" 2>/dev/null
    wait "$LISTEN" 2>/dev/null
}
notified() { grep -qx -- "$1" "$WORK/notify.log"; }
got_is() { [ "$(cat "$S/got" 2>/dev/null)" = "$1" ]; }

# Pause, continue and stop, in order after READY; a second stop (and a pause while stopping) write nothing.
serve run 0
wait_for 10 notified "READY=1 | STATUS=Running" && pass "READY once the stand-in connected" ||
    fail "no READY: $(cat "$WORK/serv.err")"
kill -USR1 $SERV
wait_for 10 notified "STATUS=Paused" && wait_for 5 got_is P && pass "SIGUSR1: P and Paused" || fail "SIGUSR1"
kill -USR2 $SERV
wait_for 10 got_is PC && pass "SIGUSR2: C" || fail "SIGUSR2: $(cat "$S/got")"
kill -HUP $SERV
kill -TERM $SERV
wait_for 10 notified "STOPPING=1" && wait_for 5 got_is PCS && pass "SIGHUP ignored, SIGTERM: S and STOPPING" ||
    fail "SIGTERM: $(cat "$S/got")"
kill -TERM $SERV
kill -USR1 $SERV
sleep 0.3 # tavserv takes them in the meantime
echo >"$S/release"
finish
got_is PCS && pass "a second stop writes nothing" || fail "after the second stop: $(cat "$S/got")"
[ "$REAPED" -eq 0 ] && pass "the stand-in's 0 is tavserv's" || fail "exit code $REAPED"
order=$(grep -v '^STATUS=Stopped' "$WORK/notify.log" | tr '\n' '/')
[ "$order" = "READY=1 | STATUS=Running/STATUS=Paused/STATUS=Running/STOPPING=1/" ] &&
    pass "the reports in order" || fail "reports: $order"
[ "$(cat "$S/args")" = "--" ] && [ "$(cat "$S/stdin")" = /dev/null ] && [ "$(cat "$S/sid")" = "$(cat "$S/pid")" ] &&
    pass "tavw -- in a session of its own, stdin /dev/null" ||
    fail "child: args $(cat "$S/args"), stdin $(cat "$S/stdin"), sid $(cat "$S/sid") pid $(cat "$S/pid")"
DIR=$(cat "$S/dir")
absent "$DIR" && pass "the socket's directory removed at the end" || fail "left $DIR"

# tavw's end is the service's end, with its code.
for c in "quick 3 3" "run segv 139"; do
    set -- $c
    serve "$1" "$2"
    [ "$1" = run ] && { wait_for 10 notified "READY=1 | STATUS=Running" || fail "$2: no READY"; kill -TERM $SERV; wait_for 10 got_is S; echo >"$S/release"; }
    start=$SECONDS
    finish
    [ "$REAPED" -eq "$3" ] && ((SECONDS - start <= 3)) && pass "stand-in ending with $2: tavserv exits $3 at once" ||
        fail "stand-in $2: exit $REAPED after $((SECONDS - start)) s"
done

# A stand-in that never connects is stopped after the connect time-out; one deaf to SIGTERM is killed.
# (the deaf one gets longer: its shell must have set the trap before the SIGTERM comes)
for c in "never 143 1" "never-deaf 137 3"; do
    set -- $c
    CONNECT=$3 KILL=1 serve "$1" 0
    finish
    [ "$REAPED" -eq "$2" ] && grep -q "did not connect" "$WORK/serv.err" && notified "STOPPING=1 | STATUS=tavw did not connect" &&
        pass "$1: stopped after the time-out, exit $2" || fail "$1: exit $REAPED, $(cat "$WORK/serv.err")"
done

# An outsider connecting first is refused; the stand-in still connects after it. The directory is 0700.
serve later 0
wait_for 10 eval 'ls "$WORK"/tmp/tavserv.*/TavControlPipe >/dev/null 2>&1' || fail "no control socket"
SOCK=$(ls "$WORK"/tmp/tavserv.*/TavControlPipe 2>/dev/null)
[ "$(stat -c %a "$(dirname "$SOCK")")" = 700 ] && pass "the socket's directory is 0700" ||
    fail "directory mode $(stat -c %a "$(dirname "$SOCK")")"
timeout 10 socat -u UNIX-CONNECT:"$SOCK" - >"$WORK/outsider.out" 2>&1
rc=$?
[ $rc -ne 124 ] && grep -q "refused a connection from process" "$WORK/serv.err" && ! notified "READY=1 | STATUS=Running" &&
    pass "an outsider connecting first is refused" || fail "outsider: rc $rc, $(cat "$WORK/serv.err")"
echo >"$S/go"
wait_for 10 notified "READY=1 | STATUS=Running" && pass "the stand-in still connects" || fail "no READY after the outsider"
kill -TERM $SERV
wait_for 10 got_is S
echo >"$S/release"
finish
[ "$REAPED" -eq 0 ] || fail "after the outsider: exit $REAPED"

# The real tavw on a default home: P makes sleeping.tav, C removes it, S ends the run in order.
H=$WORK/home
mkdir -p "$H"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
rm -f "$H/server.tav"
FLAGS=$(ls -d "$H"/flag* 2>/dev/null | head -1)
[ -n "$FLAGS" ] || { echo "no flag directory in the default home"; exit 1; }
[ "$(dirname "$TAVW")" = "$(dirname "$TAVSERV")" ] || { echo "tavw is not beside tavserv"; exit 1; }
rm -f "$NOTIFY" "$WORK/notify.log"
"$PY" "$LISTENER" "$NOTIFY" "$WORK/notify.log" &
LISTEN=$!
PIDS+=("$LISTEN")
wait_for 10 exists "$WORK/notify.log" || fail "no notify listener"
(cd "$H" && NOTIFY_SOCKET=$NOTIFY TMPDIR=$WORK/tmp exec "$TAVSERV" 2>"$WORK/real.err") &
SERV=$!
PIDS+=("$SERV")
wait_for 30 notified "READY=1 | STATUS=Running" && wait_for 15 exists "$FLAGS/tavup.0" &&
    pass "real tavw connected and runs" || fail "real tavw: $(cat "$WORK/real.err")"
kill -USR1 $SERV
wait_for 10 exists "$FLAGS/sleeping.tav" && notified "STATUS=Paused" && pass "real tavw: P makes sleeping.tav" ||
    fail "real tavw: no sleeping.tav"
kill -USR2 $SERV
wait_for 10 absent "$FLAGS/sleeping.tav" && pass "real tavw: C removes it" || fail "real tavw: still sleeping"
kill -TERM $SERV
finish
[ "$REAPED" -eq 0 ] && pass "real tavw: S ends it, tavserv exits 0" || fail "real tavw: exit $REAPED"
absent "$FLAGS/tavup.0" && absent "$FLAGS/tavbusy.0" && pass "real tavw: instance marker and tavbusy.0 gone" ||
    fail "real tavw: flags left"
log_has "Exit requested" && log_has "Corvane ends" && pass "real tavw: the orderly end logged" || fail "real tavw: no end in the log"

# The unit for a home with a blank and a "%" passes systemd-analyze verify without a word; the same with
# the "%" left single fails it.
U=$WORK/unit
UH="$WORK/my home%1"
mkdir -p "$U" "$UH/bin dir"
cp "$TAVSERV" "$UH/bin dir/tavserv"
[ "$(id -u)" -eq 0 ] && chown daemon "$UH" # the writer refuses a home of root
"$WRITE_UNIT" "$U/Corvane.service" "$UH/bin dir/tavserv" "$UH" || fail "the unit writer refused the home"
(cd "$U" && systemd-analyze verify ./Corvane.service >"$WORK/verify.out" 2>&1)
rc=$?
[ $rc -eq 0 ] && [ ! -s "$WORK/verify.out" ] && pass "the unit passes systemd-analyze verify" ||
    fail "verify: rc $rc, $(cat "$WORK/verify.out"), unit: $(cat "$U/Corvane.service")"
mkdir -p "$U/bad"
sed 's/%%/%/g' "$U/Corvane.service" >"$U/bad/Corvane.service"
(cd "$U/bad" && systemd-analyze verify ./Corvane.service >"$WORK/verify-bad.out" 2>&1)
rc=$?
[ $rc -ne 0 ] && pass "an unescaped % fails the check" || fail "unescaped %: rc $rc, $(cat "$WORK/verify-bad.out")"

if [ $FAILS -ne 0 ]; then
    echo "$FAILS failures"
    cat "$WORK/serv.err" "$WORK/real.err" 2>/dev/null
    find "$H" -name '*.log' -exec tail -30 {} \; 2>/dev/null
    exit 1
fi
echo "all passed"
