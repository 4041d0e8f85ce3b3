// "tavcfg.dat", the configuration program's language file: messages, help texts and the bit-packed
// screen definitions that its screen engine runs. Read here from a file image; the program's loaders
// (tavcfg/cfglang.h) find the file and keep what they read.
//
// Layout (integers little-endian unless read as bits):
//   0-135  not read
//   136    u32 CRC-32 of bytes 141..end (start 0xFFFFFFFF, no final inversion)
//   140    u8 format version, 5
//   141    32 bytes: byte values that occur in the help texts, 256 bits, most significant first
//   173    u32 offset of the index
//   177+4N u32 offset of help text N
// Index: u32 offset of the message block, then one u32 per screen (0: no such screen).
// Message block: u16 decoded size; from the next byte a bit stream: 12 bits m (texts + 1), the 256-bit
// map of the messages, the LZW codes. Texts are NUL-terminated, numbered 1..m-1.
// Help record: u16 decoded size (at most 32767), u16 dictionary size, the LZW codes from the next byte.
// Screen definitions: bit streams, most significant bit first (see cfgdat.cpp).
#pragma once

#include "core/lang/lang.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : uint32_t {
    CFGDAT_CRC_AT = 136,
    CFGDAT_VERSION_AT = 140,
    CFGDAT_HELP_MAP_AT = 141,
    CFGDAT_INDEX_AT = 173,
    CFGDAT_HELP_TABLE_AT = 177,
    CFGDAT_VERSION = 5,
    CFGDAT_MESSAGE_CODES = 16000, // dictionary room of the message block
    CFGDAT_MESSAGE_BYTES = 65535,
    CFGDAT_MESSAGES_MAX = 4095, // 12-bit message numbers
    CFGDAT_HELP_BYTES = 32767,
    CFGDAT_DEPTH_MAX = 64, // nesting of expressions
    CFGDAT_NODES_MAX = 64, // nodes of one choice, call or format list
};

// Expression kinds. Kind 7 (character class) becomes a literal while reading; 8 only ends lists.
enum : uint8_t {
    SX_EMPTY = 0,
    SX_LITERAL = 1,
    SX_VARIABLE = 2,
    SX_CHOICE = 3,
    SX_CALL = 4,
    SX_FORMAT = 5,
    SX_EDIT = 6,
    SX_CLASS = 7,
    SX_END = 8,
    SX_LIST = 9,
};

// Edit-field modes.
enum : uint8_t { EDIT_STORE = 0, EDIT_RETURN = 1, EDIT_VALIDATE = 2, EDIT_NUMBER = 3 };

struct ScreenExpression {
    uint8_t kind = SX_EMPTY;
    uint16_t message = 0;   // literal: message number
    int8_t char_class = -1; // literal from a character class (0-31; only 0-4 have a text), else -1
    uint8_t work_area = 0;  // literal put into a validation call: stands for the screen's work area
    uint8_t variable = 0;   // variable index
    // Choice, call, format: the node list. Edit field: filter, initial text, extra, target. Embedded
    // list: base, line function, record size, record count.
    std::vector<ScreenExpression> nodes;
    // Edit field.
    uint8_t field_flag = 0;
    uint8_t width = 0;
    uint16_t max_length = 0;
    uint8_t mode = 0;
    int32_t minimum = 0, maximum = 0;
    // Embedded list.
    uint8_t lines = 0;
};

struct ScreenStatic {
    uint8_t row = 0, column = 0, colour = 0;
    ScreenExpression text;
};

enum : uint8_t { ITEM_SELECTABLE = 0x01, ITEM_HIDDEN = 0x02 };

struct ScreenItem {
    uint8_t tag = 2; // 1 with a show condition
    uint8_t row = 0, column = 0, width = 0;
    ScreenExpression label;
    uint8_t own_links = 0;
    uint8_t up = 0, down = 0, left = 0, right = 0;
    ScreenExpression enable;
    uint8_t state = 0;
    ScreenExpression show;
};

struct ScreenValueCell {
    uint8_t row = 0, column = 0, width = 0; // row 0: no value shown
    ScreenExpression display;
    ScreenExpression action;
};

enum : uint8_t { HOTKEY_EXTENDED = 0x01, HOTKEY_EXPRESSION = 0x02 };

struct ScreenHotkey {
    uint8_t flags = 0;
    uint8_t code = 0;
    uint8_t result = 0;
    ScreenExpression expression;
};

// One screen as its definition states it.
struct ScreenDefinition {
    std::string letters;
    ScreenExpression title;
    uint8_t top = 0, left = 0, bottom = 0, right = 0;
    uint8_t help_is_expression = 0;
    uint16_t help_topic = 0;
    ScreenExpression help;
    std::vector<ScreenStatic> statics;
    std::vector<ScreenItem> items;
    std::vector<ScreenValueCell> cells; // one per item
    std::vector<ScreenHotkey> hotkeys;
};

// The texts of the character classes 0-4 (edit-field filters); null for another class.
const char* cfgdat_class_text(int char_class);

// Header check: 0 good, 1 wrong version (or too short for one), 2 the CRC does not match.
enum : int { CFGDAT_GOOD = 0, CFGDAT_BAD_VERSION = 1, CFGDAT_DAMAGED = 2 };
int cfgdat_check(const uint8_t* data, size_t size);
// The CRC as stored at offset 136: of every byte from 141 on.
uint32_t cfgdat_crc(const uint8_t* data, size_t size);

// The message block into table: entry n is message n (entry 0 empty); a text the block lacks is null.
int cfgdat_decode_messages(const uint8_t* data, size_t size, MessageTable* table, LangError* error);
// Help text n; 0 when there is none or it is damaged.
int cfgdat_decode_help(const uint8_t* data, size_t size, uint32_t n, std::string* text);
// Screen n; 0 (definition cleared) when there is none, or when it is damaged: a stream that ends early,
// offsets past the end, lists longer than their fields can count, nesting deeper than CFGDAT_DEPTH_MAX.
int cfgdat_parse_screen(const uint8_t* data, size_t size, uint32_t n, ScreenDefinition* screen);

// A bit stream of a file image, most significant bit first, from a byte offset.
struct CfgdatStream {
    const uint8_t* data;
    uint32_t size;
    uint32_t pos;
    int bit;
    bool failed;
};
// Reads one expression (and its nodes) at the stream's position; 0 when the stream ends early, a list
// runs past CFGDAT_NODES_MAX or the nesting past CFGDAT_DEPTH_MAX (the node is then incomplete).
int expression_read(CfgdatStream* stream, ScreenExpression* node);

// The argument class that a node gives a screen format ("int", "long", "str"), or "" when a format
// cannot take it (a callback's result, a list, an edit field, a variable index past the letters).
std::string cfgdat_argument_class(const ScreenExpression& node, const std::string& letters);
// Whether the kind-5 node's format text takes exactly the arguments its other nodes give; the text is
// node 0's (a literal). 0 with *why otherwise.
int cfgdat_format_fits(const ScreenExpression& format, const std::string& letters, const char* text,
                       std::string* why);
// Every kind-5 node of a screen (in any expression) fits its text; lookup gives a literal's text.
using CfgdatTextLookup = const char* (*)(const ScreenExpression& literal, void* context);
int cfgdat_screen_formats_fit(const ScreenDefinition& screen, CfgdatTextLookup lookup, void* context,
                              std::string* why);
