#!/bin/bash
# Answers to fetched mail leave through the files-by-e-mail sender, headless: a resident run (tavw -da,
# event A polling the mail side) takes two mails from a Unix mailbox: one from a sender the account's
# rule returns, one file request by mail ("freq" subject) for a file of a request directory. A run of
# tavw -s then sends what they queued through the account's SMTP server, aiosmtpd. The return arrives
# addressed to the sender and Python's email reads it without defects, the message inside whole; the
# requested file arrives once, byte for byte. With DOVECOT_PEER the account is a POP3/SMTP one and the
# mails come from dovecot's POP3 server, which deletes both.
# Usage: tavw_mail_answers.sh TAVW MKHOME ANSWERS_HOME TAV_DAT SMTP_SINK [DOVECOT_PEER]
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
ANHOME=$(readlink -f "$3")
TAVDAT=$4
SINK=$5
DOVE=${6:+$(readlink -f "$6")}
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
WORK=$(mktemp -d /tmp/tavw_mail_answers.XXXXXX)
H=$WORK/home
FAILS=0
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do { kill -9 "$p" && wait "$p"; } 2>/dev/null; done
    # The peer stops dovecot once its input ends.
    if [ -n "${POP_PID:-}" ]; then
        [ -n "${POP[1]:-}" ] && eval "exec ${POP[1]}>&-"
        wait "$POP_PID" 2>/dev/null
    fi
    [ "$FAILS" -eq 0 ] && rm -rf "$WORK"
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"

mkdir -p "$H" "$WORK/sink" "$WORK/files" "$WORK/mail"
MBOX=$WORK/mail/bob
cat >"$WORK/mail/1.eml" <<'M'
From: Petr <return-me@example.net>
To: bob@example.org
Subject: hello there
Message-ID: <1@example.net>

The first line of the returned mail.
A line of its own.
The last line.
M
cat >"$WORK/mail/2.eml" <<'M'
From: Petr <petr@example.net>
To: bob@example.org
Subject: freq
Message-ID: <2@example.net>

freq data.bin
M
POP3=()
if [ -n "$DOVE" ]; then
    coproc POP { exec "$DOVE" "$WORK/mail/1.eml" "$WORK/mail/2.eml"; }
    read -r -t 30 -u "${POP[0]}" POP_PORT POP_DIR
    if [ -z "${POP_DIR:-}" ]; then
        wait "$POP_PID"
        rc=$?
        POP_PID=
        [ "$rc" -eq 77 ] && [ "${CI:-}" != "true" ] && { echo "skip: dovecot is not installed"; exit 77; }
        echo "FAIL: dovecot's POP3 server did not come up ($rc)"
        exit 1
    fi
    POP3=("127.0.0.1:$POP_PORT")
else
    for n in 1 2; do
        printf 'From %s Sat Dec 19 10:0%s:00 2026\n' "$(sed -n 's/^From: .*<\(.*\)>/\1/p' "$WORK/mail/$n.eml")" "$n"
        cat "$WORK/mail/$n.eml"
        echo
    done >"$MBOX"
fi
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
head -c 30000 /dev/urandom >"$WORK/files/data.bin"
printf '%s\n' "$WORK/files" >"$WORK/freq.dirs"
PORT=$(free_port)
"$ANHOME" "$H" "$MBOX" "$PORT" "$WORK/freq.dirs" "${POP3[@]}" || { echo "answers home failed"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
rm -f "$H/server.tav"
FLAGS=$(ls -d "$H"/flag* 2>/dev/null | head -1)
[ -n "$FLAGS" ] || { echo "no flag directory in the default home"; exit 1; }
# Event A (disabled, so that only its flag file starts it) polls the mail side.
$PY - "$H/events.tav" <<'PY'
import sys
r = bytearray(356)
r[0] = ord('A')
r[5] = 0x7F
r[94:98] = b'-f m'
r[354] = 0x01
open(sys.argv[1], 'wb').write(bytes(r))
PY

$PY "$SINK" "$WORK/sink" "$PORT" &
PIDS+=($!)
wait_for 10 exists "$WORK/sink/ready" || fail "the sink did not come up"

(cd "$H" && exec ./tavw -da >"$WORK/resident.out" 2>&1) &
RES=$!
PIDS+=($RES)
wait_for 15 exists "$FLAGS/tavup.0" || fail "resident run made no instance marker"
touch "$FLAGS/eventA.now"
if [ -n "$DOVE" ]; then
    # dovecot deletes at QUIT: the maildir empties and its log counts both deletions.
    wait_for 30 eval '[ -z "$(find "$POP_DIR/mail/cur" "$POP_DIR/mail/new" -type f)" ]' ||
        fail "the mails stay on the server: $(tail -5 "$WORK/resident.out")"
    wait_for 10 eval 'grep -q "del=2/2" "$POP_DIR/dovecot.log"' && pass "dovecot deleted both mails" ||
        fail "dovecot's log: $(grep -i 'pop3(' "$POP_DIR/dovecot.log" | tail -3)"
else
    wait_for 30 eval '[ -e "$MBOX" ] && ! grep -q "^From " "$MBOX"' ||
        fail "the mails stay in the mailbox: $(tail -5 "$WORK/resident.out")"
fi
touch "$FLAGS/tavexit.now"
if wait_for 20 eval "! running $RES"; then
    wait "$RES"
    rc=$?
    [ "$rc" -eq 0 ] && pass "the resident run ends with 0" || fail "the resident run ended with $rc"
else
    fail "the resident run did not end"
fi
[ "$(ls "$WORK/sink"/*.eml 2>/dev/null | wc -l)" -eq 0 ] && pass "nothing was sent while fetching" ||
    fail "mail went out before the send run"

(cd "$H" && timeout 120 ./tavw -s >"$WORK/send.out" 2>&1) || fail "the send run ended with $?: $(tail -5 "$WORK/send.out")"
wait_for 10 eval '[ "$(ls "$WORK/sink"/*.eml 2>/dev/null | wc -l)" -ge 2 ]' || fail "not both answers arrived"

$PY - "$WORK/sink" "$WORK/files/data.bin" <<'PY' || FAILS=$((FAILS + 1))
import email, email.policy, email.utils, glob, os, sys
sink, data = sys.argv[1], open(sys.argv[2], 'rb').read()
returns, files, ok = [], [], True
def check(cond, what):
    global ok
    print(('ok: ' if cond else 'FAIL: ') + what)
    ok = ok and cond
for path in sorted(glob.glob(os.path.join(sink, '*.eml'))):
    raw = open(path, 'rb').read()
    rcpts = [l[5:] for l in open(path[:-4] + '.env').read().splitlines() if l.startswith('rcpt ')]
    m = email.message_from_bytes(raw, policy=email.policy.compat32)
    if m.get_content_type() == 'multipart/mixed' and m['Auto-Submitted']:
        returns.append((m, rcpts))
    for part in m.walk():
        if part.get_filename() == 'data.bin':
            files.append((part.get_payload(decode=True), rcpts, m['To']))
check(len(returns) == 1, 'one return arrived (%d)' % len(returns))
if returns:
    m, rcpts = returns[0]
    bad = list(m.defects) + [d for p in m.walk() for d in p.defects]
    check(not bad, 'the return reads without defects %s' % bad)
    check(rcpts == ['return-me@example.net'], 'the return goes to its sender %s' % rcpts)
    check(m['To'] == 'return-me@example.net', 'its To names the sender')
    check(m['Auto-Submitted'] == 'auto-replied', 'it is marked auto-replied')
    check(email.utils.parsedate_to_datetime(m['Date']).tzinfo is not None, 'its Date has a zone')
    parts = m.get_payload()
    types = [p.get_content_type() for p in parts]
    check(types == ['text/plain', 'message/rfc822'], 'explanation and message %s' % types)
    if len(parts) == 2:
        inner = parts[1].get_payload()[0]
        check(inner['Subject'] == 'hello there' and inner['Message-ID'] == '<1@example.net>', 'the returned message inside')
        check(inner.get_unixfrom() is None, 'without the mailbox\'s envelope line')
        body = inner.get_payload().replace('\r\n', '\n')
        check(body.startswith('The first line of the returned mail.\n') and 'The last line.' in body, 'its text whole')
check(len(files) == 1, 'the requested file arrived once (%d)' % len(files))
if files:
    got, rcpts, to = files[0]
    check(got == data, 'the requested file is byte-identical')
    check(rcpts == ['petr@example.net'] and 'petr@example.net' in (to or ''), 'it goes to the requester %s' % rcpts)
sys.exit(0 if ok else 1)
PY
LOG=$(find "$H" -name '*.log' | head -1)
[ "$FAILS" -eq 0 ] || { echo "log:"; tail -60 "$LOG"; cat "$WORK/send.out"; echo "$FAILS failures"; exit 1; }
echo "all passed"
