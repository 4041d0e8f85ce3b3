#!/bin/bash
# The transfer options (screen 24) under tmux: every item sets its field of general.tav (read back by
# the Python reader), and tavw's FTP poll of vsftpd on 127.0.0.1 opens its data connection with PASV
# when passive FTP is on and with PORT when it is off.
# Usage: tavcfg_transfer_tmux.sh MKHOME SETTINGS_HOME READER.py
set -u
MKHOME=$(readlink -f "$1")
SETTINGS_HOME=$(readlink -f "$2")
READER=$(readlink -f "$3")
PY=/usr/bin/python3
export CORVANE_CONFIG_KEY="Corvane test key for the configuration scrambler"
VSFTPD=
for p in /usr/sbin/vsftpd /sbin/vsftpd; do [ -x "$p" ] && VSFTPD=$p && break; done
if [ -z "$VSFTPD" ]; then
    [ "${CI:-}" = "true" ] && { echo "FAIL: vsftpd is not installed"; exit 1; }
    echo "vsftpd not installed: skipped"
    exit 77
fi
WORK=$(mktemp -d /tmp/tavcfg_transfer.XXXXXX)
SOCK=corvane-tavcfgxfer-$$
PANE=cfg
H=$WORK/home
F=$WORK/ftp
VSFTPD_PID=
cleanup() {
    [ -n "$VSFTPD_PID" ] && kill "$VSFTPD_PID" 2>/dev/null
    t kill-server 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"
need_tmux
FAILS=0

run_tavcfg() {
    {
        echo "cd '$H'"
        echo "ASAN_OPTIONS=detect_leaks=0 ./tavcfg >'$WORK/out' 2>'$WORK/err'"
        echo 'echo "rc=$?"'
        echo 'exec sleep 600'
    } >"$WORK/run.sh"
    t kill-session -t "$PANE" 2>/dev/null
    pane_start "$PANE" "$WORK/run.sh" || { echo "tmux did not start"; exit 1; }
    shows "Main menu" || { echo "no menu"; cat "$WORK/screen" "$WORK/err"; exit 1; }
}
type_in() { keys -l "$1"; keys Enter; }
keep() {
    keys Escape
    gone "Passive FTP"
    keys Escape
    shows "Keep the changes?" && keys Enter
    shows "rc=0" || { fail "tavcfg did not end with 0"; cat "$WORK/screen" "$WORK/err"; }
}
transfer() { "$PY" - "$1" <<'PY'
import json, subprocess, sys
print(json.dumps(json.load(open(sys.argv[1]))["general"]["transfer"], sort_keys=True))
PY
}

PORT=$(free_port)
PASV=$((20000 + ($$ % 400) * 100 + 50))
mkdir -p "$H" "$F/anon/node" "$F/empty"
cat >"$F/vsftpd.conf" <<CONF
listen=YES
listen_address=127.0.0.1
listen_port=$PORT
listen_ipv6=NO
background=NO
run_as_launching_user=YES
ftp_username=nobody
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$F/anon
allow_writeable_chroot=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
pasv_enable=YES
pasv_min_port=$PASV
pasv_max_port=$((PASV + 49))
port_enable=YES
connect_from_port_20=NO
use_localtime=NO
vsftpd_log_file=$F/vsftpd.log
log_ftp_protocol=YES
xferlog_enable=YES
secure_chroot_dir=$F/empty
tcp_wrappers=NO
CONF
: >"$F/vsftpd.log"
"$VSFTPD" "$F/vsftpd.conf" >/dev/null 2>&1 &
VSFTPD_PID=$!
wait_for 10 listening "$PORT" || fail "vsftpd does not listen"

"$MKHOME" "$H" >"$WORK/mk.out" 2>&1 || { echo "tavmkhome failed"; cat "$WORK/mk.out"; exit 1; }
"$SETTINGS_HOME" "$H" ftp-node 2:5020/77 "127.0.0.1:$PORT" "$F/anon/node" || { echo "settings failed"; exit 1; }
rm -f "$H/server.tav"

# Every item of screen 24: passive on, the wait, the stale age, resume, keep the sources, the limit.
run_tavcfg
keys Down Down Down Down Down Down Down Enter
shows "Passive FTP" && keys Enter
keys Down Enter
type_in "7"
keys Down Enter
type_in "9"
keys Down Enter Down Enter Down Enter
type_in "123"
shows "123"
check "the form shows what was set" "Yes"
keep
"$PY" "$READER" --check-pair "$H" >"$WORK/facts" || fail "reader: $(cat "$WORK/facts")"
[ "$(transfer "$WORK/facts")" = '{"flags_1559": 7, "limit": 123, "stale": 9, "wait": 7}' ] &&
    pass "each item of screen 24 sets its field" || fail "screen 24: $(transfer "$WORK/facts")"

# tavw's poll with passive FTP: the data connection by PASV.
poll() { # NAME: a file for the poll; tavw -f fetches it
    head -c 5000 /dev/urandom >"$F/anon/node/$1"
    : >"$F/vsftpd.log"
    (cd "$H" && ASAN_OPTIONS=detect_leaks=0 timeout 120 ./tavw -f >"$WORK/tavw.out" 2>&1) ||
        fail "tavw -f: $(tail -5 "$WORK/tavw.out")"
    [ -n "$(find "$H" -name "$1" ! -path "$F/*" | head -1)" ] || fail "$1 was not fetched: $(tail -20 "$H"/log/*.log)"
}
poll a0000001.pkt
grep -q '"PASV"' "$F/vsftpd.log" && ! grep -q '"PORT ' "$F/vsftpd.log" && pass "passive FTP: tavw opened its data by PASV" ||
    fail "passive: $(grep -o '"P[A-Z]*[^"]*"' "$F/vsftpd.log" | head)"

# Passive FTP switched off: PORT.
run_tavcfg
keys Down Down Down Down Down Down Down Enter
shows "Passive FTP" && keys Enter
keep
poll a0000002.pkt
grep -q '"PORT ' "$F/vsftpd.log" && ! grep -q '"PASV"' "$F/vsftpd.log" && pass "active FTP: tavw opened its data by PORT" ||
    fail "active: $(grep -o '"P[A-Z]*[^"]*"' "$F/vsftpd.log" | head)"

if [ $FAILS -ne 0 ]; then
    echo "$FAILS failures; pane:"
    cat "$WORK/screen"
    exit 1
fi
echo "all passed"
