// Readers of "tavcfg.dat" over a file image. Every bit read is checked: a stream that ends early, an
// offset past the end or a list longer than its fields allow refuses the piece, never reads past it.
//
// Screen definition, field widths in bits ("expr" an expression):
//   5 letter count n; n x 6 letters (v < 26: 'a' + v, else 'A' + v - 26); title expr;
//   5 top, 6 left, 5 bottom, 7 right; 1 help kind: 1 expr follows, 0 a 9-bit topic;
//   static texts: 5 row (0 ends), 6 column, 5 colour index, expr;
//   items: 2 tag (0 ends, 1 with show condition, 2 or 3 without); [show expr]; 5 row, 7 column,
//     7 width; label expr; 1 + [enable expr]; 1 + [4 x 6 links]; value 5 row, when not 0: 7 column,
//     7 width, display expr; action expr;
//   hotkeys: 1 (0 ends), 1 extended, 8 key code, 1 kind: 1 expr, 0 a 6-bit result.
// Expression: "1 0" + 12 literal message; "1 1" + 5 variable; "0" + 3 v: 0 empty, else kind v + 2.
//   Choice, call, format: expressions up to one of kind 8. Edit field: 1 flag, 6 width, 10 length,
//   filter expr, initial expr, 2 mode; mode 2 the validation expr; mode 3 minimum and maximum, each 1
//   bit (1: 20 bits follow, 0: 8 bits); modes 0-2 the target expr last. Character class: 5 bits.
//   Embedded list: four expressions, 5 lines.
#include "core/lang/cfgdat.h"
#include "core/crypto/crc32.h"
#include "core/lang/lang_internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// A u32 at offset, or false when it lies past the end.
bool u32_at(const uint8_t* data, size_t size, uint64_t at, uint32_t* value) {
    // The offset is 64 bits wide so that the sum cannot wrap: in 32 bits, 0xFFFFFFFE + 4 would be
    // 2 and pass.
    if (at + 4 > size) return false;
    *value = cfg_get32(data + at);
    return true;
}

// A bit reader whose failure sticks: after the first bad read each get returns 0 and leaves the
// position alone. Parsers can thus read several fields and test failed once. As 0 is also a valid
// value and often an end mark, loops must test failed before they take a 0 as the end.
struct Bits {
    LangReader r;
    bool failed = false;
    uint32_t get(int n) {
        if (failed) return 0;
        long v = lang_reader_bits(&r, n);
        if (v < 0) {
            failed = true;
            return 0;
        }
        return (uint32_t)v;
    }
};

const char* const class_texts[5] = {
    "?*0123456789abcdefghijklmnopqrstuvwxyz:\\/.-+=_#$&(){}~!@ <>",
    "0123456789abcdefghijklmnopqrstuvwxyz:\\/.-+=_#$&(){}~!@ <>",
    "0123456789",
    "123456789abcd0efghijklmnopqrstuvwxyz-.:",
    ", 123456789abcd0efghijklmnopqrstuvwxyz-.:",
};

// Declared ahead because read_list and read_expression call each other.
bool read_expression(Bits& b, ScreenExpression* e, int depth);

// Expressions up to the end marker (not stored).
bool read_list(Bits& b, std::vector<ScreenExpression>* nodes, int depth) {
    for (;;) {
        ScreenExpression node;
        if (!read_expression(b, &node, depth + 1)) return false;
        if (node.kind == SX_END) return true;
        // Tested after the end marker, so a list of exactly CFGDAT_NODES_MAX expressions is
        // accepted and one more is refused.
        if (nodes->size() >= CFGDAT_NODES_MAX) return false;
        nodes->push_back(std::move(node));
    }
}

// Both forms are unsigned, so a bound lies within 0 to 1048575 or 0 to 255 and is never negative.
int32_t read_bound(Bits& b) {
    return (int32_t)(b.get(1) ? b.get(20) : b.get(8));
}

// Reads one expression and, recursively, its parts, leaving the reader just behind it. The depth
// limit keeps nested input from exhausting the stack. On false the node may be half filled, so
// callers must discard it.
bool read_expression(Bits& b, ScreenExpression* e, int depth) {
    *e = ScreenExpression{};
    if (depth > (int)CFGDAT_DEPTH_MAX) return false;
    if (b.get(1)) {
        if (b.get(1)) {
            e->kind = SX_VARIABLE;
            e->variable = (uint8_t)b.get(5);
        } else {
            e->kind = SX_LITERAL;
            e->message = (uint16_t)b.get(12);
        }
        return !b.failed;
    }
    uint32_t v = b.get(3);
    if (b.failed) return false;
    // 0 stays the empty kind and 1 to 7 become 3 to 9. Literals and variables never come this way,
    // having been handled by the leading 1 bit.
    e->kind = (uint8_t)(v ? v + 2 : 0u);
    switch (e->kind) {
    case SX_CHOICE:
    case SX_CALL:
    case SX_FORMAT:
        return read_list(b, &e->nodes, depth);
    case SX_EDIT: {
        e->field_flag = (uint8_t)b.get(1);
        e->width = (uint8_t)b.get(6);
        e->max_length = (uint16_t)b.get(10);
        // Fixed places whatever the mode: 0 filter, 1 initial value, 2 validation, 3 target. Those
        // a mode does not use stay default nodes, so an index means the same in every edit field.
        e->nodes.resize(4);
        if (!read_expression(b, &e->nodes[0], depth + 1) || !read_expression(b, &e->nodes[1], depth + 1))
            return false;
        e->mode = (uint8_t)b.get(2);
        if (e->mode == EDIT_VALIDATE) {
            if (!read_expression(b, &e->nodes[2], depth + 1)) return false;
            ScreenExpression& check = e->nodes[2];
            // Node 0 of a call stays in front, and the work area goes in behind it: {f, x} becomes
            // {f, area, x}. The size test comes first so that the call has at most four nodes with
            // it. A validation that is not a call is left as read.
            if (check.kind == SX_CALL && !check.nodes.empty()) {
                // The work area goes in as the call's first argument.
                if (check.nodes.size() >= 4) return false;
                ScreenExpression area;
                area.kind = SX_LITERAL;
                area.work_area = 1;
                check.nodes.insert(check.nodes.begin() + 1, area);
            }
        } else if (e->mode == EDIT_NUMBER) {
            e->minimum = read_bound(b);
            e->maximum = read_bound(b);
        }
        // A number field has its bounds in place of a target, so nothing more may be read for it
        // or the following fields would be out of step.
        if (e->mode != EDIT_NUMBER && !read_expression(b, &e->nodes[3], depth + 1)) return false;
        return !b.failed;
    }
    case SX_CLASS:
        // Stored as a literal; char_class of 0 or more is what tells it from a message, as
        // cfgdat_format_fits tests. Five bits reach 31, but cfgdat_class_text has a text for 0 to
        // 4 only and gives null above.
        e->kind = SX_LITERAL;
        e->char_class = (int8_t)b.get(5);
        return !b.failed;
    case SX_LIST:
        e->nodes.resize(4);
        for (ScreenExpression& n : e->nodes)
            if (!read_expression(b, &n, depth + 1)) return false;
        e->lines = (uint8_t)b.get(5);
        return !b.failed;
    default:
        // The empty expression and the end marker have no further bits. The marker counts as a
        // success here; read_list recognises it by its kind.
        return true;
    }
}

// Reads the definition strictly in stream order. There are no lengths to skip by, so one field
// read with a wrong width shifts everything after it. On false the screen is partly filled, and
// cfgdat_parse_screen empties it.
bool parse_screen(Bits& b, ScreenDefinition* s) {
    uint32_t letters = b.get(5);
    for (uint32_t i = 0; i < letters && !b.failed; i++) {
        uint32_t v = b.get(6);
        // These are the type letters of the screen's variables, which cfgdat_argument_class looks
        // up by variable number. 0 gives 'a', 25 'z', 26 'A'.
        s->letters.push_back((char)(v < 26 ? 'a' + v : 'A' + (v - 26)));
    }
    if (b.failed || !read_expression(b, &s->title, 0)) return false;
    // These reads are not tested one by one: a failure sticks and is caught at the first row of
    // the static texts at the latest.
    s->top = (uint8_t)b.get(5);
    s->left = (uint8_t)b.get(6);
    s->bottom = (uint8_t)b.get(5);
    s->right = (uint8_t)b.get(7);
    s->help_is_expression = (uint8_t)b.get(1);
    if (s->help_is_expression) {
        if (!read_expression(b, &s->help, 0)) return false;
    } else {
        s->help_topic = (uint16_t)b.get(9);
    }
    for (;;) {
        uint32_t row = b.get(5);
        // Must precede the test for 0, or a stream that broke off would look like a finished list.
        if (b.failed) return false;
        if (row == 0) break;
        if (s->statics.size() >= 255) return false;
        ScreenStatic t;
        t.row = (uint8_t)row;
        t.column = (uint8_t)b.get(6);
        t.colour = (uint8_t)b.get(5);
        if (!read_expression(b, &t.text, 0)) return false;
        s->statics.push_back(std::move(t));
    }
    for (;;) {
        uint32_t tag = b.get(2);
        if (b.failed) return false;
        if (tag == 0) break;
        // Comes after the end tag, so exactly 255 items pass. The limit also keeps the 1-based
        // item number within its 8 bits.
        if (s->items.size() >= 255) return false;
        ScreenItem item;
        ScreenValueCell cell;
        item.tag = (uint8_t)tag;
        if (tag == 1 && !read_expression(b, &item.show, 0)) return false;
        item.row = (uint8_t)b.get(5);
        item.column = (uint8_t)b.get(7);
        item.width = (uint8_t)b.get(7);
        if (!read_expression(b, &item.label, 0)) return false;
        // Without the bit no expression follows, and enable keeps its default.
        if (b.get(1) && !read_expression(b, &item.enable, 0)) return false;
        item.own_links = (uint8_t)b.get(1);
        uint8_t number = (uint8_t)(s->items.size() + 1);
        if (item.own_links) {
            item.up = (uint8_t)b.get(6);
            item.down = (uint8_t)b.get(6);
            item.left = (uint8_t)b.get(6);
            item.right = (uint8_t)b.get(6);
        } else {
            // By default up and down lead to the neighbouring items, by 1-based number. The first
            // item gets 0 and the last one a number past the end; both are put right after the
            // hotkeys, when the item count is known.
            item.up = (uint8_t)(number - 1);
            item.down = (uint8_t)(number + 1);
        }
        cell.row = (uint8_t)b.get(5);
        // Row 0 means that no value is shown, and then column, width and display are absent from
        // the stream. The action follows in either case.
        if (cell.row) {
            cell.column = (uint8_t)b.get(7);
            cell.width = (uint8_t)b.get(7);
            if (!read_expression(b, &cell.display, 0)) return false;
        }
        if (!read_expression(b, &cell.action, 0)) return false;
        // Both lists grow together, so cells[i] always belongs to items[i].
        s->items.push_back(std::move(item));
        s->cells.push_back(std::move(cell));
    }
    for (;;) {
        uint32_t more = b.get(1);
        if (b.failed) return false;
        if (!more) break;
        if (s->hotkeys.size() >= 255) return false;
        ScreenHotkey k;
        k.flags = (uint8_t)(b.get(1) ? HOTKEY_EXTENDED : 0);
        k.code = (uint8_t)b.get(8);
        if (b.get(1)) {
            k.flags |= HOTKEY_EXPRESSION;
            if (!read_expression(b, &k.expression, 0)) return false;
        } else {
            k.result = (uint8_t)b.get(6);
        }
        if (b.failed) return false;
        s->hotkeys.push_back(std::move(k));
    }
    // The default links wrap around.
    if (!s->items.empty()) {
        // With three items the first one's up turns from 0 to 3 and the last one's down from 4 to
        // 1; a single item leads to itself. Only the values are tested, so links given in the
        // stream wrap in the same way.
        if (s->items.front().up == 0) s->items.front().up = (uint8_t)s->items.size();
        if (s->items.back().down == s->items.size() + 1) s->items.back().down = 1;
    }
    return !b.failed;
}

} // namespace

// Lets a caller read expressions one after another from its own stream. The position is written
// back even on failure, and a refusal for depth or list size also marks the stream as failed, so
// later calls on it return 0 too.
int expression_read(CfgdatStream* stream, ScreenExpression* node) {
    Bits b{{stream->data, stream->size, stream->pos, stream->bit}, stream->failed};
    bool ok = read_expression(b, node, 0);
    stream->pos = b.r.pos;
    stream->bit = b.r.bit;
    stream->failed = b.failed || !ok;
    return ok ? 1 : 0;
}

const char* cfgdat_class_text(int char_class) {
    return char_class >= 0 && char_class < 5 ? class_texts[char_class] : nullptr;
}

uint32_t cfgdat_crc(const uint8_t* data, size_t size) {
    // Also keeps the subtraction below from wrapping for a short image; the result is then that of
    // a CRC over no bytes.
    if (size <= CFGDAT_HELP_MAP_AT) return CRC32_START;
    return crc32_update(data + CFGDAT_HELP_MAP_AT, size - CFGDAT_HELP_MAP_AT, CRC32_START);
}

int cfgdat_check(const uint8_t* data, size_t size) {
    // The version is tested first so that a file of another version is reported as such and not as
    // damaged. The size test guards the byte read after it.
    if (size <= CFGDAT_VERSION_AT || data[CFGDAT_VERSION_AT] != CFGDAT_VERSION) return CFGDAT_BAD_VERSION;
    if (size < CFGDAT_HELP_TABLE_AT || cfg_get32(data + CFGDAT_CRC_AT) != cfgdat_crc(data, size)) return CFGDAT_DAMAGED;
    return CFGDAT_GOOD;
}

// The first entry of the index leads to the message block: 16 bits of text length, a 12-bit count,
// 256 bits marking the byte values in use, then the LZW codes. The table is not touched until
// everything has been decoded, so a failure leaves the old messages in place.
int cfgdat_decode_messages(const uint8_t* data, size_t size, MessageTable* table, LangError* error) {
    auto fail = [&](LangError why) {
        if (error) *error = why;
        return 0;
    };
    uint32_t index, block;
    if (!u32_at(data, size, CFGDAT_INDEX_AT, &index) || !u32_at(data, size, index, &block) ||
        (uint64_t)block + 2 > size)
        return fail(LANG_DAMAGED);
    uint32_t length = (uint32_t)data[block] | (uint32_t)data[block + 1] << 8;
    Bits b{{data, (uint32_t)size, block + 2, 0}};
    uint32_t m = b.get(12);
    uint8_t symbols[256];
    uint32_t symbol_count = 0;
    // One bit for each byte value, collected in rising order. That order numbers the first
    // dictionary entries, so it must not change. A single test below covers these reads and the
    // count.
    for (int v = 0; v < 256; v++)
        if (b.get(1)) symbols[symbol_count++] = (uint8_t)v;
    if (b.failed) return fail(LANG_DAMAGED);
    char* text = (char*)malloc(length + 1);
    LzwState* state = lzw_alloc(CFGDAT_MESSAGE_CODES);
    // One more than the count, so that entry 0 exists even when m is 0; calloc leaves numbers that
    // get no text as null.
    const char** entries = (const char**)calloc(m + 1, sizeof(char*));
    if (!text || !state || !entries) {
        free(text);
        free(entries);
        lzw_free(state);
        return fail(LANG_NO_MEMORY);
    }
    lzw_init_dictionary(symbols, symbol_count, state);
    // Goes on with the same reader, since the codes start right behind the symbol bits and not on
    // a byte boundary.
    int ok = lzw_decode_bits((uint8_t*)text, length, lang_reader_bits, &b.r, state);
    // Copied out because the state is freed before the result is tested.
    LangError why = state->error;
    lzw_free(state);
    if (!ok) {
        free(text);
        free(entries);
        return fail(why);
    }
    text[length] = 0;
    entries[0] = text + length; // message 0 does not exist: an empty text
    // Each NUL ends a message. With m = 3 and the text "ab", NUL, "c", NUL, entry 1 is "ab" and
    // entry 2 is "c". m counts message 0 too, so at most m - 1 texts are taken and any beyond that
    // are ignored.
    uint32_t n = 1;
    for (uint32_t i = 0, start = 0; i < length && n < m; i++)
        if (text[i] == 0) {
            entries[n++] = text + start;
            start = i + 1;
        }
    // The old contents are released only now. From here the table owns both text and entries.
    lang_free_section(table);
    table->text = text;
    table->length = length;
    table->entries = entries;
    table->count = m ? m : 1;
    if (error) *error = LANG_OK;
    return 1;
}

// Finds topic n through the help table. Its block holds 16 bits of text length, 16 bits of code
// count and then the codes. The symbol bits are not in the block: all topics share the map at
// CFGDAT_HELP_MAP_AT. On failure the text is empty.
int cfgdat_decode_help(const uint8_t* data, size_t size, uint32_t n, std::string* text) {
    text->clear();
    uint32_t at;
    if (size < CFGDAT_HELP_TABLE_AT || !u32_at(data, size, CFGDAT_HELP_TABLE_AT + 4ull * n, &at) ||
        (uint64_t)at + 4 > size)
        return 0;
    uint32_t length = (uint32_t)data[at] | (uint32_t)data[at + 1] << 8;
    uint32_t codes = (uint32_t)data[at + 2] | (uint32_t)data[at + 3] << 8;
    if (length > CFGDAT_HELP_BYTES) return 0;
    LangReader map{data, (uint32_t)size, CFGDAT_HELP_MAP_AT, 0};
    uint8_t symbols[256];
    uint32_t symbol_count = 0;
    for (int v = 0; v < 256; v++)
        if (lang_reader_bits(&map, 1) == 1) symbols[symbol_count++] = (uint8_t)v;
    // The dictionary must at least hold the plain symbols, even when the topic states a smaller
    // code count.
    LzwState* state = lzw_alloc(codes > symbol_count ? codes : symbol_count);
    if (!state) return 0;
    lzw_init_dictionary(symbols, symbol_count, state);
    // Sized in advance because the decoder writes straight into the string's buffer.
    std::string out(length, '\0');
    LangReader r{data, (uint32_t)size, at + 4, 0};
    int ok = lzw_decode_bits((uint8_t*)out.data(), length, lang_reader_bits, &r, state);
    lzw_free(state);
    if (!ok) return 0;
    // A NUL inside the text ends it, as it would on the screen.
    out.resize(strnlen(out.c_str(), out.size()));
    text->swap(out);
    return 1;
}

int cfgdat_parse_screen(const uint8_t* data, size_t size, uint32_t n, ScreenDefinition* screen) {
    *screen = ScreenDefinition{};
    uint32_t index, at;
    // The first index entry is the message block, so screen n, counted from 0, is entry n + 1:
    // screen 2 lies at index + 12. An offset of 0 means there is no such screen.
    if (!u32_at(data, size, CFGDAT_INDEX_AT, &index) || !u32_at(data, size, index + 4ull + 4ull * n, &at) ||
        at == 0 || at >= size)
        return 0;
    Bits b{{data, (uint32_t)size, at, 0}};
    if (!parse_screen(b, screen)) {
        *screen = ScreenDefinition{};
        return 0;
    }
    return 1;
}

// Names the kind of value an expression yields, in the words lang_format_signature uses, so that
// cfgdat_format_fits can compare the two as text. An empty result means the expression cannot be a
// format argument.
std::string cfgdat_argument_class(const ScreenExpression& node, const std::string& letters) {
    switch (node.kind) {
    case SX_EMPTY:
        return "int";
    case SX_LITERAL:
    case SX_FORMAT:
        return "str";
    case SX_VARIABLE: {
        if (node.variable >= letters.size()) return "";
        char letter = letters[node.variable];
        if (strchr("icBIU", letter)) return "int";
        if (strchr("lL", letter)) return "long";
        if (strchr("sSC", letter)) return "str";
        return "";
    }
    case SX_CHOICE: {
        if (node.nodes.size() < 2) return "";
        // Node 0 is not one of the alternatives and is skipped. The others must all agree: two
        // "str" give "str", while an "int" beside a "str" gives an empty result, as the format
        // could fit only one of them.
        std::string first = cfgdat_argument_class(node.nodes[1], letters);
        for (size_t i = 2; i < node.nodes.size(); i++)
            if (cfgdat_argument_class(node.nodes[i], letters) != first) return "";
        return first;
    }
    default:
        return "";
    }
}

int cfgdat_format_fits(const ScreenExpression& format, const std::string& letters, const char* text,
                       std::string* why) {
    if (format.nodes.empty() || format.nodes.size() > 5) {
        *why = "a format takes its text and at most four arguments";
        return 0;
    }
    // A literal with a character class has no message behind it whose text could be checked.
    if (format.nodes[0].kind != SX_LITERAL || format.nodes[0].char_class >= 0) {
        *why = "a format's text must be a message";
        return 0;
    }
    std::string takes, gives;
    if (!lang_format_signature(text ? text : "", &takes, why)) return 0;
    // Starts at 1 because node 0 is the text, which makes i the argument number shown in the
    // error.
    for (size_t i = 1; i < format.nodes.size(); i++) {
        std::string cls = cfgdat_argument_class(format.nodes[i], letters);
        if (cls.empty()) {
            *why = "argument " + std::to_string(i) + " cannot be formatted";
            return 0;
        }
        if (!gives.empty()) gives += ' ';
        gives += cls;
    }
    // Both are lists of words in argument order, so number, order and kind must all match: "int
    // str" is refused where the text takes "str int".
    if (takes != gives) {
        *why = "the format takes (" + takes + ") but is given (" + gives + ")";
        return 0;
    }
    return 1;
}

namespace {

// Walks the whole tree, as a format may sit inside a call, a choice or another format's arguments.
// Only format nodes are checked, and the first misfit stops the walk.
bool formats_fit(const ScreenExpression& e, const std::string& letters, CfgdatTextLookup lookup, void* context,
                 std::string* why) {
    if (e.kind == SX_FORMAT) {
        // Must come first, since the lookup below is given node 0.
        if (e.nodes.empty()) {
            *why = "an empty format";
            return false;
        }
        if (!cfgdat_format_fits(e, letters, lookup(e.nodes[0], context), why)) return false;
    }
    for (const ScreenExpression& n : e.nodes)
        if (!formats_fit(n, letters, lookup, context, why)) return false;
    return true;
}

} // namespace

// Applies the check to each expression of the screen. Once ok is false the && chains call nothing
// more, so why keeps the reason of the first misfit.
int cfgdat_screen_formats_fit(const ScreenDefinition& s, CfgdatTextLookup lookup, void* context, std::string* why) {
    const std::string& l = s.letters;
    bool ok = formats_fit(s.title, l, lookup, context, why) && formats_fit(s.help, l, lookup, context, why);
    for (const ScreenStatic& t : s.statics)
        ok = ok && formats_fit(t.text, l, lookup, context, why);
    for (const ScreenItem& i : s.items)
        ok = ok && formats_fit(i.label, l, lookup, context, why) && formats_fit(i.enable, l, lookup, context, why) &&
             formats_fit(i.show, l, lookup, context, why);
    for (const ScreenValueCell& c : s.cells)
        ok = ok && formats_fit(c.display, l, lookup, context, why) && formats_fit(c.action, l, lookup, context, why);
    for (const ScreenHotkey& k : s.hotkeys)
        ok = ok && formats_fit(k.expression, l, lookup, context, why);
    return ok ? 1 : 0;
}
