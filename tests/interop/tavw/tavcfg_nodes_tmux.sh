#!/bin/bash
# The new sysop's road under tmux, nothing written by hand: tavmkhome makes a home, tavcfg sets the own
# address 2:5020/1 and a binkp node 2:5020/2 (host, session password, domain) and keeps; the Python
# reader and tavw read what was typed; one "./tavw" calls binkd (answering only) with CRAM-MD5 and
# takes the file binkd holds, byte for byte. The password changed to a wrong one in a second tavcfg run
# is refused by binkd. Then an account, passive FTP, and an e-mail node whose settings survive a switch
# to FTP and back; the hub deleted with a queue tavw left: drop keeps it all byte for byte, keep purges
# the hub's queue records and .rq files alone.
# With SETTINGS_HOME a node is taken over from a nodelist index and its binkp settings edited from the
# poll side: both sides stay one setting.
# Usage: tavcfg_nodes_tmux.sh MKHOME READER.py [SETTINGS_HOME]
set -u
MKHOME=$(readlink -f "$1")
READER=$(readlink -f "$2")
SETTINGS_HOME=${3:+$(readlink -f "$3")}
PY=/usr/bin/python3
export CORVANE_CONFIG_KEY="Corvane test key for the configuration scrambler"
BINKD=$(command -v binkd || ls /usr/sbin/binkd 2>/dev/null)
if [ -z "$BINKD" ]; then
    [ "${CI:-}" = "true" ] && { echo "FAIL: binkd is not installed"; exit 1; }
    echo "binkd not installed: skipped"
    exit 77
fi
WORK=$(mktemp -d /tmp/tavcfg_nodes.XXXXXX)
SOCK=corvane-tavcfgnodes-$$
PANE=cfg
BINKD_PID=
cleanup() {
    [ -n "$BINKD_PID" ] && kill "$BINKD_PID" 2>/dev/null
    t kill-server 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"
need_tmux
FAILS=0
H=$WORK/home
B=$WORK/binkd

run_tavcfg() {
    {
        echo "cd '$H'"
        echo "ASAN_OPTIONS=detect_leaks=0 ./tavcfg >'$WORK/out' 2>'$WORK/err'"
        echo 'echo "rc=$?"'
        echo 'exec sleep 600'
    } >"$WORK/run.sh"
    t kill-session -t "$PANE" 2>/dev/null
    pane_start "$PANE" "$WORK/run.sh" || { echo "tmux did not start"; exit 1; }
    shows "Main menu" || { echo "no menu"; cat "$WORK/screen" "$WORK/err"; exit 1; }
}
# type TEXT: literal keys, then Enter.
type_in() { keys -l "$1"; keys Enter; }
# keep: leaves the menu and answers the question with the first choice.
keep() {
    keys Escape
    shows "Keep the changes?" && keys Enter
    shows "rc=0" || { fail "tavcfg did not end with 0"; cat "$WORK/screen" "$WORK/err"; }
}

"$MKHOME" "$H" >"$WORK/mk.out" 2>&1 || { echo "tavmkhome failed"; cat "$WORK/mk.out"; exit 1; }
BINKD_PORT=$(free_port)
mkdir -p "$B"/{outb,inb,inbu,tmp,files}

# The own address: menu entry 4, its first item, screen 72.
run_tavcfg
keys Down Down Down Enter
shows "Zone map..." && keys Enter
shows "Own FTN addresses" && keys Enter
type_in "2:5020/1"
shows "2:5020/1.0" && pass "the main address is taken" || fail "main address: $(cat "$WORK/screen")"
keys Escape
gone "Own FTN addresses"
keys Escape
gone "Zone map..."
# The node: menu entry 10, a new entry, its form.
keys Down Down Down Down Down Down Enter
shows "Nodes" && keys Enter
shows "Send settings" && keys Enter
shows "Addresses of the node" && type_in "2:5020/2"
keys Escape
gone "Addresses of the node"
keys Down Enter
type_in "binkd hub"
keys Down Down Down Down Enter Enter Enter Enter
shows "binkp" && keys Down Enter
shows "Block size" && check "the binkp form opens with block size 4096 and time-out 60" "4096" "60"
keys Enter
type_in "127.0.0.1:$BINKD_PORT"
keys Down Down Down Down Down Enter
type_in "fidonet"
keys Escape
gone "Block size"
keys Down Enter Enter Enter Enter Down Enter
shows "Block size" && check "the poll side shows the send side's binkp settings" "127.0.0.1:$BINKD_PORT" "fidonet"
keys Escape
gone "Block size"
keys Down Down Down Enter
shows "Node security" && keys Down Down Down Enter
type_in "secret"
keys Escape
gone "Node security"
keys Escape
gone "Send settings"
shows "binkd hub" && check "the list shows the node with binkp both ways" "2:5020/2.0  B B    binkd hub"
[ -s "$H/nodes.tav" ] && [ "$(stat -c %s "$H/nodes.tav")" -gt 9 ] && pass "the node is in nodes.tav at once" ||
    fail "nodes.tav not written when the form was left"
keys Escape
keep

# What the reader finds: the address, the node as typed, the password block, the binkp records.
"$PY" "$READER" --check-pair "$H" >"$WORK/facts" && pass "general.tav and nodes.tav read whole, one stamp" ||
    { fail "reader: $(cat "$WORK/facts")"; }
"$PY" - "$WORK/facts" "$BINKD_PORT" >"$WORK/typed" 2>&1 <<'PY'
import json, sys
f = json.load(open(sys.argv[1]))
g, n = f["general"], f["nodes"]["nodes"]
assert g["own"] == ["2:5020/1.0"], g["own"]
assert len(n) == 1, n
node = n[0]
assert node["name"] == "binkd hub" and node["addresses"] == ["2:5020/2.0"], node
assert node["kinds"] == 4 << 3 | 4, node["kinds"]
assert node["id"] != 0
assert node["passwords"][2] == "secret", node["passwords"]
assert node["stats"][0] != 0, node["stats"]
for side in ("poll", "send"):
    b = node[side]
    assert b["host"] == "127.0.0.1:" + sys.argv[2] and b["domain"] == "fidonet", b
    assert b["block"] == 4096 and b["timeout"] == 60, b
assert node["poll"] == node["send"]
print("ok")
PY
[ $? -eq 0 ] && pass "the files hold what was typed" || fail "typed: $(cat "$WORK/typed")"

# binkd answers only and holds a file for us; one tavw run polls it.
binkd_conf secret 1
head -c 70013 /dev/urandom >"$B/files/hub.bin"
echo "$B/files/hub.bin" >"$B/outb/139c0001.flo"
"$BINKD" -s -q "$B/binkd.conf" >/dev/null 2>&1 &
BINKD_PID=$!
wait_for 10 listening "$BINKD_PORT" || fail "binkd does not listen"
(cd "$H" && ASAN_OPTIONS=detect_leaks=0 timeout 120 ./tavw >"$WORK/tavw.out" 2>&1)
rc=$?
[ $rc -eq 0 ] && pass "tavw ends with 0" || fail "tavw: rc $rc $(tail -20 "$WORK/tavw.out")"
cmp -s "$B/files/hub.bin" "$H/in/hub.bin" && pass "binkd's file is in the secure inbound byte for byte" ||
    fail "no file: $(ls -la "$H/in"; tail -30 "$B/binkd.log")"
grep -q "pwd protected session (MD5)" "$B/binkd.log" && pass "the session was CRAM-MD5 protected" ||
    fail "not CRAM-MD5: $(grep -i 'pwd\|cram' "$B/binkd.log")"

# The password changed to a wrong one: binkd refuses the session, its next file stays.
run_tavcfg
keys Down Down Down Down Down Down Down Down Down Enter
shows "binkd hub" && keys Enter
shows "Send settings" && keys Down Down Down Down Down Down Down Down Down Down Down Enter
shows "Node security" && keys Down Down Down Enter
keys End BSpace BSpace BSpace BSpace BSpace BSpace
type_in "wrong"
shows "wrong"
keys Escape
gone "Node security"
keys Escape
gone "Send settings"
keys Escape
keep
head -c 3000 /dev/urandom >"$B/files/second.bin"
echo "$B/files/second.bin" >"$B/outb/139c0001.flo"
(cd "$H" && ASAN_OPTIONS=detect_leaks=0 timeout 120 ./tavw >"$WORK/tavw2.out" 2>&1)
[ ! -e "$H/in/second.bin" ] && pass "with the wrong password no file comes" || fail "a file came with the wrong password"
grep -qi "bad pwd\|incorrect password\|Bad password" "$B/binkd.log" && pass "binkd refused the password" ||
    fail "binkd log: $(tail -20 "$B/binkd.log")"

# An account, the transfer options, and a second node whose e-mail settings survive a switch to FTP.
run_tavcfg
keys Down Down Down Down Down Enter
shows "E-mail accounts" && keys Enter
shows "Type settings" && keys Enter
type_in "mail"
keys Down Enter
type_in "fido"
keys Down Enter
type_in "example.org"
keys Escape
gone "Type settings"
shows "fido@example.org" && check "the account is listed, polled and sending" "fido@example.org" "POP3 IO"
keys Escape
gone "fido@example.org"
keys Down Down Enter
shows "Passive FTP" && keys Enter
keys Escape
gone "Passive FTP"
keys Down Down Enter
shows "binkd hub" && keys IC
shows "Send settings" && keys Enter
shows "Addresses of the node" && type_in "2:5020/3"
keys Escape
gone "Addresses of the node"
keys Down Enter
type_in "mail node"
keys Down Down Down Down Enter Enter
shows "e-mail" && keys Down Enter
shows "E-mail: sending" && keys Down Down Down Enter
type_in "node@example.org"
shows "node@example.org" && keys Escape
gone "E-mail: sending"
keys Up Enter
shows "FTP" && keys Down Enter
shows "FTP: sending" && keys Enter
type_in "ftp.example.org"
keys Escape
gone "FTP: sending"
keys Up Enter Enter Enter Enter
shows "e-mail" && keys Down Enter
shows "E-mail: sending" && check "back on e-mail the address typed before is there" "node@example.org"
keys Escape
gone "E-mail: sending"
keys Up Enter
shows "FTP" && keys Down Enter
shows "FTP: sending" && check "back on FTP the host typed before is there" "ftp.example.org"
keys Escape
gone "FTP: sending"
keys Up Enter Enter Enter Enter
shows "e-mail"
keys Escape
gone "Send settings"
shows "mail node" && keys Escape
keep
"$PY" "$READER" --check-pair "$H" >"$WORK/facts" || fail "reader after the second run: $(cat "$WORK/facts")"
"$PY" - "$WORK/facts" >"$WORK/typed" 2>&1 <<'PY'
import json, sys
f = json.load(open(sys.argv[1]))
g, n = f["general"], f["nodes"]["nodes"]
assert g["account_list"] == [{"user": "fido", "domain": "example.org", "type": 0, "flags": 0x30, "policy": 0}], g["account_list"]
assert g["transfer"]["flags_1559"] & 1 == 1, g["transfer"]
mail = [x for x in n if x["name"] == "mail node"][0]
assert mail["kinds"] & 7 == 2, mail["kinds"]
assert mail["send"]["address"] == "node@example.org" and mail["send"]["mask"] == 1, mail["send"]
assert len({x["id"] for x in n}) == 2
print("ok")
PY
[ $? -eq 0 ] && pass "the account, passive FTP and the e-mail node are in the files" || fail "second run: $(cat "$WORK/typed")"

# A queue tavw left for the binkd hub (two records with their .rq files) and one for another node.
HUB_ID=$("$PY" -c 'import json,sys; print([x["id"] for x in json.load(open(sys.argv[1]))["nodes"]["nodes"] if x["name"] == "binkd hub"][0])' "$WORK/facts")
Q=$H/queue
"$PY" - "$Q" "$HUB_ID" <<'PY'
import struct, sys
q, hub = sys.argv[1], int(sys.argv[2])
records = [(0x51, hub), (0x52, 0x77777777), (0x53, hub)]
with open(q + "/queue.idx", "wb") as f:
    for i, (id_, node) in enumerate(records):
        f.write(struct.pack("<IIIHHIII", 28 * i, 0x0001, id_, 1, 0, 1700000000, 0, node))
for id_, _ in records:
    open(q + "/%x.rq" % id_, "wb").write(bytes([id_]) * 60)
PY
queue_sums() { (cd "$Q" && md5sum queue.idx *.rq) ; md5sum "$H/nodes.tav"; }
BEFORE=$(queue_sums)
delete_hub() { # ANSWER: the key that answers the question at the end (Enter keeps, n drops)
    run_tavcfg
    keys Down Down Down Down Down Down Down Down Down Enter
    shows "binkd hub" && keys DC
    shows "Delete this node?" && keys Enter
    gone "binkd hub"
    keys Escape
    gone "mail node"
    keys Escape
    shows "Keep the changes?" && keys $1 Enter
    shows "rc=0" || fail "tavcfg did not end: $(cat "$WORK/screen")"
}
delete_hub n
[ "$(queue_sums)" = "$BEFORE" ] && pass "drop at the end leaves the node, queue.idx and the .rq files byte for byte" ||
    fail "drop changed: $(queue_sums)"
delete_hub ""
[ ! -e "$Q/51.rq" ] && [ ! -e "$Q/53.rq" ] && [ -e "$Q/52.rq" ] && pass "keep purges the node's .rq files only" ||
    fail "rq files: $(ls "$Q")"
"$PY" - "$Q" <<'PY' && pass "queue.idx keeps the other node's record" || fail "queue.idx after keep"
import struct, sys
d = open(sys.argv[1] + "/queue.idx", "rb").read()
assert len(d) == 28, len(d)
own, flags, id_ = struct.unpack_from("<III", d)
assert own == 0 and id_ == 0x52, (own, id_)
PY
"$PY" "$READER" --check-pair "$H" >"$WORK/facts" && "$PY" -c 'import json,sys; n=json.load(open(sys.argv[1]))["nodes"]["names"]; sys.exit(0 if n == ["mail node"] else 1)' "$WORK/facts" &&
    pass "the hub is gone from nodes.tav" || fail "nodes after keep: $(cat "$WORK/facts")"

# A node taken over from the nodelist (binkp both ways), its binkp settings edited from the poll side.
if [ -n "$SETTINGS_HOME" ]; then
    "$SETTINGS_HOME" "$H" nodelist 2:5020/9 24999 || fail "the nodelist index was not made"
    run_tavcfg
    keys Down Down Down Down Down Down Down Down Down Enter
    shows "mail node" && keys IC
    shows "Send settings" && keys Enter
    shows "Addresses of the node" && type_in "2:5020/9"
    keys Escape
    shows "in the nodelist" && keys Enter
    gone "in the nodelist"
    keys Down Down Down Down Down Down Down Down Enter
    shows "Block size" && check "the poll side shows the nodelist's binkp settings" "127.0.0.1:24999" "fidonet"
    keys Down Down Enter
    type_in "33"
    keys Escape
    gone "Block size"
    keys Escape
    gone "Send settings"
    shows "mail node" && keys Escape
    keep
    "$PY" "$READER" --check-pair "$H" >"$WORK/facts" || fail "reader after the take-over: $(cat "$WORK/facts")"
    "$PY" - "$WORK/facts" >"$WORK/typed" 2>&1 <<'PY'
import json, sys
n = json.load(open(sys.argv[1]))["nodes"]["nodes"]
node = [x for x in n if x["addresses"] == ["2:5020/9.0"]][0]
assert node["name"], node
assert node["kinds"] == 4 << 3 | 4, node["kinds"]
assert node["poll"] == node["send"], (node["poll"], node["send"])
assert node["poll"]["host"] == "127.0.0.1:24999" and node["poll"]["timeout"] == 33, node["poll"]
print("ok")
PY
    [ $? -eq 0 ] && pass "the nodelist's node is kept with one binkp setting on both sides" ||
        fail "take-over: $(cat "$WORK/typed")"
fi

if [ $FAILS -ne 0 ]; then
    echo "$FAILS failures; pane:"
    cat "$WORK/screen"
    exit 1
fi
echo "all passed"
