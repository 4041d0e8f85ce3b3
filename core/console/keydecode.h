// Terminal input bytes to PC keys: escape sequences of xterm, tmux/screen, rxvt and the Linux
// console; Alt as an ESC prefix; UTF-8 back to code page 437; bracketed paste as typed keys.
#pragma once

#include "core/console/console_internal.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct KeyDecoder {
    uint8_t erase;   // the terminal's erase character: Backspace
    int state;       // where in a sequence the decoder is
    int alt;         // an ESC came before the character being decoded
    uint8_t seq[40]; // parameter bytes of the sequence being read
    int seq_length;
    uint32_t utf8_value;
    int utf8_left;   // continuation bytes still to come
    int paste;       // inside a bracketed paste
    int paste_match; // bytes of the paste end marker seen so far
    int paste_cr;    // the last pasted byte was CR (CR LF gives one Enter)
};

enum : int {
    KEY_WAIT_NONE = 0, // nothing pending
    KEY_WAIT_ESC = 1,  // a lone ESC: Esc when nothing follows soon
    KEY_WAIT_MORE = 2, // inside a sequence or a character
};

// Lone ESC and a broken-off sequence, in milliseconds.
constexpr int KEY_ESC_TIMEOUT_MS = 50;
constexpr int KEY_SEQUENCE_TIMEOUT_MS = 500;

void key_decoder_init(KeyDecoder* d, uint8_t erase);
void key_decoder_feed(KeyDecoder* d, const uint8_t* data, size_t length, std::vector<KeyRecord>* out);
int key_decoder_pending(const KeyDecoder* d);
// Nothing more came within the time-out: a lone ESC becomes Esc, a broken sequence is dropped.
void key_decoder_timeout(KeyDecoder* d, std::vector<KeyRecord>* out);
