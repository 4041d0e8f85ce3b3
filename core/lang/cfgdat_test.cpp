// tavcfg.dat: a file typed by hand from the layout tables read back field by field and made again by
// the compiler from the matching source; the compiler's refusals; the readers on damaged files.
#include "core/lang/cfgdat.h"
#include "core/lang/compiler/cfgdat_compiler.h"
#include "core/crypto/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

// Bits most significant first, as the format reads them.
struct Bits {
    std::vector<uint8_t>& out;
    // Starting at 8 marks the last byte as full, so the first bit put opens a new byte behind
    // whatever the vector already holds. Each new Bits over the same vector is therefore byte
    // aligned, and the unused low bits of its last byte stay 0.
    int used = 8;
    // Takes the low n bits of v, highest first: put(3, 5) on a fresh stream writes 00011, which
    // leaves the byte 0x18 with five bits used.
    void put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; i--) {
            if (used == 8) out.push_back(0), used = 0;
            if ((v >> i) & 1) out.back() |= (uint8_t)(0x80 >> used);
            used++;
        }
    }
};

void le16(std::vector<uint8_t>& o, uint32_t v) {
    o.push_back((uint8_t)v), o.push_back((uint8_t)(v >> 8));
}
// Overwrites four bytes in place, low byte first, so the vector must already reach at + 4. The
// offsets are patched this way once the position of their target is known.
void set32(std::vector<uint8_t>& o, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        o[at + i] = (uint8_t)(v >> (8 * i));
}

// Bit length of v: 0 gives 0, 3 gives 2, 7 gives 3 and 8 gives 4.
int width_of(uint32_t v) {
    int w = 0;
    while (v >> w)
        w++;
    return w;
}

// The map of the byte values of a text and the text as one code per byte (no pair of it repeats, so a
// compressor finds nothing longer): the width starts at the bit length of the symbol count and grows
// when next free + 1 reaches 2^width.
void symbols(const std::string& text, uint8_t map[32], int index_of[256], uint32_t* count) {
    memset(map, 0, 32);
    bool seen[256] = {};
    for (unsigned char c : text)
        seen[c] = true;
    *count = 0;
    // Symbols are numbered in ascending byte value, so the map alone is enough to recover the
    // numbering. For "Hi\x7f" the count is 3 with H = 0, i = 1 and 0x7f = 2; H is byte 72, which
    // sets the top bit of map[9].
    for (int v = 0; v < 256; v++) {
        index_of[v] = seen[v] ? (int)(*count)++ : -1;
        if (seen[v]) map[v / 8] |= (uint8_t)(0x80 >> (v % 8));
    }
}
// Returns the next free dictionary number after the last code, which a help record stores as its
// dictionary size. For "Hi\x7f" with 3 symbols the width starts at 2; after the first code 3 + 1
// reaches 4, so the other two codes take 3 bits each. The second and third codes add an entry
// each, and the result is 5.
uint32_t codes(Bits& b, const std::string& text, const int index_of[256], uint32_t count) {
    uint32_t next = count;
    int width = width_of(count);
    for (size_t k = 0; k < text.size(); k++) {
        b.put((uint32_t)index_of[(unsigned char)text[k]], width);
        // The first code has no predecessor to form a pair with, so it adds no dictionary entry.
        if (k > 0) next++;
        if (k + 1 < text.size() && next + 1 >= (1u << width)) width++;
    }
    return next;
}

// Expression pieces of the table.
void lit(Bits& b, uint32_t n) {
    b.put(2, 2), b.put(n, 12);
}
void var(Bits& b, uint32_t i) {
    b.put(3, 2), b.put(i, 5);
}
// Kinds from 3 up are written as a 0 bit and the kind less 2 in three bits, so an edit field (6)
// is 0 100. Literals and variables have the two-bit prefixes 10 and 11 instead.
void kind(Bits& b, uint32_t k) {
    b.put(0, 1), b.put(k - 2, 3);
}
// Four zero bits: the 0 prefix with the three-bit value 0, which no kind from 3 up produces.
void empty(Bits& b) {
    b.put(0, 4);
}
void cls(Bits& b, uint32_t c) {
    kind(b, 7), b.put(c, 5);
}
void end(Bits& b) {
    kind(b, 8);
}

// Builds the expected file without calling the compiler, so that the readers and the compiler are
// each measured against the layout and not against each other. The order of the parts matters for
// the byte comparison: header, help offsets, index, message block, help text, screen, and the CRC
// last.
std::vector<uint8_t> hand_typed() {
    // The explicit length 7 keeps both NUL bytes; a plain C string would stop after "Yes".
    const std::string messages = std::string("Yes\0No\0", 7);
    const std::string help = "Hi\x7f";
    std::vector<uint8_t> f(177, 0);
    memcpy(f.data(), "Corvane tavcfg.dat\r\n\x1a", 21);
    f[140] = 5;
    f.resize(177 + 4);     // one help text
    size_t index = f.size();
    set32(f, 173, (uint32_t)index);
    f.resize(index + 8); // the message block and one screen
    // Message block: u16 size, then 12 bits m, the map, the codes.
    set32(f, index, (uint32_t)f.size());
    // The size counts the terminators too: 4 bytes for "Yes" and 3 for "No" make 7.
    le16(f, (uint32_t)messages.size());
    {
        uint8_t map[32];
        int index_of[256];
        uint32_t n;
        symbols(messages, map, index_of, &n);
        Bits b{f};
        // 12-bit count of texts plus one: two messages give 3.
        b.put(3, 12);
        for (uint8_t m : map)
            b.put(m, 8);
        codes(b, messages, index_of, n);
    }
    // Help text 0, over the map at 141.
    {
        uint8_t map[32];
        int index_of[256];
        uint32_t n;
        symbols(help, map, index_of, &n);
        memcpy(f.data() + 141, map, 32);
        set32(f, 177, (uint32_t)f.size());
        le16(f, (uint32_t)help.size());
        // The dictionary size stands before the codes but is known only after they are written, so
        // two zero bytes hold its place. The place is kept as an index because the vector may move
        // while it grows.
        size_t count_at = f.size();
        le16(f, 0);
        Bits b{f};
        uint32_t next = codes(b, help, index_of, n);
        f[count_at] = (uint8_t)next, f[count_at + 1] = (uint8_t)(next >> 8);
    }
    // Screen 0, bit by bit.
    set32(f, index + 4, (uint32_t)f.size());
    Bits b{f};
    // Three variables, counted in 5 bits.
    b.put(3, 5);
    b.put(18, 6), b.put(26 + 8, 6), b.put(26 + 5, 6); // s I F
    lit(b, 1);                                         // title
    // The window 5 10 15 60 as top, left, bottom and right. The fields are 5, 6, 5 and 7 bits
    // wide, so the right column can go to 127 but the left one only to 63.
    b.put(5, 5), b.put(10, 6), b.put(15, 5), b.put(60, 7);
    b.put(0, 1), b.put(0, 9); // help topic 0
    b.put(2, 5), b.put(3, 6), b.put(2, 5), lit(b, 2);
    // A static text starts with its 5-bit row, and row 0 ends the list; a real one therefore needs
    // row 1 or more.
    b.put(0, 5);
    // Item 1: shown while variable 1 is not 0; own links; a value; a storing field.
    b.put(1, 2), var(b, 1);
    b.put(3, 5), b.put(3, 7), b.put(10, 7), lit(b, 1);
    b.put(0, 1);
    // A set bit announces the item's own links, followed by up 3, down 2, left 0 and right 0 in
    // six bits each.
    b.put(1, 1), b.put(3, 6), b.put(2, 6), b.put(0, 6), b.put(0, 6);
    b.put(3, 5), b.put(15, 7), b.put(20, 7), var(b, 0);
    // The field order is flag, width, longest text, filter, initial text, mode and then what the
    // mode needs; mode 0 stores, so a target variable follows.
    kind(b, 6), b.put(0, 1), b.put(20, 6), b.put(40, 10), cls(b, 1), var(b, 0), b.put(0, 2), var(b, 0);
    // Item 2: enabled by variable 1; a returning field with its flag.
    b.put(2, 2), b.put(4, 5), b.put(3, 7), b.put(10, 7), lit(b, 2);
    b.put(1, 1), var(b, 1);
    // No own links, then value row 0: with that row no column, width or display expression is
    // written.
    b.put(0, 1), b.put(0, 5);
    kind(b, 6), b.put(1, 1), b.put(5, 6), b.put(5, 10), empty(b), empty(b), b.put(1, 2), var(b, 0);
    // Item 3: a validated field.
    b.put(2, 2), b.put(5, 5), b.put(3, 7), b.put(10, 7), lit(b, 1), b.put(0, 1), b.put(0, 1), b.put(0, 5);
    kind(b, 6), b.put(0, 1), b.put(5, 6), b.put(5, 10), cls(b, 2), var(b, 1), b.put(2, 2);
    // The call lists the function alone. The work area that a validation call receives is not in
    // the stream, as the reader test below checks.
    kind(b, 4), var(b, 2), end(b);
    var(b, 1);
    // Item 4: a number field 1-1000 with a value shown.
    b.put(2, 2), b.put(6, 5), b.put(3, 7), b.put(10, 7), lit(b, 2), b.put(0, 1), b.put(0, 1);
    b.put(6, 5), b.put(15, 7), b.put(5, 7), var(b, 1);
    kind(b, 6), b.put(0, 1), b.put(4, 6), b.put(4, 10), cls(b, 2), var(b, 1), b.put(3, 2);
    // Bounds have two forms: 1 fits a byte and goes out as a 0 bit with 8 bits, 1000 needs the 1
    // bit with 20 bits. A number field has no target expression behind them, since the variable of
    // its initial text also receives the number.
    b.put(0, 1), b.put(1, 8), b.put(1, 1), b.put(1000, 20);
    // Each item begins with a two-bit tag, so tag 0 ends the items.
    b.put(0, 2);
    // Hotkeys: F10 gives 7; "q" runs the callback.
    b.put(1, 1), b.put(1, 1), b.put(0x44, 8), b.put(0, 1), b.put(7, 6);
    // Here the extended bit is 0 and the expression bit is 1, so a call stands where the first
    // hotkey has its 6-bit result.
    b.put(1, 1), b.put(0, 1), b.put('q', 8), b.put(1, 1), kind(b, 4), var(b, 2), end(b);
    b.put(0, 1);
    // Has to be the last write: the CRC covers every byte from 141 on, including the offsets
    // patched above.
    set32(f, 136, crc32_update(f.data() + 141, f.size() - 141, CRC32_START));
    return f;
}

// Must stay in step with hand_typed(): the order of the var lines gives the variable numbers 0 to
// 2, and the order of the items gives their link numbers from 1. The help text is plain "Hi"
// because the compiler ends each help line with 0x7f itself.
const char* const hand_source = R"(
message 1 "Yes"
message 2 "No"
help 0 "Hi"
screen 0
  var s name
  var I count
  var F check
  title (msg 1)
  window 5 10 15 60
  help 0
  text 2 3 2 (msg 2)
  item 3 3 10 (msg 1) show count links 3 2 0 0 value 3 15 20 name
       action (edit width 20 max 40 filter (class 1) init name store name)
  item 4 3 10 (msg 2) enable count action (edit flag width 5 max 5 filter none init none return name)
  item 5 3 10 (msg 1) action (edit width 5 max 5 filter (class 2) init count validate (call check) count)
  item 6 3 10 (msg 2) value 6 15 5 count action (edit width 4 max 4 filter (class 2) init count number 1 1000)
  hotkey F10 result 7
  hotkey 'q' do (call check)
end
)";

// Parses and builds in one go. *why holds the message of whichever step refused first, and the
// image is filled only when both succeed.
int compile(const std::string& source, std::vector<uint8_t>* image, std::string* why) {
    CfgdatSource src;
    return cfgdat_parse_source("test.txt", source, &src, why) && cfgdat_build(src, image, why);
}

} // namespace

TEST(CfgdatHandTyped, ReadersGiveTheTypedFields) {
    std::vector<uint8_t> f = hand_typed();
    ASSERT_EQ(cfgdat_check(f.data(), f.size()), CFGDAT_GOOD);
    MessageTable table;
    ASSERT_TRUE(cfgdat_decode_messages(f.data(), f.size(), &table, nullptr));
    // The count includes the empty entry 0, so two messages give 3.
    ASSERT_EQ(table.count, 3u);
    EXPECT_STREQ(table.entries[1], "Yes");
    EXPECT_STREQ(table.entries[2], "No");
    lang_free_section(&table);
    std::string help;
    ASSERT_TRUE(cfgdat_decode_help(f.data(), f.size(), 0, &help));
    EXPECT_EQ(help, "Hi\x7f");
    EXPECT_FALSE(cfgdat_decode_help(f.data(), f.size(), 5, &help));

    ScreenDefinition s;
    ASSERT_TRUE(cfgdat_parse_screen(f.data(), f.size(), 0, &s));
    EXPECT_FALSE(cfgdat_parse_screen(f.data(), f.size(), 1, &s)) << "no screen 1";
    // Read again because the failed read of screen 1 has cleared the definition.
    ASSERT_TRUE(cfgdat_parse_screen(f.data(), f.size(), 0, &s));
    EXPECT_EQ(s.letters, "sIF");
    EXPECT_EQ(s.title.kind, SX_LITERAL);
    EXPECT_EQ(s.title.message, 1);
    EXPECT_EQ(s.top, 5); EXPECT_EQ(s.left, 10); EXPECT_EQ(s.bottom, 15); EXPECT_EQ(s.right, 60);
    EXPECT_EQ(s.help_is_expression, 0);
    ASSERT_EQ(s.statics.size(), 1u);
    EXPECT_EQ(s.statics[0].row, 2); EXPECT_EQ(s.statics[0].column, 3); EXPECT_EQ(s.statics[0].colour, 2);
    ASSERT_EQ(s.items.size(), 4u);
    ASSERT_EQ(s.cells.size(), 4u);
    const ScreenItem& i1 = s.items[0];
    EXPECT_EQ(i1.tag, 1);
    EXPECT_EQ(i1.show.kind, SX_VARIABLE);
    EXPECT_EQ(i1.show.variable, 1);
    EXPECT_EQ(i1.up, 3); EXPECT_EQ(i1.down, 2); EXPECT_EQ(i1.left, 0); EXPECT_EQ(i1.right, 0);
    EXPECT_EQ(s.cells[0].row, 3); EXPECT_EQ(s.cells[0].column, 15); EXPECT_EQ(s.cells[0].width, 20);
    const ScreenExpression& store = s.cells[0].action;
    EXPECT_EQ(store.kind, SX_EDIT);
    EXPECT_EQ(store.mode, EDIT_STORE);
    EXPECT_EQ(store.width, 20); EXPECT_EQ(store.max_length, 40);
    // An edit field's nodes have fixed places: 0 filter, 1 initial text, 2 validator and 3 target.
    // Places that the mode does not use stay empty.
    EXPECT_EQ(store.nodes[0].char_class, 1);
    EXPECT_EQ(store.nodes[3].kind, SX_VARIABLE);
    EXPECT_EQ(s.items[1].enable.kind, SX_VARIABLE);
    EXPECT_EQ(s.items[1].up, 1) << "default links: the previous item";
    EXPECT_EQ(s.items[1].down, 3);
    EXPECT_EQ(s.cells[1].row, 0);
    EXPECT_EQ(s.cells[1].action.mode, EDIT_RETURN);
    EXPECT_EQ(s.cells[1].action.field_flag, 1);
    const ScreenExpression& check = s.cells[2].action;
    EXPECT_EQ(check.mode, EDIT_VALIDATE);
    ASSERT_EQ(check.nodes[2].kind, SX_CALL);
    ASSERT_EQ(check.nodes[2].nodes.size(), 2u) << "the work area goes in after the function";
    EXPECT_EQ(check.nodes[2].nodes[1].work_area, 1);
    const ScreenExpression& number = s.cells[3].action;
    EXPECT_EQ(number.mode, EDIT_NUMBER);
    EXPECT_EQ(number.minimum, 1); EXPECT_EQ(number.maximum, 1000);
    EXPECT_EQ(s.items[3].down, 1) << "the last item's default down link wraps to the first";
    ASSERT_EQ(s.hotkeys.size(), 2u);
    EXPECT_EQ(s.hotkeys[0].flags, HOTKEY_EXTENDED);
    // F10 is extended scan code 0x44.
    EXPECT_EQ(s.hotkeys[0].code, 0x44);
    EXPECT_EQ(s.hotkeys[0].result, 7);
    EXPECT_EQ(s.hotkeys[1].flags, HOTKEY_EXPRESSION);
    EXPECT_EQ(s.hotkeys[1].code, 'q');
    EXPECT_EQ(s.hotkeys[1].expression.kind, SX_CALL);
}

TEST(CfgdatHandTyped, CompilerMakesTheSameBytes) {
    std::vector<uint8_t> image;
    std::string why;
    ASSERT_TRUE(compile(hand_source, &image, &why)) << why;
    // Whole-file equality also pins down what the field checks cannot see: the order of the
    // blocks, the padding bits, the code widths and the CRC.
    EXPECT_EQ(image, hand_typed());
}

TEST(CfgdatHeader, VersionAndDamage) {
    std::vector<uint8_t> f = hand_typed();
    std::vector<uint8_t> v = f;
    // Byte 140 lies before the range of the CRC, so this alters the version and leaves the
    // checksum matching.
    v[140] = 4;
    EXPECT_EQ(cfgdat_check(v.data(), v.size()), CFGDAT_BAD_VERSION);
    // One flipped bit in every seventh byte. A CRC detects any single-bit change, so each of these
    // must be reported as damage.
    for (size_t at = 141; at < f.size(); at += 7) {
        std::vector<uint8_t> d = f;
        d[at] ^= 0x10;
        EXPECT_EQ(cfgdat_check(d.data(), d.size()), CFGDAT_DAMAGED) << "byte " << at;
    }
    for (size_t at : {0, 60, 135}) {
        std::vector<uint8_t> d = f;
        d[at] ^= 0xFF;
        EXPECT_EQ(cfgdat_check(d.data(), d.size()), CFGDAT_GOOD) << "byte " << at << " is not read";
    }
    // 100 bytes do not reach the version byte at 140, and that counts as a wrong version.
    EXPECT_EQ(cfgdat_check(f.data(), 100), CFGDAT_BAD_VERSION);
}

TEST(CfgdatCompiler, RefusesWhatTheFieldsCannotHold) {
    // Put before every case so that each fails for its own reason: message 2 is a format that
    // takes one text, message 1 and help topic 1 exist to be referred to.
    const std::string head = "message 1 \"A\"\nmessage 2 \"%s\" @ s\nhelp 1 \"x\"\n";
    struct Case {
        const char* name;
        std::string source;
        const char* error;
    };
    const Case cases[] = {
        {.name = "left column 64", .source = "screen 0 window 1 64 5 70 end", .error = "left column"},
        {.name = "right column 128", .source = "screen 0 window 1 1 5 128 end", .error = "right column"},
        {.name = "row 32", .source = "screen 0 window 1 1 32 70 end", .error = "bottom row"},
        {.name = "no window", .source = "screen 0 title (msg 1) end", .error = "needs its window"},
        {.name = "32 letters", .source = [] {
             // The letter count has 5 bits, so 31 variables are the most and the 32nd must be
             // refused.
             std::string s = "screen 0 window 1 1 5 70\n";
             for (int i = 0; i < 32; i++)
                 s += "var i v" + std::to_string(i) + "\n";
             return s + "end";
         }(),
         .error = "at most 31 variables"},
        {.name = "unknown variable", .source = "screen 0 window 1 1 5 70 title nobody end", .error = "no variable"},
        {.name = "hotkey result 64", .source = "screen 0 window 1 1 5 70 hotkey 'a' result 64 end",
         .error = "hotkey's result"},
        {.name = "help topic 512", .source = "screen 0 window 1 1 5 70 help 512 end", .error = "help topic"},
        {.name = "missing help topic", .source = "screen 0 window 1 1 5 70 help 9 end", .error = "help topic 9"},
        {.name = "missing message", .source = "screen 0 window 1 1 5 70 title (msg 77) end", .error = "message 77"},
        {.name = "message 4095", .source = "screen 0 window 1 1 5 70 title (msg 4096) end", .error = "1 to 4095"},
        {.name = "edit width 64",
         .source = "screen 0 var s t window 1 1 5 70 item 2 2 5 \"a\" action (edit width 64 max 5 filter none init t "
                   "store t) end",
         .error = "63 cells"},
        {.name = "edit length 1024",
         .source = "screen 0 var s t window 1 1 5 70 item 2 2 5 \"a\" action (edit width 6 max 1024 filter none init "
                   "t store t) end",
         .error = "1023"},
        {.name = "number into a text",
         .source = "screen 0 var s t window 1 1 5 70 item 2 2 5 \"a\" action (edit width 6 max 6 filter none init t "
                   "number 1 5) end",
         .error = "cannot store"},
        {.name = "format of another argument",
         .source = "screen 0 var I n window 1 1 5 70 title (format (msg 2) n) end",
         .error = "takes (str) but is given (int)"},
        {.name = "format without its argument", .source = "screen 0 window 1 1 5 70 title (format (msg 2)) end",
         .error = "takes (str) but is given ()"},
        {.name = "message against its arguments", .source = "message 5 \"%i of %s\" @ i i\n", .error = "message 5"},
        {.name = "a conversion without arguments", .source = "message 5 \"100%\"\n", .error = "message 5"},
        {.name = "item links past the last", .source = "screen 0 window 1 1 5 70 item 2 2 5 \"a\" links 2 0 0 0 end",
         .error = "links past"},
        {.name = "message block over 65535 bytes", .source = [] {
             // 70 texts of 1000 characters with their terminators make 70070 bytes, more than the
             // 16-bit size can state. Repeated letters compress well, so it is the decoded size
             // that is tested here and not the number of codes.
             std::string s;
             for (int i = 10; i < 80; i++)
                 s += "message " + std::to_string(i) + " \"" + std::string(1000, 'x') + "\"\n";
             return s;
         }(),
         .error = "65535"},
        {.name = "more than 16000 codes", .source = [] {
             // 50 random texts take about 50050 bytes, which is under the size limit, but they
             // hold so few repeats that the dictionary limit is passed instead. The fixed seed
             // gives the same texts on each run.
             std::mt19937 r(7);
             std::string s;
             for (int i = 10; i < 60; i++) {
                 s += "message " + std::to_string(i) + " \"";
                 for (int k = 0; k < 1000; k++)
                     s.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[r() % 62]);
                 s += "\"\n";
             }
             return s;
         }(),
         .error = "16000"},
        {.name = "help text over 32767 bytes", .source = "help 3 \"" + std::string(33000, 'h') + "\"\n",
         .error = "32767"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> image;
        std::string why;
        EXPECT_FALSE(compile(head + c.source, &image, &why)) << c.name;
        // Looks for a part of the message, so a case that is refused for some other reason fails
        // the test.
        EXPECT_NE(why.find(c.error), std::string::npos) << c.name << ": " << why;
    }
}

TEST(CfgdatCompiler, ScreenTextsGetTheirOwnNumbersOnce) {
    std::vector<uint8_t> image;
    std::string why;
    ASSERT_TRUE(compile("screen 0 window 1 1 5 70 title \"Menu\" text 2 2 2 \"Menu\" text 3 2 2 \"Other\" end", &image,
                        &why))
        << why;
    ScreenDefinition s;
    ASSERT_TRUE(cfgdat_parse_screen(image.data(), image.size(), 0, &s));
    // Texts written directly in a screen are numbered from 3000. "Menu" is used twice and must
    // share one number, which leaves 3001 for "Other".
    EXPECT_EQ(s.title.message, 3000);
    EXPECT_EQ(s.statics[0].text.message, 3000);
    EXPECT_EQ(s.statics[1].text.message, 3001);
    MessageTable table;
    ASSERT_TRUE(cfgdat_decode_messages(image.data(), image.size(), &table, nullptr));
    EXPECT_STREQ(table.entries[3001], "Other");
    lang_free_section(&table);
}

// Every cut and a run of random changes: the readers refuse or read, never read outside the image.
TEST(CfgdatReaders, DamagedFilesNeverCrash) {
    std::vector<uint8_t> good;
    std::string why;
    ASSERT_TRUE(compile(hand_source, &good, &why)) << why;
    // The results are ignored on purpose, since a damaged file may still be readable in part; what
    // counts is that each reader returns. The table is freed whether or not the messages decoded.
    auto read_all = [](const std::vector<uint8_t>& f) {
        MessageTable table;
        cfgdat_decode_messages(f.data(), f.size(), &table, nullptr);
        lang_free_section(&table);
        std::string help;
        for (uint32_t n = 0; n < 3; n++)
            cfgdat_decode_help(f.data(), f.size(), n, &help);
        ScreenDefinition s;
        for (uint32_t n = 0; n < 3; n++)
            cfgdat_parse_screen(f.data(), f.size(), n, &s);
    };
    for (size_t cut = 0; cut < good.size(); cut++) {
        std::vector<uint8_t> f(good.begin(), good.begin() + (long)cut);
        read_all(f);
    }
    std::mt19937 r(38);
    for (int round = 0; round < 20000; round++) {
        std::vector<uint8_t> f = good;
        // One to four bytes are overwritten per round. The CRC is not consulted by read_all, so
        // the damage reaches the decoders themselves.
        int changes = 1 + (int)(r() % 4);
        for (int k = 0; k < changes; k++)
            f[r() % f.size()] = (uint8_t)r();
        read_all(f);
    }
    // Offsets far past the end and a screen nested past the limit.
    std::vector<uint8_t> f = good;
    // With this index the entry of screen 2 would begin at 0xFFFFFFFC and end exactly at 2^32, so
    // a bound computed in 32 bits would wrap to 0 and seem to lie inside the file.
    set32(f, 173, 0xFFFFFFF0u);
    read_all(f);
    // The smallest file with a screen: the index at 177 leaves no room for help offsets, its
    // message offset stays 0, and the entry of screen 0 at 181 points to 185, where the bit stream
    // is appended.
    std::vector<uint8_t> deep(185, 0);
    set32(deep, 173, 177);
    set32(deep, 181, 185);
    Bits b{deep};
    b.put(0, 5); // no letters; the title a format whose first node is a format, and so on
    // Four bits 0011 are kind 5, a format. 400 of them nest far deeper than the 64 levels allowed,
    // so the refusal must come from the depth limit and not from the end of the data.
    for (int i = 0; i < 400; i++)
        b.put(3, 4);
    ScreenDefinition s;
    EXPECT_FALSE(cfgdat_parse_screen(deep.data(), deep.size(), 0, &s));
}

TEST(CfgdatReaders, ExpressionReadStopsAtTheEnd) {
    std::vector<uint8_t> bytes;
    Bits b{bytes};
    kind(b, 4), var(b, 2), lit(b, 7), end(b); // a call of variable 2 with message 7
    CfgdatStream s{bytes.data(), (uint32_t)bytes.size(), 0, 0, false};
    ScreenExpression e;
    ASSERT_EQ(expression_read(&s, &e), 1);
    EXPECT_EQ(e.kind, SX_CALL);
    ASSERT_EQ(e.nodes.size(), 2u);
    EXPECT_EQ(e.nodes[1].message, 7);
    // The kind and the variable take 11 bits and the literal 14 more, so a limit of 2 bytes (16
    // bits) ends inside the literal.
    CfgdatStream cut{bytes.data(), 2, 0, 0, false};
    EXPECT_EQ(expression_read(&cut, &e), 0);
    EXPECT_TRUE(cut.failed);
}

// The check the loader makes: a format whose text, as the file holds it, takes other arguments than its
// nodes give refuses the screen.
TEST(CfgdatReaders, FormatsAgainstTheTextsTheFileHolds) {
    std::vector<uint8_t> image;
    std::string why;
    ASSERT_TRUE(compile("message 9 \"%i items\"\nscreen 0 var I n window 1 1 5 70 title (format (msg 9) n) end", &image,
                        &why))
        << why;
    ScreenDefinition s;
    ASSERT_TRUE(cfgdat_parse_screen(image.data(), image.size(), 0, &s));
    struct Case {
        const char* text;
        bool fits;
    };
    // The screen gives its format one int. The texts cover the match, a wrong class, one argument
    // too many, a conversion that is refused and a text that takes no argument.
    const Case cases[] = {{"%i items", true}, {"%s items", false}, {"%i of %i", false}, {"%n", false}, {"no number", false}};
    for (const Case& c : cases) {
        // The lookup ignores the message number and hands back the case's text through the context
        // pointer, so one parsed screen can be tried against each text without building a new
        // file.
        auto lookup = [](const ScreenExpression&, void* text) { return (const char*)text; };
        EXPECT_EQ(cfgdat_screen_formats_fit(s, lookup, (void*)c.text, &why), c.fits ? 1 : 0) << c.text;
    }
}
