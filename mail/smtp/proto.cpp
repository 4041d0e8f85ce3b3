/*
 * Builds one command line of a mail dialogue, logs it with its secrets hidden and sends it with CR
 * LF. Any failure closes the caller's connection and returns -1, so a half-sent command is not
 * followed by another.
 */
#include "mail/smtp/proto.h"

#include "core/log/log.h"

#include <cstdio>
#include <cstring>

int proto_vsend_command(NetConnection** conn, ProtoLogFunction log, uint32_t flags, Deadline deadline,
                        const char* format, va_list args) {
    if (!conn || !*conn) return -1;
    // Longer commands are cut to PROTO_MAX_LINE; the extra bytes hold the CR LF written over the
    // terminator.
    char line[PROTO_MAX_LINE + 3];
    int n = vsnprintf(line, PROTO_MAX_LINE + 1, format, args);
    if (n > PROTO_MAX_LINE) n = PROTO_MAX_LINE;
    // A text from outside (an address, a name) must never end one command and start another.
    if (n < 0 || memchr(line, '\r', size_t(n)) || memchr(line, '\n', size_t(n))) {
        net_close(conn);
        return -1;
    }
    if (log) {
        char shown[PROTO_MAX_LINE + 1];
        if (flags & PROTO_SECRET) {
            // The log shows only the secret's length, one x per character.
            memset(shown, 'x', size_t(n));
            shown[n] = 0;
        } else {
            log_mask_credentials(line, shown, sizeof shown, LOG_MASK_USER);
        }
        log(LOG_DETAIL, "S %s", shown);
    }
    line[n] = '\r';
    line[n + 1] = '\n';
    if (net_send_all(*conn, line, size_t(n) + 2, deadline) != 0) {
        net_close(conn);
        return -1;
    }
    return 0;
}

int proto_send_command(NetConnection** conn, ProtoLogFunction log, uint32_t flags, Deadline deadline,
                       const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = proto_vsend_command(conn, log, flags, deadline, format, args);
    va_end(args);
    return rc;
}
