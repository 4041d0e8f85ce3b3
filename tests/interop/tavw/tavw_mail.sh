#!/bin/bash
# tavw -da with the mail servers switched on in server.tav: the controller reads "mail.tav" and starts the
# SMTP, POP3 and finger servers and the delivery service; "tavexit.now" stops them all before tavw
# ends. With only finger switched on, none of them starts.
# Usage: tavw_mail.sh TAVW MKHOME MAIL_HOME TAV_DAT
set -u
. "$(dirname "$0")/lib.sh"
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
MAIL_HOME=$(readlink -f "$3")
TAVDAT=$4
if ! command -v python3 >/dev/null; then
    [ "${CI:-}" = "true" ] && { echo "FAIL: python3 is not installed"; exit 1; }
    echo "python3 not installed: skipped"
    exit 77
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
WORK=$(mktemp -d /tmp/tavw_mail.XXXXXX)
H=$WORK/home
FAILS=0
RES=
cleanup() {
    [ -n "$RES" ] && kill -9 "$RES" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$H"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
SMTP_PORT=$(free_port)
POP3_PORT=$(free_port)
FINGER_PORT=$(free_port)
"$MAIL_HOME" "$H" 7 "$POP3_PORT" "$SMTP_PORT" "$FINGER_PORT" || { echo "mail home failed"; exit 1; }
[ "$(stat -c %a "$H/mailuser.tav")" = 600 ] && pass "mailuser.tav is the owner's alone" || fail "mailuser.tav mode"

(cd "$H" && exec ./tavw -da >>"$WORK/resident.out" 2>&1) &
RES=$!
wait_for 20 log_has "Mail delivery service started" && pass "the delivery service started" ||
    fail "the delivery service did not start"
wait_for 20 listening "$SMTP_PORT" && log_has "SMTP server started" && pass "the SMTP server listens" ||
    fail "the SMTP server did not start"
wait_for 20 listening "$POP3_PORT" && log_has "POP3 server started" && pass "the POP3 server listens" ||
    fail "the POP3 server did not start"
wait_for 20 listening "$FINGER_PORT" && pass "the finger responder listens" || fail "the finger responder did not start"
touch "$H/flags/tavexit.now"
if wait_for 30 eval '! running $RES'; then
    wait "$RES"
    rc=$?
    [ "$rc" = 0 ] && pass "tavw ended on tavexit.now" || fail "tavw ended with $rc"
else
    fail "tavw did not end"
fi
RES=
log_has "Mail delivery service stopped" && pass "the delivery service ended with tavw" ||
    fail "the delivery service did not end"
log_has "SMTP server stopped" && pass "the SMTP server ended with tavw" || fail "the SMTP server did not end"
log_has "POP3 server stopped" && pass "the POP3 server ended with tavw" || fail "the POP3 server did not end"

# Finger alone: the controller stops everything, nothing starts.
rm -f "$H"/log/*.log "$H/flags/tavexit.now"
"$MAIL_HOME" "$H" 4 "$(free_port)" "$(free_port)" "$(free_port)" || { echo "mail home failed"; exit 1; }
(cd "$H" && exec ./tavw -da >>"$WORK/resident.out" 2>&1) &
RES=$!
wait_for 20 log_has "Corvane" || fail "tavw did not start"
touch "$H/flags/tavexit.now"
wait_for 30 eval '! running $RES' && pass "tavw ended" || fail "tavw did not end"
RES=
{ log_has "stand-in runs" || log_has "SMTP server started" || log_has "POP3 server started" || log_has "Mail delivery service started"; } && fail "a mail server ran with finger alone switched on" || pass "finger alone starts nothing"

[ "$FAILS" = 0 ] || { cat "$WORK/resident.out"; tail -30 "$H"/log/*.log; }
exit $((FAILS > 0))
