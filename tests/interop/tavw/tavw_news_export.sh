#!/bin/bash
# tavw gates echomail to a throwaway INN, headless, on a default home: one echomail that the local
# tosser left in two areas for the gateway's AKA goes out as one article, posted by the news send
# task, and stands in both groups under one Message-ID; the next runs post nothing again and a poll
# of those groups gates nothing back into FTN.
# Usage: tavw_news_export.sh TAVW MKHOME NEWS_HOME TAV_DAT INN_PEER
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
command -v crashwrite >/dev/null || skip crashwrite
[ -x /usr/lib/news/bin/innd ] || skip inn2
/usr/bin/python3 -c 'import nntplib' 2>/dev/null || skip "python3's nntplib"
WORK=$(mktemp -d /tmp/tavw_news_export.XXXXXX)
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
xover() { /usr/bin/python3 "$INNPEER" xover "$WORK/inn" "$PORT" "$1"; }

mkdir -p "$H" "$WORK/in"
"$MKHOME" "$H" >"$WORK/mkhome.out" 2>&1 || { echo "home maker failed"; cat "$WORK/mkhome.out"; exit 1; }
"$NEWSHOME" "$H" "127.0.0.1:$PORT" fido.test fido.other || { echo "news home failed"; exit 1; }
[ -e "$H/tav.dat" ] || cp "$TAVDAT" "$H/tav.dat"
ln -sf "$TAVW" "$H/tavw"
rm -f "$H/server.tav"

# The same echomail in both areas, as the tosser of 2:5020/1 exports it to the gateway's AKA
# 2:5020/999 (139c03e7 in the outbound): one packet, two messages with one MSGID.
printf '\001MSGID: 2:5020/1 1234abcd\nOne text for two groups.\n.A line that begins with a dot.\n' >"$WORK/text"
for area in FIDO.TEST FIDO.OTHER; do
    (cd "$WORK/in" && crashwrite DIR . FROMNAME 'Ivan Petrov' FROMADDR 2:5020/1 TONAME All TOADDR 2:5020/999 \
        SUBJECT 'Cross posted' AREA $area NOMSGID PKTFROMADDR 2:5020/1 PKTTOADDR 2:5020/999 \
        TEXT "$WORK/text" >/dev/null) || fail "crashwrite $area"
    mv "$WORK"/in/*.pkt "$WORK/$area.pkt"
done
{
    head -c -2 "$WORK/FIDO.TEST.pkt"
    tail -c +59 "$WORK/FIDO.OTHER.pkt"
} >"$H/outbound/139c03e7.out"
# The scan leaves files younger than five seconds for the next pass.
touch -d '1 minute ago' "$H/outbound/139c03e7.out"

(cd "$H" && timeout 120 ./tavw >"$WORK/run1.out" 2>&1)
rc=$?
[ $rc -eq 0 ] && pass "the gating run ends with 0" || fail "the gating run ended with $rc: $(tail -5 "$WORK/run1.out")"
xover fido.test >"$WORK/test.xover"
xover fido.other >"$WORK/other.xover"
[ "$(wc -l <"$WORK/test.xover")" -eq 1 ] && pass "one article in fido.test" ||
    fail "fido.test holds: $(cat "$WORK/test.xover")"
[ "$(wc -l <"$WORK/other.xover")" -eq 1 ] && pass "one article in fido.other" ||
    fail "fido.other holds: $(cat "$WORK/other.xover")"
ID=$(cut -f3 "$WORK/test.xover" | head -1)
[ -n "$ID" ] && [ "$ID" = "$(cut -f3 "$WORK/other.xover" | head -1)" ] && pass "both groups hold $ID" ||
    fail "Message-IDs: $(cut -f3 "$WORK/test.xover") and $(cut -f3 "$WORK/other.xover")"
case "$ID" in
*1234abcd@*) pass "the Message-ID comes from the MSGID" ;;
*) fail "Message-ID $ID" ;;
esac
/usr/bin/python3 "$INNPEER" article "$WORK/inn" "$PORT" "$ID" >"$WORK/article" 2>&1 || fail "reading $ID back"
grep -q '^Newsgroups: fido.test,fido.other$' "$WORK/article" && pass "the article names both groups" ||
    fail "Newsgroups of the article: $(grep -i '^Newsgroups:' "$WORK/article")"
grep -q '^Subject: Cross posted$' "$WORK/article" && grep -q '^One text for two groups.$' "$WORK/article" &&
    grep -q '^\.A line that begins with a dot.$' "$WORK/article" && pass "subject and body as written" ||
    fail "the article: $(cat "$WORK/article")"
grep -q 'gate.example' "$WORK/article" && pass "From carries the news address suffix" ||
    fail "From: $(grep -i '^From:' "$WORK/article")"

# Gated once: the next runs post nothing again, and a poll of the groups gates our article not back.
(cd "$H" && timeout 120 ./tavw >"$WORK/run2.out" 2>&1) || fail "the second run ended with $?"
[ "$(xover fido.test | wc -l)" -eq 1 ] && [ "$(xover fido.other | wc -l)" -eq 1 ] &&
    pass "the groups still hold one article each" || fail "after the second run: $(xover fido.test; xover fido.other)"
[ "$(cat "$H"/log/*.log | grep -c 'S POST')" -eq 1 ] && pass "the second run posts nothing" ||
    fail "POST $(cat "$H"/log/*.log | grep -c 'S POST') times"
# Both messages were taken out of the packet once the server had the article.
[ ! -s "$H/outbound/139c03e7.out" ] || [ "$(stat -c %s "$H/outbound/139c03e7.out")" -le 60 ] &&
    pass "the echomail left the outbound" || fail "the outbound packet holds $(stat -c %s "$H/outbound/139c03e7.out") bytes"
(cd "$H" && timeout 120 ./tavw -f n >"$WORK/run3.out" 2>&1) || fail "the polling run ended with $?"
ls "$H"/inbound/*.pkt >/dev/null 2>&1 && fail "our own article was gated back: $(ls "$H"/inbound)" ||
    pass "our own article is not gated back"

# News areas need no mail account of their own: nothing warns about one.
log_has "has no mail account" && fail "a news area was reported without a mail account" || pass "no account warnings"

LOG=$(find "$H" -name '*.log' | head -1)
[ "$FAILS" -eq 0 ] || { echo "log:"; tail -60 "$LOG"; echo "$FAILS failures"; exit 1; }
echo "all passed"
