// Secret masking: option words shown in the log or a window never show the dial-up password.
#include "control/options.h"

#include "control/options_words.h"

#include <cstdio>

void options_mask_secrets(const char* line, char* out, size_t size) {
    if (!size) return;
    snprintf(out, size, "%s", line);
    // Words: find "[+-]du", then the third word after it is the password.
    char* p = out;
    int after_du = -1;
    while (*p) {
        while (*p == ' ')
            p++;
        if (!*p) break;
        char* start = p;
        while (*p && *p != ' ')
            p++;
        if (after_du >= 0) {
            if (has_sign(start)) {
                after_du = -1;
            } else if (++after_du == 3) {
                for (char* q = start; q < p; q++)
                    *q = 'x';
                after_du = -1;
            }
        }
        if (has_sign(start) && lower_prefix(start + 1, "du") && (p - start) == 3) after_du = 0;
    }
}
