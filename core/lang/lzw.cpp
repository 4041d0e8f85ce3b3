// LZW decoder of the language files: no clear code, no stop code; the code width starts at the bit
// length of the symbol count and grows one code before the encoder needs it.
#include "core/lang/lang.h"

#include <cstdlib>
#include <new>

LzwState* lzw_alloc(uint32_t capacity) {
    LzwState* state = new (std::nothrow) LzwState;
    if (!state) return nullptr;
    state->prefix = (int32_t*)malloc(sizeof(int32_t) * (size_t)(capacity ? capacity : 1));
    state->suffix = (uint8_t*)malloc(capacity ? capacity : 1);
    if (!state->prefix || !state->suffix) {
        lzw_free(state);
        return nullptr;
    }
    state->capacity = capacity;
    return state;
}

void lzw_free(LzwState* state) {
    if (!state) return;
    free(state->prefix);
    free(state->suffix);
    delete state;
}

static uint32_t bit_length(uint32_t value) {
    return value ? 32 - (uint32_t)__builtin_clz(value) : 0;
}

void lzw_init_dictionary(const uint8_t* symbols, uint32_t count, LzwState* state) {
    if (count > state->capacity) count = state->capacity;
    for (uint32_t i = 0; i < count; i++) {
        state->prefix[i] = -1;
        state->suffix[i] = symbols[i];
    }
    state->next_free = count;
    state->width = bit_length(count);
    state->last_initial = count ? count - 1 : 0;
    state->error = LANG_OK;
}

int lzw_add_code(LzwState* state, uint32_t prefix, uint8_t suffix) {
    if (state->next_free >= state->capacity) return 0;
    state->prefix[state->next_free] = (int32_t)prefix;
    state->suffix[state->next_free] = suffix;
    state->next_free++;
    return 1;
}

// Length of the string of a defined code. Prefix links always point to lower codes, so the walk ends.
static uint32_t string_length(const LzwState* state, uint32_t code) {
    uint32_t len = 1;
    for (int32_t c = state->prefix[code]; c >= 0; c = state->prefix[c])
        len++;
    return len;
}

// Writes the string of code backwards from end - 1; returns its first character.
static uint8_t write_string(const LzwState* state, uint32_t code, uint8_t* end) {
    int32_t c = (int32_t)code;
    for (;;) {
        *--end = state->suffix[c];
        if (state->prefix[c] < 0) return state->suffix[c];
        c = state->prefix[c];
    }
}

static int fail(LzwState* state, LangError error) {
    state->error = error;
    return 0;
}

int lzw_decode_bits(uint8_t* output, uint32_t length, LzwBitReader read, void* source, LzwState* state) {
    uint32_t remaining = length;
    uint32_t prev = 0, prev_length = 0;
    uint8_t prev_first = 0;
    bool first = true;
    if (remaining > 0 && (state->next_free == 0 || state->width > 30)) return fail(state, LANG_DAMAGED);
    while (remaining > 0) {
        long value = read(source, (int)state->width);
        if (value < 0 || (uint64_t)value > state->next_free) return fail(state, LANG_DAMAGED);
        uint32_t code = (uint32_t)value;
        uint8_t* out = output + (length - remaining);
        uint32_t out_length;
        uint8_t out_first;
        if (code == state->next_free) {
            // Not yet defined: the previous string followed by its own first character.
            if (first) return fail(state, LANG_DAMAGED);
            out_length = prev_length + 1;
            if (out_length > remaining) return fail(state, LANG_DAMAGED);
            write_string(state, prev, out + prev_length);
            out[prev_length] = prev_first;
            out_first = prev_first;
        } else {
            out_length = string_length(state, code);
            if (out_length > remaining) return fail(state, LANG_DAMAGED);
            out_first = write_string(state, code, out + out_length);
        }
        remaining -= out_length;
        if (!first && !lzw_add_code(state, prev, out_first)) return fail(state, LANG_OVERFLOW);
        if (remaining > 0 && state->next_free + 1 >= (1u << state->width)) {
            if (state->width >= 30) return fail(state, LANG_DAMAGED);
            state->width++;
        }
        prev = code;
        prev_length = out_length;
        prev_first = out_first;
        first = false;
    }
    return 1;
}
