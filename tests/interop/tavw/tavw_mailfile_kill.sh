#!/bin/bash
# tavw -s sends three queued files by e-mail to a slow SMTP server and is killed with SIGKILL while the
# first file's text goes out. The server got no end of that mail, so it has none; the temporary text
# left behind is readable by its owner only. The next run sends every file to aiosmtpd, the cut one
# again and whole: each file arrives once and byte for byte, nothing queued before the kill is lost.
# Usage: tavw_mailfile_kill.sh TAVW MKHOME MAILFILE_HOME TAV_DAT SLOW_SMTP SMTP_SINK
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
MAILFILE_HOME=$(readlink -f "$3")
TAVDAT=$4
SLOW=$5
SINK=$6
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
PY=
for p in /usr/bin/python3 python3; do
    if $p -c 'import aiosmtpd' 2>/dev/null; then PY=$p; break; fi
done
if [ -z "$PY" ]; then
    [ "${CI:-}" = "true" ] && { echo "FAIL: aiosmtpd is not installed"; exit 1; }
    echo "skip: aiosmtpd is not installed"
    exit 77
fi
WORK=$(mktemp -d /tmp/tavw_mailfile_kill.XXXXXX)
H=$WORK/home
FAILS=0
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do { kill -9 "$p" && wait "$p"; } 2>/dev/null; done
    [ "$FAILS" -eq 0 ] && rm -rf "$WORK"
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"

mkdir -p "$H" "$WORK/slow" "$WORK/sink" "$WORK/files"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
SLOW_PORT=$(free_port)
"$MAILFILE_HOME" "$H" "$SLOW_PORT" || { echo "mail file home failed"; exit 1; }
head -c 3000000 /dev/urandom >"$WORK/files/big.bin"
head -c 20000 /dev/urandom >"$WORK/files/second.bin"
printf 'a short text\n' >"$WORK/files/third.txt"
printf '%s\n' "$WORK/files/big.bin" "$WORK/files/second.bin" "$WORK/files/third.txt" >"$H/outb/139c0002.flo"

$PY "$SLOW" "$WORK/slow" "$SLOW_PORT" &
PIDS+=($!)
wait_for 10 exists "$WORK/slow/ready" || fail "the slow server did not come up"
(cd "$H" && exec ./tavw -s >"$WORK/run1.out" 2>&1) &
TAVW_PID=$!
PIDS+=($TAVW_PID)
wait_for 60 exists "$WORK/slow/data" || fail "no mail text reached the slow server: $(cat "$WORK/run1.out")"
kill -9 "$TAVW_PID"
wait "$TAVW_PID" 2>/dev/null
wait_for 10 exists "$WORK/slow/closed" || fail "the slow server saw no end of the connection"
grep -qi "^DATA" "$WORK/slow/commands" && pass "the first mail's text was on its way when tavw was killed" ||
    fail "commands: $(cat "$WORK/slow/commands")"
texts=$(find "$H" -name '*.tvt' -type f)
[ -n "$texts" ] && pass "the killed run left its temporary text" || fail "no temporary text was left"
for t in $texts; do
    [ "$(stat -c %a "$t")" = 600 ] || fail "$t is readable by others: $(stat -c %a "$t")"
done

SINK_PORT=$(free_port)
"$MAILFILE_HOME" "$H" "$SINK_PORT" || fail "mail file home"
$PY "$SINK" "$WORK/sink" "$SINK_PORT" &
PIDS+=($!)
wait_for 10 exists "$WORK/sink/ready" || fail "the sink did not come up"
(cd "$H" && timeout 120 ./tavw -s >"$WORK/run2.out" 2>&1) || fail "the second run ended with $?: $(tail -5 "$WORK/run2.out")"
# Each file once, byte for byte.
$PY - "$WORK/sink" "$WORK/files" <<'PY' || FAILS=$((FAILS + 1))
import email, email.policy, glob, os, sys
sink, files = sys.argv[1], sys.argv[2]
got = {}
for path in sorted(glob.glob(os.path.join(sink, '*.eml'))):
    m = email.message_from_binary_file(open(path, 'rb'), policy=email.policy.default)
    for part in m.iter_attachments():
        got.setdefault(part.get_filename(), []).append(part.get_payload(decode=True))
ok = True
for name in sorted(os.listdir(files)):
    data = open(os.path.join(files, name), 'rb').read()
    copies = got.get(name, [])
    if len(copies) != 1 or copies[0] != data:
        print('FAIL: %s arrived %d times%s' % (name, len(copies), '' if not copies else ', changed' if copies[0] != data else ''))
        ok = False
    else:
        print('ok: %s arrived once, whole' % name)
sys.exit(0 if ok else 1)
PY
[ "$FAILS" -eq 0 ] || { echo "log:"; tail -40 "$H"/log/*.log 2>/dev/null; cat "$WORK/run2.out"; echo "$FAILS failures"; exit 1; }
echo "all passed"
