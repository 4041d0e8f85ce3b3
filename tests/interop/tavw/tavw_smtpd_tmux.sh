#!/bin/bash
# tavw's SMTP server on the console screen in a tmux pane (own server, 80x25): F4 shows the server
# window with its labels and the caller in a display slot; the slot's hotkey shows the session window
# with the client's command lines, where Alt+T ends the session (421); Alt+X in the server window ends
# tavw.
# Usage: tavw_smtpd_tmux.sh TAVW MKHOME SMTPD_HOME CONSOLE_ON TAV_DAT
set -u
. "$(dirname "$0")/lib.sh"
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
SMTPD_HOME=$(readlink -f "$3")
CONSOLE_ON=$(readlink -f "$4")
TAVDAT=$5
PY=/usr/bin/python3
need_tmux
WORK=$(mktemp -d /tmp/tavw_smtpd_tmux.XXXXXX)
H=$WORK/home
SOCK=corvane-smtpd-$$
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
"$SMTPD_HOME" "$H" "$PORT" 1 0 5 127.0.0.1 || { echo "SMTP home failed"; exit 1; }
ln -sf "$TAVW" "$H/tavw"
cat >"$WORK/run.sh" <<SCRIPT
cd "$H"
ASAN_OPTIONS=detect_leaks=0 ./tavw -da
echo "rc=\$?"
exec sleep 600
SCRIPT
pane_start tavw "$WORK/run.sh" || { echo "tmux did not start"; exit 1; }
wait_for 20 listening "$PORT" || fail "no SMTP server"

# A client that greets, sends one command and waits for what the operator does.
"$PY" - "$PORT" >"$WORK/client.out" 2>&1 <<'PY' &
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60)
f = s.makefile("rb")
print(f.readline().decode().strip(), flush=True)
s.sendall(b"EHLO tmux.test\r\n")
while True:
    line = f.readline().decode().strip()
    if line[3:4] == " ":
        break
s.sendall(b"NOOP hello from the client\r\n")
print(f.readline().decode().strip(), flush=True)
print(f.readline().decode().strip(), flush=True)  # what ends the session
PY
CLIENT=$!
wait_for 20 grep -q "^250" "$WORK/client.out" || fail "the client was not served: $(cat "$WORK/client.out")"
keys F4
shows "Last caller:" && shows "Sessions:" && pass "F4 shows the SMTP server window" || fail "no server window"
shows "127.0.0.1" && grep -F "Session 1" "$WORK/screen" | grep -qF "127.0.0.1" && pass "the caller in display slot 1" ||
    fail "no caller in the slot"
keys 1
shows "NOOP hello from the client" && pass "the session window shows the command lines" || fail "no session window"
keys M-t
wait_for 20 grep -q "^421" "$WORK/client.out" && pass "Alt+T ends the session with 421" ||
    fail "Alt+T: $(cat "$WORK/client.out")"
CLIENT=
keys F4
shows "Last caller:"
keys M-x
TMUX_WAIT=30 shows "rc=0" && pass "Alt+X in the server window ends tavw with 0" || fail "Alt+X did not end tavw"
grep -q "SMTP server stopped" "$H/log/smtp.log" && pass "the SMTP server ended" || fail "the SMTP server did not end"
[ "$FAILS" = 0 ] || { cat "$WORK/screen"; tail -20 "$H/log/smtp.log"; }
exit $((FAILS > 0))
