// Protocol lines of the clients and servers, with log-in data hidden.
#include "core/log/log.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

// Always ends out with a zero unless size is 0, when out stays untouched; a line longer than size
// - 1 is cut to fit.
void log_mask_credentials(const char* line, char* out, size_t size, uint32_t flags) {
    if (size == 0) return;
    size_t len = strlen(line);
    if (len > size - 1) len = size - 1;
    memcpy(out, line, len);
    out[len] = 0;
    // Only the argument is hidden: "pass abc" becomes "pass xxx". The test len > 5 leaves a bare
    // "PASS " as it is.
    bool hide = len > 5 && (strncasecmp(line, "PASS ", 5) == 0 || strncasecmp(line, "APOP ", 5) == 0 ||
                            ((flags & LOG_MASK_USER) && strncasecmp(line, "USER ", 5) == 0));
    if (hide) memset(out + 5, 'x', len - 5);
}

void log_protocol(uint32_t level, char direction, const char* line, uint32_t flags) {
    char plain[1024];
    snprintf(plain, sizeof plain, "%s", line);
    size_t len = strlen(plain);
    // Line ends go first, or the masking would turn them into x as well.
    while (len > 0 && (plain[len - 1] == '\r' || plain[len - 1] == '\n'))
        plain[--len] = 0;
    char masked[1024];
    log_mask_credentials(plain, masked, sizeof masked, flags);
    log_write(level, direction == 'S' ? "S %s" : "R %s", masked);
}
