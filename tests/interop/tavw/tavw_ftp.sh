#!/bin/bash
# tavw's FTP poll against vsftpd on 127.0.0.1, with dial-up on: the one-shot run's FTP task dials
# through a stand-in pppd once, before it logs in, fetches the node's files and leaves a record of the
# session in the poll history. Then two homes that track receipts exchange a file through vsftpd: A's
# put sends a manifest ahead of it, B's poll checks the file against it and B's receipt report, put back,
# is applied by A's poll.
# Usage: tavw_ftp.sh TAVW MKHOME SETTINGS_HOME TAV_DAT
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
SETTINGS_HOME=$(readlink -f "$3")
TAVDAT=$4
VSFTPD=
for p in /usr/sbin/vsftpd /sbin/vsftpd; do [ -x "$p" ] && VSFTPD=$p && break; done
if [ -z "$VSFTPD" ]; then
    [ "${CI:-}" = "true" ] && { echo "FAIL: vsftpd is not installed"; exit 1; }
    echo "vsftpd not installed: skipped"
    exit 77
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
WORK=$(mktemp -d /tmp/tavw_ftp.XXXXXX)
H=$WORK/home
F=$WORK/ftp
P=$WORK/ppp
FAILS=0
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
    [ -e "$P/run/ppp-isp.pid" ] && kill -9 "$(cat "$P/run/ppp-isp.pid")" 2>/dev/null
    if [ "$FAILS" -eq 0 ]; then rm -rf "$WORK"; else echo "left for a look: $WORK"; fi
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"

PORT=$(free_port)
PASV=$((20000 + ($$ % 400) * 100))
mkdir -p "$H" "$F/anon/node" "$F/empty" "$P/run"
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
pasv_max_port=$((PASV + 99))
port_enable=YES
connect_from_port_20=NO
use_localtime=NO
vsftpd_log_file=$F/vsftpd.log
log_ftp_protocol=YES
xferlog_enable=YES
secure_chroot_dir=$F/empty
tcp_wrappers=NO
CONF
head -c 20011 /dev/urandom >"$F/anon/node/0000abcd.pkt"
cp "$F/anon/node/0000abcd.pkt" "$WORK/expected.pkt"
: >"$F/vsftpd.log"
"$VSFTPD" "$F/vsftpd.conf" >/dev/null 2>&1 &
PIDS+=("$!")
wait_for 10 listening "$PORT" || fail "vsftpd does not listen"
# The port probe connected once; vsftpd logs it from the connection's own process.
wait_for 10 grep -q 'CONNECT' "$F/vsftpd.log" || fail "vsftpd logged no probe"
PROBES=$(grep -c 'CONNECT' "$F/vsftpd.log")

# The stand-in pppd: notes each call with the number of FTP connections vsftpd has seen by then, and
# keeps a "link" process whose pid file tells that the line is up.
cat >"$P/pppd" <<'PPP'
#!/bin/bash
dir=$(dirname "$0")
echo "$(grep -c 'CONNECT' "$FTPLOG") $*" >>"$dir/calls"
( trap 'rm -f "$dir/run/ppp-$2.pid"; exit 0' TERM
  exec </dev/null >/dev/null 2>&1
  while :; do sleep 0.05; done ) &
echo $! >"$dir/run/ppp-$2.pid"
PPP
chmod 755 "$P/pppd"
export TAV_PPPD=$P/pppd TAV_PPP_RUN_DIR=$P/run FTPLOG=$F/vsftpd.log
unset TAV_DIALUP

"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
"$SETTINGS_HOME" "$H" ftp-node 2:5020/77 "127.0.0.1:$PORT" "$F/anon/node" history dialup isp ||
    { echo "settings failed"; exit 1; }
rm -f "$H/server.tav"

(cd "$H" && timeout 120 ./tavw -f >"$WORK/run.out" 2>&1) || fail "tavw -f ended with $?: $(tail -5 "$WORK/run.out")"
IN=$(find "$H" -name 0000abcd.pkt | head -1)
[ -n "$IN" ] && cmp -s "$WORK/expected.pkt" "$IN" && pass "the poll fetched the node's packet byte for byte" ||
    fail "nothing fetched: $(tail -20 "$H"/log/*.log)"
[ -s "$P/calls" ] && [ "$(wc -l <"$P/calls")" -eq 1 ] && pass "the task dialled once" ||
    fail "dials: $(cat "$P/calls" 2>/dev/null)"
read -r seen rest <"$P/calls" 2>/dev/null
[ "${seen:-x}" = "$PROBES" ] && [[ "$rest" == "call isp "* ]] && pass "the dial came before any connection to the server" ||
    fail "the dial: [${seen:-} ${rest:-}], $PROBES connections before"
grep -q "CONNECT" "$F/vsftpd.log" && grep -q '"230 Login successful."' "$F/vsftpd.log" &&
    pass "then the task logged in" || fail "no log-in: $(tail -5 "$F/vsftpd.log")"
# One record of the poll: 102 bytes, marker 1, the node 2:5020/77, the packet's bytes received.
python3 - "$H/poll.his" <<'PY' >"$WORK/history.out" 2>&1
import struct, sys
d = open(sys.argv[1], 'rb').read()
r = d[-102:]
zone, net, node = struct.unpack('<3H', r[12:18])
received, = struct.unpack('<I', r[92:96])
ok = len(d) >= 102 and r[88] == 1 and (zone, net, node) == (2, 5020, 77) and received == 20011
print(len(d), r[88], zone, net, node, received)
sys.exit(0 if ok else 1)
PY
[ $? -eq 0 ] && pass "the poll history has the session: node and bytes received" ||
    fail "poll history: $(cat "$WORK/history.out")"
# Manifests and receipts through the server: A (2:5020/1) puts into a2b, B (2:5020/2) polls a2b and puts
# into b2a, and the other way round.
A=$WORK/a
B=$WORK/b
mkdir -p "$A" "$B" "$F/anon/a2b" "$F/anon/b2a"
chmod 777 "$F/anon/a2b" "$F/anon/b2a"
for h in "$A" "$B"; do
    "$MKHOME" "$h" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
    [ -e "$h/tav.dat" ] || cp "$TAVDAT" "$h/tav.dat"
    ln -sf "$TAVW" "$h/tavw"
    rm -f "$h/server.tav"
done
"$SETTINGS_HOME" "$A" aka 2:5020/1 outbound ftp-link 2:5020/2 "127.0.0.1:$PORT" "$F/anon/b2a" "$F/anon/a2b" &&
    "$SETTINGS_HOME" "$B" aka 2:5020/2 outbound ftp-link 2:5020/1 "127.0.0.1:$PORT" "$F/anon/a2b" "$F/anon/b2a" ||
    { echo "settings failed"; exit 1; }
run() { local h=$1; shift; (cd "$h" && timeout 120 ./tavw "$@" >>"$WORK/pair.out" 2>&1) || fail "tavw $* in $h ended with $?"; }
head -c 15013 /dev/urandom >"$WORK/report.bin"
cp "$WORK/report.bin" "$WORK/report.orig"
echo "$WORK/report.bin" >"$A/outbound/139c0002.flo"
touch -d '1 minute ago' "$WORK/report.bin" "$A/outbound/139c0002.flo"
run "$A" -s
mft=$(ls "$F"/anon/a2b/*.mft 2>/dev/null | head -1)
[ -n "$mft" ] && head -1 "$mft" | grep -qx Manifest && grep -qx "name=report.bin" "$mft" &&
    cmp -s "$WORK/report.orig" "$F/anon/a2b/report.bin" && pass "A's put left the file and its manifest on the server" ||
    fail "after A's put: $(ls -la "$F/anon/a2b"); $(cat "$mft" 2>/dev/null)"
run "$B" -f
got=$(find "$B" -name report.bin | head -1)
[ -n "$got" ] && cmp -s "$WORK/report.orig" "$got" && pass "B's poll fetched the file" ||
    fail "B's poll: $(ls -la "$F/anon/a2b"); $(tail -20 "$B"/log/*.log)"
run "$B" -s
rpt=$(ls "$F"/anon/b2a/*.rpt 2>/dev/null | head -1)
[ -n "$rpt" ] && head -1 "$rpt" | grep -qx "Qorv receipt" && grep -Eq "^id=[0-9A-F]{16}-.* Ack$" "$rpt" &&
    pass "B checked the file against the manifest: its Ack report is on the server" ||
    fail "no report: $(ls -la "$F/anon/b2a"); $(cat "$F"/anon/b2a/*.rpt 2>/dev/null); $(tail -20 "$B"/log/*.log)"
run "$A" -f
grep -q "(+)" "$A"/log/*.log 2>/dev/null && pass "A applied the receipt to its copy of the sent file" ||
    fail "receipt not applied at A: $(tail -20 "$A"/log/*.log)"

[ "$FAILS" -eq 0 ] && echo "all passed"
exit $((FAILS > 0))
