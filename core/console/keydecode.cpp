// Terminal byte stream to PC keys. Extended keys carry their PC scan code; keys the PC reader would
// skip (F11, F12, unknown sequences, focus reports) are dropped here.
#include "core/console/keydecode.h"

#include <cstring>

namespace {

enum { GROUND, ESCAPE, CSI, SS3, LINUX_F };

const char paste_end[] = "\x1b[201~";
const int PASTE_END_LENGTH = 6;

// Alt with these letters gives their scan codes; any other Alt character is the plain character.
const char alt_letters[] = "txefsqdr";
const uint8_t alt_scans[] = {0x14, 0x2D, 0x12, 0x21, 0x1F, 0x10, 0x20, 0x13};

enum : uint8_t {
    SCAN_UP = 0x48,
    SCAN_DOWN = 0x50,
    SCAN_LEFT = 0x4B,
    SCAN_RIGHT = 0x4D,
    SCAN_HOME = 0x47,
    SCAN_END = 0x4F,
    SCAN_PGUP = 0x49,
    SCAN_PGDN = 0x51,
    SCAN_INSERT = 0x52,
    SCAN_DELETE = 0x53,
    SCAN_F1 = 0x3B,
    SCAN_F6 = 0x40,
    SCAN_SHIFT_TAB = 0x0F,
};

void push_key(std::vector<KeyRecord>* out, uint8_t flags, uint32_t code) {
    KeyRecord r{};
    r.kind = 1;
    r.key.flags = flags;
    r.key.code = code;
    out->push_back(r);
}

void extended(KeyDecoder* d, std::vector<KeyRecord>* out, uint8_t scan) {
    d->alt = 0;
    push_key(out, KEY_EXTENDED, scan);
}

// A typed character, with the Alt prefix when one came before it.
void typed(KeyDecoder* d, std::vector<KeyRecord>* out, uint8_t ch) {
    if (d->alt) {
        d->alt = 0;
        const char* at = ch ? strchr(alt_letters, ch) : nullptr;
        if (at) {
            push_key(out, KEY_EXTENDED, alt_scans[at - alt_letters]);
            return;
        }
    }
    push_key(out, 0, ch);
}

// Backspace sends the erase character; a terminal whose erase is DEL sends BS for Ctrl+Backspace.
uint8_t map_control(const KeyDecoder* d, uint8_t b) {
    if (b == d->erase) return 0x08;
    if (b == 0x08) return 0x7F;
    return b;
}

void begin_utf8(KeyDecoder* d, uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) {
        d->utf8_left = 1;
        d->utf8_value = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        d->utf8_left = 2;
        d->utf8_value = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        d->utf8_left = 3;
        d->utf8_value = b & 0x07;
    } else {
        d->alt = 0; // not a lead byte: dropped
    }
}

int parse_params(const KeyDecoder* d, int* params, int max) {
    int n = 0, value = 0, any = 0;
    for (int i = 0; i < d->seq_length; i++) {
        uint8_t c = d->seq[i];
        if (c >= '0' && c <= '9') {
            if (value < 100000) value = value * 10 + (c - '0');
            any = 1;
        } else if (c == ';') {
            if (n < max) params[n++] = value;
            value = 0;
            any = 1;
        }
    }
    if (any && n < max) params[n++] = value;
    return n;
}

void mouse_report(KeyDecoder* d, std::vector<KeyRecord>* out, uint8_t final) {
    int p[3] = {0, 0, 0};
    if (parse_params(d, p, 3) < 3) return;
    if (p[0] & 64) return; // wheel
    KeyRecord r{};
    r.kind = 2;
    r.mouse.column = (uint8_t)(p[1] > 255 ? 255 : p[1]);
    r.mouse.row = (uint8_t)(p[2] > 255 ? 255 : p[2]);
    r.mouse.button = final == 'M' && (p[0] & 3) != 3;
    out->push_back(r);
}

// Final letters of CSI and SS3 sequences (xterm, tmux/screen; modifiers are ignored).
const struct {
    uint8_t final, scan;
} letter_keys[] = {
    {'A', SCAN_UP},  {'B', SCAN_DOWN}, {'C', SCAN_RIGHT},  {'D', SCAN_LEFT},   {'H', SCAN_HOME},
    {'F', SCAN_END}, {'P', SCAN_F1},   {'Q', SCAN_F1 + 1}, {'R', SCAN_F1 + 2}, {'S', SCAN_F1 + 3},
};

// Numbers of "CSI n ~" sequences: xterm, tmux/screen, rxvt and the Linux console.
const struct {
    uint8_t number, scan;
} tilde_keys[] = {
    {1, SCAN_HOME},    {2, SCAN_INSERT},  {3, SCAN_DELETE},  {4, SCAN_END}, {5, SCAN_PGUP},
    {6, SCAN_PGDN},    {7, SCAN_HOME},    {8, SCAN_END},     {11, SCAN_F1}, {12, SCAN_F1 + 1},
    {13, SCAN_F1 + 2}, {14, SCAN_F1 + 3}, {15, SCAN_F1 + 4}, {17, SCAN_F6}, {18, SCAN_F6 + 1},
    {19, SCAN_F6 + 2}, {20, SCAN_F6 + 3}, {21, SCAN_F6 + 4},
};

uint8_t letter_scan(uint8_t final) {
    for (const auto& k : letter_keys)
        if (k.final == final) return k.scan;
    return 0;
}

void csi_final(KeyDecoder* d, std::vector<KeyRecord>* out, uint8_t final) {
    if (d->seq_length > 0 && d->seq[0] == '<') {
        if (final == 'M' || final == 'm') mouse_report(d, out, final);
        d->alt = 0;
        return;
    }
    int p[4] = {0, 0, 0, 0};
    int n = parse_params(d, p, 4);
    uint8_t scan = final == 'Z' ? (uint8_t)SCAN_SHIFT_TAB : letter_scan(final);
    if (final == '~') {
        int k = n > 0 ? p[0] : 0;
        if (k == 200) {
            d->paste = 1;
            d->paste_match = 0;
            d->paste_cr = 0;
        }
        for (const auto& t : tilde_keys)
            if (t.number == k) scan = t.scan;
        // Shift+Insert: the terminal pastes by itself.
        if (k == 2 && n > 1 && p[1] == 2) scan = 0;
    }
    if (scan)
        extended(d, out, scan);
    else
        d->alt = 0;
}

void ss3_final(KeyDecoder* d, std::vector<KeyRecord>* out, uint8_t final) {
    uint8_t scan = letter_scan(final);
    if (scan) {
        extended(d, out, scan);
        return;
    }
    d->alt = 0;
    if (final == 'M') push_key(out, 0, 0x0D); // keypad Enter
}

// A pasted character arrives as a plain typed key; line ends become Enter, other controls are dropped
// so that a paste cannot act as Esc or an escape sequence.
void pasted(KeyDecoder* d, std::vector<KeyRecord>* out, uint8_t b) {
    if (b == '\r') {
        push_key(out, 0, 0x0D);
        d->paste_cr = 1;
        return;
    }
    if (b == '\n') {
        if (!d->paste_cr) push_key(out, 0, 0x0D);
        d->paste_cr = 0;
        return;
    }
    d->paste_cr = 0;
    if (b == '\t')
        push_key(out, 0, b);
    else if (b >= 0x80)
        begin_utf8(d, b);
    else if (b >= 0x20 && b != 0x7F)
        push_key(out, 0, b);
}

void paste_byte(KeyDecoder* d, std::vector<KeyRecord>* out, uint8_t b) {
    if (d->paste_match > 0) {
        if (b == (uint8_t)paste_end[d->paste_match]) {
            if (++d->paste_match == PASTE_END_LENGTH) {
                d->paste = 0;
                d->paste_match = 0;
            }
            return;
        }
        int held = d->paste_match;
        d->paste_match = 0;
        for (int i = 1; i < held; i++)
            pasted(d, out, (uint8_t)paste_end[i]);
    }
    if (b == 0x1B)
        d->paste_match = 1;
    else
        pasted(d, out, b);
}

void ground_byte(KeyDecoder* d, std::vector<KeyRecord>* out, uint8_t b) {
    if (b == 0x1B) {
        d->state = ESCAPE;
        return;
    }
    if (b < 0x80)
        typed(d, out, map_control(d, b));
    else
        begin_utf8(d, b);
}

void feed_byte(KeyDecoder* d, std::vector<KeyRecord>* out, uint8_t b) {
    if (d->utf8_left) {
        if ((b & 0xC0) == 0x80) {
            d->utf8_value = d->utf8_value << 6 | (b & 0x3F);
            if (--d->utf8_left == 0) {
                int c = cp437_from_unicode(d->utf8_value);
                if (c < 0x80)
                    d->alt = 0; // no such character in the code page
                else if (d->paste)
                    push_key(out, 0, (uint32_t)c);
                else
                    typed(d, out, (uint8_t)c);
            }
            return;
        }
        d->utf8_left = 0; // broken character dropped
        d->alt = 0;
    }
    if (d->paste) {
        paste_byte(d, out, b);
        return;
    }
    switch (d->state) {
    case GROUND:
        ground_byte(d, out, b);
        return;
    case ESCAPE:
        if (b == '[') {
            d->state = CSI;
            d->seq_length = 0;
        } else if (b == 'O') {
            d->state = SS3;
        } else if (b == 0x1B) {
            push_key(out, 0, 0x1B); // the first ESC stands alone, the second may start a sequence
        } else {
            d->state = GROUND;
            d->alt = 1;
            ground_byte(d, out, b);
        }
        return;
    case CSI:
        if (d->seq_length == 0 && b == '[') {
            d->state = LINUX_F;
        } else if (b >= 0x40 && b <= 0x7E) {
            d->state = GROUND;
            csi_final(d, out, b);
            d->seq_length = 0;
        } else if (b >= 0x20 && b < 0x40) {
            if (d->seq_length < (int)sizeof d->seq) d->seq[d->seq_length++] = b;
        } else {
            d->state = GROUND; // a broken sequence; the byte starts afresh
            d->alt = 0;
            ground_byte(d, out, b);
        }
        return;
    case SS3:
        d->state = GROUND;
        if (b < 0x20) {
            d->alt = 0;
            ground_byte(d, out, b);
        } else {
            ss3_final(d, out, b);
        }
        return;
    case LINUX_F:
        d->state = GROUND;
        if (b >= 'A' && b <= 'E')
            extended(d, out, (uint8_t)(SCAN_F1 + b - 'A'));
        else
            d->alt = 0;
        return;
    }
}

} // namespace

void key_decoder_init(KeyDecoder* d, uint8_t erase) {
    memset(d, 0, sizeof *d);
    d->erase = erase;
    d->state = GROUND;
}

void key_decoder_feed(KeyDecoder* d, const uint8_t* data, size_t length, std::vector<KeyRecord>* out) {
    for (size_t i = 0; i < length; i++)
        feed_byte(d, out, data[i]);
}

int key_decoder_pending(const KeyDecoder* d) {
    if (d->paste || d->utf8_left || d->state == CSI || d->state == SS3 || d->state == LINUX_F)
        return KEY_WAIT_MORE;
    if (d->state == ESCAPE) return KEY_WAIT_ESC;
    return KEY_WAIT_NONE;
}

void key_decoder_timeout(KeyDecoder* d, std::vector<KeyRecord>* out) {
    if (d->paste) {
        // The end marker never came: what was held is text, and typing goes on as usual.
        int held = d->paste_match;
        d->paste_match = 0;
        for (int i = 1; i < held; i++)
            pasted(d, out, (uint8_t)paste_end[i]);
        d->paste = 0;
    }
    d->utf8_left = 0;
    if (d->state == ESCAPE) {
        push_key(out, 0, 0x1B);
    } else if (d->state == SS3) {
        d->alt = 1;
        typed(d, out, 'O'); // Alt+Shift+O
    } else if (d->state == CSI && d->seq_length == 0) {
        d->alt = 1;
        typed(d, out, '['); // Alt+[
    }
    d->state = GROUND;
    d->alt = 0;
    d->seq_length = 0;
}
