// The screen engine: runs a screen definition of tavcfg.dat against the caller's variables. The caller
// passes its variables as a typed list in the order of the screen's type letters; a list whose letters
// differ from the screen's is refused with a message.
#pragma once

#include "core/console/console.h"
#include "core/lang/cfgdat.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A callback of a call expression: up to three words in, one word out.
using ScreenWord = intptr_t;
using ScreenCallback = std::function<ScreenWord(ScreenWord, ScreenWord, ScreenWord)>;

// One variable. By letter: i, l, c a value; s a character buffer of `capacity` bytes; I, L a 32-bit
// integer; U a u16; B a byte; C a character; S a std::string; F a callback; P the records of an
// embedded list (record size and count checked against the screen's).
struct ScreenVar {
    char letter = 0;
    ScreenWord value = 0;
    void* ref = nullptr;
    size_t capacity = 0;
    size_t record_size = 0, count = 0;
    ScreenCallback call;
    bool returns_text = false; // F: the result is a text pointer
};

ScreenVar sv_int(int32_t v);
ScreenVar sv_long(int32_t v);
ScreenVar sv_char(char v);
ScreenVar sv_text(char* buffer, size_t capacity);
ScreenVar sv_int_ref(int32_t* v);
ScreenVar sv_long_ref(int32_t* v);
ScreenVar sv_u16(uint16_t* v);
ScreenVar sv_byte(uint8_t* v);
ScreenVar sv_char_ref(char* v);
ScreenVar sv_string(std::string* v);
ScreenVar sv_call(ScreenCallback f, bool returns_text = false);
ScreenVar sv_records(const void* base, size_t record_size, size_t count);

using ScreenVars = std::vector<ScreenVar>;

enum : uint16_t {
    SCREEN_LOADED = 0x01,
    SCREEN_REDRAW_ALL = 0x02, // redraw every item after an edit
    SCREEN_REEDIT = 0x04,     // act once as if Enter were pressed on the current item
};

// Owned by the caller, zeroed before the first run; the engine fills it and keeps the window open
// between calls.
struct ScreenDescriptor {
    uint16_t flags = 0; // bits 3-14 the help topic
    ScreenDefinition def;
    uint8_t current = 0;
    ConsoleWindow* window = nullptr;
    char* work_area = nullptr; // the caller's buffer for edit fields, work_size bytes; kept across loads
    size_t work_size = 0;
    uint32_t hidden_mask = 0;
    std::vector<char> own_area; // used when the caller gives none
};

// The help context of the last action or help request.
struct HelpContext {
    uint16_t topic = 0;
    uint8_t item = 0;
    uint32_t hidden_mask = 0;
};
extern HelpContext help_context;

// Reads screen n into the descriptor (work area and redraw-all flag kept, re-edit cleared, current item
// 1). 1 read; 0 when tavcfg.dat cannot be opened or holds no such screen, when the screen is damaged or
// one of its formats does not take its arguments.
int screen_load(int n, ScreenDescriptor* d);
void screen_free(ScreenDescriptor* d);

// -1 the screen cannot be loaded or does not fit the variables (a message says which), 0 Esc (window
// closed, descriptor emptied), else the item number whose action ended the run or a hotkey's result.
int screen_run(int n, ScreenDescriptor* d, const ScreenVars& vars);

// Evaluation. A variable index past the list, a call of anything but a callback and a choice whose
// chooser names no node all give 0 and "" and call nothing.
std::string expression_text(const ScreenExpression& e, const ScreenVars& vars, const ScreenDescriptor* d);
long expression_value(const ScreenExpression& e, const ScreenVars& vars, const ScreenDescriptor* d);
ScreenWord expression_word(const ScreenExpression& e, const ScreenVars& vars, const ScreenDescriptor* d);
void list_cell_draw(ConsoleWindow* w, const ScreenValueCell& cell, const ScreenVars& vars, const ScreenDescriptor* d);
