# Helpers shared by the end-to-end scripts of tavw; each script keeps FAILS and its own clean-up.
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
pass() { echo "ok: $*"; }
# wait_for SECONDS COMMAND...: true once the command succeeds, false after the time.
wait_for() {
    local end=$((SECONDS + $1))
    shift
    while ((SECONDS < end)); do
        if "$@"; then return 0; fi
        sleep 0.02
    done
    "$@"
}
exists() { [ -e "$1" ]; }
absent() { [ ! -e "$1" ]; }
running() { kill -0 "$1" 2>/dev/null; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
listening() { python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$1)))"; }
# log_has TEXT: a line of the tavw home's logs holds the text.
log_has() { grep -q -- "$1" "$H"/log/*.log 2>/dev/null; }
# binkd_conf PASSWORD PORT_OF_OURS: binkd as 2:5020/2 in $B on $BINKD_PORT, knowing us as 2:5020/1.
binkd_conf() {
    cat >"$B/binkd.conf" <<CONF
log $B/binkd.log
loglevel 6
domain fidonet $B/outb 2
address 2:5020/2@fidonet
sysname "binkd peer"
sysop "Test Sysop"
location "loopback"
nodeinfo TCP,BINKP
listen 127.0.0.1:$BINKD_PORT
timeout 20s
connect-timeout 10s
inbound $B/inb
inbound-nonsecure $B/inbu
temp-inbound $B/tmp
pid-file $B/binkd.pid
node 2:5020/1@fidonet 127.0.0.1:$2 $1
CONF
}
