// The screen engine.
#include "tavcfg/screen.h"
#include "tavcfg/cfglang.h"
#include "tavcfg/widgets.h"

#include "core/console/widgets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Runs text screens whose layout and behaviour come from definitions in the language file. A
// caller wraps its values with the sv_ functions and passes them to screen_run, which loads the
// definition, checks the variable letters, opens the window, draws the items and then handles keys
// and mouse. Labels, values, conditions and actions are expressions, evaluated against those
// variables as text, number or machine word. Enter goes through act to an edit field, a callback
// or back to the caller. On a returned item the window stays open and the descriptor stays loaded,
// so the next screen_run with it goes on where it stopped; Esc closes both.
HelpContext help_context;

// The letter is the type tag of a variable, and all evaluation depends on it. The small letters i,
// l and c carry a copy of the value, so an edit cannot write to them.
ScreenVar sv_int(int32_t v) {
    ScreenVar s;
    s.letter = 'i';
    s.value = v;
    return s;
}
ScreenVar sv_long(int32_t v) {
    ScreenVar s = sv_int(v);
    s.letter = 'l';
    return s;
}
ScreenVar sv_char(char v) {
    // The cast keeps characters above 127 positive: the byte 0xE9 becomes 233, not -23, where char
    // is signed.
    ScreenVar s = sv_int((unsigned char)v);
    s.letter = 'c';
    return s;
}
// Keeps only the pointer, so the caller's variable has to live as long as the ScreenVars are used.
// The letter alone decides how the pointer is read later, so it has to match the pointed type.
static ScreenVar ref_var(char letter, void* p, size_t capacity = 0) {
    ScreenVar s;
    s.letter = letter;
    s.ref = p;
    s.capacity = capacity;
    return s;
}
// The capacity counts the closing zero: with 10 an edit stores at most 9 characters.
ScreenVar sv_text(char* buffer, size_t capacity) {
    return ref_var('s', buffer, capacity);
}
ScreenVar sv_int_ref(int32_t* v) {
    return ref_var('I', v);
}
ScreenVar sv_long_ref(int32_t* v) {
    return ref_var('L', v);
}
ScreenVar sv_u16(uint16_t* v) {
    return ref_var('U', v);
}
ScreenVar sv_byte(uint8_t* v) {
    return ref_var('B', v);
}
ScreenVar sv_char_ref(char* v) {
    return ref_var('C', v);
}
ScreenVar sv_string(std::string* v) {
    return ref_var('S', v);
}
// returns_text decides how text_of reads the callback's result, as a pointer to characters or as a
// number. A wrong flag would make it follow a plain number as an address.
ScreenVar sv_call(ScreenCallback f, bool returns_text) {
    ScreenVar s;
    s.letter = 'F';
    s.call = std::move(f);
    s.returns_text = returns_text;
    return s;
}
// The size and count given here are the limits for list_cell_draw. It walks the records only when
// the screen's own figures agree with them.
ScreenVar sv_records(const void* base, size_t record_size, size_t count) {
    ScreenVar s = ref_var('P', const_cast<void*>(base));
    s.record_size = record_size;
    s.count = count;
    return s;
}

namespace {

// The limit on nested expressions. The evaluators pass depth + 1 to each inner node and give 0 or
// an empty text beyond the limit, so a deeply nested definition cannot exhaust the stack.
const int EVAL_DEPTH = CFGDAT_DEPTH_MAX + 8;

// Gives null for a node that is no variable and for an index past the caller's list, so every user
// has to test the result.
const ScreenVar* variable(const ScreenExpression& e, const ScreenVars& vars) {
    return e.kind == SX_VARIABLE && e.variable < vars.size() ? &vars[e.variable] : nullptr;
}

const char* literal_text(const ScreenExpression& e, const ScreenDescriptor* d) {
    // The work area is read at the moment of evaluation. While run_edit has its buffer set there,
    // the same literal yields the text just typed.
    if (e.work_area) return d && d->work_area ? d->work_area : "";
    if (e.char_class >= 0) {
        const char* t = cfgdat_class_text(e.char_class);
        return t ? t : "";
    }
    return cfg_message(e.message);
}

std::string buffer_text(const ScreenVar& v) {
    if (!v.ref || !v.capacity) return "";
    const char* p = static_cast<const char*>(v.ref);
    // The length is bounded by the capacity, so a buffer without a closing zero is not read past
    // its end.
    return std::string(p, strnlen(p, v.capacity));
}

// The chosen node of a choice, or null when the chooser names none.
const ScreenExpression* chosen(const ScreenExpression& e, const ScreenVars& vars, const ScreenDescriptor* d,
                               int depth);

long value_of(const ScreenExpression& e, const ScreenVars& vars, const ScreenDescriptor* d, int depth);
ScreenWord word_of(const ScreenExpression& e, const ScreenVars& vars, const ScreenDescriptor* d, int depth);
std::string text_of(const ScreenExpression& e, const ScreenVars& vars, const ScreenDescriptor* d, int depth);

// Node 0 names the function and up to three more nodes are its arguments; missing ones are passed
// as 0. *fn stays null unless the call was really made, which lets text_of tell "not called" from
// a result of 0.
ScreenWord call(const ScreenExpression& e, const ScreenVars& vars, const ScreenDescriptor* d, int depth,
                const ScreenVar** fn) {
    *fn = nullptr;
    if (e.nodes.empty() || e.nodes.size() > 4) return 0;
    const ScreenVar* f = variable(e.nodes[0], vars);
    // Only a callback is ever called.
    if (!f || f->letter != 'F' || !f->call) return 0;
    ScreenWord args[3] = {0, 0, 0};
    for (size_t i = 1; i < e.nodes.size(); i++)
        args[i - 1] = word_of(e.nodes[i], vars, d, depth + 1);
    *fn = f;
    return f->call(args[0], args[1], args[2]);
}

const ScreenExpression* chosen(const ScreenExpression& e, const ScreenVars& vars, const ScreenDescriptor* d,
                               int depth) {
    if (e.nodes.size() < 2) return nullptr;
    long v = value_of(e.nodes[0], vars, d, depth + 1);
    // With exactly three nodes the chooser is a condition: 0 takes node 1, any other value, say 5,
    // takes node 2. Otherwise it is an index from 0: with five nodes the value 2 takes node 3, and
    // 4 or a negative value takes none.
    if (e.nodes.size() == 3) return &e.nodes[v == 0 ? 1 : 2];
    if (v < 0 || (size_t)v + 1 >= e.nodes.size()) return nullptr;
    return &e.nodes[(size_t)v + 1];
}

long variable_value(const ScreenVar& v) {
    switch (v.letter) {
    case 'i':
    case 'l':
        return (long)v.value;
    case 's':
        // Text is read as a decimal number as far as it goes: "12ab" gives 12 and an empty text
        // gives 0.
        return strtol(buffer_text(v).c_str(), nullptr, 10);
    case 'I':
    case 'L':
        return v.ref ? *static_cast<int32_t*>(v.ref) : 0;
    case 'U':
        return v.ref ? *static_cast<uint16_t*>(v.ref) : 0;
    case 'B':
        return v.ref ? *static_cast<uint8_t*>(v.ref) : 0;
    case 'S':
        return v.ref ? strtol(static_cast<std::string*>(v.ref)->c_str(), nullptr, 10) : 0;
    default:
        return 0;
    }
}

long value_of(const ScreenExpression& e, const ScreenVars& vars, const ScreenDescriptor* d, int depth) {
    if (depth > EVAL_DEPTH) return 0;
    switch (e.kind) {
    case SX_LITERAL:
        return strtol(literal_text(e, d), nullptr, 10);
    case SX_VARIABLE: {
        const ScreenVar* v = variable(e, vars);
        return v ? variable_value(*v) : 0;
    }
    case SX_CHOICE: {
        const ScreenExpression* c = chosen(e, vars, d, depth);
        return c ? value_of(*c, vars, d, depth + 1) : 0;
    }
    case SX_CALL: {
        const ScreenVar* f;
        return (long)call(e, vars, d, depth, &f);
    }
    default:
        return 0;
    }
}

// Makes the word that a callback receives. Numbers behind B, I, L and U are fetched, and i, l and
// c pass their copy. The rest pass their pointer, so a callback given an S variable gets a
// std::string*, not characters.
ScreenWord word_of(const ScreenExpression& e, const ScreenVars& vars, const ScreenDescriptor* d, int depth) {
    if (depth > EVAL_DEPTH) return 0;
    switch (e.kind) {
    case SX_LITERAL:
        return (ScreenWord)literal_text(e, d);
    case SX_VARIABLE: {
        const ScreenVar* v = variable(e, vars);
        if (!v) return 0;
        if (strchr("BILU", v->letter)) return (ScreenWord)variable_value(*v);
        if (strchr("ilc", v->letter)) return v->value;
        return (ScreenWord)v->ref;
    }
    case SX_CHOICE: {
        const ScreenExpression* c = chosen(e, vars, d, depth);
        return c ? word_of(*c, vars, d, depth + 1) : 0;
    }
    case SX_CALL: {
        const ScreenVar* f;
        return call(e, vars, d, depth, &f);
    }
    default:
        return 0;
    }
}

std::string number_text(long v) {
    char t[24];
    snprintf(t, sizeof t, "%li", v);
    return t;
}

// A format with its arguments, one conversion at a time, each with the argument of its class (the
// screen was refused at load unless the classes match).
std::string format_of(const ScreenExpression& e, const ScreenVars& vars, const ScreenDescriptor* d, int depth) {
    // The format has to be a literal of the screen. Text from a variable is never used as one, so
    // a percent sign in user data cannot start a conversion.
    if (e.nodes.empty() || e.nodes[0].kind != SX_LITERAL) return "";
    const char* f = literal_text(e.nodes[0], d);
    std::string letters;
    for (const ScreenVar& v : vars)
        letters.push_back(v.letter);
    std::string out;
    size_t arg = 1;
    for (const char* p = f; *p;) {
        if (*p != '%') {
            out.push_back(*p++);
            continue;
        }
        if (p[1] == '%') {
            out.push_back('%');
            p += 2;
            continue;
        }
        // Collects one whole conversion. For "%-5li" the scan passes '-', '5' and 'l' and stops at
        // 'i', and that piece alone goes to snprintf. A letter outside the accepted set ends the
        // format, and the text built so far is returned.
        const char* start = p++;
        while (*p && !strchr("diouxXcsp", *p) && strchr("-+ #0'123456789.hlzjt", *p))
            p++;
        if (!*p || !strchr("diouxXcs", *p)) break;
        std::string conversion(start, (size_t)(p - start + 1));
        p++;
        // A '*' would make snprintf take a width argument that is not passed, so such a conversion
        // is left out. The same happens when the arguments have run out.
        if (conversion.find('*') != std::string::npos || arg >= e.nodes.size()) continue;
        const ScreenExpression& a = e.nodes[arg++];
        // The class has to fit the conversion exactly, since snprintf reads its argument by the
        // format alone: "%li" takes only a long, "%i" only an int. On a mismatch nothing is
        // printed, but the argument counts as used, so later conversions keep their own.
        std::string cls = cfgdat_argument_class(a, letters);
        char piece[512];
        if (conversion.back() == 's' && cls == "str") {
            std::string t = text_of(a, vars, d, depth + 1);
            snprintf(piece, sizeof piece, conversion.c_str(), t.c_str());
        } else if (conversion.back() != 's' && cls == "long" && conversion.find('l') != std::string::npos) {
            snprintf(piece, sizeof piece, conversion.c_str(), (long)word_of(a, vars, d, depth + 1));
        } else if (conversion.back() != 's' && cls == "int" && conversion.find('l') == std::string::npos) {
            snprintf(piece, sizeof piece, conversion.c_str(), (int)word_of(a, vars, d, depth + 1));
        } else {
            continue;
        }
        out += piece;
    }
    return out;
}

std::string text_of(const ScreenExpression& e, const ScreenVars& vars, const ScreenDescriptor* d, int depth) {
    if (depth > EVAL_DEPTH) return "";
    switch (e.kind) {
    case SX_LITERAL:
        return literal_text(e, d);
    case SX_VARIABLE: {
        const ScreenVar* v = variable(e, vars);
        if (!v) return "";
        switch (v->letter) {
        case 'i':
        case 'l':
            return number_text((long)v->value);
        case 's':
            return buffer_text(*v);
        case 'I':
        case 'L':
        case 'U':
        case 'B':
            return number_text(variable_value(*v));
        case 'C':
            // A zero character gives an empty text, not a string that holds one zero byte.
            return v->ref && *static_cast<char*>(v->ref) ? std::string(1, *static_cast<char*>(v->ref)) : "";
        case 'S':
            return v->ref ? *static_cast<std::string*>(v->ref) : "";
        default:
            return "";
        }
    }
    case SX_CHOICE: {
        const ScreenExpression* c = chosen(e, vars, d, depth);
        return c ? text_of(*c, vars, d, depth + 1) : "";
    }
    case SX_CALL: {
        const ScreenVar* f;
        ScreenWord r = call(e, vars, d, depth, &f);
        if (!f) return "";
        if (f->returns_text) return r ? (const char*)r : "";
        return number_text((long)r);
    }
    case SX_FORMAT:
        return format_of(e, vars, d, depth);
    default:
        return "";
    }
}

// Writes a text at window cells (1-based, frame included) in width cells (0: as long as it is).
// The screen's own messages may carry colour escapes; every other text is shown as it is.
void put_text(ConsoleWindow* w, int row, int column, int width, uint8_t attr, const ScreenExpression& e,
              const std::string& text) {
    if (e.kind == SX_LITERAL && e.char_class < 0 && !e.work_area) {
        // window_puts writes in the window's current attribute, so that is switched for this text
        // and then put back for whoever writes next.
        uint8_t saved = w->attribute;
        window_set_attr(w, attr);
        window_goto_abs(w, row, column);
        window_puts(w, text.c_str(), width);
        window_set_attr(w, saved);
    } else {
        window_text_at(w, row, column, text.c_str(), width, attr);
    }
}

// Draws the label alone, which lets the highlight move without evaluating the value again. A width
// of 0 is passed on as 1, because put_text would take 0 as "no limit".
void draw_label(ScreenDescriptor* d, const ScreenVars& vars, int index, uint8_t attr) {
    const ScreenItem& it = d->def.items[(size_t)index];
    if (it.state & ITEM_HIDDEN) return;
    put_text(d->window, it.row, it.column, it.width ? it.width : 1, attr, it.label,
             expression_text(it.label, vars, d));
}

// Items and cells are parallel lists under the same index. Row 0 marks an item that has no value
// cell.
void draw_value(ScreenDescriptor* d, const ScreenVars& vars, int index) {
    const ScreenValueCell& c = d->def.cells[(size_t)index];
    if ((d->def.items[(size_t)index].state & ITEM_HIDDEN) || !c.row || c.display.kind == SX_EMPTY) return;
    if (c.display.kind == SX_LIST) {
        list_cell_draw(d->window, c, vars, d);
        return;
    }
    put_text(d->window, c.row, c.column, c.width ? c.width : 1, scheme_byte(SCHEME_VALUE), c.display,
             expression_text(c.display, vars, d));
}

// Also decides whether the item can be reached: the enable expression is evaluated at each drawing
// and its result is kept in ITEM_SELECTABLE, which usable() reads. After a change of a value that
// others depend on, those items have to be drawn again before the cursor follows.
void draw_item(ScreenDescriptor* d, const ScreenVars& vars, int index) {
    ScreenItem& it = d->def.items[(size_t)index];
    if (it.state & ITEM_HIDDEN) return;
    bool enabled = it.enable.kind == SX_EMPTY || expression_value(it.enable, vars, d) != 0;
    std::string label = expression_text(it.label, vars, d);
    if (enabled && !label.empty())
        it.state |= ITEM_SELECTABLE;
    else
        it.state &= (uint8_t)~ITEM_SELECTABLE;
    put_text(d->window, it.row, it.column, it.width ? it.width : 1,
             scheme_byte(enabled ? SCHEME_NORMAL : SCHEME_DISABLED), it.label, label);
    draw_value(d, vars, index);
}

// Items are numbered from 1 here and in the links, while the lists count from 0. The number 0
// means no item.
bool usable(const ScreenDescriptor* d, int item) {
    if (item < 1 || item > (int)d->def.items.size()) return false;
    const ScreenItem& it = d->def.items[(size_t)item - 1];
    return (it.state & ITEM_SELECTABLE) && !(it.state & ITEM_HIDDEN);
}

int link_of(const ScreenItem& it, uint32_t key) {
    switch (key) {
    case KEY_UP:
        return it.up;
    case KEY_DOWN:
        return it.down;
    case KEY_LEFT:
        return it.left;
    default:
        return it.right;
    }
}

// Follows one link from item `from` along the same link while the reached item cannot be used.
int follow(const ScreenDescriptor* d, int from, uint32_t key) {
    int count = (int)d->def.items.size();
    int at = from;
    // The step limit ends a ring of unusable items, in which case the cursor stays where it was.
    // If item 2 leads down to a disabled 3 and that to 4, the result is 4.
    for (int steps = 0; steps <= count; steps++) {
        if (at < 1 || at > count) return from;
        int next = link_of(d->def.items[(size_t)at - 1], key);
        if (next == 0 || next > count) return from;
        at = next;
        if (usable(d, at)) return at;
    }
    return from;
}

std::string letters_of(const ScreenVars& vars) {
    std::string l;
    for (const ScreenVar& v : vars)
        l.push_back(v.letter);
    return l;
}

// Used for the format check at load time. No descriptor is passed, so a work area literal reads as
// empty there.
const char* lookup(const ScreenExpression& literal, void*) {
    return literal_text(literal, nullptr);
}

// Writes typed text to its target. By-value variables have no ref and are left alone, as are
// letters without a case here; run_edit writes bytes and 16-bit numbers itself. For C an empty
// text stores 0.
void store(const ScreenExpression& target, const ScreenVars& vars, const char* text) {
    const ScreenVar* v = variable(target, vars);
    if (!v || !v->ref) return;
    switch (v->letter) {
    case 's': {
        // At most capacity - 1 characters: an edit never passes its buffer.
        if (!v->capacity) return;
        size_t n = strnlen(text, v->capacity - 1);
        memcpy(v->ref, text, n);
        static_cast<char*>(v->ref)[n] = 0;
        break;
    }
    case 'I':
    case 'L':
        *static_cast<int32_t*>(v->ref) = (int32_t)strtol(text, nullptr, 10);
        break;
    case 'C':
        *static_cast<char*>(v->ref) = text[0];
        break;
    case 'S':
        *static_cast<std::string*>(v->ref) = text;
        break;
    default:
        break;
    }
}

void close_screen(ScreenDescriptor* d) {
    if (d->window) window_close(d->window);
    d->window = nullptr;
    screen_free(d);
}

// Lies outside the results that screen_run passes on from act(), where item numbers start at 1.
enum { EDIT_GO_ON = -1 };

// Runs an edit field; the item number to return, or EDIT_GO_ON.
int run_edit(ScreenDescriptor* d, const ScreenVars& vars, const ScreenExpression& e, const ScreenValueCell& cell) {
    ConsoleWindow* w = d->window;
    // The help topic sits above the low three bits of flags. Topic, item and hidden items are
    // noted before the input starts, so that help asked for during the edit refers to this field.
    help_context = {uint16_t(d->flags >> 3), d->current, d->hidden_mask};
    window_text_at(w, cell.row, cell.column, "", cell.width, scheme_byte(SCHEME_VALUE));
    std::string filter = expression_text(e.nodes[0], vars, d);
    char* area = d->work_area;
    size_t size = d->work_size;
    // Without a buffer from the caller the descriptor's own one is used. It belongs to the
    // descriptor, so the text is still there after this function has returned.
    if (!area || !size) {
        d->own_area.assign(1025, 0);
        area = d->own_area.data();
        size = d->own_area.size();
    }
    // One byte stays free for the closing zero, and no edit exceeds 1023 characters. With a buffer
    // of 11 bytes and a maximum of 40 the field takes 10.
    size_t max = e.max_length;
    if (max > size - 1) max = size - 1;
    if (max > 1023) max = 1023;
    // Taken as a copy before the buffer is written, so a field may start with the present content
    // of the work area itself.
    std::string initial = e.mode == EDIT_NUMBER || e.nodes[1].kind != SX_EMPTY ? expression_text(e.nodes[1], vars, d) : "";
    snprintf(area, max + 1, "%s", initial.c_str());
    window_goto_abs(w, cell.row, cell.column);
    InputField field{area, (int32_t)max, e.width, filter.empty() ? nullptr : filter.c_str(),
                     (uint8_t)(e.field_flag ? INPUT_REPLACE : 0), w};
    // The work area is also the text of the validation call.
    const char* saved_area = d->work_area;
    d->work_area = area;
    int key = edit_input_line(&field);
    // Esc stores nothing. The old work area is put back before the value is drawn, because the
    // value's expression may read it.
    if (key == KEY_ESC) {
        d->work_area = const_cast<char*>(saved_area);
        draw_value(d, vars, d->current - 1);
        return EDIT_GO_ON;
    }
    int result = EDIT_GO_ON;
    switch (e.mode) {
    case EDIT_RETURN:
        result = d->current;
        break;
    case EDIT_VALIDATE:
        // Any result but 0 refuses the text. Nothing is stored, the item number goes to the
        // caller, and SCREEN_REEDIT makes the next screen_run open the same field at once.
        if (expression_word(e.nodes[2], vars, d) != 0) {
            d->flags |= SCREEN_REEDIT;
            result = d->current;
            break;
        }
        store(e.nodes[3], vars, area);
        break;
    case EDIT_STORE:
        store(e.nodes[3], vars, area);
        break;
    case EDIT_NUMBER: {
        long n = strtol(area, nullptr, 10);
        // The number is forced into the range instead of being refused: with 1 to 10, an entry of
        // 25 becomes 10, and an empty one reads as 0 and becomes 1.
        if (n < e.minimum) n = e.minimum;
        if (n > e.maximum) n = e.maximum;
        const ScreenVar* v = variable(e.nodes[1], vars);
        // A by-value variable cannot be changed from here. The clamped number is left as text in
        // the buffer, and the item number tells the caller to fetch it.
        if (v && strchr("cil", v->letter)) {
            snprintf(area, size, "%li", n);
            result = d->current;
        } else if (v && v->ref) {
            if (v->letter == 'B' || v->letter == 'C') *static_cast<uint8_t*>(v->ref) = (uint8_t)n;
            if (v->letter == 'I' || v->letter == 'L') *static_cast<int32_t*>(v->ref) = (int32_t)n;
            if (v->letter == 'U') *static_cast<uint16_t*>(v->ref) = (uint16_t)n;
        }
        break;
    }
    }
    d->work_area = const_cast<char*>(saved_area);
    if (result != EDIT_GO_ON) return result;
    draw_value(d, vars, d->current - 1);
    // A stored value can switch other items on or off. With this flag set they are all evaluated
    // and drawn again, which also updates what the cursor can reach.
    if (d->flags & SCREEN_REDRAW_ALL)
        for (int i = 0; i < (int)d->def.items.size(); i++)
            draw_item(d, vars, i);
    return EDIT_GO_ON;
}

// Enter on the current item: the item number to return, or EDIT_GO_ON.
int act(ScreenDescriptor* d, const ScreenVars& vars) {
    int index = d->current - 1;
    if (index < 0 || index >= (int)d->def.cells.size()) return EDIT_GO_ON;
    const ScreenValueCell& cell = d->def.cells[(size_t)index];
    const ScreenExpression* e = &cell.action;
    // A choice may lead to another choice, so this goes on until a real action is found. The
    // counter ends the chain, and a chooser without a match means that Enter does nothing.
    for (int depth = 0; e->kind == SX_CHOICE; depth++) {
        e = depth < EVAL_DEPTH ? chosen(*e, vars, d, 0) : nullptr;
        if (!e) return EDIT_GO_ON;
    }
    if (e->kind == SX_CALL) {
        expression_word(*e, vars, d);
        return EDIT_GO_ON;
    }
    if (e->kind == SX_EDIT) return run_edit(d, vars, *e, cell);
    help_context = {uint16_t(d->flags >> 3), d->current, d->hidden_mask};
    return d->current;
}

} // namespace

// The outside entry to the evaluators; it and the two below start the depth count at 0.
std::string expression_text(const ScreenExpression& e, const ScreenVars& vars, const ScreenDescriptor* d) {
    return text_of(e, vars, d, 0);
}
long expression_value(const ScreenExpression& e, const ScreenVars& vars, const ScreenDescriptor* d) {
    return value_of(e, vars, d, 0);
}
ScreenWord expression_word(const ScreenExpression& e, const ScreenVars& vars, const ScreenDescriptor* d) {
    return word_of(e, vars, d, 0);
}

void list_cell_draw(ConsoleWindow* w, const ScreenValueCell& cell, const ScreenVars& vars, const ScreenDescriptor* d) {
    const ScreenExpression& e = cell.display;
    if (!w || e.kind != SX_LIST || e.nodes.size() != 4) return;
    const ScreenVar* records = variable(e.nodes[0], vars);
    const ScreenVar* line_fn = variable(e.nodes[1], vars);
    // The four nodes of a list are the records, the function that writes one line, the record size
    // and the number of records.
    long size = expression_value(e.nodes[2], vars, d);
    long count = expression_value(e.nodes[3], vars, d);
    uint8_t attr = scheme_byte(SCHEME_VALUE);
    // The records are only walked as the caller described them.
    bool fits = records && records->letter == 'P' && line_fn && line_fn->letter == 'F' && line_fn->call &&
                size > 0 && (size_t)size == records->record_size && count >= 0 && (size_t)count <= records->count;
    for (int i = 0; i < e.lines; i++) {
        int row = cell.row + i;
        // Every line is cleared first, including those past the last record, so a list that has
        // become shorter leaves no old rows behind. If the descriptions disagree, the whole cell
        // stays blank.
        window_text_at(w, row, cell.column, "", cell.width, attr);
        if (!fits || i >= count) continue;
        // The callback has no length argument, so it has to keep to these 256 bytes. The last one
        // is set to 0 afterwards, which ends the loop below even if the callback filled the line.
        char line[256] = {};
        const char* record = static_cast<const char*>(records->ref) + (size_t)i * (size_t)size;
        line_fn->call((ScreenWord)record, (ScreenWord)line, 0);
        line[sizeof line - 1] = 0;
        int column = 0;
        for (const char* p = line; *p && column < cell.width; p++) {
            // The byte 27 is followed by a count of columns to skip: 27 and 5 move five cells to
            // the right without writing. A 27 at the end of the line has no count and ends it.
            if (*p == 27) {
                if (!p[1]) break;
                column += (unsigned char)*++p; // a column skip, kept inside the cell
                continue;
            }
            char one[2] = {*p, 0};
            window_text_at(w, row, cell.column + column, one, 1, attr);
            column++;
        }
    }
}

int screen_load(int n, ScreenDescriptor* d) {
    std::vector<uint8_t> image;
    if (n < 0 || cfglang_read_file(&image) <= 0) return 0;
    // Parsed into a local definition and moved over only after both checks, so a failed load
    // leaves the descriptor as it was.
    ScreenDefinition def;
    std::string why;
    if (!cfgdat_parse_screen(image.data(), image.size(), (uint32_t)n, &def) ||
        !cfgdat_screen_formats_fit(def, lookup, nullptr, &why))
        return 0;
    d->def = std::move(def);
    // Of the old flags only the caller's SCREEN_REDRAW_ALL survives. The topic takes twelve bits
    // from bit 3 upwards.
    d->flags = (uint16_t)((d->flags & SCREEN_REDRAW_ALL) | SCREEN_LOADED | (d->def.help_topic & 0xFFF) << 3);
    d->current = 1;
    d->hidden_mask = 0;
    return 1;
}

// Does not touch the window; close_screen does both. SCREEN_REDRAW_ALL is cleared too, so a caller
// that wants it has to set it again before the next run.
void screen_free(ScreenDescriptor* d) {
    d->def = ScreenDefinition{};
    d->flags &= (uint16_t)~(SCREEN_LOADED | SCREEN_REDRAW_ALL);
    d->current = 0;
}

// Returns the chosen item or a hotkey's result, 0 after Esc, and -1 when the screen could not be
// shown. The descriptor's window has to be null or a valid window on the first call, since one
// found with an unloaded screen is closed.
int screen_run(int n, ScreenDescriptor* d, const ScreenVars& vars) {
    if (!(d->flags & SCREEN_LOADED)) {
        if (d->window) window_close(d->window);
        d->window = nullptr;
        std::vector<uint8_t> probe;
        if (cfglang_read_file(&probe) <= 0) return -1;
        if (!screen_load(n, d)) {
            message_box_wait_key(cfg_message(2002), n);
            return -1;
        }
        std::string given = letters_of(vars);
        // Expressions address variables by position, so the letters must agree exactly: "is"
        // against "iS" would read a std::string as a character buffer. The wanted letters are
        // copied before screen_free empties the definition.
        if (given != d->def.letters) {
            std::string wanted = d->def.letters;
            screen_free(d);
            message_box_wait_key(cfg_message(2001), n, wanted.c_str(), given.c_str());
            return -1;
        }
        if (d->def.help_is_expression)
            d->flags = (uint16_t)((d->flags & 7) | (expression_value(d->def.help, vars, d) & 0xFFF) << 3);
        ScreenDefinition& def = d->def;
        int top = def.top, bottom = def.bottom, hidden = 0;
        for (size_t i = 0; i < def.items.size(); i++) {
            ScreenItem& it = def.items[i];
            ScreenValueCell& c = def.cells[i];
            // Rows below hidden items move up by the number hidden so far: row 7 after two hidden
            // items becomes row 5. This relies on the items being listed from top to bottom.
            it.row = (uint8_t)(it.row > hidden ? it.row - hidden : 1);
            if (c.row) c.row = (uint8_t)(c.row > hidden ? c.row - hidden : 1);
            if (it.tag == 1 && it.show.kind != SX_EMPTY && expression_value(it.show, vars, d) == 0) {
                it.state = ITEM_HIDDEN;
                // The mask has 32 bits, and a shift by 32 or more would be undefined. Later items
                // are hidden as well but do not appear in it.
                if (i < 32) d->hidden_mask |= 1u << i;
                hidden++;
                // The window loses one row per hidden item, in turn at the top and at the bottom,
                // so it stays roughly centred. Three hidden items move the top down by 2 and the
                // bottom up by 1.
                if (hidden % 2)
                    top++;
                else
                    bottom--;
            } else {
                it.state = ITEM_SELECTABLE;
            }
        }
        d->window = window_create(top, def.left, bottom, def.right, 0, WINDOW_CREATE_ON_TOP, 1);
        if (!d->window) {
            screen_free(d);
            return -1;
        }
        std::string title = expression_text(def.title, vars, d);
        if (!title.empty()) {
            window_title(d->window, title.c_str());
            window_close_box(d->window);
        }
    } else if (d->window) {
        // On a repeated run the window is still open. Its region is set back to the whole window,
        // because the caller may have narrowed it for its own output.
        window_set_region(d->window, 1, 1, d->window->height, d->window->width);
    }
    ConsoleWindow* w = d->window;
    if (!w) return -1;
    for (const ScreenStatic& t : d->def.statics)
        put_text(w, t.row, t.column, 0, scheme_byte(t.colour), t.text, expression_text(t.text, vars, d));
    int count = (int)d->def.items.size();
    // Has to come before the search below, because drawing is what settles which items can be
    // selected.
    for (int i = 0; i < count; i++)
        draw_item(d, vars, i);
    if (count && !usable(d, d->current)) {
        int at = d->current;
        // Looks for a first usable item along the down links. A missing link or a full round ends
        // the search, so the current item may remain one that cannot be used.
        for (int steps = 0; steps < count && !usable(d, at); steps++) {
            int next = at >= 1 && at <= count ? d->def.items[(size_t)at - 1].down : 0;
            if (next < 1 || next > count) break;
            at = next;
        }
        d->current = (uint8_t)at;
    }
    for (;;) {
        bool has_current = d->current >= 1 && d->current <= count;
        if (has_current) draw_label(d, vars, d->current - 1, scheme_byte(SCHEME_CURRENT));
        KeyEvent key{};
        MouseEvent mouse{};
        int r;
        if (d->flags & SCREEN_REEDIT) {
            // Cleared before the simulated Enter, so that one refusal reopens the field just once.
            d->flags &= (uint16_t)~SCREEN_REEDIT;
            window_flush(w);
            key.code = KEY_ENTER;
            r = 1;
        } else {
            r = window_get_key(w, &key, &mouse, GETKEY_WAIT);
        }
        if (has_current) draw_label(d, vars, d->current - 1, scheme_byte(SCHEME_NORMAL));
        if (r == 0) {
            if (console_input_open()) continue;
            key = KeyEvent{0, KEY_ESC}; // no key can come any more: leave as with Esc
            r = 1;
        }
        uint32_t code = key_code(key);
        if (r == 2) {
            if (!mouse.button) continue;
            // Turns screen cells into window cells counted from 1, the way items are placed: with
            // the window's top at 5, a click in row 7 is row 3.
            int row = mouse.row - w->top + 1, column = mouse.column - w->left + 1;
            int found = 0;
            for (int i = 1; i <= count && !found; i++) {
                const ScreenItem& it = d->def.items[(size_t)i - 1];
                if (usable(d, i) && it.row == row && column >= it.column && column < it.column + it.width) found = i;
            }
            if (!found) continue;
            // The first click only moves the cursor to an item. A click on the item that is
            // already current acts like Enter.
            if (found != d->current) {
                d->current = (uint8_t)found;
                continue;
            }
            code = KEY_ENTER;
        }
        switch (code) {
        case KEY_UP:
        case KEY_DOWN:
        case KEY_LEFT:
        case KEY_RIGHT:
            d->current = (uint8_t)follow(d, d->current, code);
            continue;
        case KEY_HOME:
            if (count) d->current = 1;
            continue;
        case KEY_END:
            // Takes the item above the first one, so End works where the links wrap around from
            // the first item to the last.
            if (count) d->current = (uint8_t)follow(d, 1, KEY_UP);
            continue;
        case KEY_ESC:
            close_screen(d);
            return 0;
        case KEY_F1:
            help_context = {uint16_t(d->flags >> 3), d->current, d->hidden_mask};
            cfg_help_request(w);
            continue;
        case KEY_ENTER: {
            int result = act(d, vars);
            if (result != EDIT_GO_ON) return result;
            continue;
        }
        default:
            break;
        }
        // Reached only by keys without a case above, so a screen cannot give the arrows, Enter,
        // Esc, Home, End or F1 another meaning.
        for (const ScreenHotkey& k : d->def.hotkeys) {
            // Extended keys carry their code in the second byte: 0x3C is compared as 0x3C00, which
            // keeps it apart from the plain character 0x3C.
            uint32_t want = (k.flags & HOTKEY_EXTENDED) ? (uint32_t)k.code << 8 : k.code;
            if (want != code) continue;
            // A plain hotkey leaves the screen with its result, window still open. One with an
            // expression only evaluates it, and the loop goes on.
            if (!(k.flags & HOTKEY_EXPRESSION)) return k.result;
            expression_word(k.expression, vars, d);
            break;
        }
    }
}
