// The command sender that the mail clients share (SMTP here, POP3 beside it): one formatted line,
// logged with its log-in data hidden, sent with CR LF.
#pragma once

#include "core/net/connection.h"

#include <cstdarg>
#include <cstdint>

// printf-style, as log_write: the log a session writes through.
using ProtoLogFunction = void (*)(uint32_t level, const char* format, ...);

enum : uint32_t {
    PROTO_SECRET = 1, // the whole line is log-in data (AUTH LOGIN's base64 lines, the CRAM-MD5 answer)
};
enum { PROTO_MAX_LINE = 1024 };

// Formats the line (at most 1024 characters); with a log function logs "S %s" at level 0x40, the
// argument of USER, PASS and APOP (any case) and every character of a PROTO_SECRET line shown as
// "x"; sends it with CR LF before the deadline. 0, or -1 when it could not be sent or held a CR or
// LF of its own (nothing is sent then): the connection is closed and *conn set to null.
int proto_send_command(NetConnection** conn, ProtoLogFunction log, uint32_t flags, Deadline deadline,
                       const char* format, ...) __attribute__((format(printf, 5, 6)));
int proto_vsend_command(NetConnection** conn, ProtoLogFunction log, uint32_t flags, Deadline deadline,
                        const char* format, va_list args);
