#!/bin/sh
# Without a controlling terminal, with stdin from /dev/null and stdout to a file, console_demo must
# find no console, say so, and end without waiting for a key.
set -u
demo=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
ASAN_OPTIONS=detect_leaks=0 setsid -w timeout 30 "$demo" </dev/null >"$out" 2>&1
rc=$?
expected='console_demo: no terminal, nothing to draw
No terminal: this box does not wait.
console_demo: key read without a terminal gives 0'
if [ "$rc" -ne 0 ]; then
    echo "FAIL: exit status $rc (124: it waited)"
    cat "$out"
    exit 1
fi
if [ "$(cat "$out")" != "$expected" ]; then
    echo "FAIL: unexpected output:"
    cat "$out"
    exit 1
fi
echo "headless console: ok"
