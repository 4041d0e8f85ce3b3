// Terminal bytes to PC keys, for the sequences of xterm, tmux/screen, rxvt and the Linux console.
#include "core/console/keydecode.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Feeds byte strings to the key decoder and compares the keys that come out. The decoder's records
// are first reduced to Key, a small triple that can be compared and printed. Each table case gets
// a fresh decoder and runs twice, as one block and byte by byte, so a sequence cut between two
// reads must give the same keys. PendingStates instead keeps one decoder and one output list
// through all its steps, so their order matters.
struct Key {
    uint8_t kind; // 1 key, 2 mouse
    uint8_t flags;
    uint32_t code;
    // EXPECT_EQ on two vectors compares element by element through this. The flags have to take
    // part: the up arrow is ext(0x48) and the letter H is chr(0x48), the same code with different
    // flags.
    bool operator==(const Key& o) const { return kind == o.kind && flags == o.flags && code == o.code; }
};

// Found by gtest through the argument's namespace when it prints a mismatch. The casts to int make
// the byte fields print as numbers, not characters, and std::dec is needed because std::hex stays
// set on the stream.
std::ostream& operator<<(std::ostream& os, const Key& k) {
    return os << "{kind " << (int)k.kind << " flags " << (int)k.flags << " code 0x" << std::hex << k.code
              << std::dec << "}";
}

Key ext(uint32_t scan) {
    return {1, KEY_EXTENDED, scan};
}
Key chr(uint32_t c) {
    return {1, 0, c};
}
// Packs the three values into one code so that a mouse event compares like a key: column 12, row
// 5, button 1 gives 0x0C0501. Row and button must stay below 256 or they would run into their
// neighbour.
Key mouse(int column, int row, int button) {
    return {2, 0, (uint32_t)(column << 16 | row << 8 | button)};
}

// Kind 2 is read from the mouse member; a record of another kind is read as a key.
std::vector<Key> convert(const std::vector<KeyRecord>& records) {
    std::vector<Key> keys;
    for (const KeyRecord& r : records) {
        if (r.kind == 2)
            keys.push_back(mouse(r.mouse.column, r.mouse.row, r.mouse.button));
        else
            keys.push_back({1, r.key.flags, r.key.code});
    }
    return keys;
}

std::vector<Key> decode(const std::string& bytes, uint8_t erase, bool timeout, bool bytewise) {
    // KeyDecoder has no member initialisers, so its fields are indeterminate until
    // key_decoder_init has run.
    KeyDecoder d;
    key_decoder_init(&d, erase);
    std::vector<KeyRecord> out;
    if (bytewise) {
        // One call per byte: whatever the decoder knows about a half-read sequence has to survive
        // in d between the calls.
        for (char c : bytes)
            key_decoder_feed(&d, (const uint8_t*)&c, 1, &out);
    } else {
        key_decoder_feed(&d, (const uint8_t*)bytes.data(), bytes.size(), &out);
    }
    // Runs after all bytes and before the conversion, so it acts only on what is still pending,
    // and a key it produces is compared too.
    if (timeout) key_decoder_timeout(&d, &out);
    return convert(out);
}

// A row may leave out the last two fields and take their defaults. Initialisation goes by
// position, so a row that sets timeout must spell out erase as well.
struct DecodeCase {
    const char* name;
    std::string bytes;
    std::vector<Key> keys;
    // DEL is the erase character here, so 0x7F decodes to Backspace (0x08) and 0x08 to 0x7F. The
    // case that passes 0x08 expects the opposite pairing.
    uint8_t erase = 0x7F;
    bool timeout = false;
};

TEST(KeyDecoder, Sequences) {
    // Some byte strings are split into adjacent literals because a \x escape takes in every hex
    // digit that follows: written in one piece, "\x1b" and "e" would read as the single escape
    // \x1be.
    const DecodeCase cases[] = {
        {"Alt+T is the extended 0x14", "\x1bt", {ext(0x14)}},
        {"Alt+Shift+T is the plain T", "\x1bT", {chr('T')}},
        {"the other Alt letters",
         "\x1bx\x1b"
         "e\x1b"
         "f\x1bs\x1bq\x1b"
         "d\x1br",
         {ext(0x2D), ext(0x12), ext(0x21), ext(0x1F), ext(0x10), ext(0x20), ext(0x13)}},
        {"Alt with any other letter is the letter",
         "\x1b"
         "a\x1b"
         "9",
         {chr('a'), chr('9')}},
        {"Shift+Tab", "\x1b[Z", {ext(0x0F)}},
        {"Tab", "\t", {chr(9)}},
        {"Enter", "\r", {chr(0x0D)}},
        {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {ext(0x48), ext(0x50), ext(0x4D), ext(0x4B)}},
        {"arrows in application mode",
         "\x1bOA\x1bOB\x1bOC\x1bOD",
         {ext(0x48), ext(0x50), ext(0x4D), ext(0x4B)}},
        {"arrows with Ctrl or Shift", "\x1b[1;5A\x1b[1;2D", {ext(0x48), ext(0x4B)}},
        {"xterm Home and End", "\x1b[H\x1b[F\x1bOH\x1bOF", {ext(0x47), ext(0x4F), ext(0x47), ext(0x4F)}},
        {"tmux, screen and Linux console editing keys",
         "\x1b[1~\x1b[4~\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
         {ext(0x47), ext(0x4F), ext(0x52), ext(0x53), ext(0x49), ext(0x51)}},
        {"rxvt Home and End", "\x1b[7~\x1b[8~", {ext(0x47), ext(0x4F)}},
        {"F1 to F4 of xterm and tmux",
         "\x1bOP\x1bOQ\x1bOR\x1bOS",
         {ext(0x3B), ext(0x3C), ext(0x3D), ext(0x3E)}},
        {"F5 to F10",
         "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~",
         {ext(0x3F), ext(0x40), ext(0x41), ext(0x42), ext(0x43), ext(0x44)}},
        {"F1 to F5 of rxvt",
         "\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~",
         {ext(0x3B), ext(0x3C), ext(0x3D), ext(0x3E), ext(0x3F)}},
        {"F1 to F5 of the Linux console",
         "\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E",
         {ext(0x3B), ext(0x3C), ext(0x3D), ext(0x3E), ext(0x3F)}},
        {"F1 with a modifier", "\x1b[1;2P", {ext(0x3B)}},
        {"F11 and F12 have no character and are skipped", "\x1b[23~\x1b[24~x", {chr('x')}},
        {"Shift+Insert is dropped: the terminal pastes", "\x1b[2;2~", {}},
        {"unknown sequences and focus reports are dropped", "\x1b[?1;2c\x1b[I\x1b[O\x1b[99~", {}},
        {"Backspace by the erase character DEL", "\x7f\x08", {chr(0x08), chr(0x7F)}},
        {"Backspace by the erase character BS", "\x08\x7f", {chr(0x08), chr(0x7F)}, 0x08},
        {"Alt+Backspace", "\x1b\x7f", {chr(0x08)}},
        {"control keys", "\x01\x13\x11\x1a", {chr(0x01), chr(0x13), chr(0x11), chr(0x1A)}},
        {"repeats are delivered one by one", "aaa", {chr('a'), chr('a'), chr('a')}},
        {"UTF-8 back to code page 437", "\xc3\xa9\xe2\x94\x82\xc2\xbd", {chr(0x82), chr(0xB3), chr(0xAB)}},
        {"characters outside the code page are dropped",
         "\xe2\x82\xac"
         "b",
         {chr('b')}},
        {"a broken character is dropped",
         "\xc3"
         "a\xff"
         "b",
         {chr('a'), chr('b')}},
        {"bracketed paste gives typed keys", "\x1b[200~abc\x1b[201~", {chr('a'), chr('b'), chr('c')}},
        {"pasted line ends become Enter",
         "\x1b[200~a\r\nb\nc\x1b[201~",
         {chr('a'), chr(0x0D), chr('b'), chr(0x0D), chr('c')}},
        {"pasted controls are dropped",
         "\x1b[200~a\x1b\x03\x01"
         "b\x1b[201~",
         {chr('a'), chr('b')}},
        {"a pasted escape sequence is text", "\x1b[200~\x1b[A\x1b[201~", {chr('['), chr('A')}},
        {"a near end marker is text",
         "\x1b[200~x\x1b[20y\x1b[201~",
         {chr('x'), chr('['), chr('2'), chr('0'), chr('y')}},
        {"pasted UTF-8", "\x1b[200~\xc3\xa9\x1b[201~", {chr(0x82)}},
        {"keys after the paste are keys again", "\x1b[200~t\x1b[201~\x1bt", {chr('t'), ext(0x14)}},
        {"a lone ESC is Esc after the time-out", "\x1b", {chr(0x1B)}, 0x7F, true},
        {"two ESCs: Esc, then a sequence", "\x1b\x1b[A", {chr(0x1B), ext(0x48)}},
        {"a broken-off sequence is dropped", "\x1b[1;", {}, 0x7F, true},
        {"ESC O alone is Alt+Shift+O", "\x1bO", {chr('O')}, 0x7F, true},
        {"a control byte breaks a sequence", "\x1b[1\rx", {chr(0x0D), chr('x')}},
        {"keypad Enter in application mode", "\x1bOM", {chr(0x0D)}},
        {"mouse press and release", "\x1b[<0;12;5M\x1b[<0;12;5m", {mouse(12, 5, 1), mouse(12, 5, 0)}},
        {"mouse wheel is dropped", "\x1b[<64;1;1M", {}},
    };
    for (const DecodeCase& c : cases) {
        // The two checks below serve every row, so a failure could not be placed without the row's
        // name.
        SCOPED_TRACE(c.name);
        // EXPECT rather than ASSERT lets the loop go on, so one run shows all failing rows.
        EXPECT_EQ(decode(c.bytes, c.erase, c.timeout, false), c.keys);
        EXPECT_EQ(decode(c.bytes, c.erase, c.timeout, true), c.keys) << "fed byte by byte";
    }
}

TEST(KeyDecoder, PendingStates) {
    KeyDecoder d;
    key_decoder_init(&d, 0x7F);
    std::vector<KeyRecord> out;
    // The length comes from strlen, so a fed string cannot contain a zero byte. Keys from every
    // call collect in the same out.
    auto feed = [&](const char* s) { key_decoder_feed(&d, (const uint8_t*)s, strlen(s), &out); };
    EXPECT_EQ(key_decoder_pending(&d), KEY_WAIT_NONE);
    feed("\x1b");
    // A single ESC has a state of its own because it may be the Esc key or the start of a
    // sequence; the header gives it a shorter time-out, 50 ms against 500 ms.
    EXPECT_EQ(key_decoder_pending(&d), KEY_WAIT_ESC);
    feed("[");
    EXPECT_EQ(key_decoder_pending(&d), KEY_WAIT_MORE);
    feed("A");
    EXPECT_EQ(key_decoder_pending(&d), KEY_WAIT_NONE);
    // Two of the three bytes of U+2502; the 0x82 fed below completes it and gives 0xB3 in code
    // page 437.
    feed("\xe2\x94");
    EXPECT_EQ(key_decoder_pending(&d), KEY_WAIT_MORE);
    feed("\x82");
    feed("\x1b[200~ab");
    // The a and b are already delivered, but the paste stays open until its end marker, so the
    // decoder still reports that it is waiting.
    EXPECT_EQ(key_decoder_pending(&d), KEY_WAIT_MORE);
    // A paste whose end marker is lost ends with the time-out; what follows is typed again.
    key_decoder_timeout(&d, &out);
    // Inside a paste the ESC would be dropped and t delivered as text. Getting Alt+T shows that
    // the time-out has left paste mode.
    feed("\x1bt");
    // The keys of all feeds in order. The time-out itself adds none.
    std::vector<Key> want = {ext(0x48), chr(0xB3), chr('a'), chr('b'), ext(0x14)};
    EXPECT_EQ(convert(out), want);
}

} // namespace
