// The record-list editor's loop over the lines of the records and the trailing new-entry line.
#include "tavcfg/reclist.h"

#include "core/console/widgets.h"

namespace {

// Runs the key loop of the list editor, reaching the records only by index through the callbacks
// in ops. The text in Lines mirrors the records, one string each plus the trailing line, so its
// size has to stay ops.count + 1; insert, copy and removal change the records, the count and the
// text together. record_list_run turns a key into an index and an action, and edit_at runs the
// caller's edit and removes the record when that returns 0.
struct Lines {
    std::vector<std::string> text;
    std::vector<const char*> view;
    // The pointers are rebuilt on each call because a change to text can leave them dangling; use
    // the result before text changes again.
    const char* const* array() {
        view.clear();
        for (const std::string& s : text) view.push_back(s.c_str());
        return view.data();
    }
};

std::string record_line(RecordListOps& ops, int index) {
    return ops.format ? ops.format(index) : std::string();
}

std::string trailing_line(RecordListOps& ops, uint32_t flags) {
    // One space stands in for an empty line, here and when the callback returns nothing.
    if ((flags & RECLIST_BLANK_NEW) || !ops.format) return " ";
    std::string line = ops.format(-1);
    return line.empty() ? " " : line;
}

void format_all(RecordListOps& ops, uint32_t flags, Lines& lines) {
    lines.text.clear();
    for (int i = 0; i < ops.count; i++) lines.text.push_back(record_line(ops, i));
    lines.text.push_back(trailing_line(ops, flags));
}

uint32_t list_flags(uint32_t flags) {
    // The mask keeps the editor's own bits from the list box, so the marker flag, bit 18, has to
    // be translated separately.
    uint32_t f = (flags & 0xFFFF) | LIST_ARRAY;
    if (flags & RECLIST_MARKERS) f |= LIST_MARKERS;
    return f;
}

void redraw(ConsoleWindow* w, uint32_t flags, Lines& lines, ListBoxState* state) {
    // The box gets a copy, so only the scroll offset comes back and the selection stays as it was.
    ListBoxState shown = *state;
    list_box_select(w, list_flags(flags) | LIST_DISPLAY_ONLY, (int)lines.text.size(), &shown, nullptr, lines.array());
    state->first = shown.first;
}

void remove_record(RecordListOps& ops, Lines& lines, int index) {
    ops.remove(index);
    lines.text.erase(lines.text.begin() + index);
    ops.count--;
}

// Edits the record at index; false when the edit dropped it.
bool edit_at(ConsoleWindow* w, RecordListOps& ops, uint32_t flags, Lines& lines, ListBoxState* state, int index,
             int* result) {
    *result = 1;
    if (!ops.edit) return true;
    // Selected is 1-based and first counts the lines scrolled off the top: selected 7 with first 4
    // is row 3.
    int row = state->selected - state->first;
    *result = ops.edit(w, row < 1 ? 1 : row, index);
    if (*result == 0) {
        remove_record(ops, lines, index);
        return false;
    }
    if (*result == 2)
        format_all(ops, flags, lines);
    else
        lines.text[(size_t)index] = record_line(ops, index);
    return true;
}

} // namespace

int record_list_run(ConsoleWindow* w, uint32_t flags, int max_count, RecordListOps& ops) {
    Lines lines;
    format_all(ops, flags, lines);
    ListBoxState state{(flags & RECLIST_START_NEW) ? ops.count + 1 : 1, 0};
    bool can_insert = !(flags & RECLIST_NO_INSERT);
    for (;;) {
        uint32_t code;
        // Acts as if Insert had been pressed, without reading a key. The start flag is spent at
        // once; the keep flag lasts until an edit returns something other than 2 or inserting is
        // refused.
        if (flags & (RECLIST_START_INSERT | RECLIST_KEEP_INSERT)) {
            flags &= ~RECLIST_START_INSERT;
            code = KEY_INSERT;
        } else {
            KeyEvent key = list_box_select(w, list_flags(flags), (int)lines.text.size(), &state, nullptr, lines.array());
            code = key_code(key);
        }
        if (code == KEY_ESC) break;
        if (state.selected < 1) state.selected = 1;
        int index = state.selected - 1; // the trailing line is index == count
        bool on_record = index < ops.count;
        if (code == KEY_ENTER && !on_record) code = KEY_INSERT;
        // A copy that cannot be made becomes an Insert, which then checks the maximum itself.
        if ((code == 'C' || code == 'c') &&
            !(ops.copy_after && ops.count < max_count && can_insert && on_record))
            code = KEY_INSERT;
        if (code == KEY_INSERT || code == 'I' || code == 'i') {
            if (ops.count >= max_count || !can_insert) {
                // Nothing to insert into: keep-inserting would never end.
                flags &= ~RECLIST_KEEP_INSERT;
                continue;
            }
            ops.insert(index);
            ops.count++;
            lines.text.insert(lines.text.begin() + index,
                              (flags & RECLIST_BLANK_NEW) ? std::string() : record_line(ops, index));
            // Has to come before edit_at: drawing updates state.first, from which the edit's row
            // is computed.
            redraw(w, flags, lines, &state);
            int result;
            bool kept = edit_at(w, ops, flags, lines, &state, index, &result);
            if (result != 2 || !ops.edit) flags &= ~RECLIST_KEEP_INSERT;
            // A kept record moves the selection one line down, so Enter on the trailing line can
            // append repeatedly; a dropped one leaves it in place.
            if (kept) state.selected++;
        } else if (code == KEY_ENTER || code == 'E' || code == 'e') {
            if (!ops.edit || !on_record) continue;
            int result;
            edit_at(w, ops, flags, lines, &state, index, &result);
            if (result != 2) flags &= ~RECLIST_KEEP_INSERT;
        } else if (code == 'C' || code == 'c') {
            ops.copy_after(index);
            ops.count++;
            lines.text.insert(lines.text.begin() + index + 1, record_line(ops, index + 1));
        } else if (code == KEY_DELETE || code == 'D' || code == 'd') {
            if (!on_record) continue;
            if (ops.confirm_delete && !ops.confirm_delete(index)) continue;
            remove_record(ops, lines, index);
            if (state.selected == ops.count + 1 && ops.count > 0) state.selected--;
        }
        if (state.selected > ops.count + 1) state.selected = ops.count + 1;
    }
    return ops.count;
}
