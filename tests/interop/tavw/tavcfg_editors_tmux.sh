#!/bin/bash
# tavcfg's record-list editor, directory check and help viewer under tmux, driven by tavcfg_editors: the
# maximum count, an edit that drops a new record, Del on the trailing and the last line, keep-inserting,
# a deep copy, the initial sort; a file, a missing directory made and one that cannot be made; the help
# opened at item 3 with item 2 hidden, the index twice, Tab round the links, back, the close box.
# Usage: tavcfg_editors_tmux.sh TAVCFG_EDITORS
set -u
PROG=$(readlink -f "$1")
WORK=$(mktemp -d /tmp/tavcfg_editors.XXXXXX)
SOCK=corvane-tavcfged-$$
PANE=ed
cleanup() {
    t kill-server 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"
need_tmux
FAILS=0
LOG=$WORK/log

# run SCENARIO [ARGS]: the program in the pane, in $WORK; the pane ends with "rc=N".
run() {
    {
        echo "cd '$WORK'"
        printf 'ASAN_OPTIONS=detect_leaks=0 %q' "$PROG"
        printf ' %q' "$1" "$LOG" "${@:2}"
        echo " 2>'$WORK/err'"
        echo 'echo "rc=$?"'
        echo 'exec sleep 600'
    } >"$WORK/run.sh"
    t kill-session -t "$PANE" 2>/dev/null
    pane_start "$PANE" "$WORK/run.sh" || { echo "tmux did not start"; exit 1; }
}
# row N: screen row N (1-based) of the last capture.
row() { sed -n "${1}p" "$WORK/screen"; }
logged() { grep -qxF -- "$1" "$LOG" && pass "$2" || { fail "$2"; cat "$LOG"; }; }

# At the maximum (4) nothing more is inserted or copied; a new record dropped by its edit leaves the count.
run list
shows "rec 3 t3"
keys End Enter
shows "Edit record 0 (1)" && keys d Enter
gone "Edit record 0 (1)"
keys IC
shows "Edit record 0 (2)" && keys Enter
shows "rec 102"
keys End Enter IC c C Home c
keys Escape
shows "rc=0"
[ "$(grep -c '^edit ' "$LOG")" = 2 ] && pass "at the maximum Insert, C and Enter on the new-entry line edit nothing" ||
    { fail "edits at the maximum"; cat "$LOG"; }
logged "final n=4: 1/t1 2/t2 3/t3 102/-" "a dropped new record leaves the count; a kept one is added"

# Del on the trailing line does nothing; on the last record the selection moves up.
run list
shows "rec 3 t3"
keys End DC d Up DC
gone "rec 3 t3"
keys e
shows "Edit record 2 (1)" && keys Enter
gone "Edit record"
keys Escape
shows "rc=0"
logged "final n=2: 1/t1 2/t2" "Del on the trailing line does nothing, on the last record it deletes"
logged "edit id=2 row=2" "after deleting the last record the one above is selected"

# Keep inserting while the edit returns 2 (Esc here).
run keep
shows "Edit record 0 (1)" && keys Escape
shows "Edit record 0 (2)" && keys Escape
shows "Edit record 0 (3)" && keys Enter
shows "<new entry>"
keys Escape
shows "rc=0"
logged "final n=3: 101/- 102/- 103/-" "flag 17 inserts until an edit returns something other than 2"

# A copy is deep: editing it leaves the source's text.
run copy
shows "rec 3 t3"
keys Home c
shows "rec 1 t1" && keys Down e
shows "Edit record 1 (1)" && keys Enter
shows "rec 1 X1"
keys Escape
shows "rc=0"
logged "final n=4: 1/t1 1/X1 2/t2 3/t3" "editing a copy leaves the source unchanged"

# Flag 24 sorts at the start.
run sort
shows "rec 3 t3"
row 4 | grep -qF "rec 1 t1" && row 6 | grep -qF "rec 3 t3" && pass "flag 24 sorts at the start" ||
    { fail "not sorted"; cat "$WORK/screen"; }
keys Escape
shows "rc=0"

# Directories: a file (145, asks again), a missing one made with its parents, one below a file (143).
touch "$WORK/file"
run dir "$WORK/file" "$WORK/new/a/b" "$WORK/file/sub"
shows "M145 a file" && keys Space
shows "new/a/b: make it?" && keys Enter
shows "file/sub: make it?" && keys Enter
shows "M143 not made" && keys Space
shows "rc=0"
logged "dir r=1 text=[$WORK/file/]" "an existing file gives message 145 and asks again"
logged "dir r=0 text=[$WORK/new/a/b/]" "a missing directory is made and the text ends with /"
[ -d "$WORK/new/a/b" ] && pass "the directory and its parents exist" || fail "not made"
logged "dir r=0 text=[]" "a directory below a file empties the field after message 143"

# Help: opened at item 3 with item 2's section hidden.
run help
shows "Help title"
row 2 | grep -qF "Three" && pass "help opened on item 3 shows its section at the top" || { fail "row 2: $(row 2)"; }
grep -qF "Two hidden" "$WORK/screen" && fail "a hidden section shows" || pass "the hidden section does not show"
keys i
shows "The index" && keys i
shows "M146 no further" && pass "I on the index gives message 146" || fail "no 146 on the index"
keys Space
gone "M146"
keys b
shows "Three"
keys Tab Tab Enter
shows "The index" && pass "Tab on the last link goes to the first" || fail "Tab did not wrap"
keys b
shows "Three"
click 4 1
shows "rc=0" && pass "the close box acts as Esc" || fail "close box"
logged "help r=1" "the viewer ends as with Esc"

if [ $FAILS -ne 0 ]; then
    echo "$FAILS failures; pane:"
    cat "$WORK/screen"
    exit 1
fi
echo "all passed"
