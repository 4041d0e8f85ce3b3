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
