#!/bin/bash
# tavw's POP3 server on the console screen in a tmux pane (own server, 80x25): F5 shows the server
# window with its labels and the caller in a display slot; the slot's hotkey shows the session window
# with the client's lines, its password masked, where Alt+T ends the session; Alt+X in the server
# window ends tavw.
# Usage: tavw_pop3_tmux.sh TAVW MKHOME POP3D_HOME CONSOLE_ON TAV_DAT
set -u
. "$(dirname "$0")/lib.sh"
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
POP3D_HOME=$(readlink -f "$3")
CONSOLE_ON=$(readlink -f "$4")
TAVDAT=$5
PY=/usr/bin/python3
need_tmux
WORK=$(mktemp -d /tmp/tavw_pop3_tmux.XXXXXX)
H=$WORK/home
SOCK=corvane-pop3-$$
FAILS=0
CLIENT=
cleanup() {
    [ -n "$CLIENT" ] && kill "$CLIENT" 2>/dev/null
    t kill-server 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
PORT=$(free_port)
mkdir -p "$H"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
"$CONSOLE_ON" "$H" || { echo "cannot switch the console on"; exit 1; }
"$POP3D_HOME" "$H" "$PORT" "$(free_port)" "$(free_port)" 5 0 || { echo "POP3 home failed"; exit 1; }
ln -sf "$TAVW" "$H/tavw"
cat >"$WORK/run.sh" <<SCRIPT
cd "$H"
ASAN_OPTIONS=detect_leaks=0 ./tavw -da
echo "rc=\$?"
exec sleep 600
SCRIPT
pane_start tavw "$WORK/run.sh" || { echo "tmux did not start"; exit 1; }
wait_for 20 listening "$PORT" || fail "no POP3 server"

# A client that logs in, sends one command and waits for what the operator does.
"$PY" - "$PORT" >"$WORK/client.out" 2>&1 <<'PY' &
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60)
f = s.makefile("rb")
print(f.readline().decode().strip(), flush=True)
for line in (b"USER alice\r\n", b"PASS alicepw\r\n", b"NOOP\r\n"):
    s.sendall(line)
    print(f.readline().decode().strip(), flush=True)
print(f.readline().decode().strip(), flush=True)  # what ends the session
PY
CLIENT=$!
wait_for 20 grep -q "nothing done" "$WORK/client.out" || fail "the client was not served: $(cat "$WORK/client.out")"
keys F5
shows "Last caller:" && shows "Sessions:" && pass "F5 shows the POP3 server window" || fail "no server window"
grep -F "Session 1" "$WORK/screen" | grep -qF "127.0.0.1" && pass "the caller in display slot 1" ||
    fail "no caller in the slot"
keys 1
shows "USER alice" && shows "PASS ****" && pass "the session window shows the lines, the password masked" ||
    fail "no session window"
grep -q "alicepw" "$WORK/screen" && fail "the password is on the screen"
shows "alice" && pass "the session window names the user"
keys M-t
wait_for 20 grep -q "^-ERR server shutting down" "$WORK/client.out" && pass "Alt+T ends the session" ||
    fail "Alt+T: $(cat "$WORK/client.out")"
CLIENT=
keys F5
shows "Last caller:"
keys M-x
TMUX_WAIT=30 shows "rc=0" && pass "Alt+X in the server window ends tavw with 0" || fail "Alt+X did not end tavw"
grep -q "POP3 server stopped" "$H/log/pop3.log" && pass "the POP3 server ended" || fail "the POP3 server did not end"
[ "$FAILS" = 0 ] || { cat "$WORK/screen"; tail -20 "$H/log/pop3.log"; }
exit $((FAILS > 0))
