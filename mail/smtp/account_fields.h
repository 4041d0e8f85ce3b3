// The bytes of a MailAccount from 140 on, whose meaning depends on the account's transport type: the
// SMTP and POP3 servers of type 0, the UUCP spool of type 1, the gateway of the FTN types 2 and 3, the
// directories of the mailbox types and the second server of type 12. One list for every mail client
// and channel that reads them.
#pragma once

#include "core/config/config.h"

#define MAIL_ACCOUNT_TRANSPORT_FIELDS(X)                                                                     \
    X(smtp_hosts, 140, TEXT, 60, 0)    /* type 0: ", "-separated */                                          \
    X(directory, 140, TEXT, 80, 0)     /* types 5, 8, 9, 10; type 1: the UUCP spool */                         \
    X(login_user, 200, TEXT, 40, 0)    /* type 0: SMTP log-in */                                             \
    X(packet_options, 220, U8, 0, 0)   /* types 2 and 3 */                                                   \
    X(to_uucp, 220, BITS, 0, 1)        /* to-name "UUCP" and a "To:" line */                                 \
    X(attribute_kill_sent, 220, BITS, 1, 1) /* message attribute 0x0080 */                                  \
    X(attribute_crash, 220, BITS, 2, 1)     /* 0x0002 */                                                     \
    X(attribute_extended, 220, BITS, 3, 1)  /* 0x100000 */                                                   \
    X(packet_kind, 220, BITS, 6, 2)    /* 3: P2K */                                                          \
    X(second_host, 220, TEXT, 60, 0)   /* type 12 */                                                         \
    X(uucp_system, 220, TEXT, 40, 0)   /* type 1 */                                                          \
    X(mailbox_dir, 220, TEXT, 80, 0)   /* types 4, 6, 7 */                                                   \
    X(gateway_address, 221, BYTES, 10, 0) /* types 2 and 3: FtnAddress */                                    \
    X(packet_password, 231, TEXT, 9, 0)                                                                      \
    X(login_password, 240, TEXT, 30, 0) /* type 0: SMTP log-in */                                            \
    X(no_internet_headers, 240, BITS, 0, 1) /* types 2 and 3 */                                              \
    X(uucp_peer, 260, TEXT, 60, 0)     /* type 1: the system incoming jobs come from */                      \
    X(pop3_hosts, 270, TEXT, 60, 0)                                                                          \
    X(second_user, 280, TEXT, 40, 0)   /* type 12 */                                                         \
    X(uucp_grade, 320, U8, 0, 0)       /* type 1 */                                                          \
    X(second_password, 320, TEXT, 40, 0) /* type 12 */                                                       \
    X(uucp_scheme, 321, BITS, 0, 2)    /* type 1 */                                                          \
    X(pop3_user, 330, TEXT, 40, 0)                                                                           \
    X(pop3_password, 370, TEXT, 30, 0)                                                                       \
    X(pop3_options, 400, U8, 0, 0)                                                                           \
    X(pop3_reconnect, 400, BITS, 0, 1) /* log in again every interval */                                     \
    X(pop3_apop, 400, BITS, 1, 1)                                                                            \
    X(pop3_interval, 401, U8, 0, 0)    /* minutes */

// A view of one account's bytes.
struct MailAccountTransport {
    uint8_t* bytes;
    MAIL_ACCOUNT_TRANSPORT_FIELDS(CF_ACCESSOR)
};

inline MailAccountTransport mail_account_transport(const MailAccount* account) {
    return MailAccountTransport{const_cast<uint8_t*>(account->bytes)};
}

// A text field as a string, never reading past its width.
inline std::string mail_account_text(const char* field, size_t width) {
    size_t n = 0;
    while (n < width && field[n])
        n++;
    return std::string(field, n);
}
