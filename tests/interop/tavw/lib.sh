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
# free_port: a port below the ephemeral range (where outgoing connections take theirs), not held by a C++
# test's lock file (tests/interop/peer_util.h), free to bind now.
free_port() {
    python3 - <<'PY'
import fcntl, os, random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
d = "/tmp/corvane-ports"
try:
    os.mkdir(d)
    os.chmod(d, 0o1777)  # shared by every user's runs
except OSError:
    pass
for _ in range(2000 if low - 20000 >= 1000 else 0):
    p = random.randrange(20000, low)
    try:
        f = os.open(os.path.join(d, str(p)), os.O_RDONLY | os.O_CREAT, 0o666)
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        s = socket.socket()
        s.bind(("127.0.0.1", p))
        s.close()
        print(p)
        raise SystemExit
    except OSError:
        continue
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
PY
}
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

# The tmux harness. A script sets SOCK (its own tmux server) and WORK; PANE names the session the
# helpers look at (default "tavw"). Waits poll the pane, never sleep a fixed time.
t() { tmux -L "$SOCK" -f /dev/null "$@"; }
# need_tmux: exits 77 (skipped) without tmux, or fails under CI.
need_tmux() {
    command -v tmux >/dev/null 2>&1 && return 0
    [ "${CI:-}" = true ] && { echo "tmux is missing (see scripts/packages.txt)"; exit 1; }
    echo "tmux is not installed"
    exit 77
}
# pane_start NAME SCRIPT: a session NAME of 80x25 running bash SCRIPT. An idle session keeps the server
# up, so that killing the last pane and starting the next never meets a server on its way out.
pane_start() {
    t has-session -t keep 2>/dev/null || t new-session -d -s keep -x 80 -y 25 "exec sleep 3600" || return 1
    t new-session -d -s "$1" -x 80 -y 25 "bash $2"
}
# capture: the pane's text in $WORK/screen and, with its colours, in $WORK/screen.attr.
capture() {
    t capture-pane -p -t "${PANE:-tavw}" >"$WORK/screen" 2>/dev/null
    t capture-pane -p -e -t "${PANE:-tavw}" >"$WORK/screen.attr" 2>/dev/null
}
# shows TEXT: waits (bounded, about 10 s) until the pane shows the text.
shows() {
    local end=$((SECONDS + ${TMUX_WAIT:-10}))
    while :; do
        capture
        grep -qF -- "$1" "$WORK/screen" && return 0
        ((SECONDS < end)) || return 1
        sleep 0.05
    done
}
# gone TEXT: waits until the pane no longer shows the text.
gone() {
    local end=$((SECONDS + ${TMUX_WAIT:-10}))
    while :; do
        capture
        grep -qF -- "$1" "$WORK/screen" || return 0
        ((SECONDS < end)) || return 1
        sleep 0.05
    done
}
keys() { t send-keys -t "${PANE:-tavw}" "$@"; }
# check NAME TEXT...: every text is on the pane as last captured.
check() {
    local name=$1 missing=""
    shift
    for text in "$@"; do grep -qF -- "$text" "$WORK/screen" || missing="$missing [$text]"; done
    [ -z "$missing" ] && pass "$name" || { fail "$name: missing$missing"; cat "$WORK/screen"; }
}
# row_attr TEXT: the colour escape that TEXT is written in on its row of the last capture ("" when not found).
row_attr() {
    grep -F -- "$1" "$WORK/screen.attr" | head -1 | sed 's/\x1b\[/\n&/g' | grep -F -- "$1" | head -1 |
        sed 's/^\(\x1b\[[0-9;]*m\).*/\1/;t;s/.*//'
}
# click COLUMN ROW: a press and release of the left button at a 1-based cell of the pane (SGR report).
click() { keys -l $'\e[<0;'"$1;$2M"$'\e[<0;'"$1;$2m"; }
