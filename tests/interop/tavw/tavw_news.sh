#!/bin/bash
# tavw polls news from a throwaway INN, headless, on a default home: articles posted with nntplib into
# two groups land in two echo areas as crashmail tosses the gated packets, each article once; the
# high-water marks written back into gateway.tav keep the next poll from gating anything again; with
# the inbound unwritable the articles wait on the server for the next poll.
# Usage: tavw_news.sh TAVW MKHOME NEWS_HOME TAV_DAT INN_PEER
set -u
TAVW=$(readlink -f "$1")
MKHOME=$(readlink -f "$2")
NEWSHOME=$(readlink -f "$3")
TAVDAT=$4
INNPEER=$5
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
unset TERM
skip() {
    [ "${CI:-}" = "true" ] && { echo "FAIL: $1 is not installed"; exit 1; }
    echo "skip: $1 is not installed"
    exit 77
}
command -v crashmail >/dev/null || skip crashmail
[ -x /usr/lib/news/bin/innd ] || skip inn2
/usr/bin/python3 -c 'import nntplib' 2>/dev/null || skip "python3's nntplib"
WORK=$(mktemp -d /tmp/tavw_news.XXXXXX)
chmod 755 "$WORK"
H=$WORK/home
FAILS=0
INNPID=
cleanup() {
    [ -n "$INNPID" ] && kill "$INNPID" 2>/dev/null && wait "$INNPID" 2>/dev/null
    [ "$FAILS" -eq 0 ] && rm -rf "$WORK"
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"

PORT=$(free_port)
/usr/bin/python3 "$INNPEER" serve "$WORK/inn" "$PORT" fido.test,fido.other >"$WORK/inn.out" 2>&1 &
INNPID=$!
for _ in $(seq 600); do [ -e "$WORK/inn/ready" ] && break; running "$INNPID" || break; sleep 0.05; done
[ -e "$WORK/inn/ready" ] || { fail "innd did not come up: $(cat "$WORK/inn.out")"; exit 1; }
post() { # GROUP SUBJECT...
    local g=$1 files=()
    shift
    for s in "$@"; do
        printf 'From: Poster <poster@example.net>\nNewsgroups: %s\nSubject: %s\nMessage-ID: <%s@example.net>\n\nText of %s.\n' \
            "$g" "$s" "$s" "$s" >"$WORK/$s.art"
        files+=("$WORK/$s.art")
    done
    /usr/bin/python3 "$INNPEER" post "$WORK/inn" "$PORT" "${files[@]}" || fail "posting to $g"
}
post fido.test Test1 Test2 Test3
post fido.other Other1 Other2

mkdir -p "$H"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
"$NEWSHOME" "$H" "127.0.0.1:$PORT" fido.test fido.other || { echo "news home failed"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
rm -f "$H/server.tav"

CM=$WORK/cm
mkdir -p "$CM"/{inb,outb,tmp,bad,netmail,test,other}
cat >"$WORK/cm.prefs" <<P
SYSOP "Test Sysop"
LOGFILE "$CM/log"
LOGLEVEL 5
DUPEFILE "$CM/dupes" 200
DEFAULTZONE 2
INBOUND "$CM/inb"
OUTBOUND "$CM/outb"
TEMPDIR "$CM/tmp"
CREATEPKTDIR "$CM/tmp"
PACKETDIR "$CM/outb"
STATSFILE "$CM/stats"
AKA 2:5020/1.0
NODE 2:5020/999.0 "" ""
NETMAIL "NETMAIL" 2:5020/1.0 MSG "$CM/netmail"
AREA "BAD" 2:5020/1.0 MSG "$CM/bad"
AREA "FIDO.TEST" 2:5020/1.0 MSG "$CM/test"
EXPORT 2:5020/999.0
AREA "FIDO.OTHER" 2:5020/1.0 MSG "$CM/other"
EXPORT 2:5020/999.0
P
toss() {
    for p in "$H"/inbound/*.pkt; do [ -e "$p" ] && mv "$p" "$CM/inb/"; done
    crashmail SETTINGS "$WORK/cm.prefs" TOSS >/dev/null || fail "crashmail TOSS"
}
count() { ls "$CM/$1"/*.msg 2>/dev/null | wc -l; }
has() { grep -l "$2" "$CM/$1"/*.msg 2>/dev/null | wc -l; }

(cd "$H" && timeout 120 ./tavw -f n >"$WORK/run1.out" 2>&1)
rc=$?
[ $rc -eq 0 ] && pass "the polling run ends with 0" || fail "the polling run ended with $rc: $(tail -5 "$WORK/run1.out")"
toss
[ "$(count test)" -eq 3 ] && pass "three articles in FIDO.TEST" || fail "FIDO.TEST holds $(count test)"
[ "$(count other)" -eq 2 ] && pass "two articles in FIDO.OTHER" || fail "FIDO.OTHER holds $(count other)"
for s in Test1 Test2 Test3; do [ "$(has test "Text of $s.")" -eq 1 ] || fail "$s in FIDO.TEST $(has test "Text of $s.") times"; done
[ "$(count bad)" -eq 0 ] && pass "nothing went to BAD" || fail "BAD holds $(count bad)"

# The marks went back into gateway.tav: the next poll gates nothing again, the poll after new posts
# only the new one.
(cd "$H" && timeout 120 ./tavw -f n >"$WORK/run2.out" 2>&1) || fail "the second run ended with $?"
ls "$H"/inbound/*.pkt >/dev/null 2>&1 && fail "the second poll gated again" || pass "the second poll gates nothing"
post fido.test Test4
(cd "$H" && timeout 120 ./tavw -f n >"$WORK/run3.out" 2>&1) || fail "the third run ended with $?"
toss
[ "$(count test)" -eq 4 ] && [ "$(has test 'Text of Test4.')" -eq 1 ] && pass "only the new article comes" ||
    fail "FIDO.TEST holds $(count test) after a new post"

# An unwritable inbound: no gated packet can be made there (a /proc directory takes no new file,
# not even from root), so the articles stay on the server and the next poll gates them.
post fido.test Test5 Test6
"$NEWSHOME" --secure "$H" /proc/self/ || fail "moving the secure inbound"
(cd "$H" && timeout 120 ./tavw -f n >"$WORK/run4.out" 2>&1) || fail "the run with an unwritable inbound ended with $?"
"$NEWSHOME" --secure "$H" "$H/inbound/" || fail "moving the secure inbound back"
toss
[ "$(count test)" -eq 4 ] && pass "nothing gated while the inbound takes no file" ||
    fail "FIDO.TEST holds $(count test) with an unwritable inbound"
(cd "$H" && timeout 120 ./tavw -f n >"$WORK/run5.out" 2>&1) || fail "the run after it ended with $?"
toss
[ "$(count test)" -eq 6 ] && [ "$(has test 'Text of Test5.')" -eq 1 ] && [ "$(has test 'Text of Test6.')" -eq 1 ] &&
    pass "the kept articles come with the next poll, each once" ||
    fail "FIDO.TEST holds $(count test) after the inbound is back"

LOG=$(find "$H" -name '*.log' | head -1)
[ "$FAILS" -eq 0 ] || { echo "log:"; tail -40 "$LOG"; cat "$CM/log"; echo "$FAILS failures"; exit 1; }
echo "all passed"
