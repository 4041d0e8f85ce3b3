#!/bin/bash
# The idle cost of a resident tavw -da with the binkp and the FTP listener, beside binkd and vsftpd idle
# in the same run: processor time over 10 s (all threads, from /proc) and system calls over 10 s
# (strace, a second start of each). Aim: no more than 0.1 % of a core and no periodic file opens.
# Usage: idle_bench.sh TAVW TAVMKHOME FTPD_HOME IDLE_HOME TAV_DAT (scripts/bench.sh passes the bench
# build's, where the two home makers of the tavw tests are built as bench_ftpd_home and bench_idle_home)
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
FTPD_HOME=$(readlink -f "$3")
IDLE_HOME=$(readlink -f "$4")
TAVDAT=$(readlink -f "$5")
for p in binkd strace python3; do
    command -v "$p" >/dev/null || { echo "idle bench: $p is not installed"; exit 1; }
done
VSFTPD=/usr/sbin/vsftpd
[ -x "$VSFTPD" ] || { echo "idle bench: vsftpd is not installed"; exit 1; }
WORK=$(mktemp -d /tmp/corvane-idle-bench.XXXXXX)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do { kill -9 "$p" && wait "$p"; } 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
HZ=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# Homes and configurations, one per program.
H=$WORK/home
mkdir -p "$H" "$WORK/binkd/in" "$WORK/binkd/tmp" "$WORK/binkd/outb" "$WORK/vs/root" "$WORK/vs/empty"
"$MKHOME" "$H" >/dev/null 2>&1
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
"$FTPD_HOME" "$H" init "$(free_port)" && "$IDLE_HOME" "$H" "$(free_port)" || { echo "home failed"; exit 1; }
cat >"$WORK/binkd/binkd.conf" <<CONF
log $WORK/binkd/binkd.log
domain fidonet $WORK/binkd/outb 2
address 2:5020/2@fidonet
listen 127.0.0.1:$(free_port)
inbound $WORK/binkd/in
temp-inbound $WORK/binkd/tmp
pid-file $WORK/binkd/binkd.pid
CONF
cat >"$WORK/vs/vsftpd.conf" <<CONF
listen=YES
listen_address=127.0.0.1
listen_port=$(free_port)
listen_ipv6=NO
background=NO
run_as_launching_user=YES
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$WORK/vs/root
local_enable=NO
secure_chroot_dir=$WORK/vs/empty
xferlog_enable=NO
CONF

# start NAME: the program in the background, its pid in PID.
start() {
    case $1 in
    tavw) (cd "$H" && exec "${@:2}" ./tavw -da >/dev/null 2>&1) & ;;
    binkd) (exec "${@:2}" binkd -s -q "$WORK/binkd/binkd.conf" >/dev/null 2>&1) & ;;
    vsftpd) (exec "${@:2}" "$VSFTPD" "$WORK/vs/vsftpd.conf" >/dev/null 2>&1) & ;;
    esac
    PID=$!
    PIDS+=("$PID")
}
stop() {
    kill "$1" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    { kill -9 "$1" && wait "$1"; } 2>/dev/null
}

printf "idle after a 5 s start, all threads: CPU over 30 s, calls over 10 s\n%-10s %12s %16s %18s\n" program "CPU %" "system calls/s" "opens of *.tav"
for p in tavw binkd vsftpd; do
    start "$p"
    sleep 5
    t0=$(ticks "$PID")
    sleep 30
    t1=$(ticks "$PID")
    stop "$PID"
    cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$HZ" 'BEGIN { printf "%.3f", (b - a) / hz / 30 * 100 }')
    start "$p" strace -f -qq -ttt -o "$WORK/$p.trace"
    sleep 5
    T0=$(date +%s.%N)
    sleep 10
    T1=$(date +%s.%N)
    stop "$PID"
    window=$(awk -v t0="$T0" -v t1="$T1" '{ for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+\.[0-9]+$/) { t = $i; break } }
        t >= t0 && t <= t1 && !/resumed>/' "$WORK/$p.trace")
    calls=$(printf "%s" "$window" | grep -c .)
    opens=$(printf "%s" "$window" | grep -cE 'open(at)?\(.*\.tav"')
    printf "%-10s %12s %16s %18s\n" "$p" "$cpu" "$(awk -v c="$calls" 'BEGIN { printf "%.1f", c / 10 }')" "$opens"
    [ "$p" = tavw ] && TAVW_CPU=$cpu && TAVW_OPENS=$opens
done
awk -v c="$TAVW_CPU" 'BEGIN { exit !(c <= 0.1) }' && met=yes || met="NOT MET"
printf "tavw: %s %% of a core (aim <= 0.1 %%): %s; configuration files opened while idle: %s (aim 0)\n" \
    "$TAVW_CPU" "$met" "$TAVW_OPENS"
